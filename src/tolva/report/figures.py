"""The report's figures, drawn with matplotlib into PNG files (or bytes).

Every label that comes from the user's data is drawn as text: the callers draw
inside ``rc_context({"text.parse_math": False})``.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from _tolva import trajectory

from ..model.groups import CONF_LEVEL, IQR_FACTOR, MANY_GROUPS, shown_groups
from ..model.windows import connection_pairs
from ..render import percent, plain
from ..summary import Analysed as Analysis
from ..summary import SpaceView, format_p

# A qualitative palette of twelve colours that stay apart from each other
# (and from the grey of the axes); beyond twelve they repeat.
PALETTE = [
    "#1f77b4",
    "#d62728",
    "#2ca02c",
    "#9467bd",
    "#ff7f0e",
    "#17becf",
    "#8c564b",
    "#e377c2",
    "#bcbd22",
    "#393b79",
    "#7f7f7f",
    "#f0b400",
]
MAX_PAIRS_SHOWN = 6
NETWORK_PANELS_PER_ROW = 3
MATRIX_PANELS_PER_ROW = 2
CIRCLE_MAX_CODES = 15  # more codes are drawn as a matrix
DRAWN_EDGES = 30  # a denser network shows its strongest connections only
# Above NETWORK_MAX_CODES codes a matrix of every pair is unreadable and slow to
# draw (its labels alone): the figure keeps the strongest connections, as many
# as involve at most SHOWN_CODES codes, and the page lists the largest
# differences between the groups.
NETWORK_MAX_CODES = 50
SHOWN_CODES = 30
TRAJECTORY_PANELS_PER_ROW = 3
LABEL_WIDTH = 14  # characters of a code name per line in a network
LEGEND_NAME = 32  # characters of a name in a legend

FloatArray = npt.NDArray[np.float64]

FIGURES = {
    "space": "space.png",
    "network": "network.png",
    "trajectories": "trajectories.png",
    "lags": "lags.png",
}


def draw_space(view: SpaceView) -> dict[str, bytes]:
    """The figures of the space and the groups' networks, as PNG bytes by
    name: they need nothing of the trajectories, so the command line draws
    them while those are computed (analyze_beside) and hands them to
    write_report. The space is left out of a view that does not carry the
    codes' positions (codes_in): the report draws it from the result."""
    import io

    import matplotlib

    out = {}
    with matplotlib.rc_context({"text.parse_math": False}):
        for name, draw in _SPACE_FIGURES:
            if name == "space" and codes_in(view) is None:
                continue
            png = io.BytesIO()
            draw(view, png)
            out[name] = png.getvalue()
    return out


def _figure(width: float, height: float, constrained: bool = True) -> Any:
    """A figure of width x height inches. Without `constrained` the caller
    places its axes itself: the layout engine measures every label and takes
    as long as drawing the figure."""
    from matplotlib.figure import Figure

    return Figure(figsize=(width, height), dpi=100, layout="constrained" if constrained else None)


def _margins(width: float, height: float, left: float, right: float, top: float, bottom: float) -> dict[str, float]:
    """Margins given in inches, as a grid's figure fractions."""
    return {"left": left / width, "right": 1 - right / width, "top": 1 - top / height, "bottom": bottom / height}


def _save(fig: Any, target: Path | BinaryIO) -> None:
    # The least zlib effort: the same pixels, files a tenth larger, and the
    # space's scatter of every unit written in two thirds of the time.
    fig.savefig(target, format="png", dpi=100, metadata={"Software": None}, pil_kwargs={"compress_level": 1})


def _axis_label(explained: np.ndarray, d: int) -> str:
    return f"dimension {d + 1} ({100 * explained[d]:.0f}% of variance)"


def _color(i: int) -> str:
    return PALETTE[i % len(PALETTE)]


def _short(name: str, width: int = LEGEND_NAME) -> str:
    """A user's name cut to fit a legend or a title."""
    return name if len(name) <= width else name[: width - 1] + "…"


@dataclass(frozen=True)
class CodesDrawn:
    """What the space figure draws of the codes: their positions (kept codes x
    dimensions, in the order of the view's kept_names) and the two groups
    whose difference network it draws (the rotation's, or the only two)."""

    positions: FloatArray
    pair: tuple[str, str] | None

    @classmethod
    def of(cls, view: SpaceView, positions: Any, rotation: Sequence[str] | None) -> CodesDrawn:
        return cls(np.asarray(positions, dtype=np.float64), difference_pair(view.groups, rotation))


def difference_pair(groups: Sequence[str], rotation: Sequence[str] | None) -> tuple[str, str] | None:
    """The two groups whose difference is drawn: the rotation's (lines placed
    in a rotated space may lack its groups), else the only two."""
    if rotation is not None and len(rotation) == 2 and all(str(g) in groups for g in rotation):
        return str(rotation[0]), str(rotation[1])
    if len(groups) == 2:
        return str(groups[0]), str(groups[1])
    return None


def codes_in(view: SpaceView) -> CodesDrawn | None:
    """The codes of a view that carries their positions (`nodes`, and the
    `rotation` when there is one); None for a view without them."""
    nodes = getattr(view, "nodes", None)
    if nodes is None:
        return None
    return CodesDrawn.of(view, nodes, getattr(view, "rotation", None))


def _space_figure(view: SpaceView, target: Path | BinaryIO, codes: CodesDrawn | None = None) -> None:
    _save(space_figure(view, codes), target)


def space_figure(view: SpaceView, codes: CodesDrawn | None = None) -> Any:
    """The figure of the units in the space; with the codes' positions (given,
    or carried by the view), the codes, each group's mean network drawn on
    them and the difference of two groups."""
    codes = codes if codes is not None else codes_in(view)
    one = view.points.shape[1] < 2
    if codes is None or len(codes.positions) == 0:
        width, height = 7.6, (1.6 + 0.45 * len(_shown(view)) if one else 6.6)
        fig = _figure(width, height)
        handles = _draw_units(fig.add_subplot(), view)
        if handles:
            fig.legend(handles=handles, loc="outside lower center", ncols=2, fontsize=8, frameon=False)
        return fig
    return _space_with_codes(view, codes)


def _shown(view: SpaceView) -> list[str]:
    return [view.groups[k] for k in shown_groups([len(view.group_units[g]) for g in view.groups])]


def _group_color(view: SpaceView, g: str) -> str:
    # Past a dozen groups colours no longer tell them apart: one for all.
    return _color(view.groups.index(g)) if len(view.groups) <= MANY_GROUPS else _color(0)


def _pair_colors(view: SpaceView, pair: tuple[str, str]) -> tuple[str, str]:
    a, b = _group_color(view, pair[0]), _group_color(view, pair[1])
    return (a, b) if a != b else (_color(0), _color(1))


def _draw_units(ax: Any, view: SpaceView) -> list[Any]:
    """The units and the groups' means (with their intervals up to MANY_GROUPS
    groups) on the axes `ax`; returns the legend's handles."""
    if view.points.shape[1] < 2:
        _draw_units_on_line(ax, view)
        return []
    if len(view.groups) > MANY_GROUPS:
        return _draw_many_units(ax, view)
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch, Rectangle

    handles: list[Any] = []
    for gi, g in enumerate(view.groups):
        color = _color(gi)
        rows = view.group_units[g]
        pts = view.points[rows]
        ax.scatter(pts[:, 0], pts[:, 1], s=16, color=color, alpha=0.5, linewidths=0)
        ci, oi = view.places.mean_ci[g], view.places.outlier_ci[g]
        mean = ci[:, 0]
        if np.all(np.isfinite(ci)):
            ax.add_patch(
                Rectangle(
                    (ci[0, 1], ci[1, 1]),
                    ci[0, 2] - ci[0, 1],
                    ci[1, 2] - ci[1, 1],
                    facecolor=color,
                    alpha=0.3,
                    edgecolor=color,
                    linewidth=1.5,
                )
            )
        if np.all(np.isfinite(oi)):
            ax.add_patch(
                Rectangle(
                    (mean[0] + oi[0, 0], mean[1] + oi[1, 0]),
                    oi[0, 1] - oi[0, 0],
                    oi[1, 1] - oi[1, 0],
                    fill=False,
                    edgecolor=color,
                    linestyle="--",
                    linewidth=1.2,
                )
            )
        ax.plot(mean[0], mean[1], marker="s", markersize=9, color=color, markeredgecolor="black", linestyle="none")
        handles.append(
            Line2D(
                [],
                [],
                marker="s",
                color=color,
                markeredgecolor="black",
                linestyle="none",
                label=f"{_short(g)} ({len(rows)} units)",
            )
        )
    handles.append(
        Patch(
            facecolor="0.6", alpha=0.5, edgecolor="0.3", label=f"{percent(CONF_LEVEL)} confidence interval of the mean"
        )
    )
    handles.append(
        Patch(fill=False, edgecolor="0.3", linestyle="--", label=f"outlier interval: mean ± {plain(IQR_FACTOR)} IQR")
    )
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(view.explained, 0))
    ax.set_ylabel(_axis_label(view.explained, 1))
    ax.set_title("Units in the space of their networks (squares: group means)", fontsize=10)
    ax.set_aspect("equal", adjustable="datalim")
    return handles


def _draw_units_on_line(ax: Any, view: SpaceView) -> Any:
    """A space of one dimension: each group's units on a line of their own
    (above MANY_GROUPS groups, those of the groups with the most units), its
    mean, confidence interval and outlier interval on it."""
    shown = _shown(view)
    # A fixed spread across each group's line, so that units at one place stay apart.
    jitter = np.random.default_rng(0)
    for row, g in enumerate(shown):
        color = _group_color(view, g)
        x = view.points[view.group_units[g], 0]
        y = -row + jitter.uniform(-0.15, 0.15, len(x))
        ax.scatter(x, y, s=12, color=color, alpha=0.45, linewidths=0)
        ci, oi = view.places.mean_ci[g][0], view.places.outlier_ci[g][0]
        if np.all(np.isfinite(oi)) and np.isfinite(ci[0]):
            ax.plot([ci[0] + oi[0], ci[0] + oi[1]], [-row, -row], color=color, linestyle="--", linewidth=1.2)
        if np.all(np.isfinite(ci)):
            ax.plot([ci[1], ci[2]], [-row, -row], color=color, linewidth=5, alpha=0.5, solid_capstyle="butt")
        ax.plot(ci[0], -row, marker="s", markersize=8, color=color, markeredgecolor="black", linestyle="none")
    ax.set_yticks([-row for row in range(len(shown))], [_short(g) for g in shown], fontsize=8)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(view.explained, 0))
    ax.set_title(
        f"Units on the one dimension (squares: group means; bars: {percent(CONF_LEVEL)} confidence "
        f"interval; dashed: mean ± {plain(IQR_FACTOR)} IQR)",
        fontsize=9,
    )
    return ax


def _draw_many_units(ax: Any, view: SpaceView) -> list[Any]:
    """Every unit and every group's mean, without a colour, box or legend
    entry per group: past a dozen groups they no longer tell groups apart."""
    from matplotlib.lines import Line2D

    pts = view.points[np.isfinite(view.points[:, 0])]
    ax.scatter(pts[:, 0], pts[:, 1], s=10, color=_color(0), alpha=0.35, linewidths=0)
    means = np.array([view.places.mean_ci[g][:, 0] for g in view.groups])
    ax.scatter(means[:, 0], means[:, 1], s=14, marker="s", color="black", linewidths=0)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(view.explained, 0))
    ax.set_ylabel(_axis_label(view.explained, 1))
    ax.set_title(
        f"Units in the space of their networks ({len(view.groups):,} groups; squares: their means)", fontsize=10
    )
    ax.set_aspect("equal", adjustable="datalim")
    return [
        Line2D([], [], marker="o", color=_color(0), alpha=0.5, linestyle="none", label=f"units ({len(pts):,})"),
        Line2D([], [], marker="s", color="black", linestyle="none", label=f"group means ({len(view.groups):,})"),
    ]


def _group_means(view: SpaceView, groups: Sequence[str]) -> FloatArray:
    """The groups' means on the first two dimensions (one: on the first)."""
    return np.array([view.places.mean_ci[g][: min(2, view.points.shape[1]), 0] for g in groups]).reshape(
        len(groups), -1
    )


def _node_box(
    positions: FloatArray, extra: FloatArray | None = None, pad: float = 0.1
) -> tuple[float, float, float, float]:
    """Limits (x0, x1, y0, y1) around the codes (and `extra` points), with
    room for their labels."""
    pts = positions[:, :2] if extra is None else np.vstack([positions[:, :2], extra[:, :2]])
    pts = pts[np.all(np.isfinite(pts), axis=1)]
    if len(pts) == 0:
        return -1.0, 1.0, -1.0, 1.0
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    span = float(max(np.max(hi - lo), 1e-12))
    pad = pad * span
    if pts.shape[1] < 2:
        return float(lo[0] - pad), float(hi[0] + pad), 0.0, 0.0
    return float(lo[0] - pad), float(hi[0] + pad), float(lo[1] - pad), float(hi[1] + pad)


def draw_codes(
    ax: Any, names: Sequence[str], positions: FloatArray, labelled: Sequence[int] | None = None, fontsize: float = 7
) -> Any:
    """The codes at their positions (the first two dimensions; with one, on a
    line at height 0), each of `labelled` (default: all) named beside it, away
    from the codes' centre. Returns `ax`."""
    pos = _planar(positions)
    ax.scatter(pos[:, 0], pos[:, 1], s=22, color="white", edgecolors="0.15", linewidths=1.0, zorder=4)
    centre = pos.mean(axis=0)
    one = positions.shape[1] < 2
    for k in range(len(pos)) if labelled is None else labelled:
        if one:
            ax.annotate(
                _short(names[k], 24),
                pos[k],
                xytext=(0, -6),
                textcoords="offset points",
                rotation=60,
                ha="right",
                va="top",
                rotation_mode="anchor",
                fontsize=fontsize,
                zorder=5,
                gid=CODE_LABEL,
            )
            continue
        d = pos[k] - centre
        d = d / n if (n := float(np.hypot(*d))) > 0 else np.array([0.0, 1.0])
        label = ax.annotate(
            _short(names[k], 24),
            pos[k],
            xytext=(0, 0),
            textcoords="offset points",
            fontsize=fontsize,
            zorder=5,
            gid=CODE_LABEL,
            bbox={"boxstyle": "round,pad=0.1", "facecolor": "white", "edgecolor": "none", "alpha": 0.7},
        )
        label.set_in_layout(False)
        _offset(label, math.atan2(d[1], d[0]), 5.0)
    return ax


CODE_LABEL = "code-label"  # the gid of draw_codes' labels, which untangle_labels moves
CONNECTION = "connection"  # the gid of draw_network_on_codes' lines


def _offset(label: Any, angle: float, distance: float) -> None:
    """Sets a label `distance` points from its code in the direction `angle`,
    aligned so that it extends away from the code."""
    dx, dy = math.cos(angle), math.sin(angle)
    label.xyann = (distance * dx, distance * dy)
    label.set_horizontalalignment("left" if dx > 0.3 else "right" if dx < -0.3 else "center")
    label.set_verticalalignment("bottom" if dy > 0.3 else "top" if dy < -0.3 else "center")


def untangle_labels(ax: Any, renderer: Any) -> Any:
    """Moves the code labels of `ax` (drawn by draw_codes) off each other and
    off the codes: each, outermost first, tries places around its code
    (outward first) and keeps the first that overlaps nothing placed before
    and stays in the axes, else the one that overlaps least. Call it once the
    figure's layout is settled (labels are measured where they are drawn).
    Returns `ax`."""
    from matplotlib.transforms import Bbox

    labels = [t for t in ax.texts if t.get_gid() == CODE_LABEL]
    if not labels:
        return ax
    at = np.array([ax.transData.transform(t.xy) for t in labels])
    centre = at.mean(axis=0)
    r = 3.5 * renderer.points_to_pixels(1.0)
    taken = [Bbox.from_extents(x - r, y - r, x + r, y + r) for x, y in at]
    # and off the markers drawn on the axes (the groups' means)
    for line in ax.get_lines():
        if line.get_linestyle() in ("None", "none", "") and line.get_marker() not in (None, "None", "none", ""):
            size = renderer.points_to_pixels(line.get_markersize()) / 2
            for x, y in ax.transData.transform(line.get_xydata()):
                taken.append(Bbox.from_extents(x - size, y - size, x + size, y + size))
    frame = ax.get_window_extent(renderer)

    def cost(box: Any) -> float:
        area = sum(_overlap(box, other) for other in taken)
        inside = _overlap(box, frame)
        return area + 4 * (float(box.width * box.height) - inside)

    order = np.argsort(-np.hypot(*(at - centre).T), kind="stable")
    for k in order:
        label = labels[k]
        out = math.atan2(*(at[k] - centre)[::-1]) if np.any(at[k] != centre) else math.pi / 2
        best: tuple[float, float, float] | None = None
        for distance in (4.0, 10.0):
            for turn in (0, 1, -1, 2, -2, 3, -3, 4):
                angle = out + turn * math.pi / 4
                _offset(label, angle, distance)
                c = cost(label.get_window_extent(renderer))
                if best is None or c < best[0]:
                    best = (c, angle, distance)
                if c <= 0:
                    break
            if best is not None and best[0] <= 0:
                break
        assert best is not None
        _offset(label, best[1], best[2])
        taken.append(label.get_window_extent(renderer))
    return ax


def _overlap(a: Any, b: Any) -> float:
    w = min(a.x1, b.x1) - max(a.x0, b.x0)
    h = min(a.y1, b.y1) - max(a.y0, b.y0)
    return float(w * h) if w > 0 and h > 0 else 0.0


def _planar(positions: FloatArray) -> FloatArray:
    """Positions on the first two dimensions; a space of one is drawn at height 0."""
    if positions.shape[1] >= 2:
        return positions[:, :2]
    return np.column_stack([positions[:, 0], np.zeros(len(positions))])


def draw_network_on_codes(
    ax: Any, positions: FloatArray, weights: FloatArray, colors: Sequence[str], scale: float
) -> Any:
    """A network drawn on the codes' positions: each connection a line (with
    one dimension, an arc above the line of codes) of width by its |weight|
    over `scale`, in its colour; the DRAWN_EDGES strongest only, the
    strongest on top. Returns `ax`."""
    pos = _planar(positions)
    first, second = connection_pairs(len(pos))
    shown = _strongest(weights) if scale > 0 else np.array([], dtype=np.intp)
    one = positions.shape[1] < 2
    turn = np.linspace(0, np.pi, 40)
    for c in shown[::-1]:
        i, j = first[c], second[c]
        width = 0.4 + 5 * abs(float(weights[c])) / scale
        if one:
            mid, r = (pos[i, 0] + pos[j, 0]) / 2, abs(pos[j, 0] - pos[i, 0]) / 2
            x, y = mid + r * np.cos(turn), r * np.sin(turn)
        else:
            x, y = pos[[i, j], 0], pos[[i, j], 1]
        ax.plot(x, y, color=colors[c], alpha=0.7, linewidth=width, solid_capstyle="round", zorder=2, gid=CONNECTION)
    return ax


def _carrying(weights: FloatArray, n_codes: int, most: int) -> list[int]:
    """The `most` codes that carry the most of a network's |weight|."""
    if n_codes <= most:
        return list(range(n_codes))
    first, second = connection_pairs(n_codes)
    w = np.abs(np.nan_to_num(weights))
    per_code = np.bincount(first, w, n_codes) + np.bincount(second, w, n_codes)
    return sorted(np.argsort(-per_code, kind="stable")[:most].tolist())


def _outermost(positions: FloatArray, most: int) -> list[int] | None:
    """The `most` codes farthest from the codes' centre (they say most of
    what the axes mean); None: all, when there are no more."""
    if len(positions) <= most:
        return None
    pos = _planar(positions)
    far = np.hypot(*(pos - pos.mean(axis=0)).T)
    return sorted(np.argsort(-far, kind="stable")[:most].tolist())


NAMED_CODES = NETWORK_MAX_CODES  # codes named in the panel of codes
SMALL_PANELS_PER_ROW = 3
PANEL_LABELS = 8  # codes named in a small panel: those carrying the most weight


def _space_with_codes(view: SpaceView, codes: CodesDrawn) -> Any:
    """Top: the units (left) and the codes with the groups' means (right).
    Below: each group's mean network drawn on the codes, and the difference
    of the two groups of `codes.pair`."""
    from matplotlib.lines import Line2D

    one = view.points.shape[1] < 2
    shown = _shown(view)
    nets = view.places.networks
    names = view.kept_names
    pos = codes.positions
    pair = codes.pair if codes.pair is not None and all(g in view.groups for g in codes.pair) else None
    panels = len(shown) + (pair is not None)
    per_row = 2 if one else SMALL_PANELS_PER_ROW
    cols = min(panels, per_row)
    rows = -(-panels // cols)
    means = _group_means(view, view.groups)
    x0, x1, y0, y1 = _node_box(pos, means)
    if one:
        width = 8.4
        top_h = 1.8 + 0.45 * len(shown)
        codes_h = 1.8
        small_w, small_h = width / cols, 2.1
    else:
        width = 10.0
        top_h = 5.2
        codes_h = 0.0
        small_w = width / cols
        aspect = float(np.clip((y1 - y0) / max(x1 - x0, 1e-12), 0.5, 1.3))
        # the panel's axes are as high as the codes' extent at its width, with its title
        small_h = (small_w - 0.3) * aspect + 0.5
    key_h = 0.55
    fig = _figure(width, top_h + codes_h + rows * small_h + key_h)
    top, below = fig.subfigures(2, 1, height_ratios=[top_h + codes_h, rows * small_h + key_h])
    # The units, and the codes with the groups' means.
    if one:
        ax_units, ax_codes = top.subplots(2, 1, height_ratios=[top_h, codes_h])
    else:
        # the codes, more crowded than the units, get the larger panel
        ax_units, ax_codes = top.subplots(1, 2, width_ratios=[1, 1.2])
    handles = _draw_units(ax_units, view)
    draw_codes(ax_codes, names, pos, _outermost(pos, NAMED_CODES))
    many = len(view.groups) > MANY_GROUPS
    for g in view.groups if not many else []:
        m = _group_means(view, [g])[0]
        _mean_marker(ax_codes, m, _group_color(view, g), one)
    if many:
        m = _planar(means)
        ax_codes.scatter(m[:, 0], m[:, 1], s=14, marker="s", color="black", linewidths=0, zorder=3)
    if not one:
        handles.append(Line2D([], [], color="0.55", linestyle=":", label="the units' panel, within the codes' one"))
    handles.append(
        Line2D([], [], marker="o", markerfacecolor="white", markeredgecolor="0.15", linestyle="none", label="code")
    )
    _code_axes(ax_codes, view, (x0, x1, y0, y1), one)
    ax_codes.set_title("Codes in the space (squares: group means)", fontsize=10)
    top.legend(handles=handles, loc="outside lower center", ncols=3, fontsize=8, frameon=False)
    # Each group's mean network on the codes, on the same scale.
    axes = below.subplots(rows, cols, squeeze=False).ravel()
    for ax in axes[panels:]:
        ax.axis("off")
    scale = max((_peak(nets[g]) for g in shown), default=0.0)
    for ax, g in zip(axes, shown):
        color = _group_color(view, g)
        draw_network_on_codes(ax, pos, nets[g], [color] * len(nets[g]), scale)
        draw_codes(ax, names, pos, _carrying(nets[g], len(pos), PANEL_LABELS), fontsize=6)
        _mean_marker(ax, _group_means(view, [g])[0], color, one)
        _small_axes(ax, view, (x0, x1, y0, y1), one, f"{_short(g, 28)} ({len(view.group_units[g])} units)")
    if pair is not None:
        ax = axes[len(shown)]
        a, b = pair
        ca, cb = _pair_colors(view, pair)
        diff = nets[b] - nets[a]
        dscale = _peak(diff)
        draw_network_on_codes(ax, pos, diff, [cb if d > 0 else ca for d in diff], dscale)
        draw_codes(ax, names, pos, _carrying(diff, len(pos), PANEL_LABELS), fontsize=6)
        for g, c in ((a, ca), (b, cb)):
            _mean_marker(ax, _group_means(view, [g])[0], c, one)
        _small_axes(ax, view, (x0, x1, y0, y1), one, f"difference: {_short(b, 18)} − {_short(a, 18)}")
        ax.legend(
            handles=[
                Line2D([], [], color=cb, linewidth=3, label=f"stronger in {_short(b, 20)}"),
                Line2D([], [], color=ca, linewidth=3, label=f"stronger in {_short(a, 20)}"),
            ],
            loc="best",
            fontsize=6,
            framealpha=0.8,
        )
    key = [
        Line2D([], [], color="0.3", linewidth=0.4 + 5 * f, label=f"mean weight {scale * f:.2f}")
        for f in (0.25, 0.5, 1.0)
        if scale > 0
    ]
    key.append(Line2D([], [], marker="s", color="0.6", markeredgecolor="black", linestyle="none", label="group mean"))
    below.legend(handles=key, loc="outside lower center", ncols=len(key), fontsize=8, frameon=False)
    below.suptitle(
        (
            "Each group's mean network"
            if len(shown) == len(view.groups)
            else f"The mean networks of the {len(shown)} groups with the most units"
        )
        + f" drawn on the codes (the {DRAWN_EDGES} strongest connections of each; line width: mean normalised weight)"
        + ("\nlast: the difference of two groups' mean networks (line width on a scale of its own)" if pair else ""),
        fontsize=9,
    )
    # The labels are placed where the layout puts the panels: settle it, keep it.
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(fig)
    fig.draw_without_rendering()
    fig.set_layout_engine("none")
    renderer = canvas.get_renderer()  # type: ignore[no-untyped-call,unused-ignore]
    if not one:
        # Where the units' panel lies among the codes (its points sit in a
        # small part of the codes' extent), now that its limits are known.
        from matplotlib.patches import Rectangle

        (ux0, ux1), (uy0, uy1) = ax_units.get_xlim(), ax_units.get_ylim()
        frame = Rectangle((ux0, uy0), ux1 - ux0, uy1 - uy0, fill=False, edgecolor="0.45", linestyle=":", linewidth=1)
        ax_codes.add_artist(frame)
    # On a line of codes the labels stand slanted below their codes, apart already.
    for ax in [ax_codes, *axes[:panels]] if not one else []:
        untangle_labels(ax, renderer)
    return fig


def _peak(weights: FloatArray) -> float:
    """The largest finite |weight|; 0 for none (a group without units in the space)."""
    w = np.abs(weights[np.isfinite(weights)])
    return float(w.max()) if w.size else 0.0


def _mean_marker(ax: Any, mean: FloatArray, color: str, one: bool) -> None:
    y = 0.0 if one else mean[1]
    ax.plot(mean[0], y, marker="s", markersize=7, color=color, markeredgecolor="black", linestyle="none", zorder=6)


def _code_axes(ax: Any, view: SpaceView, box: tuple[float, float, float, float], one: bool) -> None:
    x0, x1, y0, y1 = box
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(view.explained, 0), fontsize=8)
    if one:
        ax.set_xlim(x0, x1)
        ax.set_ylim(-1, 0.3)  # the labels hang below the codes
        ax.set_yticks([])
        for side in ("left", "right", "top"):
            ax.spines[side].set_visible(False)
        return
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    # The box as data, not as limits: the equal aspect widens it to the panel's shape.
    ax.set_autoscale_on(True)
    ax.margins(0)
    ax.update_datalim([(x0, y0), (x1, y1)])
    ax.autoscale_view()
    ax.set_ylabel(_axis_label(view.explained, 1), fontsize=8)
    ax.set_aspect("equal", adjustable="datalim")


def _small_axes(ax: Any, view: SpaceView, box: tuple[float, float, float, float], one: bool, title: str) -> None:
    x0, x1, y0, y1 = box
    ax.set_xlim(x0, x1)
    if one:
        # arcs rise as high as half the widest connection
        ax.set_ylim(-0.3 * (x1 - x0), 0.55 * (x1 - x0))
    else:
        ax.set_ylim(y0, y1)
        ax.set_aspect("equal", adjustable="box")
        ax.axhline(0, color="0.9", linewidth=0.6, zorder=0)
    ax.axvline(0, color="0.9", linewidth=0.6, zorder=0)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(title, fontsize=8)


def _circle_layout(n: int) -> np.ndarray:
    angle = np.pi / 2 - 2 * np.pi * np.arange(n) / n
    return np.column_stack((np.cos(angle), np.sin(angle)))


def _wrapped(names: Sequence[str]) -> list[str]:
    import textwrap

    return [textwrap.fill(n, LABEL_WIDTH, max_lines=3, placeholder="…") or n for n in names]


def _strongest(weights: np.ndarray) -> np.ndarray:
    """The connections a network panel draws: all, or the strongest when dense."""
    order = np.argsort(-np.abs(weights), kind="stable")
    order = order[np.abs(weights[order]) > 0]
    return order[:DRAWN_EDGES]


def _draw_network(
    ax: Any, names: list[str], weights: np.ndarray, colors: Sequence[str], scale: float, title: str, width_in: float
) -> None:
    labels = _wrapped(names)
    n = len(labels)
    pos = _circle_layout(n)
    first, second = connection_pairs(n)
    shown = _strongest(weights) if scale > 0 else np.array([], dtype=np.intp)
    for c in shown[::-1]:  # the strongest on top
        w = weights[c]
        i, j = first[c], second[c]
        ax.plot(
            pos[[i, j], 0],
            pos[[i, j], 1],
            color=colors[c],
            alpha=0.75,
            linewidth=0.4 + 6 * abs(w) / scale,
            solid_capstyle="round",
            zorder=1,
        )
    node = max(40.0, 220.0 - 10.0 * n)
    ax.scatter(pos[:, 0], pos[:, 1], s=node, color="white", edgecolors="0.2", zorder=2)
    fontsize = 8
    for (x, y), name in zip(pos, labels):
        ha = "left" if x > 0.25 else "right" if x < -0.25 else "center"
        va = "bottom" if y > 0.25 else "top" if y < -0.25 else "center"
        ax.text(x * 1.12, y * 1.12, name, ha=ha, va=va, fontsize=fontsize, zorder=3, linespacing=1.0)
    # The labels sit outside the circle: widen the limits by the longest
    # label, in data units of a panel of width_in inches.
    chars = max(len(line) for name in labels for line in name.split("\n"))
    rows = max(name.count("\n") + 1 for name in labels)
    per_inch = 0.55 * fontsize / 72
    half = 1.15 / max(0.2, 1 - 2 * chars * per_inch / width_in)
    ax.set_xlim(-half, half)
    extra = rows * 1.3 * fontsize / 72 * (2 * half / width_in)
    ax.set_ylim(-1.15 - extra, 1.15 + extra)
    ax.set_aspect("equal")
    ax.axis("off")
    drawn = len(shown)
    total = int(np.sum(np.abs(weights) > 0))
    note = f"\n({drawn} strongest of {total} connections)" if drawn < total else ""
    ax.set_title(title + note, fontsize=9)


def _draw_matrix(ax: Any, names: list[str], weights: np.ndarray, diverging: bool, scale: float, title: str) -> Any:
    """Weights as the lower triangle of a matrix of codes; NaN cells stay blank."""
    names = [_short(n, 24) for n in names]
    n = len(names)
    first, second = connection_pairs(n)
    m = np.full((n, n), np.nan)
    m[second, first] = weights  # lower triangle: row after column
    cmap = "RdBu_r" if diverging else "Blues"
    lo = -scale if diverging else 0.0
    image = ax.imshow(m, cmap=cmap, vmin=lo, vmax=scale if scale > 0 else 1.0, interpolation="nearest")
    ax.set_xticks(range(n), names, rotation=90, fontsize=7)
    ax.set_yticks(range(n), names, fontsize=7)
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    ax.set_title(title, fontsize=9)
    return image


class NetworkPlan:
    """What the network figure draws: the groups (the MANY_GROUPS largest
    above that many), and above NETWORK_MAX_CODES codes, the codes and
    connections of the strongest connections only."""

    def __init__(self, view: SpaceView) -> None:
        sizes = [len(view.group_units[g]) for g in view.groups]
        self.groups = [view.groups[k] for k in shown_groups(sizes)]
        self.all_groups = len(view.groups)
        nets = view.places.networks
        self.two = len(view.groups) == 2
        self.n_codes = len(view.kept_names)
        self.n_connections = self.n_codes * (self.n_codes - 1) // 2
        self.codes: np.ndarray | None = None  # ids of the codes drawn; None: all
        self.drawn: np.ndarray | None = None  # ids of the connections drawn; None: all
        if self.n_codes > NETWORK_MAX_CODES:
            panels = [nets[g] for g in self.groups]
            self.codes, self.drawn = _strongest_connections(panels, self.n_codes)

    def names(self, kept_names: list[str]) -> list[str]:
        return kept_names if self.codes is None else [kept_names[k] for k in self.codes]

    def weights(self, w: np.ndarray) -> np.ndarray:
        """A network's weights over the connections of the codes drawn, NaN
        where a connection is not among those drawn."""
        if self.codes is None or self.drawn is None:
            return w
        first, second = connection_pairs(self.n_codes)
        lookup = np.full((self.n_codes, self.n_codes), -1, dtype=np.int64)
        lookup[first, second] = np.arange(len(first))
        sub_first, sub_second = connection_pairs(len(self.codes))
        ids = lookup[self.codes[sub_first], self.codes[sub_second]]
        return np.where(np.isin(ids, self.drawn), w[ids], np.nan)


def _strongest_connections(panels: list[np.ndarray], n_codes: int) -> tuple[np.ndarray, np.ndarray]:
    """The connections strongest in any panel, strongest first, as long as
    they involve at most SHOWN_CODES codes: the codes (ids, ascending) and the
    connections (ids)."""
    strength = np.max(np.abs(np.vstack(panels)), axis=0)
    strength[~np.isfinite(strength)] = 0
    order = np.argsort(-strength, kind="stable")
    order = order[strength[order] > 0]
    first, second = connection_pairs(n_codes)
    codes: set[int] = set()
    drawn: list[int] = []
    for c in order:
        new = {int(first[c]), int(second[c])} - codes
        if len(codes) + len(new) > SHOWN_CODES:
            if len(codes) == SHOWN_CODES:
                break
            continue
        codes |= new
        drawn.append(int(c))
    return np.array(sorted(codes), dtype=np.int64), np.array(drawn, dtype=np.int64)


def _network_figure(view: SpaceView, target: Path | BinaryIO) -> None:
    plan = NetworkPlan(view)
    nets = view.places.networks
    names = plan.names(view.kept_names)
    two = plan.two
    panels = len(plan.groups) + (1 if two else 0)
    matrix = len(names) > CIRCLE_MAX_CODES
    cols = min(panels, MATRIX_PANELS_PER_ROW if matrix else NETWORK_PANELS_PER_ROW)
    rows = -(-panels // cols)
    width = 6.2 if matrix else 4.2
    fig = _figure(width * cols, (width + 0.2 if matrix else 0.9 * width) * rows)
    axes = fig.subplots(rows, cols, squeeze=False).ravel()
    for ax in axes[panels:]:
        ax.axis("off")
    scale = max(float(np.max(np.abs(nets[g]))) for g in plan.groups)
    for gi, g in enumerate(plan.groups):
        w = plan.weights(nets[g])
        title = f"{_short(g)}: mean connection weights"
        if matrix:
            image = _draw_matrix(axes[gi], names, w, False, scale, title)
        else:
            _draw_network(axes[gi], names, w, [_color(gi)] * len(w), scale, title, width)
    if matrix:
        fig.colorbar(image, ax=list(axes[: len(plan.groups)]), shrink=0.6, label="mean normalised weight")
    if two:
        full = nets[view.groups[0]] - nets[view.groups[1]]
        dscale = float(np.max(np.abs(full))) if full.size else 0.0
        diff = plan.weights(full)
        title = f"difference: {_short(view.groups[0])} minus {_short(view.groups[1])}"
        if matrix:
            image = _draw_matrix(axes[2], names, diff, True, dscale, title)
            fig.colorbar(image, ax=axes[2], shrink=0.6, label="difference (red: first group)")
        else:
            colors = [_color(0) if d > 0 else _color(1) for d in diff]
            _draw_network(axes[2], names, diff, colors, dscale, title, width)
    if plan.codes is not None and plan.drawn is not None:
        fig.suptitle(
            f"The {len(plan.drawn):,} strongest of {plan.n_connections:,} connections, among "
            f"{len(plan.codes)} of {plan.n_codes} codes (blank: not drawn)",
            fontsize=10,
        )
    _save(fig, target)


# The figures that need only the space, which draw_space draws ahead.
_SPACE_FIGURES = (("space", _space_figure), ("network", _network_figure))


def _shown_conversations(an: Analysis) -> list[int]:
    """The first conversation (id) of each group that has two fitted trajectories."""
    lay = an.layout
    fitted = an.trajectory_fits.fitted
    per_conv = np.bincount(lay.unit_conversation[fitted], minlength=len(an.corpus.conversation_labels))
    shown: list[int] = []
    for g in shown_groups(_group_sizes(an)):
        convs = np.unique(lay.unit_conversation[an.cell_group == g])
        ok = convs[per_conv[convs] >= 2]
        if len(ok):
            shown.append(int(ok[0]))
    return shown


def _group_sizes(an: Analysis) -> list[int]:
    """Units in the space of each group."""
    return [int(n) for n in np.bincount(an.unit_group[an.connected], minlength=len(an.groups))]


def _trajectory_figure(an: Analysis, path: Path) -> None:
    shown = _shown_conversations(an)
    cols = min(len(shown), TRAJECTORY_PANELS_PER_ROW)
    rows = -(-len(shown) // cols)
    width, height = 5.0 * cols, 7.0 * rows
    fig = _figure(width, height, constrained=False)
    # In inches: room for the tick labels and axis label at the left and
    # below each panel, for the title above each conversation, and between
    # the columns for the next one's tick labels and axis label.
    side, below, title, between = 0.8, 0.62, 0.4, 0.85
    box = _margins(width, height, left=side, right=0.2, top=title, bottom=below)
    cell_w = (width * (box["right"] - box["left"]) - (cols - 1) * between) / cols
    cell_h = (height * (box["top"] - box["bottom"]) - (rows - 1) * (below + title)) / rows
    outer = fig.add_gridspec(rows, cols, **box, wspace=between / cell_w, hspace=(below + title) / cell_h)
    for n, conv in enumerate(shown):
        inner = outer[n // cols, n % cols].subgridspec(
            2, 1, height_ratios=[2.2, 1], hspace=below / ((cell_h - below) / 2)
        )
        ax, sp = fig.add_subplot(inner[0]), fig.add_subplot(inner[1])
        ks = sorted(
            (int(k) for k in np.flatnonzero(an.layout.unit_conversation == conv)), key=lambda k: an.unit_label(k)[1]
        )
        conv_name, _, group = an.unit_label(ks[0])
        # Colours by the speaker's place in this conversation: distinct within a panel.
        for i, k in enumerate(ks):
            _, speaker, _ = an.unit_label(k)
            tr = an.trajectory_fits[k]
            if tr.fit is None:
                continue
            color = _color(i)
            t = np.linspace(tr.t[0], tr.t[-1], 100)
            curve = trajectory.eval_curve(tr.fit["coeffs_x"], tr.fit["coeffs_y"], t)
            ax.scatter(tr.points[:, 0], tr.points[:, 1], s=14, color=color, alpha=0.45, linewidths=0)
            ax.plot(
                curve[:, 0],
                curve[:, 1],
                color=color,
                linewidth=2,
                label=f"{_short(speaker, 20)} (degree {tr.fit['degree']})",
            )
            ax.plot(curve[-1, 0], curve[-1, 1], marker="o", color=color, markersize=6)
            ax.plot(curve[0, 0], curve[0, 1], marker="o", markerfacecolor="white", markeredgecolor=color, markersize=6)
            d = trajectory.eval_derivatives(tr.fit["coeffs_x"], tr.fit["coeffs_y"], t)
            sp.plot(t, d["speed"], color=color, linewidth=1.6, label=speaker)
        ax.set_title(f"conversation {_short(conv_name, 24)} ({_short(group, 24)})", fontsize=10)
        # the plane of the first two axes, the second fitted for it at one dimension
        ax.set_xlabel(_axis_label(an.space.model.explained, 0), fontsize=8)
        ax.set_ylabel(_axis_label(an.space.model.explained, 1), fontsize=8)
        ax.legend(fontsize=7, loc="best", title="open dot: start", title_fontsize=7, framealpha=0.85)
        sp.set_xlabel("time in the conversation (0 = first line, 1 = last)", fontsize=8)
        sp.set_ylabel("speed", fontsize=8)
        sp.set_xlim(0, 1)
        sp.set_ylim(bottom=0)
    _save(fig, path)


def _lag_figure(an: Analysis, path: Path) -> None:
    """What the test measures: each pair's asymmetry A(d) at the lags tested,
    over its surrogates' spread at that lag (the statistic is the largest
    |value|), signed so that d < 0 reads "the second speaker follows"."""
    pairs = an.speaker_pairs[:MAX_PAIRS_SHOWN]
    by = "BH" if an.settings.correction == "bh" else "Holm"
    width, height = 7.6, 4.6 + 0.22 * len(pairs)
    legend = 0.17 * len(pairs) + 0.12  # inches below the axes: a line of 8 points for each pair
    fig = _figure(width, height, constrained=False)
    ax = fig.add_subplot(fig.add_gridspec(1, 1, **_margins(width, height, 0.85, 0.2, 0.4, 0.62 + legend))[0])
    for i, p in enumerate(pairs):
        color = _color(i)
        label = f"{_short(p.conversation, 16)}: {_short(p.a, 16)} & {_short(p.b, 16)}: {p.reading(an.settings.max_lag)}"
        if math.isfinite(p.p_adjusted):
            label += f" ({by} {format_p(p.p_adjusted)})"
        d = np.arange(1, len(p.asymmetries) + 1)
        with np.errstate(invalid="ignore", divide="ignore"):
            z = p.asymmetries / p.scales
        # A(d) > 0 (the second follows the first) is drawn at -d, as the best lag is signed.
        x = -d * np.sign(np.where(np.isfinite(z), z, 1.0))
        tested = d <= an.settings.max_lag
        ax.plot(x[tested], np.abs(z[tested]), "o", markersize=5, color=color, label=label)
        ax.plot(x[~tested], np.abs(z[~tested]), "o", markersize=5, markerfacecolor="white", markeredgecolor=color)
        if p.best_lag:
            ax.plot(
                [p.best_lag],
                [p.statistic],
                marker="o",
                markersize=11,
                markerfacecolor="none",
                markeredgecolor=color,
                markeredgewidth=1.8,
            )
    ax.axvline(0, color="0.8", linewidth=0.8, zorder=0)
    ax.set_xlabel("lag d in turns (d < 0: the second speaker follows the first)")
    ax.set_ylabel("asymmetry over its surrogate spread")
    ax.set_title("Who follows whom, the pairs with the smallest p: circles mark each pair's statistic", fontsize=9)
    fig.legend(loc="lower center", bbox_to_anchor=(0.5, 0.0), ncols=1, fontsize=8, frameon=False)
    _save(fig, path)
