"""The space of the units: their networks as points in a plane.

Networks are put on the unit sphere (`normalization.normalize_networks`), so
that talkative speakers do not dominate, centred (each connection's mean
subtracted) and projected on the two leading right singular vectors. The SVD leaves the
sign of each axis open; each is turned so that its largest loading is
positive, which makes the plane the same from run to run.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from . import normalization, trajectory

FloatArray = npt.NDArray[np.float64]
DIMENSIONS = 2
DISTANCE_SAMPLE = 5000  # units the distance correlation compares at most
DISTANCE_SEED = 0
BLOCK_UNITS = 65536  # units centred at a time


@dataclass
class Space:
    normalized: FloatArray  # units in the space x connections
    column_means: FloatArray
    axes: FloatArray  # connections x 2
    explained: FloatArray  # share of variance of each dimension
    points: FloatArray  # units in the space x 2

    def project(self, rows: FloatArray) -> FloatArray:
        """Networks (or states) of the same connections as points of the plane."""
        # einsum sums each row's products in one fixed order, so a state's point
        # does not depend on which rows share the call (a BLAS product's does).
        out: FloatArray = np.einsum("ij,jk->ik", normalization.normalize_networks(rows) - self.column_means, self.axes)
        return out

    def distance_correlation(self, max_units: int = DISTANCE_SAMPLE) -> float:
        """How much of the networks' distance structure the plane keeps.

        Its cost and memory grow with the square of the units (80,000 units
        would need some 50 GB), so above `max_units` it is measured on a
        seeded sample of that many units, the same on every run: over the
        12 million pairs of 5,000 units, a sample's value lies within about
        0.01 of the value over all units."""
        n = len(self.points)
        if n <= max_units:
            return float(trajectory.dist_dist_correlation(self.normalized, self.points))
        rows = np.sort(np.random.default_rng(DISTANCE_SEED).choice(n, max_units, replace=False))
        return float(trajectory.dist_dist_correlation(self.normalized[rows], self.points[rows]))


def fit_space(networks: FloatArray, rows: npt.NDArray[np.bool_] | None = None) -> Space:
    """The space of the networks (of the rows where `rows` is True, if given).

    The centred networks are formed a block of units at a time, for X'X and
    then for the points: only the normalised networks are held whole."""
    normalized = normalization.normalize_networks(networks if rows is None else networks[rows])
    means = normalized.mean(axis=0)
    n, k = normalized.shape
    gram = np.zeros((k, k))
    total = 0.0
    for lo in range(0, n, BLOCK_UNITS):
        centered = normalized[lo : lo + BLOCK_UNITS] - means
        gram += centered.T @ centered
        total += float(np.sum(centered**2))
    axes, explained = principal_axes(gram, total, n)
    points = np.empty((n, DIMENSIONS))
    for lo in range(0, n, BLOCK_UNITS):
        points[lo : lo + BLOCK_UNITS] = (normalized[lo : lo + BLOCK_UNITS] - means) @ axes
    return Space(normalized, means, axes, explained, points)


def principal_axes(gram: FloatArray, total: float, n_units: int) -> tuple[FloatArray, FloatArray]:
    """The two leading right singular vectors of the centred networks X, signed,
    and their shares of variance, from gram = X'X and total = the sum of X².

    They are the leading eigenvectors of the connections x connections matrix
    X'X, whose eigenvalues are the squared singular values: far quicker than
    an SVD of the units x connections matrix when units are many, and as
    accurate for the leading vectors, which are all the plane needs."""
    values, vectors = np.linalg.eigh(gram)
    k = min(DIMENSIONS, len(values), n_units)
    top = np.argsort(values)[::-1][:k]
    axes = np.zeros((gram.shape[1], DIMENSIONS))
    axes[:, :k] = vectors[:, top]
    for d in range(k):
        if axes[np.argmax(np.abs(axes[:, d])), d] < 0:
            axes[:, d] = -axes[:, d]
    explained = np.zeros(DIMENSIONS)
    if total > 0:
        explained[:k] = np.clip(values[top], 0.0, None) / total
    return axes, explained
