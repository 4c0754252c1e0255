"""trajectory: curve fitting and evaluation, curve distances, turn lag and the
distance-distance correlation.

Curves are evaluated by running powers (c0 + c1 t + c2 t^2 ..., each power the
previous one times t), which is what ours does; the NumPy peers written the same
way give identical numbers, numpy.polynomial's Horner scheme agrees to rounding.
"""

from __future__ import annotations

import functools

import numpy as np
from numpy.polynomial import polynomial as P

from _tolva import trajectory as T

from . import Case, Peer, Size, arrays_of

CX = np.array([1.0, 2.0, -3.0, 2.0])
CY = np.array([0.1, 3.0, -4.5, 1.2])
# A second curve that keeps its distance from the first (no kink in the
# integrand, so adaptive quadrature converges as fast as it can).
CBX = np.array([2.5, 1.0, -1.0, 0.5])
CBY = np.array([1.0, 1.0, 0.5, -0.2])


def _running_powers(c, t):
    value = np.zeros_like(t)
    power = np.ones_like(t)
    for cj in c:
        value = value + power * cj
        power = power * t
    return value


def _derivative_terms(c, t, order):
    """The derivative as ours forms it: sum of (j*c_j) * t^(j-1), or of
    (j*(j-1)*c_j) * t^(j-2), power by running product."""
    value = np.zeros_like(t)
    power = np.ones_like(t)
    for j in range(order, len(c)):
        factor = j if order == 1 else j * (j - 1)
        value = value + (float(factor) * c[j]) * power
        power = power * t
    return value


# --- fit_poly ---------------------------------------------------------------------------

MAX_DEGREE = 3
NAIVE_LOO_LIMIT = 2_000


def _make_points(rng, p):
    n = p["n"]
    t = np.linspace(0.0, 1.0, n)
    x = 1 + 2 * t - 3 * t**2 + 2 * t**3 + rng.normal(0, 0.05, n)
    y = np.sin(3 * t) + rng.normal(0, 0.05, n)
    return {"points": np.column_stack([x, y])}


FIT_KEYS = ("degree", "coeffs_x", "coeffs_y", "cv_error", "aic", "fitted_points")


def _fit_canon(r):
    return {k: np.asarray(r[k]) for k in FIT_KEYS}


def _aic(degree, n, xy, fitted):
    res = xy - fitted
    sigma2 = np.sum(res * res) / (2.0 * n)
    return n * np.log(max(sigma2, 1e-12)) + 4.0 * (degree + 1)


def _select(fits):
    best = None
    for f in fits:
        if best is None or best["cv_error"] > f["cv_error"]:
            best = f
    return best


def _candidates(n):
    return range(1, min(MAX_DEGREE, max(n - 2, 1)) + 1)


def _fit_naive(x):
    """numpy.polynomial fits, leave-one-out by refitting without each point."""
    pts = x["points"]
    n = len(pts)
    t = np.linspace(0.0, 1.0, n)
    xy = pts[:, :2]
    fits = []
    keep = np.ones(n, dtype=bool)
    for d in _candidates(n):
        coef = P.polyfit(t, xy, d)
        fitted = P.polyval(t, coef).T
        cv = 0.0
        for i in range(n):
            keep[i] = False
            ci = P.polyfit(t[keep], xy[keep], d)
            e = xy[i] - P.polyval(t[i], ci)
            cv += float(e @ e)
            keep[i] = True
        fits.append(
            {
                "degree": d,
                "coeffs_x": coef[:, 0],
                "coeffs_y": coef[:, 1],
                "cv_error": cv,
                "aic": _aic(d, n, xy, fitted),
                "fitted_points": fitted,
            }
        )
    return _select(fits)


def _fit_press(x):
    """Vandermonde + QR least squares; leave-one-out residuals from the
    leverages (r_i / (1 - h_i)), no refits."""
    pts = x["points"]
    n = len(pts)
    t = np.linspace(0.0, 1.0, n)
    xy = pts[:, :2]
    fits = []
    for d in _candidates(n):
        V = np.vander(t, d + 1, increasing=True)
        Q, R = np.linalg.qr(V)
        b = np.linalg.solve(R, Q.T @ xy)
        fitted = V @ b
        h = np.minimum(np.einsum("ij,ij->i", Q, Q), 0.9999)
        e = (xy - fitted) / (1.0 - h)[:, None]
        cv = float(np.sum(e * e))
        fits.append(
            {
                "degree": d,
                "coeffs_x": b[:, 0],
                "coeffs_y": b[:, 1],
                "cv_error": cv,
                "aic": _aic(d, n, xy, fitted),
                "fitted_points": fitted,
            }
        )
    return _select(fits)


def _too_many_for_refits(p):
    if p["n"] > NAIVE_LOO_LIMIT:
        return f"n refits per degree, O(n^2): not run above {NAIVE_LOO_LIMIT:,} points"
    return None


FIT_TOL = {"rtol": 1e-8, "atol": 1e-10}

fit_poly = Case(
    id="trajectory.fit_poly",
    func="trajectory.fit_poly",
    make=_make_points,
    ours=lambda x: T.fit_poly(x["points"]),
    canon=_fit_canon,
    peers=[
        Peer("numpy.polynomial polyfit + refit LOO", _fit_naive, lambda r: r, skip=_too_many_for_refits, **FIT_TOL),
        Peer("numpy vander + QR, leverage LOO", _fit_press, lambda r: r, **FIT_TOL),
    ],
    sizes=[
        Size("50 points", {"n": 50}, quick=True),
        Size("1,000 points", {"n": 1_000}),
        Size("100,000 points", {"n": 100_000}),
    ],
    floor=arrays_of,
    note="defaults: degrees 1-3, leave-one-out, orthogonal basis",
)

# --- eval_curve / eval_derivatives ------------------------------------------------------

EVAL_GRID = [
    Size("100 points", {"n": 100}, quick=True),
    Size("10,000 points", {"n": 10_000}, quick=True),
    Size("1,000,000 points", {"n": 1_000_000}),
]


def _make_eval(rng, p):
    return {"coeffs_x": CX.copy(), "coeffs_y": CY.copy(), "t_eval": np.linspace(0.0, 1.0, p["n"])}


def _arr(r):
    return {"value": np.asarray(r)}


eval_curve = Case(
    id="trajectory.eval_curve",
    func="trajectory.eval_curve",
    make=_make_eval,
    ours=lambda x: T.eval_curve(x["coeffs_x"], x["coeffs_y"], x["t_eval"]),
    canon=_arr,
    peers=[
        Peer(
            "numpy.polynomial polyval",
            lambda x: np.column_stack([P.polyval(x["t_eval"], x["coeffs_x"]), P.polyval(x["t_eval"], x["coeffs_y"])]),
            _arr,
            rtol=1e-12,
            atol=1e-14,
        ),
        Peer(
            "numpy running powers",
            lambda x: np.column_stack(
                [_running_powers(x["coeffs_x"], x["t_eval"]), _running_powers(x["coeffs_y"], x["t_eval"])]
            ),
            _arr,
        ),
    ],
    sizes=EVAL_GRID,
    floor=lambda x: [x["t_eval"]],
)

DERIV_KEYS = ("t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature")


def _kinematics(t, vx, vy, ax, ay):
    speed = np.sqrt(vy * vy + vx * vx)
    heading = ay * vx - ax * vy
    s3 = (speed * speed) * speed
    with np.errstate(divide="ignore", invalid="ignore"):
        curvature = np.where(s3 > 1e-12, heading / s3, 0.0)
    return {
        "t": t.copy(),
        "vx": vx,
        "vy": vy,
        "speed": speed,
        "ax": ax,
        "ay": ay,
        "heading_rate": heading,
        "curvature": curvature,
    }


def _deriv_polyder(x):
    t, cx, cy = x["t_eval"], x["coeffs_x"], x["coeffs_y"]
    return _kinematics(
        t,
        P.polyval(t, P.polyder(cx)),
        P.polyval(t, P.polyder(cy)),
        P.polyval(t, P.polyder(cx, 2)),
        P.polyval(t, P.polyder(cy, 2)),
    )


def _deriv_running(x):
    t, cx, cy = x["t_eval"], x["coeffs_x"], x["coeffs_y"]
    return _kinematics(
        t,
        _derivative_terms(cx, t, 1),
        _derivative_terms(cy, t, 1),
        _derivative_terms(cx, t, 2),
        _derivative_terms(cy, t, 2),
    )


eval_derivatives = Case(
    id="trajectory.eval_derivatives",
    func="trajectory.eval_derivatives",
    make=_make_eval,
    ours=lambda x: T.eval_derivatives(x["coeffs_x"], x["coeffs_y"], x["t_eval"]),
    canon=lambda r: {k: np.asarray(r[k]) for k in DERIV_KEYS},
    peers=[
        Peer("numpy.polynomial polyder + polyval", _deriv_polyder, lambda r: r, rtol=1e-12, atol=1e-13),
        Peer("numpy running powers", _deriv_running, lambda r: r),
    ],
    sizes=EVAL_GRID,
    floor=lambda x: [x["t_eval"]],
)

# --- integrated_distance / lagged_distance ----------------------------------------------

LAG = 0.2


def _make_pair(rng, p):
    return {"ax": CX.copy(), "ay": CY.copy(), "bx": CBX.copy(), "by": CBY.copy()}


def _scalar(r):
    return {"value": np.asarray(float(r))}


def _dist_fn(x):
    ax, ay, bx, by = x["ax"], x["ay"], x["bx"], x["by"]

    def f(t):
        dx = P.polyval(t, ax) - P.polyval(t, bx)
        dy = P.polyval(t, ay) - P.polyval(t, by)
        return np.sqrt(dx * dx + dy * dy)

    return f


def _lag_fn(x):
    ax, ay, bx, by = x["ax"], x["ay"], x["bx"], x["by"]

    def f(t):
        dx = P.polyval(t, ax) - P.polyval(t - LAG, bx)
        dy = P.polyval(t, ay) - P.polyval(t - LAG, by)
        return np.sqrt(dx * dx + dy * dy)

    return f


@functools.lru_cache(maxsize=1)
def _rule32():
    return np.polynomial.legendre.leggauss(32)


def _prepare_rule(x):
    nodes, weights = _rule32()  # built once per process, like ours
    return dict(x, nodes=nodes, weights=weights)


def _gauss_sum(x, a, b, lag):
    half, mid = (b - a) * 0.5, (a + b) * 0.5
    t = half * x["nodes"] + mid
    dx = _running_powers(x["ax"], t) - _running_powers(x["bx"], t - lag)
    dy = _running_powers(x["ay"], t) - _running_powers(x["by"], t - lag)
    return float(np.dot(np.sqrt(dx * dx + dy * dy), x["weights"])) * half


def _quad(x):
    from scipy.integrate import quad

    return quad(_dist_fn(x), 0.0, 1.0)[0]


def _fixed_quad(x):
    from scipy.integrate import fixed_quad

    return fixed_quad(_dist_fn(x), 0.0, 1.0, n=32)[0]


def _lag_quad(x):
    from scipy.integrate import quad

    return quad(_lag_fn(x), LAG, 1.0)[0] / (1.0 - LAG)


def _lag_fixed_quad(x):
    from scipy.integrate import fixed_quad

    return fixed_quad(_lag_fn(x), LAG, 1.0, n=32)[0] / (1.0 - LAG)


PAIR = [Size("one cubic pair", {}, quick=True)]

integrated_distance = Case(
    id="trajectory.integrated_distance",
    func="trajectory.integrated_distance",
    make=_make_pair,
    ours=lambda x: T.integrated_distance(x["ax"], x["ay"], x["bx"], x["by"]),
    canon=_scalar,
    peers=[
        Peer("scipy.integrate.quad", _quad, _scalar, rtol=1e-10),
        Peer("scipy.integrate.fixed_quad(n=32)", _fixed_quad, _scalar, rtol=1e-13),
        Peer(
            "numpy leggauss(32) rule",
            lambda x: _gauss_sum(x, 0.0, 1.0, 0.0),
            _scalar,
            rtol=1e-13,
            prepare=_prepare_rule,
        ),
    ],
    sizes=PAIR,
)

lagged_distance = Case(
    id="trajectory.lagged_distance",
    func="trajectory.lagged_distance",
    make=_make_pair,
    ours=lambda x: T.lagged_distance(x["ax"], x["ay"], x["bx"], x["by"], LAG),
    canon=_scalar,
    peers=[
        Peer("scipy.integrate.quad", _lag_quad, _scalar, rtol=1e-10),
        Peer("scipy.integrate.fixed_quad(n=32)", _lag_fixed_quad, _scalar, rtol=1e-13),
        Peer(
            "numpy leggauss(32) rule",
            lambda x: _gauss_sum(x, LAG, 1.0, LAG) / (1.0 - LAG),
            _scalar,
            rtol=1e-13,
            prepare=_prepare_rule,
        ),
    ],
    sizes=PAIR,
    note="lag 0.2",
)

# --- signed_turn_lag / sweep_signed_turn_lags -------------------------------------------

DELTA = 1
MAX_LAG = 15
TURN_GRID = [
    Size("50 points each", {"n": 50}, quick=True),
    Size("2,000 points each", {"n": 2_000}, quick=True),
    Size("20,000 points each", {"n": 20_000}),
]


def _make_turns(rng, p):
    n = p["n"]
    # Two speakers sharing 2n turns; each point is where its speaker stands.
    owner = np.zeros(2 * n, dtype=bool)
    owner[rng.choice(2 * n, n, replace=False)] = True
    turns = np.arange(2 * n, dtype=np.float64)
    walk = np.cumsum(rng.normal(0, 0.1, size=(2 * n, 2)), axis=0)
    return {
        "pts_a": walk[owner].copy(),
        "pts_b": walk[~owner].copy(),
        "times_a": turns[owner].copy(),
        "times_b": turns[~owner].copy(),
    }


def _partners(x, lag):
    """Last index k of B whose running maximum of times is <= t_a - lag: where
    a scan of times_b from the start would stop."""
    na, nb = len(x["pts_a"]), len(x["pts_b"])
    key = np.maximum.accumulate(x["times_b"][:nb])
    target = x["times_a"][:na] - float(lag)
    k = np.searchsorted(key, target, side="right") - 1
    k[np.isnan(target)] = -1
    return k


def _turn_lag_numpy(x, lag):
    na, nb = len(x["pts_a"]), len(x["pts_b"])
    if na == 0 or nb == 0:
        return 0.0, 0
    k = _partners(x, lag)
    valid = k >= 0
    a = x["pts_a"][valid]
    b = x["pts_b"][k[valid]]
    dx = a[:, 0] - b[:, 0]
    dy = a[:, 1] - b[:, 1]
    count = int(valid.sum())
    return (float(np.sum(np.sqrt(dx * dx + dy * dy))) / count if count else 0.0), count


def _lag_canon(r):
    return {"mean_distance": np.asarray(r["mean_distance"]), "valid_count": np.asarray(r["valid_count"])}


def _turn_one(x):
    m, c = _turn_lag_numpy(x, DELTA)
    return {"mean_distance": m, "valid_count": c}


signed_turn_lag = Case(
    id="trajectory.signed_turn_lag",
    func="trajectory.signed_turn_lag",
    make=_make_turns,
    ours=lambda x: T.signed_turn_lag(x["pts_a"], x["pts_b"], x["times_a"], x["times_b"], DELTA),
    canon=_lag_canon,
    peers=[Peer("numpy searchsorted on running max", _turn_one, _lag_canon, rtol=1e-12)],
    sizes=TURN_GRID,
    floor=arrays_of,
    note="delta 1",
)

SWEEP_KEYS = ("best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts")


def _sweep_canon(r):
    return {k: np.asarray(r[k], dtype=np.float64) for k in SWEEP_KEYS}


def _sweep_result(lags, means, counts):
    ok = counts > 0
    if ok.any():
        masked = np.where(ok, means, np.inf)
        i = int(np.argmin(masked))  # first minimum: the most negative lag
        best, best_mean = lags[i], masked[i]
    else:
        best, best_mean = 0, 0.0
    return {
        "best_lag": best,
        "min_mean_distance": best_mean,
        "lags": lags,
        "mean_distances": means,
        "valid_counts": counts,
    }


def _sweep_loop(x):
    lags = np.arange(-MAX_LAG, MAX_LAG + 1)
    res = [_turn_lag_numpy(x, int(lag)) for lag in lags]
    return _sweep_result(lags, np.array([r[0] for r in res]), np.array([r[1] for r in res]))


def _sweep_vectorised(x):
    lags = np.arange(-MAX_LAG, MAX_LAG + 1)
    na, nb = len(x["pts_a"]), len(x["pts_b"])
    if na == 0 or nb == 0:
        z = np.zeros(len(lags))
        return _sweep_result(lags, z, z)
    key = np.maximum.accumulate(x["times_b"][:nb])
    target = x["times_a"][None, :na] - lags[:, None].astype(np.float64)
    k = np.searchsorted(key, target.ravel(), side="right").reshape(target.shape) - 1
    k[np.isnan(target)] = -1
    valid = k >= 0
    kk = np.where(valid, k, 0)
    dx = x["pts_a"][None, :na, 0] - x["pts_b"][kk, 0]
    dy = x["pts_a"][None, :na, 1] - x["pts_b"][kk, 1]
    d = np.where(valid, np.sqrt(dx * dx + dy * dy), 0.0)
    counts = valid.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = np.where(counts > 0, d.sum(axis=1) / counts, 0.0)
    return _sweep_result(lags, means, counts)


sweep_signed_turn_lags = Case(
    id="trajectory.sweep_signed_turn_lags",
    func="trajectory.sweep_signed_turn_lags",
    make=_make_turns,
    ours=lambda x: T.sweep_signed_turn_lags(x["pts_a"], x["pts_b"], x["times_a"], x["times_b"], MAX_LAG),
    canon=_sweep_canon,
    peers=[
        Peer("numpy searchsorted, loop over lags", _sweep_loop, _sweep_canon, rtol=1e-12),
        Peer("numpy searchsorted, all lags at once", _sweep_vectorised, _sweep_canon, rtol=1e-12),
    ],
    sizes=TURN_GRID,
    floor=arrays_of,
    note="max_lag 15 (31 lags)",
)

# --- dist_dist_correlation --------------------------------------------------------------


def _make_spaces(rng, p):
    n = p["n"]
    Y = rng.random((n, 20))
    X = Y @ rng.normal(size=(20, 2)) + rng.normal(0, 0.3, size=(n, 2))
    return {"X": X, "Y": Y}


def _corr_scipy(x):
    from scipy.spatial.distance import pdist

    dx, dy = pdist(x["X"]), pdist(x["Y"])
    return float(np.corrcoef(dx, dy)[0, 1])


def _gram_distances(M):
    sq = np.einsum("ij,ij->i", M, M)
    d2 = sq[:, None] + sq[None, :] - 2.0 * (M @ M.T)
    i, j = np.triu_indices(len(M), 1)
    return np.sqrt(np.maximum(d2[i, j], 0.0))


def _corr_gram(x):
    dx, dy = _gram_distances(x["X"]), _gram_distances(x["Y"])
    dx -= dx.mean()
    dy -= dy.mean()
    return float(dx @ dy / np.sqrt((dx @ dx) * (dy @ dy)))


dist_dist_correlation = Case(
    id="trajectory.dist_dist_correlation",
    func="trajectory.dist_dist_correlation",
    make=_make_spaces,
    ours=lambda x: T.dist_dist_correlation(x["X"], x["Y"]),
    canon=_scalar,
    peers=[
        Peer("scipy pdist + numpy.corrcoef", _corr_scipy, _scalar, rtol=1e-12),
        Peer("numpy Gram-matrix distances", _corr_gram, _scalar, rtol=1e-9),
    ],
    sizes=[
        Size("200 units", {"n": 200}, quick=True),
        Size("1,000 units", {"n": 1_000}, quick=True),
        Size("3,000 units", {"n": 3_000}),
    ],
    floor=arrays_of,
    note="X: n x 2, Y: n x 20",
)

CASES = [
    fit_poly,
    eval_curve,
    eval_derivatives,
    integrated_distance,
    lagged_distance,
    signed_turn_lag,
    sweep_signed_turn_lags,
    dist_dist_correlation,
]
