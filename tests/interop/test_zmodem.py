"""ZModem against real peers: lrzsz (sz, rz), zmodem.js and our own pair.

Every pair runs over a virtual serial line; the cases of one test run side
by side. Each case sends a batch (the block-boundary sizes and 1 MB) or one
big file and compares what arrived, names and bytes; times are checked
where the peer passes them on.

The script doubles as a helper: `test_zmodem.py --signal-after SECONDS SIGNAL
CMD...` runs CMD on the same standard input and output and sends it SIGNAL
(INT, TERM) after SECONDS: a user who cancels.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import unittest

if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--signal-after":
    HELPER = True
else:
    HELPER = False
    import harness
    from harness import Line, run_pair, wendaris_receive, wendaris_send, make_files

SIZES = (0, 1, 127, 128, 129, 1023, 1024, 1025, 1900, 1 << 20)
BIG = 20 << 20
STAMP = 794068200  # 1995-03-01 14:30:00, an even second
TIMEOUT = 90
HERE = pathlib.Path(__file__).resolve().parent
# Noise and delay as on a poor modem line, at a rate where a case ends in
# seconds.
NOISY = None if HELPER else Line(rate=115200, delay_ms=10, ber=1e-5, seed=7)
NOISY_SIZES = (0, 1025, 40000)


def _helper_main(argv: list[str]) -> int:
    delay = float(argv[0])
    sig = getattr(signal, "SIG" + argv[1])
    proc = subprocess.Popen(argv[2:])
    try:
        proc.wait(timeout=delay)
    except subprocess.TimeoutExpired:
        proc.send_signal(sig)
    return proc.wait()


def _env() -> dict:
    env = dict(os.environ)
    env["TZ"] = "UTC"
    return env


def _signal_after(seconds: float, cmd: list, sig: str = "INT") -> list:
    """`cmd`, interrupted after `seconds`: our programs take Ctrl-C (INT) as
    a cancel; lrzsz ends on TERM (it sends its cancel and exits)."""
    return ["/usr/bin/python3", str(pathlib.Path(__file__).resolve()), "--signal-after", str(seconds), sig,
            *[str(c) for c in cmd]]


def _zmodemjs(*args) -> list:
    if shutil.which("node") is None or not (HERE / "node_modules" / "zmodem.js").exists():
        raise unittest.SkipTest("zmodem.js is not installed (npm install in tests/interop)")
    return ["node", str(HERE / "zmodemjs" / "peer.js"), *[str(a) for a in args]]


def _batch(d: pathlib.Path, sizes=SIZES, seed=0) -> list[pathlib.Path]:
    files = make_files(d / "src", sizes, seed=seed)
    for f in files:
        os.utime(f, (STAMP, STAMP))
    return files


def _check(files, out: pathlib.Path, result, stamps=True) -> str | None:
    problems = harness.compare_files(files, out)
    if stamps and not problems:
        for f in files:
            got = int((out / f.name).stat().st_mtime)
            if got != STAMP:
                problems.append(f"{f.name}: time {got}, sent {STAMP}")
    if problems:
        return "\n".join(problems) + "\n" + result.describe()
    return None


# The helper mode imports no harness and runs no test.
Matrix = unittest.TestCase if HELPER else harness.Matrix


def _to_us(sender_cmd, sizes=SIZES, line=None, stamps=True, extra=()):
    """A peer's sender (a function of the file list) to our receiver."""
    def run(d: pathlib.Path):
        files = _batch(d, sizes)
        out = d / "out"
        out.mkdir()
        r = run_pair(sender_cmd(files), wendaris_receive("zmodem", out, *extra), line=line or harness.CLEAN,
                     timeout=TIMEOUT, cwd_a=d / "src", env=_env())
        if not r.ok:
            return r.describe()
        return _check(files, out, r, stamps)
    return run


def _from_us(receiver_cmd, sizes=SIZES, line=None, stamps=True):
    """Our sender to a peer's receiver (a function of its directory)."""
    def run(d: pathlib.Path):
        files = _batch(d, sizes)
        out = d / "out"
        out.mkdir()
        r = run_pair(wendaris_send("zmodem", files), receiver_cmd(out), line=line or harness.CLEAN,
                     timeout=TIMEOUT, cwd_b=out, env=_env())
        if not r.ok:
            return r.describe()
        return _check(files, out, r, stamps)
    return run


def _names(files):
    return [f.name for f in files]


class SzToUs(Matrix):
    def test_sz_modes(self):
        cases = {}
        for label, opts in (("defaults", []), ("16-bit CRC", ["-o"]), ("escaped controls", ["-e"]),
                            ("window 4096", ["-w", "4096"]), ("subpackets of 128", ["-L", "128"])):
            cases[f"sz {label}"] = _to_us(lambda fs, o=opts: ["sz", "-q", *o, *_names(fs)])
        cases["sz 20 MB"] = _to_us(lambda fs: ["sz", "-q", *_names(fs)], sizes=(BIG,))
        cases["sz batch of ten"] = _to_us(lambda fs: ["sz", "-q", *_names(fs)], sizes=tuple(range(1000, 11000, 1000)))
        cases["sz noisy line"] = _to_us(lambda fs: ["sz", "-q", *_names(fs)], sizes=NOISY_SIZES, line=NOISY)
        self.run_cases(cases)


class UsToRz(Matrix):
    def test_rz_modes(self):
        cases = {
            "rz defaults": _from_us(lambda out: ["rz", "-q"]),
            "rz escaped controls": _from_us(lambda out: ["rz", "-q", "-e"]),
            "rz 20 MB": _from_us(lambda out: ["rz", "-q"], sizes=(BIG,)),
            "rz batch of ten": _from_us(lambda out: ["rz", "-q"], sizes=tuple(range(1000, 11000, 1000))),
            "rz noisy line": _from_us(lambda out: ["rz", "-q"], sizes=NOISY_SIZES, line=NOISY),
        }
        self.run_cases(cases)


class ZmodemJs(Matrix):
    def test_both_directions(self):
        cases = {
            "zmodem.js to us": _to_us(lambda fs: _zmodemjs("send", *_names(fs))),
            "us to zmodem.js": _from_us(lambda out: _zmodemjs("receive", out), stamps=True),
        }
        self.run_cases(cases)


class OurPair(Matrix):
    def test_our_pair(self):
        def pair(sizes, line=None):
            def run(d):
                files = _batch(d, sizes)
                out = d / "out"
                out.mkdir()
                r = run_pair(wendaris_send("zmodem", files), wendaris_receive("zmodem", out),
                             line=line or harness.CLEAN, timeout=TIMEOUT, env=_env())
                if not r.ok:
                    return r.describe()
                return _check(files, out, r)
            return run
        self.run_cases({
            "file set": pair(SIZES),
            "20 MB": pair((BIG,)),
            "noisy line": pair(NOISY_SIZES, NOISY),
        })


class Resume(Matrix):
    """A hang-up in the middle of a file, then a second run that resumes."""

    SIZE = 400000
    # At 115200 bit/s the first run hangs up after about a third of the file.
    LINE = None if HELPER else Line(rate=115200, hangup_bytes=130000)

    def _resume(self, first, second, partial_name="file-400000.bin"):
        def run(d):
            files = _batch(d, (self.SIZE,))
            out = d / "out"
            out.mkdir()
            r1 = run_pair(*first(files, out), line=self.LINE, timeout=TIMEOUT, cwd_a=d / "src", cwd_b=out,
                          env=_env())
            if r1.ok:
                return "the first run did not fail\n" + r1.describe()
            part = out / partial_name
            if not part.exists() or not 0 < part.stat().st_size < self.SIZE:
                size = part.stat().st_size if part.exists() else None
                return f"after the hang-up the partial file has {size} bytes\n" + r1.describe()
            r2 = run_pair(*second(files, out), timeout=TIMEOUT, cwd_a=d / "src", cwd_b=out, env=_env())
            if not r2.ok:
                return r2.describe()
            return _check(files, out, r2, stamps=False)
        return run

    def test_resume_both_ways(self):
        self.run_cases({
            "sz, then sz to wendaris receive --resume": self._resume(
                lambda fs, out: (["sz", "-q", *_names(fs)], wendaris_receive("zmodem", out)),
                lambda fs, out: (["sz", "-q", *_names(fs)], wendaris_receive("zmodem", out, "--resume"))),
            "wendaris send to rz, then to rz -r": self._resume(
                lambda fs, out: (wendaris_send("zmodem", fs), ["rz", "-q"]),
                lambda fs, out: (wendaris_send("zmodem", fs), ["rz", "-q", "-r"])),
        })


class Cancel(Matrix):
    """A cancel in the middle: both ends stop within the time-outs and our
    end reports the run as failed; the partial file stays."""

    LINE = None if HELPER else Line(rate=115200)
    LIMIT = 30  # seconds, far below the run's time-out

    def _case(self, cmds, ours):
        def run(d):
            files = _batch(d, (1 << 20,))
            out = d / "out"
            out.mkdir()
            cmd_a, cmd_b = cmds(files, out)
            start = time.monotonic()
            r = run_pair(cmd_a, cmd_b, line=self.LINE, timeout=TIMEOUT, cwd_a=d / "src", cwd_b=out, env=_env())
            took = time.monotonic() - start
            if r.timed_out or took > self.LIMIT:
                return f"the ends took {took:.1f} s to stop\n" + r.describe()
            end = r.a if ours == "a" else r.b
            if end.rc == 0:
                return "our end reported success\n" + r.describe()
            if ours == "b":
                # Our receiver keeps what it had: a true beginning of the file.
                part = out / files[0].name
                if not part.exists():
                    return "the partial file is gone\n" + r.describe()
                got = part.read_bytes()
                if not 0 < len(got) < files[0].stat().st_size or files[0].read_bytes()[:len(got)] != got:
                    return f"the partial file ({len(got)} bytes) is not the start of the file\n" + r.describe()
            return None
        return run

    def test_cancel_from_either_side(self):
        self.run_cases({
            "sz cancels our receiver": self._case(
                lambda fs, out: (_signal_after(3, ["sz", "-q", *_names(fs)], "TERM"), wendaris_receive("zmodem", out)), "b"),
            "our receiver cancels sz": self._case(
                lambda fs, out: (["sz", "-q", *_names(fs)], _signal_after(3, wendaris_receive("zmodem", out))), "b"),
            "rz cancels our sender": self._case(
                lambda fs, out: (wendaris_send("zmodem", fs), _signal_after(3, ["rz", "-q"], "TERM")), "a"),
            "our sender cancels rz": self._case(
                lambda fs, out: (_signal_after(3, wendaris_send("zmodem", fs)), ["rz", "-q"]), "a"),
        })


if __name__ == "__main__":
    if HELPER:
        sys.exit(_helper_main(sys.argv[2:]))
    unittest.main()
