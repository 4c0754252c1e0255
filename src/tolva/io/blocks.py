"""A file read in blocks, and its rows routed to parts of whole conversations.

A file too large to hold, or read by many workers, is read a block at a time:
a CSV file in blocks of bytes (a block holds the rows that start in its
bytes, so blocks cut anywhere read each row once; a line break inside a
quoted field must not cross a block's end), a Parquet file or folder a row
group at a time. Each block tells its rows and, for each conversation, the
first row and the lines it holds; `plan` orders the conversations as the
table first names them and assigns runs of them to parts (assign_parts),
so a conversation is never split; `split` cuts a block into its pieces of each
part, which `join` puts together in block order (so a part's rows keep the
table's order).

A Parquet file is sized from its metadata before any of it is read: each row
group must fit in memory, and so must what the analysis keeps of every line
(LINE_BYTES), however many row groups hold them.

These are plain functions of plain values: cluster.py runs them in a
cluster's workers, parts.py in this process.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from ..errors import InputError, first_line
from . import data
from .data import (
    JOINED,
    Columns,
    RowNamer,
    amount,
    check_fits,
    check_request,
    columns_present,
    csv_header,
    label_text,
    memory_note,
    parquet_dataset,
    parquet_files,
    parquet_row_groups,
    read_csv_bytes,
)

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

IntArray = npt.NDArray[np.int64]

BLOCK_BYTES = 64 << 20  # bytes of a CSV file read at a time
# Bytes each line keeps in this process however the file is read: its state's
# two coordinates and its turn, gathered for the whole table.
LINE_BYTES = 24


@dataclass(frozen=True)
class Block:
    """Where a block's rows are: bytes [start, end) of a CSV file, or a row group of a Parquet file."""

    path: str
    start: int = 0
    end: int = 0
    group: int = -1  # the row group of a Parquet file; -1 for a CSV block
    sep: str = ","
    header: tuple[str, ...] = ()
    row0: int = 0  # a row group's first row in the whole table (a CSV block's is known only once read)


def file_blocks(path: Path, columns: Columns, na_codes: float | None, block_bytes: int) -> tuple[list[Block], RowNamer]:
    """The blocks of a CSV or Parquet file or folder, after checking the request and the header."""
    check_request(columns, na_codes)
    source = str(path)
    if not path.exists():
        raise InputError(f"cannot read {path}: no such file or folder")
    if path.is_dir() or path.suffix.lower() in (".parquet", ".pq"):
        import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

        files = parquet_files(path)
        try:
            columns_present(parquet_dataset(files).schema.names, columns, source)
            groups = parquet_row_groups(files, [name for _, name in columns.roles()])
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"cannot read {path} as Parquet: {first_line(e)}") from None
        rows = sum(g.rows for g in groups)
        have = data.available_memory()
        if have is not None and rows * LINE_BYTES > have:
            raise InputError(
                f"{source} holds {rows:,} rows, and the analysis keeps {LINE_BYTES} bytes a line: about "
                f"{amount(rows * LINE_BYTES)}; this machine has {amount(have)} of memory available"
            )
        blocks = []
        row0 = 0
        for g in groups:
            # Read a row group at a time: each must fit, whatever the whole.
            check_fits(f"{g.path}, row group {g.index},", g.rows, g.nbytes)
            blocks.append(Block(g.path, group=g.index, row0=row0))
            row0 += g.rows
        return blocks, RowNamer(source, "parquet")
    sep, header = csv_header(path, columns)
    size = path.stat().st_size
    cuts = [*range(0, size, block_bytes), size]
    blocks = [Block(source, lo, hi, sep=sep, header=tuple(header)) for lo, hi in zip(cuts[:-1], cuts[1:])]
    return blocks, RowNamer(source, "csv", sep)


def read(block: Block, columns: Columns, namer: RowNamer) -> pa.Table:
    """The block's rows, conversation labels spelled as parts will read them."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]

    wanted = [name for _, name in columns.roles()]
    if block.group >= 0:
        try:
            table = pq.ParquetFile(block.path).read_row_group(block.group, columns=wanted)
        except MemoryError:
            raise InputError(f"{block.path}, row group {block.group}, does not fit in memory{memory_note()}") from None
        except (pa.ArrowException, OSError) as e:
            raise InputError(f"cannot read {block.path} as Parquet: {first_line(e)}") from None
        # A file of a folder without one of the columns: its cells are missing,
        # as a reader of the whole folder has them.
        for name in wanted:
            if name not in table.column_names:
                table = table.append_column(name, pa.nulls(table.num_rows))
        table = table.select(wanted)
    else:
        table = read_csv_bytes(Path(block.path), block.sep, list(block.header), columns, block.start, block.end)
    return _spelled(table, columns, lambda i: namer(block.row0 + i))


def _spelled(table: pa.Table, columns: Columns, where: Callable[[int], str]) -> pa.Table:
    """Conversation labels spelled as parts will read them; empty ones in a text
    column stay empty for the part to report with the row's place in the file
    (a CSV block's first row is not known yet)."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    for name in columns.conversation_columns:
        col = table.column(name)
        try:
            text = label_text(col, "conversation", name, where)
        except InputError:
            if not (pa.types.is_string(col.type) or pa.types.is_large_string(col.type)):
                raise
            text = pc.fill_null(pc.utf8_trim_whitespace(col.cast(pa.string())), "").combine_chunks()
        table = table.set_column(table.column_names.index(name), name, text)
    return table


def conversations(table: pa.Table, columns: Columns) -> pa.DictionaryArray:
    """Each row's conversation, of a table whose conversation columns are
    spelled: the labels the parts will give them."""
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    names = columns.conversation_columns
    if len(names) == 1:
        key = table.column(names[0]).combine_chunks()
    else:
        key = pc.binary_join_element_wise(*(table.column(name) for name in names), JOINED).combine_chunks()
    return key.dictionary_encode()


@dataclass
class BlockSummary:
    rows: int
    labels: list[str]  # conversations, in order of first row
    first: IntArray  # each one's first row in the block
    lines: IntArray  # each one's lines in the block


def summarize(table: pa.Table, columns: Columns) -> BlockSummary:
    encoded = conversations(table, columns)
    ids = np.asarray(encoded.indices, dtype=np.int64)
    counts = np.bincount(ids, minlength=len(encoded.dictionary))
    first = np.full(len(counts), len(ids), dtype=np.int64)
    np.minimum.at(first, ids, np.arange(len(ids), dtype=np.int64))
    return BlockSummary(table.num_rows, [str(v) for v in encoded.dictionary.to_pylist()], first, counts)


@dataclass
class Plan:
    row0: IntArray  # first row of each block in the whole table, then the number of rows
    part_of: list[dict[str, int]]  # per block: the part of each of its conversations
    holders: list[list[int]]  # per part: the blocks holding some of its lines, in order


def plan(summaries: list[BlockSummary], part_lines: int, source: str) -> Plan:
    """Parts of whole conversations, in the order the table first names them."""
    rows = np.array([s.rows for s in summaries], dtype=np.int64)
    if rows.sum() == 0:
        raise InputError(f"{source} has no lines")
    row0 = np.concatenate(([0], np.cumsum(rows))).astype(np.int64)
    first: dict[str, int] = {}
    lines: dict[str, int] = {}
    for b, s in enumerate(summaries):
        for label, f, c in zip(s.labels, s.first.tolist(), s.lines.tolist()):
            if label not in first:
                first[label] = int(row0[b]) + f
            lines[label] = lines.get(label, 0) + c
    order = sorted(first, key=first.__getitem__)
    part_ids = assign_parts(np.array([lines[c] for c in order], dtype=np.int64), part_lines)
    part_of = dict(zip(order, part_ids.tolist()))
    per_block = [{c: part_of[c] for c in s.labels} for s in summaries]
    holders: list[list[int]] = [[] for _ in range(int(part_ids.max()) + 1)]
    for b, mine in enumerate(per_block):
        for p in sorted(set(mine.values())):
            holders[p].append(b)
    return Plan(row0, per_block, holders)


Piece = tuple["pa.Table", IntArray]  # rows of one part from one block, and their rows in the whole table


def split(table: pa.Table, columns: Columns, part_of: dict[str, int], row0: int) -> dict[int, Piece]:
    """A block's rows by part."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    encoded = conversations(table, columns)
    ids = np.asarray(encoded.indices, dtype=np.int64)
    part = np.array([part_of[str(v)] for v in encoded.dictionary.to_pylist()], dtype=np.int64)[ids]
    out = {}
    for p in np.unique(part):
        rows = np.flatnonzero(part == p)
        out[int(p)] = (table.take(pa.array(rows)), rows.astype(np.int64) + row0)
    return out


def join(pieces: list[Piece]) -> Piece:
    """A part's pieces from its blocks, in block order.

    The blocks' column types were inferred from their own rows: ints and
    floats widen, empty columns take the others' type, and a column that is
    text in some piece is read as text in all (as a reader of the whole file
    would have it)."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    rows = np.concatenate([r for _, r in pieces])
    tables = [t for t, _ in pieces]
    if len(tables) == 1:
        return tables[0], rows
    try:
        return pa.concat_tables(tables, promote_options="permissive"), rows
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        names = tables[0].column_names
        mixed = [n for n in names if len({str(t.schema.field(n).type) for t in tables}) > 1]
        as_text = []
        for t in tables:
            for n in mixed:
                t = t.set_column(t.column_names.index(n), n, t.column(n).cast(pa.string()))
            as_text.append(t)
        return pa.concat_tables(as_text, promote_options="permissive"), rows


def assign_parts(conversation_lines: IntArray, part_lines: int) -> IntArray:
    """The part of each conversation (in order): a part takes the conversations
    that start below its multiple of part_lines, so it holds about part_lines
    lines, more where its last conversation runs past the mark."""
    ends = np.cumsum(conversation_lines)
    starts = ends - conversation_lines
    raw = starts // max(1, part_lines)
    _, part = np.unique(raw, return_inverse=True)
    return np.asarray(part, dtype=np.int64).ravel()
