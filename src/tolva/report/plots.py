"""A result's figures drawn into matplotlib Axes: `result.plot`.

In matplotlib's object-oriented style, each method draws into the `Axes` it
is given (or into a new figure's) and returns it, so that an analyst lays
out, restyles and saves figures as with any other plot. The report's panels
draw with the same functions (`figures.draw_codes`,
`figures.draw_network_on_codes`).
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ..errors import InputError, shown
from ..summary import Analysed
from .figures import _color, draw_codes, draw_network_on_codes

FloatArray = npt.NDArray[np.float64]


def _axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    from matplotlib.figure import Figure

    return Figure(figsize=(6.4, 5.6), layout="constrained").add_subplot()


class Plots:
    """Figures of a result, each drawn into `ax` (a new figure's Axes when
    None) and returned."""

    def __init__(self, an: Analysed) -> None:
        self._an = an

    def _dims(self, dims: Sequence[str]) -> list[int]:
        names = list(self._an.points.columns)
        if isinstance(dims, str) or len(dims) != 2:
            raise InputError(f"dims must be two of {', '.join(names)}, got {shown(dims, 40)}")
        for d in dims:
            if d not in names:
                raise InputError(f"dims: '{shown(d, 40)}' is not a dimension of this space ({', '.join(names)})")
        return [names.index(d) for d in dims]

    def _group(self, name: Any, what: str) -> str:
        if name not in self._an.groups:
            raise InputError(f"{what}: '{shown(name, 60)}' is not a group ({', '.join(self._an.groups[:12])})")
        return str(name)

    def space(
        self,
        ax: Any = None,
        *,
        dims: Sequence[str] = ("dim1", "dim2"),
        groups: Sequence[str] | None = None,
        intervals: bool = True,
        codes: bool = False,
        network: str | None = None,
        minus: str | None = None,
    ) -> Any:
        """The units' points by group, each group's mean (a square) with its
        95 % confidence interval (a box; `intervals=False` leaves them out),
        on two dimensions (`dims`). `groups` picks the groups drawn (default:
        all). With `codes`, the codes at their positions; with `network="A"`,
        group A's mean network drawn on them, and with `minus="B"` the
        difference of A's and B's (a connection in the colour of the group
        where it is stronger)."""
        an = self._an
        ax = _axes(ax)
        picked = self._dims(dims)
        chosen = list(an.groups) if groups is None else [self._group(g, "groups") for g in groups]
        points = an.points.to_numpy()
        from matplotlib.patches import Rectangle

        for g in chosen:
            k = an.groups.index(g)
            rows = an.group_rows(g)
            color = _color(k)
            ax.scatter(points[rows, picked[0]], points[rows, picked[1]], s=14, color=color, alpha=0.5, label=g)
            ci = an.places.mean_ci[g]
            mean = ci[picked, 0]
            ax.scatter([mean[0]], [mean[1]], s=60, marker="s", color=color, edgecolors="black", zorder=5)
            if intervals:
                (lo_x, hi_x), (lo_y, hi_y) = ci[picked[0], 1:], ci[picked[1], 1:]
                ax.add_patch(Rectangle((lo_x, lo_y), hi_x - lo_x, hi_y - lo_y, color=color, alpha=0.3, zorder=4))
        if codes or network is not None:
            self.network(ax, dims=dims, group=network, minus=minus)
        ax.set_xlabel(f"{dims[0]} ({100 * an.explained.iloc[picked[0]]:.0f}% of variance)")
        ax.set_ylabel(f"{dims[1]} ({100 * an.explained.iloc[picked[1]]:.0f}% of variance)")
        ax.legend(loc="best", fontsize="small")
        return ax

    def network(
        self,
        ax: Any = None,
        *,
        dims: Sequence[str] = ("dim1", "dim2"),
        group: str | None = None,
        unit: int | None = None,
        minus: str | None = None,
    ) -> Any:
        """The codes at their positions on two dimensions and, drawn on them,
        a group's mean normalised network (`group`), a unit's normalised
        network (`unit`, a row of `result.units`), or the difference of
        `group`'s and `minus`'s mean networks; line width by weight (the
        strongest connections of a dense network)."""
        an = self._an
        ax = _axes(ax)
        picked = self._dims(dims)
        positions = an.nodes.to_numpy()[:, picked]
        weights: FloatArray | None = None
        colors: list[str] = []
        k = len(an.connection_names)
        if unit is not None:
            if group is not None or minus is not None:
                raise InputError("network: give a group (and minus) or a unit, not both")
            if not isinstance(unit, (int, np.integer)) or not 0 <= int(unit) < len(an.units):
                raise InputError(f"unit must be a row of result.units (0 ... {len(an.units) - 1}), got {unit!r}")
            row = an.networks.to_numpy()[int(unit)]
            size = float(np.linalg.norm(row))
            weights = row / size if size > 0 else row
            colors = ["0.25"] * k
        elif group is not None:
            first = self._group(group, "group")
            weights = np.asarray(an.places.networks[first], dtype=np.float64)
            colors = [_color(an.groups.index(first))] * k
            if minus is not None:
                second = self._group(minus, "minus")
                weights = weights - np.asarray(an.places.networks[second], dtype=np.float64)
                a, b = _color(an.groups.index(first)), _color(an.groups.index(second))
                colors = [a if w > 0 else b for w in weights]
                # The key: empty lines that name each colour, for whichever legend the axes get.
                ax.plot([], [], color=a, linewidth=3, label=f"stronger in {first}")
                ax.plot([], [], color=b, linewidth=3, label=f"stronger in {second}")
                ax.legend(loc="best", fontsize="small")
        elif minus is not None:
            raise InputError("minus is the group taken from `group`'s network: give group too")
        if weights is not None:
            peak = float(np.max(np.abs(weights), initial=0.0))
            draw_network_on_codes(ax, positions, weights, colors, peak)
        draw_codes(ax, an.kept_names, positions)
        # Room for the labels of the outermost codes, which autoscaling does not count.
        ax.margins(0.15)
        ax.set_xlabel(dims[0])
        ax.set_ylabel(dims[1])
        return ax
