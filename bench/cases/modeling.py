"""modeling: centring, mean and outlier intervals, and two-group statistics.

Peers compute every number our result holds, so that both sides do the same
work: group_stats' peers also give means, SDs, medians and Cohen's d.
"""

from __future__ import annotations

import math

import numpy as np

from _tolva import modeling as M

from . import Case, Peer, Size, arrays_of


def _arr(r):
    return {"value": np.asarray(r)}


def _points(rng, n, d, shift=0.0, scale=1.0):
    # Unit points of a model: continuous, rounded to 4 decimals so that large
    # groups carry ties (the rank test's tie correction is then exercised).
    return np.round(rng.normal(shift, scale, size=(n, d)), 4)


# --- center_points ----------------------------------------------------------------------


def _make_values(rng, p):
    return {"values": _points(rng, p["n"], p["d"], shift=3.0)}


center_points = Case(
    id="modeling.center_points",
    func="modeling.center_points",
    make=_make_values,
    ours=lambda x: M.center_points(x["values"]),
    canon=_arr,
    peers=[
        Peer("numpy x - x.mean(0)", lambda x: x["values"] - x["values"].mean(axis=0), _arr, rtol=1e-12, atol=1e-12),
        Peer(
            "numpy x - (ones @ x)/n",
            lambda x: x["values"] - (np.ones(len(x["values"])) @ x["values"]) / len(x["values"]),
            _arr,
            rtol=1e-12,
            atol=1e-12,
        ),
    ],
    sizes=[
        Size("200x2", {"n": 200, "d": 2}, quick=True),
        Size("10,000x300", {"n": 10_000, "d": 300}, quick=True),
        Size("100,000x300", {"n": 100_000, "d": 300}),
    ],
    floor=arrays_of,
    streaming=True,
)

# --- mean_ci ----------------------------------------------------------------------------

STATS_GRID = [
    Size("200x2", {"n": 200, "d": 2}, quick=True),
    Size("10,000x20", {"n": 10_000, "d": 20}, quick=True),
    Size("100,000x20", {"n": 100_000, "d": 20}),
]


def _make_points(rng, p):
    return {"points": _points(rng, p["n"], p["d"])}


def _mean_ci_scipy(x):
    from scipy import stats

    pts = x["points"]
    m = pts.mean(axis=0)
    lo, hi = stats.t.interval(0.95, len(pts) - 1, loc=m, scale=stats.sem(pts, axis=0))
    return np.column_stack([m, lo, hi])


def _mean_ci_numpy(x):
    from scipy import special

    pts = x["points"]
    n = len(pts)
    m = pts.mean(axis=0)
    h = pts.std(axis=0, ddof=1) / math.sqrt(n) * special.stdtrit(n - 1, 0.975)
    return np.column_stack([m, m - h, h + m])


def _mean_and_half_width(r):
    """The interval as centre and half-width: the bounds of a mean near 0 would
    make relative differences meaningless."""
    r = np.asarray(r)
    return {"mean": r[:, 0], "half_width": (r[:, 2] - r[:, 1]) * 0.5}


# The library's t quantile agrees with SciPy's to about 1e-9 relative at 1e5
# degrees of freedom (to 1e-13 below 1e4), hence the half-width's tolerance.
MEAN_CI_RTOL = {"mean": 1e-12, "half_width": 1e-8}

mean_ci = Case(
    id="modeling.mean_ci",
    func="modeling.mean_ci",
    make=_make_points,
    ours=lambda x: M.mean_ci(x["points"]),
    canon=_mean_and_half_width,
    peers=[
        Peer("scipy t.interval + sem", _mean_ci_scipy, _mean_and_half_width, rtol=MEAN_CI_RTOL, atol=1e-15),
        Peer("numpy + special.stdtrit", _mean_ci_numpy, _mean_and_half_width, rtol=MEAN_CI_RTOL, atol=1e-15),
    ],
    sizes=STATS_GRID,
    floor=arrays_of,
)

# --- outlier_ci -------------------------------------------------------------------------


def _fence(iqr, factor=1.5):
    b = iqr * factor
    return np.column_stack([-b, b])


def _outlier_percentile(x):
    q = np.percentile(x["points"], [25, 75], axis=0)
    return _fence(q[1] - q[0])


def _outlier_scipy(x):
    from scipy import stats

    return _fence(stats.iqr(x["points"], axis=0))


def _type7(part, n, p):
    h = (n - 1) * p
    j = math.floor(h)
    f = h - j
    if j + 1 < n:
        return (1 - f) * part[j] + f * part[j + 1]
    return part[n - 1]


def _outlier_partition(x):
    # Selection of just the four order statistics the two quartiles need.
    pts = x["points"]
    n = len(pts)
    kth = sorted({min(k, n - 1) for h in (0.25 * (n - 1), 0.75 * (n - 1)) for k in (math.floor(h), math.floor(h) + 1)})
    part = np.partition(pts, kth, axis=0)
    return _fence(_type7(part, n, 0.75) - _type7(part, n, 0.25))


outlier_ci = Case(
    id="modeling.outlier_ci",
    func="modeling.outlier_ci",
    make=_make_points,
    ours=lambda x: M.outlier_ci(x["points"]),
    canon=_arr,
    peers=[
        Peer("numpy.percentile", _outlier_percentile, _arr, rtol=1e-12, atol=1e-12),
        Peer("scipy.stats.iqr", _outlier_scipy, _arr, rtol=1e-12, atol=1e-12),
        Peer("numpy.partition (4 order stats)", _outlier_partition, _arr, rtol=1e-12, atol=1e-12),
    ],
    sizes=[
        Size("200x2", {"n": 200, "d": 2}, quick=True),
        Size("100,000x20", {"n": 100_000, "d": 20}, quick=True),
        Size("1,000,000x20", {"n": 1_000_000, "d": 20}),
    ],
    floor=arrays_of,
)

# --- group_stats ------------------------------------------------------------------------


def _make_groups(rng, p):
    n, d = p["n"], p["d"]
    # Small shifts, so that p-values spread over (0, 1) rather than underflow.
    shift = np.linspace(0.0, 2.0 / math.sqrt(n), d)
    return {"g1": _points(rng, n, d), "g2": _points(rng, n, d, shift=shift, scale=1.2)}


GS_KEYS = ("t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u", "effect_r", "medians")


def _gs_canon(r):
    return {k: np.asarray(getattr(r, k)) for k in GS_KEYS}


def _cohens_d(n1, n2, m1, m2, s1, s2):
    pooled = np.sqrt(((n2 - 1) * s2 * s2 + (n1 - 1) * s1 * s1) / (n1 + n2 - 2))
    return (m1 - m2) / pooled


def _gs_scipy(x):
    from scipy import stats

    g1, g2 = x["g1"], x["g2"]
    n1, n2 = len(g1), len(g2)
    tt = stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    mw = stats.mannwhitneyu(g1, g2, method="asymptotic", use_continuity=True, alternative="two-sided", axis=0)
    m1, m2 = g1.mean(axis=0), g2.mean(axis=0)
    s1, s2 = g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)
    return {
        "t": tt.statistic,
        "df": tt.df,
        "pvalue_t": tt.pvalue,
        "cohens_d": _cohens_d(n1, n2, m1, m2, s1, s2),
        "means": np.vstack([m1, m2]),
        "sds": np.vstack([s1, s2]),
        "U": mw.statistic,
        "pvalue_u": mw.pvalue,
        "effect_r": 1 - 2 * mw.statistic / (n1 * n2),
        "medians": np.vstack([np.median(g1, axis=0), np.median(g2, axis=0)]),
    }


def _gs_numpy(x):
    """Welch by formula; U by bisection of group 1's values into the sorted
    combined column (average ranks of ties come out of the left and right
    insertion points); tie lengths from the runs of that column."""
    from scipy import special

    g1, g2 = x["g1"], x["g2"]
    n1, n2 = len(g1), len(g2)
    m1, m2 = g1.mean(axis=0), g2.mean(axis=0)
    v1, v2 = g1.var(axis=0, ddof=1), g2.var(axis=0, ddof=1)
    w1, w2 = v1 / n1, v2 / n2
    t = (m1 - m2) / np.sqrt(w1 + w2)
    df = (w1 + w2) ** 2 / (w1 * w1 / (n1 - 1) + w2 * w2 / (n2 - 1))
    pt = 2 * special.stdtr(df, -np.abs(t))
    s1, s2 = np.sqrt(v1), np.sqrt(v2)

    total = n1 + n2
    zs = np.sort(np.concatenate([g1, g2], axis=0), axis=0)
    dims = g1.shape[1]
    u = np.empty(dims)
    tie = np.empty(dims)
    for d in range(dims):
        col = np.ascontiguousarray(zs[:, d])
        a = g1[:, d]
        lo = np.searchsorted(col, a, "left")
        hi = np.searchsorted(col, a, "right")
        u[d] = (np.sum(lo) + np.sum(hi) + n1) * 0.5 - n1 * (n1 + 1) * 0.5
        starts = np.flatnonzero(np.r_[True, col[1:] != col[:-1]])
        runs = np.diff(np.r_[starts, total]).astype(np.float64)
        tie[d] = np.sum((runs * runs - 1) * runs)
    mu = n1 * n2 * 0.5
    var = n1 * n2 / 12 * ((total + 1) - tie / ((total - 1) * total))
    z = np.maximum((np.abs(u - mu) - 0.5) / np.sqrt(var), 0.0)
    pu = np.minimum(1.0, special.erfc(z / math.sqrt(2)))
    return {
        "t": t,
        "df": df,
        "pvalue_t": pt,
        "cohens_d": _cohens_d(n1, n2, m1, m2, s1, s2),
        "means": np.vstack([m1, m2]),
        "sds": np.vstack([s1, s2]),
        "U": u,
        "pvalue_u": pu,
        "effect_r": 1 - 2 * u / (n1 * n2),
        "medians": np.vstack([np.median(g1, axis=0), np.median(g2, axis=0)]),
    }


def _identity(r):
    return r


GS_RTOL = {"pvalue_t": 1e-9, "pvalue_u": 1e-9, "*": 1e-11}

group_stats = Case(
    id="modeling.group_stats",
    func="modeling.group_stats",
    make=_make_groups,
    ours=lambda x: M.group_stats(x["g1"], x["g2"]),
    canon=_gs_canon,
    peers=[
        Peer("scipy ttest_ind + mannwhitneyu", _gs_scipy, _identity, rtol=GS_RTOL, atol=1e-13),
        Peer("numpy + special (searchsorted ranks)", _gs_numpy, _identity, rtol=GS_RTOL, atol=1e-13),
    ],
    sizes=[
        Size("2x200x2", {"n": 200, "d": 2}, quick=True),
        Size("2x10,000x20", {"n": 10_000, "d": 20}, quick=True),
        Size("2x100,000x20", {"n": 100_000, "d": 20}),
    ],
    floor=arrays_of,
    note="Welch t-test and Wilcoxon rank-sum per dimension, with means, SDs, medians, Cohen's d",
)

CASES = [center_points, mean_ci, outlier_ci, group_stats]
