#!/usr/bin/env python
"""The whole analysis at corpus sizes: reading, tolva analyze, and the peers.

    python bench/pipeline.py                      200,000 and 2,000,000 lines
    python bench/pipeline.py --lines 20000000     one size (repeatable)
    python bench/pipeline.py --only read,tolva    some measurements only
    python bench/pipeline.py --rounds 3           paired rounds, medians
    python bench/pipeline.py --list               the measurements

Each size gets a seeded CSV file (cached under bench/data/, not tracked):
conversations of 100 lines on average (20 to 180), four speakers each, two
conditions, 20 codes coded 0/1 on about one line in eight each, turn numbers
with gaps, a text column the analysis does not read, every field quoted.
Every measurement runs in a child process of its own, which reports its wall
time and peak resident memory (its own and that of the processes it waited
for, such as Dask workers):

- read-pyarrow: pyarrow's CSV reader on the whole file, the floor;
- read-pyarrow-columns: the same reading only the columns the analysis uses
  (pyarrow imported before the clock starts);
- read-pandas: pandas.read_csv with its C parser;
- pandas-networks: what a pandas user would write for the unit networks with
  windows that connect lines (rolling window sums per conversation, products of
  columns, a group-by sum); the peer of tolva's network step;
- tolva-reading: `tolva.analyze` on the file, stopped when its reading step
  (read, check, split into parts) is done: the reading alone (tolva imported
  before the clock starts), also given as a ratio to read-pyarrow-columns of
  the same round;
- tolva: `tolva analyze` end to end, report included, in one process;
- tolva-2-workers: the same with `--workers 2` (a LocalCluster).

A round runs the floor and then each measurement asked for, so that the
floor and what is held against it meet the same moments of a shared host.
With --rounds N a row shows the median seconds of the N rounds and the median
of the rounds' ratios to their own floor. A Markdown table goes to stdout:
seconds, seconds per million lines, the ratio to the floor and peak memory.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(__file__).resolve().parent / "data"
N_CODES = 20
CODES = [f"C{k:02d}" for k in range(N_CODES)]
WINDOW = 4
SEED = 7
MEASUREMENTS = [
    "read-pyarrow",
    "read-pyarrow-columns",
    "read-pandas",
    "pandas-networks",
    "tolva-reading",
    "tolva",
    "tolva-2-workers",
]
# The columns the analysis reads (the text column it is not told of is not).
USED = ["conversation", "condition", "speaker", "turn", *CODES]
WORDS = np.array(
    [
        "we",
        "think",
        "so",
        "maybe",
        "the",
        "angle",
        "is",
        "larger",
        "than",
        "that",
        "because",
        "both",
        "sides",
        "match",
        "here",
    ]
)


# --- data -----------------------------------------------------------------------


def make_csv(n_lines: int, path: Path, chunk: int = 1_000_000) -> None:
    """Writes n_lines coded lines to path, in chunks of whole conversations."""
    import pyarrow as pa
    import pyarrow.csv as pacsv

    rng = np.random.default_rng(SEED)
    # Code rates differ by condition so that the groups are told apart.
    rates = {0: rng.uniform(0.05, 0.2, N_CODES), 1: rng.uniform(0.05, 0.2, N_CODES)}
    tmp = path.with_suffix(".partial")
    written, conv = 0, 0
    schema = pa.schema(
        [("conversation", pa.string()), ("condition", pa.string()), ("speaker", pa.string()), ("turn", pa.int32())]
        + [(c, pa.int8()) for c in CODES]
        + [("text", pa.string())]
    )
    with pacsv.CSVWriter(tmp, schema, write_options=pacsv.WriteOptions(quoting_style="all_valid")) as writer:
        while written < n_lines:
            want = min(chunk, n_lines - written)
            sizes = rng.integers(20, 181, size=max(1, want // 50))
            sizes = sizes[np.cumsum(sizes) <= want]
            if sizes.sum() < want:
                sizes = np.append(sizes, want - sizes.sum())
            n = int(sizes.sum())
            conv_of_line = np.repeat(np.arange(conv, conv + len(sizes)), sizes)
            # turn numbers with gaps (lines left out of a transcript), counted per conversation
            steps = rng.integers(1, 4, size=n)
            total = np.cumsum(steps)
            first = np.repeat(np.cumsum(sizes) - sizes, sizes)
            turn = total - total[first] + 1
            cond = conv_of_line % 2
            speaker = rng.integers(1, 5, size=n)
            p = np.where(cond[:, None] == 0, rates[0], rates[1])
            codes = (rng.random((n, N_CODES)) < p).astype(np.int8)
            # a few words a line, from a small vocabulary: text of a transcript's width
            length = rng.integers(3, 13, size=n)
            words = WORDS[rng.integers(0, len(WORDS), size=int(length.sum()))]
            cut = np.cumsum(length)[:-1]
            text = [" ".join(w) for w in np.split(words, cut)]
            cols = [
                pa.array(np.char.add("c", conv_of_line.astype(str))),
                pa.array(np.where(cond == 0, "guided", "open")),
                pa.array(np.char.add("S", speaker.astype(str))),
                pa.array(turn.astype(np.int32)),
            ]
            cols += [pa.array(codes[:, k]) for k in range(N_CODES)]
            cols.append(pa.array(text))
            writer.write_table(pa.Table.from_arrays(cols, schema=schema))
            written += n
            conv += len(sizes)
    tmp.rename(path)


def data_file(n_lines: int) -> Path:
    DATA.mkdir(exist_ok=True)
    path = DATA / f"lines-text-{n_lines}.csv"
    if not path.exists():
        print(f"making {path.name} ...", file=sys.stderr, flush=True)
        make_csv(n_lines, path)
    return path


# --- the measurements, each run in a child ------------------------------------------


def read_pyarrow(path: Path) -> None:
    import pyarrow.csv as pacsv

    pacsv.read_csv(path)


def read_pyarrow_columns(path: Path) -> None:
    import pyarrow.csv as pacsv

    pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(include_columns=USED))


def read_pandas(path: Path) -> None:
    import pandas as pd

    pd.read_csv(path)


def pandas_networks(path: Path) -> None:
    import pandas as pd

    df = pd.read_csv(path)
    df = df.sort_values(["conversation", "turn"], kind="stable")
    x = (df[CODES] > 0).astype(np.float64)
    w = (
        x.groupby(df["conversation"], sort=False)
        .rolling(WINDOW, min_periods=1)
        .sum()
        .reset_index(level=0, drop=True)
        .loc[x.index]
    )
    pairs = {}
    for b in range(N_CODES):
        for a in range(b):
            ca, cb = CODES[a], CODES[b]
            c = x[ca] * w[cb] + x[cb] * w[ca] - x[ca] * x[cb]
            pairs[f"{ca} & {cb}"] = c.clip(upper=1.0)
    lines = pd.DataFrame(pairs)
    lines["conversation"], lines["speaker"] = df["conversation"], df["speaker"]
    lines.groupby(["conversation", "speaker"], sort=False).sum()


class _ReadingDone(Exception):
    pass


def _cpu() -> float:
    """Processor seconds of this process so far, all its threads."""
    use = resource.getrusage(resource.RUSAGE_SELF)
    return use.ru_utime + use.ru_stime


def tolva_reading(path: Path) -> tuple[float, float]:
    """Seconds and processor seconds until the reading step's last report: the
    analysis that follows starts on the first parts before the next step's
    first report."""
    import tolva

    start, start_cpu = time.perf_counter(), _cpu()
    last, last_cpu = start, start_cpu

    def progress(step: str, done: int, total: int) -> None:
        # reading, then splitting into parts; the next step starts the analysis
        nonlocal last, last_cpu
        if step not in ("reading", "parts"):
            raise _ReadingDone
        last, last_cpu = time.perf_counter(), _cpu()

    try:
        tolva.analyze(
            str(path),
            codes=CODES,
            conversation="conversation",
            speaker="speaker",
            group="condition",
            time="turn",
            window=WINDOW,
            progress=progress,
        )
    except _ReadingDone:
        return last - start, last_cpu - start_cpu
    raise SystemExit("the analysis ran to its end without a step after reading")


def run_tolva(path: Path, workers: int | None) -> None:
    from tolva import cli

    out = tempfile.mkdtemp(prefix="tolva-bench-")
    argv = [
        "analyze",
        str(path),
        "--codes",
        ",".join(CODES),
        "--speaker",
        "speaker",
        "--conversation",
        "conversation",
        "--group",
        "condition",
        "--time",
        "turn",
        "--window",
        str(WINDOW),
        "--out",
        out,
        "--quiet",
    ]
    if workers:
        argv += ["--workers", str(workers)]
    try:
        status = cli.main(argv)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    if status != 0:
        raise SystemExit(f"tolva analyze exited with {status}")


def _own_peak() -> int:
    """This process's peak resident memory in bytes. ru_maxrss would carry the
    peak of the process that started this one (Linux keeps the high-water mark
    of the image an exec replaces): the driver that made a large file first."""
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024
    except (OSError, StopIteration):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _imports(kind: str) -> None:
    """What the reading measurements import before their clock starts: they
    compare tolva's reading step with pyarrow's reading, not the imports
    (pandas is one of tolva's, which pyarrow brings in at its first
    conversion to NumPy if nothing did before)."""
    if kind == "read-pyarrow-columns":
        import pyarrow.csv
    elif kind == "tolva-reading":
        import pandas  # noqa: F401
        import pyarrow.csv  # noqa: F401

        import tolva.analysis  # noqa: F401


def child(kind: str, path: Path) -> None:
    _imports(kind)
    start, start_cpu = time.perf_counter(), _cpu()
    timed = {
        "read-pyarrow": read_pyarrow,
        "read-pyarrow-columns": read_pyarrow_columns,
        "read-pandas": read_pandas,
        "tolva-reading": tolva_reading,
        "pandas-networks": pandas_networks,
        "tolva": lambda p: run_tolva(p, None),
        "tolva-2-workers": lambda p: run_tolva(p, 2),
    }[kind](path)
    seconds, cpu = (time.perf_counter() - start, _cpu() - start_cpu) if timed is None else timed
    own = _own_peak()
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak": own, "children_peak": children}))


def measure(kind: str, path: Path) -> dict[str, float] | str:
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([str(ROOT)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]),
    )
    proc = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(path)], capture_output=True, text=True, env=env
    )
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["(no output)"])[-1]
        return f"failed: {last}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument(
        "--lines",
        type=int,
        action="append",
        metavar="N",
        help="lines of the data set (repeatable; default 200000 and 2000000)",
    )
    ap.add_argument(
        "--only",
        action="append",
        default=[],
        metavar="NAME",
        help="measurements to run (repeatable, or comma-separated)",
    )
    ap.add_argument("--rounds", type=int, default=1, metavar="N", help="paired rounds per size (default 1)")
    ap.add_argument("--list", action="store_true", help="list the measurements, then stop")
    ap.add_argument("--child", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        child(args.child[0], Path(args.child[1]))
        return 0
    if args.list:
        print("\n".join(MEASUREMENTS))
        return 0
    only = [n for v in args.only for n in v.split(",") if n] or MEASUREMENTS
    unknown = sorted(set(only) - set(MEASUREMENTS))
    if unknown:
        ap.error(f"unknown measurement(s): {', '.join(unknown)} (see --list)")
    sizes = args.lines or [200_000, 2_000_000]

    if args.rounds < 1:
        ap.error("--rounds takes a whole number of 1 or more")
    kinds = [k for k in MEASUREMENTS if k in only or k == "read-pyarrow"]

    print("| lines | measurement | s | s per M lines | × floor | × columns read | peak MB |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for n in sizes:
        path = data_file(n)
        seconds: dict[str, list[float]] = {k: [] for k in kinds}
        ratios: dict[str, list[float]] = {k: [] for k in kinds}
        peaks: dict[str, float] = {k: 0.0 for k in kinds}
        failed: dict[str, str] = {}
        # tolva-reading / read-pyarrow-columns, per round: in seconds, and in
        # processor seconds (steadier on a host that others load)
        by_columns: list[float] = []
        cpu_by_columns: list[float] = []
        for r in range(args.rounds):
            floor = None
            columns_read: dict[str, float] | None = None
            for kind in kinds:
                if kind in failed:
                    continue
                print(f"{n:,} lines, round {r + 1}: {kind} ...", file=sys.stderr, flush=True)
                got = measure(kind, path)
                if isinstance(got, str):
                    failed[kind] = got
                    continue
                if kind == "read-pyarrow":
                    floor = got["seconds"]
                if kind == "read-pyarrow-columns":
                    columns_read = got
                if kind == "tolva-reading" and columns_read:
                    by_columns.append(got["seconds"] / columns_read["seconds"])
                    cpu_by_columns.append(got["cpu"] / columns_read["cpu"])
                seconds[kind].append(got["seconds"])
                if floor:
                    ratios[kind].append(got["seconds"] / floor)
                peaks[kind] = max(peaks[kind], got["peak"], got["children_peak"])
        for kind in kinds:
            if kind in failed:
                print(f"| {n:,} | {kind} | {failed[kind]} | | | | |", flush=True)
                continue
            s = float(np.median(seconds[kind]))
            ratio = f"{np.median(ratios[kind]):.1f}" if ratios[kind] else ""
            columns = ""
            if kind == "tolva-reading" and by_columns:
                columns = f"{np.median(by_columns):.2f} ({np.median(cpu_by_columns):.2f} cpu)"
            print(
                f"| {n:,} | {kind} | {s:.2f} | {s / n * 1e6:.2f} | {ratio} | {columns} | {peaks[kind] / 1e6:.0f} |",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
