"""wendaris-linesim as a black box: transparency, pacing, delay, seeded errors,
hang-up, exit status, time-out, and the relay mode without commands."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import unittest

import harness as h
from endpoint import pattern

HERE = pathlib.Path(__file__).resolve().parent
PY = sys.executable


def ep(*args):
    return [PY, str(HERE / "endpoint.py"), *map(str, args)]


class LinesimTest(unittest.TestCase):
    def setUp(self):
        h.program("wendaris-linesim")

    def run_line(self, a, b, line=h.CLEAN, timeout=30):
        return h.run_pair(a, b, line=line, timeout=timeout)

    def test_every_byte_value_passes_both_ways(self):
        for kind in ("pty", "socketpair"):
            with self.subTest(kind=kind):
                r = self.run_line(ep("duplex", 70000, 1, 2), ep("duplex", 70000, 2, 1), h.Line(kind=kind))
                self.assertTrue(r.ok, r.describe())
                if kind == "pty":
                    self.assertEqual(r.report["ab"]["delivered"], 70000)
                    self.assertEqual(r.report["ba"]["delivered"], 70000)

    def test_pacing_matches_the_rate(self):
        # About a second of line time at each rate; the relay's own report of
        # when the bytes reached the far end gives the rate it kept.
        for rate in (300, 9600, 115200, 921600):
            with self.subTest(rate=rate), h.workdir(self) as d:
                size = max(40, rate // 10)
                r = self.run_line(ep("send", size, 3, 300), ep("recv", size, d / "out"), h.Line(rate=rate))
                self.assertTrue(r.ok, r.describe())
                self.assertEqual((d / "out").read_bytes(), pattern(size, 3))
                ab = r.report["ab"]
                kept = (ab["delivered"] - 1) * 10 / (ab["last_s"] - ab["first_s"])
                self.assertAlmostEqual(kept / rate, 1.0, delta=0.04, msg=f"{kept:.0f} bit/s kept")

    def test_writer_is_held_to_the_line(self):
        # While a 9600 bit/s line has carried a second's worth, the relay has
        # taken no more than the line plus a small lead from the writer.
        with h.workdir(self) as d:
            r = self.run_line(ep("send", 200000, 4), ep("recv", 200000, d / "out", 500),
                              h.Line(rate=9600, hangup_ms=1000))
            ab = r.report["ab"]
            self.assertTrue(r.report["hung_up"])
            self.assertLessEqual(ab["carried"], 960 * 1.05 + 32)
            self.assertGreaterEqual(ab["carried"], 960 * 0.9)

    def test_drain_then_flush_loses_nothing(self):
        # On a serial port tcdrain waits until the bytes are sent; on a plain
        # pseudo-terminal it does not, and the flush would discard what the
        # 9600 bit/s line has not taken yet.
        with h.workdir(self) as d:
            r = self.run_line(ep("flush", 1500, 8), ep("recv", 1500, d / "out", 1000), h.Line(rate=9600))
            self.assertTrue(r.ok, r.describe())
            got = (d / "out").read_bytes()
            self.assertEqual(got, pattern(1500, 8), f"{len(got)} bytes arrived")
            # 1500 bytes at 960 a second, less what the line took at once.
            self.assertGreater(float(r.a.stderr), 1.2)

    def test_delay_applies_each_way(self):
        r = self.run_line(ep("ping", 5), ep("echo", 5), h.Line(delay_ms=100))
        self.assertTrue(r.ok, r.describe())
        trips = [float(t) for t in r.a.stderr.split()]
        self.assertEqual(len(trips), 5)
        for t in trips:
            self.assertGreaterEqual(t, 0.19)
            self.assertLess(t, 1.5)

    def noisy(self, seed):
        line = h.Line(ber=1e-4, loss=1e-4, noise=1e-4, burst="2e-5:8", seed=seed)
        with h.workdir(self) as d:
            r = self.run_line(ep("send", 200000, 5, 300), ep("recv", 200000, d / "out", 500), line)
            self.assertTrue(r.ok, r.describe())
            return (d / "out").read_bytes(), r.report["ab"]

    def test_seeded_errors_repeat_exactly(self):
        first, stats = self.noisy(7)
        again, stats_again = self.noisy(7)
        other, _ = self.noisy(8)
        self.assertEqual(first, again)
        for key in ("bit_errors", "corrupted", "lost", "noise", "bursts", "burst_bytes", "delivered"):
            self.assertEqual(stats[key], stats_again[key], key)
        self.assertNotEqual(first, other)
        # Rough counts: 1.6 Mbit at 1e-4, 200 kB at 1e-4 and 2e-5.
        self.assertTrue(80 <= stats["bit_errors"] <= 320, stats)
        self.assertTrue(5 <= stats["lost"] <= 60, stats)
        self.assertTrue(5 <= stats["noise"] <= 60, stats)
        self.assertTrue(stats["bursts"] >= 1 and stats["burst_bytes"] <= 8 * stats["bursts"], stats)
        # The reader stops at 200000 bytes or when the line goes quiet.
        self.assertEqual(len(first), min(200000, 200000 - stats["lost"] + stats["noise"]))
        self.assertNotEqual(first, pattern(200000, 5))

    def test_idle_noise_reaches_a_silent_line(self):
        with h.workdir(self) as d:
            r = self.run_line(["sleep", "0.5"], ep("recv", 25, d / "out", 5000),
                              h.Line(extra=("--idle-noise-ab", "50")))
            self.assertTrue(r.ok, r.describe())
            self.assertEqual(r.b.stderr.split()[0], "complete")
            self.assertGreaterEqual(r.report["ab"]["noise"], 25)
            self.assertEqual(r.report["ba"]["noise"], 0)

    def test_hang_up_is_seen_as_end_of_line(self):
        cases = [
            # Slow enough that the reader is up before the line goes.
            ("after bytes", h.Line(rate=9600, hangup_bytes=1000), 1000),
            ("after time", h.Line(rate=9600, hangup_ms=1000), None),
        ]
        for name, line, limit in cases:
            with self.subTest(name), h.workdir(self) as d:
                r = self.run_line(ep("send", 5000, 6, 3000), ep("recv", 5000, d / "out"), line)
                self.assertTrue(r.report["hung_up"], r.describe())
                how = r.b.stderr.split()
                self.assertIn(how[0], ("eof", "eio"), r.describe())
                self.assertIn("sighup", how)
                got = (d / "out").read_bytes()
                self.assertEqual(got, pattern(5000, 6)[:len(got)])
                if limit is not None:
                    self.assertLessEqual(len(got), limit)
                    self.assertEqual(r.report["ab"]["carried"], limit)
                else:
                    self.assertLess(len(got), 5000)

    def test_exit_status_reflects_both_commands(self):
        cases = [
            (ep("exit", 0), ep("exit", 0), 0, 0, 0),
            (ep("exit", 0), ep("exit", 3), 0, 3, 1),
            (ep("exit", 5), ep("exit", 0), 5, 0, 1),
            (ep("exit", 0), ["/nonexistent/program"], 0, 127, 1),
        ]
        for a, b, rc_a, rc_b, status in cases:
            with self.subTest(a=a[-1], b=b[-1]):
                proc = subprocess.run([h.program("wendaris-linesim"), "--json", "--", *a, "--", *b],
                                      capture_output=True, timeout=30)
                report = json.loads(proc.stdout)
                self.assertEqual((report["a"]["exit"], report["b"]["exit"]), (rc_a, rc_b))
                self.assertEqual(proc.returncode, status)

    def test_timeout_kills_a_command_that_never_ends(self):
        proc = subprocess.run([h.program("wendaris-linesim"), "--json", "--timeout", "0.5", "--",
                               "sleep", "60", "--", *ep("exit", 0)], capture_output=True, timeout=20)
        report = json.loads(proc.stdout)
        self.assertEqual(proc.returncode, 1)
        self.assertTrue(report["timed_out"])
        self.assertEqual(report["a"]["signal"], signal.SIGTERM)
        self.assertLess(report["elapsed_s"], 5)

    def test_relays_between_printed_ttys_until_stopped(self):
        proc = subprocess.Popen([h.program("wendaris-linesim"), "--json", "--delay", "5"],
                                stdout=subprocess.PIPE, text=True)
        try:
            ends = dict(proc.stdout.readline().split() for _ in range(2))
            fa = os.open(ends["A"], os.O_RDWR | os.O_NOCTTY)
            fb = os.open(ends["B"], os.O_RDWR | os.O_NOCTTY)
            data = bytes(range(256))
            os.write(fa, data)
            got = b""
            while len(got) < len(data):
                got += os.read(fb, 4096)
            self.assertEqual(got, data)
            os.close(fa)
            os.close(fb)
            proc.send_signal(signal.SIGTERM)
            report = json.loads(proc.stdout.read())
            self.assertEqual(proc.wait(timeout=10), 0)
            self.assertEqual(report["ab"]["delivered"], 256)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()

    def test_usage_errors(self):
        for args in (["--rate", "fast", "--", "true", "--", "true"], ["--ber", "2", "--", "true", "--", "true"],
                     ["--", "true"], ["--bogus", "1"], ["--socketpair", "--rate", "300", "--", "true", "--", "true"]):
            with self.subTest(args=args):
                proc = subprocess.run([h.program("wendaris-linesim"), *args], capture_output=True, text=True,
                                      timeout=10)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("wendaris-linesim:", proc.stderr)


if __name__ == "__main__":
    unittest.main()
