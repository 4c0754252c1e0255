#!/usr/bin/env python
"""Benchmarks of every _tolva function against the peers a user would call
instead (NumPy, SciPy, pandas) and against the floor (numpy.copy of the input).

    python bench/run.py                 full grid (a few minutes)
    python bench/run.py --quick         typical and medium sizes (under a minute)
    python bench/run.py --only door     cases whose id contains "door"
    python bench/run.py --check-only    only check that every peer agrees with ours
    python bench/run.py --list          the cases and their sizes

Every peer's result is compared with ours (at the stated tolerance) before it
is timed; a peer that disagrees is reported and not timed, and the command
exits with status 1. Results are saved as JSON under bench/results/.
See bench/README.md.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import json
import os
import subprocess
import sys
import time
from functools import partial
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402

from bench import harness  # noqa: E402
from bench.cases import Case, Size, all_cases, input_bytes  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
MEMORY_MIN_BYTES = 4 * 1024**2


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="the quick grid (typical and medium sizes)")
    ap.add_argument("--smallest", action="store_true", help="only the smallest size of each case")
    ap.add_argument(
        "--only",
        action="append",
        default=[],
        metavar="NAME",
        help="cases whose id contains NAME (repeatable, or comma-separated)",
    )
    ap.add_argument("--check-only", action="store_true", help="check that the peers agree with ours; time nothing")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory measurements")
    ap.add_argument(
        "--memory-peers", action="store_true", help="also measure the peak memory of every peer (slow at large sizes)"
    )
    ap.add_argument("--json", type=Path, help="where to save the results (default: bench/results/)")
    ap.add_argument("--no-save", action="store_true", help="do not save JSON")
    ap.add_argument("--list", action="store_true", help="list the cases and sizes, then stop")
    ap.add_argument("--memory-child", nargs=2, metavar=("CASE", "SIZE"), help=argparse.SUPPRESS)
    return ap.parse_args(argv)


def select(args: argparse.Namespace) -> list[tuple[Case, list[Size]]]:
    tokens = [t.strip() for opt in args.only for t in opt.split(",") if t.strip()]
    chosen = []
    for case in all_cases():
        if tokens and not any(t == case.func or t in case.id for t in tokens):
            continue
        sizes = case.sizes
        if args.quick:
            sizes = [s for s in sizes if s.quick] or sizes[:1]
        if args.smallest:
            sizes = sizes[:1]
        chosen.append((case, sizes))
    return chosen


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------------------
# One case at one size
# --------------------------------------------------------------------------------------


def run_one(case: Case, size: Size, budget: harness.Budget, check_only: bool) -> dict:
    """Ours, the floor and every peer at one size. Each peer is checked against
    ours on its first call and timed only if it agrees."""
    started = time.perf_counter()
    timing = not check_only
    rec: dict = {
        "case": case.id,
        "function": case.func,
        "size": size.label,
        "params": size.params,
        "streaming": case.streaming,
        "note": case.note,
        "peers": [],
    }
    inputs = case.inputs(size)
    rec["input_bytes"] = input_bytes(inputs)

    # Ours first, so that its first call meets freshly made inputs.
    first, result = harness.first_call(lambda: case.ours(inputs), collect=timing)
    rec["output_bytes"] = harness.nbytes(result)
    ours = case.canon(result)
    del result
    if timing:
        rec["ours"] = harness.repeat(lambda: case.ours(inputs), first, budget, is_peer=False).as_dict()

    if timing and case.floor is not None:
        arrays = case.floor(inputs)

        def floor():
            for a in arrays:
                np.copy(a)

        f_first, _ = harness.first_call(floor)
        rec["floor"] = harness.repeat(floor, f_first, budget, is_peer=False).as_dict()
        rec["floor"]["basis"] = case.floor_basis
        rec["floor"]["bytes"] = int(sum(a.nbytes for a in arrays))
        del arrays

    for peer in case.peers:
        prec: dict = {"name": peer.name, "note": peer.note}
        rec["peers"].append(prec)
        reason = peer.skip(size.params) if peer.skip else None
        if reason:
            prec["skipped"] = reason
            continue
        prepared = peer.prepare(inputs) if peer.prepare else inputs
        p_first, presult = harness.first_call(partial(peer.fn, prepared), collect=timing)
        agreement = harness.compare(ours, peer.canon(presult), peer.rtol, peer.atol)
        del presult
        prec["agreement"] = agreement.as_dict()
        if timing and agreement.ok:
            prec["timing"] = harness.repeat(partial(peer.fn, prepared), p_first, budget, is_peer=True).as_dict()
        del prepared
        if timing:
            gc.collect()
    rec["elapsed_s"] = time.perf_counter() - started
    return rec


def warm_up(case: Case) -> None:
    """One untimed call of ours and of every peer at the smallest size, so that
    imports and one-off initialisation stay out of the first timed call."""
    small = case.inputs(case.sizes[0])
    case.ours(small)
    for peer in case.peers:
        if peer.skip and peer.skip(case.sizes[0].params):
            continue
        peer.fn(peer.prepare(small) if peer.prepare else small)


# --------------------------------------------------------------------------------------
# Peak memory, one child process per case
# --------------------------------------------------------------------------------------


def memory_child(case_id: str, size_label: str, with_peers: bool) -> dict:
    case = next(c for c in all_cases() if c.id == case_id)
    size = next(s for s in case.sizes if s.label == size_label)
    # Load the code paths (and the BLAS's buffers) on a small input first.
    warm = case.inputs(case.sizes[0])
    case.ours(warm)
    del warm
    inputs = case.inputs(size)
    nbytes_in = input_bytes(inputs)
    out = {"ours": harness.measure_peak(lambda: case.ours(inputs), nbytes_in)}
    if case.floor is not None:
        arrays = case.floor(inputs)
        out["floor"] = harness.measure_peak(lambda: [np.copy(a) for a in arrays], int(sum(a.nbytes for a in arrays)))
        del arrays
    if with_peers:
        out["peers"] = {}
        small = case.inputs(case.sizes[0])
        for peer in case.peers:
            if peer.skip and peer.skip(size.params):
                continue
            peer.fn(peer.prepare(small) if peer.prepare else small)
            prepared = peer.prepare(inputs) if peer.prepare else inputs
            out["peers"][peer.name] = harness.measure_peak(partial(peer.fn, prepared), nbytes_in)
            del prepared
    return out


def run_memory(case: Case, size: Size, with_peers: bool) -> dict:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--memory-child", case.id, size.label]
    if with_peers:
        cmd.append("--memory-peers")
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["failed"])[-1]}
    try:
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (json.JSONDecodeError, IndexError):
        return {"error": "no result"}


# --------------------------------------------------------------------------------------
# Report
# --------------------------------------------------------------------------------------


def _ratio(x: float | None) -> str:
    if x is None:
        return "-"
    if x >= 100:
        return f"{x:,.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def table(records: list[dict]) -> list[str]:
    lines = [
        "| case | size | ours | first call | floor | ours / floor | first / floor | peer | peer time | peer / ours |",
        "|---|---|---:|---:|---:|---:|---:|---|---:|---:|",
    ]
    for rec in records:
        ours = rec.get("ours", {})
        floor = rec.get("floor")
        best = ours.get("best_s")
        first = ours.get("first_s") if rec["streaming"] else None
        fbest = floor["best_s"] if floor else None
        cells = [
            rec["case"],
            rec["size"],
            harness.fmt_time(best),
            harness.fmt_time(first),
            harness.fmt_time(fbest) + (" (out)" if floor and floor["basis"] == "output" else ""),
            _ratio(best / fbest) if best and fbest else "-",
            _ratio(first / fbest) if first and fbest else "-",
        ]
        peers = rec["peers"] or [{"name": "-"}]
        for i, p in enumerate(peers):
            lead = cells if i == 0 else [""] * len(cells)
            if "skipped" in p:
                tail = [p["name"], "skipped", "-"]
            elif p.get("agreement") and not p["agreement"]["ok"]:
                tail = [p["name"], "DIFFERS", "-"]
            elif "timing" in p:
                pt = p["timing"]["best_s"]
                r = pt / best if best else None
                mark = _ratio(r)
                if r is not None and r < 1:
                    mark = f"**{mark}**"
                tail = [p["name"], harness.fmt_time(pt), mark]
            else:
                tail = [p["name"], "-", "-"]
            lines.append("| " + " | ".join(lead + tail) + " |")
    return lines


def memory_table(records: list[dict]) -> list[str]:
    rows = [r for r in records if "memory" in r]
    if not rows:
        return []
    with_peers = any(r["memory"].get("peers") for r in rows)
    head = "| case | size | input + output | ours: extra at peak | ours: peak / (in + out) | floor: peak / (in + out) |"
    rule = "|---|---|---:|---:|---:|---:|"
    if with_peers:
        head += " peers: peak / (in + out) |"
        rule += "---|"
    lines = [head, rule]
    for r in rows:
        m = r["memory"]
        ours = m.get("ours", {})
        if "error" in m or not ours.get("available"):
            cells = [r["case"], r["size"], "-", m.get("error", "unavailable"), "-", "-"]
        else:
            floor = m.get("floor", {})
            cells = [
                r["case"],
                r["size"],
                _mib(ours["input_bytes"] + ours["output_bytes"]),
                _mib(ours["extra_peak_bytes"]),
                f"{ours['ratio']:.2f}",
                f"{floor['ratio']:.2f}" if floor.get("available") else "-",
            ]
        if with_peers:
            cells.append(
                "; ".join(f"{k} {v['ratio']:.2f}" for k, v in m.get("peers", {}).items() if v.get("available")) or "-"
            )
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def _mib(b: int) -> str:
    if b >= 1024**2:
        return f"{b / 1024**2:,.1f} MiB"
    return f"{b / 1024:,.0f} KiB"


def _tol(t) -> str:
    if isinstance(t, dict):
        return ", ".join(f"{v:g} {'elsewhere' if k == '*' else 'for ' + k}" for k, v in t.items())
    return f"{t:g}"


def check_lines(records: list[dict]) -> tuple[list[str], int, int]:
    lines, agree, failures = [], 0, 0
    for rec in records:
        for p in rec["peers"]:
            if "skipped" in p:
                lines.append(f"skip  {rec['case']} [{rec['size']}] {p['name']}: {p['skipped']}")
                continue
            a = p["agreement"]
            if a["ok"]:
                agree += 1
                lines.append(
                    f"ok    {rec['case']} [{rec['size']}] {p['name']}: "
                    f"max abs diff {a['max_abs']:.3g}, max rel diff {a['max_rel']:.3g} "
                    + (
                        "(must be identical)"
                        if a["rtol"] == 0 and a["atol"] == 0
                        else f"(rtol {_tol(a['rtol'])}, atol {_tol(a['atol'])})"
                    )
                )
            else:
                failures += 1
                lines.append(f"FAIL  {rec['case']} [{rec['size']}] {p['name']}: {a['message']}")
    return lines, agree, failures


# --------------------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if args.memory_child:
        print(json.dumps(memory_child(*args.memory_child, with_peers=args.memory_peers)))
        return 0

    chosen = select(args)
    if args.list:
        for case, sizes in chosen:
            print(f"{case.id:45s} " + ", ".join(s.label for s in sizes))
        return 0
    if not chosen:
        log("no case matches")
        return 2

    import _tolva

    budget = harness.QUICK if args.quick else harness.FULL
    facts = None if args.check_only else harness.machine_facts(_tolva)
    if facts:
        for line in harness.describe_machine(facts):
            log(line)

    started = time.perf_counter()
    records = []
    total = sum(len(s) for _, s in chosen)
    k = 0
    for case, sizes in chosen:
        if not args.check_only:
            warm_up(case)
        for size in sizes:
            k += 1
            log(f"[{k}/{total}] {case.id} [{size.label}]")
            records.append(run_one(case, size, budget, args.check_only))

    if not args.check_only and not args.no_memory:
        for case, sizes in chosen:
            rec = next(r for r in reversed(records) if r["case"] == case.id)
            # Below a few MiB the interpreter's own allocations swamp the ratio.
            if rec["input_bytes"] + rec["output_bytes"] < MEMORY_MIN_BYTES:
                continue
            log(f"memory: {case.id} [{rec['size']}]")
            rec["memory"] = run_memory(case, sizes[-1], args.memory_peers)

    checks, agree, failures = check_lines(records)
    if args.check_only:
        print("\n".join(checks))
        print(f"{agree} peer checks agree, {failures} differ")
        return 1 if failures else 0

    elapsed = time.perf_counter() - started
    if hasattr(os, "getloadavg"):
        facts["load_average_at_end"] = list(os.getloadavg())
    out = []
    out.append("# tolva benchmarks" + (" (quick)" if args.quick else ""))
    out.append("")
    out.extend(f"- {line}" for line in harness.describe_machine(facts))
    out.append("")
    out.extend(table(records))
    mem = memory_table(records)
    if mem:
        out.append("")
        out.extend(mem)
    out.append("")
    out.append(f"{len(records)} case sizes in {elapsed:.0f} s; {agree} peer checks agree, {failures} differ.")
    print("\n".join(out))
    if failures:
        log("\n".join(line for line in checks if line.startswith("FAIL")))

    if not args.no_save:
        stamp = _dt.datetime.now().strftime("%Y%m%d-%H%M%S")
        path = args.json or RESULTS / f"{stamp}-{'quick' if args.quick else 'full'}.json"
        harness.save_json(
            path,
            {
                "created": stamp,
                "mode": "quick" if args.quick else "full",
                "argv": sys.argv[1:] if argv is None else argv,
                "elapsed_s": elapsed,
                "machine": facts,
                "records": records,
            },
        )
        log(f"saved {path}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
