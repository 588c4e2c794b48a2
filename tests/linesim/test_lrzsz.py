"""lrzsz against itself through wendaris-linesim: the line and the harness
carry real transfers whole, on a clean line and on a noisy one."""

import unittest

import harness as h


class LrzszThroughLinesim(unittest.TestCase):
    def setUp(self):
        h.program("wendaris-linesim")
        for peer in ("sz", "rz", "sb", "rb", "sx", "rx"):
            if not h.have(peer):
                self.skipTest(f"{peer} is not installed")

    def transfer(self, send, receive, line, sizes, timeout=60):
        with h.workdir(self) as d:
            src, dst = d / "src", d / "dst"
            dst.mkdir()
            files = h.make_files(src, sizes, seed=11) + [h.make_file(src, h.SPACED_NAME, 3000, seed=11)]
            r = h.run_pair([*send, *files], receive, line=line, timeout=timeout, cwd_b=dst)
            self.assertTrue(r.ok, r.describe())
            h.assert_received(self, files, dst, r)
            return r

    def test_batch_protocols_on_a_clean_line(self):
        # lrzsz's YModem waits about a second for each file, so it gets fewer.
        for send, receive, sizes in ((["sz", "-q"], ["rz", "-q"], h.SIZES), (["sb", "-q"], ["rb", "-q"], (0, 1025))):
            with self.subTest(send[0]):
                self.transfer(send, receive, h.CLEAN, sizes)

    def test_zmodem_recovers_on_a_noisy_line(self):
        r = self.transfer(["sz", "-q"], ["rz", "-q"], h.NOISY, (1, 1024, 30000))
        self.assertGreater(r.report["ab"]["bit_errors"], 0, "the seed should hit the data")

    def test_xmodem_single_file(self):
        with h.workdir(self) as d:
            sent = h.make_file(d, "one.bin", 5000, seed=3)
            r = h.run_pair(["sx", "-q", sent], ["rx", "-q", "got.bin"], cwd_b=d, timeout=60)
            self.assertTrue(r.ok, r.describe())
            # XModem pads the last block to 128 bytes with SUB.
            got = (d / "got.bin").read_bytes()
            self.assertEqual(got.rstrip(b"\x1a"), sent.read_bytes().rstrip(b"\x1a"))
            self.assertEqual(len(got) % 128, 0)


if __name__ == "__main__":
    unittest.main()
