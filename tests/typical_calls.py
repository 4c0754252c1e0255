"""One typical call of every function of _tolva, and the ways each can fail,
for the leak and thread checks. Arguments are built once and reused, so the
checks can watch their reference counts."""

import numpy as np

from _tolva import adjacency as adj
from _tolva import door, modeling, nesting, normalization, trajectory


def _data():
    rng = np.random.default_rng(7)
    pts = rng.normal(size=(12, 3))
    t = np.linspace(0.0, 1.0, 12)
    codes = (rng.random((30, 6)) < 0.4).astype(float)
    codes[:, 1] = np.maximum(codes[:, 1], codes[:, 0])  # code 0 nested in code 1
    return {
        "v": np.array([2.0, 3.0, 5.0, 7.0]),
        "flat": np.arange(16.0),
        "x": rng.normal(size=(5, 5)),
        "names": ["A", "B", "C", "D"],
        "m": rng.normal(size=(6, 10)),
        "pts": pts,
        "g2": rng.normal(size=(9, 3)) + 0.5,
        "block": rng.poisson(2.0, size=(25, 6)).astype(float),
        "segments": [0] * 10 + [1] * 15,
        "t": t,
        "path": np.column_stack([np.cos(3 * t), np.sin(2 * t)]) + rng.normal(scale=0.01, size=(12, 2)),
        "cx": np.array([0.0, 1.0, -0.5, 0.25]),
        "cy": np.array([1.0, 0.0, 2.0]),
        "teval": np.linspace(0.0, 1.0, 20),
        "b": np.array([0.5, 0.5]),
        "times": np.arange(12.0),
        "codes": codes,
        "int_pts": (pts * 10).astype(np.int64),  # converted at the boundary
        "fortran": np.asfortranarray(pts),
        "readonly": np.frombuffer(pts.tobytes()).reshape(pts.shape),
        "complex": pts.astype(complex),
    }


D = _data()
NAN_PTS = D["pts"].copy()
NAN_PTS[3, 1] = np.nan

# (name, function, args, kwargs)
TYPICAL = [
    ("choose_two", adj.choose_two, (40,), {}),
    ("n_connections", adj.n_connections, (40,), {"diagonal": True}),
    ("connection_indices", adj.connection_indices, (6,), {}),
    ("code_connections", adj.code_connections, (D["v"],), {}),
    ("fold_directed_network", adj.fold_directed_network, (D["flat"],), {"diagonal": True}),
    ("network_to_vector", adj.network_to_vector, (D["x"], False), {}),
    ("connection_names", adj.connection_names, (D["names"],), {}),
    ("normalize_networks", normalization.normalize_networks, (D["m"],), {}),
    ("scale_networks", normalization.scale_networks, (D["int_pts"],), {}),
    ("center_points", modeling.center_points, (D["fortran"],), {}),
    ("mean_ci", modeling.mean_ci, (D["pts"],), {"conf_level": 0.9}),
    ("outlier_ci", modeling.outlier_ci, (D["pts"], 1.5), {}),
    ("group_stats", modeling.group_stats, (D["pts"], D["g2"]), {}),
    ("lookback_block", door.lookback_block, (D["block"], 5, True, True, D["segments"]), {}),
    ("ema_block", door.ema_block, (D["block"],), {"alpha": 0.3, "segment_ids": D["segments"]}),
    ("fit_poly", trajectory.fit_poly, (D["path"],), {"t": D["t"], "max_degree": 3}),
    ("eval_curve", trajectory.eval_curve, (D["cx"], D["cy"], D["teval"]), {}),
    ("eval_derivatives", trajectory.eval_derivatives, (D["cx"], D["cy"], D["teval"]), {}),
    ("integrated_distance", trajectory.integrated_distance, (D["cx"], D["cy"], D["cy"], D["cx"]), {}),
    ("lagged_distance", trajectory.lagged_distance, (D["cx"], D["cy"], D["cy"], D["cx"], 0.2), {}),
    ("signed_turn_lag", trajectory.signed_turn_lag, (D["path"], D["path"], D["times"], D["times"], 1), {}),
    (
        "sweep_signed_turn_lags",
        trajectory.sweep_signed_turn_lags,
        (D["path"], D["path"], D["times"], D["times"], 4),
        {},
    ),
    ("dist_dist_correlation", trajectory.dist_dist_correlation, (D["pts"], D["path"]), {}),
    ("nesting_candidates", nesting.nesting_candidates, (D["codes"],), {"min_rows": 2}),
]

# (name, function, args, kwargs, exception): a library error where the
# function has one, and for every function an argument refused at the
# boundary after an earlier one was converted (the converted copy must be
# released too).
FAILING = [
    ("choose_two", adj.choose_two, (70000,), {}, OverflowError),
    ("n_connections", adj.n_connections, (5, 1), {}, TypeError),
    ("connection_indices", adj.connection_indices, (-1,), {}, ValueError),
    ("code_connections", adj.code_connections, (D["complex"][0],), {}, TypeError),
    ("fold_directed_network", adj.fold_directed_network, (D["v"][:2],), {}, IndexError),
    ("network_to_vector", adj.network_to_vector, (D["m"], False), {}, RuntimeError),
    ("network_to_vector", adj.network_to_vector, (D["int_pts"], 1), {}, TypeError),
    ("connection_names", adj.connection_names, (["A", 1],), {}, TypeError),
    ("normalize_networks", normalization.normalize_networks, (D["readonly"],), {}, TypeError),
    ("scale_networks", normalization.scale_networks, (D["complex"],), {}, TypeError),
    ("center_points", modeling.center_points, (D["pts"][:0],), {}, RuntimeError),
    ("mean_ci", modeling.mean_ci, (D["int_pts"], "0.9"), {}, TypeError),
    ("outlier_ci", modeling.outlier_ci, (D["fortran"], None), {}, TypeError),
    ("group_stats", modeling.group_stats, (NAN_PTS, D["g2"]), {}, RuntimeError),
    ("group_stats", modeling.group_stats, (D["pts"], D["g2"][:, :1]), {}, IndexError),
    ("group_stats", modeling.group_stats, (D["int_pts"], D["complex"]), {}, TypeError),
    ("lookback_block", door.lookback_block, (D["block"], 5, True, True, ["a"]), {}, TypeError),
    ("ema_block", door.ema_block, (D["int_pts"],), {"alpha": 0.3, "segment_ids": [1.5]}, TypeError),
    ("fit_poly", trajectory.fit_poly, (D["path"],), {"basis": "spline"}, ValueError),
    ("fit_poly", trajectory.fit_poly, (D["path"],), {"t": np.r_[D["t"][:-1], np.nan]}, RuntimeError),
    ("fit_poly", trajectory.fit_poly, (D["int_pts"],), {"t": D["complex"][:, 0]}, TypeError),
    ("eval_curve", trajectory.eval_curve, (D["cx"], D["cy"], D["readonly"][0]), {}, TypeError),
    ("eval_derivatives", trajectory.eval_derivatives, (D["cx"], D["cy"], [0.5]), {}, TypeError),
    ("integrated_distance", trajectory.integrated_distance, (D["cx"], D["cy"], D["cy"], D["cx"], "0"), {}, TypeError),
    ("lagged_distance", trajectory.lagged_distance, (D["cx"], D["cy"], D["cy"], D["cx"], None), {}, TypeError),
    (
        "signed_turn_lag",
        trajectory.signed_turn_lag,
        (D["path"], D["path"], D["times"][:3], D["times"], 1),
        {},
        ValueError,
    ),
    (
        "signed_turn_lag",
        trajectory.signed_turn_lag,
        (D["pts"][:, :1], D["pts"][:, :1], D["times"], D["times"], 0),
        {},
        IndexError,
    ),
    (
        "sweep_signed_turn_lags",
        trajectory.sweep_signed_turn_lags,
        (D["path"], D["path"], D["times"], D["times"], 2**30),
        {},
        OverflowError,
    ),
    ("dist_dist_correlation", trajectory.dist_dist_correlation, (D["int_pts"], D["complex"]), {}, TypeError),
    ("nesting_candidates", nesting.nesting_candidates, (D["codes"], 0.0), {}, ValueError),
    ("nesting_candidates", nesting.nesting_candidates, (D["codes"],), {"min_rows": -1}, ValueError),
]


def argument_objects():
    """Every object passed as an argument above, once each."""
    seen = {}
    for entry in [*TYPICAL, *FAILING]:
        for a in [*entry[2], *entry[3].values()]:
            if not isinstance(a, (int, float, str, type(None))):
                seen[id(a)] = a
    return list(seen.values())


def result_fingerprint(value):
    """A comparable form of any result: arrays by their bytes, result objects
    by their properties."""
    if isinstance(value, np.ndarray):
        return ("ndarray", value.shape, value.dtype.str, value.tobytes())
    if isinstance(value, dict):
        return ("dict", tuple((k, result_fingerprint(v)) for k, v in value.items()))
    if isinstance(value, list):
        return ("list", tuple(value))
    name = type(value).__name__
    if name.endswith("Result"):
        props = sorted(p for p in type(value).__dict__ if not p.startswith("_"))
        return (name, repr(value), tuple((p, result_fingerprint(getattr(value, p))) for p in props))
    if isinstance(value, float):
        return ("float", value.hex())
    return (type(value).__name__, value)
