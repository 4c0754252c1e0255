"""Coded lines: reading a table of them and checking it before any analysis.

A table has one row per line of talk and one column per field. The analysis
needs a conversation and a speaker for every line, a numeric value per code
(0/1 or counts), optionally a group (condition) and a time that orders the
lines of each conversation. Every mistake in the table or in the choice of
columns raises InputError with a message that names the column, the value and
the line of the file, so the command line can show it as one line.
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt


class InputError(Exception):
    """A mistake in the user's data or options, reported without a traceback."""


@dataclass
class Table:
    """Columns of text values, all of one length, and where each row came from."""

    source: str
    columns: dict[str, list[str]]
    line_numbers: list[int]  # line of the file on which each row starts (header = 1)

    def __len__(self) -> int:
        return len(self.line_numbers)


@dataclass
class Lines:
    """Checked coded lines, in the order of the table."""

    source: str
    code_names: list[str]
    codes: npt.NDArray[np.float64]  # lines x codes, finite and >= 0
    conversation: list[str]
    speaker: list[str]
    group: list[str] | None
    time: npt.NDArray[np.float64] | None
    line_numbers: list[int]


def read_csv(path: str | Path) -> Table:
    """Reads a comma-separated file whose first row names the columns."""
    path = Path(path)
    try:
        # utf-8-sig: spreadsheet programs often start the file with a byte-order mark.
        with path.open(newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if header is None:
                raise InputError(f"{path} is empty: expected a header row naming the columns")
            header = [h.strip() for h in header]
            _check_header(header, path)
            columns: dict[str, list[str]] = {h: [] for h in header}
            line_numbers: list[int] = []
            start = reader.line_num + 1
            for row in reader:
                if not row or all(not cell.strip() for cell in row):
                    start = reader.line_num + 1
                    continue  # blank lines carry nothing
                if len(row) != len(header):
                    raise InputError(f"{path}, line {start}: {len(row)} fields, but the header "
                                     f"names {len(header)} columns")
                for name, cell in zip(header, row):
                    columns[name].append(cell.strip())
                line_numbers.append(start)
                start = reader.line_num + 1
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise InputError(f"{path} is not a UTF-8 text file") from None
    except csv.Error as e:
        raise InputError(f"{path} is not a readable CSV file: {e}") from None
    if not line_numbers:
        raise InputError(f"{path} has a header but no lines")
    return Table(str(path), columns, line_numbers)


def _check_header(header: list[str], path: Path) -> None:
    seen: set[str] = set()
    for i, name in enumerate(header, start=1):
        if not name:
            raise InputError(f"{path}: column {i} of the header has no name")
        if name in seen:
            raise InputError(f"{path}: the header names column '{name}' twice")
        seen.add(name)


def write_csv(table: Table, path: str | Path) -> None:
    names = list(table.columns)
    with Path(path).open("w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(names)
        for i in range(len(table)):
            writer.writerow([table.columns[n][i] for n in names])


def split_names(values: list[str]) -> list[str]:
    """Column names given as separate arguments, comma-separated, or both."""
    return [name.strip() for v in values for name in v.split(",") if name.strip()]


def lines_from_table(table: Table, codes: list[str], unit: str, conversation: str,
                     group: str | None = None, time: str | None = None) -> Lines:
    """Picks and checks the columns of the analysis."""
    if not codes:
        raise InputError("--codes: name at least one code column")
    roles = [("--codes", c) for c in codes] + [("--unit", unit), ("--conversation", conversation)]
    if group is not None:
        roles.append(("--group", group))
    if time is not None:
        roles.append(("--time", time))
    used: dict[str, str] = {}
    for option, name in roles:
        if name not in table.columns:
            known = ", ".join(table.columns)
            raise InputError(f"{option}: {table.source} has no column '{name}' "
                             f"(its columns: {known})")
        if name in used:
            raise InputError(f"column '{name}' is given twice ({used[name]} and {option})")
        used[name] = option

    values = np.empty((len(table), len(codes)), dtype=np.float64)
    for j, name in enumerate(codes):
        for i, cell in enumerate(table.columns[name]):
            values[i, j] = _code_value(cell, name, table, i)

    return Lines(
        source=table.source,
        code_names=list(codes),
        codes=values,
        conversation=_labels(table, conversation, "--conversation"),
        speaker=_labels(table, unit, "--unit"),
        group=None if group is None else _labels(table, group, "--group"),
        time=None if time is None else _times(table, time),
        line_numbers=list(table.line_numbers),
    )


def _where(table: Table, i: int) -> str:
    return f"{table.source}, line {table.line_numbers[i]}"


def _code_value(cell: str, name: str, table: Table, i: int) -> float:
    if not cell:
        raise InputError(f"{_where(table, i)}: code '{name}' is empty (write 0 for an absent code)")
    try:
        x = float(cell)
    except ValueError:
        raise InputError(f"{_where(table, i)}: code '{name}' is '{cell}', not a number "
                         "(codes are 0/1 or counts)") from None
    if not math.isfinite(x) or x < 0:
        raise InputError(f"{_where(table, i)}: code '{name}' is '{cell}' "
                         "(codes are finite and not negative)")
    return x


def _labels(table: Table, name: str, option: str) -> list[str]:
    cells = table.columns[name]
    for i, cell in enumerate(cells):
        if not cell:
            raise InputError(f"{_where(table, i)}: {option} column '{name}' is empty")
    return list(cells)


def _times(table: Table, name: str) -> npt.NDArray[np.float64]:
    cells = table.columns[name]
    out = np.empty(len(cells), dtype=np.float64)
    for i, cell in enumerate(cells):
        try:
            out[i] = float(cell)
        except ValueError:
            raise InputError(f"{_where(table, i)}: --time column '{name}' is '{cell}', "
                             "not a number") from None
        if not math.isfinite(out[i]):
            raise InputError(f"{_where(table, i)}: --time column '{name}' is '{cell}', "
                             "not a finite number")
    return out
