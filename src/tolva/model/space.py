"""The space of the units: their networks as points in a few dimensions.

Networks are put on the unit sphere (`normalization.normalize_networks`), so
that talkative speakers do not dominate, centred (each connection's mean
subtracted) and projected on the leading right singular vectors (two by
default). The SVD leaves the sign of each axis open; each is turned so that
its largest loading is positive, which makes the space the same from run to
run.

A rotation through two groups' means instead takes the line from the first
group's mean to the second's as the first axis (the second group on its
positive side), and the leading right singular vectors of what the networks
keep off that line as the others.

The trajectories are drawn in the plane of the first two axes: a space of one
dimension still fits a second axis for them, which its points do not show.

The singular vectors come from the smaller of the two products of the centred
networks X: X'X (connections x connections) when units are as many as the
connections or more, X X' (units x units) when connections outnumber them, as
they do with many codes (400 codes make 79,800 connections, whose X'X alone
would take 51 GB and its decomposition hours). Either way no more than the
smaller side squared is ever formed.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from .._batch import dist_dist_correlation, normalize_networks
from ..errors import InputError, shown
from ..threads import in_order, threads_available

FloatArray = npt.NDArray[np.float64]
DIMENSIONS = 2  # by default; and the plane the trajectories are drawn in
SCREE = 10  # dimensions whose shares of variance the scree lists at most
DISTANCE_SAMPLE = 5000  # units the distance correlation compares at most
DISTANCE_SEED = 0
# Units normalised and centred at a time: a block that stays in the processor's
# cache, and is small enough for the allocator to reuse rather than take fresh
# pages from the system each time, takes half the time of one of 65,536.
BLOCK_UNITS = 4096
# Cells (units x connections) of a block at most: with many connections a block
# has fewer units, so that the few blocks in flight stay small. Blocks of
# BLOCK_UNITS hold under this up to 1,024 connections (46 codes).
BLOCK_CELLS = 1 << 22
# Variance below this share is rounding, not a dimension of the networks (see
# _leading).
RANK_TOLERANCE = 1e-12
# Loadings (of unit-length axes) this close count as equal: the two sides
# differ in the last bits, and must not turn an axis with two loadings equal
# but of opposite signs different ways.
TIE = 1e-9
# Group means this close (their difference's length, of networks of length 1)
# are equal but for rounding: no line runs through them.
EQUAL_MEANS = 1e-12
T = TypeVar("T")


@dataclass(frozen=True)
class SpaceModel:
    """The fitted space: all that places networks (or states) of the same
    connections in it, and all the parts are sent."""

    column_means: FloatArray  # of the normalised networks it was fitted on
    # connections x max(dimensions, 2): the space's axes, and at one dimension
    # the plane's second axis beside it
    axes: FloatArray
    explained: FloatArray  # share of variance of each of the axes
    dimensions: int = DIMENSIONS  # the axes the space shows

    def project(self, rows: FloatArray) -> FloatArray:
        """Networks (or states) of the same connections as points of the space
        (rows x dimensions)."""
        return self._placed(rows, self.axes[:, : self.dimensions])

    def project_plane(self, rows: FloatArray) -> FloatArray:
        """Networks (or states) as points of the plane of the first two axes."""
        return self._placed(rows, self.plane_axes)

    @property
    def plane_axes(self) -> FloatArray:
        """The first two axes (connections x 2), which the trajectories use."""
        return self.axes if self.axes.shape[1] == DIMENSIONS else np.ascontiguousarray(self.axes[:, :DIMENSIONS])

    def _placed(self, rows: FloatArray, axes: FloatArray) -> FloatArray:
        # einsum sums each row's products in one fixed order, so a state's point
        # does not depend on which rows share the call (a BLAS product's does).
        out: FloatArray = np.einsum("ij,jk->ik", normalize_networks(rows) - self.column_means, axes)
        return out


@dataclass(frozen=True)
class UnitNetworks:
    """The networks a space is fitted on: rows `members` of `networks` (all of
    them when None), normalised a block at a time when asked for."""

    networks: FloatArray  # every unit's network
    members: npt.NDArray[np.intp] | None  # the rows in the space, in order (None: all)

    def __len__(self) -> int:
        return len(self.networks) if self.members is None else len(self.members)

    def normalized(self, units: npt.NDArray[np.intp] | slice | None = None) -> FloatArray:
        """The normalised networks of these units of the space (positions among
        the members; all by default). Formed when asked for: the whole table of
        them is not kept, as it is as large as the networks."""
        chosen = np.arange(len(self))[slice(None) if units is None else units]
        rows = chosen if self.members is None else self.members[chosen]
        return normalize_networks(self.networks[rows])

    def spans(self) -> list[slice]:
        """The blocks of units of the space."""
        n = len(self)
        rows = block_units(self.networks.shape[1])
        return [slice(lo, min(lo + rows, n)) for lo in range(0, n, rows)]

    def blocks(self) -> Iterator[tuple[slice, FloatArray]]:
        """The normalised networks of the units of the space, a block at a time."""
        for units in self.spans():
            yield units, self.normalized(units)

    def raw(self, units: slice) -> FloatArray:
        """The networks of these units of the space as they are (a copy)."""
        chosen = np.arange(len(self))[units]
        return self.networks[chosen if self.members is None else self.members[chosen]]

    def map_blocks(
        self,
        work: Callable[[slice, FloatArray], T],
        pool: ThreadPoolExecutor | None = None,
        normalized: bool = True,
    ) -> Iterator[T]:
        """work(units, normalised networks) for every block (the networks as
        they are without `normalized`), handed out in the
        blocks' order, computed on a thread per processor (the kernels and
        NumPy let the interpreter go) a few blocks ahead: the caller adds the
        answers up in that order as they come, which gives the bits of one
        thread and holds no more than a few answers at a time. The threads
        are the run's `pool`, or threads of its own without one."""
        rows = self.normalized if normalized else self.raw
        spans = self.spans()
        n = min(threads_available(), len(spans))
        own = pool is None and n > 1
        if own:
            pool = ThreadPoolExecutor(n, thread_name_prefix="tolva-space")
        try:
            compute = pool if n > 1 else None
            for _, answer in in_order(compute, n, lambda _, units: work(units, rows(units)), spans):
                yield answer
        finally:
            if own and pool is not None:
                pool.shutdown(wait=True, cancel_futures=True)


@dataclass(frozen=True)
class Rotation:
    """The first axis through two groups' means: the units of the space (in
    order) of the group the axis starts from and of the one it points to,
    and the groups' names for a message."""

    start: npt.NDArray[np.bool_]
    end: npt.NDArray[np.bool_]
    names: tuple[str, str] = ("first", "second")


@dataclass(frozen=True)
class Space:
    """A fitted space: its model and the data it was fitted on, placed in it."""

    model: SpaceModel
    data: UnitNetworks
    points: FloatArray  # units in the space x dimensions
    # Fitted from X X' = U L U': U sqrt(L), units x their rank, whose rows lie
    # as far apart as the networks do (None: fitted from X'X).
    coordinates: FloatArray | None = None
    # The shares of variance of the first dimensions the space could have (up
    # to SCREE), as `explained` would give them with that many.
    scree: FloatArray | None = None

    @property
    def dimensions(self) -> int:
        return self.model.dimensions

    @property
    def axes(self) -> FloatArray:
        """The axes the space shows (connections x dimensions)."""
        return self.model.axes[:, : self.dimensions]

    @property
    def column_means(self) -> FloatArray:
        return self.model.column_means

    @property
    def explained(self) -> FloatArray:
        return self.model.explained[: self.dimensions]

    def normalized(self, units: npt.NDArray[np.intp] | slice | None = None) -> FloatArray:
        return self.data.normalized(units)

    def map_blocks(self, work: Callable[[slice, FloatArray], T], pool: ThreadPoolExecutor | None = None) -> Iterator[T]:
        return self.data.map_blocks(work, pool)

    def distance_correlation(self, max_units: int = DISTANCE_SAMPLE) -> float:
        """How much of the networks' distance structure the space keeps.

        Its cost and memory grow with the square of the units (80,000 units
        would need some 50 GB), so above `max_units` it is measured on a
        seeded sample of that many units, the same on every run: over the
        12 million pairs of 5,000 units, a sample's value lies within about
        0.01 of the value over all units.

        With more connections than units the networks' distances are those of
        `coordinates`, a column for each unit at most rather than one for each
        connection: at 600 units and 11,175 connections, a 19th of the work."""
        n = len(self.points)
        rows = (
            None
            if n <= max_units
            else np.sort(np.random.default_rng(DISTANCE_SEED).choice(n, max_units, replace=False))
        )
        if self.coordinates is not None:
            networks = self.coordinates if rows is None else self.coordinates[rows]
        else:
            networks = self.normalized(rows)
        # The batch module's copy of the kernel lets other threads run meanwhile.
        return float(dist_dist_correlation(networks, self.points if rows is None else self.points[rows]))


def block_units(n_connections: int) -> int:
    """Units of a block of the space at this many connections."""
    return max(1, min(BLOCK_UNITS, BLOCK_CELLS // max(1, n_connections)))


def memory_needed(n_units: int, n_connections: int, threads: int) -> int:
    """Bytes that fitting the space takes at most beyond the networks, with
    this many threads: the product of the smaller side (with the answers of
    the blocks in flight, or X whole) or its decomposition (LAPACK's eigh
    holds a copy, the eigenvectors and twice the matrix again as workspace);
    and each thread's blocks of normalised networks."""
    m = min(n_units, n_connections)
    block = block_units(n_connections) * n_connections
    if n_units < n_connections:
        # X whole, then X X' and its decomposition
        cells = n_units * n_connections + max(threads * 2 * block, 6 * m * m)
    else:
        cells = max((threads + 2) * m * m, 5 * m * m) + threads * 2 * block
    return 8 * cells


def fit_space(
    networks: FloatArray,
    rows: npt.NDArray[np.bool_] | None = None,
    pool: ThreadPoolExecutor | None = None,
    dimensions: int = DIMENSIONS,
    rotation: Rotation | None = None,
) -> Space:
    """The space of the networks (of the rows where `rows` is True, if given),
    worked out on the run's `pool` of threads when given: `dimensions` axes
    (the caller keeps them within the units in the space less one and the
    connections), from the SVD or, with `rotation`, the first through the
    two groups' means.

    The normalised, centred networks are formed a block of units at a time,
    for their means, for X'X or X X' and for the points: only the networks
    themselves are held whole. Raises InputError when the rotation's groups
    have equal means."""
    data = UnitNetworks(networks, None if rows is None else np.flatnonzero(rows))
    n = len(data)
    fitted = max(dimensions, DIMENSIONS)
    if rotation is None:
        total_sum = np.zeros(networks.shape[1])
        for block_sum in data.map_blocks(lambda _, block: block.sum(axis=0), pool):
            total_sum += block_sum
        column_means = total_sum / max(n, 1)
        direction = None
    else:
        column_means, direction = _through_means(data, rotation, pool)
    if n < networks.shape[1]:
        return _fit_from_units(data, column_means, pool, dimensions, direction)
    gram, total = _sums_of_squares(data, column_means, pool)
    if direction is None:
        axes, explained, values = _principal(gram, total, n, fitted)
        scree = _scree(values, n, total, min(n - 1, len(gram)))
    else:
        axes, explained, scree = _rotated_from_connections(gram, total, n, direction, fitted)
    shown = axes[:, :dimensions]
    points = np.empty((n, dimensions))

    def place(units: slice, block: FloatArray) -> None:
        points[units] = (block - column_means) @ shown

    for _ in data.map_blocks(place, pool):
        pass
    return Space(SpaceModel(column_means, axes, explained, dimensions), data, points, scree=scree)


def _through_means(
    data: UnitNetworks, rotation: Rotation, pool: ThreadPoolExecutor | None = None
) -> tuple[FloatArray, FloatArray]:
    """The column means of the normalised networks, and the unit vector from
    the start group's mean to the end group's (the centring cancels out of
    their difference)."""
    start, end = np.asarray(rotation.start, dtype=bool), np.asarray(rotation.end, dtype=bool)

    def sums(units: slice, block: FloatArray) -> FloatArray:
        return np.vstack((block.sum(axis=0), block[start[units]].sum(axis=0), block[end[units]].sum(axis=0)))

    k = data.networks.shape[1]
    total = np.zeros((3, k))
    for block_sums in data.map_blocks(sums, pool):
        total += block_sums
    n_start, n_end = int(start.sum()), int(end.sum())
    if n_start == 0 or n_end == 0:
        empty = rotation.names[0] if n_start == 0 else rotation.names[1]
        raise InputError(f"rotation: group '{shown(empty, 60)}' has no unit in the space")
    difference = total[2] / n_end - total[1] / n_start
    length = float(np.linalg.norm(difference))
    if not length > EQUAL_MEANS:
        a, b = (shown(name, 60) for name in rotation.names)
        raise InputError(f"rotation: groups '{a}' and '{b}' have equal mean networks, so no axis runs through them")
    column_means: FloatArray = total[0] / max(len(data), 1)
    return column_means, difference / length


def _sums_of_squares(
    data: UnitNetworks, column_means: FloatArray, pool: ThreadPoolExecutor | None = None
) -> tuple[FloatArray, float]:
    """X'X, connections x connections, and the sum of X², added up over the blocks."""
    k = len(column_means)

    def sums_of_squares(_: slice, block: FloatArray) -> tuple[FloatArray, float]:
        centered = block - column_means
        return centered.T @ centered, float(np.sum(centered**2))

    gram = np.zeros((k, k))
    total = 0.0
    for block_gram, block_total in data.map_blocks(sums_of_squares, pool):
        gram += block_gram
        total += block_total
    return gram, total


def _axes_from_connections(
    data: UnitNetworks, column_means: FloatArray, pool: ThreadPoolExecutor | None = None
) -> tuple[FloatArray, FloatArray]:
    """The two leading axes from X'X, connections x connections, added up over the blocks."""
    gram, total = _sums_of_squares(data, column_means, pool)
    return principal_axes(gram, total, len(data))


def _rotated_from_connections(
    gram: FloatArray, total: float, n_units: int, direction: FloatArray, fitted: int
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """The rotation's axes from X'X: the direction v, then the leading
    eigenvectors of (I - vv') X'X (I - vv'), which is R'R for the residual
    R = X - (Xv)v'; their shares and the scree."""
    v = direction
    gv = gram @ v
    along = float(v @ gv)  # |Xv|²
    # (I - vv') G (I - vv') = G - v w' - w v' with w = Gv - (v'Gv / 2) v
    residual = gram.copy()
    _less_pair(residual, v, gv - along / 2 * v)
    values, vectors = np.linalg.eigh(residual)
    top, squares = _leading(values, n_units, fitted - 1)
    axes = _completed_after(v, vectors[:, top], fitted)
    explained = _shares(np.concatenate(([along], squares)), total, fitted)
    scree = _scree(values, n_units, total, min(n_units - 1, len(gram)), along)
    return axes, explained, scree


def _fit_from_units(
    data: UnitNetworks,
    column_means: FloatArray,
    pool: ThreadPoolExecutor | None = None,
    dimensions: int = DIMENSIONS,
    direction: FloatArray | None = None,
) -> Space:
    """The space from X X', units x units: its leading eigenvectors u are X's
    left singular vectors, and the axes X'u / sigma its right ones. With a
    rotation's direction v, from R R' = X X' - (Xv)(Xv)' of the residual
    R = X - (Xv)v', whose right singular vectors are R'u / sigma.

    X is held whole, normalised once: it is no larger than the networks, and
    as much memory as theirs is free again once they are gathered. Formed a
    block at a time against every other block instead, at 79,800 connections
    the blocks are 52 units and their normalising took most of the fit."""
    n, k = len(data), len(column_means)
    fitted = max(dimensions, DIMENSIONS)
    centered = np.empty((n, k))

    def fill(units: slice, block: FloatArray) -> float:
        rows = centered[units]
        np.subtract(block, column_means, out=rows)
        return float(np.vdot(rows, rows))

    total = 0.0
    for block_total in data.map_blocks(fill, pool):
        total += block_total
    gram = centered @ centered.T
    if direction is None:
        values, vectors = np.linalg.eigh(gram)
        top, squares = _leading(values, n, fitted)
        kept = values > 0
        coordinates = np.ascontiguousarray(vectors[:, kept] * np.sqrt(values[kept]))
        found = centered.T @ vectors[:, top]
        axes = _completed(found / np.linalg.norm(found, axis=0), fitted)
        explained = _shares(squares, total, fitted)
        scree = _scree(values, n, total, min(n - 1, k))
    else:
        scores = centered @ direction
        along = float(scores @ scores)
        _less_pair(gram, scores, scores / 2)
        values, vectors = np.linalg.eigh(gram)
        top, squares = _leading(values, n, fitted - 1)
        # R R' + s s' = X X': the residual's coordinates beside the scores
        # lie as far apart as the networks do.
        kept = values > 0
        coordinates = np.ascontiguousarray(np.column_stack((vectors[:, kept] * np.sqrt(values[kept]), scores)))
        u = vectors[:, top]
        found = centered.T @ u - np.outer(direction, scores @ u)
        axes = _completed_after(direction, found / np.linalg.norm(found, axis=0), fitted)
        explained = _shares(np.concatenate(([along], squares)), total, fitted)
        scree = _scree(values, n, total, min(n - 1, k), along)
    del gram
    points: FloatArray = centered @ axes[:, :dimensions]
    model = SpaceModel(column_means, axes, explained, dimensions)
    return Space(model, data, points, coordinates, scree)


# Rows of a square matrix changed at a time by _less_pair: its products take
# no more than this many rows' worth of memory beside the matrix.
PAIR_ROWS = 1024


def _less_pair(matrix: FloatArray, a: FloatArray, b: FloatArray) -> None:
    """matrix -= a b' + b a', in place, a run of rows at a time: a product of
    the whole size beside the matrix would double the peak of the fit."""
    for lo in range(0, len(matrix), PAIR_ROWS):
        hi = min(lo + PAIR_ROWS, len(matrix))
        matrix[lo:hi] -= np.outer(a[lo:hi], b)
        matrix[lo:hi] -= np.outer(b[lo:hi], a)


def _scree(values: FloatArray, scale: float, total: float, possible: int, first: float | None = None) -> FloatArray:
    """The shares of variance of the first min(SCREE, possible) dimensions:
    the largest eigenvalues (rounding, as in _leading, counted as none),
    after `first` (the rotation's first axis) when given."""
    squares = np.sort(np.clip(values, 0.0, None))[::-1]
    if first is not None:
        squares = np.concatenate(([max(first, 0.0)], squares))
    squares = squares[: min(SCREE, possible)]
    floor = RANK_TOLERANCE * max(squares.max(initial=0.0), scale)
    squares = np.where(squares > floor, squares, 0.0)
    out: FloatArray = squares / total if total > 0 else np.zeros(len(squares))
    return out


def _leading(values: FloatArray, scale: float, dimensions: int = DIMENSIONS) -> tuple[npt.NDArray[np.intp], FloatArray]:
    """The positions of the leading eigenvalues, as many as the dimensions
    asked for or as the networks have (fewer: their rank is lower), and the
    eigenvalues themselves (the squared singular values). `scale` is the sum
    of squares of the networks before centring (the units, each of length 1):
    variance below RANK_TOLERANCE of it or of the largest eigenvalue is
    rounding, not a dimension of the networks, and its eigenvector is noise
    (X'u / sigma would be noise magnified)."""
    top = np.argsort(values)[::-1][:dimensions]
    squares = np.clip(values[top], 0.0, None)
    floor = RANK_TOLERANCE * max(squares.max(initial=0.0), scale)
    rank = int(np.sum(squares > floor)) if floor > 0 else 0
    return top[:rank], squares[:rank]


def _shares(squares: FloatArray, total: float, dimensions: int = DIMENSIONS) -> FloatArray:
    """Each dimension's share of the total sum of squares."""
    explained = np.zeros(dimensions)
    if total > 0:
        explained[: len(squares)] = squares / total
    return explained


def _completed(found: FloatArray, dimensions: int = DIMENSIONS) -> FloatArray:
    """The axes: those found, then (beyond the networks' rank) unit vectors at
    right angles to them, which X maps to 0 as it does every such vector;
    each turned so that its largest loading is positive."""
    return _signed(_filled(found, dimensions))


def _completed_after(direction: FloatArray, found: FloatArray, dimensions: int) -> FloatArray:
    """A rotation's axes: its direction as it is (it points to the second
    group), then the residual's axes found and completed as _completed does."""
    axes = _filled(np.column_stack((direction, found)), dimensions)
    axes[:, 1:] = _signed(axes[:, 1:])
    return axes


def _filled(found: FloatArray, dimensions: int) -> FloatArray:
    k, d = found.shape
    axes = np.zeros((k, dimensions))
    axes[:, :d] = found
    for extra in range(d, min(dimensions, k)):
        axes[:, extra] = _orthogonal(axes[:, :extra])
    return axes


def _orthogonal(axes: FloatArray) -> FloatArray:
    """A unit vector at right angles to these orthonormal columns: the first
    connection they load least on (equal but for rounding counts as equal,
    so that either side picks the same), less its part along them."""
    load = np.sum(axes**2, axis=1)
    j = int(np.argmax(load <= load.min() + TIE))
    v = -axes @ axes[j]
    v[j] += 1.0
    out: FloatArray = v / np.linalg.norm(v)
    return out


def principal_axes(
    gram: FloatArray, total: float, n_units: int, dimensions: int = DIMENSIONS
) -> tuple[FloatArray, FloatArray]:
    """The leading right singular vectors of the centred networks X, signed,
    and their shares of variance, from gram = X'X and total = the sum of X²
    over the units (each of length 1 before centring).

    They are the leading eigenvectors of the connections x connections matrix
    X'X, whose eigenvalues are the squared singular values: far quicker than
    an SVD of the units x connections matrix when units are many, and as
    accurate for the leading vectors, which are all the space needs."""
    axes, explained, _ = _principal(gram, total, n_units, dimensions)
    return axes, explained


def _principal(
    gram: FloatArray, total: float, n_units: int, dimensions: int
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """principal_axes, and every eigenvalue of X'X."""
    values, vectors = np.linalg.eigh(gram)
    top, squares = _leading(values, n_units, dimensions)
    return _completed(vectors[:, top], dimensions), _shares(squares, total, dimensions), values


def _signed(axes: FloatArray) -> FloatArray:
    """Each axis turned so that its largest loading (the first of those tied
    for largest) is positive."""
    for d in range(axes.shape[1]):
        size = np.abs(axes[:, d])
        largest = size.max(initial=0.0)
        if largest == 0:
            continue
        first = int(np.argmax(size >= largest - TIE))
        if axes[first, d] < 0:
            axes[:, d] = -axes[:, d]
    return axes
