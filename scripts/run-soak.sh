#!/usr/bin/env bash
# The concurrent stress for as many seeds and as long as asked, several
# processes at once; prints a replay command for every seed that failed.
#   scripts/run-soak.sh                        seeds 1..1000, at most 10 minutes
#   SOAK_SEEDS=100000 SOAK_SECONDS=3600 SOAK_JOBS=4 scripts/run-soak.sh
#   SOAK_FIRST=5000 SOAK_PRESET=tsan SOAK_CLOCK=real scripts/run-soak.sh
#   SOAK_PROCESSORS=1 scripts/run-soak.sh      one processor (default: both,
#                                              odd seeds on one, even on two)
# Each process runs a batch of seeds; a hang or a verifier report stops the
# process, so the seed it was running is marked failed and the batch goes on
# from the next one. The operation count of every seed is added up, and the
# total printed at the end. Logs: build/<preset>/soak/.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${SOAK_PRESET:-default}
first=${SOAK_FIRST:-1}
count=${SOAK_SEEDS:-1000}
seconds=${SOAK_SECONDS:-600}
jobs=${SOAK_JOBS:-2}
batch=${SOAK_BATCH:-50}
clock=${SOAK_CLOCK:-virtual}
binary=build/$preset/tests/test_reliability
logs=build/$preset/soak
extra_env=()
[ -n "${SOAK_ROUNDS:-}" ] && extra_env+=("ORV_CSTRESS_ROUNDS=$SOAK_ROUNDS")
[ -n "${SOAK_OPERATIONS:-}" ] && extra_env+=("ORV_CSTRESS_OPERATIONS=$SOAK_OPERATIONS")
# 1, 2, or both: odd seeds on one processor, even seeds on two.
extra_env+=("ORV_CSTRESS_PROCESSORS=${SOAK_PROCESSORS:-both}")
# A data race the thread sanitizer reports stops the process, as in the test
# suite, so the seed that met it is marked failed like a hang or a crash.
[ "$preset" = tsan ] && export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}

if [ ! -x "$binary" ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j 8 --target test_reliability
fi
mkdir -p "$logs"
rm -f "$logs"/*.log
deadline=$(( $(date +%s) + seconds ))

# run_batch <from> <to>: the seeds from..to-1, restarting after a seed that stopped the process.
run_batch() {
  local from=$1 to=$2 log
  while [ "$from" -lt "$to" ] && [ "$(date +%s)" -lt "$deadline" ]; do
    log=$logs/seeds-$from.log
    [ -e "$log" ] && log=$logs/seeds-$from-again.log
    local left=$(( deadline - $(date +%s) ))
    env ORV_CSTRESS_FIRST="$from" ORV_CSTRESS_SEEDS=$(( to - from )) ORV_CSTRESS_SECONDS="$left" \
      ORV_CSTRESS_CLOCK="$clock" "${extra_env[@]}" \
      "$binary" --gtest_filter=ConcurrentStress.Soak >"$log" 2>&1 || echo "[ stress   ] process exit status $?" >>"$log"
    # The last seed that started and did not report is the one that stopped the process.
    local last
    last=$(grep -a -oE '^\[ stress   \] seed [0-9]+ \(' "$log" | tail -n1 | grep -oE '[0-9]+' || true)
    if grep -aq '\] soak:' "$log" || [ -z "$last" ]; then
      return
    fi
    if ! grep -aqE "^\[ stress   \] seed $last: " "$log"; then
      echo "[ stress   ] FAILED seed $last (the process stopped: hang, crash, verifier or sanitizer report)" >>"$log"
    fi
    from=$(( last + 1 ))
  done
}

per=$(( (count + jobs - 1) / jobs ))
for (( j = 0; j < jobs; j++ )); do
  from=$(( first + j * per ))
  to=$(( from + per ))
  [ "$to" -gt $(( first + count )) ] && to=$(( first + count ))
  (
    # Batches keep a process's memory small and let every job reach its seeds.
    for (( b = from; b < to; b += batch )); do
      e=$(( b + batch )); [ "$e" -gt "$to" ] && e=$to
      run_batch "$b" "$e"
    done
  ) &
done
wait

seeds=$(cat "$logs"/*.log | grep -acE '^\[ stress   \] seed [0-9]+: ' || true)
operations=$(cat "$logs"/*.log | grep -aoE '^\[ stress   \] seed [0-9]+: [0-9]+ operations' |
  awk '{ total += $6 } END { print total + 0 }')
# No failure at all is the answer hoped for: grep finding nothing must not end the script.
failed=$(cat "$logs"/*.log | { grep -aoE 'FAILED seed [0-9]+' || true; } | grep -oE '[0-9]+' | sort -n | uniq || true)
echo "soak: $seeds seeds finished, $operations operations, $(echo -n "$failed" | grep -c . || true) failed seeds"
for seed in $failed; do
  echo "  seed $seed failed; replay: ORV_CSTRESS_FIRST=$seed ORV_CSTRESS_SEEDS=1 ORV_CSTRESS_CLOCK=$clock" \
    "${extra_env[*]} $binary --gtest_filter=ConcurrentStress.Soak"
done
[ -z "$failed" ]
