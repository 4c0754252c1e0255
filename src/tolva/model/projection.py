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

from .space import Space, UnitNetworks

FloatArray = npt.NDArray[np.float64]


def place(
    fitted: Space,
    networks: FloatArray,
    rows: npt.NDArray[np.bool_] | None = None,
    pool: ThreadPoolExecutor | None = None,
) -> Space:
    """The networks (the rows where `rows` is True, if given) in the `fitted`
    space, a block of units at a time: its model, its dimensions and its
    scree, the new units' points."""
    data = UnitNetworks(networks, None if rows is None else np.flatnonzero(rows))
    axes = fitted.axes
    points = np.empty((len(data), axes.shape[1]))

    def put(units: slice, block: FloatArray) -> None:
        points[units] = (block - fitted.column_means) @ axes

    for _ in data.map_blocks(put, pool):
        pass
    return Space(fitted.model, data, points, scree=fitted.scree)
