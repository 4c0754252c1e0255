#!/usr/bin/env python
"""The analysis at many codes: time and memory as the connections grow.

    python bench/width.py                  codes 30, 60, 100, 150, 400
    python bench/width.py --codes 30,150   some widths only

The same 20,000 lines in 200 conversations of 100 lines, three speakers each
(600 units), two conditions, with random codes: each of C codes on a line with
probability 3 / C (three codes a line on average). Each width runs in a child
process of its own, which times `tolva.analyze` and then the report
(`Analysis.report`), and reports its own peak resident memory (VmHWM) after
each, beside what the analysis's memory check estimated for the run with its
report (`analysis.memory_needed`). A width the check refuses is shown with the
seconds to the refusal and its message; a report that takes longer than
--report-limit seconds is stopped, and its peak is then the analysis's.

A Markdown table goes to stdout, with each time and peak as a ratio to the
first width's. The goals: at 150 codes the analysis within 10 times its time
at 30 codes, the report within 3 times, the peak within 1 GB; at 400 codes a
run within 4 GB or a refusal before the work.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

WIDTHS = [30, 60, 100, 150, 400]
LINES = 20_000
CONVERSATIONS = 200
SPEAKERS = 3
CODES_A_LINE = 3
SEED = 11


def table(n_codes: int):  # -> pd.DataFrame
    import pandas as pd

    rng = np.random.default_rng(SEED)
    per = LINES // CONVERSATIONS
    conversation = np.repeat(np.arange(CONVERSATIONS), per)
    frame = pd.DataFrame(
        {
            "conversation": np.char.add("c", conversation.astype(str)),
            "condition": np.where(conversation % 2 == 0, "guided", "open"),
            "speaker": np.char.add("S", (rng.integers(0, SPEAKERS, LINES)).astype(str)),
            "turn": np.tile(np.arange(per), CONVERSATIONS),
        }
    )
    present = rng.random((LINES, n_codes)) < min(0.5, CODES_A_LINE / n_codes)
    codes = pd.DataFrame(present.astype(np.int8), columns=[f"K{j:03d}" for j in range(n_codes)])
    return pd.concat([frame, codes], axis=1), list(codes.columns)


def peak_bytes() -> int:
    """This process's own peak resident memory: ru_maxrss would carry the peak of
    the driver that started it (Linux keeps the high-water mark across exec)."""
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
    except (OSError, StopIteration):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kB on Linux


def child(n_codes: int) -> dict[str, object]:
    import tolva
    from tolva import analysis

    frame, codes = table(n_codes)
    out: dict[str, object] = {"codes": n_codes, "connections": n_codes * (n_codes - 1) // 2}
    start = time.perf_counter()
    try:
        an = tolva.analyze(frame, codes, conversation="conversation", speaker="speaker", group="condition", time="turn")
    except tolva.InputError as e:
        out.update(refused=str(e), analyze_s=time.perf_counter() - start, peak_analyze=peak_bytes())
        return out
    out["analyze_s"] = time.perf_counter() - start
    out["peak_analyze"] = peak_bytes()
    out["units"] = len(an.units)
    out["estimate"] = analysis.memory_needed(
        len(an.units), out["connections"], frame["condition"].nunique(), report=True
    )
    print(json.dumps(out), flush=True)  # the analysis's numbers, should the report not end in time
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        an.report(Path(folder) / "report")
        out["report_s"] = time.perf_counter() - start
    out["peak"] = peak_bytes()
    return out


def run(n_codes: int, report_limit: float) -> dict[str, object]:
    child = subprocess.Popen(
        [sys.executable, __file__, "--child", str(n_codes)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=os.environ.copy(),
    )
    assert child.stdout is not None
    first = child.stdout.readline()  # after the analysis
    try:
        rest, errors = child.communicate(timeout=report_limit)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        result: dict[str, object] = json.loads(first)
        result["report_s"] = f"> {report_limit:.0f} s (stopped)"
        return result
    lines = (first + rest).strip().splitlines()
    if child.returncode != 0 or not lines:
        tail = errors.strip().splitlines()[-1:] or ["(no message)"]
        return {"codes": n_codes, "connections": n_codes * (n_codes - 1) // 2, "failed": tail[0]}
    result = json.loads(lines[-1])
    return result


def seconds(x: object) -> str:
    if isinstance(x, str):
        return x
    return "—" if x is None else f"{float(x):.2f} s"  # type: ignore[arg-type]


def size(x: object) -> str:
    return "—" if x is None else f"{float(x) / 1e6:,.0f} MB"  # type: ignore[arg-type]


def ratio(x: object, first: object) -> str:
    if x is None or first is None or isinstance(x, str):
        return "—"
    return f"{float(x) / float(first):.1f}"  # type: ignore[arg-type]


def markdown(results: list[dict[str, object]]) -> str:
    first = results[0]
    rows = [
        "| codes | connections | units | `tolva.analyze` | × | report | × | peak | × | estimated |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    notes = []
    for r in results:
        if "failed" in r or "refused" in r:
            what = r.get("failed") or f"refused after {seconds(r.get('analyze_s'))}"
            notes.append(f"- {r['codes']} codes: {r.get('refused') or r.get('failed')}")
            rows.append(f"| {r['codes']} | {r['connections']:,} | | {what} | | | | {size(r.get('peak_analyze'))} | | |")
            continue
        rows.append(
            f"| {r['codes']} | {r['connections']:,} | {r['units']} "
            f"| {seconds(r['analyze_s'])} | {ratio(r['analyze_s'], first.get('analyze_s'))} "
            f"| {seconds(r['report_s'])} | {ratio(r['report_s'], first.get('report_s'))} "
            f"| {size(r.get('peak', r['peak_analyze']))} | {ratio(r.get('peak', r['peak_analyze']), first.get('peak'))} "
            f"| {size(r['estimate'])} |"
        )
    return "\n".join(rows + ([""] + notes if notes else []))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--codes", default=",".join(map(str, WIDTHS)), help="widths, comma-separated")
    parser.add_argument("--report-limit", type=float, default=300.0, help="seconds a report may take (300)")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(child(args.child)))
        return
    results = []
    for n_codes in [int(c) for c in args.codes.split(",")]:
        print(f"{n_codes} codes ...", file=sys.stderr, flush=True)
        results.append(run(n_codes, args.report_limit))
        print(json.dumps(results[-1]), file=sys.stderr, flush=True)
    print(f"load average at the end: {os.getloadavg()[0]:.2f}", file=sys.stderr)
    print(markdown(results))


if __name__ == "__main__":
    main()
