"""The interop harness itself: a comparison that let a bad file through, or a
run that could hang, would make every interop test worthless."""

import time
import unittest

import harness as h


class HarnessTest(unittest.TestCase):
    def test_compare_files_finds_every_kind_of_difference(self):
        with h.workdir(self) as d:
            sent_dir, got_dir = d / "sent", d / "got"
            got_dir.mkdir()
            same, short, changed, missing = h.make_files(sent_dir, (100, 200, 300, 400), seed=2)
            (got_dir / same.name).write_bytes(same.read_bytes())
            (got_dir / short.name).write_bytes(short.read_bytes()[:150])
            data = bytearray(changed.read_bytes())
            data[123] ^= 0x40
            (got_dir / changed.name).write_bytes(bytes(data))
            problems = h.compare_files([same, short, changed, missing], got_dir)
            self.assertEqual(problems, [
                f"{short.name}: 150 bytes received, 200 sent",
                f"{changed.name}: first difference at offset 123",
                f"{missing.name}: not received",
            ])
            self.assertEqual(h.compare_files([same], got_dir), [])
            (got_dir / "renamed").write_bytes(same.read_bytes())
            self.assertEqual(h.compare_files([same], got_dir, names={same: "renamed"}), [])

    def test_make_file_is_repeatable(self):
        with h.workdir(self) as d:
            a = h.make_file(d / "a", h.SPACED_NAME, 5000, seed=4).read_bytes()
            b = h.make_file(d / "b", h.SPACED_NAME, 5000, seed=4).read_bytes()
            c = h.make_file(d / "c", h.SPACED_NAME, 5000, seed=5).read_bytes()
            self.assertEqual(a, b)
            self.assertNotEqual(a, c)
            self.assertEqual(len(a), 5000)

    def test_run_pair_never_hangs(self):
        started = time.monotonic()
        r = h.run_pair(["sleep", "60"], ["sleep", "60"], timeout=1)
        self.assertTrue(r.timed_out)
        self.assertFalse(r.ok)
        self.assertLess(time.monotonic() - started, 20)

    def test_run_pair_reports_each_end(self):
        r = h.run_pair(["sh", "-c", "echo to-a-err >&2; exit 3"], ["sh", "-c", "echo to-b-err >&2"], timeout=20)
        self.assertFalse(r.ok)
        self.assertEqual((r.a.rc, r.b.rc), (3, 0))
        self.assertIn("to-a-err", r.a.stderr)
        self.assertIn("to-b-err", r.b.stderr)
        self.assertIn("exit 3", r.describe())


if __name__ == "__main__":
    unittest.main()
