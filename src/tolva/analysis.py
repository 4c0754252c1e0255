"""The analysis of coded lines, from the code table to speakers following speakers.

Every step calls the kernels of ``_tolva``; this module only arranges the data
between them. It prints nothing: callers get an Analysis and may pass a
``progress`` callback for the steps that loop over units and speaker pairs.

Units. A unit is one speaker in one conversation: the same speaker label in two
conversations makes two units. Lines are ordered within each conversation by
the time column when there is one (ties keep the order of the table), else by
the order of the table, and numbered 0, 1, 2, ... as turns.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from . import adjacency, door, modeling, nesting, normalization, trajectory
from .lines import InputError, Lines

FloatArray = npt.NDArray[np.float64]
Progress = Callable[[str, int, int], None]

# Fixed analysis settings (the command line can change the first four).
WINDOW = 4            # lookback window, in lines, the current line included
ALPHA = 0.3           # EMA weight of the newest line of a speaker
MAX_LAG = 6           # the lag sweep covers -MAX_LAG ... MAX_LAG turns
MAX_DEGREE = 3        # highest polynomial degree of a trajectory
NESTING_THRESHOLD = 0.95
NESTING_MIN_LINES = 5
CONF_LEVEL = 0.95
IQR_FACTOR = 1.5
CURVE_SAMPLES = 64    # evaluation points of each fitted trajectory
# A pair reads as one following the other only when shifting brings them at
# least this much closer than at lag 0: shallower dips are within the noise of
# a few lines per speaker.
CLEAR_DIP = 0.05


@dataclass
class Settings:
    window: int = WINDOW
    alpha: float = ALPHA
    max_lag: int = MAX_LAG
    max_degree: int = MAX_DEGREE

    def check(self) -> None:
        if self.window < 1:
            raise InputError(f"--window must be at least 1 line, got {self.window}")
        if not (0.0 < self.alpha <= 1.0):
            raise InputError(f"--alpha must be in (0, 1], got {self.alpha:g}")
        if not (1 <= self.max_lag <= 1000):
            raise InputError(f"--max-lag must be between 1 and 1000 turns, got {self.max_lag}")
        if not (1 <= self.max_degree <= 6):
            raise InputError(f"--max-degree must be between 1 and 6, got {self.max_degree}")


@dataclass
class Unit:
    label: str
    conversation: str
    speaker: str
    group: str
    n_lines: int


@dataclass
class Trajectory:
    """A speaker's path through the space over one conversation."""

    unit: int
    turns: FloatArray          # turn numbers of the speaker's lines
    t: FloatArray              # the same on [0, 1] of the conversation
    points: FloatArray         # n x 2, the speaker's smoothed network after each line
    fit: dict[str, Any] | None  # trajectory.fit_poly's result; None below 3 lines
    mean_speed: float = math.nan
    median_curvature: float = math.nan


@dataclass
class PairSweep:
    """The lag sweeps of two speakers of one conversation, a before b by label.

    A speaker's state between their lines is the one after their last line, so
    at the turn of any line of a the state of b is a turn or two old. Swept one
    way only, that staleness alone would look like b leading. Averaging the
    sweep of a against b at lag d with the sweep of b against a at lag -d
    cancels it: the average is smallest at d > 0 when a follows b and at d < 0
    when b follows a.
    """

    conversation: str
    a: int
    b: int
    ab: dict[str, Any]          # sweep_signed_turn_lags(a, b)
    ba: dict[str, Any]          # sweep_signed_turn_lags(b, a)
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


@dataclass
class Analysis:
    lines: Lines
    settings: Settings
    # codes
    nesting: Any                       # nesting.NestingCandidatesResult
    kept_codes: list[int]
    dropped_codes: list[int]
    connection_names: list[str]
    # lines, ordered by conversation and turn
    order: npt.NDArray[np.intp]
    turn: npt.NDArray[np.intp]
    unit_of_line: npt.NDArray[np.intp]
    conversations: list[str]
    conversation_lengths: list[int]
    line_connections: FloatArray
    pooled: FloatArray
    # units
    units: list[Unit]
    groups: list[str]
    networks: FloatArray
    normalized: FloatArray
    column_means: FloatArray
    axes: FloatArray                   # connections x 2
    explained: FloatArray              # share of variance of each of the two dimensions
    points: FloatArray                 # units x 2
    mean_ci: dict[str, FloatArray]
    outlier_ci: dict[str, FloatArray]
    group_stats: Any | None            # modeling.GroupStatsResult for two groups
    dist_dist_correlation: float
    trajectories: list[Trajectory]
    pair_sweeps: list[PairSweep]
    speaker_pairs: list[SpeakerPair]
    group_networks: dict[str, FloatArray] = field(default_factory=dict)

    def group_rows(self, g: str) -> npt.NDArray[np.intp]:
        return np.array([i for i, u in enumerate(self.units) if u.group == g], dtype=np.intp)


def analyze(lines: Lines, settings: Settings | None = None,
            progress: Progress | None = None) -> Analysis:
    settings = settings or Settings()
    settings.check()
    report = progress or (lambda step, done, total: None)

    # Codes: which are nested in others, which are duplicates. A duplicate adds
    # nothing but a copy of another code's connections, so it is set aside.
    found = nesting.nesting_candidates(lines.codes, NESTING_THRESHOLD, NESTING_MIN_LINES)
    dropped = sorted({int(j) for _, j in np.asarray(found.duplicates)})
    kept = [k for k in range(len(lines.code_names)) if k not in dropped]
    if len(kept) < 3:
        names = ", ".join(lines.code_names[k] for k in kept)
        raise InputError(f"--codes: at least 3 distinct codes are needed for a two-dimensional "
                         f"space, got {len(kept)} ({names})")
    kept_names = [lines.code_names[k] for k in kept]

    order, turn, conversations, lengths = _order_lines(lines)
    units, unit_of_line, groups = _units(lines, order, conversations)
    if len(units) < 3:
        raise InputError(f"at least 3 units (speakers in conversations) are needed, got {len(units)}")
    if lines.group is not None:
        _check_groups(units, groups)

    # Connection counts of each line, pooled over a window of the lines before
    # it in the same conversation: a line is credited with its context.
    codes = lines.codes[order][:, kept]
    line_conn = np.vstack([adjacency.code_connections(row) for row in codes])
    conv_ids = _conversation_ids(lines, order, conversations)
    pooled = door.lookback_block(line_conn, settings.window, segment_ids=conv_ids)

    networks = np.zeros((len(units), line_conn.shape[1]))
    np.add.at(networks, unit_of_line, pooled)
    normalized = normalization.normalize_networks(networks)
    centered = modeling.center_points(normalized)
    column_means = normalized.mean(axis=0)
    axes, explained = _principal_axes(centered)
    points = centered @ axes

    mean_ci: dict[str, FloatArray] = {}
    outlier_ci: dict[str, FloatArray] = {}
    group_networks: dict[str, FloatArray] = {}
    for g in groups:
        rows = [i for i, u in enumerate(units) if u.group == g]
        mean_ci[g] = modeling.mean_ci(points[rows], CONF_LEVEL)
        outlier_ci[g] = modeling.outlier_ci(points[rows], IQR_FACTOR)
        group_networks[g] = normalized[rows].mean(axis=0)
    stats = None
    if len(groups) == 2:
        g1 = points[[i for i, u in enumerate(units) if u.group == groups[0]]]
        g2 = points[[i for i, u in enumerate(units) if u.group == groups[1]]]
        stats = modeling.group_stats(g1, g2)

    # How much of the distance structure of the networks the plane keeps.
    ddc = trajectory.dist_dist_correlation(normalized, points)

    trajectories = _trajectories(units, unit_of_line, turn, lengths, conv_ids, line_conn,
                                 column_means, axes, settings, report)
    sweeps = _pair_sweeps(units, trajectories, settings, report)
    pairs = _speaker_pairs(units, trajectories, sweeps, lengths, conversations)

    return Analysis(
        lines=lines, settings=settings, nesting=found, kept_codes=kept, dropped_codes=dropped,
        connection_names=adjacency.connection_names(kept_names), order=order, turn=turn,
        unit_of_line=unit_of_line, conversations=conversations, conversation_lengths=lengths,
        line_connections=line_conn, pooled=pooled, units=units, groups=groups,
        networks=networks, normalized=normalized, column_means=column_means, axes=axes,
        explained=explained, points=points, mean_ci=mean_ci, outlier_ci=outlier_ci,
        group_stats=stats, dist_dist_correlation=ddc, trajectories=trajectories,
        pair_sweeps=sweeps, speaker_pairs=pairs, group_networks=group_networks)


# --- lines and units -----------------------------------------------------------

def _order_lines(lines: Lines) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], list[str], list[int]]:
    conversations = list(dict.fromkeys(lines.conversation))
    rank = {c: i for i, c in enumerate(conversations)}
    conv = np.array([rank[c] for c in lines.conversation])
    time = lines.time if lines.time is not None else np.zeros(len(conv))
    # lexsort's last key is the primary one; it is stable, so ties keep the table's order.
    order = np.lexsort((np.arange(len(conv)), time, conv)).astype(np.intp)
    lengths = np.bincount(conv, minlength=len(conversations))
    starts = np.concatenate(([0], np.cumsum(lengths)[:-1]))
    turn = (np.arange(len(order)) - starts[conv[order]]).astype(np.intp)
    return order, turn, conversations, [int(n) for n in lengths]


def _conversation_ids(lines: Lines, order: npt.NDArray[np.intp], conversations: list[str]) -> list[int]:
    rank = {c: i for i, c in enumerate(conversations)}
    return [rank[lines.conversation[i]] for i in order]


def _units(lines: Lines, order: npt.NDArray[np.intp],
           conversations: list[str]) -> tuple[list[Unit], npt.NDArray[np.intp], list[str]]:
    index: dict[tuple[str, str], int] = {}
    units: list[Unit] = []
    unit_of_line = np.empty(len(order), dtype=np.intp)
    for pos, i in enumerate(order):
        c, s = lines.conversation[i], lines.speaker[i]
        g = lines.group[i] if lines.group is not None else "all"
        k = index.get((c, s))
        if k is None:
            k = index[(c, s)] = len(units)
            units.append(Unit(f"{c} {s}", c, s, g, 0))
        elif units[k].group != g:
            raise InputError(f"{lines.source}, line {lines.line_numbers[i]}: speaker '{s}' of "
                             f"conversation '{c}' is in group '{g}' here but in "
                             f"'{units[k].group}' before (a unit belongs to one group)")
        units[k].n_lines += 1
        unit_of_line[pos] = k
    groups = list(dict.fromkeys(u.group for u in units))
    return units, unit_of_line, groups


def _check_groups(units: list[Unit], groups: list[str]) -> None:
    if len(groups) != 2:
        shown = ", ".join(f"'{g}'" for g in groups[:6]) + (", ..." if len(groups) > 6 else "")
        raise InputError(f"--group: the comparison needs exactly 2 groups, the column has "
                         f"{len(groups)} ({shown})")
    for g in groups:
        n = sum(u.group == g for u in units)
        if n < 2:
            raise InputError(f"--group: group '{g}' has {n} unit; each group needs at least 2 "
                             "units (speakers in conversations)")


# --- the space -------------------------------------------------------------------

def _principal_axes(centered: FloatArray) -> tuple[FloatArray, FloatArray]:
    """The two leading right singular vectors, each turned so that its largest
    loading is positive: the SVD alone leaves the sign of every axis open."""
    _, s, vt = np.linalg.svd(centered, full_matrices=False)
    axes = np.zeros((centered.shape[1], 2))
    k = min(2, vt.shape[0])
    axes[:, :k] = vt[:k].T
    for d in range(k):
        if axes[np.argmax(np.abs(axes[:, d])), d] < 0:
            axes[:, d] = -axes[:, d]
    total = float(np.sum(s**2))
    explained = np.zeros(2)
    if total > 0:
        explained[:k] = s[:k] ** 2 / total
    return axes, explained


# --- trajectories and following --------------------------------------------------

def _trajectories(units: list[Unit], unit_of_line: npt.NDArray[np.intp], turn: npt.NDArray[np.intp],
                  lengths: list[int], conv_ids: list[int], line_conn: FloatArray,
                  column_means: FloatArray, axes: FloatArray, settings: Settings,
                  report: Progress) -> list[Trajectory]:
    # A speaker's state after each of their lines: the EMA of the connections
    # of their own lines (the pooled context is shared by everyone in the
    # conversation and would blur who says what), restarted for every unit.
    by_unit = np.argsort(unit_of_line, kind="stable")
    seg = [int(u) for u in unit_of_line[by_unit]]
    states = door.ema_block(line_conn[by_unit], settings.alpha, segment_ids=seg)
    xy = (normalization.normalize_networks(states) - column_means) @ axes
    # Before a speaker's first line with a connection the state has no direction.
    has_state = np.any(states != 0, axis=1)

    out: list[Trajectory] = []
    start = 0
    for k, unit in enumerate(units):
        span_rows = slice(start, start + unit.n_lines)
        start += unit.n_lines
        keep = has_state[span_rows]
        rows = by_unit[span_rows][keep]
        pts = np.ascontiguousarray(xy[span_rows][keep])
        turns = turn[rows].astype(np.float64)
        span = lengths[conv_ids[by_unit[span_rows][0]]] - 1
        t = turns / span if span > 0 else np.zeros_like(turns)
        tr = Trajectory(k, turns, t, pts, None)
        if len(turns) >= 3:
            tr.fit = trajectory.fit_poly(pts, t=t, max_degree=settings.max_degree)
            grid = np.linspace(t[0], t[-1], CURVE_SAMPLES)
            d = trajectory.eval_derivatives(tr.fit["coeffs_x"], tr.fit["coeffs_y"], grid)
            tr.mean_speed = float(np.mean(d["speed"]))
            tr.median_curvature = float(np.median(np.abs(d["curvature"])))
        out.append(tr)
        report("trajectories", k + 1, len(units))
    return out


def _pair_sweeps(units: list[Unit], trajectories: list[Trajectory], settings: Settings,
                 report: Progress) -> list[PairSweep]:
    by_conv: dict[str, list[int]] = {}
    for k, u in enumerate(units):
        if trajectories[k].fit is not None:
            by_conv.setdefault(u.conversation, []).append(k)
    todo = []
    for ks in by_conv.values():
        ks = sorted(ks, key=lambda k: units[k].speaker)
        todo += [(a, b) for i, a in enumerate(ks) for b in ks[i + 1:]]
    out = []
    for n, (a, b) in enumerate(todo):
        ta, tb = trajectories[a], trajectories[b]
        ab = trajectory.sweep_signed_turn_lags(ta.points, tb.points, ta.turns, tb.turns,
                                               settings.max_lag)
        ba = trajectory.sweep_signed_turn_lags(tb.points, ta.points, tb.turns, ta.turns,
                                               settings.max_lag)
        # ba's lags run -m ... m too, so reversed they line up with -lag of ab.
        both = (ab["valid_counts"] > 0) & (ba["valid_counts"][::-1] > 0)
        mean = np.where(both, (ab["mean_distances"] + ba["mean_distances"][::-1]) / 2, np.nan)
        lo, hi = max(ta.t[0], tb.t[0]), min(ta.t[-1], tb.t[-1])
        fa, fb = ta.fit, tb.fit
        assert fa is not None and fb is not None
        dist = trajectory.integrated_distance(fa["coeffs_x"], fa["coeffs_y"], fb["coeffs_x"],
                                              fb["coeffs_y"], lo, hi)
        out.append(PairSweep(units[a].conversation, a, b, ab, ba, ab["lags"], mean, dist,
                             max(hi - lo, 0.0)))
        report("lag sweeps", n + 1, len(todo))
    return out


def _speaker_pairs(units: list[Unit], trajectories: list[Trajectory], sweeps: list[PairSweep],
                   lengths: list[int], conversations: list[str]) -> list[SpeakerPair]:
    rank = {c: i for i, c in enumerate(conversations)}
    grouped: dict[tuple[str, str], list[PairSweep]] = {}
    for s in sweeps:
        grouped.setdefault((units[s.a].speaker, units[s.b].speaker), []).append(s)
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
            lag_t = abs(best) / max(lengths[rank[s.conversation]] - 1, 1)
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


# --- results as plain values -------------------------------------------------------

def _num(x: Any) -> float | None:
    x = float(x)
    return x if math.isfinite(x) else None


def results(an: Analysis) -> dict[str, Any]:
    """The numbers of the analysis as JSON-ready values (NaN and infinities as None)."""
    names = an.lines.code_names
    found = an.nesting
    out: dict[str, Any] = {
        "lines": len(an.order),
        "conversations": len(an.conversations),
        "units": len(an.units),
        "codes": names,
        "duplicates": [[names[i], names[j]] for i, j in found.duplicates],
        "set_aside": [names[k] for k in an.dropped_codes],
        "nested": [{"code": names[s], "in": names[p], "share": _num(c),
                    "lines": int(found.cooccurrence[s, s])}
                   for (s, p), c in zip(found.pairs, found.containment)],
        "connections": an.connection_names,
        "settings": {"window": an.settings.window, "alpha": an.settings.alpha,
                     "max_lag": an.settings.max_lag, "max_degree": an.settings.max_degree},
        "explained_variance": [_num(v) for v in an.explained],
        "dist_dist_correlation": _num(an.dist_dist_correlation),
        "groups": {},
        "trajectories": {},
        "speaker_pairs": [],
    }
    for g in an.groups:
        rows = an.group_rows(g)
        tr = [an.trajectories[k] for k in rows if an.trajectories[k].fit is not None]
        out["groups"][g] = {
            "units": len(rows),
            "mean": [_num(v) for v in an.mean_ci[g][:, 0]],
            "ci": [[_num(v) for v in r] for r in an.mean_ci[g][:, 1:]],
            "outlier": [[_num(v) for v in r] for r in an.outlier_ci[g]],
        }
        out["trajectories"][g] = {
            "fitted": len(tr),
            "mean_speed": _num(np.mean([t.mean_speed for t in tr])) if tr else None,
            "median_curvature": _num(np.median([t.median_curvature for t in tr])) if tr else None,
            "mean_degree": _num(np.mean([t.fit["degree"] for t in tr if t.fit])) if tr else None,
        }
    if an.group_stats is not None:
        r = an.group_stats
        out["group_stats"] = [
            {"dimension": d + 1, "mean1": _num(r.means[0, d]), "mean2": _num(r.means[1, d]),
             "t": _num(r.t[d]), "df": _num(r.df[d]), "pvalue_t": _num(r.pvalue_t[d]),
             "cohens_d": _num(r.cohens_d[d]), "U": _num(r.U[d]), "pvalue_u": _num(r.pvalue_u[d]),
             "effect_r": _num(r.effect_r[d])}
            for d in range(2)]
    for p in an.speaker_pairs:
        out["speaker_pairs"].append({
            "a": p.a, "b": p.b, "conversations": p.conversations, "best_lag": p.best_lag,
            "reading": p.reading(an.settings.max_lag), "dip": _num(p.dip),
            "min_mean_distance": _num(p.min_mean_distance),
            "distance_at_zero": _num(p.distance_at_zero),
            "integrated_distance": _num(p.integrated_distance),
            "lagged_distance": _num(p.lagged_distance),
            "same_time_distance": _num(p.same_time_distance)})
    return out
