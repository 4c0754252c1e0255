"""batch (tolva._batch): one call over many units or pairs, against what the
analysis would otherwise write: a call of the _tolva kernel per unit or per
pair from Python, or NumPy expressions over the whole block. Every peer gives
the same bits.
"""

from __future__ import annotations

import numpy as np

from _tolva import adjacency as A
from _tolva import door as Dr
from _tolva import trajectory as T
from tolva import _batch as B

from . import Case, Peer, Size, arrays_of

SAMPLES = 64
MAX_DEGREE = 3
MAX_LAG = 6

UNITS = [
    Size("1,000 units of ~25", {"units": 1_000, "rows": 25}, quick=True),
    Size("20,000 units of ~25", {"units": 20_000, "rows": 25}),
]
LINES = [
    Size("10,000 lines x 20 codes", {"r": 10_000, "c": 20}, quick=True),
    Size("200,000 lines x 20 codes", {"r": 200_000, "c": 20}),
]


def _arr(r):
    return {"value": np.asarray(r)}


# --- window products --------------------------------------------------------------------


def _make_lines(rng, p):
    x = (rng.random((p["r"], p["c"])) < 0.15).astype(np.float64)
    seg = np.repeat(np.arange(p["r"] // 100 + 1), 100)[: p["r"]].astype(np.int32).tolist()
    return {"x": x, "w": Dr.lookback_block(x, 4, segment_ids=seg)}


def _numpy_connections(x):
    a, b = A.connection_indices(x["x"].shape[1]).astype(np.intp)
    xa, xb = x["x"][:, a], x["x"][:, b]
    c = xa * x["w"][:, b]
    c += xb * x["w"][:, a]
    xa *= xb
    c -= xa
    return np.minimum(c, 1.0, out=c)


window_connections = Case(
    id="batch.window_connections",
    func="batch.window_connections",
    make=_make_lines,
    ours=lambda x: B.window_connections(x["x"], x["w"], False),
    canon=_arr,
    peers=[Peer("numpy gathers and products", _numpy_connections, _arr)],
    sizes=LINES,
    floor=arrays_of,
    floor_basis="output",
    note="unweighted, window 4",
)

# --- units and pairs ---------------------------------------------------------------------


def _make_units(rng, p):
    sizes = rng.integers(1, 2 * p["rows"], p["units"])
    pts, ts, turns = [], [], []
    for n in sizes:
        turn = np.sort(rng.choice(np.arange(4 * n), n, replace=False)).astype(np.float64)
        ts.append(turn / max(4 * n - 1, 1))
        turns.append(turn)
        pts.append(np.cumsum(rng.normal(size=(n, 2)), axis=0))
    offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
    pairs = np.column_stack([np.arange(0, p["units"] - 1), np.arange(1, p["units"])]).astype(np.int64)
    return {
        "points": np.vstack(pts),
        "t": np.concatenate(ts),
        "turns": np.concatenate(turns),
        "offsets": offsets,
        "pairs": pairs,
    }


def _fits_canon(r):
    return {"degree": r["degree"][:, 0], "coeffs_x": r["coeffs_x"], "speed": r["speed"]}


def _fits_per_unit(x):
    off, pts, t = x["offsets"], x["points"], x["t"]
    n = len(off) - 1
    degree = np.zeros((n, 1), dtype=np.int64)
    cx = np.zeros((n, MAX_DEGREE + 1))
    speed = np.full((n, SAMPLES), np.nan)
    for u in range(n):
        rows = slice(off[u], off[u + 1])
        if off[u + 1] - off[u] < 3:
            continue
        f = T.fit_poly(pts[rows], t=t[rows], max_degree=MAX_DEGREE)
        degree[u, 0] = f["degree"]
        cx[u, : f["degree"] + 1] = f["coeffs_x"]
        d = T.eval_derivatives(f["coeffs_x"], f["coeffs_y"], np.linspace(t[rows][0], t[rows][-1], SAMPLES))
        speed[u] = d["speed"]
    return {"degree": degree, "coeffs_x": cx, "speed": speed}


fit_trajectories = Case(
    id="batch.fit_trajectories",
    func="batch.fit_trajectories",
    make=_make_units,
    ours=lambda x: B.fit_trajectories(x["points"], x["t"], x["offsets"], MAX_DEGREE, 3, SAMPLES),
    canon=_fits_canon,
    peers=[Peer("fit_poly and eval_derivatives per unit", _fits_per_unit, _fits_canon)],
    sizes=UNITS,
    floor=lambda x: [x["points"], x["t"]],
    note="max degree 3, 64 samples",
)


def _sweeps_canon(r):
    return {k: np.asarray(r[k], dtype=np.float64) for k in ("mean_ab", "count_ab", "mean_ba", "count_ba")}


def _sweeps_per_pair(x):
    off, pts, turns = x["offsets"], x["points"], x["turns"]
    out = {k: [] for k in ("mean_ab", "count_ab", "mean_ba", "count_ba")}
    for a, b in x["pairs"]:
        ra, rb = slice(off[a], off[a + 1]), slice(off[b], off[b + 1])
        ab = T.sweep_signed_turn_lags(pts[ra], pts[rb], turns[ra], turns[rb], MAX_LAG)
        ba = T.sweep_signed_turn_lags(pts[rb], pts[ra], turns[rb], turns[ra], MAX_LAG)
        out["mean_ab"].append(ab["mean_distances"])
        out["count_ab"].append(ab["valid_counts"])
        out["mean_ba"].append(ba["mean_distances"])
        out["count_ba"].append(ba["valid_counts"])
    return {k: np.array(v) for k, v in out.items()}


sweep_pairs = Case(
    id="batch.sweep_pairs",
    func="batch.sweep_pairs",
    make=_make_units,
    ours=lambda x: B.sweep_pairs(x["points"], x["turns"], x["offsets"], x["pairs"], MAX_LAG),
    canon=_sweeps_canon,
    peers=[Peer("sweep_signed_turn_lags per pair, both ways", _sweeps_per_pair, _sweeps_canon)],
    sizes=UNITS,
    floor=lambda x: [x["points"], x["turns"]],
    note="max lag 6, neighbouring units paired",
)

CASES = [window_connections, fit_trajectories, sweep_pairs]
