"""XModem, XModem CRC, XModem 1K, YModem and YModem-G against real peers.

Peers: lrzsz (sx, rx, sb, rb) and python3-xmodem (run by this script itself
with --peer), and our own sender and receiver. Every pair runs over a
virtual serial line; the cases of one test run side by side.

An XModem file arrives with the fill bytes (0x1A) of its last block: it is
compared with the original plus that fill.
"""

from __future__ import annotations

import os
import pathlib
import select
import sys
import unittest

if __name__ == "__main__" and "--peer" in sys.argv:
    PEER_MODE = True
else:
    PEER_MODE = False
    import harness
    from harness import run_pair, wendaris_receive, wendaris_send, make_file, SPACED_NAME

SIZES = (0, 1, 127, 128, 129, 1023, 1024, 1025, 1900, 1 << 20)
FEW_SIZES = (0, 129, 1025, 1 << 20)
STAMP = 794068200  # 1995-03-01 14:30:00, an even second
TIMEOUT = 60


# ---------------------------------------------------------------------------
# python3-xmodem as a peer on standard input and output (the line).

def _peer_main(argv: list[str]) -> int:
    import xmodem

    direction, mode, crc, path = argv
    fd_in, fd_out = 0, 1

    def getc(size, timeout=1):
        data = b""
        while len(data) < size:
            ready, _, _ = select.select([fd_in], [], [], timeout)
            if not ready:
                return data or None
            chunk = os.read(fd_in, size - len(data))
            if not chunk:
                return data or None
            data += chunk
        return data

    def putc(data, timeout=1):
        os.write(fd_out, data)
        return len(data)

    modem = xmodem.XMODEM(getc, putc, mode=mode)
    if direction == "send":
        with open(path, "rb") as stream:
            ok = modem.send(stream, retry=16, timeout=10, quiet=True)
    else:
        with open(path, "wb") as stream:
            ok = modem.recv(stream, crc_mode=int(crc), retry=16, timeout=10, quiet=1)
        ok = ok is not None
    return 0 if ok else 1


def python_peer(direction: str, mode: str, crc: int, path) -> list[str]:
    return ["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--peer", direction, mode, str(crc), str(path)]


# ---------------------------------------------------------------------------

def _env() -> dict:
    env = dict(os.environ)
    env["TZ"] = "UTC"
    return env


def _padded_ok(original: bytes, got: bytes, max_fill: int) -> str | None:
    """None when `got` is `original` followed by fill bytes to a block end."""
    if got[:len(original)] != original:
        first = next((i for i, (x, y) in enumerate(zip(got, original)) if x != y), min(len(got), len(original)))
        return f"data differs at offset {first} ({len(got)} received, {len(original)} sent)"
    fill = got[len(original):]
    if any(b != 0x1A for b in fill):
        return "the fill holds other bytes than 0x1A"
    if len(got) % 128 != 0 and len(original) != 0:
        return f"{len(got)} bytes is not a whole number of blocks"
    if len(fill) >= max_fill:
        return f"{len(fill)} fill bytes"
    return None


# The peer mode imports no harness and runs no test.
Matrix = unittest.TestCase if PEER_MODE else harness.Matrix


def _xmodem_send_case(size, proto, receiver, max_fill):
    """Our sender to a peer receiver that writes got.bin."""
    def run(d: pathlib.Path):
        src = make_file(d, "src.bin", size, seed=size)
        (d / "rx").mkdir()
        cmd_b = receiver(d / "rx" / "got.bin")
        r = run_pair(wendaris_send(proto, [src]), cmd_b, timeout=TIMEOUT, cwd_b=d / "rx", env=_env())
        if not r.ok:
            return r.describe()
        got = (d / "rx" / "got.bin").read_bytes() if (d / "rx" / "got.bin").exists() else None
        if got is None:
            return "nothing received\n" + r.describe()
        return _padded_ok(src.read_bytes(), got, max_fill)
    return run


def _xmodem_receive_case(size, proto, sender, max_fill):
    """A peer sender to our receiver; the file arrives without a name."""
    def run(d: pathlib.Path):
        src = make_file(d, "src.bin", size, seed=size)
        out = d / "out"
        out.mkdir()
        r = run_pair(sender(src), wendaris_receive(proto, out), timeout=TIMEOUT, env=_env())
        if not r.ok:
            return r.describe()
        files = list(out.iterdir())
        if len(files) != 1:
            return f"received {[f.name for f in files]}\n" + r.describe()
        return _padded_ok(src.read_bytes(), files[0].read_bytes(), max_fill)
    return run


class XModemTest(Matrix):
    def test_our_sender_to_rx_and_python(self):
        cases = {}
        for size in SIZES:
            cases[f"xmodem {size} -> rx"] = _xmodem_send_case(size, "xmodem", lambda p: ["rx", "-q", p.name], 128)
            cases[f"xmodem-1k {size} -> rx -c"] = _xmodem_send_case(size, "xmodem-1k", lambda p: ["rx", "-q", "-c", p.name], 128)
        for size in FEW_SIZES:
            cases[f"xmodem-crc {size} -> rx -c"] = _xmodem_send_case(size, "xmodem-crc", lambda p: ["rx", "-q", "-c", p.name], 128)
        # python3-xmodem does not take an EOT in place of the first block
        # (an empty file): it is left out there.
        for size in FEW_SIZES[1:]:
            cases[f"xmodem {size} -> python crc"] = _xmodem_send_case(size, "xmodem", lambda p: python_peer("recv", "xmodem", 1, p), 128)
            cases[f"xmodem-1k {size} -> python 1k"] = _xmodem_send_case(size, "xmodem-1k", lambda p: python_peer("recv", "xmodem1k", 1, p), 128)
        self.run_cases(cases)

    def test_sx_and_python_to_our_receiver(self):
        cases = {}
        for size in SIZES:
            cases[f"sx {size} -> xmodem"] = _xmodem_receive_case(size, "xmodem", lambda s: ["sx", "-q", str(s)], 128)
            cases[f"sx -k {size} -> xmodem-1k"] = _xmodem_receive_case(size, "xmodem-1k", lambda s: ["sx", "-q", "-k", str(s)], 1024)
        for size in FEW_SIZES:
            cases[f"sx {size} -> xmodem-crc"] = _xmodem_receive_case(size, "xmodem-crc", lambda s: ["sx", "-q", str(s)], 128)
            cases[f"python {size} -> xmodem"] = _xmodem_receive_case(size, "xmodem", lambda s: python_peer("send", "xmodem", 0, s), 128)
            cases[f"python 1k {size} -> xmodem-crc"] = _xmodem_receive_case(size, "xmodem-crc", lambda s: python_peer("send", "xmodem1k", 0, s), 1024)
        self.run_cases(cases)

    def test_our_pair(self):
        cases = {}
        for proto in ("xmodem", "xmodem-crc", "xmodem-1k"):
            for size in FEW_SIZES:
                def run(d, size=size, proto=proto):
                    src = make_file(d, "src.bin", size, seed=size)
                    out = d / "out"
                    out.mkdir()
                    r = run_pair(wendaris_send(proto, [src]), wendaris_receive(proto, out), timeout=TIMEOUT, env=_env())
                    if not r.ok:
                        return r.describe()
                    files = list(out.iterdir())
                    if len(files) != 1:
                        return f"received {[f.name for f in files]}"
                    return _padded_ok(src.read_bytes(), files[0].read_bytes(), 128)
                cases[f"{proto} {size}"] = run
        self.run_cases(cases)


# ---------------------------------------------------------------------------
# YModem batches: each file arrives under its name, cut to its size, with
# its time.

def _batch(d: pathlib.Path, sizes, seed=0) -> list[pathlib.Path]:
    src = d / "src"
    files = [make_file(src, f"file-{size}.bin", size, seed=seed + size) for size in sizes]
    files.append(make_file(src, SPACED_NAME, 333, seed=seed))
    for f in files:
        os.utime(f, (STAMP, STAMP))
    return files


def _check_batch(sent, out: pathlib.Path, stamps=True) -> str | None:
    problems = harness.compare_files(sent, out)
    if stamps:
        for f in sent:
            got = out / f.name
            if got.exists() and int(got.stat().st_mtime) != STAMP:
                problems.append(f"{f.name}: time {int(got.stat().st_mtime)}, not {STAMP}")
    extra = sorted({p.name for p in out.iterdir()} - {f.name for f in sent})
    if extra:
        problems.append(f"unexpected files {extra}")
    return "\n".join(problems) or None


def _ymodem_case(sender, receiver, sizes, stamps=True, seed=0):
    def run(d: pathlib.Path):
        files = _batch(d, sizes, seed)
        out = d / "out"
        out.mkdir()
        r = run_pair(sender(files), receiver(out), timeout=TIMEOUT, cwd_b=out, env=_env())
        if not r.ok:
            return (_check_batch(files, out, stamps) or "") + "\n" + r.describe()
        problem = _check_batch(files, out, stamps)
        return problem and problem + "\n" + r.describe()
    return run


def ours_send(proto):
    return lambda files: wendaris_send(proto, files)


def ours_receive(proto):
    return lambda out: wendaris_receive(proto, out)


class YModemTest(Matrix):
    def test_batches_both_ways(self):
        half = len(SIZES) // 2
        groups = {"small": SIZES[:half], "large": SIZES[half:]}
        cases = {}
        for group, sizes in groups.items():
            cases[f"ours -> rb, {group}"] = _ymodem_case(ours_send("ymodem"), lambda out: ["rb", "-q"], sizes)
            cases[f"sb -> ours, {group}"] = _ymodem_case(lambda f: ["sb", "-q", *map(str, f)], ours_receive("ymodem"), sizes)
            cases[f"sb -k -> ours, {group}"] = _ymodem_case(lambda f: ["sb", "-q", "-k", *map(str, f)], ours_receive("ymodem"), sizes)
            cases[f"ours -> ours, {group}"] = _ymodem_case(ours_send("ymodem"), ours_receive("ymodem"), sizes)
        self.run_cases(cases)

    def test_streaming(self):
        cases = {
            "ymodem-g ours -> ours": _ymodem_case(ours_send("ymodem-g"), ours_receive("ymodem-g"), SIZES),
            # sb answers "G" and streams.
            "sb -> ours ymodem-g": _ymodem_case(lambda f: ["sb", "-q", *map(str, f)], ours_receive("ymodem-g"), FEW_SIZES),
            # rb asks with "C": our streaming sender acknowledges every block.
            "ours ymodem-g -> rb": _ymodem_case(ours_send("ymodem-g"), lambda out: ["rb", "-q"], FEW_SIZES),
            # our streaming receiver against a plain sender.
            "ours ymodem -> ours ymodem-g": _ymodem_case(ours_send("ymodem"), ours_receive("ymodem-g"), FEW_SIZES),
        }
        self.run_cases(cases)


class NoisyLineTest(Matrix):
    """Bit errors on a slow line with a delay: blocks are repeated until the
    files arrive whole."""

    def test_errors_are_recovered(self):
        def case(sender, receiver):
            def run(d: pathlib.Path):
                src = make_file(d / "src", "noisy.bin", 65536, seed=7)
                os.utime(src, (STAMP, STAMP))
                out = d / "out"
                out.mkdir()
                r = run_pair(sender([src]), receiver(out), line=harness.NOISY, timeout=TIMEOUT, cwd_b=out,
                             env=_env())
                problem = _check_batch([src], out, stamps=True)
                if not r.ok or problem:
                    return (problem or "") + "\n" + r.describe()
                return None
            return run
        self.run_cases({
            "ymodem ours -> ours": case(ours_send("ymodem"), ours_receive("ymodem")),
            "ymodem sb -k -> ours": case(lambda f: ["sb", "-q", "-k", *map(str, f)], ours_receive("ymodem")),
            "ymodem ours -> rb": case(ours_send("ymodem"), lambda out: ["rb", "-q"]),
        })


if __name__ == "__main__":
    if PEER_MODE:
        i = sys.argv.index("--peer")
        sys.exit(_peer_main(sys.argv[i + 1:]))
    unittest.main()
