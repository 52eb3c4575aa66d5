# shellcheck shell=bash
# Shared by the scripts that run inside the build environment (scripts/env).
set -euo pipefail
py=${TARNINFRA_PYTHON:-python3.14}
# shellcheck disable=SC2034  # used by the scripts that source this one
jobs=${TARNINFRA_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p build

# step TEXT: a heading, with the time since the outermost of these scripts
# started.
export TARNINFRA_STARTED=${TARNINFRA_STARTED:-$(date +%s)}
step() {
  local t=$(($(date +%s) - TARNINFRA_STARTED))
  printf '== [%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*"
}

# Our own builds (scripts/test, scripts/dist) make compiler warnings errors; a
# user's build does not (CMakeLists.txt). The CMake settings of those builds:
# shellcheck disable=SC2034  # used by the scripts that source this one
own_settings=(TARNINFRA_WERROR=ON)

# cmake_build DIR [SETTING...]: this checkout configured in DIR with the CMake
# settings given (NAME=VALUE each) and built; the log is DIR.log, shown when
# either fails.
cmake_build() {
  local dir=$1 setting defines=()
  shift
  for setting; do defines+=("-D$setting"); done
  mkdir -p "$(dirname "$dir")"
  { cmake -S . -B "$dir" -G Ninja "${defines[@]}" && cmake --build "$dir" -j "$jobs"; } >"$dir.log" 2>&1 ||
    { cat "$dir.log"; return 1; }
}

# pip_settings SETTING...: each CMake setting NAME=VALUE as pip and build take
# it, one argument a line.
pip_settings() {
  local setting
  for setting; do printf '%s\n' -C "cmake.define.$setting"; done
}

# build_wheel DIR [SETTING...]: the wheel of this checkout with the CMake
# settings given, built in DIR/wheel (incrementally) into DIR/dist, its log in
# DIR/wheel.log; prints the wheel's path.
build_wheel() {
  local dir=$1 settings
  shift
  mapfile -t settings < <(pip_settings "$@")
  rm -rf "$dir/dist"
  mkdir -p "$dir"
  "$py" -m pip wheel --no-build-isolation --no-deps --no-cache-dir -q -w "$dir/dist" -C build-dir="$dir/wheel" \
    "${settings[@]}" . >"$dir/wheel.log" 2>&1 || { cat "$dir/wheel.log" >&2; return 1; }
  ls "$dir"/dist/tarninfra-*.whl
}

# fresh_venv DIR WHEEL: a new virtual environment that sees the system's test
# packages (pytest, PyYAML, markdown-it-py) and has WHEEL installed.
fresh_venv() {
  rm -rf "$1"
  "$py" -m venv --without-pip --system-site-packages "$1"
  "$1/bin/python" -m pip install --no-deps --no-index --no-cache-dir -q "$2"
}

# build DIR [SETTING...]: a build of this checkout in DIR with our own settings and those given.
build() {
  local dir=$1
  shift
  cmake_build "$dir" "${own_settings[@]}" "$@"
}

# wheel DIR VENV [SETTING...]: the wheel built in DIR with our own settings and
# those given, installed in a fresh VENV.
wheel() {
  local dir=$1 venv=$2 built
  shift 2
  built=$(build_wheel "$dir" "${own_settings[@]}" "$@")
  fresh_venv "$venv" "$built"
}

# wheel_tablegen DIR: the build step of the wheel built in DIR (build_wheel).
wheel_tablegen() {
  echo "$(cd "$1" && pwd)/wheel/tablegen"
}

# variants DIR TOOLS DAMAGED [SETTING...]: one build in DIR of both modules for
# this run's interpreter or the one the settings give, and of the variants of
# them that tests load from DIR/variants/NAME (TARNINFRA_VARIANTS): one
# expecting another interpreter, and one for each damage that the program
# DAMAGED (damaged_table) lists, named after it. The build step is TOOLS, the
# tablegen of an earlier build by the same compiler.
variants() {
  local dir=$1 tools=$2 damaged=$3 names
  shift 3
  names=$("$damaged" --list | cut -f1 | paste -sd';')
  build "$dir" CMAKE_BUILD_TYPE=Release Python_EXECUTABLE="$(command -v "$py")" "$@" TARNINFRA_TABLEGEN="$tools" \
    "TARNINFRA_VARIANTS=expects-3.13;$names"
}
