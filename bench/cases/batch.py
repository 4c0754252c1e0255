"""batch (tolva._batch): one call over many units or pairs, against what the
analysis would otherwise write: a call of the _tolva kernel per unit or per
pair from Python, NumPy expressions over the whole block, or (for the kernels
that form each line's connections where they are used) the two calls that
form them all first. Every peer gives the same bits.
"""

from __future__ import annotations

import io

import numpy as np

from _tolva import adjacency as A
from _tolva import door as Dr
from _tolva import nesting as Ns
from _tolva import normalization as N
from _tolva import trajectory as T
from tolva import _batch as B

from . import Case, Peer, Size, arrays_of
from . import normalization as normalization_cases

SAMPLES = 64
MAX_DEGREE = 3
MAX_LAG = 6
ALPHA = 0.3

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

# --- unit networks ------------------------------------------------------------------------


def _make_unit_lines(rng, p):
    """Lines of units of 1 to 49 lines (about 25), as the analysis passes a block."""
    x = _make_lines(rng, p)
    sizes = rng.integers(1, 50, p["r"])
    off = np.concatenate(([0], np.cumsum(sizes)))
    x["offsets"] = np.append(off[off < p["r"]], p["r"]).astype(np.int64)
    return x


def _networks_by_reduceat(x):
    """What the analysis did: every line's connections, then a sorted reduction per unit."""
    c = B.window_connections(x["x"], x["w"], False)
    return np.add.reduceat(c, x["offsets"][:-1], axis=0)


unit_networks = Case(
    id="batch.unit_networks",
    func="batch.unit_networks",
    make=_make_unit_lines,
    ours=lambda x: B.unit_networks(x["x"], x["w"], x["offsets"], False),
    canon=_arr,
    peers=[Peer("window_connections, then numpy add.reduceat", _networks_by_reduceat, _arr)],
    sizes=LINES,
    floor=arrays_of,
    note="unweighted, window 4, units of ~25 lines",
)

# --- unit states --------------------------------------------------------------------------

STATES = [
    Size("1,000 units of ~25 lines x 190 connections", {"units": 1_000, "rows": 25, "k": 190}, quick=True),
    Size("8,000 units of ~25 lines x 190 connections", {"units": 8_000, "rows": 25, "k": 190}),
]


def _make_states(rng, p):
    sizes = rng.integers(1, 2 * p["rows"], p["units"])
    n = int(sizes.sum())
    c = (rng.random((n, p["k"])) < 0.05).astype(np.float64)
    return {
        "connections": c,
        "offsets": np.concatenate(([0], np.cumsum(sizes))).astype(np.int64),
        "means": rng.random(p["k"]) * 0.1,
        "axes": rng.normal(size=(p["k"], 2)),
    }


def _place_states(states, x):
    """normalize_networks, the centre taken off, and the sum over connections in order."""
    centred = N.normalize_networks(states) - x["means"]
    xy = np.zeros((len(states), 2))
    for k in range(states.shape[1]):
        xy += centred[:, k : k + 1] * x["axes"][k]
    xy[~np.any(states != 0, axis=1)] = np.nan
    return xy


def _states_per_unit(x):
    off, c = x["offsets"], x["connections"]
    states = np.vstack(
        [
            Dr.ema_block(c[off[u] : off[u + 1]], ALPHA, segment_ids=[0] * int(off[u + 1] - off[u]))
            for u in range(len(off) - 1)
        ]
    )
    return _place_states(states, x)


def _states_by_segments(x):
    off = x["offsets"]
    seg = np.repeat(np.arange(len(off) - 1, dtype=np.int32), np.diff(off)).tolist()
    return _place_states(Dr.ema_block(x["connections"], ALPHA, segment_ids=seg), x)


def _states_as_the_analysis_did(x):
    """One ema_block with a segment per unit, then einsum: its sums run in an order of its own."""
    off = x["offsets"]
    seg = np.repeat(np.arange(len(off) - 1, dtype=np.int32), np.diff(off)).tolist()
    states = Dr.ema_block(x["connections"], ALPHA, segment_ids=seg)
    xy = np.einsum("ij,jk->ik", N.normalize_networks(states) - x["means"], x["axes"])
    xy[~np.any(states != 0, axis=1)] = np.nan
    return xy


unit_states = Case(
    id="batch.unit_states",
    func="batch.unit_states",
    make=_make_states,
    ours=lambda x: B.unit_states(x["connections"], x["offsets"], ALPHA, x["means"], x["axes"]),
    canon=_arr,
    peers=[
        Peer("ema_block per unit, normalize_networks, ordered sum", _states_per_unit, _arr),
        Peer("ema_block with a segment per unit, the same", _states_by_segments, _arr),
        Peer("ema_block with a segment per unit, einsum", _states_as_the_analysis_did, _arr, atol=1e-12),
    ],
    sizes=STATES,
    floor=lambda x: [x["connections"]],
    note="alpha 0.3",
)


def _make_window_states(rng, p):
    x = _make_unit_lines(rng, p)
    k = p["c"] * (p["c"] - 1) // 2
    x["means"] = rng.random(k) * 0.1
    x["axes"] = rng.normal(size=(k, 2))
    return x


def _states_of_connections(x):
    """What the analysis did: every line's connections, then unit_states."""
    c = B.window_connections(x["x"], x["w"], False)
    return B.unit_states(c, x["offsets"], ALPHA, x["means"], x["axes"])


window_states = Case(
    id="batch.window_states",
    func="batch.window_states",
    make=_make_window_states,
    ours=lambda x: B.window_states(x["x"], x["w"], x["offsets"], False, ALPHA, x["means"], x["axes"]),
    canon=_arr,
    peers=[Peer("window_connections, then unit_states", _states_of_connections, _arr)],
    sizes=LINES,
    floor=lambda x: [x["x"], x["w"]],
    note="unweighted, window 4, units of ~25 lines, alpha 0.3",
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

# --- distances between fitted curves ----------------------------------------------------------


def _make_curves(rng, p):
    x = _make_units(rng, p)
    r = B.fit_trajectories(x["points"], x["t"], x["offsets"], MAX_DEGREE, 3, 0)
    fitted = np.flatnonzero(r["degree"][:, 0] > 0)
    n_pairs = 4 * p["units"]
    lo = rng.uniform(0.0, 0.5, n_pairs)
    return {
        "coeffs_x": r["coeffs_x"],
        "coeffs_y": r["coeffs_y"],
        "degree": r["degree"][:, 0].copy(),
        "pairs": rng.choice(fitted, (n_pairs, 2)).astype(np.int64),
        "lo": lo,
        "hi": lo + rng.uniform(0.1, 0.5, n_pairs),
        "lag_t": rng.uniform(0.0, 0.3, n_pairs),
    }


def _per_pair(x, call):
    cx, cy, d = x["coeffs_x"], x["coeffs_y"], x["degree"]
    out = np.empty(len(x["pairs"]))
    for k, (a, b) in enumerate(x["pairs"]):
        da, db = d[a] + 1, d[b] + 1
        out[k] = call(cx[a, :da], cy[a, :da], cx[b, :db], cy[b, :db], k)
    return out


integrated_distances = Case(
    id="batch.integrated_distances",
    func="batch.integrated_distances",
    make=_make_curves,
    ours=lambda x: B.integrated_distances(x["coeffs_x"], x["coeffs_y"], x["degree"], x["pairs"], x["lo"], x["hi"]),
    canon=_arr,
    peers=[
        Peer(
            "integrated_distance per pair",
            lambda x: _per_pair(
                x, lambda ax, ay, bx, by, k: T.integrated_distance(ax, ay, bx, by, x["lo"][k], x["hi"][k])
            ),
            _arr,
        )
    ],
    sizes=UNITS,
    floor=lambda x: [x["lo"], x["hi"]],
    note="4 random pairs of fitted units per unit, max degree 3",
)

lagged_distances = Case(
    id="batch.lagged_distances",
    func="batch.lagged_distances",
    make=_make_curves,
    ours=lambda x: B.lagged_distances(x["coeffs_x"], x["coeffs_y"], x["degree"], x["pairs"], x["lag_t"]),
    canon=_arr,
    peers=[
        Peer(
            "lagged_distance per pair",
            lambda x: _per_pair(x, lambda ax, ay, bx, by, k: T.lagged_distance(ax, ay, bx, by, x["lag_t"][k])),
            _arr,
        )
    ],
    sizes=UNITS,
    floor=lambda x: [x["lag_t"]],
    note="4 random pairs of fitted units per unit, max degree 3",
)

# --- window sums ------------------------------------------------------------------------------


def _make_block(rng, p):
    x = _make_lines(rng, p)["x"]
    seg = np.repeat(np.arange(p["r"] // 100 + 1), 100)[: p["r"]].astype(np.int32)
    return {"x": x, "seg": seg, "seg_list": seg.tolist()}


lookback_block = Case(
    id="batch.lookback_block",
    func="batch.lookback_block",
    make=_make_block,
    ours=lambda x: B.lookback_block(x["x"], 4, x["seg"]),
    canon=_arr,
    peers=[Peer("door.lookback_block", lambda x: Dr.lookback_block(x["x"], 4, segment_ids=x["seg_list"]), _arr)],
    sizes=LINES,
    floor=lambda x: [x["x"]],
    note="window 4, conversations of 100 lines",
)

# --- the distance-distance correlation ------------------------------------------------------


def _scalar(r):
    return {"value": np.float64(r)}


def _make_sample(rng, p):
    networks = rng.random((p["n"], 190)) * (rng.random((p["n"], 190)) < 0.3)
    return {"networks": networks, "points": networks @ rng.normal(size=(190, 2))}


def _corr_pdist(x):
    from scipy.spatial.distance import pdist

    return float(np.corrcoef(pdist(x["networks"]), pdist(x["points"]))[0, 1])


dist_dist_correlation = Case(
    id="batch.dist_dist_correlation",
    func="batch.dist_dist_correlation",
    make=_make_sample,
    ours=lambda x: B.dist_dist_correlation(x["networks"], x["points"]),
    canon=_scalar,
    peers=[
        Peer("the same kernel in _tolva", lambda x: T.dist_dist_correlation(x["networks"], x["points"]), _scalar),
        Peer("scipy pdist + numpy.corrcoef", _corr_pdist, _scalar, rtol=1e-12),
    ],
    sizes=[Size("1,000 units x 190 connections", {"n": 1_000}, quick=True), Size("5,000 units", {"n": 5_000})],
    floor=arrays_of,
    note="the analysis's sample of units (5,000 at most)",
)

# --- CSV text of a units x connections table ----------------------------------------------


def _make_table(rng, p):
    import pyarrow as pa
    import pyarrow.csv as pacsv

    values = (rng.random((p["units"], 190)) < 0.3) * rng.integers(0, 12, (p["units"], 190)).astype(np.float64)
    units = pa.table(
        {
            "conversation": [f"c{u // 4}" for u in range(p["units"])],
            "speaker": [f"S{u % 4}" for u in range(p["units"])],
        }
    )
    prefix = io.BytesIO()
    pacsv.write_csv(units, prefix, pacsv.WriteOptions(include_header=False))
    return {"units": units, "prefix": prefix.getvalue(), "values": values, "whole": np.ones(190, np.uint8)}


def _csv_arrow(x):
    import pyarrow as pa
    import pyarrow.csv as pacsv

    table = x["units"]
    for j in range(x["values"].shape[1]):
        table = table.append_column(f"k{j}", pa.array(x["values"][:, j].astype(np.int64)))
    out = io.BytesIO()
    pacsv.write_csv(table, out, pacsv.WriteOptions(include_header=False))
    return out.getvalue()


def _text(r):
    return {"value": np.frombuffer(r, dtype=np.uint8)}


csv_rows = Case(
    id="batch.csv_rows",
    func="batch.csv_rows",
    make=_make_table,
    ours=lambda x: B.csv_rows(x["prefix"], x["values"], x["whole"]),
    canon=_text,
    peers=[Peer("pyarrow.csv.write_csv of the same table", _csv_arrow, _text)],
    sizes=[
        Size("2,000 units x 190 connections", {"units": 2_000}, quick=True),
        Size("50,000 units", {"units": 50_000}),
    ],
    floor=lambda x: [x["values"]],
    note="whole-number weights (unweighted networks), two label columns",
)

# --- normalised networks and code co-occurrence: the _tolva kernels without the lock ---------


normalize_networks = Case(
    id="batch.normalize_networks",
    func="batch.normalize_networks",
    make=normalization_cases._make,
    ours=lambda x: B.normalize_networks(x["m"]),
    canon=_arr,
    peers=[
        Peer("normalization.normalize_networks", lambda x: N.normalize_networks(x["m"]), _arr),
        Peer("numpy linalg.norm + divide", normalization_cases._normalize_linalg, _arr, rtol=1e-12),
    ],
    sizes=[Size("4,096 units x 190 connections", {"r": 4_096, "c": 190}, quick=True)],
    floor=lambda x: [x["m"]],
    note="a block of the space's units",
)


def _make_codes(rng, p):
    return {"codes": (rng.random((p["r"], p["c"])) < 0.15).astype(np.float64)}


def _cooccurrence_numpy(x):
    present = (x["codes"] > 0).astype(np.float64)
    return np.rint(present.T @ present).astype(np.int64)


cooccurrence = Case(
    id="batch.cooccurrence",
    func="batch.cooccurrence",
    make=_make_codes,
    ours=lambda x: B.cooccurrence(x["codes"]),
    canon=_arr,
    peers=[
        Peer("nesting.nesting_candidates", lambda x: Ns.nesting_candidates(x["codes"], 0.95, 0).cooccurrence, _arr),
        Peer("numpy presence matrix product", _cooccurrence_numpy, _arr),
    ],
    sizes=LINES,
    floor=lambda x: [x["codes"]],
    note="the lines of a part",
)


def _make_counts(rng, p):
    # the counts of lines with nested, duplicate and unrelated codes, as parts sum them
    codes = (rng.random((p["r"], p["c"])) < rng.uniform(0.02, 0.4, p["c"])).astype(np.float64)
    codes[:, 1] *= codes[:, 0]
    codes[:, 3] = codes[:, 2]
    return {"co": B.cooccurrence(codes), "threshold": 0.95, "min_rows": 5}


def _nesting_canon(r):
    return {k: np.asarray(r[k]) for k in ("cooccurrence", "pairs", "containment", "duplicates")}


def _nesting_numpy(x):
    """The rules over the count matrix in NumPy, as one would write them."""
    co, threshold, min_rows = x["co"], x["threshold"], x["min_rows"]
    diag = np.diagonal(co)
    dup = (co == diag[:, None]) & (co == diag[None, :]) & (diag[:, None] > 0)
    dup &= np.triu(np.ones(co.shape, dtype=bool), 1)
    marks = dup | dup.T
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = co / diag[:, None].astype(np.float64)
    keep = (diag[:, None] > 0) & (diag[:, None] >= min_rows) & ~np.eye(len(co), dtype=bool) & ~marks
    keep &= (ratio >= threshold) & (diag[None, :] > co)
    pairs = np.argwhere(keep).astype(np.int64).reshape(-1, 2)
    return {
        "cooccurrence": co,
        "pairs": pairs,
        "containment": ratio[keep],
        "duplicates": np.argwhere(dup).astype(np.int64).reshape(-1, 2),
    }


nesting_from_counts = Case(
    id="batch.nesting_from_counts",
    func="batch.nesting_from_counts",
    make=_make_counts,
    ours=lambda x: B.nesting_from_counts(x["co"], x["threshold"], x["min_rows"]),
    canon=_nesting_canon,
    peers=[Peer("numpy on the count matrix", _nesting_numpy, _nesting_canon)],
    sizes=[
        Size("30 codes", {"r": 20_000, "c": 30}, quick=True),
        Size("400 codes", {"r": 20_000, "c": 400}),
    ],
    floor=lambda x: [x["co"]],
    note="the nesting of the codes, decided once from the parts' summed counts",
)


def _make_moments(rng, p):
    # two groups' moments of every connection, as the connection tests sum them
    k = p["k"]
    m1 = rng.random(k)
    return {
        "n1": p["n"],
        "m1": m1,
        "v1": rng.random(k) * 0.05,
        "n2": p["n"] + 7,
        "m2": m1 + rng.normal(0.0, 0.02, k),  # differences of a few standard errors
        "v2": rng.random(k) * 0.05,
    }


def _welch_scipy(x):
    from scipy.stats import ttest_ind_from_stats

    r = ttest_ind_from_stats(x["m1"], np.sqrt(x["v1"]), x["n1"], x["m2"], np.sqrt(x["v2"]), x["n2"], equal_var=False)
    return np.stack([r.statistic, r.pvalue])


welch_columns = Case(
    id="batch.welch_columns",
    func="batch.welch_columns",
    make=_make_moments,
    ours=lambda x: np.stack(B.welch_columns(x["n1"], x["m1"], x["v1"], x["n2"], x["m2"], x["v2"])[::2]),
    canon=_arr,
    peers=[Peer("scipy.stats.ttest_ind_from_stats", _welch_scipy, _arr, rtol=1e-9)],
    sizes=[
        Size("435 connections (30 codes)", {"n": 500, "k": 435}, quick=True),
        Size("79,800 connections (400 codes)", {"n": 500, "k": 79_800}),
    ],
    floor=lambda x: [x["m1"], x["v1"], x["m2"], x["v2"]],
    note="Welch's t and p of every connection of a pair of groups, from their moments",
)


# --- the lead test ---------------------------------------------------------------------

TALKS = [
    Size("100 conversations of 100 lines, 4 speakers", {"convs": 100, "lines": 100, "c": 12}, quick=True),
    Size("1,000 conversations of 100 lines, 4 speakers", {"convs": 1_000, "lines": 100, "c": 12}),
]


def _make_talk(rng, p):
    n = p["convs"] * p["lines"]
    starts = np.arange(0, n + 1, p["lines"], dtype=np.int64)
    conv = np.repeat(np.arange(p["convs"]), p["lines"])
    unit = (4 * conv + rng.integers(0, 4, n)).astype(np.int64)
    pairs = np.array(
        [(4 * c + i, 4 * c + j) for c in range(p["convs"]) for i in range(4) for j in range(i + 1, 4)],
        dtype=np.int64,
    )
    return {
        "x": (rng.random((n, p["c"])) < 0.25).astype(np.float64),
        "starts": starts,
        "unit": unit,
        "unit_conversation": np.repeat(np.arange(p["convs"], dtype=np.int64), 4),
        "pairs": pairs,
        "keys": np.arange(len(pairs), dtype=np.int64),
    }


def _lead_test(x):
    return B.lead_test(
        x["x"], x["starts"], x["unit"], x["unit_conversation"], x["pairs"], x["keys"],
        window=4, weighted=False, lags=3, block=10, pilot=50, stop_hits=5, max_surrogates=2_000, seed=7,
        test_lags=1,
    )  # fmt: skip


def _mean_distance(v, spk, follower, leader):
    """Mean distance of the follower's lines from the leader's latest earlier line."""
    last, dist = -1, []
    for i in range(len(spk)):
        if spk[i] == follower and last >= 0:
            dist.append(np.linalg.norm(v[i] - v[last]))
        if spk[i] == leader:
            last = i
    return np.mean(dist) if dist else np.nan


def _observed_asymmetry(x):
    """A(1) = D_ab(1) - D_ba(1) of every pair in NumPy: each line's windowed
    connections scaled to length 1, each follower's line against the leader's
    latest earlier line in the conversation."""
    from tolva import adjacency

    pres = (x["x"] > 0).astype(np.float64)
    ca, cb = adjacency.connection_indices(pres.shape[1])
    out = []
    for lo, hi in zip(x["starts"][:-1], x["starts"][1:]):
        c = pres[lo:hi]
        w = np.cumsum(np.vstack([np.zeros((1, c.shape[1])), c]), axis=0)
        w = w[1:] - w[np.maximum(np.arange(len(c)) - 3, 0)]
        v = np.minimum(c[:, ca] * w[:, cb] + c[:, cb] * w[:, ca] - c[:, ca] * c[:, cb], 1.0)
        norm = np.linalg.norm(v, axis=1)
        v = np.divide(v, norm[:, None], out=np.zeros_like(v), where=norm[:, None] > 0)
        spk = x["unit"][lo:hi]
        for a, b in x["pairs"][(x["pairs"][:, 0] >= spk.min()) & (x["pairs"][:, 0] <= spk.max())]:
            out.append(_mean_distance(v, spk, a, b) - _mean_distance(v, spk, b, a))
    return np.array(out)


lead_test = Case(
    id="batch.lead_test",
    func="batch.lead_test",
    make=_make_talk,
    ours=_lead_test,
    canon=lambda r: {"asymmetry": np.asarray(r["curve"])[:, 0]},
    peers=[
        Peer(
            "observed asymmetry, NumPy and a loop per pair", _observed_asymmetry, lambda r: {"asymmetry": r}, atol=1e-12
        )
    ],
    sizes=TALKS,
    floor=lambda x: [x["x"]],
    note="the surrogates are tolva's own: the peer forms the observed statistic only",
)

CASES = [
    csv_rows,
    normalize_networks,
    cooccurrence,
    nesting_from_counts,
    welch_columns,
    lookback_block,
    window_connections,
    unit_networks,
    unit_states,
    window_states,
    fit_trajectories,
    sweep_pairs,
    integrated_distances,
    lagged_distances,
    dist_dist_correlation,
    lead_test,
]
