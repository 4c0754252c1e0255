"""Coded lines in: reading them from any form an analyst has them in, and checking them.

A table has one row per line of talk: a column per code, a conversation and a
speaker column, and optionally a group (condition), a time that orders each
conversation's lines and the text of the line. It may be a pandas or polars
DataFrame, a pyarrow Table, a CSV or TSV file (the separator, `,` `;` or tab,
is read from the header) or a Parquet file or folder. Everything goes through
Arrow: its multi-threaded CSV reader and Parquet reader do the parsing, and
frames are handed over without copying where their columns allow; only the
columns the analysis names are read.

A Parquet folder is read as the Parquet files it holds, in its subfolders too
(names starting with "." or "_" left out, as writers of such folders mark
their own files), in the order of their paths. Links to folders are not
followed, so a link back up the tree can neither repeat nor widen what is
read; a link to a file is read, and every file once, however many names lead
to it. Anything else in the folder that is not a Parquet file is a mistake.

Inputs are bounded before work: a Parquet file is sized from its metadata
(rows times the width of each needed column's type, text at its stored size)
and refused before reading if it cannot fit in the memory available; a CSV
header is read to its end, and a cell of any size that fits in memory is read
(the reader's blocks grow to hold the longest line); labels longer than
MAX_LABEL_CHARS and texts longer than MAX_TEXT_CHARS are refused with their
row, before anything is built per label; running out of memory while reading
is one message naming what was too large.

Every mistake raises InputError with one line naming the column, the value and
the line of the file (or the row of a frame). Codes may be numbers >= 0,
booleans, yes/no or true/false in any case; an empty or missing code is a
mistake unless `na_codes` gives the value to read it as.
"""

from __future__ import annotations

import csv
import difflib
import io
import math
import os
import re
import stat
import sys
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import psutil

from ..errors import InputError, first_line, shown
from ..model.lines import UNIT_JOIN, Lines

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
# The longest label (conversation, speaker, group), in characters: a name is
# far shorter, and a longer cell is a column mixed up with another, whose every
# copy in the results (a row per unit, per pair, per example) would cost dearly.
MAX_LABEL_CHARS = 1 << 16
# The longest text of a line: a whole transcript in one cell is read (only the
# example lines are ever copied), a column of binary data is not.
MAX_TEXT_CHARS = 1 << 24
# A header runs to its first line break; one without any for this long is no table.
MAX_HEADER_BYTES = 1 << 28
_CSV_BLOCK = 1 << 20  # the CSV reader's own block size, grown only for a longer line
_MAX_CSV_BLOCK = (1 << 31) - 1  # the largest block the CSV reader takes
# How the CSV reader says that a line, or the header, is longer than its blocks.
_LONGER_THAN_BLOCK = ("straddl", "larger than block size")


# A conversation named by several columns is named by their labels joined
# with this; a label holding it would make two conversations one, and is refused.
JOINED = " / "
# Columns of the units table beside the units' own columns.
UNIT_TABLE_COLUMNS = ("lines", "conversations")


@dataclass
class Columns:
    """Which column plays which part."""

    codes: list[str]
    conversation: str | list[str]
    speaker: str
    group: str | None = None
    time: str | None = None
    text: str | None = None
    # the columns whose combination is a unit (None: the conversation's and the speaker)
    units: list[str] | None = None

    @property
    def conversation_columns(self) -> list[str]:
        return [self.conversation] if isinstance(self.conversation, str) else list(self.conversation)

    @property
    def unit_columns(self) -> list[str]:
        return [*self.conversation_columns, self.speaker] if self.units is None else list(self.units)

    @property
    def own_units(self) -> bool:
        """Whether the units are other than a speaker in a conversation."""
        return self.units is not None and set(self.units) != {*self.conversation_columns, self.speaker}

    def roles(self) -> list[tuple[str, str]]:
        """Each column read, once, with the part it plays (the first, for a
        unit column that also names the conversation, speaker or group)."""
        out = [("code", c) for c in self.codes]
        out += [("conversation", c) for c in self.conversation_columns] + [("speaker", self.speaker)]
        out += [
            (role, name)
            for role, name in (("group", self.group), ("time", self.time), ("text", self.text))
            if name is not None
        ]
        if self.own_units:
            labels = {*self.conversation_columns, self.speaker, self.group}
            out += [("unit", name) for name in dict.fromkeys(self.units or []) if name not in labels]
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
    table: pa.Table,
    columns: Columns,
    na_codes: float | None,
    source: str,
    where: Callable[[int], str],
    presence: bool = False,
) -> Lines:
    """Checks the columns of an Arrow table and turns them into Lines; with
    `presence`, their codes are only whether each is present (> 0)."""
    n = table.num_rows
    codes = np.empty((n, len(columns.codes)), dtype=np.bool_ if presence else np.float64)
    # Eight codes' values at a time, into the rows a run at a time: a whole
    # column at a time would write a cache line per line of the table for each
    # code, and all of them at once would hold a second copy of the table.
    for j0 in range(0, len(columns.codes), 8):
        names = columns.codes[j0 : j0 + 8]
        values = [_code_values(table.column(name), name, na_codes, where) for name in names]
        narrow = np.result_type(*values)
        if presence:
            side = np.empty((len(values), n), dtype=np.bool_)
            for j, column in enumerate(values):
                np.greater(column, 0, out=side[j])
            codes[:, j0 : j0 + len(values)] = side.T
            del side
        elif narrow.itemsize <= 2:
            # Small whole numbers (0/1 codes): side by side in their own width,
            # a fraction of the table, then widened and turned in one pass.
            side = np.empty((len(values), n), dtype=narrow)
            for j, column in enumerate(values):
                side[j] = column
            codes[:, j0 : j0 + len(values)] = side.T
            del side
        else:
            for lo in range(0, n, 4096):
                for j, column in enumerate(values, start=j0):
                    codes[lo : lo + 4096, j] = column[lo : lo + 4096]
        del values
    if len(columns.conversation_columns) == 1:
        name = columns.conversation_columns[0]
        conv, conv_labels = _labels(table.column(name), "conversation", name, where)
    else:
        conv, conv_labels = _ids(conversation_labels(table, columns, where))
    spk, spk_labels = _labels(table.column(columns.speaker), "speaker", columns.speaker, where)
    unit = unit_labels = None
    if columns.own_units:
        unit, unit_labels = _ids(unit_keys(table, columns, where))
    group = group_labels = None
    if columns.group is not None:
        group, group_labels = _labels(table.column(columns.group), "group", columns.group, where)
    time = None if columns.time is None else _times(table.column(columns.time), columns.time, where)
    text = None if columns.text is None else _texts(table.column(columns.text), columns.text, where)
    return Lines(
        source,
        list(columns.codes),
        codes,
        conv,
        conv_labels,
        spk,
        spk_labels,
        group,
        group_labels,
        time,
        text,
        where,
        unit,
        unit_labels,
    )


def conversation_labels(table: pa.Table, columns: Columns, where: Callable[[int], str]) -> pa.Array:
    """Each line's conversation as text: its column's label, or the labels of
    the conversation's columns joined with JOINED."""
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    names = columns.conversation_columns
    texts = [label_text(table.column(name), "conversation", name, where) for name in names]
    if len(texts) == 1:
        return texts[0]
    for name, text in zip(names, texts):
        holds = np.asarray(pc.fill_null(pc.match_substring(text, JOINED), False))
        if holds.any():
            raise InputError(
                f"{where(_first(holds))}: the conversation column '{name}' holds '{shown(text[_first(holds)], 60)}'"
                f", with '{JOINED}', which joins the labels of the conversation's columns (label it otherwise)"
            )
    return pc.binary_join_element_wise(*texts, JOINED)


def unit_keys(table: pa.Table, columns: Columns, where: Callable[[int], str]) -> pa.Array:
    """Each line's unit: the labels of the unit columns joined with UNIT_JOIN."""
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    roles = dict((name, role) for role, name in reversed(columns.roles()))
    texts = [label_text(table.column(name), roles[name], name, where) for name in columns.unit_columns]
    for name, text in zip(columns.unit_columns, texts):
        holds = np.asarray(pc.fill_null(pc.match_substring(text, UNIT_JOIN), False))
        if holds.any():
            raise InputError(f"{where(_first(holds))}: the unit column '{name}' holds a control character")
    return texts[0] if len(texts) == 1 else pc.binary_join_element_wise(*texts, UNIT_JOIN)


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
    for what, names in (("conversation", columns.conversation), ("units", columns.units)):
        if names is None or isinstance(names, str):
            continue
        if not isinstance(names, (list, tuple)) or not names:
            raise InputError(f"{what} must be a column's name or a list of them, got {shown(names, 60)}")
        for name in names:
            if not isinstance(name, str) or not name:
                raise InputError(f"each of the {what} columns must be given by its name, got {shown(name, 60)}")
        twice = [name for k, name in enumerate(names) if name in names[:k]]
        if twice:
            raise InputError(f"{what} names column '{shown(twice[0], 60)}' twice")
    if columns.units is not None:
        labels = {*columns.conversation_columns, columns.speaker, columns.group}
        for name in columns.units:
            if name in UNIT_TABLE_COLUMNS or (name == "group" and columns.group not in (None, "group")):
                raise InputError(
                    f"a unit column may not be called '{name}', a column of the units table of its own "
                    "(rename the column)"
                )
            if name not in labels and name in (*columns.codes, columns.time, columns.text):
                role = "code" if name in columns.codes else "time" if name == columns.time else "text"
                raise InputError(f"column '{shown(name, 60)}' is given twice (the {role} and a unit column)")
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
        return "closest: " + ", ".join(f"'{shown(a, 40)}'" for a in near)
    listed = ", ".join(f"'{shown(a, 40)}'" for a in named[:12]) + (", ..." if len(named) > 12 else "")
    return f"its columns: {listed}"


def _read_file(path: Path, columns: Columns) -> tuple[pa.Table, str, RowNamer]:
    source = str(path)
    if not path.exists():
        raise InputError(f"cannot read {source}: no such file or folder")
    if path.is_dir() or path.suffix.lower() in (".parquet", ".pq"):
        return _read_parquet(path, columns), source, RowNamer(source, "parquet")
    return _read_csv(path, columns)


def _read_parquet(path: Path, columns: Columns) -> pa.Table:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    needed = [name for _, name in columns.roles()]
    files = parquet_files(path)
    rows = 0
    try:
        dataset = parquet_dataset(files)
        _check_present(dataset.schema.names, columns, str(path))
        groups = parquet_row_groups(files, needed)
        rows, nbytes = sum(g.rows for g in groups), sum(g.nbytes for g in groups)
        check_fits(str(path), rows, nbytes)
        return dataset.to_table(columns=needed)
    except MemoryError:
        raise InputError(f"{path} does not fit in memory: {rows:,} rows{memory_note()}") from None
    except (pa.ArrowException, OSError) as e:
        raise InputError(f"cannot read {path} as Parquet: {first_line(e)}") from None


_PARQUET_MAGIC = b"PAR1"
_NOT_READ = (".", "_")  # files and folders a folder's writer keeps for itself


def parquet_files(path: Path) -> list[str]:
    """The Parquet files `path` names, by their absolute paths: the file itself,
    or those a folder holds (see the module's docstring), sorted by path."""
    if not path.is_dir():
        try:
            magic = path.is_file() and _is_parquet(str(path))
        except OSError as e:
            raise InputError(f"cannot read {path}: {e.strerror or e}") from None
        if not magic:
            raise InputError(f"cannot read {path} as Parquet: it is not a Parquet file (it does not start with PAR1)")
        return [os.path.abspath(path)]
    found: list[tuple[str, tuple[int, int]]] = []
    anything = False

    def fail(e: OSError) -> None:
        raise e

    try:
        # Links to folders are listed among the folders and not entered.
        for root, folders, names in os.walk(path, onerror=fail, followlinks=False):
            anything = anything or bool(names)
            folders[:] = [d for d in folders if not d.startswith(_NOT_READ)]
            for name in names:
                file = os.path.abspath(os.path.join(root, name))
                try:
                    st = os.stat(file)  # through a link to a file
                except OSError:
                    continue  # a link to nothing
                if not name.startswith(_NOT_READ) and stat.S_ISREG(st.st_mode):
                    found.append((file, (st.st_dev, st.st_ino)))
        found.sort()
        files: list[str] = []
        seen: set[tuple[int, int]] = set()
        for file, key in found:
            if key not in seen:
                seen.add(key)
                files.append(file)
        parquet = [f for f in files if _is_parquet(f)]
    except OSError as e:
        raise InputError(f"cannot read {e.filename or path}: {e.strerror or e}") from None
    if not anything:
        raise InputError(f"{path} is an empty folder (a folder is read as the Parquet files it holds)")
    if not parquet:
        raise InputError(
            f"{path} holds no Parquet file (a folder is read as the Parquet files it holds; "
            "give a CSV or TSV file by its own path)"
        )
    if len(parquet) < len(files):
        kept = set(parquet)
        other = os.path.relpath(next(f for f in files if f not in kept), os.path.abspath(path))
        raise InputError(
            f"{path} holds {other}, which is not a Parquet file (a folder is read as the Parquet files it holds)"
        )
    return parquet


def _is_parquet(file: str) -> bool:
    with open(file, "rb") as f:
        return f.read(len(_PARQUET_MAGIC)) == _PARQUET_MAGIC


def parquet_dataset(files: list[str]) -> Any:
    """The files as one dataset, its schema that of the first."""
    import pyarrow.dataset as ds  # type: ignore[import-untyped,unused-ignore]

    return ds.dataset(files, format="parquet")


@dataclass(frozen=True)
class RowGroup:
    """A row group of a Parquet file, sized from the file's metadata."""

    path: str
    index: int
    rows: int
    nbytes: int  # the needed columns once read, about


# Bytes a value of each fixed-width Parquet type takes once read.
_WIDTHS = {"BOOLEAN": 1, "INT32": 4, "INT64": 8, "INT96": 12, "FLOAT": 4, "DOUBLE": 8}


def parquet_row_groups(files: list[str], names: Iterable[str]) -> list[RowGroup]:
    """Every row group of the files, with its rows and the size of the named
    columns once read: each value at its type's width, text at its offsets and
    its stored size before compression. Read from the metadata only, so that a
    small file that would expand beyond memory is known before it is read."""
    import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]

    wanted = set(names)
    out = []
    for file in files:
        meta = pq.ParquetFile(file).metadata
        schema = meta.schema
        for g in range(meta.num_row_groups):
            group = meta.row_group(g)
            rows = group.num_rows
            nbytes = 0
            for j in range(group.num_columns):
                chunk = group.column(j)
                path = chunk.path_in_schema
                if path not in wanted and path.split(".")[0] not in wanted:
                    continue
                values = max(rows, chunk.num_values)
                kind = chunk.physical_type
                if kind in _WIDTHS:
                    nbytes += values * _WIDTHS[kind]
                elif kind == "FIXED_LEN_BYTE_ARRAY":
                    nbytes += values * max(1, schema.column(j).length or 1)
                else:  # text: an offset per value and the values
                    nbytes += values * 4 + chunk.total_uncompressed_size
            out.append(RowGroup(file, g, rows, nbytes))
    return out


def available_memory() -> int | None:
    """Bytes of memory this machine has available now, if it says."""
    try:
        return int(psutil.virtual_memory().available)
    except (OSError, RuntimeError, AttributeError):
        return None


def memory_note() -> str:
    have = available_memory()
    return "" if have is None else f" ({amount(have)} of memory available)"


def amount(nbytes: int) -> str:
    """Bytes as a message names them."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6)):
        if nbytes >= scale:
            return f"{nbytes / scale:,.1f} {unit}"
    return f"{nbytes / 1e3:.1f} kB"


def check_fits(what: str, rows: int, nbytes: int) -> None:
    """Refuses, before reading, rows whose columns need more than the memory available."""
    have = available_memory()
    if have is not None and nbytes > have:
        raise InputError(
            f"{what} holds {rows:,} rows, about {amount(nbytes)} once read; "
            f"this machine has {amount(have)} of memory available"
        )


def _sniff(path: Path) -> tuple[str, list[str]]:
    """The separator and the column names, from the header row."""
    try:
        with path.open("rb") as f:
            head = _head(f, path)
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror or e}") from None
    text = head.decode("utf-8-sig", errors="replace")
    first = next((line for line in text.splitlines() if line.strip()), None)
    if first is None:
        raise InputError(f"{path} is empty: expected a header row naming the columns")
    if "\x00" in first:
        if head.startswith((b"\xff\xfe", b"\xfe\xff")):
            raise InputError(f"{path} is UTF-16 text, not UTF-8 (save it as CSV in UTF-8)")
        raise InputError(f"{path} holds NUL bytes: it is not a CSV or TSV text file")
    if "\ufffd" in first:
        raise InputError(f"{path} is not a UTF-8 text file")

    def fields(sep: str) -> list[str]:
        _allow_long_fields()
        return next(csv.reader([first], delimiter=sep))

    # The separator that splits the header into the most fields; a .tsv file
    # is read with tabs when its header has any.
    counts = {sep: len(fields(sep)) for sep in SEPARATORS}
    sep = max(SEPARATORS, key=lambda s: counts[s])
    if path.suffix.lower() == ".tsv" and counts["\t"] > 1:
        sep = "\t"
    return sep, [h.strip() for h in fields(sep)]


def _head(f: Any, path: Path) -> bytes:
    """The file's bytes up to the end of its first line that is not blank,
    however long (and a little beyond), or up to a NUL byte (a binary file
    may hold no line break at all)."""
    head = bytearray()
    started = False  # past the white space before the header
    while True:
        chunk = f.read(1 << 16)
        if not chunk or b"\x00" in chunk:
            return bytes(head + chunk)
        head += chunk
        if not started:
            text = re.search(rb"\S", chunk)
            if text is None:
                continue
            started, chunk = True, chunk[text.start() :]
        if b"\n" in chunk or b"\r" in chunk:
            return bytes(head)
        if len(head) > MAX_HEADER_BYTES:
            raise InputError(
                f"{path}: its first line runs past {MAX_HEADER_BYTES >> 20} MB without a line break "
                "(a table's header names its columns on one line)"
            )


def _allow_long_fields() -> None:
    """Lets Python's CSV reader, which names lines in messages, read a cell of
    any size, as Arrow's reader does (only ever raised, never lowered)."""
    if csv.field_size_limit() < _MAX_CSV_BLOCK:
        csv.field_size_limit(_MAX_CSV_BLOCK)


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
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped,unused-ignore]

    source = str(path)
    needed = [name for _, name in columns.roles()]
    as_text = {
        name: pa.string()
        for name in (*columns.conversation_columns, columns.speaker, columns.group, columns.text, *columns.unit_columns)
        if name
    }
    convert = pacsv.ConvertOptions(include_columns=needed, column_types=as_text)
    whole = start == 0 and end < 0
    skip = 1 if start == 0 else 0
    data = b""
    begin = 0
    size = 0
    try:
        if whole:
            size = path.stat().st_size
        else:
            with path.open("rb") as f:
                begin, data = _block_bytes(f, start, end)
            if not data.strip():
                return pa.table({name: pa.array([], type=as_text.get(name, pa.int64())) for name in needed})
            size = len(data)
        block = 0  # the reader's own
        newlines = False
        while True:
            options = pacsv.ReadOptions(column_names=header, skip_rows=skip, **({"block_size": block} if block else {}))
            try:
                return pacsv.read_csv(
                    path if whole else io.BytesIO(data),
                    read_options=options,
                    parse_options=pacsv.ParseOptions(delimiter=sep, newlines_in_values=newlines),
                    convert_options=convert,
                )
            except pa.ArrowInvalid as e:
                msg = str(e)
                reached = block or _CSV_BLOCK
                if any(m in msg for m in _LONGER_THAN_BLOCK) and reached <= size and reached < _MAX_CSV_BLOCK:
                    # A line longer than a block: read again in blocks that hold it.
                    block = min(reached * 16, size + 1, _MAX_CSV_BLOCK)
                    continue
                if msg.startswith("CSV parse error") and not newlines:
                    # Perhaps a quoted cell holding line breaks across the reader's
                    # blocks, which it reads only when told to look for them.
                    newlines = True
                    continue
                raise
    except MemoryError:
        what = source if whole else f"bytes {begin:,} to {begin + size:,} of {source}"
        raise InputError(f"{what} ({amount(size)} of text) does not fit in memory{memory_note()}") from None
    except pa.ArrowInvalid as e:
        msg = first_line(e)
        if "UTF8" in msg or "utf8" in msg.lower():
            raise InputError(f"{source} is not a UTF-8 text file") from None
        if any(m in msg for m in _LONGER_THAN_BLOCK):
            raise InputError(f"{source} has a line longer than {amount(_MAX_CSV_BLOCK)}, which is not read") from None
        if msg.startswith("CSV parse error"):
            line = _bad_line(path, data if not whole else None, begin, sep, len(header), skip == 1)
            if line is not None:
                raise InputError(
                    f"{source}, line {line[0]}: {line[1]} fields where the header has {len(header)}"
                ) from None
        raise InputError(f"{source} is not a readable table: {shown(msg, 200)}") from None
    except OSError as e:
        raise InputError(f"cannot read {source}: {e.strerror or e}") from None


def _block_bytes(f: Any, start: int, end: int) -> tuple[int, bytes]:
    """Where they begin, and whole lines from the first line break at or after
    start - 1 to the first at or after end - 1."""
    if start > 0:
        f.seek(start - 1)
        f.readline()  # the rest of the line that starts before the block
    begin: int = f.tell()
    if begin >= end:
        return begin, b""
    data: bytes = f.read(end - begin)
    if not data.endswith(b"\n"):
        data += f.readline()
    return begin, data


def _bad_line(path: Path, data: bytes | None, begin: int, sep: str, width: int, header: bool) -> tuple[int, int] | None:
    """The line of the file on which the first row with other than `width`
    fields starts, and its fields: in the whole file, or in a block's `data`
    that begins at byte `begin`. Only called for a message."""
    _allow_long_fields()
    try:
        if data is None:
            text: Any = path.open(newline="", encoding="utf-8-sig", errors="replace")
            first = 1
        else:
            text = io.StringIO(data.decode("utf-8", errors="replace"), newline="")
            first = 1 + _lines_before(path, begin)
        with text:
            reader = csv.reader(text, delimiter=sep)
            if header:
                next(reader, None)
            start = first + reader.line_num
            for record in reader:
                if record and len(record) != width:
                    return start, len(record)
                start = first + reader.line_num
    except (OSError, csv.Error):
        pass
    return None


def _lines_before(path: Path, offset: int) -> int:
    """Line breaks (LF, CRLF or a lone CR, as Python's reader counts them) in the file's first `offset` bytes."""
    count = 0
    carried_cr = False
    with path.open("rb") as f:
        while offset > 0:
            chunk = f.read(min(offset, 1 << 24))
            if not chunk:
                break
            offset -= len(chunk)
            count += chunk.count(b"\n") + chunk.count(b"\r") - chunk.count(b"\r\n")
            if carried_cr and chunk.startswith(b"\n"):
                count -= 1
            carried_cr = chunk.endswith(b"\r")
    return count


def _csv_line(path: Path, sep: str, row: int) -> int | str:
    """The line of the file on which data row `row` starts (header = line 1). Only
    called for a message, so it may read the file again."""
    _allow_long_fields()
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
        if pa.types.is_unsigned_integer(t) or whole.min() >= 0:
            if t.bit_width > 53 and whole.max() > 2**53:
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
    ids, labels = label_ids(col, role, name, where)
    return ids, [str(v) for v in labels.to_pylist()]


def label_ids(
    col: pa.ChunkedArray | pa.Array, role: str, name: str, where: Callable[[int], str]
) -> tuple[IntArray, pa.Array]:
    """Each row's label as an id, numbered in the order the labels first occur,
    and the labels as trimmed text: what label_text and dictionary encoding
    give, with the same checks and messages.

    A column of text, or of text categories, is encoded before it is checked
    and trimmed, so that the checks look at each distinct label once instead
    of at every row: a conversation's label repeats on each of its lines."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    if isinstance(col, pa.ChunkedArray):
        t = col.type
        if pa.types.is_dictionary(t) and col.num_chunks > 1:
            col = pa.table({"labels": col}).unify_dictionaries().column(0)
        col = col.combine_chunks() if col.num_chunks != 1 else col.chunk(0)
    t = col.type
    if pa.types.is_dictionary(t):
        # A categorical's categories need not be in the order of the rows, nor all used.
        in_row_order = False
        values, indices = col.dictionary, col.indices
    elif pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_string_view(t):
        encoded = col.dictionary_encode()
        in_row_order = True
        values, indices = encoded.dictionary, encoded.indices
    else:
        return _encoded(label_text(col, role, name, where))
    if not _is_text(values.type):
        if not (pa.types.is_large_string(values.type) or pa.types.is_string_view(values.type)):
            return _encoded(label_text(col, role, name, where))
        values = values.cast(pa.string())
    rows = np.asarray(indices.fill_null(-1) if indices.null_count else indices, dtype=np.int64)

    def first_row(bad_values: npt.NDArray[np.bool_], or_none: bool) -> int | None:
        """The first row holding one of these values (or, if or_none, no value)."""
        none = or_none and indices.null_count > 0
        if not (none or bad_values.any()):
            return None
        hit = np.append(bad_values, none)[rows]
        return _first(hit) if hit.any() else None

    lengths = pc.utf8_length(values)
    longest = pc.max(lengths).as_py()
    if longest is not None and longest > MAX_LABEL_CHARS:
        too_long = np.asarray(pc.fill_null(pc.greater(lengths, MAX_LABEL_CHARS), False))
        i = first_row(too_long, False)
        if i is not None:
            n = int(lengths[int(rows[i])].as_py())
            raise InputError(
                f"{where(i)}: the {role} label (column '{name}') is {n:,} characters long; "
                f"labels are at most {MAX_LABEL_CHARS:,}"
            )
    trimmed = pc.utf8_trim_whitespace(values)
    empty = np.asarray(pc.fill_null(pc.equal(trimmed, ""), True), dtype=bool)
    i = first_row(empty, True)
    if i is not None:
        raise InputError(f"{where(i)}: the {role} column '{name}' is empty")
    same = trimmed.dictionary_encode()
    labels = same.dictionary
    # Values trimmed alike are one label; distinct values keep their numbers.
    # (No row holds a missing value by now: those were refused as empty.)
    ids = rows if len(labels) == len(values) else np.asarray(same.indices.fill_null(0), dtype=np.int64)[rows]
    if not in_row_order:
        # Number the labels in the order the rows first name them. (Encoded
        # here, the values come in that order, and values trimmed alike are
        # one label, first named where the earliest of them is.)
        firsts = np.asarray(pc.unique(pa.array(ids)), dtype=np.int64)
        if len(firsts) != len(labels) or np.any(firsts != np.arange(len(firsts))):
            renumber = np.empty(len(labels), dtype=np.int64)
            renumber[firsts] = np.arange(len(firsts))
            ids = renumber[ids]
            labels = labels.take(pa.array(firsts))
    return ids, labels


def _encoded(text: pa.Array) -> tuple[IntArray, pa.Array]:
    encoded = text.dictionary_encode()
    return np.asarray(encoded.indices, dtype=np.int64), encoded.dictionary


def _ids(text: pa.Array) -> tuple[IntArray, list[str]]:
    encoded = text.dictionary_encode()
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
    _check_length(col, f"the {role} label (column '{name}')", "labels", MAX_LABEL_CHARS, where)
    s = pc.utf8_trim_whitespace(col)
    empty = np.asarray(pc.fill_null(pc.equal(s, ""), True))
    if empty.any():
        raise InputError(f"{where(_first(empty))}: the {role} column '{name}' is empty")
    return s.combine_chunks()


def _check_length(col: pa.ChunkedArray, what: str, kind: str, limit: int, where: Callable[[int], str]) -> None:
    """Refuses the first value longer than `limit` characters, before anything is made of the values."""
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    lengths = pc.utf8_length(col)
    longest = pc.max(lengths).as_py()
    if longest is not None and longest > limit:
        i = _first(np.asarray(pc.fill_null(pc.greater(lengths, limit), False)))
        n = int(lengths[i].as_py())
        raise InputError(f"{where(i)}: {what} is {n:,} characters long; {kind} are at most {limit:,}")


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


def _texts(col: pa.ChunkedArray, name: str, where: Callable[[int], str]) -> npt.NDArray[np.object_]:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    col = _plain(col)
    if not _is_text(col.type):
        col = col.cast(pa.string())
    _check_length(col, f"the text (column '{name}')", "texts", MAX_TEXT_CHARS, where)
    col = pc.fill_null(col, "")
    return np.asarray(col.to_numpy(zero_copy_only=False), dtype=object)
