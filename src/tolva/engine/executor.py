"""What the analysis asks of the parts of a table, wherever they are.

Both executors, the local one (parts.LocalParts: this process's threads) and
the Dask one (cluster.ClusterParts: a cluster's workers), hold the parts and
run a step on them. A step is a function of a part and the step's arguments
(`Part.networks`, `Part.paths`, ...), passed as itself, so that a reader, a
type checker or a tool can follow it from the round that asks to the part
that answers.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Protocol, TypeVar

from ..settings import Progress
from .parts import Summary

T = TypeVar("T")


class PartsExecutor(Protocol):
    """The parts of one table and the means to work on them."""

    source: str  # the table as messages name it

    def summaries(self) -> list[Summary]:
        """What each part told when it was built, in the parts' order."""
        ...

    def map(
        self,
        work: Callable[..., T],
        *args: Any,
        step: str | None = None,
        report: Progress | None = None,
        each: Callable[[int, T], None] | None = None,
    ) -> list[T]:
        """work(part, *args) for every part, answers in the parts' order; or,
        with `each`, each answer handed to each(part, answer) as it comes and
        not kept. `step` names the work in `report`'s progress."""
        ...

    def ask(self, work: Callable[..., T], questions: dict[int, tuple[Any, ...]]) -> dict[int, T]:
        """work(part, *args) for some parts, args given per part."""
        ...

    def close(self) -> None:
        """Releases the parts (and what holds them: threads, files, workers' memory)."""
        ...
