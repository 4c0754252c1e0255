"""tolva._batch: each batched kernel gives, unit by unit and pair by pair, the
very bits of the _tolva calls (or NumPy expressions) it stands for, and refuses
malformed runs of units with a message."""

import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva import _batch, adjacency, door, normalization, trajectory
from tolva.model import trajectories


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


# --- unit states ---------------------------------------------------------------------------


def numpy_states(c, offsets, alpha, means, axes):
    """door.ema_block unit by unit, normalize_networks, and the sum over connections in order."""
    out = np.full((len(c), 2), np.nan)
    for u in range(len(offsets) - 1):
        rows = c[offsets[u] : offsets[u + 1]]
        if not len(rows):
            continue
        states = door.ema_block(rows, alpha, segment_ids=[0] * len(rows))
        centred = normalization.normalize_networks(states) - means
        xy = np.zeros((len(rows), 2))
        for k in range(c.shape[1]):
            xy += centred[:, k : k + 1] * axes[k]
        xy[~np.any(states != 0, axis=1)] = np.nan
        out[offsets[u] : offsets[u + 1]] = xy
    return out


def connections_of(rng, sizes, k=15):
    c = (rng.random((sum(sizes), k)) < 0.2) * rng.integers(1, 4, (sum(sizes), k)).astype(np.float64)
    c[sizes[0] : sizes[0] + 2] = 0  # a unit that starts without connections
    c[sizes[0] + 5, 3] = np.nan
    return c, rng.random(k), rng.normal(size=(k, 2))


# 600 rows: a unit longer than the blocks in which its smoothing is carried on.
STATE_SIZES = [9, 0, 1, 600, 3, 257, 40]


@pytest.mark.parametrize("alpha", [0.3, 1.0, 1e-9])
def test_states_equal_ema_normalize_and_ordered_sum(rng, alpha):
    c, means, axes = connections_of(rng, STATE_SIZES)
    off = offsets_of(STATE_SIZES)
    c = np.vstack([c, np.ones((4, c.shape[1]))])  # rows after the last unit belong to none
    got = _batch.unit_states(c, off, alpha, means, axes)
    assert same_bits(got, numpy_states(c, off, alpha, means, axes))
    assert np.isnan(got[STATE_SIZES[0] : STATE_SIZES[0] + 2]).all() and np.isnan(got[-4:]).all()
    assert not np.isnan(got[STATE_SIZES[0] + 5]).any()  # a missing value is not a missing state


@pytest.mark.parametrize("layout", ["C", "F", "slice"])
def test_a_units_states_do_not_depend_on_the_call(rng, layout):
    c, means, axes = connections_of(rng, STATE_SIZES)
    off = offsets_of(STATE_SIZES)
    alone = [_batch.unit_states(c[off[u] : off[u + 1]], off[u : u + 2] - off[u], 0.2, means, axes) for u in range(7)]
    if layout == "F":
        c, axes = np.asfortranarray(c), np.asfortranarray(axes)
    elif layout == "slice":
        c = np.repeat(c, 2, axis=1)[:, ::2]
        means = np.repeat(means, 2)[::2]
        axes = np.repeat(axes, 2, axis=0)[::2]
    whole = _batch.unit_states(c, off, 0.2, means, axes)
    for u in range(7):
        assert same_bits(whole[off[u] : off[u + 1]], alone[u])
    # other neighbours and other numbers of units, units away from the first row
    for lo, hi in [(2, 5), (3, 4), (5, 7), (0, 3)]:
        part = _batch.unit_states(c[off[lo] : off[hi]], off[lo : hi + 1] - off[lo], 0.2, means, axes)
        assert same_bits(part, np.vstack(alone[lo:hi]))


@pytest.mark.parametrize(
    ("kw", "message"),
    [
        ({"column_means": np.zeros(5)}, "column_means has 5 values but connections has 6 columns"),
        ({"axes": np.zeros((6, 3))}, "axes is 6 x 3 but must be 6 x 2"),
        ({"axes": np.zeros((5, 2))}, "axes is 5 x 2 but must be 6 x 2"),
        ({"alpha": 0.0}, r"alpha must be in \(0, 1\], got 0$"),
        ({"alpha": 1.5}, r"alpha must be in \(0, 1\], got 1.5"),
        ({"alpha": -0.25}, r"got -0.25"),
        ({"alpha": float("nan")}, r"got nan"),
    ],
)
def test_state_arguments_are_checked(kw, message):
    args = {
        "connections": np.ones((4, 6)),
        "offsets": np.array([0, 4]),
        "alpha": 0.5,
        "column_means": np.zeros(6),
        "axes": np.zeros((6, 2)),
    } | kw
    with pytest.raises(ValueError, match=message):
        _batch.unit_states(**args)


@pytest.mark.parametrize("shape", [(0, 4), (3, 0)])
def test_states_of_no_rows_or_no_connections(shape):
    got = _batch.unit_states(np.ones(shape), np.array([0, shape[0]]), 0.5, np.zeros(shape[1]), np.ones((shape[1], 2)))
    assert got.shape == (shape[0], 2) and np.isnan(got).all()


# --- unit networks and states from the lines ----------------------------------------------


def lines_of(rng, sizes, n=6, weighted=False):
    """x and w for units of the given sizes; the second unit's first rows have no codes."""
    rows = sum(sizes) + 3  # rows after the last unit belong to none
    x = rng.random((rows, n)) * (rng.random((rows, n)) < 0.3) * 3
    if not weighted:
        x = (x > 0).astype(np.float64)
    x[sizes[0] : sizes[0] + 2] = 0
    w = door.lookback_block(x, 3, segment_ids=[0] * rows)
    return x, w


def laid_out(layout, *arrays):
    if layout == "F":
        return [np.asfortranarray(a) for a in arrays]
    if layout == "slice":
        return [np.repeat(a, 2, axis=1)[:, ::2] for a in arrays]
    return list(arrays)


# Units of no lines, of one, and one longer than the blocks of the smoothing.
LINE_SIZES = [9, 0, 1, 600, 3, 257, 40]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("layout", ["C", "F", "slice"])
def test_unit_networks_are_sums_of_the_window_connections(rng, weighted, layout):
    x, w = lines_of(rng, LINE_SIZES, weighted=weighted)
    x[12, 1] = np.nan  # in unit 3: its connections with code 1 are NaN
    off = offsets_of(LINE_SIZES)
    c = numpy_connections(x, w, weighted)
    # row after row, as the kernel adds them
    want = np.zeros((len(LINE_SIZES), c.shape[1]))
    for u in range(len(LINE_SIZES)):
        for i in range(off[u], off[u + 1]):
            want[u] = c[i] if i == off[u] else want[u] + c[i]
    got = _batch.unit_networks(*laid_out(layout, x, w), off, weighted)
    assert same_bits(got, want)
    assert np.isnan(got[3]).sum() == 5 and not np.isnan(np.delete(got, 3, axis=0)).any()
    if not weighted:  # whole numbers: the sums of NumPy's reduceat, bit for bit
        units = np.flatnonzero(np.diff(off))
        assert same_bits(got[units], np.add.reduceat(c[: off[-1]], off[units], axis=0))
        assert not got[1].any()  # no lines, no connections


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("layout", ["C", "F", "slice"])
@pytest.mark.parametrize("alpha", [0.3, 1.0])
def test_window_states_equal_the_two_calls(rng, weighted, layout, alpha):
    n = 7
    x, w = lines_of(rng, LINE_SIZES, n, weighted)
    off = offsets_of(LINE_SIZES)
    k = n * (n - 1) // 2
    means, axes = rng.random(k) * 0.1, rng.normal(size=(k, 2))
    want = _batch.unit_states(_batch.window_connections(x, w, weighted), off, alpha, means, axes)
    got = _batch.window_states(*laid_out(layout, x, w), off, weighted, alpha, means, axes)
    assert same_bits(got, want)
    first = LINE_SIZES[0]
    assert np.isnan(got[first : first + 2]).all() and np.isnan(got[-3:]).all()
    assert np.isfinite(got).mean() > 0.5


@pytest.mark.parametrize("n", [0, 1, 2])
@pytest.mark.parametrize("sizes", [[], [0], [3, 0, 2]])
def test_networks_and_states_of_few_codes_or_units(n, sizes):
    x = np.ones((sum(sizes), n))
    off = offsets_of(sizes)
    k = n * (n - 1) // 2
    nets = _batch.unit_networks(x, x, off, False)
    assert same_bits(nets, np.array(sizes, dtype=np.float64)[:, None] * np.ones((1, k)))
    states = _batch.window_states(x, x, off, False, 0.5, np.zeros(k), np.ones((k, 2)))
    assert states.shape == (len(x), 2)
    assert np.isnan(states).all() if k == 0 else not np.isnan(states).any()


@pytest.mark.parametrize(
    ("kw", "message"),
    [
        ({"w": np.ones((4, 5))}, r"x is 4 x 4 but w is 4 x 5; they must have the same shape"),
        ({"column_means": np.zeros(5)}, r"column_means has 5 values but 4 codes make 6 connections"),
        ({"axes": np.zeros((6, 3))}, r"axes is 6 x 3 but must be 6 x 2, a row for each of the 6 connections of 4"),
        ({"alpha": 0.0}, r"window_states: alpha must be in \(0, 1\], got 0$"),
        ({"alpha": float("nan")}, r"got nan"),
    ],
)
def test_window_state_arguments_are_checked(kw, message):
    args = {
        "x": np.ones((4, 4)),
        "w": np.ones((4, 4)),
        "offsets": np.array([0, 4]),
        "weighted": False,
        "alpha": 0.5,
        "column_means": np.zeros(6),
        "axes": np.zeros((6, 2)),
    } | kw
    with pytest.raises(ValueError, match=message):
        _batch.window_states(**args)
    if "w" in kw:
        with pytest.raises(ValueError, match=message.replace("x is", "unit_networks: x is")):
            _batch.unit_networks(args["x"], args["w"], args["offsets"], False)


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
    with pytest.raises(ValueError, match=message):
        _batch.unit_states(pts, off, 0.5, np.zeros(2), np.eye(2))
    x = np.zeros((6, 3))
    with pytest.raises(ValueError, match=message):
        _batch.unit_networks(x, x, off, True)
    with pytest.raises(ValueError, match=message):
        _batch.window_states(x, x, off, True, 0.5, np.zeros(3), np.zeros((3, 2)))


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


# --- distances between fitted curves -----------------------------------------------------


@pytest.fixture(scope="module")
def curves():
    """Fits of a few hundred units (some too short to fit), as fit_trajectories returns them."""
    rng = np.random.default_rng(3)
    sizes = rng.integers(1, 40, 300)
    points, t = units_of(rng, sizes)
    r = _batch.fit_trajectories(points, t, offsets_of(sizes), 5, 3, 0)
    degree = r["degree"][:, 0]
    fitted = np.flatnonzero(degree > 0)
    pairs = rng.choice(fitted, (400, 2)).astype(np.int64)
    pairs[:5, 1] = pairs[:5, 0]  # a unit with itself
    return r["coeffs_x"], r["coeffs_y"], degree, pairs


def in_layout(a, layout):
    if layout == "F":
        return np.asfortranarray(a)
    if layout == "slice":
        return np.repeat(a, 2, axis=1)[:, ::2]
    return a


def curve(c, d, u):
    return np.ascontiguousarray(c[u, : d[u] + 1])


@pytest.mark.parametrize("layout", ["C", "F", "slice"])
def test_integrated_distances_equal_the_calls_pair_by_pair(rng, curves, layout):
    cx, cy, d, pairs = curves
    lo = rng.uniform(-0.2, 0.8, len(pairs))
    hi = lo + rng.uniform(-0.1, 1.0, len(pairs))  # some empty or reversed ranges
    lo[7], hi[8] = np.nan, np.nan
    got = _batch.integrated_distances(in_layout(cx, layout), in_layout(cy, layout), d, pairs, lo, hi)
    want = [
        trajectory.integrated_distance(curve(cx, d, a), curve(cy, d, a), curve(cx, d, b), curve(cy, d, b), lo[k], hi[k])
        for k, (a, b) in enumerate(pairs)
    ]
    assert same_bits(got, np.array(want))
    assert (got[:5] == 0).all() and np.isnan(got[7:9]).all()


@pytest.mark.parametrize("layout", ["C", "F", "slice"])
def test_lagged_distances_equal_the_calls_pair_by_pair(rng, curves, layout):
    cx, cy, d, pairs = curves
    lag = rng.uniform(-0.1, 1.05, len(pairs))  # some outside [0, 0.999)
    lag[:5], lag[9] = 0.0, np.nan
    got = _batch.lagged_distances(in_layout(cx, layout), in_layout(cy, layout), d, pairs, lag)
    want = [
        trajectory.lagged_distance(curve(cx, d, f), curve(cy, d, f), curve(cx, d, ldr), curve(cy, d, ldr), lag[k])
        for k, (f, ldr) in enumerate(pairs)
    ]
    assert same_bits(got, np.array(want))
    assert (got[:5] == 0).all() and got.size == len(pairs)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"pairs": [[1, 1], [0, 3]]}, "pair 1 names unit 3, but there are 3 units"),
        ({"pairs": [[0, 1], [-1, 0]]}, "pair 1 names unit -1"),
        ({"pairs": [[0, 1], [2, 1]]}, r"pair 1 names unit 2, which is not fitted \(degree 0\)"),
        ({"coeffs_y": np.ones((3, 3))}, "coeffs_x is 3 x 4 but coeffs_y is 3 x 3"),
        ({"degree": [1, 2]}, "degree has 2 values but coeffs_x has 3 rows"),
        ({"degree": [1, 4, 0]}, "unit 1 has degree 4, but coeffs_x has 4 columns"),
        ({"degree": [1, 2, -1]}, "unit 2 has degree -1"),
        ({"each": np.zeros(3)}, "has 3 values but there are 2 pairs; each pair needs one"),
    ],
)
@pytest.mark.parametrize("kernel", ["integrated", "lagged"])
def test_distance_arguments_are_checked(change, message, kernel):
    a = {
        "coeffs_x": np.ones((3, 4)),
        "coeffs_y": np.ones((3, 4)),
        "degree": [1, 3, 0],
        "pairs": [[0, 1], [1, 1]],
        "each": np.zeros(2),
    } | change
    args = (a["coeffs_x"], a["coeffs_y"], np.array(a["degree"], dtype=np.int64), np.array(a["pairs"], dtype=np.int64))
    if kernel == "integrated":
        call, per_pair = _batch.integrated_distances, (a["each"], np.zeros(2))
    else:
        call, per_pair = _batch.lagged_distances, (a["each"],)
    with pytest.raises(ValueError, match=message):
        call(*args, *per_pair)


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
    fitted = np.flatnonzero(result.trajectory_fits.fitted)[:12]
    trs = [result.trajectory_fits[k] for k in fitted]
    pairs = [(a, b) for a in range(len(trs)) for b in range(a + 1, len(trs))]
    r = trajectories.sweep_pairs(result.trajectory_fits, [(fitted[a], fitted[b]) for a, b in pairs], 4)
    for k, (a, b) in enumerate(pairs):
        ab = trajectory.sweep_signed_turn_lags(trs[a].points, trs[b].points, trs[a].turns, trs[b].turns, 4)
        assert same_bits(r["mean_ab"][k], ab["mean_distances"])
        assert same_bits(r["lags"], ab["lags"])


# --- the distance-distance correlation, and calls from several threads ------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: (rng.random((60, 15)), rng.random((60, 2))),
        lambda rng: (np.asfortranarray(rng.random((40, 6))), rng.random((40, 3))[:, :2]),
        lambda rng: (rng.random((2, 4)), rng.random((2, 2))),  # too few units: 0.0
        lambda rng: (np.ones((10, 3)), rng.random((10, 2))),  # constant distances: 0.0
        lambda rng: (np.where(np.eye(8, 3) > 0, np.nan, 1.0) + rng.random((8, 3)), rng.random((8, 2))),
    ],
)
def test_distance_correlation_equals_the_call(rng, make):
    x, y = make(rng)
    ours = _batch.dist_dist_correlation(x, y)
    assert same_bits(np.float64(ours), np.float64(trajectory.dist_dist_correlation(x, y)))


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: rng.integers(0, 3, (5000, 20)).astype(np.float64) * (rng.random((5000, 20)) < 0.3),
        lambda rng: np.asfortranarray(rng.random((300, 70)) - 0.2),  # negative values are absent
        lambda rng: np.where(rng.random((50, 6)) < 0.1, np.nan, rng.random((50, 6)))[::2],
        lambda rng: np.zeros((0, 4)),
        lambda rng: np.zeros((3, 0)),
    ],
)
def test_cooccurrence_equals_the_call(rng, make):
    from tolva import nesting

    codes = make(rng)
    assert same_bits(_batch.cooccurrence(codes), nesting.nesting_candidates(codes, 0.95, 0).cooccurrence)


@pytest.mark.parametrize(
    "make",
    [
        lambda rng: rng.random((300, 45)) * (rng.random((300, 45)) < 0.4),  # zero rows stay zero
        lambda rng: np.asfortranarray(rng.random((20, 7)))[::3],
        lambda rng: np.array([[np.inf, 1.0], [np.nan, 2.0], [1e-300, 1e-300], [1e300, 1e300]]),
        lambda rng: np.zeros((0, 5)),
    ],
)
def test_normalized_networks_equal_the_call(rng, make):
    m = make(rng)
    assert same_bits(_batch.normalize_networks(m), normalization.normalize_networks(m))


def test_kernels_on_several_threads_give_the_bits_of_one(rng):
    """The kernels work without the interpreter lock; calls at once from several
    threads must not disturb each other."""
    from concurrent.futures import ThreadPoolExecutor

    sizes = rng.integers(1, 40, 300)
    offsets = offsets_of(sizes)
    c = rng.random((int(offsets[-1]), 15)) * (rng.random((int(offsets[-1]), 1)) < 0.8)
    x = rng.random((int(offsets[-1]), 6)) * (c[:, :1] > 0)
    means, axes = rng.random(15) * 0.1, rng.random((15, 2))
    t = rng.random(int(offsets[-1]))

    def work(i):
        states = _batch.unit_states(c, offsets, 0.3, means, axes)
        fits = _batch.fit_trajectories(np.nan_to_num(states), t, offsets, 4, 3, 16)
        return (
            states,
            fits["coeffs_x"],
            _batch.dist_dist_correlation(c[:200], states[:200]),
            _batch.unit_networks(x, x + 1, offsets, True),
            _batch.window_states(x, x + 1, offsets, True, 0.3, means, axes),
            _batch.cooccurrence(x),
            _batch.normalize_networks(c),
        )

    alone = work(0)
    with ThreadPoolExecutor(4) as pool:
        for got in pool.map(work, range(8)):
            for a, b in zip(alone, got):
                assert same_bits(a, b)


@pytest.mark.parametrize("window", [1, 4, 30])
@pytest.mark.parametrize("rows", [0, 1, 200])
def test_window_sums_equal_the_call(rng, window, rows):
    x = (rng.random((rows, 6)) < 0.3).astype(np.float64)
    x[rng.random((rows, 6)) < 0.05] = np.nan
    seg = np.repeat(np.arange(rows // 7 + 1), 7)[:rows].astype(np.int32)
    want = door.lookback_block(x, window, segment_ids=seg.tolist())
    assert same_bits(_batch.lookback_block(x, window, seg), want)
    assert same_bits(_batch.lookback_block(np.asfortranarray(x), window, seg), want)


# --- the lead test ---------------------------------------------------------------------


def oracle_asymmetry(x, spk, a, b, window, weighted, lags):
    """A(d) = D_ab(d) - D_ba(d) by loops: line vectors from the windows, each
    follower's line against the leader's latest line at least d turns before."""
    x = x if weighted else (x > 0).astype(np.float64)
    n, codes = x.shape
    ca, cb = adjacency.connection_indices(codes)

    def vec(i):
        w = x[max(0, i - window + 1) : i + 1].sum(axis=0)
        c = x[i, ca] * w[cb] + x[i, cb] * w[ca] - x[i, ca] * x[i, cb]
        c = c if weighted else np.minimum(c, 1.0)
        norm = np.linalg.norm(c)
        return c / norm if norm > 0 else c

    def mean_distance(follower, leader, d):
        out = [
            np.linalg.norm(vec(i) - vec(max(j for j in range(i - d + 1) if spk[j] == leader)))
            for i in range(d, n)
            if spk[i] == follower and any(spk[j] == leader for j in range(i - d + 1))
        ]
        return np.mean(out) if out else np.nan

    return np.array([mean_distance(a, b, d) - mean_distance(b, a, d) for d in range(1, lags + 1)])


def lead_call(x, spk, pairs, keys=None, **kw):
    """One conversation whose speakers are its units."""
    args = {
        "window": 3,
        "weighted": False,
        "lags": 3,
        "block": 5,
        "pilot": 20,
        "stop_hits": 5,
        "max_surrogates": 200,
        "seed": 7,
    } | kw
    pairs = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
    keys = np.arange(len(pairs), dtype=np.int64) if keys is None else np.asarray(keys, dtype=np.int64)
    units = int(spk.max()) + 1
    return _batch.lead_test(
        x,
        np.array([0, len(x)], dtype=np.int64),
        spk.astype(np.int64),
        np.zeros(units, dtype=np.int64),
        pairs,
        keys,
        **args,
    )


@pytest.fixture(scope="module")
def talk4():
    rng = np.random.default_rng(11)
    spk = rng.integers(0, 4, 80)
    x = (rng.random((80, 5)) < 0.35) * rng.integers(1, 4, (80, 5)).astype(np.float64)
    return x, spk


@pytest.fixture(scope="module")
def talk_wide():
    """More codes than the kernel's bit masks hold."""
    rng = np.random.default_rng(12)
    spk = rng.integers(0, 4, 60)
    return (rng.random((60, 70)) < 0.06).astype(np.float64), spk


@pytest.mark.parametrize(
    ("talk", "window", "weighted", "lags"),
    [
        ("talk4", 1, False, 2),
        ("talk4", 3, False, 4),
        ("talk4", 4, True, 3),
        ("talk4", 70, False, 2),  # a window too long for the masks
        ("talk_wide", 3, False, 2),
    ],
)
def test_lead_curves_equal_loops(request, talk, window, weighted, lags):
    x, spk = request.getfixturevalue(talk)
    pairs = [(0, 1), (2, 0), (1, 3)]
    out = lead_call(x, spk, pairs, window=window, weighted=weighted, lags=lags, keep_pilot=True)
    for k, (a, b) in enumerate(pairs):
        np.testing.assert_allclose(out["curve"][k], oracle_asymmetry(x, spk, a, b, window, weighted, lags), atol=1e-12)
    # each lag's scale is the spread (n - 1) of the pilot's curves
    pilot = out["pilot_curves"].reshape(len(pairs), 20, lags)
    np.testing.assert_allclose(out["scale"], pilot.std(axis=1, ddof=1), rtol=1e-12)
    assert not np.allclose(pilot[:, 0], out["curve"])  # the pilot is shuffled


@pytest.mark.parametrize("test_lags", [0, 1])
def test_lead_test_does_not_depend_on_threads_or_the_other_pairs(talk4, test_lags):
    x, spk = talk4
    pairs = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    one = lead_call(x, spk, pairs, threads=1, test_lags=test_lags)
    for threads in (2, 5):
        many = lead_call(x, spk, pairs, threads=threads, test_lags=test_lags)
        for key in one:
            assert same_bits(one[key], many[key]), key
    # a pair keeps its results alone, under its key
    alone = lead_call(x, spk, [pairs[4]], keys=[4], threads=1, test_lags=test_lags)
    for key in ("curve", "scale", "statistic", "hits", "drawn", "lag"):
        assert same_bits(alone[key][0], one[key][4]), key
    other_seed = lead_call(x, spk, pairs, seed=8, test_lags=test_lags)
    assert not np.array_equal(other_seed["scale"], one["scale"])


def test_lead_surrogates_stop_at_the_hits_or_the_cap(talk4):
    x, spk = talk4
    out = lead_call(x, spk, [(0, 1), (0, 2), (1, 3)], stop_hits=3, max_surrogates=50)
    hits, drawn = out["hits"][:, 0], out["drawn"][:, 0]
    assert ((hits == 3) | (drawn == 50)).all() and (hits <= drawn).all() and (drawn <= 50).all()


@pytest.mark.parametrize(("weighted", "stop_hits", "cap"), [(False, 50, 20), (False, 3, 20), (True, 50, 12)])
def test_lead_of_one_lag_counts_the_surrogates_reaching_the_asymmetry(talk4, weighted, stop_hits, cap):
    # With one lag tested the scale cancels: a surrogate reaches the statistic
    # when its |A(1)| reaches the data's, and the test's own first surrogates
    # (kept as the pilot's curves) give every lag's scale.
    x, spk = talk4
    pairs = [(0, 1), (2, 0), (1, 3), (2, 3)]
    out = lead_call(
        x, spk, pairs, weighted=weighted, test_lags=1, stop_hits=stop_hits, max_surrogates=cap, keep_pilot=True
    )
    pilot = out["pilot_curves"].reshape(len(pairs), 20, 3)
    for k in range(len(pairs)):
        a = abs(out["curve"][k, 0])
        reached = np.abs(pilot[k, :cap, 0]) >= a - 1e-12 * max(1.0, a)
        hits = np.cumsum(reached)
        drawn = cap if hits[-1] < stop_hits else int(np.argmax(hits >= stop_hits)) + 1
        assert (out["hits"][k, 0], out["drawn"][k, 0]) == (hits[drawn - 1], drawn)
        used = pilot[k, : max(drawn, 10)]
        assert np.isnan(pilot[k, max(drawn, 10) :]).all()
        np.testing.assert_allclose(out["scale"][k], used.std(axis=0, ddof=1), rtol=1e-12)
        assert out["statistic"][k] == pytest.approx(a / out["scale"][k, 0], rel=1e-12)
        assert out["lag"][k, 0] == (-1 if out["curve"][k, 0] > 0 else 1)


@pytest.mark.parametrize("test_lags", [0, 1])
@pytest.mark.parametrize(("block", "moved"), [(1, False), (0, True), (3, True)])
def test_blocks_of_one_line_move_nothing(talk4, block, moved, test_lags):
    x, spk = talk4
    out = lead_call(x, spk, [(0, 1)], block=block, keep_pilot=True, test_lags=test_lags)
    pilot = out["pilot_curves"].reshape(20, 3)
    pilot = pilot[~np.isnan(pilot).all(axis=1)]  # one lag: the surrogates drawn
    assert (not np.allclose(pilot, out["curve"][0])) == moved
    if not moved:  # no spread, nothing to test
        assert np.isnan(out["statistic"][0]) and out["drawn"][0, 0] == 0 and out["lag"][0, 0] == 0


@pytest.mark.parametrize("test_lags", [0, 1])
def test_lead_of_a_copying_speaker_has_the_right_sign(test_lags):
    rng = np.random.default_rng(3)
    spk = np.tile([0, 1, 2], 40)
    x = (rng.random((120, 6)) < 0.3).astype(np.float64)
    x[1::3] = x[0::3]  # speaker 1 says what speaker 0 just said
    out = lead_call(x, spk, [(0, 1), (1, 0)], max_surrogates=400, test_lags=test_lags)
    assert out["lag"][:, 0].tolist() == [-1, 1]
    assert out["hits"][0, 0] == 0 and out["drawn"][0, 0] == 400


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"pairs": [(0, 0)]}, "pair 0 is one unit twice"),
        ({"pairs": [(0, 9)]}, "pair 0 has a unit out of range"),
        ({"window": 0}, "window must be at least 1"),
        ({"block": -1}, "block must be 0"),
        ({"keys": [1, 2]}, "keys must hold one key per pair"),
        ({"lags": 0}, "lags must be 1 or more"),
    ],
)
def test_lead_arguments_are_checked(talk4, change, message):
    x, spk = talk4
    kw = {"pairs": [(0, 1)]} | change
    with pytest.raises(ValueError, match=message):
        lead_call(x, spk, **kw)


def test_lead_pairs_of_two_conversations_are_refused():
    x = np.ones((4, 3))
    with pytest.raises(ValueError, match="joins units of two conversations"):
        _batch.lead_test(
            x,
            np.array([0, 2, 4]),
            np.array([0, 1, 2, 3]),
            np.array([0, 0, 1, 1]),
            np.array([[0, 2]]),
            np.array([0]),
            2,
            False,
            1,
            5,
            10,
            2,
            10,
            0,
        )


# --- the module itself -------------------------------------------------------------------


def test_the_generated_stub_describes_every_function():
    stub = Path(_batch.__file__).with_name("_batch.pyi")
    assert not stub.is_symlink()  # made from the built module, not written by hand
    text = stub.read_text()
    functions = [name for name, f in vars(_batch).items() if callable(f) and not name.startswith("_")]
    assert len(functions) > 10

    def plain(s):
        return s.replace("numpy.typing.", "").replace("typing.", "")

    for name in functions:
        # the signature a caller sees at run time is the one the type checker reads
        signature = getattr(_batch, name).__doc__.splitlines()[0]
        assert f"def {plain(signature)}:" in plain(text), name
    # array arguments take whatever NumPy reads, as the calls of the package pass them
    assert "def window_connections(x: numpy.typing.ArrayLike, w: numpy.typing.ArrayLike, weighted: bool)" in text


@pytest.mark.parametrize(
    ("co", "threshold", "min_rows", "message"),
    [
        (np.zeros((2, 3), dtype=np.int64), 0.9, 1, "must be square"),
        (np.array([[3, 1], [2, 3]]), 0.9, 1, "symmetric counts"),
        (np.array([[3, -1], [-1, 3]]), 0.9, 1, "symmetric counts"),
        (np.array([[1, 2], [2, 3]]), 0.9, 1, "none above its row's diagonal"),
        (np.eye(2, dtype=np.int64), 0.0, 1, "threshold must be in (0, 1]"),
        (np.eye(2, dtype=np.int64), 0.9, -1, "min_rows must be >= 0"),
    ],
)
def test_nesting_from_counts_refuses_what_no_table_counts(co, threshold, min_rows, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _batch.nesting_from_counts(np.asarray(co, dtype=np.int64), threshold, min_rows)
