# Every test: the codec's C++ unit tests (also under valgrind), then the Python
# suite against the wheel installed in a fresh virtual environment, with the
# variant builds that the frame's tests load beside it.
source scripts/inside/common.sh

step "codec unit tests"
cmake -S . -B build/cpp -G Ninja -DTARNINFRA_MODULES=OFF -DTARNINFRA_TESTS=ON >build/cpp.log 2>&1 ||
  { cat build/cpp.log; exit 1; }
cmake --build build/cpp -j "$jobs" >>build/cpp.log 2>&1 || { cat build/cpp.log; exit 1; }
ctest --test-dir build/cpp --output-on-failure -j "$jobs" | tail -n 3
step "codec decoder under valgrind"
valgrind -q --error-exitcode=1 build/cpp/codec_tests --gtest_brief=1 --gtest_filter='Decode.*:Format.*'

step "building the wheel"
build_wheel
fresh_venv build/test-venv

# variant NAME CMAKE_ARGS...: both modules built with other settings, for tests
# that load them from build/variants/NAME.
variant() {
  local name=$1
  shift
  cmake -S . -B "build/variants/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$py")" "$@" \
    >"build/variants/$name.log" 2>&1 && cmake --build "build/variants/$name" -j "$jobs" >>"build/variants/$name.log" 2>&1 ||
    { cat "build/variants/$name.log"; exit 1; }
}
step "variant builds"
mkdir -p build/variants
variant expects-3.13 -DTARNINFRA_EXPECTED_VERSION=3.13
variant damaged-table -DTARNINFRA_TABLE_DAMAGE=truncate

step "python tests"
export TARNINFRA_WHEEL=$PWD/$wheel TARNINFRA_VARIANTS=$PWD/build/variants TARNINFRA_TABLEGEN=$PWD/build/cpp/tablegen
set +e
build/test-venv/bin/python -m pytest -q "$@"
status=$?
set -e
[ "$status" != 5 ] || { echo "no tests ran"; exit 1; }
exit "$status"
