#!/usr/bin/python3
"""The wendaris command as its users meet it: help, usage errors, exit
status, where its messages go, and real runs against lrzsz.

Usage: command_test.py BIN_DIR"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("WENDARIS_BIN", "build/default/bin")
WENDARIS = os.path.abspath(os.path.join(BIN, "wendaris"))
ENV = dict(os.environ, WENDARIS_TERMINAL="none")
HAVE_LRZSZ = shutil.which("rb") is not None and shutil.which("sb") is not None


def run(*args, timeout=60, **kw):
    return subprocess.run([WENDARIS, *args], capture_output=True, timeout=timeout, env=ENV, **kw)


class Help(unittest.TestCase):
    def test_help_explains_every_option(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        text = r.stdout.decode()
        for option in ["-p, --protocol", "-l, --line", "-b, --baud", "--data-bits", "--parity", "--stop-bits",
                       "--flow", "--carrier-watch", "--display", "-d, --directory", "--overwrite",
                       "--skip-existing", "--resume", "-q, --quiet", "-v, --verbose", "--json", "--queue-size",
                       "--server", "tcp:HOST:PORT", "exec:COMMAND", "Exit status", "Examples", "picocom"]:
            self.assertIn(option, text)
        for protocol in ["xmodem", "xmodem-crc", "xmodem-1k", "ymodem", "ymodem-g", "zmodem", "kermit", "bplus"]:
            self.assertIn(protocol, text)


class Usage(unittest.TestCase):
    def test_wrong_command_lines_exit_2_and_say_why(self):
        cases = [
            ([], "no command"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["send"], "no files given"),
            (["send", "-p", "smodem", "x"], "unknown protocol 'smodem'"),
            (["receive", "stray"], "receive takes no files"),
            (["receive", "--overwrite", "--resume"], "at most one of"),
            (["send", "--display", "huge", "x"], "display must be"),
            (["send", "-b", "fast", "x"], "bad rate 'fast'"),
            (["send", "--parity", "maybe", "x"], "parity must be"),
            (["send", "--data-bits", "9", "x"], "data bits must be"),
            (["send", "--bogus", "x"], "unknown option"),
            (["send", "x", "-l"], "needs a value"),
            (["send", "-p", "xmodem-1k", "a", "b"], "sends one file"),
            (["receive", "-o", "../escape"], "--output takes a plain file name"),
        ]
        for args, says in cases:
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(says, r.stderr.decode(), args)
            self.assertIn("--help", r.stderr.decode(), args)
            self.assertEqual(r.stdout, b"", args)

    def test_protocol_names_are_case_insensitive(self):
        r = run("send", "-p", "YModem-G", "-l", "/nonexistent/tty", "x")
        self.assertEqual(r.returncode, 1)  # got past the protocol: the line failed
        self.assertIn("cannot open /nonexistent/tty", r.stderr.decode())


class Failures(unittest.TestCase):
    def test_missing_file_fails_before_anything_is_sent(self):
        r = run("send", "-l", "exec:cat >/dev/null", "/nonexistent/file")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot read /nonexistent/file", r.stderr.decode())

    def test_a_server_that_dies_is_a_failed_run(self):
        with tempfile.TemporaryDirectory() as d:
            r = run("receive", "-l", "exec:cat >/dev/null", "-d", d, "--server", "/bin/false")
        self.assertEqual(r.returncode, 1)
        self.assertIn("the server ended without reporting the end of the transfer (exit status 1)", r.stderr.decode())

    def test_interrupt_cancels_and_exits_1(self):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.Popen([WENDARIS, "receive", "-p", "xmodem-crc", "-l", "exec:exec cat >/dev/null", "-d", d,
                                  "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
            # Wait until the transfer is under way (its first event).
            ready, _, _ = select.select([p.stdout], [], [], 20)
            self.assertTrue(ready)
            p.stdout.readline()
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"wendaris: cancelled", err)
        self.assertIn(b'"event":"result","completed":false', out)


class StandardLine(unittest.TestCase):
    def test_with_line_dash_nothing_but_the_protocol_reaches_stdout(self):
        """The receiver's 'C's go out on stdout; the messages and the JSON
        events go to stderr. The test plays a sender that cancels."""
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.Popen([WENDARIS, "receive", "-p", "xmodem-crc", "-l", "-", "-d", d, "-v", "--json"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
            line = b""
            deadline = time.time() + 20
            while b"C" not in line and time.time() < deadline:
                ready, _, _ = select.select([p.stdout], [], [], 1)
                if ready:
                    line += os.read(p.stdout.fileno(), 100)
            self.assertIn(b"C", line)
            p.stdin.write(b"\x18" * 8)
            p.stdin.flush()
            time.sleep(0.5)
            p.stdin.close()
            p.wait(timeout=30)
            rest, err = p.stdout.read(), p.stderr.read()
            p.stdout.close()
            p.stderr.close()
        line += rest
        self.assertEqual(p.returncode, 1)
        self.assertNotIn(b"wendaris", line)
        self.assertNotIn(b"{", line)
        self.assertTrue(set(line) <= {0x43, 0x15, 0x18, 0x08, 0x06}, line)
        self.assertIn(b'"event":"result"', err)

    def test_line_dash_on_a_terminal_is_raw_during_the_run_and_restored_after(self):
        import pty, termios
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        self.assertTrue(before[3] & termios.ICANON)
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.Popen([WENDARIS, "receive", "-p", "xmodem-crc", "-l", "-", "-d", d], stdin=slave,
                                 stdout=slave, stderr=subprocess.PIPE, env=ENV)
            line = b""
            deadline = time.time() + 20
            while b"C" not in line and time.time() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    line += os.read(master, 100)
            self.assertIn(b"C", line)
            during = termios.tcgetattr(slave)
            os.write(master, b"\x18" * 8)
            p.wait(timeout=30)
            err = p.stderr.read()
            p.stderr.close()
        after = termios.tcgetattr(slave)
        os.close(master)
        os.close(slave)
        self.assertEqual(p.returncode, 1, err)
        self.assertFalse(during[3] & (termios.ICANON | termios.ECHO))
        self.assertEqual(after, before)


@unittest.skipUnless(HAVE_LRZSZ, "lrzsz is not installed")
class WithLrzsz(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wendaris-command-")
        self.src = os.path.join(self.dir, "src.bin")
        with open(self.src, "wb") as f:
            f.write(bytes((i * 13 + 5) & 0xFF for i in range(20000)))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_send_to_rb(self):
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        r = run("send", "-p", "ymodem", "-l", f"exec:cd '{out}' && exec rb -q", self.src)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"sent src.bin (20000 bytes)", r.stderr)
        self.assertEqual(self.content(os.path.join(out, "src.bin")), self.content(self.src))

    def test_receive_from_sb_keeps_an_existing_file(self):
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        with open(os.path.join(out, "src.bin"), "wb") as f:
            f.write(b"precious")
        r = run("receive", "-p", "YMODEM", "-l", f"exec:exec sb -q '{self.src}'", "-d", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"storing as src.bin.1", r.stderr)
        self.assertEqual(self.content(os.path.join(out, "src.bin")), b"precious")
        self.assertEqual(self.content(os.path.join(out, "src.bin.1")), self.content(self.src))

    def test_xmodem_receive_names_its_file_with_output(self):
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        r = run("receive", "-p", "xmodem", "-l", f"exec:exec sx -q '{self.src}'", "-d", out, "-o", "named.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = self.content(os.path.join(out, "named.bin"))
        self.assertEqual(got[:20000], self.content(self.src))  # XModem pads the last block
        self.assertEqual(os.listdir(out), ["named.bin"])

    def test_line_dash_between_socat_and_rb(self):
        if shutil.which("socat") is None:
            self.skipTest("socat is not installed")
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        cmd = f"{WENDARIS} send -p ymodem -l - -v --json '{self.src}'"
        r = subprocess.run(["socat", f"EXEC:{cmd}", "EXEC:rb -q"], capture_output=True, timeout=60, env=ENV, cwd=out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b'"event":"result","completed":true', r.stderr)
        self.assertEqual(self.content(os.path.join(out, "src.bin")), self.content(self.src))

    def test_hidden_mode_draws_one_progress_line_on_a_terminal(self):
        import pty
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        master, slave = pty.openpty()
        p = subprocess.Popen([WENDARIS, "send", "-p", "ymodem", "-l", f"exec:cd '{out}' && exec rb -q", "--display",
                              "hidden", self.src], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave,
                             env=ENV)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        p.wait(timeout=60)
        os.close(master)
        self.assertEqual(p.returncode, 0, seen)
        # Redrawn in place (carriage return, erase to the end of the line),
        # with the name, the bytes and size, a rate and the elapsed time.
        self.assertRegex(seen, rb"\rsrc\.bin  [0-9.]+ (B|KiB) / 19\.5 KiB  [0-9.]+ (B|KiB|MiB)/s  00:0[0-9]\x1b\[K")
        self.assertIn(b"wendaris: sent src.bin (20000 bytes)", seen)
        # The finished line is wiped before the message: no progress after it.
        self.assertNotIn(b"/s  ", seen.split(b"wendaris: sent")[1])

    def test_demo(self):
        r = run("demo", timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"PASSED", r.stderr)


if __name__ == "__main__":
    unittest.main()
