"""Groups of units in the space: where each lies, and pairs of them compared.

Each group's mean gets a confidence interval (`modeling.mean_ci`) and an
outlier interval (`modeling.outlier_ci`). Pairs of groups are compared on
each dimension by `modeling.group_stats` (Welch's t-test and the Wilcoxon
rank-sum test); with several pairs or dimensions, the p-values are
adjusted by Holm's step-down method over all rows of the table, separately
for the t-test and the rank-sum test.

Up to MANY_GROUPS groups every pair is compared. Above, the pairs grow with
the square of the groups (a column of 1,500 labels makes over a million), so
each dimension first gets one omnibus test of all groups at once, Welch's
heteroscedastic one-way F test and the Kruskal-Wallis H test, and pairs are
compared only where the analyst names them.

`effect_r` of `group_stats` is the rank-biserial correlation with the
opposite sign to `t` and `cohens_d`: a positive `t` (group 1 higher) comes
with a negative `effect_r`.
"""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from _tolva import modeling

from .comparisons import holm

if TYPE_CHECKING:
    import pandas as pd

    from .space import Space

FloatArray = npt.NDArray[np.float64]
CONF_LEVEL = 0.95
IQR_FACTOR = 1.5
MANY_GROUPS = 12  # above: an omnibus test per dimension, and only the pairs asked for
TOO_MANY_GROUPS = 100  # above: a warning that the group column may not be the one meant

TEST_COLUMNS = [
    "group_1",
    "group_2",
    "dimension",
    "n_1",
    "n_2",
    "mean_1",
    "mean_2",
    "t",
    "df",
    "p_t",
    "p_t_holm",
    "cohens_d",
    "U",
    "p_u",
    "p_u_holm",
    "effect_r",
]
OMNIBUS_COLUMNS = [
    "dimension",
    "groups",
    "units",
    "F",
    "df1",
    "df2",
    "p_F",
    "p_F_holm",
    "H",
    "df_H",
    "p_H",
    "p_H_holm",
]


@dataclass
class GroupPlaces:
    mean_ci: dict[str, FloatArray]  # per dimension: mean, lower, upper
    outlier_ci: dict[str, FloatArray]  # per dimension: lower, upper offsets from the mean
    networks: dict[str, FloatArray]  # mean normalised network


def places(
    space: Space, group_of: npt.NDArray[np.int64], labels: list[str], pool: ThreadPoolExecutor | None = None
) -> GroupPlaces:
    """Each group's mean and intervals in the space, and its mean normalised
    network (worked out on the run's `pool` of threads when given)."""
    points = space.points
    out = GroupPlaces({}, {}, {})
    sums = np.zeros((len(labels), space.axes.shape[0]))

    def group_sums(units: slice, block: FloatArray) -> FloatArray:
        out = np.zeros_like(sums)
        of = group_of[units]
        if len(labels) > MANY_GROUPS:
            # A pass over the block per group would grow with the groups times the units.
            np.add.at(out, of, block)
            return out
        for g in np.unique(of):
            out[g] = block[of == g].sum(axis=0)
        return out

    for block_sums in space.map_blocks(group_sums, pool):
        sums += block_sums
    counts = np.bincount(group_of, minlength=len(labels))
    members = _members(group_of, len(labels))
    for g, name in enumerate(labels):
        rows = members[g]
        out.mean_ci[name] = modeling.mean_ci(points[rows], CONF_LEVEL)
        out.outlier_ci[name] = modeling.outlier_ci(points[rows], IQR_FACTOR)
        out.networks[name] = sums[g] / counts[g] if counts[g] else np.full(sums.shape[1], np.nan)
    return out


def _members(group_of: npt.NDArray[np.int64], n_groups: int) -> list[npt.NDArray[np.intp]]:
    """The rows of each group, in order, found in one sort rather than a pass per group."""
    order = np.argsort(group_of, kind="stable")
    bounds = np.searchsorted(group_of[order], np.arange(n_groups + 1))
    return [order[bounds[g] : bounds[g + 1]] for g in range(n_groups)]


def shown_groups(sizes: npt.ArrayLike) -> list[int]:
    """The groups (ids, in their order) that the report's figures and tables
    of groups show, and that get example lines: every one up to MANY_GROUPS,
    else the MANY_GROUPS with the most units in the space."""
    sizes = np.asarray(sizes)
    if len(sizes) <= MANY_GROUPS:
        return list(range(len(sizes)))
    return sorted(np.argsort(-sizes, kind="stable")[:MANY_GROUPS].tolist())


def all_pairs(n_groups: int) -> list[tuple[int, int]]:
    """Every pair of groups (i < j), in the order of the groups."""
    return [(i, j) for i in range(n_groups) for j in range(i + 1, n_groups)]


def group_tests(
    points: FloatArray,
    group_of: npt.NDArray[np.int64],
    labels: list[str],
    pairs: list[tuple[int, int]] | None = None,
) -> pd.DataFrame:
    """One row per pair of groups and dimension: `pairs` (group ids, group 1
    first), or every pair when None (empty with fewer than two groups)."""
    import pandas as pd

    if pairs is None:
        pairs = all_pairs(len(labels))
    members = [points[rows] for rows in _members(group_of, len(labels))]
    dims = points.shape[1]
    # Column by column: a dict per row costs a second per 40,000 rows.
    per_pair = [c for c in TEST_COLUMNS if c not in ("group_1", "group_2", "dimension") and not c.endswith("_holm")]
    cols: dict[str, list[FloatArray]] = {c: [] for c in per_pair}
    for i, j in pairs:
        a, b = members[i], members[j]
        r = modeling.group_stats(a, b)
        means = np.asarray(r.means)
        cols["n_1"].append(np.full(dims, len(a), dtype=np.int64))
        cols["n_2"].append(np.full(dims, len(b), dtype=np.int64))
        cols["mean_1"].append(means[0])
        cols["mean_2"].append(means[1])
        for name, value in (
            ("t", r.t),
            ("df", r.df),
            ("p_t", r.pvalue_t),
            ("cohens_d", r.cohens_d),
            ("U", r.U),
            ("p_u", r.pvalue_u),
            ("effect_r", r.effect_r),
        ):
            cols[name].append(np.asarray(value, dtype=np.float64))
    names = np.asarray(labels, dtype=object)
    first = np.array([i for i, _ in pairs], dtype=np.intp)
    second = np.array([j for _, j in pairs], dtype=np.intp)
    table: dict[str, Any] = {
        # Lists of text: pandas gives the labels its text type, as for any table of labels.
        "group_1": np.repeat(names[first], dims).tolist(),
        "group_2": np.repeat(names[second], dims).tolist(),
        "dimension": np.tile(np.arange(1, dims + 1, dtype=np.int64), len(pairs)),
    }
    for name, parts in cols.items():
        dtype = np.int64 if name in ("n_1", "n_2") else np.float64
        table[name] = np.concatenate(parts).astype(dtype) if parts else np.empty(0, dtype=dtype)
    table["p_t_holm"] = holm(table["p_t"])
    table["p_u_holm"] = holm(table["p_u"])
    out = pd.DataFrame({c: table[c] for c in TEST_COLUMNS})
    return out if len(out) else out.astype({"group_1": object, "group_2": object})


def omnibus(points: FloatArray, group_of: npt.NDArray[np.int64], labels: list[str]) -> pd.DataFrame:
    """One row per dimension: all groups at once, by Welch's heteroscedastic
    one-way F test and the Kruskal-Wallis H test (ties averaged and corrected
    for, chi-square approximation), each with Holm's adjustment over the
    dimensions. A group without spread leaves Welch's F undefined (NaN)."""
    import pandas as pd

    k = len(labels)
    n = np.bincount(group_of, minlength=k).astype(np.float64)
    rows = []
    for d in range(points.shape[1]):
        x = points[:, d]
        f, df2, p_f = welch_anova(x, group_of, n)
        h, p_h = kruskal_wallis(x, group_of, n)
        rows.append(
            {
                "dimension": d + 1,
                "groups": k,
                "units": len(x),
                "F": f,
                "df1": float(k - 1),
                "df2": df2,
                "p_F": p_f,
                "H": h,
                "df_H": float(k - 1),
                "p_H": p_h,
            }
        )
    out = pd.DataFrame(rows, columns=[c for c in OMNIBUS_COLUMNS if not c.endswith("_holm")])
    out["p_F_holm"] = holm(out["p_F"].to_numpy(dtype=np.float64))
    out["p_H_holm"] = holm(out["p_H"].to_numpy(dtype=np.float64))
    return out[OMNIBUS_COLUMNS].astype({"dimension": "int64", "groups": "int64", "units": "int64"})


def no_omnibus() -> pd.DataFrame:
    """The omnibus table without rows (up to MANY_GROUPS groups), typed as with them."""
    import pandas as pd

    ints = ("dimension", "groups", "units")
    return pd.DataFrame({c: pd.Series(dtype="int64" if c in ints else "float64") for c in OMNIBUS_COLUMNS})


def welch_anova(x: FloatArray, group_of: npt.NDArray[np.int64], n: FloatArray) -> tuple[float, float, float]:
    """Welch's F, its denominator degrees of freedom and p (numerator: groups - 1).

    Each group's mean is weighted by n / variance; F is the weighted spread
    of the means over k - 1, shrunk by 1 + 2(k - 2) / (k^2 - 1) * lambda,
    where lambda = sum((1 - w / sum(w))^2 / (n - 1)) and df2 = (k^2 - 1) / (3 lambda).
    """
    k = len(n)
    nan = (math.nan, math.nan, math.nan)
    if k < 2 or np.any(n < 2):
        return nan
    mean = np.bincount(group_of, x, minlength=k) / n
    # Two passes: the deviations from each group's own mean, not x^2 sums.
    var = np.bincount(group_of, (x - mean[group_of]) ** 2, minlength=k) / (n - 1)
    if not np.all(var > 0):
        return nan
    w = n / var
    total = w.sum()
    grand = float(np.sum(w * mean) / total)
    spread = float(np.sum(w * (mean - grand) ** 2)) / (k - 1)
    lam = float(np.sum((1 - w / total) ** 2 / (n - 1)))
    f = spread / (1 + 2 * (k - 2) / (k * k - 1) * lam)
    df2 = (k * k - 1) / (3 * lam) if lam > 0 else math.inf
    return f, df2, f_sf(f, k - 1, df2)


def kruskal_wallis(x: FloatArray, group_of: npt.NDArray[np.int64], n: FloatArray) -> tuple[float, float]:
    """The Kruskal-Wallis H (average ranks for ties, tie-corrected) and its
    chi-square p with groups - 1 degrees of freedom; NaN when all values tie."""
    k, total = len(n), len(x)
    if k < 2 or np.any(n < 1):
        return math.nan, math.nan
    order = np.argsort(x, kind="stable")
    xs = x[order]
    starts = np.flatnonzero(np.r_[True, xs[1:] != xs[:-1]])
    ties = np.diff(np.r_[starts, total]).astype(np.float64)
    ranks = np.empty(total)
    ranks[order] = np.repeat(starts + (ties + 1) / 2, ties.astype(np.intp))
    correction = 1 - float(np.sum(ties**3 - ties)) / (total**3 - total)
    if correction <= 0:
        return math.nan, math.nan
    rank_sums = np.bincount(group_of, ranks, minlength=k)
    h = (12 / (total * (total + 1)) * float(np.sum(rank_sums**2 / n)) - 3 * (total + 1)) / correction
    h = max(h, 0.0)
    return h, chi2_sf(h, k - 1)


# --- tails of the F and chi-square distributions ---------------------------------
# Continued fractions evaluated by the modified Lentz method; each tail is
# computed directly rather than as 1 - cdf, so a small p keeps its digits.

_TINY = 1e-300
_EPS = 1e-15
_MAX_TERMS = 100_000


def f_sf(f: float, df1: float, df2: float) -> float:
    """P(F > f) for F with df1 and df2 degrees of freedom."""
    if not (math.isfinite(f) and df1 > 0 and df2 > 0):
        return math.nan
    if f <= 0:
        return 1.0
    if math.isinf(df2):
        return chi2_sf(f * df1, df1)
    return _beta_reg(df2 / 2, df1 / 2, df2 / (df2 + df1 * f), df1 * f / (df2 + df1 * f))


def chi2_sf(x: float, df: float) -> float:
    """P(X > x) for a chi-square X with df degrees of freedom."""
    if not (math.isfinite(x) and df > 0):
        return math.nan
    if x <= 0:
        return 1.0
    a, y = df / 2, x / 2
    if y < a + 1:
        return max(0.0, 1.0 - _gamma_lower_series(a, y))
    return _gamma_upper_fraction(a, y)


def _beta_reg(a: float, b: float, x: float, y: float) -> float:
    """The regularized incomplete beta function I_x(a, b), given y = 1 - x
    computed without cancellation (x close to 1 would lose y's digits)."""
    if x <= 0:
        return 0.0
    if y <= 0:
        return 1.0
    log_front = math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log(y)
    if x < (a + 1) / (a + b + 2):
        return math.exp(log_front) * _beta_fraction(a, b, x) / a
    return 1.0 - math.exp(log_front) * _beta_fraction(b, a, y) / b


def _beta_fraction(a: float, b: float, x: float) -> float:
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > _TINY else _TINY)
    h = d
    for m in range(1, _MAX_TERMS):
        m2 = 2 * m
        for num in (
            m * (b - m) * x / ((a + m2 - 1) * (a + m2)),
            -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1)),
        ):
            d = 1.0 + num * d
            d = 1.0 / (d if abs(d) > _TINY else _TINY)
            c = 1.0 + num / c
            c = c if abs(c) > _TINY else _TINY
            step = d * c
            h *= step
        if abs(step - 1.0) < _EPS:
            break
    return h


def _gamma_lower_series(a: float, x: float) -> float:
    """P(a, x), the regularized lower incomplete gamma function, as a series (x < a + 1)."""
    term = total = 1.0 / a
    ap = a
    for _ in range(_MAX_TERMS):
        ap += 1
        term *= x / ap
        total += term
        if abs(term) < abs(total) * _EPS:
            break
    return total * math.exp(-x + a * math.log(x) - math.lgamma(a))


def _gamma_upper_fraction(a: float, x: float) -> float:
    """Q(a, x), the regularized upper incomplete gamma function, as a continued fraction (x >= a + 1)."""
    b = x + 1 - a
    c, d = 1 / _TINY, 1 / b
    h = d
    for i in range(1, _MAX_TERMS):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = 1 / (d if abs(d) > _TINY else _TINY)
        c = b + an / c
        c = c if abs(c) > _TINY else _TINY
        step = d * c
        h *= step
        if abs(step - 1) < _EPS:
            break
    return math.exp(-x + a * math.log(x) - math.lgamma(a)) * h
