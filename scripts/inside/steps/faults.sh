# shellcheck shell=bash
# shellcheck disable=SC2154  # py and jobs: common.sh, which step.sh sources
# The planted faults of tests/faults: each still applies, once, to the code as it stands.
"$py" tests/faults/plant.py --check
