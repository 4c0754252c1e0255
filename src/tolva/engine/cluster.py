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

import asyncio
import contextlib
import logging
import math
import numbers
import os
import struct
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeVar

import numpy as np
import numpy.typing as npt

from ..errors import ClusterError, InputError, first_line, shown
from ..io import blocks
from ..io.data import Columns, RowNamer
from ..settings import Progress
from . import parts as _parts
from .parts import Part, PartRecipe, Summary, split_table

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    from distributed import Client

IntArray = npt.NDArray[np.int64]
T = TypeVar("T")
INSTALL = "pip install 'tolva[dask]'"
CONNECT_TIMEOUT = 30  # seconds to reach a scheduler, hear it answer and find a worker
CLOSE_TIMEOUT = 2  # seconds given to closing a client that never got going
GRACE = 1  # seconds past a deadline for the answer to come back from Dask's thread
# A scheduler's first message (its comm settings) is a few hundred bytes; a
# server that announces more is not one, and its "length" is not allocated.
HANDSHAKE_BYTES = 1 << 20
# Longer waits are taken as this (four months): Dask waits twice its timeout
# to close a client, and a thread's wait overflows past about 290 years.
LONGEST_WAIT = 1e7


def require_dask() -> None:
    _distributed()


def _distributed() -> Any:
    """dask.distributed (untyped, so held as Any), or a message that says how to install it."""
    try:
        import distributed
    except ImportError:
        raise InputError(f"running on a cluster needs Dask: {INSTALL}") from None
    return distributed


def connect(
    scheduler: str | None, workers: int | None, timeout: float = CONNECT_TIMEOUT
) -> tuple[Client, Callable[[], None]]:
    """A client of the scheduler at `scheduler`, or of a LocalCluster of `workers`
    worker processes started for the run; and what closes them.

    `timeout` (seconds) bounds the whole approach to a scheduler: reaching it,
    its answer, and its first worker. A server that is not a Dask scheduler,
    one that never answers, or a scheduler without workers ends in a
    ClusterError within it (and the client half made is closed)."""
    distributed = _distributed()
    seconds = _timeout(timeout)
    if scheduler is not None:
        client = _Approach(distributed, scheduler, seconds).client()
        return client, client.close
    if workers is None or workers < 1:
        raise InputError(f"--workers must be 1 or more, got {workers}")
    # One thread a worker: a kernel call holds the interpreter lock, so the
    # processes are what runs in parallel.
    cluster = distributed.LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address="127.0.0.1:0",
        silence_logs=logging.CRITICAL,
    )
    client = distributed.Client(cluster, set_as_default=False)

    def close() -> None:
        client.close()
        cluster.close()

    return client, close


def _timeout(value: object) -> float:
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        seconds = float(value)
        if math.isfinite(seconds) and seconds > 0:
            return seconds
    raise InputError(f"the connect timeout must be a positive number of seconds, got {shown(value)}")


class _NotDask(Exception):
    """The server answered with something other than a Dask handshake."""


class _Approach:
    """Reaching a scheduler within one deadline.

    Dask bounds the TCP connect but then waits for the scheduler's handshake
    without end, and takes the first 8 bytes of any answer as a length to
    allocate. So a short probe on a connection of its own first reads the
    handshake's length prefix under the deadline; then the client is made and
    its first worker awaited in a thread, which the caller gives up on at the
    deadline whatever Dask does. The thread closes what it made if it fails or
    is given up on."""

    def __init__(self, distributed: Any, address: str, seconds: float) -> None:
        self.distributed = distributed
        self.address = address
        self.shown = shown(address, 200)
        self.seconds = min(seconds, LONGEST_WAIT)
        self.deadline = time.monotonic() + self.seconds
        self.phase = "connect"  # then "handshake", then "workers"
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.given_up = False
        self.closing = threading.Event()
        self.made: Any = None
        self.error: ClusterError | None = None

    def client(self) -> Client:
        thread = threading.Thread(target=self._run, name="tolva-connect", daemon=True)
        thread.start()
        try:
            if not self.done.wait(self.seconds + GRACE) and self.closing.is_set():
                # It failed in time and is closing what it made: room for that.
                self.done.wait(CLOSE_TIMEOUT + GRACE)
        finally:
            # Past the deadline, or interrupted: what the thread makes after this it closes.
            with self.lock:
                finished = self.done.is_set()
                self.given_up = not finished
        if not finished:
            raise self._late()
        if self.error is not None:
            raise self.error
        made: Client = self.made
        return made

    def _left(self) -> float:
        # Never 0: Dask reads a timeout of 0 as none.
        return max(self.deadline - time.monotonic(), 0.01)

    def _run(self) -> None:
        client: Any = None
        error: ClusterError | None = None
        try:
            security = _security(self.distributed, self.address)
            asyncio.run(self._probe(security.get_connection_args("client")))
            self.phase = "handshake"
            # Made in two steps so that a client whose start fails can still be closed.
            client = self.distributed.Client.__new__(self.distributed.Client)
            client.__init__(self.address, timeout=self._left(), security=security, set_as_default=False)
            self.phase = "workers"
            client.wait_for_workers(1, timeout=self._left())
        except BaseException as e:  # every failure, a cancelled future too, becomes the caller's one line
            error = self._explain(e)
        with self.lock:
            if error is None and not self.given_up:
                self.made = client
                self.done.set()
                return
        if client is not None:
            self.closing.set()
            _close_quietly(client)
        self.error = error
        self.done.set()

    async def _probe(self, connection_args: dict[str, Any]) -> None:
        """Connect (again and again until the deadline, as Dask does: a
        scheduler may be starting) and read the length of the scheduler's
        first message."""
        comm_mod = self.distributed.comm
        scheme, location = comm_mod.parse_address(self.address)
        connector = comm_mod.registry.get_backend(scheme).get_connector()
        pause = 0.01
        while True:
            try:
                comm = await asyncio.wait_for(
                    connector.connect(location, deserialize=False, **connection_args), self._left()
                )
                break
            except comm_mod.core.FatalCommClosedError:
                raise
            except (OSError, TimeoutError):
                if self.deadline - time.monotonic() <= pause:
                    raise
                await asyncio.sleep(pause)
                pause = min(pause * 2, 1.0)
        self.phase = "handshake"
        try:
            stream = getattr(comm, "stream", None)
            if not isinstance(comm, comm_mod.tcp.TCP) or stream is None:
                return  # another transport: its handshake is bounded by the thread's deadline
            # Our own handshake first, so that a scheduler completes its side and logs nothing.
            await asyncio.wait_for(comm.write(comm.handshake_info()), self._left())
            head = await asyncio.wait_for(stream.read_bytes(8), self._left())
            (length,) = struct.unpack("Q", head)
            if length > HANDSHAKE_BYTES:
                try:
                    head += await asyncio.wait_for(stream.read_bytes(72, partial=True), min(0.2, self._left()))
                except (OSError, TimeoutError):
                    pass
                raise _NotDask(shown(head.decode("latin-1"), 40))
        finally:
            comm.abort()

    def _explain(self, e: BaseException) -> ClusterError:
        at = self.shown
        if isinstance(e, _NotDask):
            return ClusterError(f"the server at {at} is not a Dask scheduler: it answered '{e}'")
        if self.phase == "connect":
            # A malformed address fails at once; only a connection is tried until the deadline.
            tried = f" within {self.seconds:g} s" if isinstance(e, (OSError, TimeoutError)) else ""
            return ClusterError(f"cannot reach the Dask scheduler at {at}{tried}: {_cause(e)}")
        if isinstance(e, TimeoutError):
            return self._late()
        if self.phase == "handshake" and isinstance(e, OSError):
            hint = " (one that requires TLS is reached at tls://)" if at.startswith("tcp://") else ""
            return ClusterError(
                f"the server at {at} closed the connection instead of answering as a Dask scheduler{hint}"
            )
        if self.phase == "handshake" and isinstance(e, MemoryError):
            return ClusterError(f"the server at {at} did not answer as a Dask scheduler")
        if isinstance(e, OSError):
            return ClusterError(f"lost the connection to the Dask scheduler at {at}: {_cause(e)}")
        return ClusterError(f"the Dask scheduler at {at} refused the client: {_cause(e)}")

    def _late(self) -> ClusterError:
        at, s = self.shown, self.seconds
        if self.phase == "connect":
            return ClusterError(f"cannot reach the Dask scheduler at {at} within {s:g} s")
        if self.phase == "workers":
            return ClusterError(f"the Dask scheduler at {at} has no workers (waited {s:g} s)")
        return ClusterError(f"the server at {at} did not answer as a Dask scheduler within {s:g} s")


def _security(distributed: Any, address: str) -> Any:
    """The TLS settings the client will use: Dask's security loader if one is
    configured, else the distributed.comm.tls.* settings."""
    import dask.config

    loader = dask.config.get("distributed.client.security-loader", None)
    if loader:
        found = distributed.utils.import_term(loader)({"address": address})
        if found is not None:
            return found
    return distributed.security.Security()


def _close_quietly(client: Any) -> None:
    """Close a client that never got going, briefly and without Dask's log
    lines; left 'closing', its finaliser would wait out the default timeout
    again at exit and print the timeout as an ignored exception."""
    names = ["distributed", "tornado", "asyncio"]
    names += [n for n in logging.root.manager.loggerDict if n.startswith(("distributed.", "tornado."))]
    loggers = [logging.getLogger(n) for n in names]
    levels = [lg.level for lg in loggers]
    for lg in loggers:
        lg.setLevel(logging.CRITICAL + 1)
    try:
        with contextlib.suppress(Exception):  # it is being discarded: its state is forced below
            client.close(timeout=CLOSE_TIMEOUT)
    finally:
        for lg, level in zip(loggers, levels):
            lg.setLevel(level)
    client.status = "closed"


def _cause(e: BaseException) -> str:
    """The innermost system error behind `e` ("Connection refused"), else its first line."""
    seen: BaseException | None = e
    found = None
    chain: set[int] = set()
    while seen is not None and id(seen) not in chain:
        chain.add(id(seen))
        if isinstance(seen, OSError) and seen.strerror:
            found = seen.strerror
        seen = seen.__cause__ or seen.__context__
    if found:
        return found
    return "no answer" if isinstance(e, TimeoutError) and not str(e) else first_line(e)


# --- work done in the workers ------------------------------------------------------------


def _read(block: blocks.Block, columns: Columns, namer: RowNamer) -> pa.Table:
    return blocks.read(block, columns, namer)


def _piece(split: dict[int, blocks.Piece], p: int) -> blocks.Piece:
    return split[p]


def _make_part(pieces: list[blocks.Piece], recipe: PartRecipe) -> Part:
    return recipe(pieces)


def _summary(part: Part) -> Summary:
    return part.summary


def _call(part: Part, work: Callable[..., Any], *args: Any) -> Any:
    return work(part, *args)


def _lines(part: Part) -> int:
    return len(part.lines)


# --- the client's side ---------------------------------------------------------------


class ClusterParts:
    """The parts of a table in a cluster's workers (an executor.PartsExecutor)."""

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
        from ..io.data import read_table

        table, self.source, namer = read_table(data, columns, na_codes)
        recipe = PartRecipe(columns, na_codes, self.source, namer, weighted)
        parts = []
        for piece, rows in split_table(table, columns, namer, part_lines):
            [scattered] = self._client.scatter([[(piece, rows)]])
            parts.append(self.client.submit(_make_part, scattered, recipe))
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
        recipe = PartRecipe(columns, na_codes, self.source, namer, weighted)
        parts = []
        for p, holders in enumerate(plan.holders):
            pieces = [submit(_piece, splits[b], p) for b in holders]
            parts.append(submit(_make_part, pieces, recipe))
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
        work: Callable[..., T],
        *args: Any,
        step: str | None = None,
        report: Progress | None = None,
        each: Callable[[int, T], None] | None = None,
    ) -> list[T]:
        shared = [self._client.scatter(a, broadcast=True) if _large(a) else a for a in args]
        futures = [self.client.submit(_call, p, work, *shared, pure=False) for p in self.parts]
        return self._gather(futures, step, each)

    def ask(self, work: Callable[..., T], questions: dict[int, tuple[Any, ...]]) -> dict[int, T]:
        keys = list(questions)
        futures = [self.client.submit(_call, self.parts[p], work, *questions[p], pure=False) for p in keys]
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
                f"workers died while working on the table ({first_line(e)}); see the workers' logs"
            ) from None
        except (asyncio.CancelledError, concurrent.futures.CancelledError, distributed.client.FutureCancelledError):
            raise ClusterError(
                "the cluster lost part of the table (a worker died holding lines sent from memory, which "
                "cannot be read again; give the data as a file, which can)"
            ) from None
        except (OSError, TimeoutError) as e:
            raise ClusterError(f"the cluster failed: {first_line(e)}") from None
        return out


def _killed() -> type[BaseException]:
    distributed = _distributed()
    found: type[BaseException] = getattr(distributed, "KilledWorker", None) or distributed.scheduler.KilledWorker
    return found


def _large(value: Any) -> bool:
    return isinstance(value, np.ndarray) and value.nbytes > 1 << 20
