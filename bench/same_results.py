#!/usr/bin/env python
"""Whether a change to the reading kept every result to the bit.

    python bench/same_results.py --save DIR       analyse the cases, keep every output in DIR
    python bench/same_results.py --compare DIR    analyse them again and compare with DIR

The cases: the demo's table; the 200,000-line file of bench/pipeline.py with
window 4 and seed 12345, read from the file with its text column; the same
rows shuffled (conversations interleaved) and handed over as a pyarrow Table
in parts of 30,000 lines, so that parts are taken rather than sliced; and
60,000 of its rows as a pandas frame with categorical speakers, numbers for
conversations, ties in time, weighted codes and a unit column. Every
DataFrame and Series of the result and its results() are compared exactly
(pandas.testing with check_exact=True; results() as JSON text, so NaN and
every float's last bit count).
"""

from __future__ import annotations

import argparse
import json
import pickle
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pipeline

from tolva.io import saved

TABLES = list(saved.TABLES)
BENCH = {
    "codes": pipeline.CODES,
    "conversation": "conversation",
    "speaker": "speaker",
    "group": "condition",
    "time": "turn",
    "window": 4,
    "seed": 12345,
}


def _demo() -> Any:
    import tolva
    from tolva.io import synthetic

    return tolva.analyze(synthetic.demo_table(), **synthetic.OPTIONS)


def _file() -> Any:
    import tolva

    return tolva.analyze(str(pipeline.data_file(200_000)), text="text", **BENCH)


def _shuffled_table() -> Any:
    import pyarrow.csv as pacsv

    import tolva
    from tolva.engine import parts

    table = pacsv.read_csv(pipeline.data_file(200_000))
    rows = np.random.default_rng(3).permutation(table.num_rows)
    before = parts.PART_LINES
    parts.PART_LINES = 30_000
    try:
        return tolva.analyze(table.take(rows), text="text", **BENCH)
    finally:
        parts.PART_LINES = before


def _frame() -> Any:
    import pandas as pd

    import tolva

    df = pd.read_csv(pipeline.data_file(200_000)).iloc[:60_000]
    df["turn"] = df["turn"] // 3  # ties in time keep the table's order
    df["speaker"] = df["speaker"].astype("category")
    df["team"] = df["conversation"]
    df["conversation"] = df["conversation"].str[1:].astype(int)  # labels that are numbers
    options = dict(BENCH, units=["team", "speaker"], weighted=True)
    return tolva.analyze(df, **options)


CASES: dict[str, Callable[[], Any]] = {
    "demo": _demo,
    "file-with-text": _file,
    "shuffled-table-in-parts": _shuffled_table,
    "frame-with-units": _frame,
}


def outputs(an: Any) -> dict[str, Any]:
    out = {name: getattr(an, name) for name in TABLES}
    out["warnings"] = list(an.warnings)
    out["results"] = json.dumps(an.results(), sort_keys=True, allow_nan=True)
    return out


def compare(old: dict[str, Any], new: dict[str, Any]) -> list[str]:
    import pandas as pd
    import pandas.testing as pdt

    wrong = []
    for name, before in old.items():
        after = new[name]
        try:
            if isinstance(before, pd.DataFrame):
                pdt.assert_frame_equal(before, after, check_exact=True)
            elif isinstance(before, pd.Series):
                pdt.assert_series_equal(before, after, check_exact=True)
            elif before != after:
                raise AssertionError("differs")
        except AssertionError as e:
            wrong.append(f"{name}: {str(e).splitlines()[0] if str(e) else 'differs'}")
    return wrong


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--save", type=Path, metavar="DIR")
    group.add_argument("--compare", type=Path, metavar="DIR")
    ap.add_argument("--only", action="append", default=[], metavar="CASE", choices=list(CASES))
    args = ap.parse_args()
    failed = 0
    for name, run in CASES.items():
        if args.only and name not in args.only:
            continue
        got = outputs(run())
        if args.save:
            args.save.mkdir(parents=True, exist_ok=True)
            with (args.save / f"{name}.pickle").open("wb") as f:
                pickle.dump(got, f)
            print(f"{name}: saved ({len(got['networks'])} units)")
            continue
        with (args.compare / f"{name}.pickle").open("rb") as f:
            old = pickle.load(f)
        wrong = compare(old, got)
        failed += bool(wrong)
        print(f"{name}: " + ("identical" if not wrong else "DIFFERS: " + "; ".join(wrong)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
