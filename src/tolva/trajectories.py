"""Speakers' paths through the space over a conversation.

A speaker's state after each of their lines is the exponential moving average
(`door.ema_block`, restarted for every unit) of the connections of their own
lines: each line's windowed connections c_i, so a state carries what the
speaker connected with the talk just before. States are normalised and placed
in the plane of the units. `trajectory.fit_poly` fits a polynomial path
through a unit's states over the time of its conversation (turns scaled to
[0, 1]), and `trajectory.eval_derivatives` gives its speed and curvature.
`_batch.unit_states` forms the states of a run of units and places them in
one call (each row summed in one fixed order, so a state's point does not
depend on the rows it shares the call with), and `_batch.fit_trajectories`
runs both kernels for a run of units in one call, with the same results as
the calls unit by unit.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _batch
from .space import Space
from .windows import Windows

FloatArray = npt.NDArray[np.float64]
Progress = Callable[[str, int, int], None]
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


def unit_states(windows: Windows, space: Space, alpha: float) -> FloatArray:
    """Every line's state in the plane, in unit order; NaN before a unit's first
    connection (a state without any connection has no direction)."""
    lay = windows.layout
    out = np.full((len(lay.order), 2), np.nan)
    for blk in windows.blocks():
        out[blk.lines] = _batch.unit_states(blk.connections, blk.unit_starts, alpha, space.column_means, space.axes)
    return out


def fit_trajectories(
    windows: Windows, space: Space, alpha: float, max_degree: int, report: Progress
) -> list[Trajectory]:
    lay = windows.layout
    n_units = lay.n_units
    states = unit_states(windows, space, alpha)
    keep = ~np.isnan(states[:, 0])
    points = np.ascontiguousarray(states[keep])
    unit = np.repeat(np.arange(n_units), lay.unit_lines)[keep]
    turns = lay.turn[lay.by_unit][keep].astype(np.float64)
    span = (lay.conversation_lengths[lay.unit_conversation] - 1)[unit].astype(np.float64)
    t = np.where(span > 0, turns / np.maximum(span, 1.0), 0.0)
    offsets = np.concatenate(([0], np.cumsum(np.bincount(unit, minlength=n_units)))).astype(np.int64)

    out: list[Trajectory] = []
    for lo in range(0, n_units, UNITS_PER_CALL):
        hi = min(lo + UNITS_PER_CALL, n_units)
        r0, r1 = int(offsets[lo]), int(offsets[hi])
        fits = _batch.fit_trajectories(
            points[r0:r1], t[r0:r1], offsets[lo : hi + 1] - r0, max_degree, MIN_STATES, CURVE_SAMPLES
        )
        degree = fits["degree"][:, 0]
        fitted = degree > 0
        mean_speed = np.full(hi - lo, math.nan)
        median_curvature = np.full(hi - lo, math.nan)
        mean_speed[fitted] = np.mean(fits["speed"][fitted], axis=1)
        median_curvature[fitted] = np.median(fits["abs_curvature"][fitted], axis=1)
        for j in range(hi - lo):
            rows = slice(int(offsets[lo + j]), int(offsets[lo + j + 1]))
            tr = Trajectory(lo + j, turns[rows], t[rows], points[rows], None)
            if fitted[j]:
                d = int(degree[j])
                tr.fit = {
                    "degree": d,
                    "coeffs_x": fits["coeffs_x"][j, : d + 1],
                    "coeffs_y": fits["coeffs_y"][j, : d + 1],
                    "basis": "orthogonal",
                    "cv_error": float(fits["cv_error"][j, 0]),
                    "aic": float(fits["aic"][j, 0]),
                    "t": tr.t,
                }
                tr.mean_speed = float(mean_speed[j])
                tr.median_curvature = float(median_curvature[j])
            out.append(tr)
        report("trajectories", hi, n_units)
    return out


def sweep_pairs(trajectories: list[Trajectory], pairs: npt.ArrayLike, max_lag: int) -> dict[str, Any]:
    """`trajectory.sweep_signed_turn_lags` of every pair (a, b) of trajectories, both
    ways, in one call: pairs x lags arrays mean_ab, count_ab (a against b), mean_ba,
    count_ba (b against a), and the lags -m ... m. The same bits as the calls one by one."""
    pairs = np.ascontiguousarray(np.asarray(pairs, dtype=np.int64).reshape(-1, 2))
    lengths = np.fromiter((len(tr.turns) for tr in trajectories), np.int64, len(trajectories))
    offsets = np.concatenate(([0], np.cumsum(lengths))).astype(np.int64)
    points = np.concatenate([tr.points.reshape(-1, 2) for tr in trajectories]) if trajectories else np.empty((0, 2))
    turns = np.concatenate([tr.turns for tr in trajectories]) if trajectories else np.empty(0)
    out = dict(_batch.sweep_pairs(points, turns, offsets, pairs, max_lag))
    m = max(int(max_lag), 1)
    out["lags"] = np.arange(-m, m + 1, dtype=np.float64)
    return out


def stacked_fits(
    trajectories: list[Trajectory], max_degree: int
) -> tuple[FloatArray, FloatArray, npt.NDArray[np.int64]]:
    """Every unit's curve as the batched distance kernels take them: coefficients
    (units x max_degree + 1, zeros after the fitted ones) and degrees (0: not fitted)."""
    p = max_degree + 1
    cx, cy = np.zeros((len(trajectories), p)), np.zeros((len(trajectories), p))
    degree = np.zeros(len(trajectories), dtype=np.int64)
    for k, tr in enumerate(trajectories):
        if tr.fit is not None:
            d = int(tr.fit["degree"])
            degree[k] = d
            cx[k, : d + 1] = tr.fit["coeffs_x"]
            cy[k, : d + 1] = tr.fit["coeffs_y"]
    return cx, cy, degree
