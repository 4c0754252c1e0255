"""The table in parts: runs of whole conversations, each worked on by itself.

Everything the analysis computes line by line happens inside a part, and a
part holds whole conversations, so every unit's lines, windows, states and path
and every pair of units of one conversation lie in one part. What leaves a
part is small: counts per code, per conversation and per unit, each unit's
network and path, the lag sweeps of its pairs of units. Merged in the parts'
order these are the same numbers, to the bit, as those of one part holding the
whole table, because conversations, units and lines keep their order:

- conversations come in the order in which the table first names them, and a
  part is a run of them in that order, its rows in the table's order;
- so a part numbers its conversations and units as the whole table would,
  less the conversations and units of the parts before it.

A Part is built once and answered several times: its summary (what the codes
decision and the units need), its networks (once the kept codes are known),
its paths and sweeps (once the space is known) and its example lines. In one
process the parts are a list; on a cluster (cluster.py) they stay in the
workers' memory and only these answers travel.
"""

from __future__ import annotations

import os
import shutil
import sys
import weakref
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np
import numpy.typing as npt

from .._batch import cooccurrence as count_cooccurrence
from .._batch import nesting_from_counts
from ..errors import InputError
from ..io import blocks
from ..io.blocks import assign_parts
from ..io.data import (
    Columns,
    PieceNamer,
    RowNamer,
    label_ids,
    label_text,
    lines_of,
    memory_note,
    parquet_files,
    parquet_row_groups,
)
from ..model.examples import connection_lines, window_at
from ..model.following import Sweeps, lead_test, pair_sweeps
from ..model.lines import Lines
from ..model.space import SpaceModel
from ..model.trajectories import Paths, fit_trajectories
from ..model.units import Layout, lay_out
from ..model.windows import Windows
from ..settings import Progress
from ..threads import in_order, threads_available

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
T = TypeVar("T")

SPILL_BYTES = 512 << 20  # files larger than this are read in blocks, their parts kept on disk
SPILL_IN_FLIGHT = 2  # blocks or parts of such a file worked on at once (a block read takes some 400 MB)
_ROW = "__tolva_row__"  # a spilled piece's rows in the whole table
PART_LINES = 250_000  # lines of a part, about: a part ends with the conversation that crosses the mark


@dataclass
class Summary:
    """What a part tells before anything is decided."""

    lines: int
    conversation_labels: list[str]
    conversation_lengths: IntArray
    unit_conversation: IntArray  # into this part's conversations
    unit_speaker: list[str]
    unit_group: list[str] | None
    unit_lines: IntArray
    unit_key: list[str] | None  # the analyst's unit of each, when units= gives them
    cooccurrence: IntArray  # codes x codes: lines with both present (the diagonal: lines with the code)
    group_code_lines: dict[str, IntArray]  # group -> lines where each code occurs
    group_first_row: dict[str, int]  # group -> its first row in the whole table


@dataclass
class Example:
    """A line shown for a connection, with the lines of its window."""

    conversation: str
    speaker: str
    group: str | None
    turn: int
    text: str
    window: list[tuple[int, str, str]]  # turn, speaker and text of each line of the window


class Part:
    """Whole conversations of the table, in the table's order, and the work on them."""

    def __init__(
        self,
        table: pa.Table,
        rows: IntArray,
        columns: Columns,
        na_codes: float | None,
        source: str,
        namer: RowNamer,
        weighted: bool,
    ) -> None:
        self.rows = rows
        # Unweighted, only presence matters from here on: a byte a cell instead of eight.
        self.lines: Lines = lines_of(table, columns, na_codes, source, PieceNamer(namer, rows), not weighted)
        self.layout: Layout = lay_out(self.lines)
        lines = self.lines
        present = lines.codes if lines.codes.dtype == np.bool_ else lines.codes > 0
        # Counts of lines as products of 0/1 matrices in single precision:
        # every partial sum is a whole number below 2^24, so exact in any order.
        exact = len(lines) < 1 << 24
        ones = present.astype(np.float32) if exact else None
        # Only the co-occurrence counts are kept: they add up over parts (nesting_of).
        if ones is not None:
            cooccurrence = (ones.T @ ones).astype(np.int64)
        else:
            cooccurrence = count_cooccurrence(np.asarray(present, dtype=np.float64))
        group_code_lines: dict[str, IntArray] = {}
        group_first_row: dict[str, int] = {}
        if lines.group is not None and lines.group_labels is not None:
            for g, label in enumerate(lines.group_labels):
                mine = lines.group == g
                if ones is not None:
                    group_code_lines[label] = (mine.astype(np.float32) @ ones).astype(np.int64)
                else:
                    group_code_lines[label] = present[mine].sum(axis=0).astype(np.int64)
                group_first_row[label] = int(rows[int(np.argmax(mine))])
        del ones
        lay = self.layout
        self.summary = Summary(
            lines=len(lines),
            conversation_labels=list(lines.conversation_labels),
            conversation_lengths=lay.conversation_lengths,
            unit_conversation=lay.unit_conversation,
            unit_speaker=[lines.speaker_labels[s] for s in lay.unit_speaker],
            unit_group=(
                None
                if lay.unit_group is None or lines.group_labels is None
                else [lines.group_labels[g] for g in lay.unit_group]
            ),
            unit_lines=lay.unit_lines,
            unit_key=(
                None
                if lay.unit_key is None or lines.unit_labels is None
                else [lines.unit_labels[k] for k in lay.unit_key]
            ),
            cooccurrence=cooccurrence,
            group_code_lines=group_code_lines,
            group_first_row=group_first_row,
        )

    def networks(self, kept: list[int], window: int, weighted: bool) -> FloatArray:
        return Windows(self.lines, self.layout, kept, window, weighted).unit_networks()

    def paths(
        self,
        kept: list[int],
        window: int,
        weighted: bool,
        space: SpaceModel,
        alpha: float,
        max_degree: int,
        max_lag: int,
    ) -> tuple[Paths, Sweeps]:
        """Each unit's path and the lag sweeps of the pairs of units of each
        conversation, numbered within the part."""
        windows = Windows(self.lines, self.layout, kept, window, weighted)
        trajectories = fit_trajectories(windows, space, alpha, max_degree, _quiet)
        sweeps = pair_sweeps(self.layout.unit_conversation, self.summary.unit_speaker, trajectories, max_lag, _quiet)
        return trajectories, sweeps

    def leads(
        self,
        kept: list[int],
        window: int,
        weighted: bool,
        pairs: IntArray,
        keys: IntArray,
        max_lag: int,
        max_surrogates: int,
        seed: int,
    ) -> dict[str, Any]:
        """The following test of these pairs of units (numbered within the part),
        each drawing its surrogates from the streams of its key."""
        lay = self.layout
        codes = self.lines.codes[lay.order][:, kept]
        x = codes.astype(np.float64) if weighted or codes.dtype == np.bool_ else (codes > 0).astype(np.float64)
        return lead_test(
            x,
            lay.conversation_starts,
            lay.unit,
            lay.unit_conversation,
            pairs,
            keys,
            window,
            weighted,
            max_lag,
            max_surrogates,
            seed,
        )

    def example_firsts(self, targets: list[tuple[int, int, str | None]], window: int) -> list[IntArray]:
        """For each (code a, code b, group or None): the first line making the
        connection in each conversation where one does (positions in
        conversation order, so in the order of their conversations)."""
        lay, lines = self.layout, self.lines
        out = []
        for a, b, group in targets:
            made = connection_lines(lines, lay, a, b, window)
            if group is not None:
                labels = lines.group_labels or []
                if group not in labels or lines.group is None:
                    made[:] = False
                else:
                    made &= lines.group[lay.order] == labels.index(group)
            positions = np.flatnonzero(made)
            _, first = np.unique(lay.conversation[positions], return_index=True)
            out.append(positions[first].astype(np.int64))
        return out

    def example_lines(self, positions: list[int], window: int) -> list[Example]:
        """The lines at these positions (conversation order), each with its window."""
        lay, lines = self.layout, self.lines
        out = []
        for pos in positions:
            row = int(lay.order[pos])
            turn = int(lay.turn[pos])
            conversation = lines.conversation_labels[lay.conversation[pos]]
            text = "" if lines.text is None else str(lines.text[row])
            out.append(
                Example(
                    conversation=conversation,
                    speaker=lines.speaker_labels[lines.speaker[row]],
                    group=None
                    if lines.group is None or lines.group_labels is None
                    else lines.group_labels[lines.group[row]],
                    turn=turn,
                    text=text,
                    window=window_at(lines, lay, pos, window),
                )
            )
        return out


@dataclass(frozen=True)
class PartRecipe:
    """How each part of one table is made from its pieces, whichever executor
    holds it: the pieces joined in block order, then read into lines."""

    columns: Columns
    na_codes: float | None
    source: str
    namer: RowNamer
    weighted: bool

    def __call__(self, pieces: list[blocks.Piece]) -> Part:
        table, rows = blocks.join(pieces)
        return Part(table, rows, self.columns, self.na_codes, self.source, self.namer, self.weighted)


def _size(path: Path, columns: Columns) -> int:
    """Bytes of a CSV file, or of the needed columns of a Parquet file or
    folder once read, judged from its metadata by its rows and their types (a
    few MB of repeated values on disk may stand for hundreds of millions of
    rows). The folder's files are those the reader takes, each once."""
    try:
        if path.is_dir() or path.suffix.lower() in (".parquet", ".pq"):
            files = parquet_files(path)
            return sum(g.nbytes for g in parquet_row_groups(files, [name for _, name in columns.roles()]))
        return path.stat().st_size
    except Exception:  # not readable, or not Parquet: the reader names the problem
        return 0


def release_memory() -> None:
    """Hands freed memory back to the system: Arrow's allocator keeps freed
    blocks for reuse, and so does the C library's for the many mid-sized
    arrays of the parts' answers; either would count against the run's peak."""
    import ctypes
    import ctypes.util

    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    pa.default_memory_pool().release_unused()
    name = ctypes.util.find_library("c")
    if name and sys.platform.startswith("linux"):
        try:
            ctypes.CDLL(name).malloc_trim(0)
        except (OSError, AttributeError):
            pass  # not the GNU C library


def _quiet(step: str, done: int, total: int) -> None:
    pass


# --- the whole table in parts, in one process ---------------------------------------


def split_table(
    table: pa.Table,
    columns: Columns,
    namer: RowNamer,
    part_lines: int = PART_LINES,
    pool: ThreadPoolExecutor | None = None,
) -> Iterator[tuple[pa.Table, IntArray]]:
    """The table as parts of whole conversations of about part_lines lines, each
    with the rows of the whole table it holds; made one at a time. The label
    columns are read on the pool's threads, if given."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    # Labels are read once for the whole table, so that every part spells them
    # alike; Arrow reads the columns side by side, and the first mistake in
    # the order below is the one raised.
    roles = [
        (role, name)
        for role, name in (
            *(("conversation", name) for name in columns.conversation_columns),
            ("speaker", columns.speaker),
            ("group", columns.group),
        )
        if name is not None
    ]

    joined = len(columns.conversation_columns) > 1

    def read(role_name: tuple[str, str]) -> pa.Array:
        role, name = role_name
        if joined and role == "conversation":
            # joined with the other conversation columns as text (blocks.conversations)
            return label_text(table.column(name), role, name, namer)
        # As categories, which the parts read a label at a time rather than a row at a time.
        ids, labels = label_ids(table.column(name), role, name, namer)
        return pa.DictionaryArray.from_arrays(pa.array(ids, pa.int32()), labels)

    labels = list(pool.map(read, roles) if pool is not None else map(read, roles))
    for (_, name), text in zip(roles, labels):
        table = table.set_column(table.column_names.index(name), name, text)
    key = blocks.conversations(table, columns) if joined else labels[0]
    conv = np.asarray(key.indices)
    part_of_conv = assign_parts(np.bincount(conv), part_lines)
    part = part_of_conv[conv]
    order = np.arange(len(part)) if np.all(part[1:] >= part[:-1]) else np.argsort(part, kind="stable")
    bounds = np.concatenate(([0], np.cumsum(np.bincount(part))))
    for p in range(len(bounds) - 1):
        rows = order[bounds[p] : bounds[p + 1]].astype(np.int64)
        # A table kept in conversation order (the usual case) needs no copy.
        if rows[-1] - rows[0] == len(rows) - 1:
            yield table.slice(int(rows[0]), len(rows)), rows
        else:
            yield table.take(pa.array(rows)), rows


# --- the parts' summaries merged -------------------------------------------------------


@dataclass
class Corpus:
    """The lines of the whole table, as far as the result needs them: counts and labels."""

    source: str
    code_names: list[str]
    n_lines: int
    conversation_labels: list[str]
    speaker_labels: list[str]
    group_labels: list[str] | None  # None: no group column
    has_text: bool
    code_lines: IntArray  # lines where each code occurs
    group_code_lines: dict[str, IntArray]
    cooccurrence: IntArray

    def __len__(self) -> int:
        return self.n_lines

    def names(self, codes: list[int]) -> list[str]:
        """The names of these codes (indices into code_names), in their order."""
        return [self.code_names[k] for k in codes]

    @property
    def has_groups(self) -> bool:
        return self.group_labels is not None


@dataclass
class Units:
    """Units (speakers in conversations) of the whole table, in order."""

    unit_conversation: IntArray  # into Corpus.conversation_labels
    unit_speaker: IntArray  # into Corpus.speaker_labels
    unit_group: IntArray | None  # into Corpus.group_labels
    unit_lines: IntArray
    conversation_lengths: IntArray
    unit_offsets: IntArray = field(default_factory=lambda: np.zeros(1, dtype=np.int64))  # first unit of each part
    conversation_offsets: IntArray = field(default_factory=lambda: np.zeros(1, dtype=np.int64))
    # The analyst's units, when units= gives them: each speaker in a
    # conversation's unit (an index into unit_keys, numbered in the order of
    # their first lines), and each unit's key.
    analyst_unit: IntArray | None = None
    unit_keys: list[str] | None = None

    @property
    def n_units(self) -> int:
        return len(self.unit_lines)

    @property
    def n_analyst_units(self) -> int:
        return self.n_units if self.unit_keys is None else len(self.unit_keys)


def merge(summaries: list[Summary], source: str, code_names: list[str], has_text: bool) -> tuple[Corpus, Units]:
    if not summaries:
        raise InputError(f"{source} has no lines")
    has_groups = summaries[0].unit_group is not None
    group_labels: list[str] | None = None
    if has_groups:
        first: dict[str, int] = {}
        for s in summaries:
            for g, row in s.group_first_row.items():
                first[g] = min(row, first.get(g, row))
        group_labels = sorted(first, key=first.__getitem__)
    speaker_ids: dict[str, int] = {}
    conv_labels: list[str] = []
    unit_conv, unit_spk, unit_grp, unit_lines, conv_lengths = [], [], [], [], []
    unit_offsets, conv_offsets = [0], [0]
    own_units = summaries[0].unit_key is not None
    unit_ids: dict[str, int] = {}
    analyst_unit = []
    n_codes = len(code_names)
    cooc = np.zeros((n_codes, n_codes), dtype=np.int64)
    group_code_lines = {g: np.zeros(n_codes, dtype=np.int64) for g in group_labels or []}
    group_ids = {g: k for k, g in enumerate(group_labels or [])}
    for s in summaries:
        unit_conv.append(s.unit_conversation + len(conv_labels))
        unit_spk.append(np.fromiter((speaker_ids.setdefault(x, len(speaker_ids)) for x in s.unit_speaker), np.int64))
        if s.unit_group is not None:
            unit_grp.append(np.fromiter((group_ids[g] for g in s.unit_group), np.int64, len(s.unit_group)))
        unit_lines.append(s.unit_lines)
        if s.unit_key is not None:
            keys = s.unit_key
            analyst_unit.append(np.fromiter((unit_ids.setdefault(k, len(unit_ids)) for k in keys), np.int64, len(keys)))
        conv_lengths.append(s.conversation_lengths)
        conv_labels += s.conversation_labels
        unit_offsets.append(unit_offsets[-1] + len(s.unit_lines))
        conv_offsets.append(len(conv_labels))
        cooc += s.cooccurrence
        for g, counts in s.group_code_lines.items():
            group_code_lines[g] += counts
    corpus = Corpus(
        source=source,
        code_names=list(code_names),
        n_lines=sum(s.lines for s in summaries),
        conversation_labels=conv_labels,
        speaker_labels=list(speaker_ids),
        group_labels=group_labels,
        has_text=has_text,
        code_lines=np.asarray(np.diagonal(cooc), dtype=np.int64).copy(),
        group_code_lines=group_code_lines,
        cooccurrence=cooc,
    )
    units = Units(
        unit_conversation=np.concatenate(unit_conv).astype(np.int64),
        unit_speaker=np.concatenate(unit_spk).astype(np.int64),
        unit_group=np.concatenate(unit_grp).astype(np.int64) if has_groups else None,
        unit_lines=np.concatenate(unit_lines).astype(np.int64),
        conversation_lengths=np.concatenate(conv_lengths).astype(np.int64),
        unit_offsets=np.asarray(unit_offsets, dtype=np.int64),
        conversation_offsets=np.asarray(conv_offsets, dtype=np.int64),
        analyst_unit=np.concatenate(analyst_unit).astype(np.int64) if own_units else None,
        unit_keys=list(unit_ids) if own_units else None,
    )
    return corpus, units


@dataclass
class Nesting:
    """Nested and duplicate codes, from the codes' co-occurrence counts."""

    cooccurrence: IntArray
    pairs: IntArray  # k x 2: (sub, parent)
    containment: FloatArray
    duplicates: IntArray  # d x 2: (i, j), i < j


def nesting_of(cooccurrence: IntArray, threshold: float, min_rows: int) -> Nesting:
    """What `nesting.nesting_candidates` finds on lines with these co-occurrence
    counts: the counts are all its rules look at, and they add up over parts."""
    r = nesting_from_counts(np.ascontiguousarray(cooccurrence, dtype=np.int64), threshold, min_rows)
    return Nesting(r["cooccurrence"], r["pairs"], r["containment"], r["duplicates"])


class PathsGatherer:
    """The parts' paths and sweeps as they come (in any order), numbered over the
    whole table: each part's paths are copied into room for the whole table as
    soon as the parts before it are in, so that no part's are held twice."""

    def __init__(self, units: Units, n_lines: int, max_degree: int) -> None:
        self.units = units
        self.paths = Paths.room(units.n_units, n_lines, max_degree)
        self.waiting: dict[int, Paths] = {}
        self.sweeps: dict[int, Sweeps] = {}
        self.next = 0

    def __call__(self, p: int, answer: tuple[Paths, Sweeps]) -> None:
        self.waiting[p], self.sweeps[p] = answer
        while self.next in self.waiting:
            self.paths.put(int(self.units.unit_offsets[self.next]), self.waiting.pop(self.next))
            self.next += 1

    def result(self) -> tuple[Paths, Sweeps]:
        parts = [self.sweeps[p] for p in range(len(self.sweeps))]
        self.sweeps.clear()
        return self.paths.filled(), Sweeps.concat(parts, self.units.unit_offsets, self.units.conversation_offsets)


class LocalParts:
    """The parts of a table in this process, built and worked on by a thread per
    processor (the kernels release the interpreter lock), answers taken in the
    parts' order.

    A file larger than SPILL_BYTES is not read whole: it is read in blocks
    (blocks.py), twice (the conversations' labels first, to plan the parts;
    then every column, each block's rows written to the folder of their part),
    and each part, once built, is kept on disk and read back for each round,
    so that only a few parts (SPILL_IN_FLIGHT) are in memory at a time."""

    def __init__(
        self,
        data: object,
        columns: Columns,
        na_codes: float | None,
        weighted: bool,
        report: Progress,
        part_lines: int | None = None,
        threads: int | None = None,
        pool: ThreadPoolExecutor | None = None,
    ) -> None:
        """`pool`: the run's threads, `threads` of them (by default one per
        processor); without it the parts start threads of their own, which
        close() ends."""
        from ..io.data import read_table

        self.parts: list[Part] = []
        self.spilled: list[Path] = []
        self.folder: Path | None = None
        part_lines = part_lines or PART_LINES
        self.threads = threads or threads_available()
        self._own_pool = pool is None
        if pool is None and self.threads > 1:
            pool = ThreadPoolExecutor(self.threads, thread_name_prefix="tolva-part")
        self.pool = pool
        self.ahead = self.threads  # items queued beyond the one handed out
        self._remove_folder: Callable[[], Any] | None = None
        if isinstance(data, (str, os.PathLike)):
            self.source = str(data)
        else:
            self.source = "the table" if type(data).__module__.startswith("pyarrow") else "the data frame"
        total = 0
        if isinstance(data, (str, os.PathLike)) and _size(Path(data), columns) > SPILL_BYTES:
            # A large file is read because it does not fit: blocks and parts in
            # flight are bounded in number, whatever the processors.
            self.ahead = max(0, min(self.threads, SPILL_IN_FLIGHT) - 1)
            try:
                self._spill(Path(data), columns, na_codes, weighted, report, part_lines)
            except MemoryError:
                self.close()
                raise InputError(
                    f"{data} is read a block at a time, and still a block or a part of "
                    f"{part_lines:,} lines does not fit in memory{memory_note()}"
                ) from None
            except BaseException:
                self.close()
                raise
            return
        try:
            table, self.source, namer = read_table(data, columns, na_codes)
            total = table.num_rows
            done = 0

            recipe = PartRecipe(columns, na_codes, self.source, namer, weighted)

            def build(i: int, piece: blocks.Piece) -> Part:
                return recipe([piece])

            pieces = split_table(table, columns, namer, part_lines, self.pool)
            for _, part in in_order(self.pool, self.ahead, build, pieces):
                self.parts.append(part)
                done += part.summary.lines
                report("reading", done, total)
            del table
        except MemoryError:
            self.close()
            lines = f" ({total:,} lines)" if total else ""
            raise InputError(f"{self.source}{lines} does not fit in memory{memory_note()}") from None
        except BaseException:
            self.close()
            raise
        release_memory()
        self._summaries = [p.summary for p in self.parts]

    def _spill(
        self, path: Path, columns: Columns, na_codes: float | None, weighted: bool, report: Progress, part_lines: int
    ) -> None:
        import tempfile

        self.source = str(path)
        extents, namer = blocks.file_blocks(path, columns, na_codes, blocks.BLOCK_BYTES)
        labels = Columns(codes=[], conversation=columns.conversation, speaker=columns.speaker)
        summaries = []

        def summarize(b: int, extent: blocks.Block) -> blocks.BlockSummary:
            return blocks.summarize(blocks.read(extent, labels, namer), columns)

        for b, summary in in_order(self.pool, self.ahead, summarize, extents):
            summaries.append(summary)
            report("reading", b + 1, len(extents))
        plan = blocks.plan(summaries, part_lines, self.source)
        recipe = PartRecipe(columns, na_codes, self.source, namer, weighted)
        try:
            self._keep(extents, plan, recipe, report)
        except OSError as e:
            where = self.folder or tempfile.gettempdir()
            raise InputError(
                f"cannot keep the parts of {path} in {where}: {e.strerror or e} (set TMPDIR to a folder "
                "with room for about 250 bytes a line)"
            ) from None

    def _keep(
        self,
        extents: list[blocks.Block],
        plan: blocks.Plan,
        recipe: PartRecipe,
        report: Progress,
    ) -> None:
        """Each block's rows written to their parts' folder, then each part built once and kept on disk."""
        import pickle
        import tempfile

        import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

        folder = self.folder = Path(tempfile.mkdtemp(prefix="tolva-parts-"))
        # Removed at the latest when the interpreter exits (after the pool's
        # threads have stopped writing into it), should close() be cut short.
        self._remove_folder = weakref.finalize(self, shutil.rmtree, str(folder), True)

        def write_pieces(b: int, extent: blocks.Block) -> None:
            columns = recipe.columns
            split = blocks.split(
                blocks.read(extent, columns, recipe.namer), columns, plan.part_of[b], int(plan.row0[b])
            )
            for p, (piece, rows) in split.items():
                with pa.OSFile(str(folder / f"{p}-{b}.arrow"), "wb") as sink:
                    piece = piece.append_column(_ROW, pa.array(rows))
                    with pa.ipc.new_file(sink, piece.schema) as writer:
                        writer.write_table(piece)

        for b, _ in in_order(self.pool, self.ahead, write_pieces, extents):
            report("parts", b + 1, 2 * len(extents))

        def keep(p: int, holders: list[int]) -> tuple[Summary, Path]:
            pieces = []
            for b in holders:
                file = folder / f"{p}-{b}.arrow"
                with pa.memory_map(str(file)) as source:
                    piece = pa.ipc.open_file(source).read_all()
                rows = np.asarray(piece.column(_ROW), dtype=np.int64)
                pieces.append((piece.drop_columns([_ROW]), rows))
                file.unlink()
            part = recipe(pieces)
            del pieces
            file = folder / f"part-{p}.pickle"
            with file.open("wb") as f:
                pickle.dump(part, f, protocol=pickle.HIGHEST_PROTOCOL)
            return part.summary, file

        self._summaries = []
        for p, (summary, file) in in_order(self.pool, self.ahead, keep, plan.holders):
            self._summaries.append(summary)
            self.spilled.append(file)
            report("parts", len(extents) + (p + 1) * len(extents) // len(plan.holders), 2 * len(extents))
        release_memory()

    def _part(self, p: int) -> Part:
        if not self.spilled:
            return self.parts[p]
        import pickle

        with self.spilled[p].open("rb") as f:
            part: Part = pickle.load(f)
        return part

    def __len__(self) -> int:
        return len(self.spilled) or len(self.parts)

    def summaries(self) -> list[Summary]:
        return self._summaries

    def map(
        self,
        work: Callable[..., T],
        *args: Any,
        step: str | None = None,
        report: Progress | None = None,
        each: Callable[[int, T], None] | None = None,
    ) -> list[T]:
        """Each part's answer to work(part, *args), in the parts' order; or, with
        `each`, each answer handed to each(part, answer) as it comes and not kept."""
        out = []

        def on_part(i: int, _: object) -> T:
            return work(self._part(i), *args)

        for i, answer in in_order(self.pool, self.ahead, on_part, range(len(self))):
            if each is None:
                out.append(answer)
            else:
                each(i, answer)
            if step is not None and report is not None:
                report(step, i + 1, len(self))
        return out

    def ask(self, work: Callable[..., T], questions: dict[int, tuple[Any, ...]]) -> dict[int, T]:
        """Some parts' answers to work(part, *args), args given per part."""
        return {p: work(self._part(p), *args) for p, args in questions.items()}

    def close(self) -> None:
        try:
            if self.pool is not None and self._own_pool:
                self.pool.shutdown(wait=True, cancel_futures=True)
            self.pool = None
        finally:
            self.parts = []
            self.spilled = []
            if self._remove_folder is not None:
                self._remove_folder()
            self.folder = None
