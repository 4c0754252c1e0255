"""tolva._batch — one call over many units or pairs: window products, trajectory fits, lag sweeps"""

from typing import Any

import numpy
from numpy.typing import ArrayLike, NDArray

def window_connections(x: ArrayLike, w: ArrayLike, weighted: bool) -> NDArray[numpy.float64]: ...
def fit_trajectories(
    points: ArrayLike, t: ArrayLike, offsets: ArrayLike, max_degree: int, min_points: int, samples: int
) -> dict[str, NDArray[Any]]: ...
def sweep_pairs(
    points: ArrayLike, times: ArrayLike, offsets: ArrayLike, pairs: ArrayLike, max_lag: int = 15
) -> dict[str, NDArray[Any]]: ...
