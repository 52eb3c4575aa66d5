# shellcheck shell=bash
# codec-valgrind.sh TESTS: the decoder's unit tests of the program TESTS under valgrind.
needs valgrind
valgrind -q --error-exitcode=1 "$1" --gtest_brief=1 --gtest_filter='Decode.*:Format.*' \
  --gtest_output="xml:$TARNINFRA_REPORT"
