"""The analysis on a Dask cluster: the table's parts live in the workers.

The parts of parts.py are built where the lines are read, and stay there: the
client only ever receives what a part answers (counts per code, conversation
and unit, the units' networks and paths, the lag sweeps of their pairs), and
sends the decisions (the kept codes, the space). The steps:

1. Blocks. A CSV file is cut into blocks of BLOCK_BYTES, each read by a
   worker (a block holds the rows that start in its bytes, so cutting at any
   byte reads each row once; a line break inside a quoted field is not
   allowed to cross a block's end: such files go as Parquet). A Parquet file
   or folder is read a row group at a time. A frame or table already in memory
   is cut into parts here and scattered.
2. Each block tells its number of rows and, for each conversation, its first
   row and its lines. The client orders the conversations as the table first
   names them and assigns runs of them to parts (parts.assign_parts), so a
   conversation is never split.
3. Each block splits its rows by part; each part gathers its pieces in block
   order (so its rows keep the table's order) and is built where it lands.
4. The rounds of the analysis ask every part and gather the answers in the
   parts' order, which makes the numbers those of a run in one process.

Dask recomputes what a lost worker held from the blocks, which it can read
again; a part scattered from memory cannot be recomputed, and losing it ends
the run with a ClusterError, as does a task that failed beyond Dask's retries.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import parts as _parts
from .data import Columns, RowNamer, csv_header, label_text, read_csv_bytes
from .errors import ClusterError, InputError
from .parts import Part, Summary, assign_parts, split_table

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    from distributed import Client

IntArray = npt.NDArray[np.int64]
Progress = Callable[[str, int, int], None]

BLOCK_BYTES = 64 << 20  # bytes of a CSV file one worker reads at a time
INSTALL = "pip install 'tolva[dask]'"
CONNECT_TIMEOUT = 15  # seconds to reach a scheduler


def require_dask() -> None:
    _distributed()


def _distributed() -> Any:
    """dask.distributed (untyped, so held as Any), or a message that says how to install it."""
    try:
        import distributed
    except ImportError:
        raise InputError(f"running on a cluster needs Dask: {INSTALL}") from None
    return distributed


def connect(scheduler: str | None, workers: int | None) -> tuple[Client, Callable[[], None]]:
    """A client of the scheduler at `scheduler`, or of a LocalCluster of `workers`
    worker processes started for the run; and what closes them."""
    distributed = _distributed()
    if scheduler is not None:
        try:
            client = distributed.Client(scheduler, timeout=CONNECT_TIMEOUT, set_as_default=False)
        except (OSError, TimeoutError, ValueError, TypeError) as e:
            raise ClusterError(f"cannot reach the Dask scheduler at {scheduler}: {_first_line(e)}") from None
        return client, client.close
    if workers is None or workers < 1:
        raise InputError(f"--workers must be 1 or more, got {workers}")
    # One thread a worker: a kernel call holds the interpreter lock, so the
    # processes are what runs in parallel.
    cluster = distributed.LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=logging.CRITICAL
    )
    client = distributed.Client(cluster, set_as_default=False)

    def close() -> None:
        client.close()
        cluster.close()

    return client, close


def _first_line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


# --- work done in the workers ------------------------------------------------------------


def _read_csv_block(path: str, sep: str, header: list[str], columns: Columns, start: int, end: int) -> pa.Table:
    return _spelled(read_csv_bytes(Path(path), sep, header, columns, start, end), columns)


def _read_row_group(path: str, group: int, columns: Columns) -> pa.Table:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]

    try:
        table = pq.ParquetFile(path).read_row_group(group, columns=[name for _, name in columns.roles()])
    except (pa.ArrowInvalid, OSError) as e:
        raise InputError(f"cannot read {path} as Parquet: {_first_line(e)}") from None
    return _spelled(table, columns)


def _spelled(table: pa.Table, columns: Columns) -> pa.Table:
    """Conversation labels spelled as parts will read them; empty ones stay empty
    for the part to report with the row's place in the file."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.compute as pc  # type: ignore[import-untyped,unused-ignore]

    name = columns.conversation
    col = table.column(name)
    try:
        text = label_text(col, "conversation", name, lambda i: f"row {i}")
    except InputError:
        if not (pa.types.is_string(col.type) or pa.types.is_large_string(col.type)):
            raise
        text = pc.fill_null(pc.utf8_trim_whitespace(col.cast(pa.string())), "").combine_chunks()
    return table.set_column(table.column_names.index(name), name, text)


def _block_summary(table: pa.Table, columns: Columns) -> tuple[int, list[str], IntArray, IntArray]:
    """Rows, and each conversation's label, first row and lines, in order of first row."""
    encoded = table.column(columns.conversation).combine_chunks().dictionary_encode()
    ids = np.asarray(encoded.indices, dtype=np.int64)
    counts = np.bincount(ids, minlength=len(encoded.dictionary))
    first = np.full(len(counts), len(ids), dtype=np.int64)
    np.minimum.at(first, ids, np.arange(len(ids), dtype=np.int64))
    return table.num_rows, [str(v) for v in encoded.dictionary.to_pylist()], first, counts


def _split_block(
    table: pa.Table, columns: Columns, part_of: dict[str, int], row0: int
) -> dict[int, tuple[pa.Table, IntArray]]:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    encoded = table.column(columns.conversation).combine_chunks().dictionary_encode()
    ids = np.asarray(encoded.indices, dtype=np.int64)
    part = np.array([part_of[str(v)] for v in encoded.dictionary.to_pylist()], dtype=np.int64)[ids]
    out = {}
    for p in np.unique(part):
        rows = np.flatnonzero(part == p)
        out[int(p)] = (table.take(pa.array(rows)), rows.astype(np.int64) + row0)
    return out


def _piece(split: dict[int, tuple[pa.Table, IntArray]], p: int) -> tuple[pa.Table, IntArray]:
    return split[p]


def _make_part(
    pieces: list[tuple[pa.Table, IntArray]],
    columns: Columns,
    na_codes: float | None,
    source: str,
    namer: RowNamer,
    weighted: bool,
) -> Part:

    table = _concat([t for t, _ in pieces]) if len(pieces) > 1 else pieces[0][0]
    rows = np.concatenate([r for _, r in pieces])
    return Part(table, rows, columns, na_codes, source, namer, weighted)


def _concat(tables: list[pa.Table]) -> pa.Table:
    """Pieces read by different workers, whose column types were inferred from
    their own rows: ints and floats widen, empty columns take the others' type,
    and a column that is text in some piece is read as text in all (as a reader
    of the whole file would have it)."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    try:
        return pa.concat_tables(tables, promote_options="permissive")
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError):
        names = tables[0].column_names
        mixed = [n for n in names if len({str(t.schema.field(n).type) for t in tables}) > 1]
        as_text = []
        for t in tables:
            for n in mixed:
                t = t.set_column(t.column_names.index(n), n, t.column(n).cast(pa.string()))
            as_text.append(t)
        return pa.concat_tables(as_text, promote_options="permissive")


def _summary(part: Part) -> Summary:
    return part.summary


def _call(part: Part, method: str, *args: Any) -> Any:
    return getattr(part, method)(*args)


def _lines(part: Part) -> int:
    return len(part.lines)


# --- the client's side ---------------------------------------------------------------


class ClusterParts:
    """The parts of a table in a cluster's workers (the interface of parts.LocalParts)."""

    def __init__(
        self,
        client: Client,
        data: Any,
        columns: Columns,
        na_codes: float | None,
        weighted: bool,
        report: Progress,
        part_lines: int | None = None,
        block_bytes: int | None = None,
    ) -> None:
        distributed = _distributed()
        if not isinstance(client, distributed.Client):
            raise InputError(f"client must be a dask.distributed Client, got {type(client).__name__}")
        self.client = client
        self._client: Any = client  # untyped
        self.report = report
        part_lines = part_lines or _parts.PART_LINES
        if isinstance(data, (str, os.PathLike)):
            self.parts = self._from_file(
                Path(data), columns, na_codes, weighted, part_lines, block_bytes or BLOCK_BYTES
            )
        else:
            self.parts = self._from_memory(data, columns, na_codes, weighted, part_lines)

    # Building the parts

    def _from_memory(
        self, data: Any, columns: Columns, na_codes: float | None, weighted: bool, part_lines: int
    ) -> list[Any]:
        from .data import read_table

        table, self.source, namer = read_table(data, columns, na_codes)
        parts = []
        for piece, rows in split_table(table, columns, namer, part_lines):
            [scattered] = self._client.scatter([[(piece, rows)]])
            parts.append(self.client.submit(_make_part, scattered, columns, na_codes, self.source, namer, weighted))
        self._wait(parts, "reading")
        return parts

    def _from_file(
        self, path: Path, columns: Columns, na_codes: float | None, weighted: bool, part_lines: int, block_bytes: int
    ) -> list[Any]:
        from .data import check_request, columns_present

        check_request(columns, na_codes)
        self.source = str(path)
        if not path.exists():
            raise InputError(f"cannot read {path}: no such file or folder")
        submit = self.client.submit
        if path.is_dir() or path.suffix.lower() in (".parquet", ".pq"):
            import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
            import pyarrow.dataset as ds  # type: ignore[import-untyped,unused-ignore]
            import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]

            try:
                dataset = ds.dataset(path, format="parquet")
                columns_present(dataset.schema.names, columns, str(path))
                groups = [(f, g) for f in dataset.files for g in range(pq.ParquetFile(f).num_row_groups)]
            except (pa.ArrowInvalid, OSError) as e:
                raise InputError(f"cannot read {path} as Parquet: {_first_line(e)}") from None
            namer = RowNamer(self.source, "parquet")
            blocks = [submit(_read_row_group, f, g, columns, pure=False) for f, g in groups]
        else:
            sep, header = csv_header(path, columns)
            namer = RowNamer(self.source, "csv", sep)
            size = path.stat().st_size
            cuts = list(range(0, size, block_bytes)) + [size]
            blocks = [
                submit(_read_csv_block, str(path), sep, header, columns, lo, hi, pure=False)
                for lo, hi in zip(cuts[:-1], cuts[1:])
            ]
        summaries = self._gather([submit(_block_summary, b, columns) for b in blocks], "reading")
        rows = np.array([s[0] for s in summaries], dtype=np.int64)
        if rows.sum() == 0:
            raise InputError(f"{self.source} has no lines")
        row0 = np.concatenate(([0], np.cumsum(rows)))
        # Conversations in the order the table first names them.
        first: dict[str, int] = {}
        lines: dict[str, int] = {}
        for b, (_, labels, firsts, counts) in enumerate(summaries):
            for label, f, c in zip(labels, firsts.tolist(), counts.tolist()):
                if label not in first:
                    first[label] = int(row0[b]) + f
                lines[label] = lines.get(label, 0) + c
        order = sorted(first, key=first.__getitem__)
        part_ids = assign_parts(np.array([lines[c] for c in order], dtype=np.int64), part_lines)
        part_of = dict(zip(order, part_ids.tolist()))
        splits = []
        holders: dict[int, list[int]] = {}  # part -> blocks holding some of its lines
        for b, (_, labels, _, _) in enumerate(summaries):
            mine = {c: part_of[c] for c in labels}
            splits.append(submit(_split_block, blocks[b], columns, mine, int(row0[b])))
            for p in sorted(set(mine.values())):
                holders.setdefault(p, []).append(b)
        parts = []
        for p in range(int(part_ids.max()) + 1):
            pieces = [submit(_piece, splits[b], p) for b in holders[p]]
            parts.append(submit(_make_part, pieces, columns, na_codes, self.source, namer, weighted))
        self._wait(parts, "parts")
        return parts

    # Asking the parts

    def summaries(self) -> list[Summary]:
        return self._gather([self.client.submit(_summary, p) for p in self.parts], None)

    def map(
        self,
        method: str,
        *args: Any,
        step: str | None = None,
        report: Progress | None = None,
        each: Callable[[int, Any], None] | None = None,
    ) -> list[Any]:
        shared = [self._client.scatter(a, broadcast=True) if _large(a) else a for a in args]
        futures = [self.client.submit(_call, p, method, *shared, pure=False) for p in self.parts]
        return self._gather(futures, step, each)

    def ask(self, questions: dict[int, tuple[Any, ...]], method: str) -> dict[int, Any]:
        keys = list(questions)
        futures = [self.client.submit(_call, self.parts[p], method, *questions[p], pure=False) for p in keys]
        return dict(zip(keys, self._gather(futures, None)))

    def close(self) -> None:
        for f in self.parts:
            f.release()
        self.parts = []

    # Waiting

    def _wait(self, futures: list[Any], step: str | None) -> None:
        self._gather([self.client.submit(_lines, f) for f in futures], step)

    def _gather(
        self, futures: list[Any], step: str | None, each: Callable[[int, Any], None] | None = None
    ) -> list[Any]:
        """The futures' results in their order, reporting progress as they come;
        with `each`, each result is handed to each(i, result) as it comes and not kept.
        A mistake in the data raised in a worker is raised here as it is; the
        cluster's own failures become one ClusterError."""
        import asyncio
        import concurrent.futures

        distributed = _distributed()
        index = {f.key: i for i, f in enumerate(futures)}
        out: list[Any] = [None] * len(futures)
        try:
            for n, f in enumerate(distributed.as_completed(futures, loop=self._client.loop), 1):
                if each is None:
                    out[index[f.key]] = f.result()
                else:
                    each(index[f.key], f.result())
                f.release()
                if step is not None:
                    self.report(step, n, len(futures))
        except (InputError, MemoryError):
            raise
        except _killed() as e:
            raise ClusterError(
                f"workers died while working on the table ({_first_line(e)}); see the workers' logs"
            ) from None
        except (asyncio.CancelledError, concurrent.futures.CancelledError, distributed.client.FutureCancelledError):
            raise ClusterError(
                "the cluster lost part of the table (a worker died holding lines sent from memory, which "
                "cannot be read again; give the data as a file, which can)"
            ) from None
        except (OSError, TimeoutError) as e:
            raise ClusterError(f"the cluster failed: {_first_line(e)}") from None
        return out


def _killed() -> type[BaseException]:
    distributed = _distributed()
    found: type[BaseException] = getattr(distributed, "KilledWorker", None) or distributed.scheduler.KilledWorker
    return found


def _large(value: Any) -> bool:
    return isinstance(value, np.ndarray) and value.nbytes > 1 << 20
