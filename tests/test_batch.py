"""tolva._batch: each batched kernel gives, unit by unit and pair by pair, the
very bits of the _tolva calls (or NumPy expressions) it stands for, and refuses
malformed runs of units with a message."""

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva import _batch, adjacency, door, trajectories, trajectory


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def offsets_of(sizes):
    return np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)


# --- window products -------------------------------------------------------------------


def numpy_connections(x, w, weighted):
    """The NumPy expression the analysis formed before, term by term."""
    a, b = adjacency.connection_indices(x.shape[1]).astype(np.intp)
    c = x[:, a] * w[:, b]
    c += x[:, b] * w[:, a]
    c -= x[:, a] * x[:, b]
    return c if weighted else np.minimum(c, 1.0)


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("layout", ["C", "F", "slice"])
def test_window_connections_equal_numpy(rng, weighted, layout):
    x = rng.random((200, 9)) * (rng.random((200, 9)) < 0.4) * 3
    if not weighted:
        x = (x > 0).astype(np.float64)
    x[5, 2] = np.nan
    seg = np.repeat(np.arange(7), [30, 30, 30, 30, 30, 30, 20]).astype(np.int32).tolist()
    w = door.lookback_block(x, 4, segment_ids=seg)
    want = numpy_connections(x, w, weighted)
    if layout == "F":
        x, w = np.asfortranarray(x), np.asfortranarray(w)
    elif layout == "slice":
        x = np.repeat(x, 2, axis=1)[:, ::2]  # every other column of a wider array
        w = np.repeat(w, 2, axis=1)[:, ::2]
    got = _batch.window_connections(x, w, weighted)
    assert same_bits(got, want)
    assert np.isnan(got[5]).any()  # a missing value is never clipped to 1


def test_window_of_one_line_is_code_connections(rng):
    x = rng.integers(0, 4, (50, 6)).astype(np.float64)
    got = _batch.window_connections(x, x, True)
    for i in range(len(x)):
        assert same_bits(got[i], adjacency.code_connections(x[i]))


@pytest.mark.parametrize("shape", [(0, 5), (4, 0), (4, 1), (1, 2)])
def test_window_connections_small_shapes(shape):
    x = np.ones(shape)
    got = _batch.window_connections(x, x, False)
    n = shape[1]
    assert got.shape == (shape[0], n * (n - 1) // 2 if n else 0)
    assert np.all(got == 1.0)


def test_window_connections_refuse_other_shapes():
    with pytest.raises(ValueError, match=r"x is 3 x 4 but w is 3 x 5"):
        _batch.window_connections(np.ones((3, 4)), np.ones((3, 5)), False)


# --- trajectory fits -------------------------------------------------------------------


def units_of(rng, sizes, nan_unit=None):
    pts, ts = [], []
    for u, n in enumerate(sizes):
        t = np.sort(rng.choice(np.arange(200), n, replace=False)) / 199.0
        p = np.column_stack([np.cumsum(rng.normal(size=n)), np.sin(3 * t) + rng.normal(0, 0.1, n)])
        if u == nan_unit and n:
            p[n // 2, 1] = np.nan
        pts.append(p)
        ts.append(t)
    return np.vstack(pts), np.concatenate(ts)


@pytest.mark.parametrize("max_degree", [1, 3, 5])
def test_fits_equal_fit_poly_and_eval_derivatives(rng, max_degree):
    sizes = [0, 1, 2, 3, 4, 5, 7, 12, 40, 3, 90]
    points, t = units_of(rng, sizes, nan_unit=7)
    off = offsets_of(sizes)
    samples = 64
    r = _batch.fit_trajectories(points, t, off, max_degree, 3, samples)
    for u, n in enumerate(sizes):
        rows = slice(off[u], off[u + 1])
        if n < 3:
            assert r["degree"][u, 0] == 0
            assert np.isnan(r["speed"][u]).all() and np.isnan(r["cv_error"][u, 0])
            assert not r["coeffs_x"][u].any()
            continue
        f = trajectory.fit_poly(points[rows], t=t[rows], max_degree=max_degree)
        d = f["degree"]
        assert r["degree"][u, 0] == d
        assert same_bits(r["coeffs_x"][u, : d + 1], f["coeffs_x"])
        assert same_bits(r["coeffs_y"][u, : d + 1], f["coeffs_y"])
        assert not r["coeffs_x"][u, d + 1 :].any()
        assert same_bits(r["cv_error"][u, 0], np.float64(f["cv_error"]))
        assert same_bits(r["aic"][u, 0], np.float64(f["aic"]))
        grid = np.linspace(t[rows][0], t[rows][-1], samples)
        e = trajectory.eval_derivatives(f["coeffs_x"], f["coeffs_y"], grid)
        assert same_bits(r["speed"][u], e["speed"])
        assert same_bits(r["abs_curvature"][u], np.abs(e["curvature"]))
    assert np.isnan(r["coeffs_y"][7, 0])  # NaN coordinates are answered, not refused


@pytest.mark.parametrize("t", [[0.0, 0.5, 1.0], [0.25, 0.25 + 1e-9, 0.25 + 3e-9], [-3.0, 1e5, 7e5]])
@pytest.mark.parametrize("samples", [0, 1, 2, 64])
def test_sample_times_are_numpy_linspace(t, samples):
    t = np.array(t)
    pts = np.column_stack([t * t, np.zeros(3)])  # a speed that changes along the curve
    r = _batch.fit_trajectories(pts, t, np.array([0, 3]), 2, 3, samples)
    f = trajectory.fit_poly(pts, t=t, max_degree=2)
    e = trajectory.eval_derivatives(f["coeffs_x"], f["coeffs_y"], np.linspace(t[0], t[-1], samples))
    assert r["speed"].shape == (1, samples)
    assert same_bits(r["speed"][0], e["speed"])


def test_fit_errors_name_the_unit():
    pts = np.zeros((7, 2))
    pts[:, 0] = np.arange(7)
    t = np.array([0.0, 0.5, 1.0, 0.0, 0.0, 0.0, 1.0])  # unit 1 has only two distinct times
    with pytest.raises(ValueError, match=r"unit 1: orthogonal polynomial degree"):
        _batch.fit_trajectories(pts, t, np.array([0, 3, 7]), 3, 3, 8)


@pytest.mark.parametrize(
    ("offsets", "message"),
    [
        ([1, 3], "offsets must start at 0, got 1"),
        ([0, 4, 2], "offsets must not decrease, but unit 1 runs from 4 to 2"),
        ([0, 9], "offsets end at 9 but there are only 6 rows"),
        ([], "offsets must hold at least one value"),
    ],
)
def test_bad_offsets_are_refused(offsets, message):
    pts, t = np.zeros((6, 2)), np.linspace(0, 1, 6)
    off = np.array(offsets, dtype=np.int64)
    with pytest.raises(ValueError, match=message):
        _batch.fit_trajectories(pts, t, off, 3, 3, 8)
    with pytest.raises(ValueError, match=message):
        _batch.sweep_pairs(pts, t, off, np.zeros((0, 2), dtype=np.int64), 3)


@pytest.mark.parametrize(
    ("kw", "message"),
    [
        ({"t": np.zeros(5)}, "t has 5 values but points has 6 rows"),
        ({"points": np.zeros((6, 1))}, "at least 2 columns"),
        ({"max_degree": 0}, "max_degree must be from 1 to 30, got 0"),
        ({"min_points": 1}, "min_points must be at least 2, got 1"),
    ],
)
def test_fit_arguments_are_checked(kw, message):
    args = {
        "points": np.zeros((6, 2)),
        "t": np.linspace(0, 1, 6),
        "offsets": np.array([0, 6]),
        "max_degree": 3,
        "min_points": 3,
        "samples": 4,
    } | kw
    with pytest.raises(ValueError, match=message):
        _batch.fit_trajectories(**args)


# --- lag sweeps ----------------------------------------------------------------------------


@pytest.mark.parametrize("max_lag", [-2, 1, 6])
def test_sweeps_equal_the_calls_pair_by_pair(rng, max_lag):
    sizes = [0, 1, 5, 9, 30, 14, 3]
    pts = rng.normal(size=(sum(sizes), 2))
    turns = np.concatenate([np.sort(rng.choice(np.arange(60), n, replace=False)).astype(float) for n in sizes])
    turns[sizes[2] + 3] = np.nan  # a NaN time ends the partner run
    off = offsets_of(sizes)
    pairs = np.array([(a, b) for a in range(len(sizes)) for b in range(len(sizes))], dtype=np.int64)
    r = _batch.sweep_pairs(pts, turns, off, pairs, max_lag)
    for k, (a, b) in enumerate(pairs):
        ra, rb = slice(off[a], off[a + 1]), slice(off[b], off[b + 1])
        ab = trajectory.sweep_signed_turn_lags(pts[ra], pts[rb], turns[ra], turns[rb], max_lag)
        ba = trajectory.sweep_signed_turn_lags(pts[rb], pts[ra], turns[rb], turns[ra], max_lag)
        assert same_bits(r["mean_ab"][k], ab["mean_distances"])
        assert same_bits(r["mean_ba"][k], ba["mean_distances"])
        assert same_bits(r["count_ab"][k].astype(np.float64), ab["valid_counts"])
        assert same_bits(r["count_ba"][k].astype(np.float64), ba["valid_counts"])


@pytest.mark.parametrize(
    ("pairs", "max_lag", "error", "message"),
    [
        ([[0, 2]], 3, ValueError, "pair 0 names unit 2, but there are 2 units"),
        ([[0, 1], [-1, 0]], 3, ValueError, "pair 1 names unit -1"),
        ([[0, 1]], 1 << 30, OverflowError, "max_lag must be less than 2"),
    ],
)
def test_sweep_arguments_are_checked(pairs, max_lag, error, message):
    pts, t = np.zeros((6, 2)), np.arange(6.0)
    with pytest.raises(error, match=message):
        _batch.sweep_pairs(pts, t, np.array([0, 3, 6]), np.array(pairs, dtype=np.int64), max_lag)


# --- the analysis steps ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def result():
    rng = np.random.default_rng(7)
    n = 1500
    conv = rng.integers(0, 12, n)
    data = {
        "conv": [f"c{c}" for c in conv],
        "who": rng.choice(list("pqrs"), n),
        "cond": ["g1" if c % 2 else "g2" for c in conv],
        "t": np.arange(n),
    }
    codes = "ABCDEF"
    for c in codes:
        data[c] = (rng.random(n) < 0.3).astype(int)
    return tolva.analyze(
        pd.DataFrame(data), codes=list(codes), conversation="conv", speaker="who", group="cond", time="t"
    )


def test_trajectories_equal_the_calls_unit_by_unit(result):
    fitted = 0
    for tr in result.trajectory_fits:
        if len(tr.turns) < trajectories.MIN_STATES:
            assert tr.fit is None
            continue
        fitted += 1
        f = trajectory.fit_poly(np.ascontiguousarray(tr.points), t=tr.t, max_degree=result.settings.max_degree)
        assert tr.fit is not None and tr.fit["degree"] == f["degree"]
        for key in ("coeffs_x", "coeffs_y"):
            assert same_bits(tr.fit[key], f[key])
        d = trajectory.eval_derivatives(
            f["coeffs_x"], f["coeffs_y"], np.linspace(tr.t[0], tr.t[-1], trajectories.CURVE_SAMPLES)
        )
        assert same_bits(np.float64(tr.mean_speed), np.float64(np.mean(d["speed"])))
        assert same_bits(np.float64(tr.median_curvature), np.float64(np.median(np.abs(d["curvature"]))))
    assert fitted > 20


def test_sweep_pairs_helper_equals_the_calls(result):
    trs = [tr for tr in result.trajectory_fits if tr.fit is not None][:12]
    pairs = [(a, b) for a in range(len(trs)) for b in range(a + 1, len(trs))]
    r = trajectories.sweep_pairs(trs, pairs, 4)
    for k, (a, b) in enumerate(pairs):
        ab = trajectory.sweep_signed_turn_lags(trs[a].points, trs[b].points, trs[a].turns, trs[b].turns, 4)
        assert same_bits(r["mean_ab"][k], ab["mean_distances"])
        assert same_bits(r["lags"], ab["lags"])
