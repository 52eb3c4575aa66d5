# shellcheck shell=bash
# One step of the test run, as CTest runs it (tests/CMakeLists.txt declares the
# steps, their order, their limits and every path they use):
#   step.sh KIND NAME COMMAND [ARG...]
# COMMAND is the body of a step, scripts/inside/steps/COMMAND.sh, given the
# ARGs; or one of the build helpers of common.sh (build, wheel, variants); or a
# program. Every step that runs leaves its report,
# $TARNINFRA_REPORTS/NAME.xml (JUnit), from which the run's closing figures are
# counted (reports.py):
#   suite   pytest: COMMAND is its interpreter and first arguments; the run's
#           pytest arguments ($TARNINFRA_PYTEST_ARGS, a file of them, NUL after
#           each) follow, and pytest writes the report
#   report  COMMAND writes the report itself, to $TARNINFRA_REPORT
#   check   a check: one case, passed or failed
#   build   a build or a setup that steps need: no case, or one failed
# A step's figure (TARNINFRA_FIGURE, tests/run/steps.cmake) is added to the
# run's figures ($TARNINFRA_FIGURES) once it has passed. While it runs, the step
# is a file in $TARNINFRA_RUNNING (where test.sh sets it), for the run's progress lines.
# A step whose real part is missing (skip, below) fails in CI (CI=true) and is
# skipped elsewhere, with its reason in the report.
source scripts/inside/common.sh
[ $# -ge 3 ] || { echo "usage: step.sh suite|report|check|build NAME COMMAND [ARG...]" >&2; exit 2; }
kind=$1 name=$2
shift 2
export TARNINFRA_REPORT=${TARNINFRA_REPORTS:?the folder of the run\'s reports}/$name.xml
rm -f "$TARNINFRA_REPORT"
mkdir -p "$TARNINFRA_REPORTS"
if [ -n "${TARNINFRA_RUNNING:-}" ]; then
  mkdir -p "$TARNINFRA_RUNNING"
  date +%s >"$TARNINFRA_RUNNING/$name"
  trap 'rm -f "$TARNINFRA_RUNNING/$name"' EXIT
fi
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

# one_file PATTERN: the one file that PATTERN names, or the step fails.
one_file() {
  local files=()
  mapfile -t files < <(compgen -G "$1")
  [ "${#files[@]}" = 1 ] || { echo "step.sh: not one file at $1: ${files[*]}" >&2; exit 1; }
  echo "${files[0]}"
}

# body COMMAND [ARG...]: the step's body, or the program COMMAND.
body() {
  local file=scripts/inside/steps/$1.sh
  if [ -f "$file" ]; then
    shift
    # shellcheck source=/dev/null
    source "$file"
  else
    "$@"
  fi
}

status=0
started=$(date +%s)
case "$kind" in
  suite)
    # Its interpreter comes from a step that was skipped, or is not installed.
    command -v "$1" >/dev/null 2>&1 || skip "no interpreter $1"
    args=()
    [ -z "${TARNINFRA_PYTEST_ARGS:-}" ] || mapfile -d '' -t args <"$TARNINFRA_PYTEST_ARGS"
    # The agent host, where this run has installed it (steps/host.sh).
    [ -z "${TARNINFRA_OPENCODE:-}" ] || [ -x "$TARNINFRA_OPENCODE" ] || TARNINFRA_OPENCODE=
    [ -z "${TARNINFRA_WHEEL:-}" ] || TARNINFRA_WHEEL=$(one_file "$TARNINFRA_WHEEL")
    set +e
    (set -e; "$@" --junitxml="$TARNINFRA_REPORT" "${args[@]}")
    status=$?
    set -e
    # pytest's "no tests collected": arguments that select none of this suite.
    [ "$status" != 5 ] || status=0
    ;;
  report | check | build)
    set +e
    (set -e; body "$@")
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
