"""The analysis on a Dask cluster: the table's parts live in the workers.

The parts of parts.py are built where the lines are read, and stay there: the
client only ever receives what a part answers (counts per code, conversation
and unit, the units' networks and paths, the lag sweeps of their pairs), and
sends the decisions (the kept codes, the space). The steps:

1. Blocks (blocks.py). Each worker reads blocks of the file: a CSV file in
   blocks of bytes, a Parquet file or folder a row group at a time. A frame
   or table already in memory is cut into parts here and scattered.
2. Each block tells its rows and its conversations; the client orders the
   conversations as the table first names them and assigns runs of them to
   parts, so a conversation is never split.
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

from . import blocks
from . import parts as _parts
from .data import Columns, RowNamer
from .errors import ClusterError, InputError
from .parts import Part, Summary, split_table

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    from distributed import Client

IntArray = npt.NDArray[np.int64]
Progress = Callable[[str, int, int], None]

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


def _read(block: blocks.Block, columns: Columns, namer: RowNamer) -> pa.Table:
    return blocks.read(block, columns, namer)


def _piece(split: dict[int, blocks.Piece], p: int) -> blocks.Piece:
    return split[p]


def _make_part(
    pieces: list[blocks.Piece],
    columns: Columns,
    na_codes: float | None,
    source: str,
    namer: RowNamer,
    weighted: bool,
) -> Part:
    table, rows = blocks.join(pieces)
    return Part(table, rows, columns, na_codes, source, namer, weighted)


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
            # The workers open the file by this name, wherever they run.
            self.parts = self._from_file(
                Path(os.path.abspath(data)), columns, na_codes, weighted, part_lines, block_bytes or blocks.BLOCK_BYTES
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
        self.source = str(path)
        extents, namer = blocks.file_blocks(path, columns, na_codes, block_bytes)
        submit = self.client.submit
        read = [submit(_read, b, columns, namer, pure=False) for b in extents]
        summaries = self._gather([submit(blocks.summarize, b, columns) for b in read], "reading")
        plan = blocks.plan(summaries, part_lines, self.source)
        splits = [submit(blocks.split, read[b], columns, plan.part_of[b], int(plan.row0[b])) for b in range(len(read))]
        parts = []
        for p, holders in enumerate(plan.holders):
            pieces = [submit(_piece, splits[b], p) for b in holders]
            parts.append(submit(_make_part, pieces, columns, na_codes, self.source, namer, weighted))
        # Dask keeps how to make the blocks again (a lost part is rebuilt from
        # them) but drops their tables once the parts are built.
        del read, splits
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
