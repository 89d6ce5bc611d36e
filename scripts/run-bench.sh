#!/usr/bin/env bash
# Builds the benchmarks with the bench preset, runs every one of them, counts
# the instructions of the receive and transmit paths with callgrind, and
# writes bench/README.md: the results table and the machine it ran on.
#
#   scripts/run-bench.sh            build in build/bench, write bench/README.md
#   ORV_BENCH_BUILD_DIR=dir ...     build somewhere else
#   ORV_BENCH_QUICK=1 ...           shorter runs (a smoke test of the script)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ORV_BENCH_BUILD_DIR:-$root/build/bench}
out=$root/bench/README.md

. "$root/scripts/packages.sh"
bash "$root/scripts/install-deps.sh" "${ORV_BUILD_PACKAGES[@]}" "${ORV_BENCH_PACKAGES[@]}"

# The preset's Release flags (-O3) trip a false -Wrestrict in GCC 12 on a
# string copy, which -Werror turns into a failure; -O2 with debug information
# measures the same code and gives callgrind its line numbers.
cmake -S "$root" --preset bench -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orv_bench -j"${ORV_JOBS:-8}" >/dev/null
bench=$build/bench/orv_bench

if [[ -n "${ORV_BENCH_QUICK:-}" ]]; then
  full_mib=1 high_mib=4 untimed_mib=4 latency_count=40 idle_s=1 nine_kib=256 small_kib=32 large_kib=96
  machines=10 scale_kib=128
else
  full_mib=4 high_mib=16 untimed_mib=32 latency_count=400 idle_s=5 nine_kib=2048 small_kib=64 large_kib=320
  machines=100 scale_kib=1024
fi

rows=$(mktemp)
trap 'rm -f "$rows" "$rows".cg.*' EXIT
run() { echo "running: orv_bench $*" >&2; "$bench" "$@" >>"$rows"; }

run timed full "$full_mib"
run timed high "$high_mib"
run untimed "$untimed_mib"
run latency "$latency_count"
run idle "$idle_s"
run nine "$nine_kib"
run pool
run machine "$machines"
run scale "$scale_kib"

# Instructions per byte: the difference between a short and a long run of the
# same path, so that booting the machine and opening the port cancel out.
instructions() {  # path KiB
  local file=$rows.cg.$1.$2
  valgrind --tool=callgrind --callgrind-out-file="$file" "$bench" "$1" "$2" >/dev/null 2>&1
  awk '/^(summary|totals):/ { print $2; exit }' "$file"
}
if command -v valgrind >/dev/null; then
  for path in rx tx; do
    echo "running: callgrind, orv_bench $path $small_kib and $large_kib" >&2
    small=$(instructions "$path" "$small_kib")
    large=$(instructions "$path" "$large_kib")
    per_byte=$(awk -v a="$small" -v b="$large" -v n=$(((large_kib - small_kib) * 1024)) \
      'BEGIN { printf "%.0f", (b - a) / n }')
    name=$([[ $path == rx ]] && echo "receive path (bulk-IN data to ReadFile)" || echo "transmit path (WriteFile to bulk OUT)")
    echo "| $name, untimed bus, callgrind | instructions per byte | $per_byte |" >>"$rows"
  done
else
  echo "| callgrind | instructions per byte | not measured: valgrind is not installed |" >>"$rows"
fi

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
cores=$(nproc)
memory=$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
compiler=$(c++ --version | head -1)
kernel=$(uname -sr)
load=$(cut -d' ' -f1-3 /proc/loadavg)
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)

{
  cat <<EOF
# Benchmarks

What a user of the port feels, measured on the emulated machine with the
UsbTivOrv driver and a Tivane Orv sensor in loopback, each figure against a
reference measured in the same run: the simulated bus's own limit, or a Linux
pseudo-terminal pair moving the same bytes. Regenerate this file with
\`scripts/run-bench.sh\`; one figure alone with \`orv_bench <command>\` (see
the top of \`bench/orv_bench.cpp\`).

Ran $(date -u '+%Y-%m-%d %H:%M UTC') at commit $commit on: $cpu, $cores logical
CPUs, $memory; $kernel; $compiler. Load average when it finished: $load
(the machine is shared, so real-clock figures move with it; virtual-time
figures and instruction counts do not).

| what | figure | value |
|---|---|---|
EOF
  cat "$rows"
  cat <<'EOF'

## How each figure is taken

- **Loopback, timed bus, virtual time.** One application thread writes 4 KiB
  requests while another reads what comes back (handle opened overlapped, as
  an application that reads and writes at once must); bytes per second each
  way in machine time, against the bulk limit of the bus (full speed:
  1,216,000 B/s; high speed: 53,248,000 B/s). A transfer completes at the end
  of the frame that carries its last packet, so the driver's one 1024-byte
  bulk-OUT transfer at a time uses 16 of a full-speed frame's 19 packets, and
  at high speed one microframe per 1024 bytes: the transmit side, not the bus,
  sets the figure. The bus gives the same times for the same transfers on
  every run, but the machine's threads race each other within one instant of
  machine time (how much of a write is in the transmit ring when the transmit
  thread takes its chunk, for one), so one run's figure varies: five runs on
  fresh machines, the median and the range.
- **Untimed bus, real clock.** The same loopback with transfers completing as
  soon as the sensor answers; wall-clock MiB/s and the process's CPU seconds
  per MiB, beside a pseudo-terminal pair in raw mode doing the same (the
  application writes and reads the terminal end, a thread on the controlling
  end sends back what it gets).
- **Instructions per byte.** callgrind counts every instruction of the process
  on the untimed bus in virtual time, for the receive path alone (the sensor
  sends, the application reads) and the transmit path alone (the application
  writes, the sensor takes); the difference between a short and a long run
  divided by the difference in bytes, so start-up cancels out.
- **Latency, real clock.** Read: from the sensor putting data on bulk IN to the
  return of a ReadFile waiting for exactly that many bytes. Write: from the
  call of WriteFile to the bytes in the wire log of bulk OUT, with writes
  started at spread phases of the transmit poll. Median and 99th percentile.
  The same writes in virtual time show the share of the transmit poll alone:
  the transmit thread sends one 1024-byte chunk per wake-up, and once the
  last WriteFile has returned nothing kicks it, so what is still in the ring
  leaves one chunk per 3 ms poll (at the first clock tick after it). Whether
  anything is left then is a race within one instant of machine time: a kick
  that comes while the thread is still sending the chunk before has it take
  the rest at once. Most 4 KiB writes are on the wire within the instant (a
  median of 0), the others wait for polls.
- **Idle.** CPU of the whole process over a few seconds of wall clock with the
  ports open and idle (each runs its 3 ms transmit poll), and with them closed.
- **Nine ports.** Nine sensors, each on a bus of its own, at full speed, all
  in loopback at once in virtual time: the aggregate read rate (all bytes over
  the time of the slowest port) and the spread between the ports, five runs.
- **Pool.** Pool in use by tag once the port is opened with the defaults and
  idle, minus what the started, closed port held; then what an application's
  SetupComm(65536, 4096) adds.
- **Machine.** A fresh machine in virtual time booted, the driver loaded, one
  sensor plugged and started and its port opened, then all of it shut down:
  what a fuzz target that makes a machine per input pays before its input
  does anything. Wall clock and the process's CPU, per machine.
- **One and nine ports on the real clock.** The loopback at full speed with
  the bus keeping real time, one port and then nine at once (each sensor on a
  bus of its own): aggregate read rate, and the process's CPU over the run.
- **Memory of a long serve** (by hand, not in this script: it takes ten
  minutes): `bench/serve_soak.py build/bench/tools/orv/orv 600` runs
  `orv serve --sensors 3 --network` with a pseudo-terminal client and an
  RFC 2217 client each writing and reading back as fast as they can, and an
  RFC 2217 client that writes and never reads; it samples the serve's RSS.
EOF
  # The targets with their figures before and after, kept by hand: some
  # come from runs this script does not make (the soak, the fuzz targets).
  if [[ -f "$root/bench/targets.md" ]]; then
    echo
    cat "$root/bench/targets.md"
  fi
} >"$out"
echo "wrote $out" >&2
