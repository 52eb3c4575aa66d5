# shellcheck shell=bash
# The scripts of the checkout, checked by shellcheck.
shellcheck -x -S warning scripts/{env,provision,run,test,bench,dist,userns.sh} scripts/inside/*.sh \
  scripts/inside/steps/*.sh .ci/run
