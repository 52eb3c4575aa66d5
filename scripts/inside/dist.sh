# shellcheck shell=bash
# The release, from this checkout: the sdist; from the unpacked sdist, in a
# clean directory, the wheel for this machine (x86_64) and the wheel for 64-bit
# ARM Linux (a cross build, scripts/inside/aarch64-linux-gnu.cmake); both
# repaired to the manylinux_2_17 policy (which grafts in no library: the
# artefacts need only the C library); twine's check of all three. Two runs on
# the same commit write byte-identical files: every timestamp is the commit's
# (SOURCE_DATE_EPOCH), and nothing of the build's paths reaches the artefacts.
#   scripts/inside/dist.sh [DIR]   (default dist; its earlier tarninfra files go)
source scripts/inside/common.sh
out=${1:-dist}
toolchain=$PWD/scripts/inside/aarch64-linux-gnu.cmake

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "dist: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/tarninfra-dist.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Our own settings (common.sh): a user's build of the sdist goes without them.
mapfile -t settings < <(pip_settings "${own_settings[@]}")

step "sdist"
"$py" -m build --sdist --no-isolation "${settings[@]}" --outdir "$work/sdist" . >"$work/sdist.log" 2>&1 ||
  { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/tarninfra-*.tar.gz)

mkdir "$work/src"
tar -xzf "$sdist" -C "$work/src"
wheels=()
# wheel ARCH [PIP_SETTINGS...]: the wheel for ARCH from the unpacked sdist, repaired.
# auditwheel names only this machine's policies; for another architecture it
# takes the oldest that the wheel meets, which must be the one asked for.
wheel() {
  local arch=$1 platform=manylinux_2_17_$1 policy=auto repaired
  shift
  [ "$arch" != "$(uname -m)" ] || policy=$platform
  step "$arch wheel from the sdist"
  "$py" -m build --wheel --no-isolation "${settings[@]}" "$@" --outdir "$work/wheel-$arch" "$work"/src/tarninfra-* \
    >"$work/wheel-$arch.log" 2>&1 || { cat "$work/wheel-$arch.log"; exit 1; }
  step "$arch wheel repaired to $platform"
  auditwheel repair --plat "$policy" --wheel-dir "$work/repaired-$arch" "$work/wheel-$arch"/tarninfra-*.whl \
    >"$work/repair-$arch.log" 2>&1 || { cat "$work/repair-$arch.log"; exit 1; }
  repaired=$(ls "$work/repaired-$arch"/tarninfra-*.whl)
  case "$repaired" in
    *"$platform"*) wheels+=("$repaired") ;;
    *) cat "$work/repair-$arch.log"; echo "dist: auditwheel made $(basename "$repaired"), not a $platform wheel" >&2; exit 1 ;;
  esac
}
wheel x86_64
# The wheel's tag names the target's platform; the artefacts' names carry its
# extension tag by themselves (CMakeLists.txt).
_PYTHON_HOST_PLATFORM=linux-aarch64 wheel aarch64 -C cmake.define.CMAKE_TOOLCHAIN_FILE="$toolchain"

step "twine check"
COLUMNS=200 twine --no-color check --strict "$sdist" "${wheels[@]}"

mkdir -p "$out"
rm -f "$out"/tarninfra-*
cp "$sdist" "${wheels[@]}" "$out/"
