#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the address and undefined-behaviour
# sanitizers, then runs each one for a fixed time on its committed corpus.
# Every target runs; the script exits non-zero when any of them crashed, hung
# or timed out (the input that did it is left in build-fuzz/findings/<target>/).
#   scripts/run-fuzz.sh              every target, 20 s each
#   FUZZ_SECONDS=300 scripts/run-fuzz.sh control_dispatch    a longer run of one
#   FUZZ_REPLAY=1 scripts/run-fuzz.sh    every target once over its committed corpus
#                                        and nothing else: the same answer on every run (CI)
# New inputs that add coverage go to build-fuzz/new-corpus/<target>/; merge the
# worthwhile ones into fuzz/corpus/<target>/ by hand (libFuzzer -merge=1).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
bash scripts/install-deps.sh "${ORV_BUILD_PACKAGES[@]}" "${ORV_FUZZ_PACKAGES[@]}"

seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD_DIR:-build-fuzz}
all=(parse_decimal reg_file resources usbd_descriptors configuration notification control_dispatch)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# Coverage only where fuzz/coverage_allowlist.txt says, with absolute paths
# as the compiler sees the sources. The file is named after its content, so
# that a changed list changes the flags and rebuilds what it covers.
mkdir -p "$build"
allowlist="$(cd "$build" && pwd)/coverage_allowlist.$(sha1sum <fuzz/coverage_allowlist.txt | cut -c1-12).txt"
sed -E "s|^src:|src:$PWD/|" fuzz/coverage_allowlist.txt >"$allowlist"
flags="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
flags+=" -fsanitize-coverage-allowlist=$allowlist"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

status=0
for target in "${targets[@]}"; do
  corpus=fuzz/corpus/$target
  fresh=$build/new-corpus/$target
  findings=$build/findings/$target
  mkdir -p "$corpus" "$fresh" "$findings"
  if [ -n "${FUZZ_REPLAY:-}" ]; then
    # -runs=0 executes the initial corpus and stops: no mutation, no exploration.
    echo "=== fuzz_$target: replay of $(ls "$corpus" | wc -l) inputs ==="
    mode=(-runs=0 "$corpus")
  else
    echo "=== fuzz_$target: ${seconds}s ==="
    mode=(-max_total_time="$seconds" "$fresh" "$corpus")
  fi
  # The machine targets boot a kernel per input; their emulated threads keep
  # the process busy between inputs, hence the generous per-input timeout.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/fuzz_$target" -timeout=60 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${mode[@]}" \
      2>"$build/fuzz-$target.log"; then
    echo "fuzz_$target FAILED; see $build/fuzz-$target.log and $findings/" >&2
    tail -n 40 "$build/fuzz-$target.log" >&2
    status=1
  fi
  # A target without coverage runs its corpus all the same, and explores nothing.
  if ! grep -q 'inline 8-bit counters' "$build/fuzz-$target.log"; then
    echo "fuzz_$target carries no coverage; see fuzz/coverage_allowlist.txt" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units' "$build/fuzz-$target.log" || true
done
exit $status
