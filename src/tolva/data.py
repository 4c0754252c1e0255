"""Coded lines in: reading them from any form an analyst has them in, and checking them.

A table has one row per line of talk: a column per code, a conversation and a
speaker column, and optionally a group (condition), a time that orders each
conversation's lines and the text of the line. It may be a pandas or polars
DataFrame, a pyarrow Table, a CSV or TSV file (the separator, `,` `;` or tab,
is read from the header) or a Parquet file or folder. Everything goes through
Arrow: its multi-threaded CSV reader and Parquet reader do the parsing, and
frames are handed over without copying where their columns allow; only the
columns the analysis names are read.

Every mistake raises InputError with one line naming the column, the value and
the line of the file (or the row of a frame). Codes may be numbers >= 0,
booleans, yes/no or true/false in any case; an empty or missing code is a
mistake unless `na_codes` gives the value to read it as.
"""

from __future__ import annotations

import csv
import difflib
import math
import os
import re
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .errors import InputError

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

SEPARATORS = [",", ";", "\t"]
# How missing values are spelled in cells that otherwise hold yes/no or numbers.
NA_SPELLINGS = ["", "na", "n/a", "nan", "null", "none", "#n/a"]
_NUMBER = r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$"
# Columns a spreadsheet or pandas writes without a name.
_UNNAMED = re.compile(r"^(Unnamed: \d+(_level_\d+)?)?$")


@dataclass
class Lines:
    """Checked coded lines, in the order of the table."""

    source: str  # the file's path, or "the data frame"
    code_names: list[str]
    codes: FloatArray | npt.NDArray[np.bool_]  # lines x codes, finite and >= 0 (bool once only presence matters)
    conversation: IntArray  # per line, an index into conversation_labels
    conversation_labels: list[str]
    speaker: IntArray
    speaker_labels: list[str]
    group: IntArray | None
    group_labels: list[str] | None
    time: FloatArray | None
    text: npt.NDArray[np.object_] | None
    where: Callable[[int], str]  # names row i of the table in a message

    def __len__(self) -> int:
        return int(self.codes.shape[0])


@dataclass
class Columns:
    """Which column plays which part."""

    codes: list[str]
    conversation: str
    speaker: str
    group: str | None = None
    time: str | None = None
    text: str | None = None

    def roles(self) -> list[tuple[str, str]]:
        out = [("code", c) for c in self.codes]
        out += [("conversation", self.conversation), ("speaker", self.speaker)]
        out += [
            (role, name)
            for role, name in (("group", self.group), ("time", self.time), ("text", self.text))
            if name is not None
        ]
        return out


def read_lines(data: Any, columns: Columns, na_codes: float | None = None) -> Lines:
    """Reads the columns of the analysis from `data` and checks them."""
    table, source, where = read_table(data, columns, na_codes)
    return lines_of(table, columns, na_codes, source, where)


def read_table(data: Any, columns: Columns, na_codes: float | None = None) -> tuple[pa.Table, str, RowNamer]:
    """The columns of the analysis as an Arrow table, unchecked, with the name of
    the source and the namer of its rows."""
    check_request(columns, na_codes)
    table, source, where = _arrow_table(data, columns)
    if table.num_rows == 0:
        raise InputError(f"{source} has no lines")
    return table, source, where


def lines_of(
    table: pa.Table, columns: Columns, na_codes: float | None, source: str, where: Callable[[int], str]
) -> Lines:
    """Checks the columns of an Arrow table and turns them into Lines."""
    n = table.num_rows
    codes = np.empty((n, len(columns.codes)), dtype=np.float64)
    # Eight codes' values at a time, into the rows a run at a time: a whole
    # column at a time would write a cache line per line of the table for each
    # code, and all of them at once would hold a second copy of the table.
    for j0 in range(0, len(columns.codes), 8):
        names = columns.codes[j0 : j0 + 8]
        values = [_code_values(table.column(name), name, na_codes, where) for name in names]
        for lo in range(0, n, 4096):
            for j, column in enumerate(values, start=j0):
                codes[lo : lo + 4096, j] = column[lo : lo + 4096]
        del values
    conv, conv_labels = _labels(table.column(columns.conversation), "conversation", columns.conversation, where)
    spk, spk_labels = _labels(table.column(columns.speaker), "speaker", columns.speaker, where)
    group = group_labels = None
    if columns.group is not None:
        group, group_labels = _labels(table.column(columns.group), "group", columns.group, where)
    time = None if columns.time is None else _times(table.column(columns.time), columns.time, where)
    text = None if columns.text is None else _texts(table.column(columns.text), columns.text)
    return Lines(
        source, list(columns.codes), codes, conv, conv_labels, spk, spk_labels, group, group_labels, time, text, where
    )


@dataclass(frozen=True)
class RowNamer:
    """Names row i of a table in a message: its row, or for a CSV file the line of
    the file it starts on. A plain value, so that workers name rows as the
    client would."""

    source: str
    kind: str = "frame"  # "frame", "parquet" or "csv"
    sep: str = ","

    def __call__(self, i: int) -> str:
        if self.kind == "csv":
            return f"{self.source}, line {_csv_line(Path(self.source), self.sep, i)}"
        if self.kind == "parquet":
            return f"{self.source}, row {i}"
        return f"row {i}"


@dataclass(frozen=True)
class PieceNamer:
    """Names row i of a piece of a table by its row in the whole table."""

    whole: RowNamer
    rows: IntArray

    def __call__(self, i: int) -> str:
        return self.whole(int(self.rows[i]))


def check_request(columns: Columns, na_codes: float | None) -> None:
    """The columns and na_codes asked for, checked before anything is read."""
    _check_columns_given(columns)
    if na_codes is not None:
        if (
            isinstance(na_codes, bool)
            or not isinstance(na_codes, (int, float))
            or not math.isfinite(na_codes)
            or na_codes < 0
        ):
            raise InputError(f"na_codes must be a number >= 0 (usually 0) or None, got {na_codes!r}")


def columns_present(available: list[str], columns: Columns, source: str) -> None:
    """Every column asked for is among `available` (else the closest names are given)."""
    _check_present(available, columns, source)


def _check_columns_given(columns: Columns) -> None:
    if not columns.codes:
        raise InputError("codes: name at least one code column")
    for role, name in columns.roles():
        if not isinstance(name, str) or not name:
            raise InputError(f"the {role} column must be given by its name, got {name!r}")
    seen: dict[str, str] = {}
    for role, name in columns.roles():
        if name in seen:
            what = "code" if role == seen[name] == "code" else f"{seen[name]} and {role}"
            raise InputError(f"column '{name}' is given twice ({what})")
        seen[name] = role


# --- from any form to an Arrow table of the needed columns ---------------------------


def _arrow_table(data: Any, columns: Columns) -> tuple[pa.Table, str, RowNamer]:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    needed = [name for _, name in columns.roles()]
    if isinstance(data, (str, os.PathLike)):
        return _read_file(Path(data), columns)
    if isinstance(data, pa.RecordBatch):
        data = pa.Table.from_batches([data])
    if isinstance(data, pa.Table):
        _check_present(data.column_names, columns, "the table")
        for name in needed:
            if data.column_names.count(name) > 1:
                raise InputError(f"the table has two columns named '{name}'")
        return data.select(needed), "the table", RowNamer("the table")
    pd = sys.modules.get("pandas")
    if pd is not None and isinstance(data, pd.DataFrame):
        return _from_pandas(data, columns), "the data frame", RowNamer("the data frame")
    pl = sys.modules.get("polars")
    if pl is not None and isinstance(data, pl.DataFrame):
        _check_present(list(data.columns), columns, "the data frame")
        return data.select(needed).to_arrow(), "the data frame", RowNamer("the data frame")
    raise InputError(
        "data must be a pandas or polars DataFrame, a pyarrow Table, or the path "
        f"of a CSV, TSV or Parquet file or folder; got {type(data).__name__}"
    )


def _from_pandas(df: Any, columns: Columns) -> pa.Table:
    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    if df.columns.duplicated().any():
        dup = str(df.columns[df.columns.duplicated()][0])
        if dup in [name for _, name in columns.roles()]:
            raise InputError(f"the data frame has two columns named '{dup}'")
    labels = {str(c): c for c in df.columns}
    _check_present(list(labels), columns, "the data frame")
    arrays = []
    names = []
    for _, name in columns.roles():
        s = df[labels[name]]
        try:
            arr = pa.Array.from_pandas(s)
        except (pa.ArrowInvalid, pa.ArrowTypeError):
            # An object column of mixed values: judge each by its text.
            arr = pa.Array.from_pandas(s.astype(pd.StringDtype()))
        arrays.append(arr)
        names.append(name)
    return pa.Table.from_arrays(arrays, names=names)


def _check_present(available: list[str], columns: Columns, source: str) -> None:
    present = set(available)
    for role, name in columns.roles():
        if name not in present:
            raise InputError(f"no {role} column '{name}' in {source}; {_closest(name, available)}")


def _closest(name: str, available: list[str]) -> str:
    named = [a for a in available if not _UNNAMED.match(a)]
    near = difflib.get_close_matches(name, named, n=3, cutoff=0.6)
    if not near:
        near = [a for a in named if a.lower() == name.lower()]
    if near:
        return "closest: " + ", ".join(f"'{a}'" for a in near)
    shown = ", ".join(f"'{a}'" for a in named[:12]) + (", ..." if len(named) > 12 else "")
    return f"its columns: {shown}"


def _read_file(path: Path, columns: Columns) -> tuple[pa.Table, str, RowNamer]:
    source = str(path)
    if not path.exists():
        raise InputError(f"cannot read {source}: no such file or folder")
    if path.is_dir() or path.suffix.lower() in (".parquet", ".pq"):
        return _read_parquet(path, columns), source, RowNamer(source, "parquet")
    return _read_csv(path, columns)


def _read_parquet(path: Path, columns: Columns) -> pa.Table:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.dataset as ds  # type: ignore[import-untyped,unused-ignore]

    try:
        dataset = ds.dataset(path, format="parquet")
        available = dataset.schema.names
        _check_present(available, columns, str(path))
        return dataset.to_table(columns=[name for _, name in columns.roles()])
    except (pa.ArrowInvalid, OSError) as e:
        raise InputError(f"cannot read {path} as Parquet: {_first_line(e)}") from None


def _first_line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


def _sniff(path: Path) -> tuple[str, list[str]]:
    """The separator and the column names, from the header row."""
    try:
        with path.open("rb") as f:
            head = f.read(1 << 16)
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror or e}") from None
    text = head.decode("utf-8-sig", errors="replace")
    first = next((line for line in text.splitlines() if line.strip()), None)
    if first is None:
        raise InputError(f"{path} is empty: expected a header row naming the columns")
    if "\ufffd" in first:
        raise InputError(f"{path} is not a UTF-8 text file")

    def fields(sep: str) -> list[str]:
        return next(csv.reader([first], delimiter=sep))

    # The separator that splits the header into the most fields; a .tsv file
    # is read with tabs when its header has any.
    counts = {sep: len(fields(sep)) for sep in SEPARATORS}
    sep = max(SEPARATORS, key=lambda s: counts[s])
    if path.suffix.lower() == ".tsv" and counts["\t"] > 1:
        sep = "\t"
    return sep, [h.strip() for h in fields(sep)]


def _read_csv(path: Path, columns: Columns) -> tuple[pa.Table, str, RowNamer]:
    source = str(path)
    sep, header = csv_header(path, columns)
    table = read_csv_bytes(path, sep, header, columns)
    return table, source, RowNamer(source, "csv", sep)


def csv_header(path: Path, columns: Columns) -> tuple[str, list[str]]:
    """The separator and the column names of a CSV file, checked against the columns."""
    source = str(path)
    if not path.exists():
        raise InputError(f"cannot read {source}: no such file or folder")
    sep, header = _sniff(path)
    _check_present(header, columns, source)
    for name in [name for _, name in columns.roles()]:
        if header.count(name) > 1:
            raise InputError(f"{source}: the header names column '{name}' twice")
    return sep, header


def read_csv_bytes(
    path: Path, sep: str, header: list[str], columns: Columns, start: int = 0, end: int = -1
) -> pa.Table:
    """The rows of a CSV file that start in its bytes [start, end) (the whole file
    by default): a block begins after the first line break at or after `start`
    (at the file's start, after the header) and takes every row that starts
    before `end`, so blocks cut at any bytes read every row once."""
    import io

    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped,unused-ignore]

    source = str(path)
    needed = [name for _, name in columns.roles()]
    as_text = {
        name: pa.string() for name in (columns.conversation, columns.speaker, columns.group, columns.text) if name
    }
    options = {
        "parse_options": pacsv.ParseOptions(delimiter=sep),
        "convert_options": pacsv.ConvertOptions(include_columns=needed, column_types=as_text),
    }
    try:
        if start == 0 and end < 0:
            return pacsv.read_csv(path, read_options=pacsv.ReadOptions(column_names=header, skip_rows=1), **options)
        with path.open("rb") as f:
            data = _block_bytes(f, start, end)
        skip = 1 if start == 0 else 0
        if not data.strip():
            return pa.table({name: pa.array([], type=as_text.get(name, pa.int64())) for name in needed})
        return pacsv.read_csv(
            io.BytesIO(data), read_options=pacsv.ReadOptions(column_names=header, skip_rows=skip), **options
        )
    except pa.ArrowInvalid as e:
        msg = _first_line(e)
        if "UTF8" in msg or "utf8" in msg.lower():
            raise InputError(f"{source} is not a UTF-8 text file") from None
        raise InputError(f"{source} is not a readable table: {msg}") from None
    except OSError as e:
        raise InputError(f"cannot read {source}: {e.strerror or e}") from None


def _block_bytes(f: Any, start: int, end: int) -> bytes:
    """Whole lines from the first line break at or after start - 1 to the first at or after end - 1."""
    if start > 0:
        f.seek(start - 1)
        f.readline()  # the rest of the line that starts before the block
    begin = f.tell()
    if begin >= end:
        return b""
    data: bytes = f.read(end - begin)
    if not data.endswith(b"\n"):
        data += f.readline()
    return data


def _csv_line(path: Path, sep: str, row: int) -> int | str:
    """The line of the file on which data row `row` starts (header = line 1). Only
    called for a message, so it may read the file again."""
    try:
        with path.open(newline="", encoding="utf-8-sig", errors="replace") as f:
            reader = csv.reader(f, delimiter=sep)
            next(reader, None)
            start = reader.line_num + 1
            seen = -1
            for record in reader:
                if record:  # blank lines are no rows
                    seen += 1
                    if seen == row:
                        return start
                start = reader.line_num + 1
    except (OSError, csv.Error):
        pass
    return f"? (row {row})"


# --- columns to arrays -----------------------------------------------------------------


def _plain(col: pa.ChunkedArray) -> pa.ChunkedArray:
    """Dictionary (categorical) and view columns as their plain values."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    t = col.type
    if pa.types.is_dictionary(t):
        col = col.cast(t.value_type)
        t = col.type
    if pa.types.is_large_string(t) or pa.types.is_string_view(t):
        col = col.cast(pa.string())
    return col


def _is_text(t: pa.DataType) -> bool:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    return bool(pa.types.is_string(t))


def _first(mask: npt.NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


def _beyond_float(col: pa.ChunkedArray, name: str, where: Callable[[int], str]) -> None:
    """Refuses the first whole number of an integer column that a float64 does
    not hold exactly."""
    values = np.asarray(col.fill_null(0).to_numpy())
    big = (values > 2**53) | (values < -(2**53))
    if big.any():
        i = _first(big)
        raise InputError(
            f"{where(i)}: code '{name}' is {int(values[i])}, beyond ±2^53 = 9007199254740992 "
            "(the largest whole number a code holds exactly)"
        )


def _code_values(
    col: pa.ChunkedArray, name: str, na_codes: float | None, where: Callable[[int], str]
) -> npt.NDArray[Any]:
    """A code column's values as numbers (float64, or for whole numbers that
    need no conversion their own integer or boolean array), checked."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    col = _plain(col)
    t = col.type
    raw = col
    if (pa.types.is_integer(t) or pa.types.is_boolean(t)) and col.null_count == 0:
        # The usual coding, counts or 0/1 without gaps: one look at the range
        # instead of the checks a float column needs. Negative values take the
        # path below, which names them.
        whole = np.asarray(col.to_numpy())
        if len(whole) == 0 or pa.types.is_boolean(t):
            return whole
        if whole.min() >= 0:
            if whole.max() > 2**53:
                _beyond_float(col, name, where)
            return whole
    if pa.types.is_boolean(t) or pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t):
        try:
            values = col.cast(pa.float64())
        except pa.ArrowInvalid:
            _beyond_float(col, name, where)
            raise
    elif pa.types.is_null(t):
        values = pa.chunked_array([pa.nulls(len(col), pa.float64())])
    elif _is_text(t):
        s = pc.utf8_lower(pc.utf8_trim_whitespace(col))
        na = pc.is_in(s, value_set=pa.array(NA_SPELLINGS))
        yes = pc.is_in(s, value_set=pa.array(["yes", "true"]))
        no = pc.is_in(s, value_set=pa.array(["no", "false"]))
        number = pc.match_substring_regex(s, _NUMBER)
        ok = pc.or_kleene(pc.or_kleene(na, yes), pc.or_kleene(no, number))
        bad = np.asarray(pc.invert(pc.fill_null(ok, True)))
        if bad.any():
            i = _first(bad)
            raise InputError(
                f"{where(i)}: code '{name}' is '{raw[i].as_py()}', not a number "
                "(codes are numbers >= 0, yes/no or true/false)"
            )
        numbers = pc.cast(pc.if_else(number, s, None), pa.float64())
        values = pc.if_else(yes, 1.0, pc.if_else(no, 0.0, numbers))
    else:
        raise InputError(
            f"code '{name}' holds values of type {t}, not numbers (codes are numbers >= 0, yes/no or true/false)"
        )
    out = np.array(values.to_numpy(zero_copy_only=False), dtype=np.float64)  # nulls are NaN
    missing = np.isnan(out)
    if missing.any():
        if na_codes is None:
            raise InputError(
                f"{where(_first(missing))}: code '{name}' has no value (write 0 for an "
                "absent code, or read missing codes as 0: na_codes=0, --na-codes 0)"
            )
        out[missing] = na_codes
    wrong = ~np.isfinite(out) | (out < 0)
    if wrong.any():
        i = _first(wrong)
        raise InputError(f"{where(i)}: code '{name}' is {raw[i].as_py()!r} (codes are finite and not negative)")
    return out


def _labels(col: pa.ChunkedArray, role: str, name: str, where: Callable[[int], str]) -> tuple[IntArray, list[str]]:
    """Ids of the labels in the order they first occur, and the labels as text."""
    encoded = label_text(col, role, name, where).dictionary_encode()
    ids = np.asarray(encoded.indices, dtype=np.int64)
    return ids, [str(v) for v in encoded.dictionary.to_pylist()]


def label_text(col: pa.ChunkedArray | pa.Array, role: str, name: str, where: Callable[[int], str]) -> pa.Array:
    """A column of labels as trimmed text; an empty label is a mistake."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    if isinstance(col, pa.Array):
        col = pa.chunked_array([col])
    col = _plain(col)
    if pa.types.is_floating(col.type):
        # Whole numbers read as floats (a pandas column with gaps) name "3", not "3.0".
        arr = col.to_numpy(zero_copy_only=False)
        whole = np.isfinite(arr) & (np.round(arr) == arr)
        if whole.all():
            col = col.cast(pa.int64())
    if not _is_text(col.type):
        try:
            col = col.cast(pa.string())
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            raise InputError(
                f"the {role} column '{name}' holds values of type {col.type}, which cannot be read as labels"
            ) from None
    s = pc.utf8_trim_whitespace(col)
    empty = np.asarray(pc.fill_null(pc.equal(s, ""), True))
    if empty.any():
        raise InputError(f"{where(_first(empty))}: the {role} column '{name}' is empty")
    return s.combine_chunks()


def _times(col: pa.ChunkedArray, name: str, where: Callable[[int], str]) -> FloatArray:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    col = _plain(col)
    t = col.type
    raw = col
    if pa.types.is_timestamp(t) or pa.types.is_date(t) or pa.types.is_duration(t) or pa.types.is_time(t):
        col = col.cast(pa.int64())
    elif _is_text(t):
        s = pc.utf8_trim_whitespace(col)
        number = np.asarray(pc.fill_null(pc.match_substring_regex(s, _NUMBER), False))
        if not number.all():
            i = _first(~number)
            raise InputError(f"{where(i)}: the time column '{name}' is '{raw[i].as_py() or ''}', not a number")
        col = s
    elif pa.types.is_boolean(t) or not (pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t)):
        raise InputError(f"the time column '{name}' holds values of type {t}, not numbers or times")
    out = np.array(col.cast(pa.float64()).to_numpy(zero_copy_only=False), dtype=np.float64)
    bad = ~np.isfinite(out)
    if bad.any():
        i = _first(bad)
        value = raw[i].as_py()
        shown = "empty" if value is None else f"'{value}', not a finite number"
        raise InputError(f"{where(i)}: the time column '{name}' is {shown}")
    return out


def _texts(col: pa.ChunkedArray, name: str) -> npt.NDArray[np.object_]:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    col = _plain(col)
    if not _is_text(col.type):
        col = col.cast(pa.string())
    col = pc.fill_null(col, "")
    return np.asarray(col.to_numpy(zero_copy_only=False), dtype=object)
