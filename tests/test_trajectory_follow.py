"""Trajectory distance and following: curve distances, signed turn lag,
distance-distance correlation."""

import math

import numpy as np
import pytest
from scipy import integrate
from scipy.spatial.distance import pdist

from _tolva import trajectory as tr

A1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
A2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
NAN = float("nan")
INF = float("inf")


def vec(*c):
    return np.array(c, dtype=np.float64)


EMPTY = vec()


# --- registration -------------------------------------------------------------------

SIGNATURES = {
    "integrated_distance": f"integrated_distance(coeffs_ax: {A1}, coeffs_ay: {A1}, "
    f"coeffs_bx: {A1}, coeffs_by: {A1}, t_start: float = 0.0, t_end: float = 1.0) -> float",
    "lagged_distance": f"lagged_distance(coeffs_fol_x: {A1}, coeffs_fol_y: {A1}, "
    f"coeffs_ldr_x: {A1}, coeffs_ldr_y: {A1}, lag: float = 0.0) -> float",
    "signed_turn_lag": f"signed_turn_lag(pts_a: {A2}, pts_b: {A2}, times_a: {A1}, times_b: {A1}, delta: int) -> dict",
    "sweep_signed_turn_lags": f"sweep_signed_turn_lags(pts_a: {A2}, pts_b: {A2}, times_a: {A1}, "
    f"times_b: {A1}, max_lag: int = 15) -> dict",
    "dist_dist_correlation": f"dist_dist_correlation(X: {A2}, Y: {A2}) -> float",
}


@pytest.mark.parametrize(("name", "doc"), SIGNATURES.items(), ids=list(SIGNATURES))
def test_registered_signature_without_docstring(name, doc):
    assert getattr(tr, name).__doc__ == doc


# --- curve distances ----------------------------------------------------------------


def poly(c, t):
    """Coefficient vector c (ascending powers) at t, as a plain oracle."""
    return sum(cj * t**j for j, cj in enumerate(c))


def quad_integrated(ax, ay, bx, by, t0, t1):
    def f(t):
        return math.hypot(poly(ax, t) - poly(bx, t), poly(ay, t) - poly(by, t))

    val, _ = integrate.quad(f, t0, t1, epsabs=0, epsrel=1e-13, limit=200)
    return val


T_LINE = vec(0, 1)  # the curve coordinate t
UNIT = vec(1)  # the constant 1

INTEGRATED_EXAMPLES = [
    # (curve A, curve B, t_start, t_end, expected)
    ((UNIT, EMPTY), (EMPTY, EMPTY), 0.0, 1.0, 1.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), 0.0, 2.0, 2.0),  # an integral, not a mean
    ((T_LINE, EMPTY), (EMPTY, EMPTY), 0.0, 1.0, 0.5),
    ((EMPTY, EMPTY), (EMPTY, EMPTY), 0.0, 1.0, 0.0),
    ((vec(1, 2, 3), vec(0, -1)), (vec(1, 2, 3), vec(0, -1)), -3.0, 5.0, 0.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), 0.5, 0.5, 0.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), 1.0, 0.0, 0.0),
    # x^62 >= 0 on [-1, 1]: the 32-point rule is exact to degree 63.
    ((np.eye(63)[62], EMPTY), (EMPTY, EMPTY), -1.0, 1.0, 2 / 63),
    # A cubic against a constant: coefficient vectors of unequal lengths.
    ((vec(2, 0, 0, 1), vec(1)), (vec(0), vec(1)), 0.0, 1.0, 2.25),
]


@pytest.mark.parametrize(("a", "b", "t0", "t1", "expected"), INTEGRATED_EXAMPLES)
def test_integrated_distance_worked_examples(a, b, t0, t1, expected):
    got = tr.integrated_distance(*a, *b, t0, t1)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-14, abs=1e-15)


@pytest.mark.parametrize(
    ("t0", "t1", "check"),
    [(NAN, 1.0, math.isnan), (0.0, NAN, math.isnan), (0.0, INF, lambda v: not math.isfinite(v))],
)
def test_integrated_distance_non_finite_bounds(t0, t1, check):
    assert check(tr.integrated_distance(T_LINE, EMPTY, EMPTY, UNIT, t0, t1))


def random_curve(rng):
    """Up to cubic, coefficients in [-1, 1]; empty vectors included."""
    return [rng.uniform(-1, 1, size=rng.integers(0, 5)) for _ in range(2)]


def curve_pair(rng):
    # Curve A lifted 20 above B over |t| <= 1.5 keeps the distance smooth, and
    # 32 Gauss points resolve it to rounding; where curves meet, the distance
    # has a kink that no fixed rule resolves.
    a, b = random_curve(rng), random_curve(rng)
    a[1] = np.concatenate([a[1], np.zeros(max(0, 1 - len(a[1])))])
    a[1][0] += 20.0
    return a, b


def test_integrated_distance_matches_quad(rng):
    for _ in range(20):
        a, b = curve_pair(rng)
        t0 = rng.uniform(-1.5, 1)
        t1 = rng.uniform(t0, 1.5)
        expected = quad_integrated(*a, *b, t0, t1)
        assert tr.integrated_distance(*a, *b, t0, t1) == pytest.approx(expected, rel=1e-12)


def test_integrated_distance_defaults_and_keywords():
    a, b = (vec(0, 1), vec(1, 0, 1)), (vec(3), vec(-1, 2))
    full = tr.integrated_distance(
        coeffs_ax=a[0], coeffs_ay=a[1], coeffs_bx=b[0], coeffs_by=b[1], t_start=0.0, t_end=1.0
    )
    assert tr.integrated_distance(*a, *b) == full


@pytest.mark.parametrize("kink", [0.3, 0.5, 0.77])
def test_quadrature_rule_is_the_32_point_gauss_legendre_rule(kink):
    # |t - kink| is not a polynomial, so every rule gets it wrong in its own
    # way: agreeing with the leggauss(32) sum to rounding pins the nodes and
    # weights, where the exact integral differs by far more.
    x, w = np.polynomial.legendre.leggauss(32)
    t = 0.5 * x + 0.5
    expected = 0.5 * np.sum(np.abs(t - kink) * w)
    exact = (kink**2 + (1 - kink) ** 2) / 2
    got = tr.integrated_distance(vec(-kink, 1), EMPTY, EMPTY, EMPTY)
    # Golub-Welsch weights differ from leggauss's in the last ~13 digits.
    assert got == pytest.approx(expected, rel=1e-12)
    assert abs(got - exact) > 1e-7
    assert got == pytest.approx(exact, rel=1e-3)


LAGGED_EXAMPLES = [
    # (follower, leader, lag, expected)
    ((UNIT, EMPTY), (EMPTY, EMPTY), 0.0, 1.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), 0.5, 1.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), 0.998, 1.0),
    ((T_LINE, EMPTY), (T_LINE, EMPTY), 0.25, 0.25),
    ((EMPTY, EMPTY), (EMPTY, EMPTY), 0.3, 0.0),
    ((vec(1, 2, 3), vec(0, -1)), (vec(1, 2, 3), vec(0, -1)), 0.0, 0.0),
    # Lags outside [0, 0.999) give 0.0, and so does NaN.
    ((UNIT, EMPTY), (EMPTY, EMPTY), -0.1, 0.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), 0.999, 0.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), 1.0, 0.0),
    ((UNIT, EMPTY), (EMPTY, EMPTY), NAN, 0.0),
    # Follower (t, 0) against a leader resting at the origin, over [0.998, 1]:
    # the mean of t there is 0.999.
    ((T_LINE, EMPTY), (EMPTY, EMPTY), 0.998, 0.999),
]


@pytest.mark.parametrize(("fol", "ldr", "lag", "expected"), LAGGED_EXAMPLES)
def test_lagged_distance_worked_examples(fol, ldr, lag, expected):
    got = tr.lagged_distance(*fol, *ldr, lag)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-13, abs=1e-15)


def test_lagged_distance_matches_quad_mean(rng):
    for _ in range(20):
        fol, ldr = curve_pair(rng)
        lag = rng.uniform(0, 0.99)

        def f(t, fol=fol, ldr=ldr, lag=lag):
            return math.hypot(poly(fol[0], t) - poly(ldr[0], t - lag), poly(fol[1], t) - poly(ldr[1], t - lag))

        expected = integrate.quad(f, lag, 1.0, epsabs=0, epsrel=1e-13)[0] / (1 - lag)
        assert tr.lagged_distance(*fol, *ldr, lag) == pytest.approx(expected, rel=1e-12)


def test_lagged_distance_at_lag_zero_is_integrated_distance_on_unit_interval(rng):
    for _ in range(5):
        fol, ldr = curve_pair(rng)
        assert tr.lagged_distance(*fol, *ldr) == tr.integrated_distance(*fol, *ldr)


# --- signed turn lag ----------------------------------------------------------------


def scan_partner(times_b, n_b, target):
    """The linear scan: walk times_b from 0 while entries stay <= target."""
    k = 0
    while k < n_b and times_b[k] <= target:
        k += 1
    return k - 1


def turn_lag_oracle(pts_a, pts_b, times_a, times_b, delta):
    total, count = 0.0, 0
    for j in range(len(pts_a)):
        k = scan_partner(times_b, len(pts_b), times_a[j] - delta)
        if k >= 0:
            total += math.hypot(pts_a[j, 0] - pts_b[k, 0], pts_a[j, 1] - pts_b[k, 1])
            count += 1
    return (total / count if count else 0.0), count


def sweep_oracle(pts_a, pts_b, times_a, times_b, max_lag):
    m = max(max_lag, 1)
    lags = list(range(-m, m + 1))
    results = [turn_lag_oracle(pts_a, pts_b, times_a, times_b, lag) for lag in lags]
    best_lag, best = 0, INF
    for lag, (mean, count) in zip(lags, results):
        if count > 0 and mean < best:
            best_lag, best = lag, mean
    if best == INF:
        best_lag, best = 0, 0.0
    return best_lag, best, lags, results


def stl(pts_a, pts_b, times_a, times_b, delta):
    return tr.signed_turn_lag(np.asarray(pts_a, float), np.asarray(pts_b, float), vec(*times_a), vec(*times_b), delta)


def indexed_points(n, offset=0.0):
    """Row k is (offset + k, 0): a distance reveals which rows were paired."""
    return np.column_stack([offset + np.arange(n, dtype=float), np.zeros(n)])


@pytest.mark.parametrize(
    ("times_b", "delta", "pairs"),
    [
        ([0, 1, 2, 3], 1, [(1, 0), (2, 1), (3, 2)]),
        ([0, 1, 2, 3], -1, [(0, 1), (1, 2), (2, 3), (3, 3)]),
        ([0, 1, 2, 3], 0, [(0, 0), (1, 1), (2, 2), (3, 3)]),
        ([0, 1, 2, 3], 4, []),  # every B time is later than every target
        ([0, 5, 1], 1, [(1, 0), (2, 0), (3, 0)]),  # the scan stops at 5
        ([0, 1, NAN, 2], -5, [(0, 1), (1, 1), (2, 1), (3, 1)]),  # NaN ends every scan
        ([NAN, 0, 1], 0, []),
    ],
)
def test_signed_turn_lag_pairs(times_b, delta, pairs):
    times_a = [0.0, 1.0, 2.0, 3.0]
    # A's points sit on a line 10 units above B's, so each pairing is seen in
    # the mean: distance of (j, 10) to (k, 0).
    pts_a = indexed_points(4) + [0, 10]
    pts_b = indexed_points(len(times_b))
    got = stl(pts_a, pts_b, times_a, times_b, delta)
    assert list(got) == ["mean_distance", "valid_count"]
    assert type(got["mean_distance"]) is float
    assert type(got["valid_count"]) is int
    expected = np.mean([math.hypot(j - k, 10) for j, k in pairs]) if pairs else 0.0
    assert got["valid_count"] == len(pairs)
    assert got["mean_distance"] == pytest.approx(expected, rel=1e-15)


def test_signed_turn_lag_nan_time_of_a_has_no_partner():
    got = stl(indexed_points(3), indexed_points(3), [0, NAN, 2], [0, 1, 2], 0)
    assert got == {"mean_distance": 0.0, "valid_count": 2}


def test_signed_turn_lag_self_at_zero_lag(rng):
    pts = rng.normal(size=(7, 2))
    t = np.sort(rng.uniform(0, 10, 7))
    assert tr.signed_turn_lag(pts, pts, t, t, 0) == {"mean_distance": 0.0, "valid_count": 7}


@pytest.mark.parametrize(("n_a", "n_b"), [(0, 3), (3, 0), (0, 0)])
def test_zero_rows_give_empty_results(n_a, n_b):
    pts_a, pts_b = np.zeros((n_a, 2)), np.zeros((n_b, 2))
    t_a, t_b = np.arange(float(n_a)), np.arange(float(n_b))
    assert tr.signed_turn_lag(pts_a, pts_b, t_a, t_b, 0) == {"mean_distance": 0.0, "valid_count": 0}
    sweep = tr.sweep_signed_turn_lags(pts_a, pts_b, t_a, t_b)
    assert sweep["best_lag"] == 0
    assert sweep["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(sweep["mean_distances"], np.zeros(31))
    np.testing.assert_array_equal(sweep["valid_counts"], np.zeros(31))


def test_extra_columns_and_extra_times_are_ignored(rng):
    pts_a, pts_b = rng.normal(size=(5, 4)), rng.normal(size=(6, 3))
    t_a, t_b = np.arange(8.0), np.arange(9.0) - 0.5
    got = tr.signed_turn_lag(pts_a, pts_b, t_a, t_b, 1)
    trimmed = tr.signed_turn_lag(pts_a[:, :2].copy(), pts_b[:, :2].copy(), t_a[:5], t_b[:6], 1)
    assert got == trimmed


TIME_LAYOUTS = ["sorted", "ties", "unsorted", "nan"]


def random_times(rng, n, layout):
    t = rng.integers(0, 12, n).astype(float)  # integers: targets hit B's times exactly
    if layout == "sorted":
        t = np.sort(rng.uniform(0, 12, n))
    elif layout == "ties":
        t = np.sort(t)
    elif layout == "nan" and n:
        t = np.sort(t)
        t[rng.integers(0, n)] = NAN
    return t


@pytest.mark.parametrize("layout", TIME_LAYOUTS)
def test_signed_turn_lag_matches_linear_scan(rng, layout):
    for _ in range(15):
        n_a, n_b = rng.integers(0, 15, 2)
        pts_a, pts_b = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2))
        t_a, t_b = random_times(rng, n_a, layout), random_times(rng, n_b, layout)
        for delta in (-4, -1, 0, 1, 3, 20):
            got = tr.signed_turn_lag(pts_a, pts_b, t_a, t_b, delta)
            mean, count = turn_lag_oracle(pts_a, pts_b, t_a, t_b, delta)
            assert got["valid_count"] == count
            assert got["mean_distance"] == pytest.approx(mean, rel=1e-13)


SWEEP_KEYS = ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]


@pytest.mark.parametrize("layout", TIME_LAYOUTS)
@pytest.mark.parametrize("max_lag", [-3, 0, 1, 4])
def test_sweep_matches_linear_scan(rng, layout, max_lag):
    for _ in range(5):
        n_a, n_b = rng.integers(1, 12, 2)
        pts_a, pts_b = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2))
        t_a, t_b = random_times(rng, n_a, layout), random_times(rng, n_b, layout)
        got = tr.sweep_signed_turn_lags(pts_a, pts_b, t_a, t_b, max_lag)
        best_lag, best, lags, results = sweep_oracle(pts_a, pts_b, t_a, t_b, max_lag)
        assert list(got) == SWEEP_KEYS
        assert type(got["best_lag"]) is int
        assert type(got["min_mean_distance"]) is float
        for key in ("lags", "mean_distances", "valid_counts"):
            assert got[key].dtype == np.float64
            assert got[key].shape == (len(lags),)
        np.testing.assert_array_equal(got["lags"], lags)
        np.testing.assert_array_equal(got["valid_counts"], [c for _, c in results])
        np.testing.assert_allclose(got["mean_distances"], [m for m, _ in results], rtol=1e-13)
        assert got["best_lag"] == best_lag
        assert got["min_mean_distance"] == pytest.approx(best, rel=1e-13)


@pytest.mark.parametrize(("max_lag", "m"), [(0, 1), (1, 1), (-3, 1), (2, 2), (15, 15)])
def test_sweep_range(max_lag, m):
    pts, t = np.zeros((2, 2)), vec(0, 1)
    got = tr.sweep_signed_turn_lags(pts, pts, t, t, max_lag)
    np.testing.assert_array_equal(got["lags"], np.arange(-m, m + 1, dtype=float))


def test_sweep_default_is_fifteen():
    got = tr.sweep_signed_turn_lags(np.zeros((1, 2)), np.zeros((1, 2)), vec(0), vec(0))
    assert len(got["lags"]) == 31


def test_sweep_ties_go_to_the_more_negative_lag():
    # B stands still, so every lag that finds a partner has the same mean.
    pts_a, pts_b = np.ones((3, 2)), np.zeros((3, 2))
    got = tr.sweep_signed_turn_lags(pts_a, pts_b, vec(0, 1, 2), vec(0, 1, 2), 2)
    np.testing.assert_array_equal(got["mean_distances"], [math.sqrt(2)] * 5)
    assert got["best_lag"] == -2


def test_sweep_nan_and_infinite_means_never_win():
    # B's point 1 is NaN and point 2 infinitely far: lags that pair A's only
    # point with them give NaN or inf means. Only lag 1 pairs it with point 0.
    pts_a = np.array([[0.0, 0.0]])
    pts_b = np.array([[3.0, 4.0], [NAN, 0.0], [INF, 0.0]])
    got = tr.sweep_signed_turn_lags(pts_a, pts_b, vec(1), vec(0, 1, 2), 1)
    assert np.isnan(got["mean_distances"][1]) and np.isinf(got["mean_distances"][0])
    assert (got["best_lag"], got["min_mean_distance"]) == (1, 5.0)
    only_bad = tr.sweep_signed_turn_lags(pts_a, pts_b[1:], vec(1), vec(0, 1), 1)
    assert (only_bad["best_lag"], only_bad["min_mean_distance"]) == (0, 0.0)


@pytest.mark.parametrize("fn", ["signed_turn_lag", "sweep_signed_turn_lags"])
@pytest.mark.parametrize(("cols_a", "cols_b"), [(1, 2), (2, 1), (0, 2)])
def test_too_few_columns_fail_only_when_a_distance_is_taken(fn, cols_a, cols_b):
    pts_a, pts_b = np.zeros((3, cols_a)), np.zeros((3, cols_b))
    t = vec(0, 1, 2)
    with pytest.raises(IndexError, match=r"^Mat::operator\(\): index out of bounds$"):
        getattr(tr, fn)(pts_a, pts_b, t, t, 0)
    # B's times all lie after A's: nothing is paired, no column is read.
    quiet = getattr(tr, fn)(pts_a, pts_b, t, t + 100.0, 0)
    assert quiet["mean_distance" if fn == "signed_turn_lag" else "min_mean_distance"] == 0.0


@pytest.mark.parametrize("fn", ["signed_turn_lag", "sweep_signed_turn_lags"])
@pytest.mark.parametrize(
    ("n_times_a", "n_times_b", "message"),
    [
        (2, 4, "times_a has 2 entries but pts_a has 3 rows; each point needs a time"),
        (3, 3, "times_b has 3 entries but pts_b has 4 rows; each point needs a time"),
        (0, 4, "times_a has 0 entries but pts_a has 3 rows; each point needs a time"),
    ],
)
def test_short_time_arrays_are_refused(fn, n_times_a, n_times_b, message):
    pts_a, pts_b = np.zeros((3, 2)), np.zeros((4, 2))
    with pytest.raises(ValueError, match=f"^{fn}: {message}$"):
        getattr(tr, fn)(pts_a, pts_b, np.arange(float(n_times_a)), np.arange(float(n_times_b)), 0)


@pytest.mark.parametrize("max_lag", [2**30, 2**31 - 1])
def test_sweep_refuses_max_lag_whose_lag_count_overflows(max_lag):
    message = f"^sweep_signed_turn_lags: max_lag must be less than 2\\^30 .* got {max_lag}$"
    with pytest.raises(OverflowError, match=message):
        tr.sweep_signed_turn_lags(np.zeros((1, 2)), np.zeros((1, 2)), vec(0), vec(0), max_lag)


def partners_by_running_max(times_a, times_b, lag):
    """Where the scan of times_b stops for each target: the last index whose
    running maximum is <= the target (NaN from B's first NaN on)."""
    key = np.maximum.accumulate(times_b)
    target = times_a - float(lag)
    k = np.searchsorted(key, target, side="right") - 1
    k[np.isnan(target)] = -1
    return k


def sums_in_order(pts_a, pts_b, partners):
    """Each distance as sqrt(dx*dx + dy*dy), added point by point in A's order."""
    total, count = 0.0, 0
    for j, k in enumerate(partners):
        if k >= 0:
            dx, dy = pts_a[j, 0] - pts_b[k, 0], pts_a[j, 1] - pts_b[k, 1]
            total += math.sqrt(dx * dx + dy * dy)
            count += 1
    return (total / count if count else 0.0), count


def long_times(rng, n, layout):
    if layout == "gaps":  # sorted, with long stretches of nothing in between
        return np.sort(rng.choice([0.0, 1000.0, 5000.0], n) + rng.uniform(0, 40, n))
    if layout == "descending":
        return np.sort(rng.uniform(-30, 30, n))[::-1].copy()
    if layout == "unsorted":
        return rng.uniform(-30, 30, n)
    if layout == "ties":
        return np.sort(rng.integers(-20, 20, n).astype(float))
    if layout == "dense":  # every lag's window holds many of B's times
        return np.sort(rng.uniform(0, 1, n))
    t = np.sort(rng.uniform(-30, 30, n))  # "nan"
    t[rng.integers(0, n, 3)] = NAN
    return t


@pytest.mark.parametrize("layout", ["gaps", "descending", "unsorted", "ties", "dense", "nan"])
def test_turn_lags_on_long_trajectories_sum_in_order(rng, layout):
    # Long enough that the partner searches take long strides; the sums must
    # match the point-by-point sums in A's order to the last bit.
    n_a, n_b = 400, 350
    pts_a, pts_b = rng.normal(size=(n_a, 2)), rng.normal(size=(n_b, 2))
    t_a, t_b = long_times(rng, n_a, layout), long_times(rng, n_b, layout)
    got = tr.sweep_signed_turn_lags(pts_a, pts_b, t_a, t_b, 12)
    for i, lag in enumerate(range(-12, 13)):
        mean, count = sums_in_order(pts_a, pts_b, partners_by_running_max(t_a, t_b, lag))
        assert got["valid_counts"][i] == count
        assert got["mean_distances"][i] == mean  # the same additions in the same order
        one = tr.signed_turn_lag(pts_a, pts_b, t_a, t_b, lag)
        assert one == {"mean_distance": mean, "valid_count": count}


def test_signed_turn_lag_requires_delta():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tr.signed_turn_lag(np.zeros((1, 2)), np.zeros((1, 2)), vec(0), vec(0))


# --- distance-distance correlation ----------------------------------------------------


def ddc_oracle(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


@pytest.mark.parametrize(("n", "p", "q"), [(3, 1, 1), (4, 2, 5), (10, 3, 3), (60, 2, 7)])
def test_dist_dist_correlation_matches_pdist_corrcoef(rng, n, p, q):
    X, Y = rng.normal(size=(n, p)), rng.normal(size=(n, q))
    got = tr.dist_dist_correlation(X, Y)
    assert type(got) is float
    assert got == pytest.approx(ddc_oracle(X, Y), rel=1e-12, abs=1e-14)
    assert tr.dist_dist_correlation(Y, X) == pytest.approx(got, rel=1e-14)


def test_dist_dist_correlation_worked_example():
    X, Y = vec(0, 1, 3)[:, None], vec(0, 2, 3)[:, None]  # distances (1, 3, 2) and (2, 3, 1)
    assert tr.dist_dist_correlation(X, Y) == pytest.approx(0.5, rel=1e-15)


def test_dist_dist_correlation_is_one_for_similar_configurations(rng):
    X = rng.normal(size=(12, 2))
    theta = 0.7
    rot = np.array([[math.cos(theta), -math.sin(theta)], [math.sin(theta), math.cos(theta)]])
    for Y in (X, 3.5 * X, X + [4.0, -2.0], X @ rot.T):
        assert tr.dist_dist_correlation(X, Y) == pytest.approx(1.0, rel=1e-13)


@pytest.mark.parametrize(
    ("X", "Y"),
    [
        (np.zeros((3, 2)), np.zeros((4, 2))),  # different numbers of units
        (np.eye(2), np.eye(2)),  # fewer than three units
        (np.zeros((0, 2)), np.zeros((0, 2))),
        (np.ones((5, 2)), np.arange(10.0).reshape(5, 2)),  # all units at one point
        (np.zeros((5, 0)), np.arange(10.0).reshape(5, 2)),  # no columns: all distances 0
    ],
    ids=["rows-differ", "two-units", "no-units", "constant-x", "no-columns"],
)
def test_dist_dist_correlation_degenerate_inputs_give_zero(X, Y):
    assert tr.dist_dist_correlation(X, Y) == 0.0


@pytest.mark.parametrize("bad", [NAN, INF])
def test_dist_dist_correlation_non_finite_gives_nan(rng, bad):
    X, Y = rng.normal(size=(6, 2)), rng.normal(size=(6, 3))
    Y[2, 1] = bad
    assert math.isnan(tr.dist_dist_correlation(X, Y))
    assert math.isnan(tr.dist_dist_correlation(Y, X))
