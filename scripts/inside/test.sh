# shellcheck shell=bash
# The test run: the steps of tests/CMakeLists.txt, scheduled by CTest, then the
# figures and the closing line counted from the steps' reports (reports.py).
#   test.sh [--quick] [PYTEST_ARGS...]   the whole run (label full), or the quick one
source scripts/inside/common.sh
label=full
if [ "${1:-}" = --quick ]; then
  label=quick
  shift
fi
run=$PWD/build/run
export TARNINFRA_REPORTS=$PWD/build/reports TARNINFRA_FIGURES=$PWD/build/figures.txt
export TARNINFRA_PYTEST_ARGS=$run/pytest-args
rm -rf "$TARNINFRA_REPORTS"
mkdir -p "$TARNINFRA_REPORTS" "$run"
: >"$TARNINFRA_FIGURES"
: >"$TARNINFRA_PYTEST_ARGS"
[ $# = 0 ] || printf '%s\0' "$@" >"$TARNINFRA_PYTEST_ARGS"
cmake -S tests -B "$run" -G Ninja >"$run.log" 2>&1 || { cat "$run.log"; exit 1; }
# The suites wait on their builds, each of which takes every core: beside a
# build, on two cores, up to three suites or a suite and the two fuzzers
# (TARNINFRA_STEPS: at most this many steps at once).
steps=${TARNINFRA_STEPS:-$((jobs > 4 ? jobs : 4))}
status=0
rm -f "$run/steps.xml"
ctest --test-dir "$run" -L "^$label\$" -j "$steps" --output-on-failure --output-junit "$run/steps.xml" || status=$?
[ -f "$run/steps.xml" ] || { echo "ctest left no report of the steps it ran"; exit 1; }
"$py" scripts/inside/reports.py close "$run/steps.xml" "$TARNINFRA_REPORTS" "$TARNINFRA_FIGURES" || status=1
exit "$status"
