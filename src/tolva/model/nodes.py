"""Codes placed in the space, so that its axes can be read off a drawing.

A unit's network drawn with its codes as nodes has its weight at the middle of
each connection: its centre is A_u · N, where A_u[a] is the share of the
unit's weight on the connections touching code a, halved (each connection is
shared by its two codes), and N holds the codes' positions. The positions are
those whose centres come nearest the units' points in least squares (the
minimum-norm solution where codes cannot be told apart); how well the centres
then agree with the points, dimension by dimension, says how far the drawings
can be trusted to explain the points.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .space import UnitNetworks
from .windows import connection_pairs

FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True)
class CodePlaces:
    """Where the codes lie, and how well the networks drawn on them agree with
    the points."""

    positions: FloatArray  # codes x dimensions
    centres: FloatArray  # units in the space x dimensions: each network's centre
    pearson: FloatArray  # per dimension: of the points and the centres
    spearman: FloatArray


def n_codes_of(n_connections: int) -> int:
    """The codes whose pairs make this many connections."""
    n = int(round((1 + np.sqrt(1 + 8 * n_connections)) / 2))
    if n * (n - 1) // 2 != n_connections:
        raise ValueError(f"{n_connections} connections are not the pairs of any number of codes")
    return n


@dataclass(frozen=True)
class _ByCode:
    """The columns of the networks in order of one of their two codes, and
    where each code's run of them starts."""

    order: npt.NDArray[np.intp] | None  # None: in order already
    codes: npt.NDArray[np.intp]  # the codes with a run
    starts: npt.NDArray[np.intp]

    @classmethod
    def of(cls, code_of: npt.NDArray[np.intp]) -> _ByCode:
        order = np.argsort(code_of, kind="stable")
        codes, starts = np.unique(code_of[order], return_index=True)
        return cls(None if np.array_equal(order, np.arange(len(order))) else order, codes, starts)

    def sums(self, networks: FloatArray, n_codes: int) -> FloatArray:
        """Each row's weight summed over each code's run: one pass of sums, not a pass per code."""
        columns = networks if self.order is None else networks[:, self.order]
        out = np.zeros((len(networks), n_codes))
        if len(self.codes):
            out[:, self.codes] = np.add.reduceat(columns, self.starts, axis=1)
        return out


def code_shares(networks: FloatArray, n_codes: int) -> FloatArray:
    """A: for each network (row), each code's share of its weight, halved:
    rows sum to 1 (0 for a network without weight)."""
    return _shares(networks, n_codes, *(_ByCode.of(c) for c in connection_pairs(n_codes)))


def _shares(networks: FloatArray, n_codes: int, first: _ByCode, second: _ByCode) -> FloatArray:
    out = first.sums(networks, n_codes) + second.sums(networks, n_codes)
    weight = 2 * networks.sum(axis=1)
    np.divide(out, weight[:, None], out=out, where=weight[:, None] > 0)
    out[weight <= 0] = 0.0
    return out


def place_codes(
    data: UnitNetworks,
    points: FloatArray,
    pool: ThreadPoolExecutor | None = None,
    positions: FloatArray | None = None,
) -> CodePlaces:
    """The codes' positions N minimising the sum over the units of the space of
    |p_u - A_u N|², as `numpy.linalg.lstsq` gives them, and the agreement of
    the points with the centres A_u N. A (units x codes) is formed a block of
    units at a time, on the run's `pool` of threads when given: the networks
    are never copied whole. With `positions` (of a space fitted before, its
    new units placed in it), the codes stay there and only the agreement is
    measured."""
    n_codes = n_codes_of(data.networks.shape[1])
    first, second = (_ByCode.of(c) for c in connection_pairs(n_codes))
    shares = np.empty((len(data), n_codes))

    def fill(units: slice, block: FloatArray) -> None:
        shares[units] = _shares(block, n_codes, first, second)

    for _ in data.map_blocks(fill, pool, normalized=False):
        pass
    if positions is None:
        positions, *_ = np.linalg.lstsq(shares, points, rcond=None)
    centres = shares @ positions
    dims = points.shape[1]
    pearson = np.array([correlation(points[:, d], centres[:, d]) for d in range(dims)])
    spearman = np.array([correlation(ranks(points[:, d]), ranks(centres[:, d])) for d in range(dims)])
    return CodePlaces(positions, centres, pearson, spearman)


def correlation(x: FloatArray, y: FloatArray) -> float:
    """Pearson's correlation; NaN when either side does not vary."""
    dx, dy = x - x.mean(), y - y.mean()
    scale = float(np.sqrt(np.dot(dx, dx) * np.dot(dy, dy)))
    if not scale > 0:
        return float("nan")
    return float(np.clip(np.dot(dx, dy) / scale, -1.0, 1.0))


def ranks(x: FloatArray) -> FloatArray:
    """Ranks 1 ... n, ties given their average rank."""
    order = np.argsort(x, kind="stable")
    xs = x[order]
    starts = np.flatnonzero(np.r_[True, xs[1:] != xs[:-1]])
    ties = np.diff(np.r_[starts, len(x)])
    out = np.empty(len(x))
    out[order] = np.repeat(starts + (ties + 1) / 2, ties)
    return out
