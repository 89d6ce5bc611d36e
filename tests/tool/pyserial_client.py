#!/usr/bin/env python3
"""A pyserial client drives a COM port that `orv serve` offers, twice: through
the pseudo-terminal and through the port's rfc2217:// address. A third session
on the network address watches the modem lines and line errors while
`orv sensor` drives the sensor's side, and moves data byte-exact meanwhile. Each time it
sets 9600 8E1 and then 115200 8N1 with RTS/CTS, sends data through the driver
to the loopback sensor and reads it back byte-exact; the wire log then shows
the line codings and control lines the sensor was given. A pseudo-terminal
carries speed and flow control but not character size or parity (the kernel
keeps it at 8 bits without parity), so only the network address can carry
the 8E1 to the sensor.

usage: pyserial_client.py PATH-TO-orv
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import logging

import serial  # Debian: python3-serial
from serial import rfc2217


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_for(process, pattern, seconds):
    deadline = time.time() + seconds
    seen = []
    while time.time() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        seen.append(line)
        match = re.search(pattern, line)
        if match:
            return match
    fail("serve never said %r; it said:\n%s" % (pattern, "".join(seen)))


def round_trip(port, data):
    # Written from a thread while this one reads, as a program that talks to a
    # loopback must: the sensor's buffer is small, so a writer that never reads
    # is held back once the buffers on the way are full.
    port.reset_input_buffer()
    writer = threading.Thread(target=lambda: (port.write(data), port.flush()))
    writer.start()
    got = bytearray()
    deadline = time.time() + 20
    while len(got) < len(data) and time.time() < deadline:
        got += port.read(len(data) - len(got))
    writer.join(10)
    if bytes(got) != data:
        fail("%d bytes sent, %d came back%s" % (len(data), len(got), "" if len(got) != len(data) else " changed"))


class Notifications(logging.Handler):
    """pyserial logs each NOTIFY-LINESTATE it gets; the test collects them."""

    def __init__(self):
        super().__init__()
        self.linestates = []

    def emit(self, record):
        match = re.match(r"NOTIFY_LINESTATE: (\d+)", record.getMessage())
        if match:
            self.linestates.append(int(match.group(1)))


def wait_until(check, what, seconds=5):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    fail("never saw " + what)


def modem_and_line_state(tool, environment, address):
    notes = Notifications()
    logging.getLogger("pySerial.rfc2217").addHandler(notes)
    port = serial.serial_for_url(address + "?logging=info", baudrate=9600, timeout=2)

    def sensor(*options):
        done = subprocess.run([tool, "sensor", "COM1"] + list(options), env=environment, capture_output=True,
                              text=True, timeout=30)
        if done.returncode != 0:
            fail("orv sensor %s: %s" % (" ".join(options), done.stderr))

    # The server tells the lines unasked: CTS is up (the port raised it at
    # open), DSR and carrier are down until the sensor raises them.
    if not port.cts or port.dsr or port.cd:
        fail("lines at connection: cts %s dsr %s cd %s" % (port.cts, port.dsr, port.cd))
    sensor("--dsr", "on", "--dcd", "on")
    wait_until(lambda: port.dsr and port.cd, "DSR and carrier up")
    sensor("--ring")
    wait_until(lambda: port.ri, "a ring")
    wait_until(lambda: not port.ri, "the ring end")
    sensor("--dsr", "off")
    wait_until(lambda: not port.dsr and port.cd, "DSR down, carrier still up")

    # Line events only once asked for: break, parity, framing and overrun.
    port.rfc2217_send_subnegotiation(rfc2217.SET_LINESTATE_MASK, bytes([0x1E]))
    time.sleep(0.3)
    sensor("--break")
    wait_until(lambda: any(state & 0x10 for state in notes.linestates), "a break reported")
    sensor("--line-error", "parity")
    wait_until(lambda: any(state & 0x04 for state in notes.linestates), "a parity error reported")

    round_trip(port, bytes(range(256)) * 64)
    port.close()
    logging.getLogger("pySerial.rfc2217").removeHandler(notes)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="orv-pyserial-") as scratch:
        environment = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(scratch, "run"),
                           XDG_STATE_HOME=os.path.join(scratch, "state"), HOME=scratch)
        wire_log = os.path.join(scratch, "wire.log")
        serve = subprocess.Popen([tool, "serve", "--network", "--wire-log", wire_log, "--time-limit", "90"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
        try:
            terminal = wait_for(serve, r"COM1 \(sensor ORV0000001\) is (/dev/[^\s,]+)", 30).group(1)
            address = wait_for(serve, r"COM1 is also (rfc2217://\S+)", 10).group(1)
            wait_for(serve, r"^serving", 10)
            payload = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(256 * 1024))

            for url in (terminal, address):
                port = serial.serial_for_url(url, baudrate=9600, bytesize=serial.EIGHTBITS,
                                             parity=serial.PARITY_EVEN, stopbits=serial.STOPBITS_ONE, timeout=2)
                round_trip(port, b"9600 8E1: hello, sensor \xff\x00\r\n")
                port.apply_settings({"baudrate": 115200, "parity": serial.PARITY_NONE, "rtscts": True})
                time.sleep(0.2)
                round_trip(port, payload)
                port.close()
                time.sleep(0.2)
            modem_and_line_state(tool, environment, address)
        finally:
            serve.send_signal(signal.SIGTERM)
            try:
                rest, _ = serve.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                serve.kill()
                rest, _ = serve.communicate()
        if serve.returncode != 0:
            fail("serve ended with %d:\n%s" % (serve.returncode, rest))
        if "nothing leaked" not in rest:
            fail("serve did not report a clean shutdown:\n" + rest)

        with open(wire_log) as log:
            lines = [line.strip() for line in log]
        codings = [line.split("SET_LINE_CODING ", 1)[1] for line in lines if "SET_LINE_CODING " in line]
        # Through the terminal: 9600 (without its parity), then 115200 8N1.
        if "9600 8N1" not in codings or "115200 8N1" not in codings[codings.index("9600 8N1"):]:
            fail("the terminal's 9600 then 115200 8N1 did not reach the wire: %s" % codings)
        # Through the network address: 9600 8E1, then 115200 8N1.
        if "9600 8E1" not in codings or "115200 8N1" not in codings[codings.index("9600 8E1"):]:
            fail("rfc2217's 9600 8E1 then 115200 8N1 did not reach the wire: %s" % codings)
        controls = [line for line in lines if "SET_CONTROL_LINE_STATE" in line]
        if not any("DTR on, RTS on" in line for line in controls):
            fail("the sensor never saw DTR and RTS on: %s" % controls)
        sent = sum(int(m.group(1)) for m in (re.search(r"bulk-out (\d+) bytes", l) for l in lines) if m)
        if sent < 2 * len(payload):
            fail("only %d bytes crossed on bulk OUT" % sent)
    print("ok: pyserial talked through the served port; the wire log matches")


if __name__ == "__main__":
    main()
