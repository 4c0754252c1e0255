#!/usr/bin/env python
"""Wide data: many groups and the report at many codes.

    python bench/groups.py                       both cases
    python bench/groups.py --case groups         groups 2, 12, 100, 1,500
    python bench/groups.py --case codes          the report at 30, 60, 100, 150 codes
    python bench/groups.py --case codes --codes 30 --codes 150

- groups: 20,000 lines in 1,000 conversations of four speakers (4,000 units
  of five lines each), 12 random codes, each unit in one of G groups (every
  group has at least two units); `tolva.analyze` with its default settings.
  The goal: 1,500 groups within 2x the time of 2 groups.
- codes: 20,000 lines in 200 conversations of three speakers (600 units), C
  random codes each on a tenth of the lines, two groups; `tolva.analyze`,
  then `Analysis.report` timed alone. The goal: the report at 150 codes
  within 3x its time at 30.

Each size runs in a child process of its own (--repeat N: N of them, the best
times kept), which reports its times and its peak resident memory. The data are made in the child from a fixed seed. A
Markdown table goes to stdout, with each time's ratio to the first size.
"""

from __future__ import annotations

import argparse
import json
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
SEED = 11
GROUPS = [2, 12, 100, 1500]
CODES = [30, 60, 100, 150]


def group_lines(n_groups: int, n_lines: int = 20_000, conversations: int = 1_000, codes: int = 12):
    import pandas as pd

    rng = np.random.default_rng(SEED)
    per = n_lines // conversations
    conv = np.repeat(np.arange(conversations), per)
    speaker = np.tile(np.arange(per) % 4, conversations)
    unit = conv * 4 + speaker
    names = [f"K{k:02d}" for k in range(codes)]
    df = pd.DataFrame(
        {
            "conversation": np.char.add("c", conv.astype(str)),
            "speaker": np.char.add("s", speaker.astype(str)),
            "group": np.char.add("g", (unit % n_groups).astype(str)),
        }
    )
    x = (rng.random((len(df), codes)) < 0.2).astype(np.int8)
    for k, name in enumerate(names):
        df[name] = x[:, k]
    return df, names


def code_lines(n_codes: int, n_lines: int = 20_000, conversations: int = 200):
    import pandas as pd

    rng = np.random.default_rng(SEED)
    conv = np.sort(rng.integers(0, conversations, n_lines))
    names = [f"K{k:03d}" for k in range(n_codes)]
    df = pd.DataFrame(
        {
            "conversation": np.char.add("c", conv.astype(str)),
            "speaker": np.char.add("s", rng.integers(0, 3, n_lines).astype(str)),
            "group": np.where(conv % 2 == 0, "a", "b"),
            "turn": np.arange(n_lines),
        }
    )
    x = (rng.random((n_lines, n_codes)) < 0.1).astype(np.int8)
    for k, name in enumerate(names):
        df[name] = x[:, k]
    return df, names


def child(case: str, size: int) -> None:
    import tolva

    df, names = group_lines(size) if case == "groups" else code_lines(size)
    opts = {"conversation": "conversation", "speaker": "speaker", "group": "group"}
    if case == "codes":
        opts["time"] = "turn"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        an = tolva.analyze(df, names, **opts)
        analysis = time.perf_counter() - start
    report = None
    if case == "codes":
        out = Path(tempfile.mkdtemp(prefix="tolva-bench-")) / "report"
        try:
            start = time.perf_counter()
            an.report(out)
            report = time.perf_counter() - start
        finally:
            shutil.rmtree(out.parent, ignore_errors=True)
    # The child's own high-water mark: ru_maxrss would carry the driver's.
    try:
        with open("/proc/self/status") as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
    except (OSError, StopIteration):
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(
        json.dumps(
            {
                "analysis": analysis,
                "report": report,
                "peak": peak,
                "connections": len(an.connection_names),
                "pair_rows": len(an.group_tests),
            }
        )
    )


def measure(case: str, size: int) -> dict[str, float] | str:
    import os

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    proc = subprocess.run(
        [sys.executable, __file__, "--child", case, str(size)], capture_output=True, text=True, env=env
    )
    if proc.returncode != 0:
        return "failed: " + (proc.stderr.strip().splitlines() or ["(no output)"])[-1]
    result: dict[str, float] = json.loads(proc.stdout.strip().splitlines()[-1])
    return result


def _best(runs: list) -> dict[str, float]:
    """The best time of each step over the runs (noise only ever adds time), the largest peak."""
    best = dict(runs[0])
    for key in ("analysis", "report"):
        if best.get(key) is not None:
            best[key] = min(r[key] for r in runs)
    best["peak"] = max(r["peak"] for r in runs)
    return best


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--case", choices=["groups", "codes"], action="append", help="the case to run (repeatable)")
    ap.add_argument("--groups", type=int, action="append", metavar="G", help="group counts (default 2 12 100 1500)")
    ap.add_argument("--codes", type=int, action="append", metavar="C", help="code counts (default 30 60 100 150)")
    ap.add_argument("--repeat", type=int, default=1, metavar="N", help="runs of each size; the best times are kept")
    ap.add_argument("--child", nargs=2, metavar=("CASE", "SIZE"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        child(args.child[0], int(args.child[1]))
        return 0
    for case in args.case or ["groups", "codes"]:
        sizes = (args.groups or GROUPS) if case == "groups" else (args.codes or CODES)
        if case == "groups":
            print("\n| groups | pair rows | `tolva.analyze` s | × 2 groups | peak MB |\n|---:|---:|---:|---:|---:|")
        else:
            print(
                "\n| codes | connections | `tolva.analyze` s | report s | report × first | peak MB |"
                "\n|---:|---:|---:|---:|---:|---:|"
            )
        first: float | None = None
        for size in sizes:
            print(f"{case} {size} ...", file=sys.stderr, flush=True)
            runs = [measure(case, size) for _ in range(max(1, args.repeat))]
            r = next((x for x in runs if isinstance(x, str)), None) or _best(runs)
            if isinstance(r, str):
                print(f"| {size:,} | {r} | | | | |", flush=True)
                continue
            key = "analysis" if case == "groups" else "report"
            first = first if first is not None else r[key]
            ratio = r[key] / first
            mb = r["peak"] / 1e6
            if case == "groups":
                print(f"| {size:,} | {r['pair_rows']:,} | {r['analysis']:.2f} | {ratio:.2f} | {mb:.0f} |", flush=True)
            else:
                print(
                    f"| {size} | {r['connections']:,} | {r['analysis']:.2f} | {r['report']:.2f} | {ratio:.2f} | {mb:.0f} |",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
