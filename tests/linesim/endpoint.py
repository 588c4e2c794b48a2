"""A scriptable end of a wendaris-linesim line, for its tests.

    endpoint.py send SIZE SEED [HOLD_MS]   write SIZE pseudo-random bytes to the
                                          line, then stay HOLD_MS on it
    endpoint.py recv SIZE OUT [IDLE_MS]    read until SIZE bytes, end of line or
                                          IDLE_MS without a byte; write them to OUT
                                          and how it ended to standard error
                                          ("complete", "eof", "eio", "idle",
                                          plus "sighup" if that came)
    endpoint.py duplex SIZE SEED PEERSEED  send own pattern while reading the
                                          peer's; exit 1 if what came differs
    endpoint.py ping COUNT                 send a byte, wait for it to come back,
                                          COUNT times; print the round trips (s)
    endpoint.py echo COUNT                 send back COUNT bytes, one by one
    endpoint.py flush SIZE SEED            write SIZE bytes, tcdrain, flush both
                                          ways and exit, as programs do on exit;
                                          print how long the drain took (s)
    endpoint.py exit STATUS                end with STATUS at once
"""

import os
import random
import termios
import signal
import sys
import threading
import time
import select


def pattern(size, seed):
    # Every byte value, then pseudo-random bytes.
    head = bytes(range(256)) * 2
    return (head + random.Random(seed).randbytes(size))[:size]


def write_all(data):
    view = memoryview(data)
    while view:
        n = os.write(1, view)
        view = view[n:]


def read_upto(size, idle_ms=None):
    got = bytearray()
    how = "complete"
    while len(got) < size:
        if idle_ms is not None:
            ready, _, _ = select.select([0], [], [], idle_ms / 1000)
            if not ready:
                how = "idle"
                break
        try:
            chunk = os.read(0, size - len(got))
        except OSError:
            how = "eio"
            break
        if not chunk:
            how = "eof"
            break
        got += chunk
    return bytes(got), how


def main(argv):
    mode = argv[1]
    hup = []
    signal.signal(signal.SIGHUP, lambda *_: hup.append(1))
    if mode == "send":
        write_all(pattern(int(argv[2]), int(argv[3])))
        if len(argv) > 4:
            time.sleep(int(argv[4]) / 1000)
        return 0
    if mode == "recv":
        data, how = read_upto(int(argv[2]), int(argv[4]) if len(argv) > 4 else None)
        with open(argv[3], "wb") as out:
            out.write(data)
        sys.stderr.write(how + (" sighup" if hup else "") + "\n")
        return 0
    if mode == "duplex":
        size = int(argv[2])
        writer = threading.Thread(target=write_all, args=(pattern(size, int(argv[3])),))
        writer.start()
        data, how = read_upto(size, 10000)
        writer.join()
        want = pattern(size, int(argv[4]))
        if data != want:
            first = next((i for i, (x, y) in enumerate(zip(data, want)) if x != y), min(len(data), len(want)))
            sys.stderr.write(f"{how}: {len(data)} of {size} bytes, first difference at {first}\n")
            return 1
        time.sleep(0.2)  # let the peer's last bytes leave before the line goes
        return 0
    if mode == "ping":
        trips = []
        for i in range(int(argv[2])):
            t0 = time.monotonic()
            write_all(bytes([65 + i % 26]))
            data, how = read_upto(1, 10000)
            if how != "complete":
                sys.stderr.write(how + "\n")
                return 1
            trips.append(time.monotonic() - t0)
        sys.stderr.write(" ".join(f"{t:.4f}" for t in trips) + "\n")
        return 0
    if mode == "echo":
        for _ in range(int(argv[2])):
            data, how = read_upto(1, 10000)
            if how != "complete":
                return 1
            write_all(data)
        time.sleep(0.2)
        return 0
    if mode == "flush":
        write_all(pattern(int(argv[2]), int(argv[3])))
        t0 = time.monotonic()
        termios.tcdrain(1)
        sys.stderr.write(f"{time.monotonic() - t0:.4f}\n")
        termios.tcflush(1, termios.TCIOFLUSH)
        return 0
    if mode == "exit":
        return int(argv[2])
    raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
