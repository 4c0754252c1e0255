"""normalization: row L2 normalisation and scaling of network matrices.

NumPy sums the squares in another order than ours (pairwise), so the norms
agree to rounding, not bit for bit.
"""

from __future__ import annotations

import numpy as np

from _tolva import normalization as N

from . import Case, Peer, Size, arrays_of

GRID = [
    Size("200x190", {"r": 200, "c": 190}, quick=True),
    Size("10,000x300", {"r": 10_000, "c": 300}, quick=True),
    Size("100,000x300", {"r": 100_000, "c": 300}),
]

RTOL = 1e-12


def _make(rng, p):
    # Weighted connection counts: mostly zero, some rows entirely zero.
    m = rng.random((p["r"], p["c"]))
    m[m < 0.7] = 0.0
    m[::97] = 0.0
    return {"m": m}


def _arr(r):
    return {"value": np.asarray(r)}


def _normalize_linalg(x):
    m = x["m"]
    norms = np.linalg.norm(m, axis=1)[:, None]
    out = np.zeros_like(m)
    np.divide(m, norms, out=out, where=norms > 0)
    return out


def _normalize_einsum(x):
    m = x["m"]
    norms = np.sqrt(np.einsum("ij,ij->i", m, m))
    norms[norms == 0] = 1.0  # a zero row stays zero
    return m / norms[:, None]


def _scale_linalg(x):
    m = x["m"]
    a = np.linalg.norm(m, axis=1).max(initial=0.0)
    return m / a if a > 0 else m.copy()


def _scale_einsum(x):
    m = x["m"]
    a = np.sqrt(np.einsum("ij,ij->i", m, m).max(initial=0.0))
    return m / a if a > 0 else m.copy()


normalize_networks = Case(
    id="normalization.normalize_networks",
    func="normalization.normalize_networks",
    make=_make,
    ours=lambda x: N.normalize_networks(x["m"]),
    canon=_arr,
    peers=[
        Peer("numpy linalg.norm + divide", _normalize_linalg, _arr, rtol=RTOL),
        Peer("numpy einsum norms", _normalize_einsum, _arr, rtol=RTOL),
    ],
    sizes=GRID,
    floor=arrays_of,
    streaming=True,
)

scale_networks = Case(
    id="normalization.scale_networks",
    func="normalization.scale_networks",
    make=_make,
    ours=lambda x: N.scale_networks(x["m"]),
    canon=_arr,
    peers=[
        Peer("numpy linalg.norm max", _scale_linalg, _arr, rtol=RTOL),
        Peer("numpy einsum max", _scale_einsum, _arr, rtol=RTOL),
    ],
    sizes=GRID,
    floor=arrays_of,
    streaming=True,
)

CASES = [normalize_networks, scale_networks]
