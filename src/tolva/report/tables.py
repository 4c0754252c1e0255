"""The report's tables: the CSV files of a result, and the lines analysed."""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from .._batch import csv_rows
from ..model.groups import MANY_GROUPS
from ..summary import Analysed as Analysis
from ..summary import report_rows

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

# The tables the report may write, and what each holds (the page lists them).
TABLES = {
    "unit_points.csv": "each unit (conversation, speaker, group, lines) and its point (dim1, dim2, ...)",
    "networks.csv": "each unit and its network: one column per connection",
    "loadings.csv": "each connection's weight on each dimension",
    "nodes.csv": "each code's position in the space (dim1, dim2, ...), as the space figure draws it",
    "codes.csv": "each code: lines where it occurs, overall and per group; nested codes and duplicates",
    "trajectories.csv": "each unit's fitted path: states, degree, mean speed, median |curvature|",
    "group_tests.csv": "the pairs of groups compared on each dimension",
    "group_omnibus.csv": f"above {MANY_GROUPS} groups, all groups tested at once on each dimension",
    "connection_tests.csv": "every connection of every pair of groups compared: the two means, Welch's t, p, "
    "Benjamini-Hochberg and Holm p, Cohen's d",
    "difference_shown.csv": "for each pair of groups compared, the share of the difference of their mean networks "
    "that the plane and the space show",
    "following.csv": "every pair of speakers of a conversation: best lag, asymmetry, p-values and reading",
    "examples.csv": "with a text column: the example lines of the strongest connections",
}
DATA_FILE = "lines.csv"


def write_tables(an: Analysis, out: Path, data: pd.DataFrame | None) -> None:
    """Every table of the report into the folder `out`; `data`: the lines
    analysed, written as DATA_FILE, or None."""
    tables = {
        "unit_points.csv": an.units.join(an.points),
        "loadings.csv": an.loadings,
        "nodes.csv": an.nodes,
        "codes.csv": an.codes,
        "trajectories.csv": an.trajectories,
        "group_tests.csv": an.group_tests,
        # Written at any count of groups (its header alone up to 12), so the folder's files do not vary.
        "group_omnibus.csv": an.group_omnibus,
        "connection_tests.csv": an.connection_tests,
        "difference_shown.csv": an.difference_shown,
        "following.csv": an.following,
    }
    if an.corpus.has_text:
        tables["examples.csv"] = an.examples
    for name, table in tables.items():
        _write_csv(table.reset_index() if name in ("loadings.csv", "nodes.csv", "codes.csv") else table, out / name)
    _write_networks(an, out / "networks.csv")
    if data is not None:
        _write_csv(data, out / DATA_FILE)


def _write_csv(table: pd.DataFrame, path: Path) -> None:
    """A table as CSV, numbers written to full precision (Arrow's writer: many
    times quicker than pandas' on wide tables of floats)."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped,unused-ignore]

    pacsv.write_csv(pa.Table.from_pandas(table, preserve_index=False), path)


def _write_networks(an: Analysis, path: Path, rows: int | None = None) -> None:
    """The units and their networks as CSV, a run of units at a time (the whole
    table is as large as the networks again), whole-number columns (every
    unweighted network) written as integers.

    Arrow writes the header and each run's unit columns (it knows CSV's
    quoting); the numbers, tens of millions of cells, are formatted by
    `_batch.csv_rows`, many times quicker and without holding the interpreter,
    so that the figures are drawn meanwhile. A run whose labels hold a line
    break (quoted, so not one line a unit) is written by Arrow alone."""
    import io

    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped,unused-ignore]

    values = an.networks.to_numpy()
    names = [str(c) for c in an.networks.columns]
    rows = rows or report_rows(values.shape[1])
    whole = np.ones(values.shape[1], dtype=bool)
    # Unweighted networks count connections (each line's is 0 or 1): whole
    # numbers by construction, and not worth a pass over the table to find so.
    for lo in range(0, len(values) if an.settings.weighted else 0, rows):
        block = values[lo : lo + rows]
        whole &= np.all(block == np.round(block), axis=0) & np.all(np.abs(block) < 2.0**53, axis=0)
    whole_flags = whole.astype(np.uint8)
    plain = pacsv.WriteOptions(include_header=False)
    with path.open("wb") as f:
        for lo in range(0, max(len(values), 1), rows):
            units = pa.Table.from_pandas(an.units.iloc[lo : lo + rows], preserve_index=False)
            block = values[lo : lo + rows]
            if lo == 0:
                header = io.BytesIO()
                pacsv.write_csv(_with_columns(units.slice(0, 0), block[:0], whole, names), header)
                f.write(header.getvalue())
            prefix = io.BytesIO()
            pacsv.write_csv(units, prefix, plain)
            text = prefix.getvalue()
            if text.count(b"\n") == len(block):
                f.write(csv_rows(text, block, whole_flags))
            else:
                table = _with_columns(units, block, whole, names)
                pacsv.write_csv(table, f, plain)  # type: ignore[arg-type,unused-ignore]


def _with_columns(units: pa.Table, block: np.ndarray, whole: np.ndarray, names: list[str]) -> pa.Table:
    """The unit columns and the networks' columns of a run of units, as one table."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    # One table made at once: appending a column copies the schema, which made
    # the header alone quadratic in the connections (6 s at 100 codes).
    arrays = list(units.columns)
    for j in range(len(names)):
        col = np.ascontiguousarray(block[:, j])
        arrays.append(pa.array(col.astype(np.int64) if whole[j] else col))
    return pa.Table.from_arrays(arrays, names=[*units.column_names, *names])
