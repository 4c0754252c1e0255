"""The report folder: figures, tables and one HTML page that ties them together.

Needs matplotlib (``pip install 'tolva[report]'``). The page uses no scripts
and no resources from the network; the figures are PNG files beside it.
"""

from __future__ import annotations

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
from .model.groups import CONF_LEVEL, IQR_FACTOR, MANY_GROUPS, shown_groups
from .model.trajectories import MIN_STATES
from .render import MINUS, number, percent, plain, render
from .settings import NESTING_MIN_LINES, NESTING_THRESHOLD, Progress, __version__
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
    "group_omnibus.csv": f"above {MANY_GROUPS} groups, all groups tested at once on each dimension",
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
# The page's prose and markup are in templates/report.html.j2; here, the values
# it states, formatted as text (the template's engine escapes them).


# The smallest p that format_p writes as a number: asked of format_p itself,
# so that the page's account of it cannot drift from what it prints.
P_FLOOR = float(format_p(0.0).removeprefix("p < "))


def _p(x: Any) -> str:
    if x is None or not math.isfinite(float(x)):
        return "–"
    return format_p(x).removeprefix("p = ")


def _higher(row: dict[str, Any]) -> str:
    m1, m2 = row["mean_1"], row["mean_2"]
    if m1 is None or m2 is None or m1 == m2:
        return "–"
    return str(row["group_1"] if m1 > m2 else row["group_2"])


def _code_rows(an: Analysis, shown: list[str]) -> tuple[list[str], list[list[str]]]:
    """The groups' columns of the table of codes, and its rows."""
    codes = an.codes
    total = len(an.corpus)
    groups = [f"lines in {g}" for g in shown if f"lines in {g}" in codes.columns]
    rows = []
    for name, r in codes.iterrows():
        if r["kept"]:
            state = "kept"
        elif r["duplicate_of"] is not None:
            state = "duplicate, set aside"
        else:
            state = "never occurs" if r["lines"] == 0 else "set aside"
        rows.append(
            [str(name), state, f"{int(r['lines']):,}", f"{100 * r['lines'] / total:.1f}%"]
            + [f"{int(r[g]):,}" for g in groups]
        )
    return [g.removeprefix("lines in ") for g in groups], rows


def _omnibus_rows(res: dict[str, Any]) -> list[list[str]]:
    """All groups at once, on each dimension (above MANY_GROUPS groups)."""
    return [
        [
            str(o["dimension"]),
            f"{o['groups']:,}",
            f"{o['units']:,}",
            number(o["F"], 2),
            f"{number(o['df1'], 0)}, {number(o['df2'], 1)}",
            _p(o["p_F"]),
            _p(o["p_F_holm"]),
            number(o["H"], 2),
            number(o["df_H"], 0),
            _p(o["p_H"]),
            _p(o["p_H_holm"]),
        ]
        for o in res.get("group_omnibus") or []
    ]


def _pairs(res: dict[str, Any], n_groups: int) -> dict[str, Any]:
    """The pairwise comparisons: above MANY_GROUPS groups, the LISTED_TESTS
    rows with the smallest Holm p only."""
    tests = res["group_tests"]
    listed = tests
    if len(tests) > LISTED_TESTS and n_groups > MANY_GROUPS:
        listed = sorted(tests, key=lambda s: math.inf if s["p_t_holm"] is None else s["p_t_holm"])[:LISTED_TESTS]
    rows = [
        [
            str(s["group_1"]),
            str(s["group_2"]),
            str(s["dimension"]),
            _higher(s),
            number(s["mean_1"]),
            number(s["mean_2"]),
            number(s["t"], 2),
            number(s["df"], 1),
            _p(s["p_t"]),
            _p(s["p_t_holm"]),
            number(s["cohens_d"], 2),
            number(s["U"], 0),
            _p(s["p_u"]),
            _p(s["p_u_holm"]),
            number(s["effect_r"], 2),
        ]
        for s in listed
    ]
    # two dimensions a pair
    return {"rows": rows, "tests": len(tests), "count": len(tests) // 2, "every": n_groups * (n_groups - 1) // 2}


def _differences(an: Analysis) -> list[list[str]] | None:
    """The connections whose mean weight differs most between the groups: the
    page's account of every connection when the figure draws only some."""
    if len(an.groups) < 2:
        return None
    nets = np.vstack([an.places.networks[g] for g in an.groups])
    hi, lo = np.nanargmax(nets, axis=0), np.nanargmin(nets, axis=0)
    cols = np.arange(nets.shape[1])
    spread = nets[hi, cols] - nets[lo, cols]
    order = np.argsort(-spread, kind="stable")[:LISTED_DIFFERENCES]
    return [
        [
            str(an.connection_names[c]),
            str(an.groups[hi[c]]),
            number(nets[hi[c], c], 3),
            str(an.groups[lo[c]]),
            number(nets[lo[c], c], 3),
            number(spread[c], 3),
        ]
        for c in order
    ]


def _loading_rows(an: Analysis, top: int = 6) -> list[list[str]]:
    """The connections that weigh most on each dimension, with their sign."""
    rows = []
    for d, col in enumerate(["dim1", "dim2"]):
        w = an.loadings[col]
        for name in w.abs().sort_values(ascending=False, kind="stable").index[:top]:
            end = "positive" if w[name] > 0 else "negative"
            rows.append([str(d + 1), str(name), number(w[name], 3), end])
    return rows


def _examples(an: Analysis) -> list[dict[str, Any]]:
    """The example lines of the strongest connections, each in its window."""
    shown = []
    for (conn, why), rows in an.examples.groupby(["connection", "shown_for"], sort=False):
        places = []
        for _, r in rows.iterrows():
            turn = int(r["turn"])
            window = an.window_lines(str(r["conversation"]), int(r["window_first_turn"]), turn)
            places.append({"conversation": str(r["conversation"]), "turn": turn, "lines": window})
        shown.append(
            {
                "connection": str(conn),
                "why": str(why),
                "label": "loading" if str(why).startswith("dimension") else "mean weight",
                "weight": number(float(rows["weight"].iloc[0]), 3),
                "places": places,
            }
        )
    return shown


def _page(an: Analysis, res: dict[str, Any], title: str, command: str | None, with_data: bool, made: set[str]) -> str:
    st = an.settings
    shown = [an.groups[k] for k in shown_groups(_group_sizes(an))]
    code_groups, code_rows = _code_rows(an, shown)
    lines_with = an.codes["lines"]
    nesting_rows = [[n["code"], "nested in", n["in"], str(n["lines"]), number(n["share"], 3)] for n in res["nested"]]
    nesting_rows += [
        [b, "duplicate of (set aside)", a, str(int(lines_with[b])), number(1.0, 3)] for a, b in res["duplicates"]
    ]
    plan = NetworkPlan(an.space_view())
    ev = res["explained_variance"]
    sample = res["dist_dist_correlation_units"]
    group_rows = []
    for g in shown:
        gr = res["groups"][g]
        for d in range(2):
            group_rows.append(
                [
                    str(g),
                    str(d + 1),
                    str(gr["units"]),
                    number(gr["mean"][d]),
                    f"{number(gr['ci'][d][0])} … {number(gr['ci'][d][1])}",
                    f"±{number(gr['outlier'][d][1])}",
                ]
            )
    trajectory_rows = []
    for g in shown:
        tr = res["trajectories"][g]
        trajectory_rows.append(
            [
                str(g),
                str(tr["fitted"]),
                number(tr["mean_degree"], 2),
                number(tr["mean_speed"]),
                number(tr["median_curvature"]),
            ]
        )
    adjusted = "p_bh" if st.correction == "bh" else "p_holm"
    following_rows = [
        [
            str(p["conversation"]),
            f"{p['speaker_1']} & {p['speaker_2']}",
            str(p["reading"]),
            str(p["best_lag"]).replace("-", MINUS),
            number(p["asymmetry"], 3),
            number(p["statistic"], 2),
            _p(p["p_value"]),
            _p(p[adjusted]),
            f"{p['surrogates']:,}",
            number(p["path_distance"]),
        ]
        for p in res["following"][:MAX_PAIRS_LISTED]
    ]
    with_text = an.corpus.has_text
    return render(
        "report.html.j2",
        title=title,
        command=command,
        version=__version__,
        warnings=an.warnings,
        facts=[
            ("lines", res["lines"]),
            ("conversations", res["conversations"]),
            ("units (speakers in conversations)", res["units"]),
            ("codes", len(an.corpus.code_names)),
            ("connections", len(an.connection_names)),
            ("groups", len(an.groups)),
        ],
        has_groups=an.corpus.has_groups,
        groups=an.groups,
        shown=shown,
        fewer=len(shown) < len(an.groups),
        many_groups=MANY_GROUPS,
        nesting_threshold=NESTING_THRESHOLD,
        nesting_min_lines=NESTING_MIN_LINES,
        nesting_rows=nesting_rows,
        code_groups=code_groups,
        code_rows=code_rows,
        window=st.window,
        weighted=st.weighted,
        connections=len(an.connection_names),
        kept=len(an.kept_names),
        network={
            "drawn": None if plan.drawn is None or plan.codes is None else len(plan.drawn),
            "codes": None if plan.codes is None else len(plan.codes),
            "circle_max_codes": CIRCLE_MAX_CODES,
            "drawn_edges": DRAWN_EDGES,
        },
        differences=_differences(an) if plan.codes is not None else None,
        figures=FIGURES,
        explained=[number(100 * (ev[0] or 0), 0), number(100 * (ev[1] or 0), 0)],
        distance_correlation=number(res["dist_dist_correlation"], 2),
        distance_sample=sample if sample["sampled"] else None,
        conf_level=CONF_LEVEL,
        iqr_factor=IQR_FACTOR,
        unconnected=int((~an.connected).sum()),
        group_rows=group_rows,
        trajectory_rows=trajectory_rows,
        loading_rows=_loading_rows(an),
        compared=bool(res["group_tests"] or res.get("group_omnibus")),
        omnibus=_omnibus_rows(res),
        omnibus_groups=(res.get("group_omnibus") or [{"groups": 0}])[0]["groups"],
        pairs=_pairs(res, len(an.groups)),
        p_floor=P_FLOOR,
        alpha=st.alpha,
        max_degree=st.max_degree,
        min_states=MIN_STATES,
        made=made,
        unfitted=int(np.sum(~an.trajectory_fits.fitted)),
        following={
            "block": BLOCK,
            "max_lag": st.max_lag,
            "stop_hits": STOP_HITS,
            "surrogates": st.surrogates,
            "seed": st.seed,
            "correction": "Benjamini–Hochberg" if st.correction == "bh" else "Holm",
            "lead_level": LEAD_LEVEL,
            "edge": EDGE,
            "adjusted": "BH p" if st.correction == "bh" else "Holm p",
            "rows": following_rows,
            "pairs": len(res["following"]),
        },
        examples=_examples(an) if with_text else None,
        tables=[(name, what) for name, what in TABLES.items() if name != "examples.csv" or with_text],
        data_file=DATA_FILE if with_data else None,
    )
