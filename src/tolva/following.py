"""Who follows whom: speakers shifted against each other in time.

For two speakers of one conversation, `trajectory.sweep_signed_turn_lags`
shifts one speaker's states by -max_lag ... max_lag turns against the other's
and measures their mean distance. A speaker's state between their lines is
the one after their last line, so at the turn of any line of one speaker the
state of the other is a turn or two old; swept one way only, that staleness
alone would look like a lead. The sweep of a against b at lag d is therefore
averaged with the sweep of b against a at lag -d, which cancels it. The
curves are averaged over the conversations a pair of speaker labels shares.

Labels speaker_1 < speaker_2: the average is smallest at a negative lag when
speaker_2 follows speaker_1 and at a positive lag when speaker_1 follows
speaker_2.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import trajectory
from .trajectories import Trajectory

if TYPE_CHECKING:
    import pandas as pd

FloatArray = npt.NDArray[np.float64]
Progress = Callable[[str, int, int], None]
# A pair reads as one following the other only when shifting brings them at
# least this much closer than at lag 0: shallower dips are within the noise of
# a few lines per speaker.
CLEAR_DIP = 0.05

COLUMNS = ["speaker_1", "speaker_2", "conversations", "best_lag", "dip", "reading",
           "distance_at_zero", "distance_at_best_lag", "path_distance", "path_distance_shifted",
           "path_distance_unshifted"]


@dataclass
class PairSweep:
    """The lag sweeps of two units of one conversation, a before b by speaker label."""

    conversation: int
    a: int
    b: int
    lags: FloatArray
    mean_distances: FloatArray  # the two sweeps averaged; NaN where either had no partner
    integrated_distance: float  # between the fitted curves over their common span
    span: float                 # length of that span on [0, 1]


@dataclass
class SpeakerPair:
    """Speaker labels a < b, summarised over the conversations they share."""

    a: str
    b: str
    conversations: int
    lags: FloatArray
    mean_distances: FloatArray  # per lag, averaged over conversations with a partner
    best_lag: int               # lag of the smallest averaged distance
    min_mean_distance: float
    distance_at_zero: float
    integrated_distance: float  # mean over conversations, per unit of time
    lagged_distance: float      # follower against leader shifted by best_lag, mean
    same_time_distance: float   # the same at lag 0

    @property
    def dip(self) -> float:
        """How much closer the pair comes at the best lag than at lag 0, as a share."""
        if not (self.distance_at_zero > 0 and math.isfinite(self.min_mean_distance)):
            return 0.0
        return 1.0 - self.min_mean_distance / self.distance_at_zero

    def reading(self, max_lag: int) -> str:
        if not math.isfinite(self.min_mean_distance):
            return "no overlap in time"
        if self.best_lag == 0:
            return "in step"
        if self.dip < CLEAR_DIP:
            return "no clear lead"
        n = abs(self.best_lag)
        follower, leader = (self.a, self.b) if self.best_lag > 0 else (self.b, self.a)
        more = " or more" if n == max_lag else ""
        return f"{follower} follows {leader} by {n}{more} turn" + ("s" if n > 1 or more else "")


def pair_sweeps(unit_conversation: npt.NDArray[np.int64], unit_speaker: list[str],
                trajectories: list[Trajectory], max_lag: int,
                report: Progress) -> list[PairSweep]:
    by_conv: dict[int, list[int]] = {}
    for k, tr in enumerate(trajectories):
        if tr.fit is not None:
            by_conv.setdefault(int(unit_conversation[k]), []).append(k)
    todo = []
    for ks in by_conv.values():
        ks = sorted(ks, key=lambda k: unit_speaker[k])
        todo += [(a, b) for i, a in enumerate(ks) for b in ks[i + 1:]]
    out = []
    for n, (a, b) in enumerate(todo):
        ta, tb = trajectories[a], trajectories[b]
        ab = trajectory.sweep_signed_turn_lags(ta.points, tb.points, ta.turns, tb.turns, max_lag)
        ba = trajectory.sweep_signed_turn_lags(tb.points, ta.points, tb.turns, ta.turns, max_lag)
        # ba's lags run -m ... m too, so reversed they line up with -lag of ab.
        both = (ab["valid_counts"] > 0) & (ba["valid_counts"][::-1] > 0)
        mean = np.where(both, (ab["mean_distances"] + ba["mean_distances"][::-1]) / 2, np.nan)
        lo, hi = max(ta.t[0], tb.t[0]), min(ta.t[-1], tb.t[-1])
        fa, fb = ta.fit, tb.fit
        assert fa is not None and fb is not None
        dist = trajectory.integrated_distance(fa["coeffs_x"], fa["coeffs_y"], fb["coeffs_x"],
                                              fb["coeffs_y"], lo, hi)
        out.append(PairSweep(int(unit_conversation[a]), a, b, ab["lags"], mean, dist,
                             max(hi - lo, 0.0)))
        report("lag sweeps", n + 1, len(todo))
    return out


def speaker_pairs(unit_speaker: list[str], trajectories: list[Trajectory],
                  sweeps: list[PairSweep],
                  conversation_lengths: npt.NDArray[np.int64]) -> list[SpeakerPair]:
    grouped: dict[tuple[str, str], list[PairSweep]] = {}
    for s in sweeps:
        grouped.setdefault((unit_speaker[s.a], unit_speaker[s.b]), []).append(s)
    out = []
    for (a, b), ss in grouped.items():
        lags = ss[0].lags
        dists = np.array([s.mean_distances for s in ss])
        # A conversation counts at a lag only where both sweeps found partners.
        valid = np.isfinite(dists)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = np.where(valid, dists, 0.0).sum(axis=0) / valid.sum(axis=0)
        best = int(lags[np.nanargmin(mean)]) if np.isfinite(mean).any() else 0
        zero = float(mean[np.flatnonzero(lags == 0)[0]])
        per_time = [s.integrated_distance / s.span for s in ss if s.span > 0]
        lagged, same = [], []
        for s in ss:
            fol, ldr = (s.a, s.b) if best >= 0 else (s.b, s.a)
            ff, fl = trajectories[fol].fit, trajectories[ldr].fit
            assert ff is not None and fl is not None
            # lagged_distance measures time on [0, 1] of the conversation, and
            # has nothing to compare once the lag spans the whole of it.
            lag_t = abs(best) / max(int(conversation_lengths[s.conversation]) - 1, 1)
            if lag_t < 0.999:
                lagged.append(trajectory.lagged_distance(ff["coeffs_x"], ff["coeffs_y"],
                                                         fl["coeffs_x"], fl["coeffs_y"], lag_t))
            same.append(trajectory.lagged_distance(ff["coeffs_x"], ff["coeffs_y"],
                                                   fl["coeffs_x"], fl["coeffs_y"], 0.0))
        i_best = int(np.flatnonzero(lags == best)[0])  # NaN below when no lag had partners
        out.append(SpeakerPair(
            a=a, b=b, conversations=len(ss), lags=lags, mean_distances=mean, best_lag=best,
            min_mean_distance=float(mean[i_best]), distance_at_zero=zero,
            integrated_distance=float(np.mean(per_time)) if per_time else math.nan,
            lagged_distance=float(np.mean(lagged)) if lagged else math.nan,
            same_time_distance=float(np.mean(same))))
    # The clearest following first.
    out.sort(key=lambda p: (-p.dip, p.a, p.b))
    return out


def following_table(pairs: list[SpeakerPair], max_lag: int) -> pd.DataFrame:
    import pandas as pd

    rows: list[dict[str, Any]] = [
        {"speaker_1": p.a, "speaker_2": p.b, "conversations": p.conversations,
         "best_lag": p.best_lag, "dip": p.dip, "reading": p.reading(max_lag),
         "distance_at_zero": p.distance_at_zero, "distance_at_best_lag": p.min_mean_distance,
         "path_distance": p.integrated_distance, "path_distance_shifted": p.lagged_distance,
         "path_distance_unshifted": p.same_time_distance}
        for p in pairs]
    return pd.DataFrame(rows, columns=COLUMNS).astype({"conversations": "int64",
                                                        "best_lag": "int64"})
