# shellcheck shell=bash
# The release, from this checkout: the sdist; the wheel built from the unpacked
# sdist in a clean directory; that wheel repaired to the manylinux_2_17 policy
# (which grafts in no library: the artefacts need only the C library); twine's
# check of both. Two runs on the same commit write byte-identical files: every
# timestamp is the commit's (SOURCE_DATE_EPOCH), and nothing of the build's
# paths reaches the artefacts.
#   scripts/inside/dist.sh [DIR]   (default dist; its earlier tarninfra files go)
source scripts/inside/common.sh
out=${1:-dist}
platform=manylinux_2_17_x86_64

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "dist: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/tarninfra-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Warnings fail our own release build; a user's build of the sdist leaves them warnings.
settings=(-C cmake.define.TARNINFRA_WERROR=ON)

step "sdist"
"$py" -m build --sdist --no-isolation "${settings[@]}" --outdir "$work/sdist" . >"$work/sdist.log" 2>&1 ||
  { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/tarninfra-*.tar.gz)

step "wheel from the sdist"
mkdir "$work/src"
tar -xzf "$sdist" -C "$work/src"
"$py" -m build --wheel --no-isolation "${settings[@]}" --outdir "$work/wheel" "$work"/src/tarninfra-* \
  >"$work/wheel.log" 2>&1 || { cat "$work/wheel.log"; exit 1; }

step "repaired to $platform"
auditwheel repair --plat "$platform" --wheel-dir "$work/repaired" "$work"/wheel/tarninfra-*.whl \
  >"$work/repair.log" 2>&1 || { cat "$work/repair.log"; exit 1; }
wheel=$(ls "$work"/repaired/tarninfra-*.whl)

step "twine check"
COLUMNS=200 twine --no-color check --strict "$sdist" "$wheel"

mkdir -p "$out"
rm -f "$out"/tarninfra-*
cp "$sdist" "$wheel" "$out/"
for file in "$out/$(basename "$sdist")" "$out/$(basename "$wheel")"; do
  printf '%9s  %s\n' "$(stat -c %s "$file")" "$file"
done
