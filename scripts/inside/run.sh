# shellcheck shell=bash
# The main job: build the package, install it, run the outside consumers.
source scripts/inside/common.sh
step "building the wheel"
wheel=$(build_wheel build/run)
fresh_venv build/run-venv "$wheel"
out=$(mktemp -d)
for example in examples/*.py; do
  step "$example"
  case "$example" in
    examples/tarn_streams.py)
      build/run-venv/bin/python "$example"
      build/run-venv/bin/python "$example" "Leadership & Board" ;;
    examples/tarn_handoff.py)
      build/run-venv/bin/python "$example" "Leadership & Board" ;;
    examples/install_assets.py)
      build/run-venv/bin/python "$example" "$out/config" ;;
    *)
      build/run-venv/bin/python "$example" ;;
  esac
done
rm -rf "$out"
