# shellcheck shell=bash
# One step of the test run, as CTest runs it (tests/CMakeLists.txt declares the
# steps, their order and their limits):
#   step.sh KIND NAME COMMAND [ARG...]
# COMMAND is one of the functions below or a program. Every step that runs
# leaves its report, $TARNINFRA_REPORTS/NAME.xml (JUnit), from which the run's
# closing figures are counted (reports.py):
#   suite   pytest: COMMAND is its interpreter and first arguments; the run's
#           pytest arguments ($TARNINFRA_PYTEST_ARGS, a file of them, NUL after
#           each) follow, and pytest writes the report
#   report  COMMAND writes the report itself, to $TARNINFRA_REPORT
#   check   a check: one case, passed or failed
#   build   a build or a setup that steps need: no case, or one failed
# A step's figure (TARNINFRA_FIGURE, tests/run/steps.cmake) is added to the
# run's figures ($TARNINFRA_FIGURES) once it has passed.
# A step whose real part is missing (skip, below) fails in CI (CI=true) and is
# skipped elsewhere, with its reason in the report.
source scripts/inside/common.sh
[ $# -ge 3 ] || { echo "usage: step.sh suite|report|check|build NAME COMMAND [ARG...]" >&2; exit 2; }
kind=$1 name=$2
shift 2
export TARNINFRA_REPORT=${TARNINFRA_REPORTS:?the folder of the run\'s reports}/$name.xml
rm -f "$TARNINFRA_REPORT"
mkdir -p "$TARNINFRA_REPORTS"
reports() { "$py" scripts/inside/reports.py "$@"; }

# skip REASON: the step cannot run here; in CI that fails the run.
skip() {
  if [ "${CI:-}" = true ]; then
    echo "$1: in CI every real part runs"
    reports write "$TARNINFRA_REPORT" "$name" failed "$1: in CI every real part runs"
    exit 1
  fi
  echo "skipped: $1"
  reports write "$TARNINFRA_REPORT" "$name" skipped "$1"
  exit 77
}

# needs PROGRAM...: each PROGRAM on PATH, or the step is skipped.
needs() {
  local program
  for program; do command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"; done
}

# ---- checks --------------------------------------------------------------------
shellcheck_scripts() {
  shellcheck -x -S warning scripts/{env,provision,run,test,bench,dist,userns.sh} scripts/inside/*.sh .ci/run
}
format_cpp() {
  find src tools tests/cpp bench fuzz -name '*.cpp' -o -name '*.h' | sort | xargs clang-format --dry-run -Werror
}
lint_python() {
  local sources=(tests bench examples python scripts/inside)
  black --check -q "${sources[@]}" || { black --diff -q "${sources[@]}" | head -n 60; return 1; }
  ruff check -q "${sources[@]}"
}

# ---- builds --------------------------------------------------------------------
# build DIR [SETTING...]: a build of this checkout with our own settings.
build() {
  local dir=$1
  shift
  cmake_build "$dir" "${own_settings[@]}" "$@"
}

# codec DIR: the codec's unit tests of the build in DIR, their report ctest's.
codec() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --output-junit "$TARNINFRA_REPORT" >"$1/ctest.log" 2>&1 ||
    { cat "$1/ctest.log"; return 1; }
  tail -n 3 "$1/ctest.log"
}

# codec_valgrind: the decoder's unit tests of build/cpp under valgrind.
codec_valgrind() {
  needs valgrind
  valgrind -q --error-exitcode=1 build/cpp/codec_tests --gtest_brief=1 --gtest_filter='Decode.*:Format.*' \
    --gtest_output="xml:$TARNINFRA_REPORT"
}

# wheel DIR VENV [SETTING...]: the wheel built in DIR with our own settings and
# those given, installed in a fresh VENV.
wheel() {
  local dir=$1 venv=$2 built
  shift 2
  built=$(build_wheel "$dir" "${own_settings[@]}" "$@")
  fresh_venv "$venv" "$built"
}

# release: the release (scripts/dist) in build/release, its x86_64 wheel in
# the fresh build/test-venv.
release() {
  bash scripts/inside/dist.sh build/release
  fresh_venv build/test-venv "$(ls build/release/tarninfra-*_"$(uname -m)".whl)"
}

# variants DIR TOOLS [SETTING...]: one build in DIR of both modules for this
# run's interpreter or the one the settings give, and of the variants of them that tests load from
# DIR/variants/NAME (TARNINFRA_VARIANTS): one expecting another interpreter,
# and one for each damage of damaged_table, named after it. The build step is
# TOOLS, the tablegen of an earlier build by the same compiler.
variants() {
  local dir=$1 tools=$2 names
  shift 2
  names=$(build/cpp/damaged_table --list | cut -f1 | paste -sd';')
  build "$dir" CMAKE_BUILD_TYPE=Release Python_EXECUTABLE="$(command -v "$py")" "$@" TARNINFRA_TABLEGEN="$tools" \
    "TARNINFRA_VARIANTS=expects-3.13;$names"
}

# clang: the artefacts, the build step and the variants built by clang against
# libc++ (the codec's unit tests need GoogleTest, which is built against
# libstdc++).
clang() {
  needs clang++
  local settings=(CMAKE_CXX_COMPILER=clang++ CMAKE_CXX_FLAGS=-stdlib=libc++)
  wheel build/clang build/clang/venv "${settings[@]}"
  variants build/clang/variants "$PWD/build/clang/wheel/tablegen" "${settings[@]}"
}

# debug_interpreter: the artefacts and variants for the debug interpreter, built
# as a user's build is (CMakeLists.txt takes Py_DEBUG from the interpreter), with
# NDEBUG off so that the interpreter's inline assertions run as well, and beside
# them in build/debug-interpreter/site the package's files.
debug_interpreter() {
  needs python3.14-dbg
  local root=build/debug-interpreter
  variants "$root/modules" "$PWD/build/cpp-release/tablegen" Python_EXECUTABLE="$(command -v python3.14-dbg)" \
    CMAKE_CXX_FLAGS_RELEASE=-O2
  rm -rf "$root/site"
  mkdir -p "$root/site/tarninfra"
  find python/tarninfra -maxdepth 1 -type f -exec cp {} "$root/site/tarninfra/" \;
  cp "$root/modules"/*.so "$root/site/tarninfra/"
}

# sanitized: the wheel and the variants under the sanitizers, with the build step
# of build/sanitize/cpp (the sanitized build of the codec's tests).
sanitized() {
  local tools=$PWD/build/sanitize/cpp/tablegen
  # shellcheck disable=SC2054  # a comma-separated list of sanitizers
  local settings=(CMAKE_BUILD_TYPE=Release CMAKE_CXX_COMPILER=g++ TARNINFRA_SANITIZE=address,undefined
    CMAKE_CXX_FLAGS_RELEASE=-O2)
  wheel build/sanitize build/sanitize/venv "${settings[@]}" TARNINFRA_TABLEGEN="$tools"
  variants build/sanitize/variants "$tools" "${settings[@]}"
}

# ---- the agent host ------------------------------------------------------------
# The agent host that tests/documents/test_host.py runs, from npm, installed once
# per version into the cache outside the checkout, under a lock that other runs
# wait on; it finds ripgrep on PATH and downloads nothing at run time. The
# suites find it through TARNINFRA_OPENCODE=if-installed (below).
opencode_version=1.19.5
opencode_dir=/var/cache/tarninfra/opencode-$opencode_version
opencode=$opencode_dir/node_modules/.bin/opencode
install_host() {
  [ ! -x "$opencode" ] || return 0
  needs npm node
  local partial=$opencode_dir.partial failure
  mkdir -p "$(dirname "$opencode_dir")"
  failure=$(
    exec 8>"$opencode_dir.lock"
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
  ) || { printf '%s\n' "$failure"; skip "the agent host (opencode $opencode_version) could not be installed from npm"; }
}

# ---- the aarch64 wheel under emulation -------------------------------------------
# The release's aarch64 wheel in the Debian testing arm64 root (scripts/provision
# arm64, mounted at TARNINFRA_ARM64_ROOT by scripts/env), run by qemu-user:
# registered in this run's own binfmt_misc (scripts/userns.sh), once the
# release's tests have ended, as one of them must fail on a build step built for
# the wrong machine. The mounts stay for the rest of the run, and end with its
# namespaces. build/aarch64/python is the suite's interpreter.
emulation() {
  [ -n "${TARNINFRA_ARM64_ROOT:-}" ] || skip "no arm64 root (scripts/env mounts one for scripts/test in its root)"
  needs qemu-aarch64
  local arm64=$TARNINFRA_ARM64_ROOT wheel
  # shellcheck source=scripts/userns.sh
  source scripts/userns.sh
  mkdir -p /tmp/binfmt
  register_aarch64 /tmp/binfmt "$(command -v qemu-aarch64)"
  mount -t proc proc "$arm64/proc"
  mount --rbind /dev "$arm64/dev"
  mount -t tmpfs tmpfs "$arm64/tmp"
  mkdir -p "$arm64$PWD"
  mount --bind "$PWD" "$arm64$PWD"
  wheel=$(ls build/release/tarninfra-*_aarch64.whl)
  chroot "$arm64" /bin/bash -c 'cd "$1" && source scripts/inside/common.sh && fresh_venv build/aarch64/venv "$2"' \
    bash "$PWD" "$wheel"
  cat >build/aarch64/python <<EOS
#!/bin/sh
# The suite's interpreter: the venv's, in the arm64 root, in the caller's directory.
exec chroot $arm64 /bin/sh -c 'cd "\$0" && exec $PWD/build/aarch64/venv/bin/python "\$@"' "\$PWD" "\$@"
EOS
  chmod +x build/aarch64/python
}

# run_tests: the tests of the run itself (tests/run).
run_tests() {
  "$py" -m pytest -q tests/run --junitxml="$TARNINFRA_REPORT"
}

# ---- fuzzing -------------------------------------------------------------------
# Both harnesses at once, each for TARNINFRA_FUZZ_SECONDS (default 180), from the
# seed corpus (fuzz/corpus) and this tree's working corpus; a finding fails the
# step, its input kept in build/fuzz/findings.
fuzz() {
  local seconds=${TARNINFRA_FUZZ_SECONDS:-180} harness pids=() cases=() executions=() status=0
  mkdir -p build/fuzz/findings
  for harness in decode roundtrip; do
    mkdir -p "build/fuzz/corpus/$harness"
    local limits=()
    [ "$harness" != roundtrip ] || limits=(-max_len=1024)
    "build/fuzz/fuzz_$harness" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
      -artifact_prefix="build/fuzz/findings/$harness-" "${limits[@]}" "build/fuzz/corpus/$harness" \
      "fuzz/corpus/$harness" >"build/fuzz/$harness.log" 2>&1 &
    pids+=($!)
  done
  for harness in decode roundtrip; do
    if wait "${pids[0]}" && ! grep -q 'ERROR\|Test unit written' "build/fuzz/$harness.log"; then
      cases+=("$harness" passed "")
    else
      status=1
      tail -n 40 "build/fuzz/$harness.log"
      cases+=("$harness" failed "a finding: its input is in build/fuzz/findings")
    fi
    pids=("${pids[@]:1}")
    executions+=("$(grep -oE 'number_of_executed_units: [0-9]+' "build/fuzz/$harness.log" | grep -oE '[0-9]+' || echo 0)")
  done
  reports write "$TARNINFRA_REPORT" "${cases[@]}"
  echo "fuzzing: ${executions[0]} decoder and ${executions[1]} round-trip executions in ${seconds}s each, $([ "$status" = 0 ] && echo no findings || echo FINDINGS)" \
    >>"$TARNINFRA_FIGURES"
  return "$status"
}

# ---- the step ---------------------------------------------------------------------
status=0
started=$(date +%s)
case "$kind" in
  suite)
    # Its interpreter comes from a step that was skipped, or is not installed.
    command -v "$1" >/dev/null 2>&1 || skip "no interpreter $1"
    args=()
    [ -z "${TARNINFRA_PYTEST_ARGS:-}" ] || mapfile -d '' -t args <"$TARNINFRA_PYTEST_ARGS"
    # The agent host, where this run has it (install_host).
    if [ "${TARNINFRA_OPENCODE:-}" = if-installed ]; then
      TARNINFRA_OPENCODE=$([ ! -x "$opencode" ] || echo "$opencode")
    fi
    # The wheel of a build, named by a pattern: its one file.
    if [ -n "${TARNINFRA_WHEEL:-}" ]; then
      wheels=()
      mapfile -t wheels < <(compgen -G "$TARNINFRA_WHEEL")
      [ "${#wheels[@]}" = 1 ] || { echo "step.sh: not one wheel at $TARNINFRA_WHEEL: ${wheels[*]}"; exit 1; }
      TARNINFRA_WHEEL=${wheels[0]}
    fi
    set +e
    (set -e; "$@" --junitxml="$TARNINFRA_REPORT" "${args[@]}")
    status=$?
    set -e
    # pytest's "no tests collected": arguments that select none of this suite.
    [ "$status" != 5 ] || status=0
    ;;
  report | check | build)
    set +e
    (set -e; "$@")
    status=$?
    set -e
    if [ "$status" = 77 ]; then exit 77; fi
    case "$kind:$status" in
      check:0) reports write "$TARNINFRA_REPORT" "$name" passed "" ;;
      check:* | build:[1-9]*)
        [ -f "$TARNINFRA_REPORT" ] || reports write "$TARNINFRA_REPORT" "$name" failed "exit status $status"
        ;;
      build:0) reports write "$TARNINFRA_REPORT" ;;
    esac
    ;;
  *) echo "step.sh: no step kind $kind" >&2; exit 2 ;;
esac
if [ "$status" = 0 ] && [ -n "${TARNINFRA_FIGURE:-}" ]; then
  reports figure "$TARNINFRA_REPORT" "$TARNINFRA_FIGURE" $(($(date +%s) - started)) >>"$TARNINFRA_FIGURES"
fi
exit "$status"
