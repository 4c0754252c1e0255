"""Who follows whom: a permutation test of one speaker's lead over another.

A pair is two speakers (units) of one conversation. Each line's vector is its
connections over its window (the c_i of windows.py) scaled to length 1. At a
lag of d turns, each line of the second speaker is paired with the first
speaker's latest line at or before d turns earlier, and D_21(d) is the mean
distance between the two lines' vectors; D_12(d) is the same the other way
round. The asymmetry

    A(d) = D_12(d) - D_21(d)

is positive when the second speaker's lines lie closer to the first's
earlier lines than the first's lie to the second's: the second follows the
first. Both directions see the same window overlap and the same staleness of
the other's lines, so they cancel in A, and what is left is who answers whom.

The null shuffles the lines of one of the two speakers (the one with more
lines) among that speaker's own lines, within blocks of BLOCK consecutive
lines of theirs (the blocks' start drawn afresh each time), and forms the
line vectors again: the turn order, the others' lines, each window's overlap
and any drift of the conversation slower than a block stay as in the data;
only the alignment of the two speakers' lines goes. Each lag d = 1 ... max_lag
is scaled by the spread of A(d) over PILOT surrogates, and the statistic is
the largest |A(d)| so scaled; its lag, signed, is the pair's best lag
(negative: the second speaker follows the first). With one lag (the default)
the scale cancels from the test, so no surrogates are drawn for it alone: the
test's first SHOWN_SCALE ones give the spread the results show (a figure's
scale, which at a hundred thousand pairs costs as much as the test itself
when it is drawn from more).

Surrogates are drawn for a pair until STOP_HITS of them reach the statistic
(p = STOP_HITS / drawn) or the pair's cap is reached (p = (1 + hits) /
(1 + cap)), sequential Monte Carlo. The cap (`surrogates`, by default as many
as the number of pairs needs) puts the smallest p a pair can have, 1 / (1 +
cap), below what Holm's adjustment over all pairs asks: a pair without a
lead stops after some tens of surrogates, a pair with one draws the cap. All
pairs run in one call of `_batch.lead_test` per part, threads over pairs,
each surrogate drawing from a stream keyed by (seed, pair, surrogate), so
the p-values depend on neither the threads nor the parts.

Beside the test, each pair's plane paths are swept against each other
(`trajectory.sweep_signed_turn_lags`, both ways and averaged) and compared
as fitted curves; those numbers describe the paths, they do not test.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from _tolva import trajectory

from .._batch import integrated_distances, lagged_distances
from .._batch import lead_test as batch_lead_test
from ..settings import Progress
from .comparisons import bh, holm
from .trajectories import Paths, sweep_pairs

if TYPE_CHECKING:
    import pandas as pd

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# A lead is stated only when the pair's adjusted p-value is below this.
LEAD_LEVEL = 0.05
PILOT = 50  # surrogates that set each lag's scale (counted for nothing else when max_lag > 1)
SHOWN_SCALE = 10  # with one lag: the test's first surrogates, whose spread only scales what is shown
# Surrogates reaching the statistic that end a pair's draws: p = STOP_HITS /
# drawn is valid for any number, and five halve the draws of ten for a pair
# without a lead; a pair with one draws to its cap either way.
STOP_HITS = 5
BLOCK = 10  # lines of the shuffled speaker shuffled among themselves
DRAWN_LAGS = 3  # lags whose asymmetry is kept for the reader, tested or not
EDGE = "at the edge: widen --max-lag"


def surrogates_needed(pairs: int, level: float = LEAD_LEVEL) -> int:
    """Surrogates per pair whose smallest p-value, 1 / (1 + n), passes Holm's
    adjustment over `pairs` at `level` with a factor of two to spare."""
    return int(math.ceil(2 * max(pairs, 1) / level))


def p_from_counts(hits: Any, drawn: Any, stop_hits: int = STOP_HITS) -> FloatArray:
    """Sequential Monte Carlo p-values: stop_hits / drawn for a pair whose draws
    ended at their stop_hits-th hit, (1 + hits) / (1 + drawn) otherwise; NaN
    where nothing was drawn."""
    hits = np.asarray(hits, dtype=np.float64)
    drawn = np.asarray(drawn, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(hits >= stop_hits, stop_hits / drawn, (1 + hits) / (1 + drawn))
    return np.where(drawn > 0, p, np.nan)


def sequential_p(null_statistics: npt.ArrayLike, observed: float, stop_hits: int = STOP_HITS) -> float:
    """The p-value of `observed` against surrogate statistics in the order they
    were drawn, as the kernel forms it: the draws stop at the stop_hits-th
    surrogate reaching the observed value (less a relative 1e-12)."""
    null = np.asarray(null_statistics, dtype=np.float64)
    hit = null >= observed - 1e-12 * max(1.0, observed)
    seen = np.cumsum(hit)
    at = np.flatnonzero(seen >= stop_hits)
    drawn = int(at[0]) + 1 if len(at) else len(null)
    return float(p_from_counts(int(seen[drawn - 1]) if drawn else 0, drawn, stop_hits))


def arrangements_too_few(lines_1: IntArray, lines_2: IntArray, pairs: int, level: float = LEAD_LEVEL) -> Any:
    """Pairs whose shuffled speaker (the one with more lines) has too few block
    arrangements of their lines for any p-value to pass an adjustment over
    `pairs` (an upper bound: alike lines make fewer)."""
    j = np.maximum(lines_1, lines_2).astype(np.int64)
    full, rest = j // BLOCK, j % BLOCK
    log_r = np.log(BLOCK) + full * math.lgamma(BLOCK + 1) + np.array([math.lgamma(r + 1) for r in rest.tolist()])
    return log_r < math.log(max(pairs, 1) / level)


COLUMNS = [
    "conversation",
    "group",
    "speaker_1",
    "speaker_2",
    "lines_1",
    "lines_2",
    "best_lag",
    "asymmetry",
    "statistic",
    "p_value",
    "p_holm",
    "p_bh",
    "surrogates",
    "reading",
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
    """Two speakers (units) of one conversation, labels a < b, and the test of
    who follows whom."""

    conversation: str
    group: str | None
    a: str
    b: str
    units: tuple[int, int]  # a's unit, b's unit
    lines: tuple[int, int]
    asymmetries: FloatArray  # A(d) at d = 1 ... max(max_lag, DRAWN_LAGS); NaN where a direction has no pair of lines
    scales: FloatArray  # the spread of A(d) over the pilot surrogates
    best_lag: int = 0  # signed (negative: b follows a); 0 when nothing could be tested
    statistic: float = math.nan  # the largest |A(d)| over its surrogate spread
    surrogates: int = 0  # drawn for the test (after the pilot when max_lag > 1)
    p_value: float = math.nan
    p_holm: float = math.nan
    p_bh: float = math.nan
    p_adjusted: float = math.nan  # by the correction the analysis uses
    untested: str = ""  # why there is no p-value
    too_few: bool = False  # too few lines for any p-value to pass the adjustment
    integrated_distance: float = math.nan  # between the fitted paths, per unit of time
    lagged_distance: float = math.nan  # follower's path against the leader's shifted by best_lag
    same_time_distance: float = math.nan  # the same unshifted

    @property
    def asymmetry(self) -> float:
        """A at the best lag (positive: b follows a)."""
        return float(self.asymmetries[abs(self.best_lag) - 1]) if self.best_lag else math.nan

    @property
    def stated(self) -> bool:
        return self.p_adjusted < LEAD_LEVEL

    def reading(self, max_lag: int) -> str:
        if self.untested:
            return f"not tested: {self.untested}"
        if not self.stated:
            return "no clear lead" + (" (too few lines to reach significance)" if self.too_few else "")
        n = abs(self.best_lag)
        follower, leader = (self.a, self.b) if self.best_lag > 0 else (self.b, self.a)
        text = f"{follower} follows {leader} by {n} turn" + ("s" if n > 1 else "")
        # The largest lag tested may be short of the true one (a test of the
        # reply to the latest line alone, the default, asks nothing further).
        return text + (f"; {EDGE}" if n >= max_lag > 1 else "")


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
    dist = integrated_distances(paths.coeffs_x, paths.coeffs_y, paths.degree, pairs, lo, hi)
    span = np.maximum(hi - lo, 0.0)
    report("lag sweeps", len(pairs), len(pairs))
    return Sweeps(unit_conversation[pairs[:, 0]], pairs[:, 0].copy(), pairs[:, 1].copy(), lags, means, dist, span)


def lead_test(
    x: FloatArray,
    conversation_starts: IntArray,
    line_unit: IntArray,
    unit_conversation: IntArray,
    pairs: IntArray,
    keys: IntArray,
    window: int,
    weighted: bool,
    max_lag: int,
    max_surrogates: int,
    seed: int,
    threads: int = 0,
) -> dict[str, Any]:
    """The kernel's test of every pair (a, b) of units of one conversation at
    lags 1 ... max_lag (module notes), its p-values formed: curve and scale
    (pairs x max(max_lag, DRAWN_LAGS)), statistic, lag, hits, drawn and p (per pair)."""

    # Arrays unpickled on a worker can sit at any byte offset of their
    # message; the kernel reads them as int64/double, so they are aligned here.
    def aligned(a: Any, dtype: type) -> Any:
        return np.require(a, dtype=dtype, requirements=["C", "A"])

    out = batch_lead_test(
        aligned(x, np.float64),
        aligned(conversation_starts, np.int64),
        aligned(line_unit, np.int64),
        aligned(unit_conversation, np.int64),
        aligned(pairs, np.int64).reshape(-1, 2),
        aligned(keys, np.int64),
        int(window),
        bool(weighted),
        max(int(max_lag), DRAWN_LAGS),
        BLOCK,
        PILOT if max_lag > 1 else SHOWN_SCALE,
        STOP_HITS,
        int(max_surrogates),
        int(seed) & (2**64 - 1),
        int(threads),
        test_lags=int(max_lag),
    )
    result: dict[str, Any] = {
        "curve": out["curve"],
        "scale": out["scale"],
        "statistic": out["statistic"],
        "lag": out["lag"][:, 0],
        "hits": out["hits"][:, 0],
        "drawn": out["drawn"][:, 0],
    }
    result["p"] = p_from_counts(result["hits"], result["drawn"])
    return result


def make_pairs(
    sweeps: Sweeps,
    test: dict[str, Any],
    unit_speaker: list[str],
    unit_lines: IntArray,
    conversation_labels: list[str],
    unit_group: list[str] | None,
) -> list[SpeakerPair]:
    """A record per pair of the sweeps (in their order), with its test's results."""
    out = []
    for k, (ua, ub) in enumerate(zip(sweeps.a.tolist(), sweeps.b.tolist(), strict=True)):
        curve = test["curve"][k]
        drawn = int(test["drawn"][k])
        untested = ""
        if drawn == 0:
            if not np.isfinite(curve).any():
                untested = "neither speaks after the other"
            elif not math.isfinite(float(test["statistic"][k])):
                untested = "shuffling their lines changes nothing"
            else:
                untested = "no surrogates (surrogates=0)"
        out.append(
            SpeakerPair(
                conversation=conversation_labels[int(sweeps.conversation[k])],
                group=None if unit_group is None else unit_group[ua],
                a=unit_speaker[ua],
                b=unit_speaker[ub],
                units=(ua, ub),
                lines=(int(unit_lines[ua]), int(unit_lines[ub])),
                asymmetries=curve,
                scales=test["scale"][k],
                best_lag=int(test["lag"][k]),
                statistic=float(test["statistic"][k]),
                surrogates=drawn,
                p_value=float(test["p"][k]),
                untested=untested,
                integrated_distance=_per_time(sweeps, k),
            )
        )
    return out


def _per_time(sweeps: Sweeps, k: int) -> float:
    span = float(sweeps.span[k])
    return float(sweeps.integrated_distance[k]) / span if span > 0 else math.nan


def path_distances(pairs: list[SpeakerPair], paths: Paths, conversation_lengths: list[int]) -> None:
    """Each pair's mean distance between the follower's path and the leader's,
    shifted by the best lag and unshifted, for all pairs in two calls."""
    if not pairs:
        return
    # (follower, leader): b follows a at a negative lag
    units = np.array([p.units[::-1] if p.best_lag <= 0 else p.units for p in pairs], dtype=np.int64)
    # Time on [0, 1] of the conversation: nothing to compare once the lag spans it.
    lag_t = np.array([abs(p.best_lag) / max(n - 1, 1) for p, n in zip(pairs, conversation_lengths, strict=True)])
    lag_t = np.where(lag_t < 0.999, lag_t, np.nan)
    fitted = paths.fitted[units].all(axis=1)
    cx, cy, degree = paths.coeffs_x, paths.coeffs_y, paths.degree
    shifted = np.full(len(pairs), np.nan)
    same = np.full(len(pairs), np.nan)
    ok = fitted & np.isfinite(lag_t)
    if ok.any():
        shifted[ok] = lagged_distances(cx, cy, degree, units[ok], lag_t[ok])
    if fitted.any():
        same[fitted] = lagged_distances(cx, cy, degree, units[fitted], np.zeros(int(fitted.sum())))
    for p, s, u in zip(pairs, shifted.tolist(), same.tolist(), strict=True):
        p.lagged_distance, p.same_time_distance = s, u


def adjust_pairs(pairs: list[SpeakerPair], correction: str = "holm") -> list[SpeakerPair]:
    """Sets each pair's adjusted p-values (over the pairs with a p-value) and
    orders them: the clearest lead first."""
    p = np.array([pr.p_value for pr in pairs], dtype=np.float64)
    by_holm, by_bh = holm(p), bh(p)
    for pr, h, b in zip(pairs, by_holm.tolist(), by_bh.tolist(), strict=True):
        pr.p_holm, pr.p_bh = h, b
        pr.p_adjusted = h if correction == "holm" else b
    return sorted(
        pairs,
        key=lambda pr: (
            pr.p_value if math.isfinite(pr.p_value) else 2.0,
            -(pr.statistic if math.isfinite(pr.statistic) else -1.0),
            pr.conversation,
            pr.a,
            pr.b,
        ),
    )


def following_table(pairs: list[SpeakerPair], max_lag: int, has_groups: bool = True) -> pd.DataFrame:
    import pandas as pd

    rows: list[dict[str, Any]] = [
        {
            "conversation": p.conversation,
            "group": p.group,
            "speaker_1": p.a,
            "speaker_2": p.b,
            "lines_1": p.lines[0],
            "lines_2": p.lines[1],
            "best_lag": p.best_lag,
            "asymmetry": p.asymmetry,
            "statistic": p.statistic,
            "p_value": p.p_value,
            "p_holm": p.p_holm,
            "p_bh": p.p_bh,
            "surrogates": p.surrogates,
            "reading": p.reading(max_lag),
            "path_distance": p.integrated_distance,
            "path_distance_shifted": p.lagged_distance,
            "path_distance_unshifted": p.same_time_distance,
        }
        for p in pairs
    ]
    columns = [c for c in COLUMNS if has_groups or c != "group"]
    table = pd.DataFrame(rows, columns=COLUMNS)[columns]
    return table.astype({"lines_1": "int64", "lines_2": "int64", "best_lag": "int64", "surrogates": "int64"})
