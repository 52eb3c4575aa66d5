# shellcheck shell=bash
# shellcheck disable=SC2154  # py and jobs: common.sh, which step.sh sources
# The tests of the run itself (tests/run).
"$py" -m pytest -q tests/run --timeout=600 --junitxml="$TARNINFRA_REPORT"
