# shellcheck shell=bash
# Every test, in the order that README.md describes ("`scripts/test` runs, in
# order: ..."), with the quick mode it describes there too:
#   --quick  for development
# Other arguments go to pytest.
source scripts/inside/common.sh
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
figures=$PWD/build/figures.txt
: >"$figures"
export TARNINFRA_FIGURES=$figures

# Test executions, counted across every run (a line "PASSED FAILED STEP" per
# run, kept in a file, as some runs are subshells); the closing line sums them
# and names the steps they ran in, also when a failing run stops the script.
counts=$PWD/build/counts.txt
: >"$counts"
count() { echo "$1 $2 $last_step" >>"$counts"; }
close() {
  awk '{ p += $1; f += $2; $1 = $2 = ""; sub(/^ +/, ""); steps = steps (steps ? "; " : "") $0 }
    END { printf "test executions: %d passed, %d failed (%s)\n", p, f, steps ? steps : "no run finished" }' "$counts"
}
# The jobs that run beside other steps (beside, below), by name: their process
# groups, which a run that stops ends, and their steps' titles.
declare -A job_pids job_titles
trap 'status=$?; for pid in "${job_pids[@]}"; do kill -- "-$pid" 2>/dev/null; done
  [ "$status" = 0 ] || close; exit "$status"' EXIT

# codec_tests DIR: the codec's unit tests of the build in DIR; their output
# is shown in full when one fails.
codec_tests() {
  local dir=$1 summary total failed
  if ctest --test-dir "$dir" --output-on-failure -j "$jobs" >"$dir/ctest.log" 2>&1; then
    tail -n 3 "$dir/ctest.log"
  else
    cat "$dir/ctest.log"
  fi
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$dir/ctest.log") ||
    { echo "ctest ran no tests in $dir"; exit 1; }
  total=$(grep -oE 'out of [0-9]+' <<<"$summary" | grep -oE '[0-9]+')
  failed=$(grep -oE '[0-9]+ tests? failed' <<<"$summary" | grep -oE '^[0-9]+')
  count $((total - failed)) "$failed"
  [ "$failed" = 0 ] || exit 1
  codec_checked=$total
}

# cmake_build DIR [SETTING...]: a Release build of this checkout in DIR, with
# our own CMake settings (common.sh) and the ones given, NAME=VALUE each.
cmake_build() {
  local dir=$1
  shift
  mkdir -p "$(dirname "$dir")"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${own_settings[@]/#/-D}" "${@/#/-D}" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
}

# suite PYTHON [PYTEST_ARGS...]: the Python suite on one interpreter, its output
# kept in $suite_log (default build/suite.log) and its counts added; the run
# stops when it fails.
suite_log=build/suite.log
suite() {
  local python=$1 status summary
  shift
  set +e
  "$python" -m pytest -q "$@" 2>&1 | tee "$suite_log"
  status=${PIPESTATUS[0]}
  set -e
  # pytest's last line, e.g. "2 failed, 430 passed, 3 skipped, 1 error in 9.81s"
  summary=$(tail -n 1 "$suite_log")
  count "$(outcome passed)" $(($(outcome failed) + $(outcome error) + $(outcome errors)))
  [ "$status" != 5 ] || { echo "no tests ran"; exit 1; }
  [ "$status" = 0 ] || exit "$status"
}
outcome() { grep -oE "[0-9]+ $1( |,|\$)" <<<"$summary" | grep -oE '[0-9]+' || echo 0; }
passed() { grep -oE '[0-9]+ passed' "$suite_log" | tail -n 1 | cut -d' ' -f1; }

step "shell scripts (shellcheck)"
shellcheck -x -S warning scripts/{env,provision,run,test,bench,dist,userns.sh} scripts/inside/*.sh .ci/run

step "C++ formatting (.clang-format)"
find src tools tests/cpp bench fuzz -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror

step "Python formatting and lint (black, ruff; pyproject.toml)"
python_sources=(tests bench examples python)
black --check -q "${python_sources[@]}" || { black --diff -q "${python_sources[@]}" | head -n 60; exit 1; }
ruff check -q "${python_sources[@]}"

step "codec unit tests"
cmake -S . -B build/cpp -G Ninja "${own_settings[@]/#/-D}" -DTARNINFRA_MODULES=OFF -DTARNINFRA_TESTS=ON >build/cpp.log 2>&1 &&
  cmake --build build/cpp -j "$jobs" >>build/cpp.log 2>&1 || { cat build/cpp.log; exit 1; }
codec_tests build/cpp
export TARNINFRA_TABLEGEN=$PWD/build/cpp/tablegen

# ---- the agent host ------------------------------------------------------------
# The agent host that tests/documents/test_host.py runs (TARNINFRA_OPENCODE), from
# npm, installed once per version into the cache outside the checkout; it finds
# ripgrep on PATH and downloads nothing at run time. The full run installs it
# and runs that test once, against the release; the quick run uses it when it is
# installed. An empty TARNINFRA_OPENCODE skips the test: so does a failed
# install, which is reported and does not stop the run.
opencode_version=1.19.5
opencode_dir=/var/cache/tarninfra/opencode-$opencode_version
opencode=$opencode_dir/node_modules/.bin/opencode
install_opencode() {
  local partial=$opencode_dir.partial
  [ ! -x "$opencode" ] || return 0
  mkdir -p "$(dirname "$opencode_dir")"
  (
    flock 8
    [ ! -x "$opencode" ] || exit 0
    rm -rf "$partial"
    mkdir -p "$partial"
    npm install --prefix "$partial" --cache "$partial/npm-cache" --no-audit --no-fund --no-update-notifier \
      --fetch-retries=1 "opencode-ai@$opencode_version" >"$partial/npm.log" 2>&1 ||
      { grep -m 3 'npm error' "$partial/npm.log"; exit 1; }
    rm -rf "$partial/npm-cache"
    # The package's own install step puts the binary of this machine in place;
    # newer npm releases skip it unless asked, and it is the same either way.
    node "$partial/node_modules/opencode-ai/postinstall.mjs" >>"$partial/npm.log" 2>&1 ||
      { tail -n 3 "$partial/npm.log"; exit 1; }
    [ "$("$partial/node_modules/.bin/opencode" --version)" = "$opencode_version" ] ||
      { echo "the agent host installed from npm is not version $opencode_version"; exit 1; }
    mv "$partial" "$opencode_dir"
  ) 8>"$opencode_dir.lock" || echo "the agent host could not be installed: its test is skipped in this run"
}
# host: the installed host's path, or nothing.
host() { if [ -x "$opencode" ]; then echo "$opencode"; fi; }
export TARNINFRA_OPENCODE=''


if [ "$quick" = 1 ]; then
  step "building the wheel"
  wheel=$(build_wheel build/quick "${own_settings[@]}")
  fresh_venv build/test-venv "$wheel"
  # The tests of the release and of the variant builds need what only the full
  # run makes: an empty TARNINFRA_RELEASE or TARNINFRA_VARIANTS skips them.
  step "python tests (quick: no release, no variant builds)"
  export TARNINFRA_WHEEL=$PWD/$wheel TARNINFRA_RELEASE='' TARNINFRA_VARIANTS=''
  TARNINFRA_OPENCODE=$(host)
  suite build/test-venv/bin/python "$@"
  close
  exit 0
fi

step "codec unit tests, Release build"
cmake_build build/cpp-release TARNINFRA_MODULES=OFF TARNINFRA_TESTS=ON
codec_tests build/cpp-release
step "codec decoder under valgrind"
valgrind -q --error-exitcode=1 build/cpp/codec_tests --gtest_brief=1 --gtest_filter='Decode.*:Format.*'

step "the release (scripts/dist)"
bash scripts/inside/dist.sh build/release
release_wheel=$(ls build/release/tarninfra-*_"$(uname -m)".whl)
fresh_venv build/test-venv "$release_wheel"

# variants DIR TOOLS [SETTING...]: one build in DIR of both modules with the
# settings given, and of the variants of them that tests load from
# DIR/variants/NAME (TARNINFRA_VARIANTS): one expecting another interpreter,
# and one for each damage of damaged_table, named after it. The build step is
# TOOLS, the tablegen of an earlier build by the same compiler.
variants() {
  local dir=$1 tools=$2 names
  shift 2
  names=$(build/cpp/damaged_table --list | cut -f1 | paste -sd';')
  cmake_build "$dir" "$@" TARNINFRA_TABLEGEN="$tools" "TARNINFRA_VARIANTS=expects-3.13;$names"
}

step "variant builds"
variants build/variants "$PWD/build/cpp-release/tablegen" Python_EXECUTABLE="$(command -v "$py")"

step "the agent host (opencode $opencode_version from npm, once)"
install_opencode

# ---- suites beside other steps ---------------------------------------------------
# A suite leaves a core idle for much of its time; the builds of the later runs,
# and the suite under emulation, go beside it. beside JOB TITLE COMMAND...: the
# step TITLE, COMMAND in the background (a process group of its own), its output
# kept in build/jobs/JOB.out; `ended JOB` waits for it and shows that output, and
# the run stops there if it failed.
mkdir -p build/jobs
beside() {
  local job=$1 title=$2
  shift 2
  step "$title: started, beside the steps below"
  set -m
  (
    set +m
    last_step=$title
    "$@"
  ) >"build/jobs/$job.out" 2>&1 &
  set +m
  job_pids[$job]=$!
  job_titles[$job]=$title
}
ended() {
  local job=$1 status=0
  wait "${job_pids[$job]}" || status=$?
  unset "job_pids[$job]"
  step "${job_titles[$job]}"
  cat "build/jobs/$job.out"
  [ "$status" = 0 ] || exit "$status"
}

# The release's tests (TARNINFRA_RELEASE) run here, once; the other runs skip them.
export TARNINFRA_RELEASE=''
release_suite() {
  export TARNINFRA_WHEEL=$PWD/$release_wheel TARNINFRA_VARIANTS=$PWD/build/variants/variants
  export TARNINFRA_RELEASE=$PWD/build/release
  TARNINFRA_OPENCODE=$(host)
  suite_log=build/jobs/release.log
  suite build/test-venv/bin/python "$@"
}
beside release "python tests, against the release" release_suite "$@"

# ---- clang and libc++ -------------------------------------------------------------
# The artefacts, the build step and the variants built by clang against libc++,
# and the suite against them; the codec's unit tests need GoogleTest, which is
# built against libstdc++.
step "clang and libc++: wheel and variant builds"
clang=(CMAKE_CXX_COMPILER=clang++ CMAKE_CXX_FLAGS=-stdlib=libc++)
clang_wheel=$(build_wheel build/clang "${own_settings[@]}" "${clang[@]}")
fresh_venv build/clang/venv "$clang_wheel"
variants build/clang/variants "$PWD/build/clang/wheel/tablegen" Python_EXECUTABLE="$(command -v "$py")" "${clang[@]}"

# ---- the debug interpreter ---------------------------------------------------
# Built as a user's build is (CMakeLists.txt takes Py_DEBUG from the
# interpreter), with NDEBUG off, so that the interpreter's inline assertions
# run as well.
step "debug interpreter: artefacts and variant builds"
debug_py=$(command -v python3.14-dbg)
debug_root=build/debug-interpreter
variants "$debug_root/modules" "$PWD/build/cpp-release/tablegen" Python_EXECUTABLE="$debug_py" CMAKE_CXX_FLAGS_RELEASE=-O2
rm -rf "$debug_root/site"
mkdir -p "$debug_root/site/tarninfra"
find python/tarninfra -maxdepth 1 -type f -exec cp {} "$debug_root/site/tarninfra/" \;
cp "$debug_root/modules"/*.so "$debug_root/site/tarninfra/"

# ---- AddressSanitizer and UndefinedBehaviorSanitizer ----------------------------
# The sanitized artefacts are built with g++ (the build step of the wheel and the
# variants is the sanitized one of the codec's tests) and loaded into the
# unsanitized interpreter with g++'s ASan runtime preloaded; the interpreter is
# not leak-free, so leak detection is off; Python's own allocator is bypassed so
# that every object is a heap block of its own. Any report ends its process.
# shellcheck disable=SC2054  # a comma-separated list of sanitizers
sanitize=(CMAKE_CXX_COMPILER=g++ TARNINFRA_SANITIZE=address,undefined CMAKE_CXX_FLAGS_RELEASE=-O2)
step "sanitizers: codec unit tests and the build step"
cmake_build build/sanitize/cpp TARNINFRA_MODULES=OFF TARNINFRA_TESTS=ON "${sanitize[@]}"
codec_tests build/sanitize/cpp
sanitized_tools=$PWD/build/sanitize/cpp/tablegen

step "sanitizers: wheel and variant builds"
sanitize_wheel=$(build_wheel build/sanitize "${own_settings[@]}" "${sanitize[@]}" TARNINFRA_TABLEGEN="$sanitized_tools")
fresh_venv build/sanitize/venv "$sanitize_wheel"
variants build/sanitize/variants "$sanitized_tools" Python_EXECUTABLE="$(command -v "$py")" "${sanitize[@]}"

# ---- fuzzing: the build ------------------------------------------------------------
step "fuzzing: the harnesses (libFuzzer)"
cmake_build build/fuzz CMAKE_CXX_COMPILER=clang++ TARNINFRA_MODULES=OFF TARNINFRA_FUZZ=ON \
  TARNINFRA_SANITIZE=address,undefined

# ---- the aarch64 wheel under emulation ----------------------------------------
# The release's aarch64 wheel in the Debian testing arm64 root (scripts/provision
# arm64, mounted at TARNINFRA_ARM64_ROOT by scripts/env), and the suite against
# it on that root's interpreter, run by qemu-user: registered in this run's own
# binfmt_misc (scripts/userns.sh) once the release's tests have ended, as one of
# them must fail on a build step built for the wrong machine. The variant builds
# stay x86_64's; the build step's tests run an aarch64 build of it. The
# allocation-failure sweeps, which run every failure point in a process of its
# own, stay with the four native runs: under emulation they take about 140 of
# the suite's 230 seconds. It runs beside the suites below and the fuzzing.
if [ -n "${TARNINFRA_ARM64_ROOT:-}" ]; then
  step "aarch64: the build step"
  cmake_build build/aarch64/tools TARNINFRA_MODULES=OFF CMAKE_TOOLCHAIN_FILE="$PWD/scripts/inside/aarch64-linux-gnu.cmake"
fi

ended release

if [ -n "${TARNINFRA_ARM64_ROOT:-}" ]; then
  step "aarch64: the arm64 root under emulation"
  # shellcheck source=scripts/userns.sh
  source scripts/userns.sh
  arm64=$TARNINFRA_ARM64_ROOT
  mkdir -p /tmp/binfmt
  register_aarch64 /tmp/binfmt /usr/bin/qemu-aarch64
  mount -t proc proc "$arm64/proc"
  mount --rbind /dev "$arm64/dev"
  mount -t tmpfs tmpfs "$arm64/tmp"
  mkdir -p "$arm64$PWD"
  mount --bind "$PWD" "$arm64$PWD"
  arm64_wheel=$(ls build/release/tarninfra-*_aarch64.whl)
  chroot "$arm64" /bin/bash -c 'cd "$1" && source scripts/inside/common.sh && fresh_venv build/aarch64/venv "$2"' \
    bash "$PWD" "$arm64_wheel"
  cat >build/aarch64/python <<EOS
#!/bin/sh
# The suite's interpreter: the venv's, in the arm64 root, in the caller's directory.
exec chroot $arm64 /bin/sh -c 'cd "\$0" && exec $PWD/build/aarch64/venv/bin/python "\$@"' "\$PWD" "\$@"
EOS
  chmod +x build/aarch64/python
  emulated_suite() {
    export TARNINFRA_WHEEL=$PWD/$arm64_wheel TARNINFRA_VARIANTS='' TARNINFRA_TABLEGEN=$PWD/build/aarch64/tools/tablegen
    suite_log=build/jobs/emulated.log
    local start
    start=$(date +%s)
    suite build/aarch64/python --ignore=tests/reliability/test_allocation_failures.py "$@"
    echo "aarch64 under emulation: $(passed) python tests passed in $(($(date +%s) - start))s" >>"$figures"
  }
  beside emulated "python tests, the aarch64 wheel under emulation" emulated_suite "$@"
else
  step "aarch64 under emulation: skipped, no arm64 root (scripts/env mounts one for scripts/test)"
fi

step "python tests, clang and libc++"
(
  export TARNINFRA_WHEEL=$PWD/$clang_wheel TARNINFRA_VARIANTS=$PWD/build/clang/variants/variants
  export TARNINFRA_TABLEGEN=$PWD/build/clang/wheel/tablegen
  suite build/clang/venv/bin/python "$@"
)

step "python tests on the debug interpreter"
(
  # The package files of the wheel (its test) are the release's.
  export PYTHONPATH=$PWD/$debug_root/site TARNINFRA_VARIANTS=$PWD/$debug_root/modules/variants
  export TARNINFRA_WHEEL=$PWD/$release_wheel
  suite "$debug_py" "$@"
)

# ---- fuzzing ---------------------------------------------------------------------
# Both harnesses at once, each for a fixed time, from the seed corpus (fuzz/corpus)
# and the inputs of earlier findings (fuzz/regressions), beside the last suite; a
# finding stops the run.
fuzz_seconds=${TARNINFRA_FUZZ_SECONDS:-180}
fuzz() {
  local harness=$1 dirs=()
  shift
  mkdir -p "build/fuzz/corpus/$harness" build/fuzz/findings
  for dir in "fuzz/corpus/$harness" "fuzz/regressions/$harness"; do [ ! -d "$dir" ] || dirs+=("$dir"); done
  "build/fuzz/fuzz_$harness" -max_total_time="$fuzz_seconds" -print_final_stats=1 -timeout=30 \
    -artifact_prefix="build/fuzz/findings/$harness-" "$@" "build/fuzz/corpus/$harness" "${dirs[@]}" \
    >"build/fuzz/$harness.log" 2>&1
}
fuzzing() {
  local decode_job roundtrip_job status=0 harness executions=()
  fuzz decode &
  decode_job=$!
  fuzz roundtrip -max_len=1024 &
  roundtrip_job=$!
  wait "$decode_job" || status=1
  wait "$roundtrip_job" || status=1
  for harness in decode roundtrip; do
    if grep -q 'ERROR\|Test unit written' "build/fuzz/$harness.log"; then status=1; tail -n 40 "build/fuzz/$harness.log"; fi
    executions+=("$(grep -oE 'number_of_executed_units: [0-9]+' "build/fuzz/$harness.log" | grep -oE '[0-9]+')")
  done
  [ "$status" = 0 ] || { echo "fuzzing found a problem: its input is in build/fuzz/findings"; exit 1; }
  echo "fuzzing: ${executions[0]} decoder and ${executions[1]} round-trip executions, no findings" >>"$figures"
}
beside fuzzing "fuzzing: the decoder, and the compressor's round trip (libFuzzer, ${fuzz_seconds}s each)" fuzzing

# Two tests are about the shipped artefact's bytes, which the instrumentation
# changes: ASan names stack variables in the artefact, and its runtimes are
# libraries of their own.
step "python tests under the sanitizers"
(
  LD_PRELOAD=$(g++ -print-file-name=libasan.so)
  export LD_PRELOAD ASAN_OPTIONS=detect_leaks=0
  export UBSAN_OPTIONS=print_stacktrace=1 PYTHONMALLOC=malloc TARNINFRA_SANITIZED=1
  export TARNINFRA_WHEEL=$PWD/$sanitize_wheel TARNINFRA_VARIANTS=$PWD/build/sanitize/variants/variants
  export TARNINFRA_TABLEGEN=$sanitized_tools
  suite build/sanitize/venv/bin/python "$@" \
    --deselect tests/test_constant_table.py::test_no_table_text_stands_whole_in_the_artefact \
    --deselect tests/test_packaging.py::test_artefact_loads_no_library_beside_the_c_library
  echo "sanitizers: $codec_checked codec unit tests and $(passed) python tests passed with zero reports" >>"$figures"
)

ended fuzzing
[ -z "${job_pids[emulated]:-}" ] || ended emulated

step "figures of this run"
cat "$figures"
close
