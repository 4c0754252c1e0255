"""tolva._batch — one call over many units or pairs: window products, unit networks, unit states, trajectory fits, lag sweeps, curve distances, window sums, normalised networks, the distance-distance correlation, code co-occurrence, CSV rows, the lead test"""

from typing import Any

import numpy
from numpy.typing import ArrayLike, NDArray

def window_connections(x: ArrayLike, w: ArrayLike, weighted: bool) -> NDArray[numpy.float64]: ...
def unit_networks(x: ArrayLike, w: ArrayLike, offsets: ArrayLike, weighted: bool) -> NDArray[numpy.float64]: ...
def unit_states(
    connections: ArrayLike, offsets: ArrayLike, alpha: float, column_means: ArrayLike, axes: ArrayLike
) -> NDArray[numpy.float64]: ...
def window_states(
    x: ArrayLike,
    w: ArrayLike,
    offsets: ArrayLike,
    weighted: bool,
    alpha: float,
    column_means: ArrayLike,
    axes: ArrayLike,
) -> NDArray[numpy.float64]: ...
def fit_trajectories(
    points: ArrayLike, t: ArrayLike, offsets: ArrayLike, max_degree: int, min_points: int, samples: int
) -> dict[str, NDArray[Any]]: ...
def sweep_pairs(
    points: ArrayLike, times: ArrayLike, offsets: ArrayLike, pairs: ArrayLike, max_lag: int = 15
) -> dict[str, NDArray[Any]]: ...
def integrated_distances(
    coeffs_x: ArrayLike, coeffs_y: ArrayLike, degree: ArrayLike, pairs: ArrayLike, lo: ArrayLike, hi: ArrayLike
) -> NDArray[numpy.float64]: ...
def lookback_block(block: ArrayLike, lookback_size: int, segment_ids: ArrayLike) -> NDArray[numpy.float64]: ...
def dist_dist_correlation(X: ArrayLike, Y: ArrayLike) -> float: ...
def normalize_networks(m: ArrayLike) -> NDArray[numpy.float64]: ...
def cooccurrence(codes: ArrayLike) -> NDArray[numpy.int64]: ...
def csv_rows(prefix: bytes, values: ArrayLike, whole: ArrayLike) -> bytes: ...
def lagged_distances(
    coeffs_x: ArrayLike, coeffs_y: ArrayLike, degree: ArrayLike, pairs: ArrayLike, lag_t: ArrayLike
) -> NDArray[numpy.float64]: ...
def lead_test(
    x: ArrayLike,
    conversation_starts: ArrayLike,
    line_unit: ArrayLike,
    unit_conversation: ArrayLike,
    pairs: ArrayLike,
    keys: ArrayLike,
    window: int,
    weighted: bool,
    lags: int,
    block: int,
    pilot: int,
    stop_hits: int,
    max_surrogates: int,
    seed: int,
    threads: int = 0,
    keep_pilot: bool = False,
    test_lags: int = 0,
) -> dict[str, NDArray[Any]]: ...
