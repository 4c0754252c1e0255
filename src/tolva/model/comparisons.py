"""Multiple comparisons: p-values adjusted over a family of tests, the group
tests' (Holm) and the following test's (Holm or Benjamini-Hochberg). A NaN
p-value is a test that was not made: it stays NaN and does not count in the
family."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def _ordered(p: npt.ArrayLike) -> tuple[FloatArray, FloatArray, npt.NDArray[np.intp]]:
    """p as floats, room for the adjusted values (NaN), and the finite ones'
    positions from the smallest p up (ties in their order)."""
    values = np.asarray(p, dtype=np.float64)
    ok = np.flatnonzero(np.isfinite(values))
    return values, np.full(values.shape, np.nan), ok[np.argsort(values[ok], kind="stable")]


def holm(p: npt.ArrayLike) -> FloatArray:
    """Holm's step-down adjustment."""
    values, out, order = _ordered(p)
    m = len(order)
    if m:
        adjusted = np.maximum.accumulate(values[order] * (m - np.arange(m)))
        out[order] = np.minimum(adjusted, 1.0)
    return out


def bh(p: npt.ArrayLike) -> FloatArray:
    """Benjamini-Hochberg adjusted p-values."""
    values, out, order = _ordered(p)
    m = len(order)
    if m:
        scaled = values[order] * m / np.arange(1, m + 1)
        out[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    return out
