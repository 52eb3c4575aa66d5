# Every test: the codec's C++ unit tests (also under valgrind), then the Python
# suite against the wheel installed in a fresh virtual environment, with the
# variant builds that the frame's tests load beside it; then the same suite on
# the debug interpreter and under AddressSanitizer and UndefinedBehaviorSanitizer,
# and a bounded fuzzing run of the codec. The figures of the run come last.
source scripts/inside/common.sh
figures=$PWD/build/figures.txt
: >"$figures"
export TARNINFRA_FIGURES=$figures

step "C++ formatting (.clang-format)"
find src tools tests/cpp bench fuzz -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror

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

# cmake_build DIR CMAKE_ARGS...: a Release build of this checkout in DIR.
cmake_build() {
  local dir=$1
  shift
  mkdir -p "$(dirname "$dir")"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
}

# variants ROOT CMAKE_ARGS...: both modules built with other settings, for tests
# that load them from ROOT/NAME (TARNINFRA_VARIANTS).
variants() {
  local root=$1
  shift
  cmake_build "$root/expects-3.13" "$@" -DTARNINFRA_EXPECTED_VERSION=3.13
  cmake_build "$root/damaged-table" "$@" -DTARNINFRA_TABLE_DAMAGE=truncate
}

# suite PYTHON [PYTEST_ARGS...]: the Python suite on one interpreter, its output
# kept in build/suite.log; the run stops when it fails.
suite() {
  local python=$1 status
  shift
  set +e
  "$python" -m pytest -q "$@" 2>&1 | tee build/suite.log
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" != 5 ] || { echo "no tests ran"; exit 1; }
  [ "$status" = 0 ] || exit "$status"
}
passed() { grep -oE '[0-9]+ passed' build/suite.log | tail -n 1 | cut -d' ' -f1; }
total_passed=0
count_passed() { total_passed=$((total_passed + $(passed))); }

step "variant builds"
variants build/variants -DPython_EXECUTABLE="$(command -v "$py")"

step "python tests"
export TARNINFRA_WHEEL=$PWD/$wheel TARNINFRA_VARIANTS=$PWD/build/variants TARNINFRA_TABLEGEN=$PWD/build/cpp/tablegen
suite build/test-venv/bin/python "$@"
count_passed

# ---- the debug interpreter ---------------------------------------------------
# Its headers (include/python3.14d) link Python.h to the release headers, whose
# pyconfig.h does not define Py_DEBUG; the debug configuration goes in first,
# or the artefacts would keep no reference counts for the interpreter's total.
# NDEBUG stays off, so that the interpreter's inline assertions run as well.
step "debug interpreter: artefacts and variant builds"
debug_py=$(command -v python3.14-dbg)
debug_config=$("$debug_py" -c 'import sysconfig; print(sysconfig.get_config_h_filename())')
debug_args=(-DPython_EXECUTABLE="$debug_py" "-DCMAKE_CXX_FLAGS=-include $debug_config" -DCMAKE_CXX_FLAGS_RELEASE=-O2)
debug_root=build/debug-interpreter
cmake_build "$debug_root/modules" "${debug_args[@]}"
variants "$debug_root/variants" "${debug_args[@]}"
rm -rf "$debug_root/site"
mkdir -p "$debug_root/site/tarninfra"
find python/tarninfra -maxdepth 1 -type f -exec cp {} "$debug_root/site/tarninfra/" \;
cp "$debug_root/modules"/*.so "$debug_root/site/tarninfra/"

step "python tests on the debug interpreter"
(
  export PYTHONPATH=$PWD/$debug_root/site TARNINFRA_VARIANTS=$PWD/$debug_root/variants
  suite "$debug_py" "$@"
)
count_passed

# ---- AddressSanitizer and UndefinedBehaviorSanitizer ----------------------------
# The sanitized artefacts are built with g++ and loaded into the unsanitized
# interpreter with g++'s ASan runtime preloaded; the interpreter is not
# leak-free, so leak detection is off; Python's own allocator is bypassed so that
# every object is a heap block of its own. Any report ends its process.
sanitize=(-DCMAKE_CXX_COMPILER=g++ -DTARNINFRA_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS_RELEASE=-O2)
step "sanitizers: codec unit tests and the build step"
cmake_build build/sanitize/cpp -DTARNINFRA_MODULES=OFF -DTARNINFRA_TESTS=ON "${sanitize[@]}"
ctest --test-dir build/sanitize/cpp --output-on-failure -j "$jobs" | tee build/sanitize/ctest.log | tail -n 3
codec_checked=$(grep -oE 'out of [0-9]+' build/sanitize/ctest.log | grep -oE '[0-9]+')

step "sanitizers: wheel and variant builds"
rm -rf build/sanitize/dist
"$py" -m pip wheel --no-build-isolation --no-deps -q -w build/sanitize/dist -C build-dir=build/sanitize/wheel \
  -C cmake.define.CMAKE_CXX_COMPILER=g++ -C cmake.define.TARNINFRA_SANITIZE=address,undefined \
  -C cmake.define.CMAKE_CXX_FLAGS_RELEASE=-O2 . >build/sanitize/wheel.log 2>&1 || { cat build/sanitize/wheel.log; exit 1; }
wheel=$(ls build/sanitize/dist/tarninfra-*.whl)
fresh_venv build/sanitize/venv
variants build/sanitize/variants -DPython_EXECUTABLE="$(command -v "$py")" "${sanitize[@]}"

# Two tests are about the shipped artefact's bytes, which the instrumentation
# changes: ASan names stack variables in the artefact, and its runtimes are
# libraries of their own.
step "python tests under the sanitizers"
(
  export LD_PRELOAD=$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0
  export UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc TARNINFRA_SANITIZED=1
  export TARNINFRA_WHEEL=$PWD/$wheel TARNINFRA_VARIANTS=$PWD/build/sanitize/variants
  export TARNINFRA_TABLEGEN=$PWD/build/sanitize/cpp/tablegen
  suite build/sanitize/venv/bin/python "$@" \
    --deselect tests/test_constant_table.py::test_no_table_text_stands_whole_in_the_artefact \
    --deselect tests/test_packaging.py::test_artefact_loads_no_library_beside_the_c_library
)
count_passed
echo "sanitizers: $codec_checked codec unit tests and $(passed) python tests passed with zero reports" >>"$figures"

# ---- fuzzing ---------------------------------------------------------------------
# Both harnesses at once, each for a fixed time, from the seed corpus (fuzz/corpus)
# and the inputs of earlier findings (fuzz/regressions); a finding stops the run.
fuzz_seconds=${TARNINFRA_FUZZ_SECONDS:-180}
step "fuzzing: the decoder, and the compressor's round trip (libFuzzer, ${fuzz_seconds}s each)"
cmake_build build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DTARNINFRA_MODULES=OFF -DTARNINFRA_FUZZ=ON \
  -DTARNINFRA_SANITIZE=address,undefined
fuzz() {
  local harness=$1 dirs=()
  shift
  mkdir -p "build/fuzz/corpus/$harness" build/fuzz/findings
  for dir in "fuzz/corpus/$harness" "fuzz/regressions/$harness"; do [ ! -d "$dir" ] || dirs+=("$dir"); done
  "build/fuzz/fuzz_$harness" -max_total_time="$fuzz_seconds" -print_final_stats=1 -timeout=30 \
    -artifact_prefix="build/fuzz/findings/$harness-" "$@" "build/fuzz/corpus/$harness" "${dirs[@]}" \
    >"build/fuzz/$harness.log" 2>&1
}
fuzz decode &
decode_job=$!
fuzz roundtrip -max_len=1024 &
roundtrip_job=$!
fuzz_status=0
wait "$decode_job" || fuzz_status=1
wait "$roundtrip_job" || fuzz_status=1
executions=()
for harness in decode roundtrip; do
  if grep -q 'ERROR\|Test unit written' "build/fuzz/$harness.log"; then fuzz_status=1; tail -n 40 "build/fuzz/$harness.log"; fi
  executions+=("$(grep -oE 'number_of_executed_units: [0-9]+' "build/fuzz/$harness.log" | grep -oE '[0-9]+')")
done
[ "$fuzz_status" = 0 ] || { echo "fuzzing found a problem: its input is in build/fuzz/findings"; exit 1; }
echo "fuzzing: ${executions[0]} decoder and ${executions[1]} round-trip executions, no findings" >>"$figures"

step "figures of this run"
cat "$figures"
echo "tests: $((total_passed + 2 * codec_checked)) passed, 0 failed"
