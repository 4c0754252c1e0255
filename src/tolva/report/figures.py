"""The report's figures, drawn with matplotlib into PNG files (or bytes).

Every label that comes from the user's data is drawn as text: the callers draw
inside ``rc_context({"text.parse_math": False})``.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np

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
    write_report."""
    import io

    import matplotlib

    out = {}
    with matplotlib.rc_context({"text.parse_math": False}):
        for name, draw in _SPACE_FIGURES:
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


def _space_figure(view: SpaceView, target: Path | BinaryIO) -> None:
    if view.points.shape[1] < 2:
        _line_figure(view, target)
        return
    if len(view.groups) > MANY_GROUPS:
        _many_groups_space_figure(view, target)
        return
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch, Rectangle

    fig = _figure(7.6, 6.6)
    ax = fig.add_subplot()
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
    ax.set_title("Units in the space of their networks (squares: group means)")
    ax.set_aspect("equal", adjustable="datalim")
    fig.legend(handles=handles, loc="outside lower center", ncols=2, fontsize=8, frameon=False)
    _save(fig, target)


def _line_figure(view: SpaceView, target: Path | BinaryIO) -> None:
    """A space of one dimension: each group's units on a line of their own
    (above MANY_GROUPS groups, those of the groups with the most units), its
    mean, confidence interval and outlier interval on it."""
    shown = [view.groups[k] for k in shown_groups([len(view.group_units[g]) for g in view.groups])]
    fig = _figure(7.6, 1.6 + 0.45 * len(shown))
    ax = fig.add_subplot()
    # A fixed spread across each group's line, so that units at one place stay apart.
    jitter = np.random.default_rng(0)
    for row, g in enumerate(shown):
        color = _color(view.groups.index(g)) if len(view.groups) <= MANY_GROUPS else _color(0)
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
    _save(fig, target)


def _many_groups_space_figure(view: SpaceView, target: Path | BinaryIO) -> None:
    """Every unit and every group's mean, without a colour, box or legend
    entry per group: past a dozen groups they no longer tell groups apart."""
    from matplotlib.lines import Line2D

    fig = _figure(7.6, 6.6)
    ax = fig.add_subplot()
    pts = view.points[np.isfinite(view.points[:, 0])]
    ax.scatter(pts[:, 0], pts[:, 1], s=10, color=_color(0), alpha=0.35, linewidths=0)
    means = np.array([view.places.mean_ci[g][:, 0] for g in view.groups])
    ax.scatter(means[:, 0], means[:, 1], s=14, marker="s", color="black", linewidths=0)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(view.explained, 0))
    ax.set_ylabel(_axis_label(view.explained, 1))
    ax.set_title(f"Units in the space of their networks ({len(view.groups):,} groups; squares: their means)")
    ax.set_aspect("equal", adjustable="datalim")
    handles = [
        Line2D([], [], marker="o", color=_color(0), alpha=0.5, linestyle="none", label=f"units ({len(pts):,})"),
        Line2D([], [], marker="s", color="black", linestyle="none", label=f"group means ({len(view.groups):,})"),
    ]
    fig.legend(handles=handles, loc="outside lower center", ncols=2, fontsize=8, frameon=False)
    _save(fig, target)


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
