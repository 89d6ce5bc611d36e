#!/usr/bin/env python3
"""Memory of a long `orv serve` at full loopback rate.

Starts `orv serve --sensors 3 --network` on a state and runtime directory of
its own and drives its three ports as hard as they go for the whole run:

  port 1  over its pseudo-terminal: one thread writes, one reads back
  port 2  over RFC 2217 (plain TCP): one thread writes, one reads back
  port 3  over RFC 2217: a client that writes and never reads

The serve's resident set (VmRSS) is sampled every few seconds. The result is
the RSS at the end of the first minute, at the end of the run, the change
between them, and the run's second half carried on linearly to an hour; printed as
rows of bench/README.md's table. Not part of CI: it takes as long as it runs.

  bench/serve_soak.py ORV_BINARY [SECONDS]      (default 600)
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

PAYLOAD = bytes(range(0x20, 0x7F)) * 44  # about 4 KiB, no telnet IAC (0xFF) to escape


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Counter:
    def __init__(self):
        self.sent = 0
        self.received = 0


def pump_writes(write, counter, stop):
    while not stop.is_set():
        try:
            counter.sent += write(PAYLOAD)
        except (BlockingIOError, InterruptedError, socket.timeout):
            # A peer held back (the port's buffers full): try again.
            continue
        except OSError:
            return


def pump_reads(read, counter, stop):
    while not stop.is_set():
        try:
            data = read(65536)
        except (BlockingIOError, InterruptedError, socket.timeout):
            continue
        except OSError:
            return
        if not data:
            return
        counter.received += len(data)


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    orv = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 600.0
    work = tempfile.mkdtemp(prefix="orv-soak-")
    env = dict(os.environ, XDG_RUNTIME_DIR=work)
    serve = subprocess.Popen(
        [orv, "--state", os.path.join(work, "machine.reg"), "serve", "--sensors", "3", "--network",
         "--time-limit", str(int(seconds + 60))],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    terminals, addresses = [], []
    for line in serve.stdout:
        m = re.match(r"(COM\d+) \(sensor \S+\) is (\S+?)(,|$)", line.strip())
        if m:
            terminals.append(m.group(2))
        m = re.match(r"COM\d+ is also rfc2217://([\d.]+):(\d+)", line.strip())
        if m:
            addresses.append((m.group(1), int(m.group(2))))
        if line.startswith("serving"):
            break
    if len(terminals) < 3 or len(addresses) < 3:
        print("serve did not offer three ports", file=sys.stderr)
        serve.kill()
        return 1
    threading.Thread(target=lambda: [None for _ in serve.stdout], daemon=True).start()

    stop = threading.Event()
    pty = os.open(terminals[0], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(pty)
    sockets = [socket.create_connection(a) for a in addresses[1:]]
    for s in sockets:
        s.settimeout(0.5)
    counters = [Counter(), Counter(), Counter()]
    threads = [
        threading.Thread(target=pump_writes, args=(lambda b: os.write(pty, b), counters[0], stop)),
        threading.Thread(target=pump_reads, args=(lambda n: os.read(pty, n), counters[0], stop)),
        threading.Thread(target=pump_writes, args=(sockets[0].send, counters[1], stop)),
        threading.Thread(target=pump_reads, args=(sockets[0].recv, counters[1], stop)),
        threading.Thread(target=pump_writes, args=(sockets[1].send, counters[2], stop)),
    ]
    for t in threads:
        t.daemon = True
        t.start()

    started = time.monotonic()
    samples = []  # (seconds, RSS KiB)
    while time.monotonic() - started < seconds and serve.poll() is None:
        time.sleep(5)
        samples.append((time.monotonic() - started, rss_kib(serve.pid)))
        print(f"{samples[-1][0]:7.1f} s  RSS {samples[-1][1]} KiB  "
              f"sent {[c.sent >> 20 for c in counters]} MiB, back {[c.received >> 20 for c in counters]} MiB",
              file=sys.stderr, flush=True)
    elapsed = time.monotonic() - started
    stop.set()
    os.close(pty)
    for s in sockets:
        s.close()
    serve.terminate()
    serve.wait(timeout=60)

    if serve.returncode not in (0, None) and elapsed < seconds:
        print("serve stopped during the run", file=sys.stderr)
        return 1
    first = next((kib for t, kib in samples if t >= 60), samples[-1][1])
    last = samples[-1][1]
    # The slope of the second half: the first minutes fill the allocator's
    # arenas and the kernel's buffers once, which a line through them would
    # carry on for the whole hour.
    after = [(t, kib) for t, kib in samples if t >= max(60, elapsed / 2)]
    slope = 0.0  # KiB per second
    if len(after) > 1:
        mean_t = sum(t for t, _ in after) / len(after)
        mean_k = sum(k for _, k in after) / len(after)
        var = sum((t - mean_t) ** 2 for t, _ in after)
        slope = sum((t - mean_t) * (k - mean_k) for t, k in after) / var if var else 0.0
    # A shrinking second half is not carried on below where the run ended.
    hour = last + max(0.0, slope) * max(0.0, 3600 - elapsed)
    mib = lambda n: n / 1048576
    what = f"orv serve soak, {elapsed / 60:.0f} min, real clock"
    print(f"| {what} | bytes moved: pty loopback / RFC 2217 loopback / RFC 2217 writer that never reads | "
          f"{mib(counters[0].received):.0f} MiB / {mib(counters[1].received):.0f} MiB / "
          f"{mib(counters[2].sent):.0f} MiB sent |")
    print(f"| {what} | serve's RSS after the first minute, at the end (change) | "
          f"{first / 1024:.1f} MiB, {last / 1024:.1f} MiB ({100 * (last - first) / first:+.1f} %) |")
    print(f"| {what} | RSS extrapolated to one hour (the second half's slope carried on) | "
          f"{hour / 1024:.1f} MiB ({100 * (hour - first) / first:+.1f} %) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
