"""adjacency: pair counts, upper-triangle indices, and the vector conversions.

The connection order is column by column: (0,1), (0,2), (1,2), (0,3), ... which
is NumPy's row-major lower triangle with the two indices swapped, so every
NumPy peer below gives the same numbers bit for bit.
"""

from __future__ import annotations

import math

import numpy as np

from _tolva import adjacency as A

from . import Case, Peer, Size, arrays_of


def _scalar(r):
    return {"value": np.asarray(r)}


# --- pair counts ------------------------------------------------------------------------


def _make_n(rng, p):
    return {"n": p["n"]}


COUNT_SIZES = [Size("n=40", {"n": 40}, quick=True)]

choose_two = Case(
    id="adjacency.choose_two",
    func="adjacency.choose_two",
    make=_make_n,
    ours=lambda x: A.choose_two(x["n"]),
    canon=_scalar,
    peers=[
        Peer("python n*(n-1)//2", lambda x: x["n"] * (x["n"] - 1) // 2, _scalar),
        Peer("math.comb", lambda x: math.comb(x["n"], 2), _scalar),
    ],
    sizes=COUNT_SIZES,
)

n_connections = Case(
    id="adjacency.n_connections",
    func="adjacency.n_connections",
    make=_make_n,
    ours=lambda x: A.n_connections(x["n"]),
    canon=_scalar,
    peers=[
        Peer("python n*(n-1)//2", lambda x: x["n"] * (x["n"] - 1) // 2, _scalar),
        Peer("math.comb", lambda x: math.comb(x["n"], 2), _scalar),
    ],
    sizes=COUNT_SIZES,
)

# --- connection_indices -----------------------------------------------------------------

GRID = [Size("n=20", {"n": 20}, quick=True), Size("n=1,000", {"n": 1000}, quick=True), Size("n=4,000", {"n": 4000})]


def _make_indices(rng, p):
    n = p["n"]
    return {"n": n, "_out": np.ones((2, n * (n - 1) // 2), dtype=np.int64)}


def _indices_tril(x):
    i, j = np.tril_indices(x["n"], -1)
    return np.vstack([j, i])


def _indices_repeat(x):
    # Column c holds rows 0 .. c-1; position k of column c is c*(c-1)/2 + r.
    n = x["n"]
    c = np.repeat(np.arange(n, dtype=np.int64), np.arange(n))
    r = np.arange(c.size, dtype=np.int64) - c * (c - 1) // 2
    return np.vstack([r, c])


def _arr(r):
    return {"value": np.asarray(r)}


connection_indices = Case(
    id="adjacency.connection_indices",
    func="adjacency.connection_indices",
    make=_make_indices,
    ours=lambda x: A.connection_indices(x["n"]),
    canon=_arr,
    peers=[
        Peer("numpy tril_indices", _indices_tril, _arr),
        Peer("numpy repeat/arange", _indices_repeat, _arr),
    ],
    sizes=GRID,
    floor=lambda x: [x["_out"]],
    floor_basis="output",
    streaming=True,
)

# --- code_connections -------------------------------------------------------------------


def _make_codes(rng, p):
    n = p["n"]
    return {"v": rng.random(n), "_out": np.ones(n * (n - 1) // 2)}


def _products_outer(x):
    v = x["v"]
    i, j = np.tril_indices(v.size, -1)
    return np.outer(v, v)[i, j]


def _products_columns(x):
    v = x["v"]
    if v.size < 2:
        return np.empty(0)
    return np.concatenate([v[c] * v[:c] for c in range(1, v.size)])


code_connections = Case(
    id="adjacency.code_connections",
    func="adjacency.code_connections",
    make=_make_codes,
    ours=lambda x: A.code_connections(x["v"]),
    canon=_arr,
    peers=[
        Peer("numpy outer + tril_indices", _products_outer, _arr),
        Peer("numpy per-column products", _products_columns, _arr),
    ],
    sizes=GRID,
    floor=lambda x: [x["_out"]],
    floor_basis="output",
    streaming=True,
)

# --- fold_directed_network --------------------------------------------------------------


def _make_directed(rng, p):
    n = p["n"]
    return {"v": rng.integers(0, 5, size=n * n).astype(np.float64)}


def _fold_tril(x):
    v = x["v"]
    n = int(round(math.sqrt(v.size)))
    a = v.reshape(n, n)
    i, j = np.tril_indices(n, -1)
    return (a + a.T)[i, j]


def _fold_gather(x):
    v = x["v"]
    n = int(round(math.sqrt(v.size)))
    a = v.reshape(n, n)
    i, j = np.tril_indices(n, -1)
    return a[i, j] + a[j, i]


fold_directed_network = Case(
    id="adjacency.fold_directed_network",
    func="adjacency.fold_directed_network",
    make=_make_directed,
    ours=lambda x: A.fold_directed_network(x["v"]),
    canon=_arr,
    peers=[
        Peer("numpy (a + a.T)[tril]", _fold_tril, _arr),
        Peer("numpy a[i,j] + a[j,i]", _fold_gather, _arr),
    ],
    sizes=GRID,
    floor=arrays_of,
    streaming=True,
)

# --- network_to_vector ------------------------------------------------------------------


def _make_matrix(rng, p):
    n = p["n"]
    return {"x": rng.integers(0, 5, size=(n, n)).astype(np.float64)}


network_to_vector = Case(
    id="adjacency.network_to_vector",
    func="adjacency.network_to_vector",
    make=_make_matrix,
    ours=lambda x: A.network_to_vector(x["x"]),
    canon=_arr,
    peers=[
        Peer("numpy ravel(order='F')", lambda x: x["x"].ravel(order="F"), _arr),
        Peer("numpy x.T.copy().ravel()", lambda x: x["x"].T.copy().ravel(), _arr),
    ],
    sizes=GRID,
    floor=arrays_of,
    streaming=True,
    note="full=True (the default): every cell, column-major",
)


def _upper_tril(x):
    m = x["x"]
    i, j = np.tril_indices(m.shape[0], -1)
    return m.T[i, j]


def _upper_mask(x):
    m = x["x"]
    return m.T[np.tri(m.shape[0], k=-1, dtype=bool)]


network_to_vector_upper = Case(
    id="adjacency.network_to_vector[full=False]",
    func="adjacency.network_to_vector",
    make=_make_matrix,
    ours=lambda x: A.network_to_vector(x["x"], full=False),
    canon=_arr,
    peers=[
        Peer("numpy x.T[tril_indices]", _upper_tril, _arr),
        Peer("numpy x.T[tri mask]", _upper_mask, _arr),
    ],
    sizes=GRID,
    floor=arrays_of,
    streaming=True,
    note="full=False: the upper triangle in connection order",
)

# --- connection_names -------------------------------------------------------------------


def _make_names(rng, p):
    return {"v": [f"code{i:04d}" for i in range(p["n"])]}


def _names_fstring(x):
    v = x["v"]
    return [f"{v[r]} & {v[c]}" for c in range(len(v)) for r in range(c)]


def _names_suffix(x):
    v = x["v"]
    out = []
    for c in range(1, len(v)):
        suffix = " & " + v[c]
        out.extend([a + suffix for a in v[:c]])
    return out


def _names(r):
    return {"names": list(r)}


connection_names = Case(
    id="adjacency.connection_names",
    func="adjacency.connection_names",
    make=_make_names,
    ours=lambda x: A.connection_names(x["v"]),
    canon=_names,
    peers=[
        Peer("python f-string comprehension", _names_fstring, _names),
        Peer("python per-column suffix", _names_suffix, _names),
    ],
    sizes=[Size("n=20", {"n": 20}, quick=True), Size("n=300", {"n": 300}, quick=True), Size("n=1,000", {"n": 1000})],
)

CASES = [
    choose_two,
    n_connections,
    connection_indices,
    code_connections,
    fold_directed_network,
    network_to_vector,
    network_to_vector_upper,
    connection_names,
]
