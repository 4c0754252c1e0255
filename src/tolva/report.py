"""The report folder: figures, tables and one HTML page that ties them together.

Needs matplotlib (``pip install 'tolva[report]'``). The page uses no scripts
and no resources from the network; the figures are PNG files beside it.
"""

from __future__ import annotations

import html
import json
import math
import threading
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np

from _tolva import adjacency, trajectory

from . import _batch
from .errors import InputError
from .io.outfolder import MANIFEST, ReportFolder, located
from .model.following import BLOCK, EDGE, LEAD_LEVEL, STOP_HITS
from .model.groups import MANY_GROUPS, shown_groups
from .settings import Progress, __version__
from .summary import Analysed as Analysis
from .summary import SpaceView, format_p, report_rows, results

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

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
MAX_PAIRS_LISTED = 12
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
LISTED_DIFFERENCES = 10
# Above MANY_GROUPS groups, the figures and the page's tables of groups show the
# MANY_GROUPS with the most units (results.json and the CSV files have all),
# and the page lists the pairwise comparisons with the smallest p.
LISTED_TESTS = 24
TRAJECTORY_PANELS_PER_ROW = 3
LABEL_WIDTH = 14  # characters of a code name per line in a network
LEGEND_NAME = 32  # characters of a name in a legend

FIGURES = {
    "space": "space.png",
    "network": "network.png",
    "trajectories": "trajectories.png",
    "lags": "lags.png",
}
TABLES = {
    "unit_points.csv": "each unit (conversation, speaker, group, lines) and its point (dim1, dim2)",
    "networks.csv": "each unit and its network: one column per connection",
    "loadings.csv": "each connection's weight on the two dimensions",
    "codes.csv": "each code: lines where it occurs, overall and per group; nested codes and duplicates",
    "trajectories.csv": "each unit's fitted path: states, degree, mean speed, median |curvature|",
    "group_tests.csv": "the pairs of groups compared on each dimension",
    "group_omnibus.csv": "above 12 groups, all groups tested at once on each dimension",
    "following.csv": "every pair of speakers of a conversation: best lag, asymmetry, p-values and reading",
    "examples.csv": "with a text column: the example lines of the strongest connections",
}
DATA_FILE = "lines.csv"
# Every name the report may write. What may be replaced is decided by the
# manifest of the folder at hand, not by this list: a file of the analyst's
# can bear any of these names.
REPORT_FILES = {"index.html", "results.json", DATA_FILE, MANIFEST, *FIGURES.values(), *TABLES}


def require_matplotlib(load: bool = True) -> None:
    """Refuses a report without matplotlib. With load=False only looks for it,
    so that the import itself can run beside the analysis (preload)."""
    missing = InputError("the report needs matplotlib: pip install 'tolva[report]'")
    if not load:
        import importlib.util

        try:
            found = importlib.util.find_spec("matplotlib") is not None
        except (ImportError, ValueError):
            found = False
        if not found:
            raise missing
        return
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise missing from None


def preload() -> None:
    """Imports the drawing modules (and pandas) on a thread of their own while
    the analysis runs: they take most of a second, mostly while the analysis's
    kernels leave the interpreter free. A failure here is met again, and
    reported, when the figures are drawn."""

    def load() -> None:
        import importlib

        # Arrow's compute functions first: the reading needs them as soon as
        # the file is read, and they are imported while it is.
        modules = ["matplotlib.backends.backend_agg", "matplotlib.figure", "matplotlib.lines", "matplotlib.patches"]
        try:
            for name in ["pyarrow.compute", *modules, "pandas"]:
                importlib.import_module(name)
        except Exception:
            pass

    threading.Thread(target=load, name="tolva-preload", daemon=True).start()


def write_report(
    an: Analysis,
    out: Path,
    title: str,
    command: str | None = None,
    progress: Progress | None = None,
    data: pd.DataFrame | None = None,
    drawn: Mapping[str, bytes] | None = None,
    folder: ReportFolder | None = None,
) -> Path:
    """Writes the report into the folder `out` and returns the page's path.

    The report is built in a new folder beside `out` and swapped into place at
    the end, so `out` holds either the earlier report or the new one, never a
    mix. A folder holding anything but an earlier report, unchanged, is
    refused (see outfolder). `folder`: the ReportFolder for `out`, made before
    the analysis so that its checks come first; it is closed on return.
    `drawn`: figures already drawn (draw_space), by name, as PNG bytes."""
    require_matplotlib()
    report = progress or (lambda step, done, total: None)
    if folder is None:
        folder = ReportFolder(out)
    elif located(out) != folder.out:
        folder.close()
        raise ValueError(f"write_report: out {out} is not the folder's {folder.out}")
    with folder:
        _write_into(an, folder.build, title, command, report, data, drawn or {})
        folder.write_manifest()
        return folder.commit() / "index.html"


def _write_csv(table: pd.DataFrame, path: Path) -> None:
    """A table as CSV, numbers written to full precision (Arrow's writer: many
    times quicker than pandas' on wide tables of floats)."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped,unused-ignore]

    pacsv.write_csv(pa.Table.from_pandas(table, preserve_index=False), path)


def _write_networks(an: Analysis, path: Path, rows: int | None = None) -> None:
    """The units and their networks as CSV, a run of units at a time (the whole
    table is as large as the networks again), whole-number columns (every
    unweighted network) written as integers.

    Arrow writes the header and each run's unit columns (it knows CSV's
    quoting); the numbers, tens of millions of cells, are formatted by
    `_batch.csv_rows`, many times quicker and without holding the interpreter,
    so that the figures are drawn meanwhile. A run whose labels hold a line
    break (quoted, so not one line a unit) is written by Arrow alone."""
    import io

    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped,unused-ignore]

    values = an.networks.to_numpy()
    names = [str(c) for c in an.networks.columns]
    rows = rows or report_rows(values.shape[1])
    whole = np.ones(values.shape[1], dtype=bool)
    # Unweighted networks count connections (each line's is 0 or 1): whole
    # numbers by construction, and not worth a pass over the table to find so.
    for lo in range(0, len(values) if an.settings.weighted else 0, rows):
        block = values[lo : lo + rows]
        whole &= np.all(block == np.round(block), axis=0) & np.all(np.abs(block) < 2.0**53, axis=0)
    whole_flags = whole.astype(np.uint8)
    plain = pacsv.WriteOptions(include_header=False)
    with path.open("wb") as f:
        for lo in range(0, max(len(values), 1), rows):
            units = pa.Table.from_pandas(an.units.iloc[lo : lo + rows], preserve_index=False)
            block = values[lo : lo + rows]
            if lo == 0:
                header = io.BytesIO()
                pacsv.write_csv(_with_columns(units.slice(0, 0), block[:0], whole, names), header)
                f.write(header.getvalue())
            prefix = io.BytesIO()
            pacsv.write_csv(units, prefix, plain)
            text = prefix.getvalue()
            if text.count(b"\n") == len(block):
                f.write(_batch.csv_rows(text, block, whole_flags))
            else:
                table = _with_columns(units, block, whole, names)
                pacsv.write_csv(table, f, plain)  # type: ignore[arg-type,unused-ignore]


def _with_columns(units: pa.Table, block: np.ndarray, whole: np.ndarray, names: list[str]) -> pa.Table:
    """The unit columns and the networks' columns of a run of units, as one table."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    # One table made at once: appending a column copies the schema, which made
    # the header alone quadratic in the connections (6 s at 100 codes).
    arrays = list(units.columns)
    for j in range(len(names)):
        col = np.ascontiguousarray(block[:, j])
        arrays.append(pa.array(col.astype(np.int64) if whole[j] else col))
    return pa.Table.from_arrays(arrays, names=[*units.column_names, *names])


def check_out(out: Path, inputs: Sequence[Path | str] = ()) -> None:
    """Makes every check of ReportFolder(out, inputs) and lets the folder go:
    a refusal before minutes of work, for a caller that cannot hold the folder
    through the analysis."""
    ReportFolder(out, inputs).close()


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


def _write_into(
    an: Analysis,
    out: Path,
    title: str,
    command: str | None,
    report: Progress,
    data: pd.DataFrame | None,
    drawn: Mapping[str, bytes],
) -> None:
    res = results(an)
    drawers: list[tuple[str, Callable[[], object]]] = []
    view = an.space_view()
    for name, draw_view in _SPACE_FIGURES:
        path = out / FIGURES[name]
        if name in drawn:
            drawers.append((name, partial(path.write_bytes, drawn[name])))
        else:
            drawers.append((name, partial(draw_view, view, path)))
    # Figures with nothing to show are left out; the page says why instead.
    if _shown_conversations(an):
        drawers.append(("trajectories", partial(_trajectory_figure, an, out / FIGURES["trajectories"])))
    if an.speaker_pairs:
        drawers.append(("lags", partial(_lag_figure, an, out / FIGURES["lags"])))
    import matplotlib

    def write_tables() -> None:
        tables = {
            "unit_points.csv": an.units.join(an.points),
            "loadings.csv": an.loadings,
            "codes.csv": an.codes,
            "trajectories.csv": an.trajectories,
            "group_tests.csv": an.group_tests,
            # Written at any count of groups (its header alone up to 12), so the folder's files do not vary.
            "group_omnibus.csv": an.group_omnibus,
            "following.csv": an.following,
        }
        if an.corpus.has_text:
            tables["examples.csv"] = an.examples
        for name, table in tables.items():
            _write_csv(table.reset_index() if name in ("loadings.csv", "codes.csv") else table, out / name)
        _write_networks(an, out / "networks.csv")
        if data is not None:
            _write_csv(data, out / DATA_FILE)

    # The tables are written beside the drawing: networks.csv, much the
    # largest, has its numbers formatted without the interpreter, which the
    # figures have meanwhile.
    with ThreadPoolExecutor(1, thread_name_prefix="tolva-tables") as side:
        written = side.submit(write_tables)
        # Labels come from the user's data: a "$" in a code or speaker name is text.
        with matplotlib.rc_context({"text.parse_math": False}):
            for i, (_, draw) in enumerate(drawers):
                draw()
                report("figures", i + 1, len(drawers))
        report("tables", 0, 1)
        written.result()
        report("tables", 1, 1)
    made = {name for name, _ in drawers}
    (out / "results.json").write_text(json.dumps(res, indent=1) + "\n", encoding="utf-8")
    page = out / "index.html"
    page.write_text(_page(an, res, title, command, data is not None, made), encoding="utf-8")


# --- figures ---------------------------------------------------------------------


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
    handles.append(Patch(facecolor="0.6", alpha=0.5, edgecolor="0.3", label="95% confidence interval of the mean"))
    handles.append(Patch(fill=False, edgecolor="0.3", linestyle="--", label="outlier interval: mean ± 1.5 IQR"))
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(view.explained, 0))
    ax.set_ylabel(_axis_label(view.explained, 1))
    ax.set_title("Units in the space of their networks (squares: group means)")
    ax.set_aspect("equal", adjustable="datalim")
    fig.legend(handles=handles, loc="outside lower center", ncols=2, fontsize=8, frameon=False)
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
    idx = adjacency.connection_indices(n)
    shown = _strongest(weights) if scale > 0 else np.array([], dtype=np.intp)
    for c in shown[::-1]:  # the strongest on top
        w = weights[c]
        i, j = idx[0, c], idx[1, c]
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
    idx = adjacency.connection_indices(n)
    m = np.full((n, n), np.nan)
    m[idx[1], idx[0]] = weights  # lower triangle: row after column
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
        idx = adjacency.connection_indices(self.n_codes)
        lookup = np.full((self.n_codes, self.n_codes), -1, dtype=np.int64)
        lookup[idx[0], idx[1]] = np.arange(idx.shape[1])
        sub = adjacency.connection_indices(len(self.codes))
        ids = lookup[self.codes[sub[0]], self.codes[sub[1]]]
        return np.where(np.isin(ids, self.drawn), w[ids], np.nan)


def _strongest_connections(panels: list[np.ndarray], n_codes: int) -> tuple[np.ndarray, np.ndarray]:
    """The connections strongest in any panel, strongest first, as long as
    they involve at most SHOWN_CODES codes: the codes (ids, ascending) and the
    connections (ids)."""
    strength = np.max(np.abs(np.vstack(panels)), axis=0)
    strength[~np.isfinite(strength)] = 0
    order = np.argsort(-strength, kind="stable")
    order = order[strength[order] > 0]
    idx = adjacency.connection_indices(n_codes)
    codes: set[int] = set()
    drawn: list[int] = []
    for c in order:
        new = {int(idx[0, c]), int(idx[1, c])} - codes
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
        convs = np.unique(lay.unit_conversation[an.unit_group == g])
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
        ax.set_xlabel(_axis_label(an.space.explained, 0), fontsize=8)
        ax.set_ylabel(_axis_label(an.space.explained, 1), fontsize=8)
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


# --- the page ------------------------------------------------------------------------

STYLE = """
body { font-family: -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; color: #222;
       max-width: 1080px; margin: 2em auto; padding: 0 1.5em; line-height: 1.45; }
h1 { font-size: 1.7em; margin-bottom: 0.1em; }
h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #ddd; padding-bottom: 0.2em; }
.lead { color: #555; margin-top: 0; }
.facts { display: flex; flex-wrap: wrap; gap: 0.8em; margin: 1.2em 0; }
.fact { background: #f4f6f8; border-radius: 6px; padding: 0.5em 0.9em; }
.fact b { display: block; font-size: 1.3em; }
figure { margin: 1em 0; }
figure img { max-width: 100%; border: 1px solid #e4e4e4; }
figcaption { color: #555; font-size: 0.92em; margin-top: 0.3em; }
table { border-collapse: collapse; margin: 0.8em 0; font-size: 0.92em; }
th, td { padding: 0.3em 0.75em; border-bottom: 1px solid #e4e4e4; text-align: right; }
th { background: #f4f6f8; }
td.text, th.text { text-align: left; }
td { white-space: nowrap; }
td.text { white-space: normal; }
code { background: #f4f6f8; padding: 0.05em 0.3em; border-radius: 3px; }
.note { color: #555; font-size: 0.92em; }
footer { margin-top: 3em; color: #777; font-size: 0.85em; }
.warnings { background: #fff4e0; border: 1px solid #e0b050; border-radius: 6px;
            padding: 0.5em 1em; margin: 1em 0; }
.warnings ul { margin: 0.3em 0; }
h3 { font-size: 1.02em; margin: 1.4em 0 0.3em; }
p.where { margin: 0.6em 0 0.1em; font-size: 0.92em; }
table.window { margin-top: 0.2em; }
table.window td.text { white-space: normal; max-width: 46em; }
tr.here td { font-weight: bold; background: #fff8e6; }
"""


def _e(x: object) -> str:
    return html.escape(str(x), quote=True)


def _fmt(x: Any, digits: int = 3) -> str:
    if x is None:
        return "–"
    x = float(x)
    if math.isnan(x):
        return "–"
    if math.isinf(x):
        return "∞" if x > 0 else "−∞"
    return f"{x:.{digits}f}".replace("-", "−")


def _p(x: Any) -> str:
    if x is None or not math.isfinite(float(x)):
        return "–"
    return format_p(x).removeprefix("p = ")


def _table(header: list[str], rows: list[list[str]], text_cols: int = 1, empty: str = "none") -> str:
    """A table of the given rows (cells already HTML), or one row saying `empty`."""

    def cell(tag: str, i: int, v: str) -> str:
        cls = ' class="text"' if i < text_cols else ""
        return f"<{tag}{cls}>{v}</{tag}>"

    head = "".join(cell("th", i, _e(h)) for i, h in enumerate(header))
    body = "".join("<tr>" + "".join(cell("td", i, v) for i, v in enumerate(r)) + "</tr>" for r in rows)
    if not rows:
        body = f'<tr><td class="text" colspan="{len(header)}">{_e(empty)}</td></tr>'
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


def _figure_html(name: str, alt: str, caption: str) -> str:
    return f'<figure><img src="{FIGURES[name]}" alt="{_e(alt)}"><figcaption>{caption}</figcaption></figure>'


def _distance_sample(res: dict[str, Any]) -> str:
    d = res["dist_dist_correlation_units"]
    if not d["sampled"]:
        return ""
    return (
        f", over a random sample of {d['compared']:,} of the {d['in_space']:,} units in the space "
        f"(seed {d['seed']}): its cost grows with the square of the units"
    )


def _higher(row: dict[str, Any]) -> str:
    m1, m2 = row["mean_1"], row["mean_2"]
    if m1 is None or m2 is None or m1 == m2:
        return "–"
    return str(row["group_1"] if m1 > m2 else row["group_2"])


def _code_table(an: Analysis, shown: list[str]) -> str:
    codes = an.codes
    total = len(an.corpus)
    groups = [f"lines in {g}" for g in shown if f"lines in {g}" in codes.columns]
    rows = []
    for name, r in codes.iterrows():
        state = (
            "kept"
            if r["kept"]
            else (
                "duplicate, set aside"
                if r["duplicate_of"] is not None
                else "never occurs"
                if r["lines"] == 0
                else "set aside"
            )
        )
        rows.append(
            [_e(name), _e(state), f"{int(r['lines']):,}", f"{100 * r['lines'] / total:.1f}%"]
            + [f"{int(r[g]):,}" for g in groups]
        )
    where = (
        "in each group"
        if len(shown) == len(an.groups)
        else f"in the {len(shown)} groups with the most units (codes.csv has every group)"
    )
    return f"<p>How often each code occurs: lines that carry it, overall and {where}.</p>" + _table(
        ["code", "status", "lines", "share of lines"] + [g.removeprefix("lines in ") for g in groups],
        rows,
        text_cols=2,
    )


def _omnibus_html(res: dict[str, Any]) -> str:
    """All groups at once, on each dimension (above MANY_GROUPS groups)."""
    rows = res.get("group_omnibus") or []
    if not rows:
        return ""
    return (
        f"<p>With {rows[0]['groups']:,} groups, each dimension is first tested over all groups at "
        "once: Welch's F test of the group means (each group weighted by its own variance, "
        "so the groups need not share one; a group without spread leaves it undefined) and "
        "the Kruskal–Wallis test of the units' ranks (ties averaged, chi-square "
        "approximation). The Holm columns adjust each test's p-values over the two "
        "dimensions. group_omnibus.csv has this table.</p>"
        + _table(
            ["dimension", "groups", "units", "Welch F", "df", "p (F)", "Holm p (F)", "H", "df", "p (H)", "Holm p (H)"],
            [
                [
                    str(o["dimension"]),
                    f"{o['groups']:,}",
                    f"{o['units']:,}",
                    _fmt(o["F"], 2),
                    f"{_fmt(o['df1'], 0)}, {_fmt(o['df2'], 1)}",
                    _p(o["p_F"]),
                    _p(o["p_F_holm"]),
                    _fmt(o["H"], 2),
                    _fmt(o["df_H"], 0),
                    _p(o["p_H"]),
                    _p(o["p_H_holm"]),
                ]
                for o in rows
            ],
        )
    )


def _pairs_html(res: dict[str, Any], n_groups: int) -> str:
    tests = res["group_tests"]
    every = n_groups * (n_groups - 1) // 2
    if not tests:
        return (
            f'<p class="note">No pair of groups is compared: of {n_groups:,} groups there are {every:,} pairs. '
            "Name the pairs to compare with <code>pairs=</code> (<code>--pair A B</code> on the command "
            'line), or all of them with <code>pairs="all"</code> (<code>--pairs all</code>).</p>'
        )
    pairs = len(tests) // 2  # two dimensions a pair
    which = "each pair of groups" if pairs == every else f"the {pairs:,} pairs of groups asked for"
    listed = tests
    note = ""
    if len(tests) > LISTED_TESTS and n_groups > MANY_GROUPS:
        listed = sorted(tests, key=lambda s: math.inf if s["p_t_holm"] is None else s["p_t_holm"])[:LISTED_TESTS]
        note = (
            f'<p class="note">The {LISTED_TESTS} rows with the smallest Holm p (t) are listed, of '
            f"{len(tests):,}; group_tests.csv has all.</p>"
        )
    rows = [
        [
            _e(s["group_1"]),
            _e(s["group_2"]),
            str(s["dimension"]),
            _e(_higher(s)),
            _fmt(s["mean_1"]),
            _fmt(s["mean_2"]),
            _fmt(s["t"], 2),
            _fmt(s["df"], 1),
            _p(s["p_t"]),
            _p(s["p_t_holm"]),
            _fmt(s["cohens_d"], 2),
            _fmt(s["U"], 0),
            _p(s["p_u"]),
            _p(s["p_u_holm"]),
            _fmt(s["effect_r"], 2),
        ]
        for s in listed
    ]
    return (
        f"<p><code>modeling.group_stats</code> compares {which} on each dimension "
        "with Welch's t-test and the Wilcoxon rank-sum test (normal approximation); Cohen's d "
        "and the rank-biserial r give the size of the difference. The Holm columns adjust "
        "the p-values over all rows of the table (here "
        f"{len(tests)} rows). A positive t or d means that group 1 lies "
        "higher on the dimension than group 2; <b>r has the opposite sign</b>: it is negative "
        "when group 1 lies higher (the column <em>higher</em> names the group in words). "
        "p-values below 0.001 are shown as &lt; 0.001.</p>"
        + _table(
            [
                "group 1",
                "group 2",
                "dimension",
                "higher",
                "mean 1",
                "mean 2",
                "t",
                "df",
                "p (t)",
                "Holm p (t)",
                "Cohen's d",
                "U",
                "p (U)",
                "Holm p (U)",
                "r",
            ],
            rows,
            text_cols=2,
        )
        + note
    )


def _differences_html(an: Analysis) -> str:
    """The connections whose mean weight differs most between the groups: the
    page's account of every connection when the figure draws only some."""
    nets = np.vstack([an.places.networks[g] for g in an.groups])
    if len(an.groups) < 2:
        return ""
    hi, lo = np.nanargmax(nets, axis=0), np.nanargmin(nets, axis=0)
    cols = np.arange(nets.shape[1])
    spread = nets[hi, cols] - nets[lo, cols]
    order = np.argsort(-spread, kind="stable")[:LISTED_DIFFERENCES]
    rows = [
        [
            _e(an.connection_names[c]),
            _e(an.groups[hi[c]]),
            _fmt(nets[hi[c], c], 3),
            _e(an.groups[lo[c]]),
            _fmt(nets[lo[c], c], 3),
            _fmt(spread[c], 3),
        ]
        for c in order
    ]
    return (
        f"<p>The {len(rows)} connections whose mean normalised weight differs most between the groups "
        "(networks.csv has every unit's weights).</p>"
        + _table(
            ["connection", "highest in", "weight", "lowest in", "weight", "difference"],
            rows,
            text_cols=1,
        )
    )


def _loadings_html(an: Analysis, top: int = 6) -> str:
    """The connections that weigh most on each dimension, with their sign."""
    rows = []
    for d, col in enumerate(["dim1", "dim2"]):
        w = an.loadings[col]
        for name in w.abs().sort_values(ascending=False, kind="stable").index[:top]:
            end = "positive" if w[name] > 0 else "negative"
            rows.append([str(d + 1), _e(name), _fmt(w[name], 3), end])
    return (
        "<p>The connections that weigh most on each dimension (loadings.csv has all). A unit "
        "lies towards a dimension's positive end when its network has more of the "
        "connections with a positive loading, and towards the negative end with more of "
        "those with a negative one.</p>"
        + _table(["dimension", "connection", "loading", "end of the dimension"], rows, text_cols=2)
    )


def _examples_html(an: Analysis) -> str:
    ex = an.examples
    parts = [
        "<h2>7. The lines behind the connections</h2>",
        "<p>For the connections that weigh most on each dimension and the strongest "
        "connection of each group, a few lines where the connection is made, from "
        "different conversations, each with its window: the line (in bold) and the "
        f"lines before it that it connects with (a window of {an.settings.window}).</p>",
    ]
    if ex.empty:
        parts.append('<p class="note">No line makes these connections.</p>')
        return "".join(parts)
    for (conn, why), rows in ex.groupby(["connection", "shown_for"], sort=False):
        weight = float(rows["weight"].iloc[0])
        label = "loading" if str(why).startswith("dimension") else "mean weight"
        parts.append(f'<h3>{_e(conn)} <span class="note">({_e(why)}; {label} {_fmt(weight, 3)})</span></h3>')
        for _, r in rows.iterrows():
            window = an.window_lines(str(r["conversation"]), int(r["window_first_turn"]), int(r["turn"]))
            body = []
            for turn, speaker, text in window:
                here = ' class="here"' if turn == r["turn"] else ""
                body.append(
                    f'<tr{here}><td>{turn}</td><td class="text">{_e(speaker)}</td><td class="text">{_e(text)}</td></tr>'
                )
            parts.append(
                f'<p class="where">conversation <b>{_e(r["conversation"])}</b>, '
                f"turn {int(r['turn'])}</p>"
                '<table class="window"><thead><tr><th>turn</th>'
                '<th class="text">speaker</th><th class="text">text</th></tr>'
                "</thead><tbody>" + "".join(body) + "</tbody></table>"
            )
    return "".join(parts)


def _page(an: Analysis, res: dict[str, Any], title: str, command: str | None, with_data: bool, made: set[str]) -> str:
    with_text = an.corpus.has_text
    names = an.corpus.code_names
    st = an.settings
    parts: list[str] = []
    add = parts.append
    add(
        f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
        f'<meta name="viewport" content="width=device-width, initial-scale=1">'
        f"<title>{_e(title)}</title><style>{STYLE}</style></head><body>"
    )
    add(f"<h1>{_e(title)}</h1>")
    made_by = f"<code>{_e(command)}</code>" if command else "<code>tolva.analyze</code>"
    add(f'<p class="lead">Made by {made_by} with tolva {_e(__version__)}.</p>')
    if an.warnings:
        add(
            '<div class="warnings"><b>Warnings</b><ul>'
            + "".join(f"<li>{_e(w)}</li>" for w in an.warnings)
            + "</ul></div>"
        )

    shown = [an.groups[k] for k in shown_groups(_group_sizes(an))]
    fewer = len(shown) < len(an.groups)
    if an.corpus.has_groups and fewer:
        groups = (
            f"The {len(an.groups):,} groups include "
            + ", ".join(f"<b>{_e(g)}</b>" for g in an.groups[:MANY_GROUPS])
            + f" and {len(an.groups) - MANY_GROUPS:,} more. The figures and the tables of groups "
            f"below show the {len(shown)} groups with the most units; results.json and the CSV "
            "files have every group."
        )
    elif an.corpus.has_groups:
        groups = "The groups are " + ", ".join(f"<b>{_e(g)}</b>" for g in an.groups) + "."
    else:
        groups = "All units form one group (no group column was given)."
    add(
        '<div class="facts">'
        + "".join(
            f'<div class="fact"><b>{v}</b>{_e(k)}</div>'
            for k, v in [
                ("lines", res["lines"]),
                ("conversations", res["conversations"]),
                ("units (speakers in conversations)", res["units"]),
                ("codes", len(names)),
                ("connections", len(an.connection_names)),
                ("groups", len(an.groups)),
            ]
        )
        + "</div>"
    )
    add(
        f"<p>{groups} A unit is one speaker in one conversation; a line's turn is its position "
        "in its conversation. The steps below run in this order; each one names the tolva "
        "function that does it.</p>"
    )

    # 1. codes
    add("<h2>1. The codes: nested codes and duplicates</h2>")
    add(
        "<p>Before any network is built, <code>nesting.nesting_candidates</code> looks at which "
        "codes occur on which lines. A code is <em>nested</em> in another when at least 95% of its "
        "lines (and at least 5) also carry the other; two codes are <em>duplicates</em> when they "
        "occur on exactly the same lines. A duplicate only copies another code's connections, so "
        "it is set aside, as is a code that never occurs; nested codes stay in, but their "
        "connection to the parent code is there by construction.</p>"
    )
    lines_with = an.codes["lines"]
    rows = [[_e(n["code"]), "nested in", _e(n["in"]), str(n["lines"]), _fmt(n["share"], 3)] for n in res["nested"]]
    rows += [
        [_e(b), "duplicate of (set aside)", _e(a), str(int(lines_with[b])), _fmt(1.0, 3)] for a, b in res["duplicates"]
    ]
    add(
        _table(
            ["code", "relation", "other code", "lines with the code", "share also with the other"],
            rows,
            text_cols=3,
            empty="No code is nested in another, and no two are duplicates.",
        )
    )
    add(_code_table(an, shown))

    # 2. networks
    add("<h2>2. Windows, connections and unit networks</h2>")
    kind = (
        "code values are multiplied"
        if st.weighted
        else "a code counts once per line and each connection at most once per line"
    )
    span = (
        "the line alone"
        if st.window == 1
        else f"the {st.window} lines ending with it in the same conversation (fewer at a "
        "conversation's start; <code>door.lookback_block</code> with the conversations as "
        "segments)"
    )
    add(
        f"<p>Each line is read in its window: {span}. A line connects two codes when one of "
        "them is on the line and the other on it or on an earlier line of its window; "
        f"{kind}. {len(an.connection_names)} connections exist among the "
        f"{len(an.kept_names)} codes kept. Summing a unit's lines gives its network, which "
        "<code>normalization.normalize_networks</code> scales to length 1 so that talkative "
        "speakers do not dominate.</p>"
    )
    plan = NetworkPlan(an.space_view())
    of_groups = f" of the {len(shown)} groups with the most units" if fewer else " of each group"
    if plan.codes is not None and plan.drawn is not None:
        cap = (
            f"The strongest connections only: with {len(an.kept_names)} codes, each panel shows the "
            f"{len(plan.drawn):,} strongest of the {len(an.connection_names):,} connections (strongest in any "
            f"group), which involve {len(plan.codes)} codes; blank cells are connections not drawn. "
            f"Mean normalised connection weights{of_groups}, one cell per pair of codes (darker: stronger); "
            "loadings.csv and networks.csv have every connection."
        )
        if len(an.groups) == 2:
            cap += " Last panel: the difference; red cells are stronger in the first group, blue ones in the second."
    elif len(an.kept_names) > CIRCLE_MAX_CODES:
        cap = f"Mean normalised connection weights{of_groups}, one cell per pair of codes (darker: stronger)."
        if len(an.groups) == 2:
            cap += " Last panel: the difference; red cells are stronger in the first group, blue ones in the second."
    else:
        cap = f"Mean normalised connection weights{of_groups} (line width)."
        if len(an.connection_names) > DRAWN_EDGES:
            cap += (
                f" Of the {len(an.connection_names)} connections, each panel draws its "
                f"{DRAWN_EDGES} strongest; loadings.csv and networks.csv have all."
            )
        if len(an.groups) == 2:
            cap += " Last panel: the difference; an edge in the colour of a group is stronger in that group."
    add(_figure_html("network", "network diagrams of mean connection weights", _e(cap)))
    if plan.codes is not None:
        add(_differences_html(an))

    # 3. space
    add("<h2>3. A space of the units</h2>")
    ev = res["explained_variance"]
    add(
        f"<p>The networks are centred (each connection's mean subtracted) and projected on "
        f"their two leading right singular vectors (NumPy), the two dimensions that carry the "
        f"most variance: "
        f"{_fmt(100 * (ev[0] or 0), 0)}% and {_fmt(100 * (ev[1] or 0), 0)}%. "
        f"The plane keeps the distance structure of the networks with a correlation of "
        f"<b>{_fmt(res['dist_dist_correlation'], 2)}</b> "
        "(<code>trajectory.dist_dist_correlation</code>: pairwise distances in the plane against "
        f"those between the networks{_distance_sample(res)}). For each group, <code>modeling.mean_ci</code> gives the 95% "
        "confidence interval of the mean (filled box) and <code>modeling.outlier_ci</code> an "
        "outlier interval of ±1.5 interquartile ranges, drawn around the mean (dashed box).</p>"
    )
    if not an.connected.all():
        add(
            f'<p class="note">{int((~an.connected).sum())} unit(s) without any connection '
            "are left out of the space (results.json lists them).</p>"
        )
    add(
        _figure_html(
            "space",
            "unit points with confidence and outlier boxes per group",
            "Each dot is a unit; squares mark the group means"
            + (" (without intervals, which would hide each other; results.json has them)." if fewer else "."),
        )
    )
    rows = []
    for g in shown:
        gr = res["groups"][g]
        for d in range(2):
            rows.append(
                [
                    _e(g),
                    str(d + 1),
                    str(gr["units"]),
                    _fmt(gr["mean"][d]),
                    f"{_fmt(gr['ci'][d][0])} … {_fmt(gr['ci'][d][1])}",
                    f"±{_fmt(gr['outlier'][d][1])}",
                ]
            )
    add(
        _table(
            ["group", "dimension", "units", "mean", "95% confidence interval", "outlier interval"], rows, text_cols=1
        )
    )
    add(_loadings_html(an))

    # 4. group comparison
    if res["group_tests"] or res.get("group_omnibus"):
        add("<h2>4. The groups compared</h2>")
        add(_omnibus_html(res))
        add(_pairs_html(res, len(an.groups)))
    else:
        add(
            '<h2>4. Group comparison</h2><p class="note">No group column was given, or it '
            "names one group only, so there is nothing to compare.</p>"
        )

    # 5. trajectories
    add("<h2>5. Speakers' trajectories</h2>")
    add(
        f"<p>A speaker's state after each of their lines is the exponential moving average of "
        f"the windowed connections of their own lines (<code>door.ema_block</code>, weight "
        f"{st.alpha:g} for the newest line, restarted for every unit), normalised and placed in "
        f"the plane above. <code>trajectory.fit_poly</code> fits a polynomial path of degree up "
        f"to {st.max_degree} through these points over the time of the conversation (turns "
        "scaled to 0 … 1; degree chosen by leave-one-out error), and "
        "<code>trajectory.eval_derivatives</code> gives its speed and curvature. "
        + (
            "The figure shows the first conversation of each group.</p>"
            if not fewer
            else f"The figure shows the first conversation of each of the {len(shown)} groups with the most units.</p>"
        )
    )
    if "trajectories" in made:
        add(
            _figure_html(
                "trajectories",
                "speakers' fitted trajectories and their speed",
                "Top: each speaker's states (dots) and fitted path (line) from the open "
                "dot to the filled one. Bottom: speed along the fitted path.",
            )
        )
    else:
        add(
            '<p class="note">No conversation has two speakers with three states or more, '
            "so there is no path to show.</p>"
        )
    rows = []
    for g in shown:
        tr = res["trajectories"][g]
        rows.append(
            [_e(g), str(tr["fitted"]), _fmt(tr["mean_degree"], 2), _fmt(tr["mean_speed"]), _fmt(tr["median_curvature"])]
        )
    add(_table(["group", "trajectories fitted", "mean degree", "mean speed", "median |curvature|"], rows))
    skipped = int(np.sum(~an.trajectory_fits.fitted))
    if skipped:
        add(f'<p class="note">{skipped} unit(s) with fewer than three states are not fitted.</p>')

    # 6. following
    add("<h2>6. Who follows whom</h2>")
    by = "Benjamini–Hochberg" if st.correction == "bh" else "Holm"
    cap = "as many as the number of pairs needs" if st.surrogates is None else f"at most {st.surrogates:,}"
    add(
        "<p>A pair is two speakers of one conversation. Each line's vector is its connections over its "
        "window, scaled to length 1. At a lag of d turns each line of the second speaker is paired with the "
        "first speaker's latest line at least d turns earlier, and the other way round; the asymmetry "
        "A(d) is the mean distance of the first speaker's lines from the second's earlier lines minus the "
        "mean distance of the second's from the first's. It is positive when the second speaker's lines "
        "lie closer to what the first just said than the reverse: the second follows the first "
        "(shown as a negative lag). "
        f"Surrogates shuffle one speaker's lines among their own, within blocks of {BLOCK} of their "
        "consecutive lines, and form the windows again, so that the window's overlap and slow drift stay. "
        "Each lag is scaled by the spread of its surrogates; the statistic is the largest scaled "
        f"|A(d)| over the lags tested, 1 … {st.max_lag} (--max-lag). Surrogates are drawn until {STOP_HITS} reach the statistic ({cap} per "
        f"pair), seed {st.seed}; p is {STOP_HITS} over the surrogates drawn, or (1 + those reaching it) "
        f"over (1 + all drawn). {by}'s method adjusts p over all pairs, and a lead is stated only when "
        f"the adjusted p is below {LEAD_LEVEL:g}; with more than one lag tested, a stated lead at the largest adds "
        f"“{_e(EDGE)}”. <em>paths</em> is the distance between the two fitted paths per unit "
        "of time over the time both speak; following.csv adds the Holm and Benjamini–Hochberg p-values "
        "and the follower's path distance from the leader's, unshifted and shifted by the best lag.</p>"
    )
    if "lags" in made:
        add(
            _figure_html(
                "lags",
                "asymmetry of the pairs at each lag",
                "Each lag's asymmetry over its surrogate spread, at the side of whoever follows (open dots: "
                f"lags beyond --max-lag {st.max_lag}, drawn but not tested); circles mark each pair's statistic.",
            )
        )
    adjusted = "p_bh" if st.correction == "bh" else "p_holm"
    rows = []
    for p in res["following"][:MAX_PAIRS_LISTED]:
        rows.append(
            [
                _e(p["conversation"]),
                f"{_e(p['speaker_1'])} &amp; {_e(p['speaker_2'])}",
                _e(p["reading"]),
                str(p["best_lag"]).replace("-", "−"),
                _fmt(p["asymmetry"], 3),
                _fmt(p["statistic"], 2),
                _p(p["p_value"]),
                _p(p[adjusted]),
                f"{p['surrogates']:,}",
                _fmt(p["path_distance"]),
            ]
        )
    add(
        _table(
            [
                "conversation",
                "pair",
                "reading",
                "best lag",
                "asymmetry",
                "statistic",
                "p",
                "BH p" if st.correction == "bh" else "Holm p",
                "surrogates",
                "paths",
            ],
            rows,
            text_cols=3,
            empty="No two speakers of one conversation have fitted trajectories.",
        )
    )
    if len(res["following"]) > MAX_PAIRS_LISTED:
        add(
            f'<p class="note">The {MAX_PAIRS_LISTED} pairs with the smallest p are listed, '
            f"of {len(res['following'])}; following.csv has all.</p>"
        )

    if with_text:
        add(_examples_html(an))

    files = (
        ["<code>index.html</code>", "the figures"]
        + [f"<code>{name}</code> ({_e(what)})" for name, what in TABLES.items() if name != "examples.csv" or with_text]
        + ["<code>results.json</code> (every number on this page)"]
    )
    if with_data:
        files.append(f"the analysed lines, <code>{DATA_FILE}</code>")
    add("<footer>Files in this folder: " + ", ".join(files) + ".</footer>")
    add("</body></html>\n")
    return "".join(parts)
