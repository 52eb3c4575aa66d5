# shellcheck shell=bash
# shellcheck disable=SC2154  # py and jobs: common.sh, which step.sh sources
# codec.sh DIR: the codec's unit tests of the build in DIR, their report ctest's.
ctest --test-dir "$1" --output-on-failure -j "$jobs" --output-junit "$TARNINFRA_REPORT" >"$1/ctest.log" 2>&1 ||
  { cat "$1/ctest.log"; exit 1; }
tail -n 3 "$1/ctest.log"
