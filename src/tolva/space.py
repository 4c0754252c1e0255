"""The space of the units: their networks as points in a plane.

Networks are put on the unit sphere (`normalization.normalize_networks`), so
that talkative speakers do not dominate, centred (`modeling.center_points`)
and projected on the two leading right singular vectors. The SVD leaves the
sign of each axis open; each is turned so that its largest loading is
positive, which makes the plane the same from run to run.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from . import modeling, normalization, trajectory

FloatArray = npt.NDArray[np.float64]
DIMENSIONS = 2
DISTANCE_SAMPLE = 5000  # units the distance correlation compares at most
DISTANCE_SEED = 0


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


def fit_space(networks: FloatArray) -> Space:
    normalized = normalization.normalize_networks(networks)
    centered = modeling.center_points(normalized)
    axes, explained = principal_axes(centered)
    return Space(normalized, normalized.mean(axis=0), axes, explained, centered @ axes)


def principal_axes(centered: FloatArray) -> tuple[FloatArray, FloatArray]:
    """The two leading right singular vectors, signed, and their shares of variance.

    They are the leading eigenvectors of the connections x connections matrix
    X'X, whose eigenvalues are the squared singular values: far quicker than
    an SVD of the units x connections matrix when units are many, and as
    accurate for the leading vectors, which are all the plane needs."""
    gram = centered.T @ centered
    values, vectors = np.linalg.eigh(gram)
    k = min(DIMENSIONS, len(values), centered.shape[0])
    top = np.argsort(values)[::-1][:k]
    axes = np.zeros((centered.shape[1], DIMENSIONS))
    axes[:, :k] = vectors[:, top]
    for d in range(k):
        if axes[np.argmax(np.abs(axes[:, d])), d] < 0:
            axes[:, d] = -axes[:, d]
    total = float(np.sum(centered**2))
    explained = np.zeros(DIMENSIONS)
    if total > 0:
        explained[:k] = np.clip(values[top], 0.0, None) / total
    return axes, explained
