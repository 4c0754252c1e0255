"""Work spread over this process's threads, answers taken in order.

The kernels release the interpreter lock, so threads of one process share the
work of the parts and of the space's blocks. Bottom layer: it reads nothing of
tolva, so that the model and the engine may both use it.
"""

from __future__ import annotations

import os
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor, wait
from contextlib import contextmanager
from typing import Any

MAX_THREADS = 8  # threads on parts at once, at most


def threads_available() -> int:
    """Threads to work on parts at once: one per processor this process may use."""
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return max(1, min(count or 1, MAX_THREADS))


@contextmanager
def run_pool() -> Iterator[ThreadPoolExecutor | None]:
    """The threads of one run, a thread per processor (None with one): the
    parts and the space work on them in turn, and they end with the run."""
    n = threads_available()
    pool = ThreadPoolExecutor(n, thread_name_prefix="tolva") if n > 1 else None
    try:
        yield pool
    finally:
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)


def in_order(
    pool: ThreadPoolExecutor | None, ahead: int, work: Callable[[int, Any], Any], items: Iterable[Any]
) -> Iterator[tuple[int, Any]]:
    """(i, work(i, item)) for each item, in the items' order, computed by the
    pool's threads with at most `ahead` items queued beyond the one handed
    out, so that answers wait for their turn but memory stays bounded. The
    first failure in the items' order is raised, as one thread would raise
    it, and the work queued after it is dropped. Whichever way it ends, no
    work it handed the pool is still running: the pool may be the run's,
    and outlive what the work wrote into."""
    if pool is None:
        for i, item in enumerate(items):
            yield i, work(i, item)
        return
    queued: deque[tuple[int, Future[Any]]] = deque()
    try:
        for i, item in enumerate(items):
            queued.append((i, pool.submit(work, i, item)))
            if len(queued) > ahead:
                k, f = queued.popleft()
                yield k, f.result()
        while queued:
            k, f = queued.popleft()
            yield k, f.result()
    finally:
        for _, f in queued:
            f.cancel()
        wait([f for _, f in queued])
