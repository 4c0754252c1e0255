"""Speakers' paths through the space over a conversation.

A speaker's state after each of their lines is the exponential moving average
(`door.ema_block`, restarted for every unit) of the connections of their own
lines: each line's windowed connections c_i, so a state carries what the
speaker connected with the talk just before. States are normalised and placed
in the plane of the units. `trajectory.fit_poly` fits a polynomial path
through a unit's states over the time of its conversation (turns scaled to
[0, 1]), and `trajectory.eval_derivatives` gives its speed and curvature.
`_batch.window_states` forms the states of a run of units from their lines'
code values and window sums and places them in one call (the connections
formed a few rows at a time where the smoothing reads them, never as a lines
x connections array; each row summed in one fixed order, so a state's point
does not depend on the rows it shares the call with), and `_batch.fit_trajectories`
runs both kernels for a run of units in one call, with the same results as
the calls unit by unit.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .._batch import fit_trajectories as batch_fit_trajectories
from .._batch import sweep_pairs as batch_sweep_pairs
from .._batch import window_states
from ..settings import Progress
from .space import SpaceModel
from .windows import Windows

FloatArray = npt.NDArray[np.float64]
CURVE_SAMPLES = 64  # evaluation points of each fitted trajectory
MIN_STATES = 3  # fewer states are not fitted
UNITS_PER_CALL = 4096  # units fitted by one call of the batch (bounds its sample arrays)


@dataclass
class Trajectory:
    """A speaker's path through the space over one conversation."""

    unit: int
    turns: FloatArray  # turn numbers of the speaker's lines with a state
    t: FloatArray  # the same on [0, 1] of the conversation
    points: FloatArray  # n x 2, the speaker's state after each of those lines
    # trajectory.fit_poly's degree, coeffs_x, coeffs_y, basis, cv_error, aic and t;
    # None below MIN_STATES states
    fit: dict[str, Any] | None
    mean_speed: float = math.nan
    median_curvature: float = math.nan


def unit_states(windows: Windows, space: SpaceModel, alpha: float) -> FloatArray:
    """Every line's state in the plane of the space's first two axes, in unit
    order; NaN before a unit's first connection (a state without any
    connection has no direction)."""
    lay = windows.layout
    out = np.full((len(lay.order), 2), np.nan)
    for blk in windows.blocks():
        out[blk.lines] = window_states(
            blk.x, blk.w, blk.unit_starts, windows.weighted, alpha, space.column_means, space.plane_axes
        )
    return out


@dataclass
class Paths:
    """Every unit's path, units one after the other in flat arrays: a unit's
    states are rows offsets[u] ... offsets[u+1]-1. One Trajectory object per
    unit would cost more than its numbers; `paths[u]` makes one when asked."""

    offsets: npt.NDArray[np.int64]  # n_units + 1
    turns: FloatArray  # per state: the turn of the speaker's line
    points: FloatArray  # states x 2
    degree: npt.NDArray[np.int64]  # per unit: the fitted degree, 0 when not fitted
    coeffs_x: FloatArray  # units x max_degree + 1, zeros after degree + 1 values
    coeffs_y: FloatArray
    cv_error: FloatArray  # per unit (NaN when not fitted), and so on
    aic: FloatArray
    mean_speed: FloatArray
    median_curvature: FloatArray
    span: FloatArray  # per unit: its conversation's last turn; a state's t is turn / span (0 when span is 0)

    def t(self, u: int) -> FloatArray:
        """Unit u's state times on [0, 1] of its conversation."""
        turns = self.turns[int(self.offsets[u]) : int(self.offsets[u + 1])]
        span = float(self.span[u])
        return turns / span if span > 0 else np.zeros(len(turns))

    def first_and_last_t(self) -> tuple[FloatArray, FloatArray]:
        """Each unit's first and last state time on [0, 1] (NaN without states)."""
        units = np.flatnonzero(np.diff(self.offsets) > 0)
        span = self.span[units]
        scale = np.where(span > 0, span, 1.0)
        out = []
        for rows in (self.offsets[units], self.offsets[units + 1] - 1):
            t = np.full(len(self), np.nan)
            t[units] = np.where(span > 0, self.turns[rows] / scale, 0.0)
            out.append(t)
        return out[0], out[1]

    def __len__(self) -> int:
        return len(self.degree)

    def __getitem__(self, u: int) -> Trajectory:
        u = int(u)
        if not -len(self) <= u < len(self):
            raise IndexError(f"unit {u} out of range for {len(self)} units")
        u %= len(self)
        rows = slice(int(self.offsets[u]), int(self.offsets[u + 1]))
        tr = Trajectory(u, self.turns[rows], self.t(u), self.points[rows], None)
        d = int(self.degree[u])
        if d > 0:
            tr.fit = {
                "degree": d,
                "coeffs_x": self.coeffs_x[u, : d + 1],
                "coeffs_y": self.coeffs_y[u, : d + 1],
                "basis": "orthogonal",
                "cv_error": float(self.cv_error[u]),
                "aic": float(self.aic[u]),
                "t": tr.t,
            }
            tr.mean_speed = float(self.mean_speed[u])
            tr.median_curvature = float(self.median_curvature[u])
        return tr

    def __iter__(self) -> Iterator[Trajectory]:
        return (self[u] for u in range(len(self)))

    @property
    def fitted(self) -> npt.NDArray[np.bool_]:
        return self.degree > 0

    @property
    def states(self) -> npt.NDArray[np.int64]:
        return np.diff(self.offsets)

    @staticmethod
    def room(n_units: int, n_states: int, max_degree: int) -> Paths:
        """Paths to be filled by `put`, with room for n_states states (pages of
        the room never filled are never touched, so they cost no memory)."""
        p = max_degree + 1
        return Paths(
            np.zeros(n_units + 1, dtype=np.int64),
            np.empty(n_states),
            np.empty((n_states, 2)),
            np.zeros(n_units, dtype=np.int64),
            np.zeros((n_units, p)),
            np.zeros((n_units, p)),
            *(np.full(n_units, math.nan) for _ in range(5)),
        )

    def put(self, u: int, x: Paths) -> int:
        """Copies the paths of the run of units starting at unit u, whose states
        follow those of the units before it; returns the next unit."""
        nu, nr = len(x), len(x.turns)
        r = int(self.offsets[u])
        self.offsets[u + 1 : u + nu + 1] = x.offsets[1:] + r
        self.turns[r : r + nr] = x.turns
        self.points[r : r + nr] = x.points
        for name in ("degree", "cv_error", "aic", "mean_speed", "median_curvature", "span"):
            getattr(self, name)[u : u + nu] = getattr(x, name)
        self.coeffs_x[u : u + nu, : x.coeffs_x.shape[1]] = x.coeffs_x
        self.coeffs_y[u : u + nu, : x.coeffs_y.shape[1]] = x.coeffs_y
        return u + nu

    def filled(self) -> Paths:
        """The paths put, without the room left over."""
        n = int(self.offsets[-1])
        self.turns, self.points = self.turns[:n], self.points[:n]
        return self


def fit_trajectories(windows: Windows, space: SpaceModel, alpha: float, max_degree: int, report: Progress) -> Paths:
    lay = windows.layout
    n_units = lay.n_units
    states = unit_states(windows, space, alpha)
    keep = ~np.isnan(states[:, 0])
    points = np.ascontiguousarray(states[keep])
    del states
    unit = np.repeat(np.arange(n_units), lay.unit_lines)[keep]
    turns = lay.turn[lay.by_unit][keep].astype(np.float64)
    unit_span = (lay.conversation_lengths[lay.unit_conversation] - 1).astype(np.float64)
    span = unit_span[unit]
    t = np.where(span > 0, turns / np.maximum(span, 1.0), 0.0)
    offsets = np.concatenate(([0], np.cumsum(np.bincount(unit, minlength=n_units)))).astype(np.int64)

    p = max_degree + 1
    degree = np.zeros(n_units, dtype=np.int64)
    coeffs_x, coeffs_y = np.zeros((n_units, p)), np.zeros((n_units, p))
    cv_error, aic, mean_speed, median_curvature = (np.full(n_units, math.nan) for _ in range(4))
    for lo in range(0, n_units, UNITS_PER_CALL):
        hi = min(lo + UNITS_PER_CALL, n_units)
        r0, r1 = int(offsets[lo]), int(offsets[hi])
        fits = batch_fit_trajectories(
            points[r0:r1], t[r0:r1], offsets[lo : hi + 1] - r0, max_degree, MIN_STATES, CURVE_SAMPLES
        )
        d = fits["degree"][:, 0]
        fitted = d > 0
        degree[lo:hi] = d
        coeffs_x[lo:hi] = fits["coeffs_x"]
        coeffs_y[lo:hi] = fits["coeffs_y"]
        cv_error[lo:hi] = np.where(fitted, fits["cv_error"][:, 0], math.nan)
        aic[lo:hi] = np.where(fitted, fits["aic"][:, 0], math.nan)
        mean_speed[lo:hi][fitted] = np.mean(fits["speed"][fitted], axis=1)
        median_curvature[lo:hi][fitted] = np.median(fits["abs_curvature"][fitted], axis=1)
        report("trajectories", hi, n_units)
    del t
    return Paths(
        offsets, turns, points, degree, coeffs_x, coeffs_y, cv_error, aic, mean_speed, median_curvature, unit_span
    )


def sweep_pairs(paths: Paths, pairs: npt.ArrayLike, max_lag: int) -> dict[str, Any]:
    """`trajectory.sweep_signed_turn_lags` of every pair (a, b) of units' paths, both
    ways, in one call: pairs x lags arrays mean_ab, count_ab (a against b), mean_ba,
    count_ba (b against a), and the lags -m ... m. The same bits as the calls one by one."""
    pairs = np.ascontiguousarray(np.asarray(pairs, dtype=np.int64).reshape(-1, 2))
    out = dict(batch_sweep_pairs(paths.points, paths.turns, paths.offsets, pairs, max_lag))
    m = max(int(max_lag), 1)
    out["lags"] = np.arange(-m, m + 1, dtype=np.float64)
    return out
