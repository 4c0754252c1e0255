"""Speakers' paths through the space over a conversation.

A speaker's state after each of their lines is the exponential moving average
(`door.ema_block`, restarted for every unit) of the connections of their own
lines: each line's windowed connections c_i, so a state carries what the
speaker connected with the talk just before. States are normalised and placed
in the plane of the units. `trajectory.fit_poly` fits a polynomial path
through a unit's states over the time of its conversation (turns scaled to
[0, 1]), and `trajectory.eval_derivatives` gives its speed and curvature.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from . import door, trajectory
from .space import Space
from .windows import Windows

FloatArray = npt.NDArray[np.float64]
Progress = Callable[[str, int, int], None]
CURVE_SAMPLES = 64    # evaluation points of each fitted trajectory
MIN_STATES = 3        # fewer states are not fitted


@dataclass
class Trajectory:
    """A speaker's path through the space over one conversation."""

    unit: int
    turns: FloatArray           # turn numbers of the speaker's lines with a state
    t: FloatArray               # the same on [0, 1] of the conversation
    points: FloatArray          # n x 2, the speaker's state after each of those lines
    fit: dict[str, Any] | None  # trajectory.fit_poly's result; None below MIN_STATES states
    mean_speed: float = math.nan
    median_curvature: float = math.nan


def unit_states(windows: Windows, space: Space, alpha: float) -> FloatArray:
    """Every line's state in the plane, in unit order; NaN before a unit's first
    connection (a state without any connection has no direction)."""
    lay = windows.layout
    out = np.full((len(lay.order), 2), np.nan)
    for blk in windows.blocks():
        seg = (lay.unit[lay.by_unit[blk.lines]] - blk.units.start).astype(np.int32).tolist()
        states = door.ema_block(blk.connections, alpha, segment_ids=seg)
        has_state = np.any(states != 0, axis=1)
        xy = space.project(states)
        xy[~has_state] = np.nan
        out[blk.lines] = xy
    return out


def fit_trajectories(windows: Windows, space: Space, alpha: float, max_degree: int,
                     report: Progress) -> list[Trajectory]:
    lay = windows.layout
    states = unit_states(windows, space, alpha)
    turns_all = lay.turn[lay.by_unit].astype(np.float64)
    lengths = lay.conversation_lengths[lay.unit_conversation]
    out: list[Trajectory] = []
    n_units = lay.n_units
    for k in range(n_units):
        rows = slice(int(lay.unit_starts[k]), int(lay.unit_starts[k + 1]))
        xy = states[rows]
        keep = ~np.isnan(xy[:, 0])
        pts = np.ascontiguousarray(xy[keep])
        turns = turns_all[rows][keep]
        span = int(lengths[k]) - 1
        t = turns / span if span > 0 else np.zeros_like(turns)
        tr = Trajectory(k, turns, t, pts, None)
        if len(turns) >= MIN_STATES:
            tr.fit = trajectory.fit_poly(pts, t=t, max_degree=max_degree)
            grid = np.linspace(t[0], t[-1], CURVE_SAMPLES)
            d = trajectory.eval_derivatives(tr.fit["coeffs_x"], tr.fit["coeffs_y"], grid)
            tr.mean_speed = float(np.mean(d["speed"]))
            tr.median_curvature = float(np.median(np.abs(d["curvature"])))
        out.append(tr)
        report("trajectories", k + 1, n_units)
    return out
