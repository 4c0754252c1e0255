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

A dip is tested against chance by surrogates that keep each speaker's own
sequence of states and break the pairing: speaker_1's path in one
conversation swept against speaker_2's path in another conversation of the
same group, the latter's turns rescaled to the former's length (a common time
scale). A dip is relative to the pair's distance at lag 0, and conversations
of different groups differ in their level of talk: partners from another
group would make flatter surrogate curves and the test too eager. Where no
other conversation of the group has either label (each speaker in one
conversation only, say), speaker_2's states are rotated within the shared
conversations instead, keeping their turns. The pair's null distribution is
that of its statistic (the dip of the averaged curve) over k such curves
drawn from this pool, k being the number of conversations the pair shares;
p = (1 + #null dips >= observed) / (1 + draws). The sweeps are the cost, and
they are bounded by `surrogates` in all, at most SURROGATES_PER_PAIR per pair,
whatever the size of the data; the draws are NumPy on the pool, their cost
set by DRAWS and the pool's size, not by k. Everything
is a function of the per-unit paths and the seed, so it can run anywhere.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _batch, trajectory
from .trajectories import Paths, sweep_pairs

if TYPE_CHECKING:
    import pandas as pd

FloatArray = npt.NDArray[np.float64]
Progress = Callable[[str, int, int], None]
# A lead is stated only when the pair's dip is this unlikely under the
# surrogates, after Holm's adjustment over all pairs.
LEAD_LEVEL = 0.05
SURROGATES = 4000  # surrogate sweeps in all, whatever the size of the data
SURROGATES_PER_PAIR = 200  # pool of one pair at most
DRAWS = 2000  # null draws of k curves from a pair's pool
MAX_ENUMERATED = 1 << 20  # combinations of a pair's units listed rather than drawn
EDGE = "at the edge: widen --max-lag"

COLUMNS = [
    "speaker_1",
    "speaker_2",
    "conversations",
    "best_lag",
    "dip",
    "p_value",
    "p_holm",
    "reading",
    "distance_at_zero",
    "distance_at_best_lag",
    "path_distance",
    "path_distance_shifted",
    "path_distance_unshifted",
]


@dataclass(slots=True)
class PairSweep:
    """The lag sweeps of two units of one conversation, a before b by speaker label."""

    conversation: int
    a: int
    b: int
    lags: FloatArray
    mean_distances: FloatArray  # the two sweeps averaged; NaN where either had no partner
    integrated_distance: float  # between the fitted curves over their common span
    span: float  # length of that span on [0, 1]


@dataclass
class Sweeps:
    """The lag sweeps of pairs of units of one conversation, one row a pair
    (a before b by speaker label): at a million pairs a record each would
    cost more than the numbers."""

    conversation: npt.NDArray[np.int64]
    a: npt.NDArray[np.int64]
    b: npt.NDArray[np.int64]
    lags: FloatArray
    mean_distances: FloatArray  # pairs x lags: the two sweeps averaged; NaN where either had no partner
    integrated_distance: FloatArray  # between the fitted curves over their common span
    span: FloatArray  # length of that span on [0, 1]

    def __len__(self) -> int:
        return len(self.a)

    def __getitem__(self, n: int) -> PairSweep:
        return PairSweep(
            int(self.conversation[n]),
            int(self.a[n]),
            int(self.b[n]),
            self.lags,
            self.mean_distances[n],
            float(self.integrated_distance[n]),
            float(self.span[n]),
        )

    def __iter__(self) -> Iterator[PairSweep]:
        return (self[n] for n in range(len(self)))

    @staticmethod
    def concat(
        parts: list[Sweeps], unit_offsets: npt.NDArray[np.int64], conversation_offsets: npt.NDArray[np.int64]
    ) -> Sweeps:
        """The sweeps of consecutive parts, their units and conversations numbered over the whole table."""
        m = next((x.mean_distances.shape[1] for x in parts if len(x)), 3)
        lags = next((x.lags for x in parts if len(x)), np.arange(-(m // 2), m // 2 + 1, dtype=np.float64))
        return Sweeps(
            np.concatenate(
                [x.conversation + conversation_offsets[p] for p, x in enumerate(parts)] or [np.empty(0, np.int64)]
            ),
            np.concatenate([x.a + unit_offsets[p] for p, x in enumerate(parts)] or [np.empty(0, np.int64)]),
            np.concatenate([x.b + unit_offsets[p] for p, x in enumerate(parts)] or [np.empty(0, np.int64)]),
            lags,
            np.concatenate([x.mean_distances for x in parts] or [np.empty((0, m))]),
            np.concatenate([x.integrated_distance for x in parts] or [np.empty(0)]),
            np.concatenate([x.span for x in parts] or [np.empty(0)]),
        )


@dataclass
class SpeakerPair:
    """Speaker labels a < b, summarised over the conversations they share."""

    a: str
    b: str
    conversations: int
    lags: FloatArray
    mean_distances: FloatArray  # per lag, averaged over conversations with a partner
    best_lag: int  # lag of the smallest averaged distance
    min_mean_distance: float
    distance_at_zero: float
    integrated_distance: float  # mean over conversations, per unit of time
    lagged_distance: float  # follower against leader shifted by best_lag, mean
    same_time_distance: float  # the same at lag 0
    # (a's unit, b's unit) in each conversation they share
    units: npt.NDArray[np.int64] = field(default_factory=lambda: np.empty((0, 2), dtype=np.int64))
    p_value: float = math.nan  # of the dip, against the surrogates
    p_holm: float = math.nan  # the same, adjusted over all pairs

    @property
    def dip(self) -> float:
        """How much closer the pair comes at the best lag than at lag 0, as a share."""
        if not (self.distance_at_zero > 0 and math.isfinite(self.min_mean_distance)):
            return 0.0
        return 1.0 - self.min_mean_distance / self.distance_at_zero

    def reading(self, max_lag: int) -> str:
        if not math.isfinite(self.min_mean_distance):
            return "no overlap in time"
        if abs(self.best_lag) >= max_lag:
            return EDGE
        if self.best_lag == 0:
            return "in step"
        if math.isnan(self.p_holm):
            return "not tested: too few surrogates for this many pairs"
        if self.p_holm >= LEAD_LEVEL:
            return "no clear lead"
        n = abs(self.best_lag)
        follower, leader = (self.a, self.b) if self.best_lag > 0 else (self.b, self.a)
        return f"{follower} follows {leader} by {n} turn" + ("s" if n > 1 else "")


def two_way_sweep(pa: FloatArray, ta: FloatArray, pb: FloatArray, tb: FloatArray, max_lag: int) -> FloatArray:
    """The mean distance of a's states from b's, b shifted by -max_lag ... max_lag
    turns, averaged over both directions; NaN where either found no partner."""
    ab = trajectory.sweep_signed_turn_lags(pa, pb, ta, tb, max_lag)
    ba = trajectory.sweep_signed_turn_lags(pb, pa, tb, ta, max_lag)
    # ba's lags run -m ... m too, so reversed they line up with -lag of ab.
    both = (ab["valid_counts"] > 0) & (ba["valid_counts"][::-1] > 0)
    return np.where(both, (ab["mean_distances"] + ba["mean_distances"][::-1]) / 2, np.nan)


def conversation_pairs(
    unit_conversation: npt.NDArray[np.int64], unit_speaker: list[str], fitted: npt.NDArray[np.bool_]
) -> npt.NDArray[np.int64]:
    """Every pair (a, b) of fitted units of one conversation: conversations in
    the order of their units (which come in conversation order), within each
    the units ordered by speaker label and the pairs by a, then b."""
    ks = np.flatnonzero(fitted)
    if len(ks) < 2:
        return np.empty((0, 2), dtype=np.int64)
    convs = unit_conversation[ks]
    run = np.cumsum(np.r_[0, convs[1:] != convs[:-1]])
    # A conversation's units have distinct labels: their order is the labels'
    # (compared as Python strings, an object array's order).
    _, rank = np.unique(np.asarray(unit_speaker, dtype=object)[ks], return_inverse=True)
    ks = ks[np.lexsort((rank.ravel(), run))]
    sizes = np.bincount(run)
    starts = np.r_[0, np.cumsum(sizes)[:-1]]
    counts = sizes * (sizes - 1) // 2
    offsets = np.r_[0, np.cumsum(counts)[:-1]]
    out = np.empty((int(counts.sum()), 2), dtype=np.int64)
    for size in np.unique(sizes[sizes > 1]).tolist():
        runs = np.flatnonzero(sizes == size)
        i, j = np.triu_indices(size, 1)  # (0, 1), (0, 2), ..., (1, 2), ...
        at = offsets[runs][:, None] + np.arange(len(i))
        out[at, 0] = ks[starts[runs][:, None] + i]
        out[at, 1] = ks[starts[runs][:, None] + j]
    return out


def pair_sweeps(
    unit_conversation: npt.NDArray[np.int64],
    unit_speaker: list[str],
    paths: Paths,
    max_lag: int,
    report: Progress,
) -> Sweeps:
    pairs = conversation_pairs(unit_conversation, unit_speaker, paths.fitted)
    # Every pair's two sweeps in one call: the same numbers as two_way_sweep
    # pair by pair, without a Python call per pair and direction.
    swept = sweep_pairs(paths, pairs, max_lag)
    lags = swept["lags"]
    both = (swept["count_ab"] > 0) & (swept["count_ba"][:, ::-1] > 0)
    means = np.where(both, (swept["mean_ab"] + swept["mean_ba"][:, ::-1]) / 2, np.nan)
    first, last = paths.first_and_last_t()
    lo = np.maximum(first[pairs[:, 0]], first[pairs[:, 1]])
    hi = np.minimum(last[pairs[:, 0]], last[pairs[:, 1]])
    # The curves of every pair compared in one call (the same bits as the calls pair by pair).
    dist = _batch.integrated_distances(paths.coeffs_x, paths.coeffs_y, paths.degree, pairs, lo, hi)
    span = np.maximum(hi - lo, 0.0)
    report("lag sweeps", len(pairs), len(pairs))
    return Sweeps(unit_conversation[pairs[:, 0]], pairs[:, 0].copy(), pairs[:, 1].copy(), lags, means, dist, span)


def curve_dips(curves: FloatArray) -> tuple[FloatArray, FloatArray, npt.NDArray[np.intp]]:
    """Curves (... x conversations x lags) averaged over conversations where
    they have a value: the averaged curves, their dips and best lag positions."""
    valid = np.isfinite(curves)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(valid, curves, 0.0).sum(axis=-2) / valid.sum(axis=-2)
    return (mean, *_dips(mean))


def _dips(mean: FloatArray) -> tuple[FloatArray, npt.NDArray[np.intp]]:
    """Dips and best lag positions of averaged curves (... x lags; NaN: no value)."""
    finite = np.isfinite(mean)
    best = np.argmax(np.where(finite, -mean, -np.inf), axis=-1)  # first smallest: ties go negative
    lowest = np.take_along_axis(mean, best[..., None], axis=-1)[..., 0]
    zero = mean[..., mean.shape[-1] // 2]
    ok = finite.any(axis=-1) & np.isfinite(zero) & (zero > 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        dips = np.where(ok, 1.0 - lowest / np.where(ok, zero, 1.0), 0.0)
    return dips, best


def speaker_pairs(
    unit_speaker: list[str],
    paths: Paths,
    sweeps: Sweeps,
    conversation_lengths: npt.NDArray[np.int64],
) -> tuple[list[SpeakerPair], Callable[[], None]]:
    """The pairs of speakers, and the call that fills in their lagged and
    same-time distances: nothing before the report reads those two, and its
    kernel leaves the interpreter free, so it can run beside the surrogates."""
    grouped: dict[tuple[str, str], list[int]] = {}
    for n, (ua, ub) in enumerate(zip(sweeps.a.tolist(), sweeps.b.tolist())):
        grouped.setdefault((unit_speaker[ua], unit_speaker[ub]), []).append(n)
    out: list[SpeakerPair] = []
    which, followers, leaders, lag_ts = [], [], [], []  # per conversation of every pair
    lags = sweeps.lags
    for (a, b), rows in grouped.items():
        ss = np.asarray(rows, dtype=np.int64)
        # A conversation counts at a lag only where both sweeps found partners.
        mean, _, i_best = curve_dips(sweeps.mean_distances[ss])
        best = int(lags[i_best]) if np.isfinite(mean).any() else 0
        zero = float(mean[np.flatnonzero(lags == 0)[0]])
        span = sweeps.span[ss]
        per_time = sweeps.integrated_distance[ss][span > 0] / span[span > 0]
        # lagged_distance measures time on [0, 1] of the conversation, and has
        # nothing to compare once the lag spans the whole of it.
        ua, ub = sweeps.a[ss], sweeps.b[ss]
        lag_t = abs(best) / np.maximum(conversation_lengths[sweeps.conversation[ss]] - 1, 1)
        which.append(np.full(len(ss), len(out), dtype=np.int64))
        followers.append(ua if best >= 0 else ub)
        leaders.append(ub if best >= 0 else ua)
        lag_ts.append(np.where(lag_t < 0.999, lag_t, np.nan))
        i = int(np.flatnonzero(lags == best)[0])  # NaN below when no lag had partners
        out.append(
            SpeakerPair(
                a=a,
                b=b,
                conversations=len(ss),
                lags=lags,
                mean_distances=mean,
                best_lag=best,
                min_mean_distance=float(mean[i]),
                distance_at_zero=zero,
                integrated_distance=float(np.mean(per_time)) if len(per_time) else math.nan,
                lagged_distance=math.nan,
                same_time_distance=math.nan,
                units=np.column_stack((ua, ub)),
            )
        )
    if not out:
        return out, lambda: None
    which_all = np.concatenate(which)
    units = np.column_stack((np.concatenate(followers), np.concatenate(leaders)))
    lag_t_all = np.concatenate(lag_ts)
    return out, lambda: _path_distances(out, which_all, units, lag_t_all, paths)


def _path_distances(
    out: list[SpeakerPair],
    which: npt.NDArray[np.int64],
    units: npt.NDArray[np.int64],
    lag_t: FloatArray,
    paths: Paths,
) -> None:
    """Each pair's mean distance between follower and leader (units, per
    conversation of pair `which`) shifted by the best lag (lag_t; NaN: the lag
    spans the conversation), and unshifted: every conversation of every pair
    in two calls."""
    cx, cy, degree = paths.coeffs_x, paths.coeffs_y, paths.degree
    shifted = np.full(len(which), np.nan)
    ok = np.isfinite(lag_t)
    if ok.any():
        shifted[ok] = _batch.lagged_distances(cx, cy, degree, units[ok], lag_t[ok])
    same = _batch.lagged_distances(cx, cy, degree, units, np.zeros(len(which)))
    # The jobs of a pair are one run: sum each run.
    starts = np.flatnonzero(np.r_[True, which[1:] != which[:-1]])
    n_shifted = np.add.reduceat(ok.astype(np.int64), starts)
    with np.errstate(invalid="ignore", divide="ignore"):
        lagged = np.add.reduceat(np.where(ok, shifted, 0.0), starts) / n_shifted
        unshifted = np.add.reduceat(same, starts) / np.diff(np.r_[starts, len(which)])
    for i, lo in enumerate(starts):
        pr = out[int(which[lo])]
        pr.lagged_distance = float(lagged[i]) if n_shifted[i] else math.nan
        pr.same_time_distance = float(unshifted[i])


def surrogate_p_values(
    trajectories: Paths,
    unit_conversation: npt.NDArray[np.int64],
    unit_speaker: list[str],
    conversation_lengths: npt.NDArray[np.int64],
    conversation_group: npt.NDArray[np.int64],
    pairs: list[SpeakerPair],
    max_lag: int,
    surrogates: int,
    seed: int,
    report: Progress | None = None,
) -> FloatArray:
    """Each pair's p-value of its dip against surrogate pairings (module notes).

    A dip of 0 (best lag 0, or no overlap) needs no surrogate: its p-value is 1.
    When the budget leaves a pair fewer than two surrogates, its p-value is NaN."""
    rng = np.random.default_rng(seed)
    p = np.ones(len(pairs))
    tested = [i for i, pr in enumerate(pairs) if pr.dip > 0]
    if not tested:
        return p
    per_pair = min(SURROGATES_PER_PAIR, surrogates // len(tested))
    fitted: dict[str, list[int]] = {}
    for k in np.flatnonzero(trajectories.fitted).tolist():
        fitted.setdefault(unit_speaker[k], []).append(k)
    span = np.maximum(conversation_lengths - 1, 1).astype(np.float64)
    for n, i in enumerate(tested):
        pr = pairs[i]
        if per_pair < 2:
            p[i] = math.nan
            continue
        pool = _surrogate_pool(
            trajectories,
            unit_conversation,
            conversation_group,
            span,
            fitted[pr.a],
            fitted[pr.b],
            pr.units,
            max_lag,
            per_pair,
            rng,
        )
        if len(pool) < 2:
            p[i] = math.nan
        else:
            p[i] = _p_value(pool, pr.conversations, pr.dip, rng)
        if report is not None:
            report("surrogates", n + 1, len(tested))
    return p


def _surrogate_pool(
    trajectories: Paths,
    unit_conversation: npt.NDArray[np.int64],
    conversation_group: npt.NDArray[np.int64],
    span: FloatArray,
    units_a: list[int],
    units_b: list[int],
    shared: npt.NDArray[np.int64],
    max_lag: int,
    size: int,
    rng: np.random.Generator,
) -> FloatArray:
    curves = []
    ua, ub = np.asarray(units_a), np.asarray(units_b)
    ca, cb = unit_conversation[ua], unit_conversation[ub]
    ga, gb = conversation_group[ca], conversation_group[cb]
    # Partners from another conversation of the same group: conversations of a
    # group share a level of talk, and a dip is measured against that level.
    same = ga[:, None] == gb[None, :] if len(ua) * len(ub) <= MAX_ENUMERATED else None
    if same is not None:
        ok = same & (ca[:, None] != cb[None, :])
        cells = np.flatnonzero(ok)
        chosen = rng.permutation(cells)[:size]
    else:
        # Too many combinations to list: draw them, keeping the fitting ones.
        chosen_set: dict[int, None] = {}
        for _ in range(8):
            i = rng.integers(len(ua), size=4 * size)
            j = rng.integers(len(ub), size=4 * size)
            fit = (ga[i] == gb[j]) & (ca[i] != cb[j])
            for code in (i[fit] * len(ub) + j[fit]).tolist():
                chosen_set.setdefault(code)
            if len(chosen_set) >= size:
                break
        chosen = np.array(list(chosen_set)[:size], dtype=np.int64)
    if len(chosen):
        for code in chosen.tolist():
            ka, kb = int(ua[code // len(ub)]), int(ub[code % len(ub)])
            ta, tb = trajectories[ka], trajectories[kb]
            turns_b = tb.turns * (span[unit_conversation[ka]] / span[unit_conversation[kb]])
            curves.append(two_way_sweep(ta.points, ta.turns, tb.points, turns_b, max_lag))
    else:
        # No other conversation of the group has either label: rotate b's
        # states against its own turns within each shared conversation.
        for _ in range(size):
            ka, kb = (int(k) for k in shared[int(rng.integers(len(shared)))])
            ta, tb = trajectories[ka], trajectories[kb]
            if len(tb.turns) < 2:
                continue
            shift = int(rng.integers(1, len(tb.turns)))
            pb = np.ascontiguousarray(np.roll(tb.points, shift, axis=0))
            curves.append(two_way_sweep(ta.points, ta.turns, pb, tb.turns, max_lag))
    return np.array(curves).reshape(len(curves), 2 * max(max_lag, 1) + 1)


def _p_value(pool: FloatArray, k: int, observed: float, rng: np.random.Generator) -> float:
    if k == 1:
        dips = _dips(pool)[0]
    else:
        # k curves drawn from the pool with replacement are k draws of a
        # multinomial over its curves: their average needs the counts only,
        # so a draw costs the pool's size whatever k (the number of
        # conversations, which grows with the data) is.
        n = len(pool)
        counts = rng.multinomial(k, np.full(n, 1.0 / n), size=DRAWS).astype(np.float64)
        valid = np.isfinite(pool)
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = (counts @ np.where(valid, pool, 0.0)) / (counts @ valid)
        dips = _dips(mean)[0]
    # A tolerance keeps a surrogate equal to the observed curve from counting as smaller.
    return float((1 + np.sum(dips >= observed - 1e-12)) / (1 + len(dips)))


def adjust_pairs(pairs: list[SpeakerPair], p_values: FloatArray) -> list[SpeakerPair]:
    """Sets each pair's p-values (Holm over all pairs; an untested pair counts
    as p = 1) and orders them: the clearest following first."""
    from .groups import holm

    p_values = np.asarray(p_values, dtype=np.float64)
    adjusted = holm(np.where(np.isnan(p_values), 1.0, p_values))
    for pr, pv, ph in zip(pairs, p_values, adjusted, strict=True):
        pr.p_value = float(pv)
        pr.p_holm = float(ph) if math.isfinite(pv) else math.nan
    return sorted(pairs, key=lambda pr: (pr.p_value if math.isfinite(pr.p_value) else 2.0, -pr.dip, pr.a, pr.b))


def following_table(pairs: list[SpeakerPair], max_lag: int) -> pd.DataFrame:
    import pandas as pd

    rows: list[dict[str, Any]] = [
        {
            "speaker_1": p.a,
            "speaker_2": p.b,
            "conversations": p.conversations,
            "best_lag": p.best_lag,
            "dip": p.dip,
            "p_value": p.p_value,
            "p_holm": p.p_holm,
            "reading": p.reading(max_lag),
            "distance_at_zero": p.distance_at_zero,
            "distance_at_best_lag": p.min_mean_distance,
            "path_distance": p.integrated_distance,
            "path_distance_shifted": p.lagged_distance,
            "path_distance_unshifted": p.same_time_distance,
        }
        for p in pairs
    ]
    return pd.DataFrame(rows, columns=COLUMNS).astype({"conversations": "int64", "best_lag": "int64"})
