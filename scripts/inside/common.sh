# shellcheck shell=bash
# Shared by the scripts that run inside the build environment (scripts/env).
set -euo pipefail
py=${TARNINFRA_PYTHON:-python3.14}
# shellcheck disable=SC2034  # used by the scripts that source this one
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p build
# step TEXT: a heading, with the time since the outermost of these scripts started.
export TARNINFRA_STARTED=${TARNINFRA_STARTED:-$(date +%s)}
step() {
  local t=$(($(date +%s) - TARNINFRA_STARTED))
  printf '== [%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*"
}

# build_wheel [PIP_ARGS...]: the wheel of this checkout, in build/dist (an
# incremental build).
build_wheel() {
  rm -rf build/dist
  "$py" -m pip wheel --no-build-isolation --no-deps -q -w build/dist "$@" . >build/wheel.log 2>&1 ||
    { cat build/wheel.log; return 1; }
  wheel=$(ls build/dist/tarninfra-*.whl)
}

# fresh_venv DIR: a new virtual environment that sees the system's test packages
# (pytest, PyYAML, markdown-it-py) and has the wheel installed.
fresh_venv() {
  rm -rf "$1"
  "$py" -m venv --without-pip --system-site-packages "$1"
  "$1/bin/python" -m pip install --no-deps --no-index -q "$wheel"
}
