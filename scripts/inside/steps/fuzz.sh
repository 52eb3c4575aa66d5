# shellcheck shell=bash
# fuzz.sh DIR SECONDS: both libFuzzer harnesses of the fuzzing build in DIR at once, each for
# SECONDS (TARNINFRA_FUZZ_SECONDS overrides it), from the seed corpus (fuzz/corpus) and the build's
# working corpus; a finding fails the step, its input kept in DIR/findings. Each harness counts
# its own executions into DIR/HARNESS.executions (TARNINFRA_FUZZ_EXECUTIONS), the figure's source.
dir=$1 seconds=${TARNINFRA_FUZZ_SECONDS:-$2}
pids=() cases=() executions=() status=0
mkdir -p "$dir/findings"
for harness in decode roundtrip; do
  mkdir -p "$dir/corpus/$harness"
  rm -f "$dir/$harness.executions"
  limits=()
  [ "$harness" != roundtrip ] || limits=(-max_len=1024)
  TARNINFRA_FUZZ_EXECUTIONS=$dir/$harness.executions "$dir/fuzz_$harness" -max_total_time="$seconds" -timeout=30 \
    -artifact_prefix="$dir/findings/$harness-" "${limits[@]}" "$dir/corpus/$harness" "fuzz/corpus/$harness" \
    >"$dir/$harness.log" 2>&1 &
  pids+=($!)
done
for harness in decode roundtrip; do
  if wait "${pids[0]}" && ! grep -q 'ERROR\|Test unit written' "$dir/$harness.log"; then
    cases+=("$harness" passed "")
  else
    status=1
    tail -n 40 "$dir/$harness.log"
    cases+=("$harness" failed "a finding: its input is in $dir/findings")
  fi
  pids=("${pids[@]:1}")
  executions+=("$(cat "$dir/$harness.executions" 2>/dev/null || echo 0)")
done
reports write "$TARNINFRA_REPORT" "${cases[@]}"
echo "fuzzing: ${executions[0]} decoder and ${executions[1]} round-trip executions in ${seconds}s each, $([ "$status" = 0 ] && echo no findings || echo FINDINGS)" \
  >>"$TARNINFRA_FIGURES"
exit "$status"
