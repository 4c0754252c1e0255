"""New networks placed in a space fitted before: a post-test in the space of
its pre-test.

The space is not fitted again. Each network is normalised as the fitted ones
were, centred by the fitted networks' column means (not its own) and
projected on the fitted axes, so that a point means in the new data what it
meant in the old: the networks the space was fitted on, placed again, land
on their own points.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import numpy.typing as npt

from .space import Space, SpaceModel, UnitNetworks

FloatArray = npt.NDArray[np.float64]


def place(
    model: SpaceModel,
    networks: FloatArray,
    rows: npt.NDArray[np.bool_] | None = None,
    pool: ThreadPoolExecutor | None = None,
) -> Space:
    """The networks (the rows where `rows` is True, if given) in the fitted
    space of `model`, a block of units at a time."""
    data = UnitNetworks(networks, None if rows is None else np.flatnonzero(rows))
    points = np.empty((len(data), model.axes.shape[1]))

    def put(units: slice, block: FloatArray) -> None:
        points[units] = (block - model.column_means) @ model.axes

    for _ in data.map_blocks(put, pool):
        pass
    return Space(model, data, points)
