"""The space of the units: their networks as points in a plane.

Networks are put on the unit sphere (`normalization.normalize_networks`), so
that talkative speakers do not dominate, centred (each connection's mean
subtracted) and projected on the two leading right singular vectors. The SVD leaves the
sign of each axis open; each is turned so that its largest loading is
positive, which makes the plane the same from run to run.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from . import _batch

FloatArray = npt.NDArray[np.float64]
DIMENSIONS = 2
DISTANCE_SAMPLE = 5000  # units the distance correlation compares at most
DISTANCE_SEED = 0
# Units normalised and centred at a time: a block that stays in the processor's
# cache, and is small enough for the allocator to reuse rather than take fresh
# pages from the system each time, takes half the time of one of 65,536.
BLOCK_UNITS = 4096
T = TypeVar("T")


@dataclass
class Space:
    networks: FloatArray | None  # every unit's network (None where the space only projects)
    members: npt.NDArray[np.intp] | None  # the rows of `networks` in the space, in order (None: all)
    column_means: FloatArray
    axes: FloatArray  # connections x 2
    explained: FloatArray  # share of variance of each dimension
    points: FloatArray  # units in the space x 2

    def normalized(self, units: npt.NDArray[np.intp] | slice | None = None) -> FloatArray:
        """The normalised networks of these units of the space (positions in
        `points`; all by default). Formed when asked for: the whole table of
        them is not kept, as it is as large as the networks."""
        assert self.networks is not None
        chosen = np.arange(len(self.points))[slice(None) if units is None else units]
        rows = chosen if self.members is None else self.members[chosen]
        return _batch.normalize_networks(self.networks[rows])

    def spans(self) -> list[slice]:
        """The blocks of units of the space."""
        n = len(self.points)
        return [slice(lo, min(lo + BLOCK_UNITS, n)) for lo in range(0, n, BLOCK_UNITS)]

    def blocks(self) -> Iterator[tuple[slice, FloatArray]]:
        """The normalised networks of the units of the space, a block at a time."""
        for units in self.spans():
            yield units, self.normalized(units)

    def map_blocks(self, work: Callable[[slice, FloatArray], T]) -> Iterator[T]:
        """work(units, normalised networks) for every block, handed out in the
        blocks' order, computed on a thread per processor (the kernels and
        NumPy let the interpreter go) a few blocks ahead: the caller adds the
        answers up in that order as they come, which gives the bits of one
        thread and holds no more than a few answers at a time."""
        from .parts import in_order, threads_available

        spans = self.spans()
        threads = min(threads_available(), len(spans))
        pool = ThreadPoolExecutor(threads, thread_name_prefix="tolva-space") if threads > 1 else None
        try:
            for _, answer in in_order(pool, threads, lambda _, units: work(units, self.normalized(units)), spans):
                yield answer
        finally:
            if pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)

    def project(self, rows: FloatArray) -> FloatArray:
        """Networks (or states) of the same connections as points of the plane."""
        # einsum sums each row's products in one fixed order, so a state's point
        # does not depend on which rows share the call (a BLAS product's does).
        out: FloatArray = np.einsum("ij,jk->ik", _batch.normalize_networks(rows) - self.column_means, self.axes)
        return out

    def distance_correlation(self, max_units: int = DISTANCE_SAMPLE) -> float:
        """How much of the networks' distance structure the plane keeps.

        Its cost and memory grow with the square of the units (80,000 units
        would need some 50 GB), so above `max_units` it is measured on a
        seeded sample of that many units, the same on every run: over the
        12 million pairs of 5,000 units, a sample's value lies within about
        0.01 of the value over all units."""
        n = len(self.points)
        # The batch module's copy of the kernel lets other threads run meanwhile.
        if n <= max_units:
            return float(_batch.dist_dist_correlation(self.normalized(), self.points))
        rows = np.sort(np.random.default_rng(DISTANCE_SEED).choice(n, max_units, replace=False))
        return float(_batch.dist_dist_correlation(self.normalized(rows), self.points[rows]))


def fit_space(networks: FloatArray, rows: npt.NDArray[np.bool_] | None = None) -> Space:
    """The space of the networks (of the rows where `rows` is True, if given).

    The normalised, centred networks are formed a block of units at a time,
    for their means, for X'X and for the points: only the networks
    themselves are held whole."""
    members = None if rows is None else np.flatnonzero(rows)
    n = len(networks) if members is None else len(members)
    k = networks.shape[1]
    space = Space(networks, members, np.zeros(k), np.zeros((k, DIMENSIONS)), np.zeros(DIMENSIONS), np.empty((n, 0)))
    total_sum = np.zeros(k)
    for block_sum in space.map_blocks(lambda _, block: block.sum(axis=0)):
        total_sum += block_sum
    space.column_means = total_sum / max(n, 1)

    def sums_of_squares(_: slice, block: FloatArray) -> tuple[FloatArray, float]:
        centered = block - space.column_means
        return centered.T @ centered, float(np.sum(centered**2))

    gram = np.zeros((k, k))
    total = 0.0
    for block_gram, block_total in space.map_blocks(sums_of_squares):
        gram += block_gram
        total += block_total
    space.axes, space.explained = principal_axes(gram, total, n)
    points = np.empty((n, DIMENSIONS))

    def place(units: slice, block: FloatArray) -> None:
        points[units] = (block - space.column_means) @ space.axes

    for _ in space.map_blocks(place):
        pass
    space.points = points
    return space


def principal_axes(gram: FloatArray, total: float, n_units: int) -> tuple[FloatArray, FloatArray]:
    """The two leading right singular vectors of the centred networks X, signed,
    and their shares of variance, from gram = X'X and total = the sum of X².

    They are the leading eigenvectors of the connections x connections matrix
    X'X, whose eigenvalues are the squared singular values: far quicker than
    an SVD of the units x connections matrix when units are many, and as
    accurate for the leading vectors, which are all the plane needs."""
    values, vectors = np.linalg.eigh(gram)
    k = min(DIMENSIONS, len(values), n_units)
    top = np.argsort(values)[::-1][:k]
    axes = np.zeros((gram.shape[1], DIMENSIONS))
    axes[:, :k] = vectors[:, top]
    for d in range(k):
        if axes[np.argmax(np.abs(axes[:, d])), d] < 0:
            axes[:, d] = -axes[:, d]
    explained = np.zeros(DIMENSIONS)
    if total > 0:
        explained[:k] = np.clip(values[top], 0.0, None) / total
    return axes, explained
