"""Groups of units in the space: where each lies, and every pair compared.

Each group's mean gets a confidence interval (`modeling.mean_ci`) and an
outlier interval (`modeling.outlier_ci`). Every pair of groups is compared on
each dimension by `modeling.group_stats` (Welch's t-test and the Wilcoxon
rank-sum test); with several pairs and two dimensions, the p-values are
adjusted by Holm's step-down method over all rows of the table, separately
for the t-test and the rank-sum test.

`effect_r` of `group_stats` is the rank-biserial correlation with the
opposite sign to `t` and `cohens_d`: a positive `t` (group 1 higher) comes
with a negative `effect_r`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from . import modeling

if TYPE_CHECKING:
    import pandas as pd

    from .space import Space

FloatArray = npt.NDArray[np.float64]
CONF_LEVEL = 0.95
IQR_FACTOR = 1.5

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


@dataclass
class GroupPlaces:
    mean_ci: dict[str, FloatArray]  # per dimension: mean, lower, upper
    outlier_ci: dict[str, FloatArray]  # per dimension: lower, upper offsets from the mean
    networks: dict[str, FloatArray]  # mean normalised network


def places(space: Space, group_of: npt.NDArray[np.int64], labels: list[str]) -> GroupPlaces:
    """Each group's mean and intervals in the plane, and its mean normalised network."""
    points = space.points
    out = GroupPlaces({}, {}, {})
    sums = np.zeros((len(labels), space.axes.shape[0]))

    def group_sums(units: slice, block: FloatArray) -> FloatArray:
        out = np.zeros_like(sums)
        for g in np.unique(group_of[units]):
            out[g] = block[group_of[units] == g].sum(axis=0)
        return out

    for block_sums in space.map_blocks(group_sums):
        sums += block_sums
    counts = np.bincount(group_of, minlength=len(labels))
    for g, name in enumerate(labels):
        rows = group_of == g
        out.mean_ci[name] = modeling.mean_ci(points[rows], CONF_LEVEL)
        out.outlier_ci[name] = modeling.outlier_ci(points[rows], IQR_FACTOR)
        out.networks[name] = sums[g] / counts[g] if counts[g] else np.full(sums.shape[1], np.nan)
    return out


def holm(p: npt.ArrayLike) -> FloatArray:
    """Holm's step-down adjustment; NaN p-values stay NaN and do not count."""
    p = np.asarray(p, dtype=np.float64)
    out = np.full(p.shape, np.nan)
    ok = np.flatnonzero(np.isfinite(p))
    m = len(ok)
    if m == 0:
        return out
    order = ok[np.argsort(p[ok], kind="stable")]
    adjusted = np.maximum.accumulate(p[order] * (m - np.arange(m)))
    out[order] = np.minimum(adjusted, 1.0)
    return out


def group_tests(points: FloatArray, group_of: npt.NDArray[np.int64], labels: list[str]) -> pd.DataFrame:
    """One row per pair of groups and dimension (empty with fewer than two groups)."""
    import pandas as pd

    rows: list[dict[str, object]] = []
    for i in range(len(labels)):
        for j in range(i + 1, len(labels)):
            a, b = points[group_of == i], points[group_of == j]
            r = modeling.group_stats(a, b)
            means, t, df = np.asarray(r.means), np.asarray(r.t), np.asarray(r.df)
            p_t, d, u = np.asarray(r.pvalue_t), np.asarray(r.cohens_d), np.asarray(r.U)
            p_u, er = np.asarray(r.pvalue_u), np.asarray(r.effect_r)
            for k in range(points.shape[1]):
                rows.append(
                    {
                        "group_1": labels[i],
                        "group_2": labels[j],
                        "dimension": k + 1,
                        "n_1": len(a),
                        "n_2": len(b),
                        "mean_1": means[0, k],
                        "mean_2": means[1, k],
                        "t": t[k],
                        "df": df[k],
                        "p_t": p_t[k],
                        "cohens_d": d[k],
                        "U": u[k],
                        "p_u": p_u[k],
                        "effect_r": er[k],
                    }
                )
    table = pd.DataFrame(rows, columns=[c for c in TEST_COLUMNS if not c.endswith("_holm")])
    table["p_t_holm"] = holm(table["p_t"].to_numpy(dtype=np.float64))
    table["p_u_holm"] = holm(table["p_u"].to_numpy(dtype=np.float64))
    return table[TEST_COLUMNS].astype({"dimension": "int64", "n_1": "int64", "n_2": "int64"})
