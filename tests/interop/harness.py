"""Shared helpers of the interoperability tests.

Every test script in this folder is a plain unittest script run by ctest with
/usr/bin/python3 (so that Debian's python3-xmodem is importable).  ctest sets

    WENDARIS_BIN   the build's bin directory (wendaris, wendaris-server,
                   wendaris-linesim)
    WENDARIS_SRC   the source tree

API (everything else in this module is private and may change):

Paths and programs
    BIN, SRC                   the two directories above (pathlib.Path)
    program(name)              BIN/name as a string; raises unittest.SkipTest
                               when it has not been built
    have(name)                 True if BIN/name exists or name is on PATH
    wendaris_send(proto, files, *extra)
    wendaris_receive(proto, directory, *extra)
                               argument lists for our `wendaris` command,
                               talking on its standard input/output
                               (`-l -`), window hidden, quiet
    LINESIM                    True when wendaris-linesim has been built

Files
    workdir(test)              context manager: a fresh temporary directory
                               (pathlib.Path) removed afterwards, unless
                               WENDARIS_KEEP is set in the environment
    make_file(directory, name, size, seed=0)
                               writes `size` pseudo-random bytes (the same for
                               the same seed, name and size) and returns
                               its path
    make_files(directory, sizes, seed=0, prefix="file")
                               one file per size, named "<prefix>-<size>.bin";
                               returns the list of paths
    SIZES                      sizes that catch block-boundary faults
    SPACED_NAME                a file name with spaces in it
    compare_files(sent, received_dir, names=None)
                               returns a list of human-readable differences
                               (missing file, size, first differing offset);
                               empty when every file arrived whole.  `names`
                               maps a sent path to the expected received name
                               (default: its base name)
    assert_received(test, sent, received_dir, result=None, names=None)
                               test.fail()s with the differences and the
                               output of both ends when compare_files finds any

Running two ends joined by a line
    Line(rate=0, delay_ms=0, jitter_ms=0, ber=0, loss=0, noise=0,
         burst=None, hangup_bytes=None, hangup_ms=None, seed=1,
         kind="pty", extra=())
                               describes the line; every impairment applies to
                               both directions; `extra` is passed verbatim to
                               wendaris-linesim (e.g. ["--ber-ab", "1e-4"]).
                               kind "pty" (two pseudo-terminals, the default)
                               or "socketpair" (no impairments possible)
    CLEAN, NOISY               a clean fast line; 115200 bit/s, 10 ms delay,
                               bit error rate 1e-5, seed 1
    run_pair(cmd_a, cmd_b, line=CLEAN, timeout=60, cwd_a=None, cwd_b=None,
             env=None)
                               starts both commands (argument lists), each
                               with its standard input and output on its own
                               end of the line, and waits for both; kills
                               everything after `timeout` seconds (never
                               hangs).  Returns a Result:
        .a, .b                 End(rc, signal, stderr): rc is the exit status
                               (None if killed by a signal), stderr the text
                               the command wrote to its standard error
        .ok                    both ended with status 0 and nothing timed out
        .timed_out             the timeout killed the commands
        .report                wendaris-linesim's JSON report (dict), or None
                               when the socat fallback ran
        .describe()            a text for failure messages

    Without wendaris-linesim, run_pair falls back to a socat pair of
    pseudo-terminals; impaired lines then raise unittest.SkipTest.  There
    tcdrain() does not wait for the line, so a peer that drains and flushes
    before it exits (lrzsz does) may lose its last bytes now and then;
    wendaris-linesim makes tcdrain() wait as on a serial port.

Other helpers
    free_port()                a TCP port on 127.0.0.1 that nothing listens on
                               now (for tests that use tcp:HOST:PORT lines)
    Result.elapsed             seconds the run took (from the line's report,
                               None with the socat fallback)

Tests must use their own workdir for everything they write; ctest runs
them in parallel.
"""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass, field
from typing import Iterable, Optional, Sequence

BIN = pathlib.Path(os.environ.get("WENDARIS_BIN", pathlib.Path(__file__).resolve().parents[2] / "build/default/bin"))
SRC = pathlib.Path(os.environ.get("WENDARIS_SRC", pathlib.Path(__file__).resolve().parents[2]))

SIZES = (0, 1, 127, 128, 129, 1023, 1024, 1025, 4096, 65536, 100003)
SPACED_NAME = "a file with spaces.txt"

_SEPARATOR = "::linesim::"


def have(name: str) -> bool:
    return (BIN / name).exists() or shutil.which(name) is not None


def program(name: str) -> str:
    path = BIN / name
    if not path.exists():
        raise unittest.SkipTest(f"{path} has not been built")
    return str(path)


LINESIM = (BIN / "wendaris-linesim").exists()


def free_port() -> int:
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wendaris_send(proto: str, files: Iterable, *extra: str) -> list[str]:
    return [program("wendaris"), "send", "-p", proto, "-l", "-", "--display", "hidden", "-q",
            *extra, *[str(f) for f in files]]


def wendaris_receive(proto: str, directory, *extra: str) -> list[str]:
    return [program("wendaris"), "receive", "-p", proto, "-l", "-", "-d", str(directory),
            "--display", "hidden", "-q", *extra]


# ---------------------------------------------------------------------------
# Files

@contextlib.contextmanager
def workdir(test: Optional[unittest.TestCase] = None):
    prefix = "wendaris-interop-"
    if test is not None:
        prefix += test.id().rsplit(".", 1)[-1] + "-"
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        yield path
    finally:
        if not os.environ.get("WENDARIS_KEEP"):
            shutil.rmtree(path, ignore_errors=True)


def make_file(directory, name: str, size: int, seed: int = 0) -> pathlib.Path:
    rng = random.Random(f"{seed}:{name}:{size}")
    path = pathlib.Path(directory) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(rng.randbytes(size))
    return path


def make_files(directory, sizes: Sequence[int], seed: int = 0, prefix: str = "file") -> list[pathlib.Path]:
    return [make_file(directory, f"{prefix}-{size}.bin", size, seed) for size in sizes]


def compare_files(sent: Iterable, received_dir, names: Optional[dict] = None) -> list[str]:
    problems = []
    received_dir = pathlib.Path(received_dir)
    for path in sent:
        path = pathlib.Path(path)
        name = (names or {}).get(path, (names or {}).get(str(path), path.name))
        got = received_dir / name
        want = path.read_bytes()
        if not got.exists():
            problems.append(f"{name}: not received")
            continue
        have_bytes = got.read_bytes()
        if have_bytes == want:
            continue
        if len(have_bytes) != len(want):
            problems.append(f"{name}: {len(have_bytes)} bytes received, {len(want)} sent")
        first = next((i for i, (x, y) in enumerate(zip(have_bytes, want)) if x != y), None)
        if first is not None:
            problems.append(f"{name}: first difference at offset {first}")
    return problems


def assert_received(test: unittest.TestCase, sent, received_dir, result=None, names=None) -> None:
    problems = compare_files(sent, received_dir, names)
    if problems:
        text = "\n".join(problems)
        if result is not None:
            text += "\n" + result.describe()
        test.fail(text)


# ---------------------------------------------------------------------------
# Lines

@dataclass(frozen=True)
class Line:
    rate: int = 0
    delay_ms: float = 0
    jitter_ms: float = 0
    ber: float = 0
    loss: float = 0
    noise: float = 0
    burst: Optional[str] = None          # "PROBABILITY:LENGTH", see wendaris-linesim --help
    hangup_bytes: Optional[int] = None
    hangup_ms: Optional[int] = None
    seed: int = 1
    kind: str = "pty"
    extra: tuple = ()

    def impaired(self) -> bool:
        return bool(self.rate or self.delay_ms or self.jitter_ms or self.ber or self.loss or self.noise
                    or self.burst or self.hangup_bytes is not None or self.hangup_ms is not None or self.extra)

    def options(self) -> list[str]:
        opts = ["--seed", str(self.seed)]
        if self.kind == "socketpair":
            opts.append("--socketpair")
        for flag, value in (("--rate", self.rate), ("--delay", self.delay_ms), ("--jitter", self.jitter_ms),
                            ("--ber", self.ber), ("--loss", self.loss), ("--noise", self.noise)):
            if value:
                opts += [flag, str(value)]
        if self.burst:
            opts += ["--burst", self.burst]
        if self.hangup_bytes is not None:
            opts += ["--hangup-bytes", str(self.hangup_bytes)]
        if self.hangup_ms is not None:
            opts += ["--hangup-ms", str(self.hangup_ms)]
        return opts + list(self.extra)


CLEAN = Line()
NOISY = Line(rate=115200, delay_ms=10, ber=1e-5, seed=1)


@dataclass
class End:
    rc: Optional[int]
    signal: Optional[int]
    stderr: str


@dataclass
class Result:
    a: End
    b: End
    timed_out: bool
    report: Optional[dict] = None
    commands: list = field(default_factory=list)
    linesim_output: str = ""

    @property
    def elapsed(self) -> Optional[float]:
        return self.report.get("elapsed_s") if self.report else None

    @property
    def ok(self) -> bool:
        return not self.timed_out and self.a.rc == 0 and self.b.rc == 0

    def describe(self) -> str:
        lines = []
        for tag, end, cmd in (("A", self.a, self.commands[0] if self.commands else []),
                              ("B", self.b, self.commands[1] if len(self.commands) > 1 else [])):
            status = f"exit {end.rc}" if end.signal is None else f"signal {end.signal}"
            lines.append(f"--- end {tag}: {' '.join(map(str, cmd))}: {status}")
            if end.stderr.strip():
                lines.append(end.stderr.rstrip())
        if self.timed_out:
            lines.append("--- timed out")
        if self.report is not None:
            lines.append("--- line: " + json.dumps({k: v for k, v in self.report.items() if k not in ("a", "b")}))
        elif self.linesim_output.strip():
            lines.append("--- line: " + self.linesim_output.strip())
        return "\n".join(lines)


def _kill_group(proc: subprocess.Popen) -> None:
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    with contextlib.suppress(Exception):
        proc.kill()


def _end_from(entry: dict, stderr_path: pathlib.Path) -> End:
    text = stderr_path.read_text(errors="replace") if stderr_path.exists() else ""
    return End(entry.get("exit"), entry.get("signal"), text)


def run_pair(cmd_a: Sequence, cmd_b: Sequence, line: Line = CLEAN, timeout: float = 60,
             cwd_a=None, cwd_b=None, env: Optional[dict] = None) -> Result:
    cmd_a = [str(c) for c in cmd_a]
    cmd_b = [str(c) for c in cmd_b]
    if LINESIM:
        return _run_linesim(cmd_a, cmd_b, line, timeout, cwd_a, cwd_b, env)
    if line.impaired() or line.kind != "pty":
        raise unittest.SkipTest("wendaris-linesim has not been built; socat cannot impair a line")
    return _run_socat(cmd_a, cmd_b, timeout, cwd_a, cwd_b, env)


def _run_linesim(cmd_a, cmd_b, line, timeout, cwd_a, cwd_b, env) -> Result:
    logs = pathlib.Path(tempfile.mkdtemp(prefix="wendaris-linesim-"))
    try:
        err_a, err_b = logs / "a.stderr", logs / "b.stderr"
        cmd = [str(BIN / "wendaris-linesim"), "--json", "--timeout", str(timeout),
               "--stderr-a", str(err_a), "--stderr-b", str(err_b), "--separator", _SEPARATOR]
        if cwd_a is not None:
            cmd += ["--cwd-a", str(cwd_a)]
        if cwd_b is not None:
            cmd += ["--cwd-b", str(cwd_b)]
        cmd += line.options() + [_SEPARATOR, *cmd_a, _SEPARATOR, *cmd_b]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout + 15)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            out, err = proc.communicate()
            return Result(End(None, None, _read(err_a)), End(None, None, _read(err_b)), True,
                          None, [cmd_a, cmd_b], "wendaris-linesim itself did not end")
        text = out.decode(errors="replace")
        try:
            report = json.loads(text)
        except ValueError:
            return Result(End(None, None, _read(err_a)), End(None, None, _read(err_b)), False, None,
                          [cmd_a, cmd_b], f"exit {proc.returncode}: {text}{err.decode(errors='replace')}")
        return Result(_end_from(report.get("a", {}), err_a), _end_from(report.get("b", {}), err_b),
                      bool(report.get("timed_out")), report, [cmd_a, cmd_b], err.decode(errors="replace"))
    finally:
        shutil.rmtree(logs, ignore_errors=True)


def _read(path: pathlib.Path) -> str:
    return path.read_text(errors="replace") if path.exists() else ""


def _run_socat(cmd_a, cmd_b, timeout, cwd_a, cwd_b, env) -> Result:
    links = pathlib.Path(tempfile.mkdtemp(prefix="wendaris-socat-"))
    pa, pb = links / "a", links / "b"
    socat = subprocess.Popen(["socat", "-t", "5", f"PTY,raw,echo=0,link={pa}", f"PTY,raw,echo=0,link={pb}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    procs = []
    files = []
    try:
        deadline = time.monotonic() + 5
        while not (pa.exists() and pb.exists()):
            if time.monotonic() > deadline or socat.poll() is not None:
                raise RuntimeError("socat did not make its pseudo-terminals")
            time.sleep(0.01)
        start = time.monotonic()
        logs = []
        for tag, cmd, tty, cwd in (("a", cmd_a, pa, cwd_a), ("b", cmd_b, pb, cwd_b)):
            fd = os.open(tty, os.O_RDWR | os.O_NOCTTY)
            files.append(fd)
            logs.append(links / f"{tag}.stderr")
            with open(logs[-1], "wb") as err:
                procs.append(subprocess.Popen(cmd, stdin=fd, stdout=fd, stderr=err, cwd=cwd, env=env,
                                              process_group=0))
        for fd in files:
            os.close(fd)
        files.clear()
        timed_out = False
        for proc in procs:
            left = max(0.1, timeout - (time.monotonic() - start))
            try:
                proc.wait(timeout=left)
            except subprocess.TimeoutExpired:
                timed_out = True
                for p in procs:
                    _kill_group(p)
                proc.wait()
        ends = [End(p.returncode if p.returncode >= 0 else None,
                    -p.returncode if p.returncode < 0 else None, _read(log)) for p, log in zip(procs, logs)]
        return Result(ends[0], ends[1], timed_out, None, [cmd_a, cmd_b])
    finally:
        for fd in files:
            os.close(fd)
        for p in procs:
            if p.poll() is None:
                _kill_group(p)
                p.wait()
        _kill_group(socat)
        socat.wait()
        shutil.rmtree(links, ignore_errors=True)


# ---------------------------------------------------------------------------
# Tables of cases

class Matrix(unittest.TestCase):
    """Runs a table of cases in parallel (`workers` at a time); each case is a
    function of its own work directory that returns None or a text saying
    what went wrong. A case that raises unittest.SkipTest is skipped; the
    test is skipped only when every case was."""

    workers = 6

    def run_cases(self, cases: dict):
        import concurrent.futures
        import sys
        import time

        def one(name, fn):
            with workdir(self) as d:
                start = time.monotonic()
                try:
                    return name, fn(d)
                except unittest.SkipTest as e:
                    return name, f"skip: {e}"
                finally:
                    if os.environ.get("WENDARIS_TIMES"):
                        print(f"{time.monotonic() - start:6.2f} s  {name}", file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(self.workers) as pool:
            results = list(pool.map(lambda kv: one(*kv), cases.items()))
        skipped = [n for n, r in results if r and r.startswith("skip:")]
        if skipped and len(skipped) == len(results):
            raise unittest.SkipTest(results[0][1])
        failures = [f"{name}: {r}" for name, r in results if r and not r.startswith("skip:")]
        if failures:
            self.fail("\n\n".join(failures))
