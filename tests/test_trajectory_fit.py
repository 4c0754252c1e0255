"""trajectory.fit_poly, eval_curve and eval_derivatives.

Oracles: numpy.polynomial least-squares fits and derivatives, and a
leave-one-out error computed by actually refitting without each point.
"""

import math

import numpy as np
import pytest
from numpy.polynomial import Polynomial

from _tolva import trajectory as tr

ARR1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
ARR2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
DEGREE_MSG = "orthogonal polynomial degree must be less than number of unique time points."
FIT_KEYS = [
    "degree",
    "coeffs_x",
    "coeffs_y",
    "basis",
    "basis_alpha",
    "basis_norm2",
    "cv_error",
    "aic",
    "t",
    "fitted_points",
]
PTS5 = np.c_[np.arange(5.0), np.arange(5.0) ** 2]
DERIV_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


def noisy_curve(rng, n, spread=3.0):
    """Unevenly spaced, distinct times and a smooth noisy 2-D path over them."""
    t = np.sort(rng.uniform(0.0, spread, n))
    pts = np.c_[np.sin(t) + 0.5 * t, np.cos(1.3 * t)] + 0.05 * rng.standard_normal((n, 2))
    return t, pts


def loo_sse(t, pts, degree):
    """Sum over points and both coordinates of the squared error in predicting
    each point from a least-squares fit to all the others."""
    total = 0.0
    for i in range(len(t)):
        keep = np.arange(len(t)) != i
        for c in (0, 1):
            p = Polynomial.fit(t[keep], pts[keep, c], degree)
            total += (pts[i, c] - p(t[i])) ** 2
    return total


def lstsq_aic(t, pts, degree):
    fitted = np.c_[[Polynomial.fit(t, pts[:, c], degree)(t) for c in (0, 1)]].T
    n = len(t)
    sigma2 = np.sum((pts - fitted) ** 2) / (2 * n)
    return n * math.log(max(sigma2, 1e-12)) + 4 * (degree + 1)


# --- registration -----------------------------------------------------------------


def test_signatures_and_docstrings():
    assert tr.fit_poly.__doc__ == (
        f"fit_poly(points: {ARR2}, t: {ARR1} | None = None, max_degree: int = 3, "
        "fixed_degree: int = 0, criterion: str = 'loocv', basis: str = 'orthogonal') -> dict\n\n"
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis."
    )
    assert tr.eval_curve.__doc__ == (
        f"eval_curve(coeffs_x: {ARR1}, coeffs_y: {ARR1}, t_eval: {ARR1}) -> numpy.ndarray[dtype=float64, shape=(*, *)]"
    )
    assert tr.eval_derivatives.__doc__ == (
        f"eval_derivatives(coeffs_x: {ARR1}, coeffs_y: {ARR1}, t_eval: {ARR1}) -> dict"
    )


def test_fit_poly_none_for_t_only():
    pts = np.array([[0.0, 1.0], [1.0, 3.0], [2.0, 2.0], [4.0, 0.0]])
    a, b = tr.fit_poly(pts), tr.fit_poly(pts, None)
    np.testing.assert_array_equal(a["coeffs_x"], b["coeffs_x"])
    with pytest.raises(TypeError):
        tr.fit_poly(pts, None, None)
    with pytest.raises(TypeError):
        tr.eval_curve(np.ones(2), None, np.ones(2))


# --- fit_poly: worked examples ------------------------------------------------------


def check_fit(r, expected, atol=1e-12):
    assert list(r) == FIT_KEYS
    for key, want in expected.items():
        got = r[key]
        if isinstance(want, (int, str)):
            assert got == want, key
            assert type(got) is type(want), key
        else:
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=atol, err_msg=key)
            if isinstance(want, float):
                assert type(got) is float, key


THREE_POINTS = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 0.0]])
THREE_POINTS_FIT = {
    "degree": 1,
    "coeffs_x": [1 / 3, 0.0],
    "coeffs_y": [0.0, 0.0],
    "cv_error": 9.0,  # leverages (5/6, 1/3, 5/6)
    "aic": 3 * math.log(1 / 9) + 8,
    "t": [0.0, 0.5, 1.0],
    "fitted_points": [[1 / 3, 0.0]] * 3,
}


@pytest.mark.parametrize(
    ("basis", "alpha", "norm2"),
    [("orthogonal", [0.5], [1.0, 3.0, 0.5]), ("raw", [], [])],
)
def test_fit_poly_three_points_defaults(basis, alpha, norm2):
    r = tr.fit_poly(THREE_POINTS, basis=basis)
    check_fit(r, {**THREE_POINTS_FIT, "basis": basis, "basis_alpha": alpha, "basis_norm2": norm2})


def test_fit_poly_exact_quadratic_hits_the_variance_floor():
    t = np.arange(5.0)
    r = tr.fit_poly(np.c_[t**2, 2 * t + 1], t, fixed_degree=2)
    check_fit(
        r,
        {
            "degree": 2,
            "coeffs_x": [0, 0, 1],
            "coeffs_y": [1, 2, 0],
            "basis": "orthogonal",
            "basis_alpha": [2, 2],
            "basis_norm2": [1, 5, 10, 14],
            "aic": 5 * math.log(1e-12) + 12,
            "t": t,
        },
    )
    assert r["cv_error"] < 1e-24


def test_fit_poly_raw_singular_design_uses_pseudo_inverse():
    pts, t = np.array([[1.0, 0.0], [3.0, 0.0]]), np.zeros(2)
    r = tr.fit_poly(pts, t, basis="raw")
    check_fit(
        r,
        {
            "degree": 1,
            "coeffs_x": [2, 0],
            "coeffs_y": [0, 0],
            "fitted_points": [[2, 0], [2, 0]],
            "cv_error": 8.0,  # leverages 1/2
            "aic": 2 * math.log(0.5) + 8,
        },
    )
    with pytest.raises(ValueError, match=f"^{DEGREE_MSG}$"):
        tr.fit_poly(pts, t)


def test_fit_poly_raw_rank_deficient_design_is_a_least_squares_fit():
    # Degree 3 on three distinct times: X'X is singular, but not with an exact
    # zero pivot. The fit must still be a least-squares fit (the minimum-norm one).
    t = np.repeat([0.0, 1.0, 2.0], 2)
    pts = np.c_[t**2 + np.tile([0.0, 0.1], 3), t]
    X = np.vander(t, 4, increasing=True)
    beta, *_ = np.linalg.lstsq(X, pts, rcond=None)  # minimum norm
    r = tr.fit_poly(pts, t, fixed_degree=3, basis="raw")
    np.testing.assert_allclose(r["fitted_points"], X @ beta, atol=1e-12)
    np.testing.assert_allclose(r["coeffs_x"], beta[:, 0], atol=1e-10)
    np.testing.assert_allclose(r["coeffs_y"], beta[:, 1], atol=1e-10)


def test_fit_poly_two_points_is_the_line_through_them():
    pts = np.array([[1.0, 2.0], [3.0, -2.0]])
    r = tr.fit_poly(pts)
    check_fit(r, {"degree": 1, "coeffs_x": [1, 2], "coeffs_y": [2, -4], "fitted_points": pts})
    assert r["cv_error"] < 1e-20  # leverages of 1 capped at 0.9999


def test_fit_poly_interpolating_degree(rng):
    t, pts = noisy_curve(rng, 6)
    r = tr.fit_poly(pts, t, fixed_degree=5)
    assert r["degree"] == 5
    np.testing.assert_allclose(r["fitted_points"], pts, atol=1e-10)
    assert r["cv_error"] < 1e-10


def test_fit_poly_ignores_extra_columns(rng):
    t, pts = noisy_curve(rng, 9)
    wide = np.c_[pts, rng.standard_normal((9, 3))]
    a, b = tr.fit_poly(pts, t), tr.fit_poly(wide, t)
    for key in FIT_KEYS:
        np.testing.assert_array_equal(a[key], b[key])


def test_fit_poly_without_t_uses_even_times():
    for n in (2, 3, 7, 10):
        r = tr.fit_poly(np.c_[np.arange(n), np.ones(n)].astype(float))
        np.testing.assert_array_equal(r["t"][:-1], np.arange(n - 1) * (1 / (n - 1)))
        assert r["t"][-1] == 1.0


@pytest.mark.parametrize("length", [0, 1, 4, 6])
def test_fit_poly_t_of_another_length_is_replaced_by_even_times(length):
    r, ref = tr.fit_poly(PTS5, np.arange(float(length)) * 7.0), tr.fit_poly(PTS5)
    np.testing.assert_array_equal(r["t"], [0.0, 0.25, 0.5, 0.75, 1.0])
    for key in FIT_KEYS:
        np.testing.assert_array_equal(r[key], ref[key])


def test_fit_poly_negative_fixed_degree_means_automatic(rng):
    t, pts = noisy_curve(rng, 10)
    a, b = tr.fit_poly(pts, t, fixed_degree=-5), tr.fit_poly(pts, t)
    assert a["degree"] == b["degree"]
    np.testing.assert_array_equal(a["coeffs_x"], b["coeffs_x"])


def test_fit_poly_candidates_stop_at_n_minus_2():
    t = np.arange(5.0)
    pts = np.c_[t**4, t**4]  # degree 4 would interpolate; candidates end at 3
    assert tr.fit_poly(pts, t, max_degree=10)["degree"] == 3
    assert tr.fit_poly(pts, t, max_degree=10, criterion="aic")["degree"] == 3


# On these points the two criteria choose different degrees (3 by aic, 1 by loocv).
SPLIT_T = np.arange(5.0)
SPLIT_POINTS = np.array([[2.0, -2.6], [0.4, -0.6], [-0.5, -0.2], [-2.0, -0.2], [-0.9, 3.3]])


@pytest.mark.parametrize("criterion", ["AIC", "Aic", "aic ", "", "LOOCV", "bic", "anything"])
def test_fit_poly_only_exact_aic_selects_by_aic(criterion):
    by_aic = tr.fit_poly(SPLIT_POINTS, SPLIT_T, criterion="aic")
    by_loo = tr.fit_poly(SPLIT_POINTS, SPLIT_T, criterion="loocv")
    assert (by_aic["degree"], by_loo["degree"]) == (3, 1)
    r = tr.fit_poly(SPLIT_POINTS, SPLIT_T, criterion=criterion)
    for key in FIT_KEYS:
        np.testing.assert_array_equal(r[key], by_loo[key])


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
def test_fit_poly_ties_go_to_the_lower_degree(criterion):
    r = tr.fit_poly(np.zeros((8, 2)), criterion=criterion)
    assert r["degree"] == 1
    assert r["cv_error"] == 0.0


def test_fit_poly_repeated_times_fail_once_a_candidate_reaches_them():
    t = np.repeat([0.0, 1.0, 2.0], 2)
    pts = np.c_[t + np.tile([0.0, 0.1], 3), t**2]
    with pytest.raises(ValueError, match=f"^{DEGREE_MSG}$"):
        tr.fit_poly(pts, t)  # candidates 1..3, three distinct times
    assert tr.fit_poly(pts, t, max_degree=2)["degree"] in (1, 2)


def test_fit_poly_nan_coordinate_gives_nan_scores(rng):
    t, pts = noisy_curve(rng, 8)
    pts[3, 0] = np.nan
    for criterion in ("loocv", "aic"):
        r = tr.fit_poly(pts, t, criterion=criterion)
        assert r["degree"] == 1
        assert np.isnan(r["coeffs_x"]).all()
        assert np.isnan(r["fitted_points"][:, 0]).all()
        assert np.isnan(r["cv_error"])
        assert np.isnan(r["aic"])  # not a finite score claiming a perfect fit
        np.testing.assert_allclose(r["coeffs_y"], Polynomial.fit(t, pts[:, 1], 1).convert().coef)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(fixed_degree=5),  # n = 5
        dict(fixed_degree=50, max_degree=2),
        dict(max_degree=0),
        dict(max_degree=-3, fixed_degree=-1),
    ],
)
@pytest.mark.parametrize("basis", ["orthogonal", "raw", "bogus"])
@pytest.mark.parametrize("t", [None, np.array([0.0, 1.0, np.nan, 3.0, 4.0])])
def test_fit_poly_no_candidate_degree_returns_the_initial_record(kwargs, basis, t):
    # Nothing is fitted, so neither the basis nor the times are ever examined.
    r = tr.fit_poly(PTS5, t, basis=basis, **kwargs)
    check_fit(
        r,
        {
            "degree": 1,
            "coeffs_x": np.empty(0),
            "coeffs_y": np.empty(0),
            "basis": "orthogonal",
            "basis_alpha": np.empty(0),
            "basis_norm2": np.empty(0),
            "cv_error": 0.0,
            "aic": 0.0,
            "t": np.empty(0),
        },
    )
    for key in ("coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"):
        assert r[key].shape == (0,) and r[key].dtype == np.float64, key
    assert r["fitted_points"].shape == (0, 0)
    assert r["fitted_points"].dtype == np.float64


def test_fit_poly_accepts_other_dtypes_and_layouts():
    pts = np.array([[0, 1], [2, 3], [5, 4], [6, 8], [9, 9]], dtype=np.int64)
    ref = tr.fit_poly(pts.astype(float))
    for arg in (pts, np.asfortranarray(pts.astype(float)), pts.astype(np.float32)):
        np.testing.assert_array_equal(tr.fit_poly(arg)["coeffs_x"], ref["coeffs_x"])


# --- fit_poly: against independent least squares and leave-one-out ----------------


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("degree", [1, 2, 3, 4])
def test_fit_poly_matches_numpy_least_squares(rng, basis, degree):
    t, pts = noisy_curve(rng, 14)
    r = tr.fit_poly(pts, t, fixed_degree=degree, basis=basis)
    assert r["degree"] == degree
    # The raw basis solves normal equations in unscaled powers of t, which
    # squares their condition number: a few digits go at degree 4.
    atol = 1e-11 if basis == "orthogonal" else 1e-9
    for c, key in ((0, "coeffs_x"), (1, "coeffs_y")):
        p = Polynomial.fit(t, pts[:, c], degree)
        np.testing.assert_allclose(r[key], p.convert().coef, rtol=1e-8, atol=1e-9)
        np.testing.assert_allclose(r["fitted_points"][:, c], p(t), rtol=0, atol=atol)
    # Leverages stay well below the cap here, so the leave-one-out identity is exact.
    assert r["cv_error"] == pytest.approx(loo_sse(t, pts, degree), rel=1e-9)
    assert r["aic"] == pytest.approx(lstsq_aic(t, pts, degree), rel=1e-10)


@pytest.mark.parametrize("criterion", ["loocv", "aic"])
@pytest.mark.parametrize("seed", range(4))
def test_fit_poly_selects_the_best_candidate(criterion, seed):
    rng = np.random.default_rng(seed)
    t, pts = noisy_curve(rng, 12, spread=5.0)
    score = loo_sse if criterion == "loocv" else lstsq_aic
    scores = [score(t, pts, d) for d in (1, 2, 3, 4)]
    r = tr.fit_poly(pts, t, max_degree=4, criterion=criterion)
    assert r["degree"] == 1 + int(np.argmin(scores))
    assert r["cv_error"] == pytest.approx(loo_sse(t, pts, r["degree"]), rel=1e-9)


def test_fit_poly_r_basis_coefficients():
    # R: attr(poly(0:3, 2), "coefs") and attr(poly(1:10, 3), "coefs")
    t = np.arange(4.0)
    r = tr.fit_poly(np.c_[t, t**3], t, fixed_degree=2)
    np.testing.assert_allclose(r["basis_alpha"], [1.5, 1.5], atol=1e-14)
    np.testing.assert_allclose(r["basis_norm2"], [1, 4, 5, 4], atol=1e-13)
    t = np.arange(1.0, 11.0)
    r = tr.fit_poly(np.c_[t, np.sin(t)], t, fixed_degree=3)
    np.testing.assert_allclose(r["basis_alpha"], [5.5, 5.5, 5.5], atol=1e-13)
    np.testing.assert_allclose(r["basis_norm2"], [1, 10, 82.5, 528, 3088.8], rtol=1e-13)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("degree", [1, 2, 3, 5])
def test_fit_poly_coefficients_reproduce_fitted_points(rng, basis, degree):
    t, pts = noisy_curve(rng, 20)
    r = tr.fit_poly(pts, t, fixed_degree=degree, basis=basis)
    np.testing.assert_allclose(tr.eval_curve(r["coeffs_x"], r["coeffs_y"], r["t"]), r["fitted_points"], atol=1e-10)


# --- fit_poly: errors ---------------------------------------------------------------

TWO_POINTS_MSG = "fit_poly_loocv2d requires at least 2 points and 2 columns."
BASIS_MSG = "basis must be 'orthogonal' or 'raw'."

FIT_ERRORS = [
    (dict(points=np.ones((1, 2))), ValueError, TWO_POINTS_MSG),
    (dict(points=np.ones((5, 1))), ValueError, TWO_POINTS_MSG),
    (dict(points=np.empty((0, 0))), ValueError, TWO_POINTS_MSG),
    (dict(points=PTS5, basis="Orthogonal"), ValueError, BASIS_MSG),
    (dict(points=PTS5, basis="RAW"), ValueError, BASIS_MSG),
    (dict(points=PTS5, basis=" raw"), ValueError, BASIS_MSG),
    (dict(points=PTS5, basis=""), ValueError, BASIS_MSG),
    # The basis fails at the first candidate degree, also when it is the last possible one.
    (dict(points=PTS5, fixed_degree=4, basis="bogus"), ValueError, BASIS_MSG),
    (dict(points=PTS5, max_degree=1, basis="RAW"), ValueError, BASIS_MSG),
    (dict(points=PTS5, t=np.array([0, 1, np.nan, 3, 4])), RuntimeError, "unique(): detected NaN"),
    (dict(points=PTS5, t=np.array([0, 1e-14, 1, 2, 3]), fixed_degree=4), ValueError, DEGREE_MSG),
]


@pytest.mark.parametrize(("kwargs", "exc", "message"), FIT_ERRORS)
def test_fit_poly_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        tr.fit_poly(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("t", "kwargs"),
    [
        (np.array([0, 1, np.nan, 3, 4]), {}),
        (np.array([0, 1, np.inf, 3, 4]), {}),
        # at least as many coefficients as distinct times, with an infinite one
        (np.array([0, 0, 0, 1, np.inf]), {"fixed_degree": 3}),
        (np.array([0, 0, 1, np.inf, -np.inf]), {"max_degree": 3}),
    ],
    ids=["nan", "inf", "inf-rank-deficient", "inf-auto"],
)
def test_fit_poly_raw_basis_lets_non_finite_times_through(t, kwargs):
    r = tr.fit_poly(PTS5, t, basis="raw", **kwargs)
    assert np.isnan(r["fitted_points"]).all()
    assert np.isnan(r["cv_error"])


# --- eval_curve and eval_derivatives --------------------------------------------------


def derivatives(cx, cy, t):
    return tr.eval_derivatives(np.asarray(cx, float), np.asarray(cy, float), np.asarray(t, float))


def test_parabola_worked_example():
    cx, cy, t = np.array([0.0, 1.0]), np.array([0.0, 0.0, 1.0]), np.array([0.0, 1.0])
    np.testing.assert_array_equal(tr.eval_curve(cx, cy, t), [[0, 0], [1, 1]])
    d = tr.eval_derivatives(cx, cy, t)
    assert list(d) == DERIV_KEYS
    expected = {
        "t": [0, 1],
        "vx": [1, 1],
        "vy": [0, 2],
        "ax": [0, 0],
        "ay": [2, 2],
        "speed": [1, math.sqrt(5)],
        "heading_rate": [2, 2],
        "curvature": [2, 2 / 5**1.5],
    }
    for key, want in expected.items():
        np.testing.assert_allclose(d[key], want, rtol=1e-15, err_msg=key)
    mirror = tr.eval_derivatives(cx, -cy, t)
    np.testing.assert_array_equal(mirror["speed"], d["speed"])
    np.testing.assert_array_equal(mirror["heading_rate"], -d["heading_rate"])
    np.testing.assert_array_equal(mirror["curvature"], -d["curvature"])


SPECIAL_CURVES = [
    # (coeffs_x, coeffs_y, t, expected subset)
    pytest.param(
        [1, 2],
        [3, -1],
        [-2.0, 0.0, 7.5],
        {"vx": 2, "vy": -1, "ax": 0, "ay": 0, "speed": math.sqrt(5), "heading_rate": 0, "curvature": 0},
        id="straight-line",
    ),
    pytest.param(
        [],
        [],
        [0.0, 3.0],
        {"vx": 0, "vy": 0, "ax": 0, "ay": 0, "speed": 0, "heading_rate": 0, "curvature": 0},
        id="empty-coefficients",
    ),
    pytest.param(
        [0, 5e-5],
        [0, 0, 1],
        [0.0],
        {"heading_rate": 1e-4, "speed": 5e-5, "curvature": 0},  # speed^3 below 1e-12
        id="slow-motion",
    ),
    pytest.param(
        [1, 0, 3],
        [2, 0, -1],
        [0.0],
        {"speed": 0, "ax": 6, "ay": -2, "curvature": 0},
        id="stationary-point",
    ),
]


@pytest.mark.parametrize(("cx", "cy", "t", "expected"), SPECIAL_CURVES)
def test_eval_derivatives_special_curves(cx, cy, t, expected):
    d = derivatives(cx, cy, t)
    for key, want in expected.items():
        np.testing.assert_allclose(d[key], np.full(len(t), want), rtol=1e-15, atol=0, err_msg=key)


def test_eval_empty_t():
    c = np.array([1.0, 2.0])
    assert tr.eval_curve(c, c, np.empty(0)).shape == (0, 2)
    d = tr.eval_derivatives(c, c, np.empty(0))
    assert list(d) == DERIV_KEYS
    assert all(v.shape == (0,) and v.dtype == np.float64 for v in d.values())


@pytest.mark.parametrize(("mx", "my"), [(1, 4), (4, 1), (3, 6), (7, 7), (0, 3)])
def test_eval_matches_numpy_polynomial(rng, mx, my):
    cx, cy = rng.standard_normal(mx), rng.standard_normal(my)
    t = np.r_[rng.uniform(-2, 2, 25), 0.0]
    px, py = Polynomial(cx if mx else [0.0]), Polynomial(cy if my else [0.0])
    np.testing.assert_allclose(tr.eval_curve(cx, cy, t), np.c_[px(t), py(t)], rtol=1e-12, atol=1e-12)
    d = tr.eval_derivatives(cx, cy, t)
    vx, vy = px.deriv(1)(t), py.deriv(1)(t)
    ax, ay = px.deriv(2)(t), py.deriv(2)(t)
    speed = np.hypot(vx, vy)
    tol = dict(rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(d["t"], t)
    for key, want in (("vx", vx), ("vy", vy), ("ax", ax), ("ay", ay), ("speed", speed)):
        np.testing.assert_allclose(d[key], want, **tol, err_msg=key)
    np.testing.assert_allclose(d["heading_rate"], vx * ay - vy * ax, **tol)
    moving = speed**3 > 1e-12
    np.testing.assert_allclose(
        d["curvature"], np.where(moving, (vx * ay - vy * ax) / np.where(moving, speed, 1) ** 3, 0), **tol
    )


def running_power_sum(factors, t):
    """sum of factors[s] * t**s with t**s as a running product, added term by
    term from 0.0: element-wise NumPy does exactly the scalar arithmetic."""
    value, power = np.zeros_like(t), np.ones_like(t)
    for f in factors:
        value = value + power * f
        power = power * t
    return value


def derivative_factors(c, order):
    return [float(j if order == 1 else j * (j - 1)) * c[j] for j in range(order, len(c))]


@pytest.mark.parametrize(("mx", "my"), [(0, 0), (1, 2), (2, 5), (4, 4), (7, 3)])
@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 9, 1001])
def test_eval_sums_terms_in_ascending_order(rng, mx, my, n):
    # Every value, whatever its position in the array, must come out of the
    # same additions in the same order as the term-by-term sums.
    cx, cy = rng.standard_normal(mx) * 3, rng.standard_normal(my) * 3
    t = rng.uniform(-3, 3, n)
    t[::7] = np.round(t[::7])
    special = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1e200])[: min(n, 6)]
    t[: len(special)] = special
    with np.errstate(all="ignore"):
        want_x, want_y = running_power_sum(cx, t), running_power_sum(cy, t)
        vx = running_power_sum(derivative_factors(cx, 1), t)
        vy = running_power_sum(derivative_factors(cy, 1), t)
        ax = running_power_sum(derivative_factors(cx, 2), t)
        ay = running_power_sum(derivative_factors(cy, 2), t)
        speed = np.sqrt(vy * vy + vx * vx)
        heading = ay * vx - ax * vy
        s3 = (speed * speed) * speed
        curvature = np.where(s3 > 1e-12, heading / s3, 0.0)
    got = tr.eval_curve(cx, cy, t)
    np.testing.assert_array_equal(got, np.c_[want_x, want_y])
    d = tr.eval_derivatives(cx, cy, t)
    want = {
        "t": t,
        "vx": vx,
        "vy": vy,
        "speed": speed,
        "ax": ax,
        "ay": ay,
        "heading_rate": heading,
        "curvature": curvature,
    }
    for key in DERIV_KEYS:
        np.testing.assert_array_equal(d[key], want[key], err_msg=key)
        finite = ~np.isnan(want[key])
        np.testing.assert_array_equal(np.signbit(d[key][finite]), np.signbit(want[key][finite]), err_msg=key)


def test_eval_nan_parameter_affects_only_its_row():
    cx, cy = np.array([4.0]), np.array([1.0, 2.0, 3.0])  # constant x, quadratic y
    t = np.array([0.5, np.nan, 2.0])
    pts = tr.eval_curve(cx, cy, t)
    np.testing.assert_array_equal(pts[[0, 2]], tr.eval_curve(cx, cy, t[[0, 2]]))
    assert pts[1, 0] == 4.0 and np.isnan(pts[1, 1])
    d = tr.eval_derivatives(cx, cy, t)
    assert d["vx"][1] == 0.0 and np.isnan(d["vy"][1])
    assert d["ay"][1] == 6.0  # no power of t in the second derivative of a quadratic
    assert np.isnan(d["speed"][1])
    assert d["curvature"][1] == 0.0
    ok = tr.eval_derivatives(cx, cy, t[[0, 2]])
    for key in DERIV_KEYS:
        np.testing.assert_array_equal(d[key][[0, 2]], ok[key])


def test_eval_fit_roundtrip_and_inputs_untouched(rng):
    t, pts = noisy_curve(rng, 15)
    r = tr.fit_poly(pts, t)
    cx, cy = r["coeffs_x"], r["coeffs_y"]
    before = (cx.copy(), cy.copy(), t.copy())
    out = tr.eval_curve(cx, cy, t)
    out[:] = 0  # results are independent arrays
    for a, b in zip(before, (cx, cy, t)):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_allclose(tr.eval_curve(cx, cy, t), r["fitted_points"], atol=1e-12)
