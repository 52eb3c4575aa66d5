# shellcheck shell=bash
# The test run: the steps of tests/CMakeLists.txt, scheduled by CTest, then the
# figures and the closing line counted from the steps' reports (reports.py).
#   test.sh [--quick] [PYTEST_ARGS...]   the whole run (label full), or the quick one
# TARNINFRA_RUN_SOURCE and TARNINFRA_RUN_BUILD name another project of steps and
# its build folder (tests/run runs a small one), TARNINFRA_RUN_REPORTS the
# folder of its reports (build/reports).
source scripts/inside/common.sh
label=full
if [ "${1:-}" = --quick ]; then
  label=quick
  shift
fi
source=${TARNINFRA_RUN_SOURCE:-tests}
run=${TARNINFRA_RUN_BUILD:-$PWD/build/run}
export TARNINFRA_REPORTS=${TARNINFRA_RUN_REPORTS:-$PWD/build/reports} TARNINFRA_FIGURES=$run/figures.txt
export TARNINFRA_PYTEST_ARGS=$run/pytest-args TARNINFRA_RUNNING=$run/running
rm -rf "$TARNINFRA_REPORTS" "$TARNINFRA_RUNNING"
mkdir -p "$TARNINFRA_REPORTS" "$run"
: >"$TARNINFRA_FIGURES"
: >"$TARNINFRA_PYTEST_ARGS"
[ $# = 0 ] || printf '%s\0' "$@" >"$TARNINFRA_PYTEST_ARGS"
cmake -S "$source" -B "$run" -G Ninja >"$run.log" 2>&1 || { cat "$run.log"; exit 1; }
# The suites wait on their builds, each of which takes every core: beside a
# build, on two cores, up to three suites or a suite and the two fuzzers
# (TARNINFRA_STEPS: at most this many steps at once).
steps=${TARNINFRA_STEPS:-$((jobs > 4 ? jobs : 4))}
ctest --test-dir "$run" -L "^$label\$" --show-only=json-v1 >"$run/steps.json"
# While steps run, a line every TARNINFRA_PROGRESS seconds names them, with their times so far.
progress() {
  local file now started names pause joined
  # A step's file may be gone or not yet written when read: that step is left out of the line.
  set +e
  # Ended with the run, its pause too, so that nothing of it holds the run's output open.
  trap 'kill "$pause" 2>/dev/null; exit 0' TERM
  while :; do
    sleep "${TARNINFRA_PROGRESS:-60}" &
    pause=$!
    wait "$pause"
    now=$(date +%s) names=()
    for file in "$TARNINFRA_RUNNING"/*; do
      read -r started 2>/dev/null <"$file" && [[ $started =~ ^[0-9]+$ ]] || continue
      names+=("$(basename "$file") ($(((now - started) / 60)):$(printf %02d $(((now - started) % 60))))")
    done
    [ "${#names[@]}" = 0 ] || { printf -v joined '%s, ' "${names[@]}" && step "running: ${joined%, }"; }
  done
}
progress &
progressing=$!
trap 'kill "$progressing" 2>/dev/null || true' EXIT
status=0
rm -f "$run/steps.xml"
ctest --test-dir "$run" -L "^$label\$" -j "$steps" --output-on-failure --output-junit "$run/steps.xml" || status=$?
kill "$progressing" 2>/dev/null || true
[ -f "$run/steps.xml" ] || { echo "ctest left no report of the steps it ran"; exit 1; }
"$py" scripts/inside/reports.py close "$run/steps.xml" "$TARNINFRA_REPORTS" "$TARNINFRA_FIGURES" "$run/steps.json" ||
  status=1
exit "$status"
