"""nesting: co-occurrence counts, nesting candidates and duplicates.

The peers count co-occurrences with the presence product P.T @ P (NumPy's
BLAS: OpenBLAS here), in float64 and in float32 (exact while a count stays
below 2^24 lines), then find pairs and duplicates with array masks. Counts are
integers, so every peer must agree with ours exactly.

The product of a tall presence matrix with itself is a rank-k update (syrk),
which OpenBLAS splits over its threads; on a machine whose cores are busy with
other work those threads can cost far more than they give, so each product is
also timed with NumPy's BLAS held to one thread.
"""

from __future__ import annotations

import numpy as np

from _tolva import nesting as Ns

from ..harness import numpy_blas_threads
from . import Case, Peer, Size, arrays_of

THRESHOLD = 0.95
MIN_ROWS = 5


def _make(rng, p):
    lines, n = p["lines"], p["codes"]
    codes = (rng.random((lines, n)) < p["density"]).astype(np.float64)
    # A few structures worth finding: code 1 nested in code 0, code 3 a
    # duplicate of code 2, code 5 nearly always with code 4.
    codes[:, 1] = codes[:, 0] * (rng.random(lines) < 0.5)
    codes[:, 3] = codes[:, 2]
    codes[:, 5] = codes[:, 4] * (rng.random(lines) < 0.6) * (rng.random(lines) < 0.97)
    return {"codes": codes}


def _canon(r):
    return {
        "cooccurrence": np.asarray(r.cooccurrence),
        "pairs": np.asarray(r.pairs),
        "containment": np.asarray(r.containment),
        "duplicates": np.asarray(r.duplicates),
    }


def candidates_from_counts(co):
    n = co.shape[0]
    diag = np.diagonal(co)
    dup = np.triu((co == diag[:, None]) & (co == diag[None, :]) & (diag[:, None] > 0), 1)
    duplicates = np.argwhere(dup)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = co / diag[:, None].astype(np.float64)
    ok = (
        (diag[:, None] > 0)
        & (diag[:, None] >= MIN_ROWS)
        & ~np.eye(n, dtype=bool)
        & ~(dup | dup.T)
        & (ratio >= THRESHOLD)
        & (diag[None, :] > co)
    )
    return {"cooccurrence": co, "pairs": np.argwhere(ok), "containment": ratio[ok], "duplicates": duplicates}


def _blas(dtype, threads=None):
    def counts(x):
        c = x["codes"]
        p = (np.isfinite(c) & (c > 0)).astype(dtype)
        return candidates_from_counts(np.rint(p.T @ p).astype(np.int64))

    if threads is None:
        return counts

    def limited(x):
        with numpy_blas_threads(threads):
            return counts(x)

    return limited


nesting_candidates = Case(
    id="nesting.nesting_candidates",
    func="nesting.nesting_candidates",
    make=_make,
    ours=lambda x: Ns.nesting_candidates(x["codes"], THRESHOLD, MIN_ROWS),
    canon=_canon,
    peers=[
        Peer("numpy P.T @ P (float64 BLAS)", _blas(np.float64), lambda r: r),
        Peer("numpy P.T @ P (float64 BLAS, 1 thread)", _blas(np.float64, 1), lambda r: r),
        Peer("numpy P.T @ P (float32 BLAS)", _blas(np.float32), lambda r: r),
        Peer("numpy P.T @ P (float32 BLAS, 1 thread)", _blas(np.float32, 1), lambda r: r),
    ],
    sizes=[
        Size("2,000x20, 10%", {"lines": 2_000, "codes": 20, "density": 0.1}, quick=True),
        Size("100,000x40, 10%", {"lines": 100_000, "codes": 40, "density": 0.1}, quick=True),
        Size("1,000,000x40, 10%", {"lines": 1_000_000, "codes": 40, "density": 0.1}),
    ],
    floor=arrays_of,
    streaming=True,
    note="threshold 0.95, min_rows 5",
)

CASES = [nesting_candidates]
