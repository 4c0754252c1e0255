"""Groups compared connection by connection, and how much of their difference
the space shows.

The space shows the directions along which the networks vary most (or the
one through two groups' means): a difference between two groups that lies
elsewhere is not seen in it. Each connection is therefore also compared
directly: for each pair of groups compared, Welch's t-test of the units'
normalised weights of the connection (`_batch.welch_columns`, the formulas
of `modeling.group_stats`), with Cohen's d, and p adjusted over the whole
table by Benjamini-Hochberg's and Holm's methods.

The groups' counts, means and variances of every connection are summed a
block of units at a time (the variances about the means, in a second pass),
so no table of units x connections beyond the networks is formed, whatever
the pairs.

The share of a difference the space shows: with d the difference of two
groups' mean normalised networks and a_k the unit-length, mutually
orthogonal axes, sum_k (a_k . d)^2 / |d|^2, over the first two axes (the
plane the figures draw) and over all of the space's dimensions.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from .._batch import welch_columns
from .comparisons import bh, holm

if TYPE_CHECKING:
    import pandas as pd

    from .space import Space

FloatArray = npt.NDArray[np.float64]
COLUMNS = [
    "group_1",
    "group_2",
    "connection",
    "mean_1",
    "mean_2",
    "difference",
    "t",
    "df",
    "p",
    "p_bh",
    "p_holm",
    "cohens_d",
]
SHARE_COLUMNS = ["group_1", "group_2", "shown_in_plane", "shown_in_space"]


def group_moments(
    space: Space, group_of: npt.NDArray[np.int64], n_groups: int, pool: ThreadPoolExecutor | None = None
) -> tuple[npt.NDArray[np.int64], FloatArray, FloatArray]:
    """Each group's count of units in the space, and its mean and variance
    (over n - 1; 0 below two units) of every connection's normalised weight.
    Units of a group id outside 0 ... n_groups-1 are left out. A block's sums
    by group are one product with the block's indicator of each group."""
    k = space.column_means.shape[0]
    counts = np.bincount(group_of[(group_of >= 0) & (group_of < n_groups)], minlength=n_groups).astype(np.int64)

    def indicator(units: slice) -> FloatArray:
        of = group_of[units]
        member: FloatArray = (of[None, :] == np.arange(n_groups)[:, None]).astype(np.float64)
        return member

    def sums(units: slice, block: FloatArray) -> FloatArray:
        out: FloatArray = indicator(units) @ block
        return out

    total = np.zeros((n_groups, k))
    for part in space.map_blocks(sums, pool):
        total += part
    means = total / np.maximum(counts, 1)[:, None]

    def squares(units: slice, block: FloatArray) -> FloatArray:
        member = indicator(units)
        centred = block - member.T @ means  # a unit of no group keeps its weights: its row of member is 0
        out: FloatArray = member @ (centred * centred)
        return out

    deviations = np.zeros((n_groups, k))
    for part in space.map_blocks(squares, pool):
        deviations += part
    variances = deviations / np.maximum(counts - 1, 1)[:, None]
    return counts, means, variances


def connection_tests(
    space: Space,
    group_of: npt.NDArray[np.int64],
    labels: list[str],
    pairs: list[tuple[int, int]],
    connection_names: list[str],
    pool: ThreadPoolExecutor | None = None,
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The table of every connection of every pair of groups (group ids into
    `labels`, for the units of the space in order), and the share of each
    pair's difference of mean networks that the space shows."""
    import pandas as pd

    if not pairs:
        return pd.DataFrame(columns=COLUMNS), pd.DataFrame(columns=SHARE_COLUMNS)
    # Only the groups of the pairs are summed (above a dozen groups, the pairs
    # named are few of all).
    involved = sorted({g for pair in pairs for g in pair})
    compact = np.full(len(labels), -1, dtype=np.int64)
    compact[involved] = np.arange(len(involved))
    counts, means, variances = group_moments(space, compact[group_of], len(involved), pool)
    pairs = [(int(compact[g1]), int(compact[g2])) for g1, g2 in pairs]
    labels = [labels[g] for g in involved]
    rows: list[pd.DataFrame] = []
    shares = []
    k = len(connection_names)
    axes = space.axes
    for g1, g2 in pairs:
        t, df, p, d = welch_columns(
            int(counts[g1]), means[g1], variances[g1], int(counts[g2]), means[g2], variances[g2]
        )
        rows.append(
            pd.DataFrame(
                {
                    "group_1": [labels[g1]] * k,
                    "group_2": [labels[g2]] * k,
                    "connection": connection_names,
                    "mean_1": means[g1],
                    "mean_2": means[g2],
                    "difference": means[g1] - means[g2],
                    "t": t,
                    "df": df,
                    "p": p,
                    "cohens_d": d,
                }
            )
        )
        difference = means[g2] - means[g1]
        size = float(difference @ difference)
        along = (difference @ axes) ** 2
        shares.append(
            (
                labels[g1],
                labels[g2],
                float(along[:2].sum() / size) if size > 0 else np.nan,
                float(along.sum() / size) if size > 0 else np.nan,
            )
        )
    table = pd.concat(rows, ignore_index=True)
    table["p_bh"] = bh(table["p"].to_numpy())
    table["p_holm"] = holm(table["p"].to_numpy())
    return table[COLUMNS], pd.DataFrame(shares, columns=SHARE_COLUMNS)
