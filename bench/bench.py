"""Transfer benchmarks: our wendaris against itself and against lrzsz.

For each protocol that works here, each pair of ends (ours to ours, ours to
the peer, the peer to ours, the peer to itself) and each line, it runs a
transfer several times through wendaris-linesim and writes one table with
the medians to docs/performance.md. It never fails for a figure: a pair that
does not complete shows as failed.

Run it with bench/run (see --help).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import datetime
import json
import os
import pathlib
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Protocol name for wendaris, and how lrzsz sends and receives it (None: lrzsz
# has no such end). {file} is the file to send, {out} a file name to receive
# into for the protocols that carry no name.
PROTOCOLS = {
    "xmodem": (["sx", "-q", "{file}"], ["rx", "-q", "{out}"]),
    "xmodem-crc": (["sx", "-q", "{file}"], ["rx", "-q", "-c", "{out}"]),
    "xmodem-1k": (["sx", "-q", "-k", "{file}"], ["rx", "-q", "-c", "{out}"]),
    "ymodem": (["sb", "-q", "{file}"], ["rb", "-q"]),
    "ymodem-g": (["sb", "-q", "{file}"], None),
    "zmodem": (["sz", "-q", "{file}"], ["rz", "-q"]),
}

PAIRS = (("ours", "ours"), ("ours", "peer"), ("peer", "ours"), ("peer", "peer"))


class Line:
    def __init__(self, key, title, options, rate, slow):
        self.key, self.title, self.options, self.rate, self.slow = key, title, options, rate, slow


LINES = (
    Line("socketpair", "socket pair", ["--socketpair"], 0, False),
    Line("pty", "pseudo-terminals", [], 0, False),
    Line("115k2", "115200 bit/s, 20 ms", ["--rate", "115200", "--delay", "20"], 115200, True),
    Line("115k2-ber", "115200 bit/s, 20 ms, BER 1e-5", ["--rate", "115200", "--delay", "20", "--ber", "1e-5"],
         115200, True),
)


def ours_send(bin_dir, proto, file):
    return [str(bin_dir / "wendaris"), "send", "-p", proto, "-l", "-", "--display", "hidden", "-q", str(file)]


def ours_receive(bin_dir, proto, directory):
    return [str(bin_dir / "wendaris"), "receive", "-p", proto, "-l", "-", "-d", str(directory),
            "--display", "hidden", "-q"]


def fill(template, **values):
    return [part.format(**values) for part in template]


def received_whole(directory: pathlib.Path, data: bytes) -> bool:
    files = [p for p in directory.iterdir() if p.is_file()]
    if len(files) != 1:
        return False
    got = files[0].read_bytes()
    # XModem pads the last block with SUB.
    return got == data or (got[:len(data)] == data and set(got[len(data):]) <= {0x1A} and len(got) - len(data) < 1024)


class TimedOut:
    """A run that did not end within the limit."""


def run_one(args, proto, sender, receiver, line, data_file, data, seed):
    """One transfer; returns a dict of figures, TimedOut, or None if it failed."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="wendaris-bench-"))
    try:
        inbox = work / "in"
        inbox.mkdir()
        peer_send, peer_receive = PROTOCOLS[proto]
        if sender == "ours":
            cmd_a = ours_send(args.bin, proto, data_file)
        else:
            cmd_a = fill(peer_send, file=str(data_file))
        if receiver == "ours":
            cmd_b = ours_receive(args.bin, proto, inbox)
        else:
            cmd_b = fill(peer_receive, out="received.bin")
        size = len(data)
        timeout = max(60.0, 20 * size * 10 / line.rate) if line.rate else float(args.limit)
        cmd = [str(args.bin / "wendaris-linesim"), "--json", "--seed", str(seed), "--timeout", str(timeout),
               "--separator", "::", "--cwd-b", str(inbox), "--stderr-a", str(work / "a.err"),
               "--stderr-b", str(work / "b.err"), *line.options, "::", *cmd_a, "::", *cmd_b]
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout + 30)
        try:
            report = json.loads(proc.stdout)
        except ValueError:
            return None
        if report.get("timed_out"):
            return TimedOut()
        if not report.get("ok") or not received_whole(inbox, data):
            return None
        a, b = report["a"], report["b"]
        elapsed = report["elapsed_s"]
        mb = size / 1e6
        return {
            "elapsed": elapsed,
            "throughput": size / elapsed,
            "efficiency": size / (elapsed * line.rate / 10) if line.rate else None,
            "cpu_per_mb": (a["user_s"] + a["sys_s"] + b["user_s"] + b["sys_s"]) / mb,
            "cpu_a_per_mb": (a["user_s"] + a["sys_s"]) / mb,
            "cpu_b_per_mb": (b["user_s"] + b["sys_s"]) / mb,
            "rss_a": a["maxrss_kb"],
            "rss_b": b["maxrss_kb"],
            "relay_per_mb": (report["relay"]["user_s"] + report["relay"]["sys_s"]) / mb
            if line.key != "socketpair" else None,
        }
    except subprocess.TimeoutExpired:
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def works(args, proto, data_file, data) -> bool:
    return isinstance(run_one(args, proto, "ours", "ours", LINES[1], data_file, data, 1), dict)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", type=pathlib.Path, default=ROOT / "build/default/bin",
                        help="the build's bin directory (default: build/default/bin)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each transfer; the table shows medians (3)")
    parser.add_argument("--size", type=int, default=1 << 20, help="file size on the unthrottled lines (1 MiB)")
    parser.add_argument("--limit", type=float, default=30,
                        help="seconds a transfer on an unthrottled line may take (30); a pair that takes "
                             "longer shows as slower than the file size over that time, and is not run again")
    parser.add_argument("--slow-size", type=int, default=16 << 10,
                        help="file size on the 115200 bit/s lines (16 KiB)")
    parser.add_argument("--budget", type=float, default=10,
                        help="seconds after which a pair on a line gets no further runs once one has "
                             "completed (10; three times that on the 115200 bit/s lines), so that slow "
                             "pairs do not stretch the run")
    parser.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) // 2)),
                        help="transfers on the 115200 bit/s lines that run at once (rate-bound, so they "
                             "hardly disturb each other); the unthrottled lines always run one at a time")
    parser.add_argument("--protocols", default=",".join(PROTOCOLS), help="comma-separated list")
    parser.add_argument("--big-size", type=int, default=50_000_000,
                        help="file size of the large-file runs on the socket pair (50000000; 0: none)")
    parser.add_argument("--big-protocols", default="zmodem",
                        help="comma-separated protocols of the large-file runs (zmodem)")
    parser.add_argument("--lines", default=",".join(l.key for l in LINES),
                        help="comma-separated list of " + ", ".join(l.key for l in LINES))
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "docs/performance.md")
    args = parser.parse_args(argv)
    args.bin = args.bin.resolve()

    for program in ("wendaris", "wendaris-server", "wendaris-linesim"):
        if not (args.bin / program).exists():
            print(f"bench: {args.bin / program} is missing; build first (make build)", file=sys.stderr)
            return 0
    lines = [l for l in LINES if l.key in args.lines.split(",")]
    started = time.monotonic()
    work = pathlib.Path(tempfile.mkdtemp(prefix="wendaris-bench-data-"))
    try:
        rng = random.Random(20261222)
        fast_data = rng.randbytes(args.size)
        slow_data = rng.randbytes(args.slow_size)
        fast_file, slow_file = work / "bench-fast.bin", work / "bench-slow.bin"
        fast_file.write_bytes(fast_data)
        slow_file.write_bytes(slow_data)

        protocols = []
        missing = []
        for proto in args.protocols.split(","):
            if proto not in PROTOCOLS:
                print(f"bench: unknown protocol {proto}", file=sys.stderr)
                continue
            if works(args, proto, slow_file, slow_data):
                protocols.append(proto)
            else:
                missing.append(proto)
                print(f"bench: {proto}: ours to ours does not complete here; left out", file=sys.stderr)

        cells = []  # (proto, pair, line)
        for proto in protocols:
            for sender, receiver in PAIRS:
                peer_send, peer_receive = PROTOCOLS[proto]
                if (sender == "peer" and peer_send is None) or (receiver == "peer" and peer_receive is None):
                    continue
                for line in lines:
                    cells.append((proto, (sender, receiver), line))

        results: dict = {}

        def do(cell):
            proto, (sender, receiver), line = cell
            data, file = (slow_data, slow_file) if line.slow else (fast_data, fast_file)
            runs = []
            cell_start = time.monotonic()
            for run in range(args.runs):
                # The rate-bound lines run side by side, so they may take longer.
                budget = args.budget * (3 if line.slow else 1)
                if run > 0 and time.monotonic() - cell_start > budget and any(isinstance(r, dict) for r in runs):
                    break
                figures = run_one(args, proto, sender, receiver, line, file, data, seed=run + 1)
                runs.append(figures)
                state = ("timed out" if isinstance(figures, TimedOut) else
                         f"{figures['throughput'] / 1024:.1f} KB/s" if figures else "failed")
                print(f"bench: {proto:10} {sender:>4} -> {receiver:4} {line.key:10} run {run + 1}: {state}",
                      file=sys.stderr, flush=True)
                if isinstance(figures, TimedOut):
                    break
            return cell, runs

        for cell in cells:
            if not cell[2].slow:
                _, runs = do(cell)
                results[(cell[0], cell[1], cell[2].key)] = runs
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for cell, runs in pool.map(do, [c for c in cells if c[2].slow]):
                results[(cell[0], cell[1], cell[2].key)] = runs

        # Large files on the socket pair: the pairs take turns, run by run,
        # so that a change in the machine's load falls on all of them alike.
        big = {}
        big_protocols = [p for p in args.big_protocols.split(",") if p in protocols] if args.big_size > 0 else []
        if big_protocols:
            big_data = rng.randbytes(args.big_size)
            big_file = work / "bench-big.bin"
            big_file.write_bytes(big_data)
            for proto in big_protocols:
                peer_send, peer_receive = PROTOCOLS[proto]
                pairs = [(s, r) for s, r in PAIRS
                         if not ((s == "peer" and peer_send is None) or (r == "peer" and peer_receive is None))]
                for run in range(args.runs):
                    for sender, receiver in pairs:
                        figures = run_one(args, proto, sender, receiver, LINES[0], big_file, big_data, seed=run + 1)
                        big.setdefault((proto, (sender, receiver)), []).append(figures)
                        state = ("timed out" if isinstance(figures, TimedOut) else
                                 f"{figures['elapsed']:.3f} s" if figures else "failed")
                        print(f"bench: {proto:10} {sender:>4} -> {receiver:4} {args.big_size} bytes run {run + 1}: "
                              f"{state}", file=sys.stderr, flush=True)
            del big_data
    finally:
        shutil.rmtree(work, ignore_errors=True)

    text = render(args, protocols, missing, lines, results, big, time.monotonic() - started)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)
    print(text)
    print(f"bench: wrote {args.out}", file=sys.stderr)
    return 0


def fmt(value, spec, none="—"):
    return none if value is None else format(value, spec)


def render(args, protocols, missing, lines, results, big, seconds) -> str:
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = [
        "# Performance",
        "",
        f"Measured {now} on {os.cpu_count()} cores ({platform.machine()}, Linux {platform.release()}) by "
        f"`bench/run` in {seconds / 60:.1f} minutes; written by it, do not edit by hand.",
        "",
        f"Each figure is the median of {args.runs} runs (fewer for a pair whose runs took more than "
        f"{args.budget:g} s, {3 * args.budget:g} s on the 115200 bit/s lines; the ok column counts them). Files: {args.size} bytes on the unthrottled lines, "
        f"{args.slow_size} bytes on the 115200 bit/s lines (random data, one file per transfer). "
        "Every run's received file is checked byte for byte; a run that fails or delivers a wrong file "
        "counts as failed and is left out of the medians; a transfer on an unthrottled line that takes longer "
        f"than {args.limit:g} s is stopped and not run again.",
        "",
        "- **pair**: sender → receiver; *ours* is `wendaris`, *peer* is lrzsz (`sx`/`rx`, `sb`/`rb`, `sz`/`rz`; "
        "lrzsz has no YModem-G receiver).",
        "- **line**: a socket pair joining the two programs directly; two pseudo-terminals joined by "
        "`wendaris-linesim` as fast as it goes; the same at 115200 bit/s (10 bits a byte) with 20 ms one-way "
        "delay; and that with a bit error rate of 1e-5 (fixed seeds).",
        "- **KB/s**: file bytes per second of the whole run, from start-up to both programs' exit "
        "(start-up pauses of the programs included).",
        "- **eff.**: file bytes against what the line could carry in that time (rate-limited lines only).",
        "- **CPU s/MB**: user+system time of both ends (their processes and children, from wait4) per "
        "megabyte of file.",
        "- **peak RSS**: maximum resident set size of the sender / receiver (the wendaris figure includes "
        "its server process).",
        "- **vs peer**: throughput against lrzsz to lrzsz on the same line in the same run.",
        "- **relay CPU s/MB**: what `wendaris-linesim` itself spent per megabyte of file.",
        "- YModem-G gives up at the first error by design, so it fails on the line with errors.",
        "",
    ]
    if missing:
        out += [f"Left out (ours to ours did not complete on a pseudo-terminal line): {', '.join(missing)}.", ""]
    header = ("| protocol | pair | line | KB/s | eff. | CPU s/MB | peak RSS (MB) | vs peer | ok | relay CPU s/MB |")
    out += [header, "|---|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for proto in protocols:
        for pair in PAIRS:
            for line in lines:
                runs = results.get((proto, pair, line.key))
                if runs is None:
                    continue
                good = [r for r in runs if isinstance(r, dict)]
                timed_out = any(isinstance(r, TimedOut) for r in runs)
                tp = median([r["throughput"] for r in good])
                peer_runs = [r for r in results.get((proto, ("peer", "peer"), line.key), []) if isinstance(r, dict)]
                peer_tp = median([r["throughput"] for r in peer_runs])
                ratio = tp / peer_tp if tp and peer_tp else None
                rss_a = median([r["rss_a"] for r in good])
                rss_b = median([r["rss_b"] for r in good])
                rss = f"{rss_a / 1024:.1f} / {rss_b / 1024:.1f}" if good else "—"
                failed = "failed"
                if timed_out and not good:
                    failed = f"< {args.size / args.limit / 1024:.1f} (timed out)"
                out.append(
                    f"| {proto} | {pair[0]} → {pair[1]} | {line.title} | "
                    f"{fmt(tp and tp / 1024, '.1f', failed)} | "
                    f"{fmt(median([r['efficiency'] for r in good]), '.0%')} | "
                    f"{fmt(median([r['cpu_per_mb'] for r in good]), '.3f')} | {rss} | "
                    f"{fmt(ratio, '.2f')} | {len(good)}/{len(runs)} | "
                    f"{fmt(median([r['relay_per_mb'] for r in good]), '.3f')} |")
    out.append("")
    if big:
        out += [
            "## Large files",
            "",
            f"{args.big_size} bytes of random data over the socket pair, the pairs taking turns run by run; "
            f"medians of {args.runs} runs. **CPU s/MB** is given for the sender and the receiver separately "
            "(each with its children); **vs peer** is the time of lrzsz to lrzsz divided by the pair's.",
            "",
            "| protocol | pair | time (s) | MB/s | CPU s/MB sender | CPU s/MB receiver | peak RSS (MB) | vs peer | ok |",
            "|---|---|---:|---:|---:|---:|---:|---:|---:|",
        ]
        for (proto, pair), runs in big.items():
            good = [r for r in runs if isinstance(r, dict)]
            elapsed = median([r["elapsed"] for r in good])
            peer = [r for r in big.get((proto, ("peer", "peer")), []) if isinstance(r, dict)]
            peer_elapsed = median([r["elapsed"] for r in peer])
            ratio = peer_elapsed / elapsed if elapsed and peer_elapsed else None
            rss = (f"{median([r['rss_a'] for r in good]) / 1024:.1f} / {median([r['rss_b'] for r in good]) / 1024:.1f}"
                   if good else "—")
            out.append(
                f"| {proto} | {pair[0]} → {pair[1]} | {fmt(elapsed, '.3f', 'failed')} | "
                f"{fmt(elapsed and args.big_size / elapsed / 1e6, '.1f')} | "
                f"{fmt(median([r['cpu_a_per_mb'] for r in good]), '.4f')} | "
                f"{fmt(median([r['cpu_b_per_mb'] for r in good]), '.4f')} | {rss} | "
                f"{fmt(ratio, '.2f')} | {len(good)}/{len(runs)} |")
        out.append("")
    return "\n".join(out)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except Exception as error:  # a benchmark never fails a build
        print(f"bench: stopped: {error!r}", file=sys.stderr)
        sys.exit(0)
