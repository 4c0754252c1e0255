"""The report folder: figures, tables and one HTML page that ties them together.

Needs matplotlib (``pip install 'tolva[report]'``). The page uses no scripts
and no resources from the network; the figures are PNG files beside it.
"""

from __future__ import annotations

import csv
import html
import json
import math
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import __version__, adjacency, trajectory
from .analysis import CLEAR_DIP, Analysis, Progress, results
from .lines import InputError

GROUP_COLORS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#8c564b", "#e377c2"]
SPEAKER_COLORS = ["#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3", "#937860",
                  "#da8bc3", "#8c8c8c"]
PAIR_COLORS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#7f7f7f"]
MAX_PAIRS_SHOWN = 6
MAX_PAIRS_LISTED = 12

FIGURES = {
    "space": "space.png",
    "network": "network.png",
    "trajectories": "trajectories.png",
    "lags": "lags.png",
}


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise InputError("the report needs matplotlib: pip install 'tolva[report]'") from None


def write_report(an: Analysis, out: Path, title: str, command: str,
                 progress: Progress | None = None, data_file: str | None = None) -> Path:
    """Writes the report into the folder `out` and returns the page's path."""
    require_matplotlib()
    report = progress or (lambda step, done, total: None)
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise InputError(f"cannot create the report folder {out}: {e.strerror or e}") from None
    res = results(an)
    drawers: list[tuple[str, Callable[[Analysis, Path], None]]] = [
        ("space", _space_figure), ("network", _network_figure)]
    # Figures with nothing to show are left out; the page says why instead.
    if _shown_conversations(an):
        drawers.append(("trajectories", _trajectory_figure))
    if an.speaker_pairs:
        drawers.append(("lags", _lag_figure))
    import matplotlib

    # Labels come from the user's data: a "$" in a code or speaker name is text.
    with matplotlib.rc_context({"text.parse_math": False}):
        for i, (name, draw) in enumerate(drawers):
            draw(an, out / FIGURES[name])
            report("figures", i + 1, len(drawers))
    made = {name for name, _ in drawers}
    _write_points(an, out / "unit_points.csv")
    _write_trajectories(an, out / "trajectories.csv")
    (out / "results.json").write_text(json.dumps(res, indent=1) + "\n", encoding="utf-8")
    page = out / "index.html"
    page.write_text(_page(an, res, title, command, data_file, made), encoding="utf-8")
    return page


# --- figures ---------------------------------------------------------------------

def _figure(width: float, height: float) -> Any:
    from matplotlib.figure import Figure

    return Figure(figsize=(width, height), dpi=100, layout="constrained")


def _save(fig: Any, path: Path) -> None:
    fig.savefig(path, dpi=100, metadata={"Software": None})


def _axis_label(an: Analysis, d: int) -> str:
    return f"dimension {d + 1} ({100 * an.explained[d]:.0f}% of variance)"


def _space_figure(an: Analysis, path: Path) -> None:
    from matplotlib.patches import Rectangle

    fig = _figure(7.2, 6.2)
    ax = fig.add_subplot()
    for gi, g in enumerate(an.groups):
        color = GROUP_COLORS[gi % len(GROUP_COLORS)]
        pts = an.points[an.group_rows(g)]
        ax.scatter(pts[:, 0], pts[:, 1], s=18, color=color, alpha=0.55, linewidths=0,
                   label=f"{g}: units")
        ci, oi = an.mean_ci[g], an.outlier_ci[g]
        mean = ci[:, 0]
        if np.all(np.isfinite(ci)):
            ax.add_patch(Rectangle((ci[0, 1], ci[1, 1]), ci[0, 2] - ci[0, 1], ci[1, 2] - ci[1, 1],
                                   facecolor=color, alpha=0.25, edgecolor=color, linewidth=1.5,
                                   label=f"{g}: 95% confidence interval of the mean"))
        if np.all(np.isfinite(oi)):
            ax.add_patch(Rectangle((mean[0] + oi[0, 0], mean[1] + oi[1, 0]),
                                   oi[0, 1] - oi[0, 0], oi[1, 1] - oi[1, 0], fill=False,
                                   edgecolor=color, linestyle="--", linewidth=1.2,
                                   label=f"{g}: outlier interval, mean ± 1.5 IQR"))
        ax.plot(mean[0], mean[1], marker="s", markersize=9, color=color,
                markeredgecolor="black", linestyle="none")
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.set_xlabel(_axis_label(an, 0))
    ax.set_ylabel(_axis_label(an, 1))
    ax.set_title("Units in the space of their networks")
    ax.set_aspect("equal", adjustable="datalim")
    fig.legend(loc="outside lower center", ncols=len(an.groups), fontsize=8, frameon=False)
    _save(fig, path)


def _circle_layout(n: int) -> np.ndarray:
    angle = np.pi / 2 - 2 * np.pi * np.arange(n) / n
    return np.column_stack((np.cos(angle), np.sin(angle)))


def _draw_network(ax: Any, an: Analysis, weights: np.ndarray, colors: Sequence[str],
                  scale: float, title: str) -> None:
    names = [an.lines.code_names[k] for k in an.kept_codes]
    pos = _circle_layout(len(names))
    idx = adjacency.connection_indices(len(names))
    for c in np.argsort(np.abs(weights)):
        w = weights[c]
        if scale <= 0 or abs(w) < 1e-3 * scale:
            continue
        i, j = idx[0, c], idx[1, c]
        ax.plot(pos[[i, j], 0], pos[[i, j], 1], color=colors[c], alpha=0.8,
                linewidth=0.5 + 9 * abs(w) / scale, solid_capstyle="round", zorder=1)
    ax.scatter(pos[:, 0], pos[:, 1], s=260, color="white", edgecolors="0.2", zorder=2)
    for (x, y), name in zip(pos, names):
        ha = "left" if x > 0.3 else "right" if x < -0.3 else "center"
        va = "bottom" if y > 0.3 else "top" if y < -0.3 else "center"
        ax.text(x * 1.13, y * 1.13, name, ha=ha, va=va, fontsize=9, zorder=3)
    ax.set_xlim(-1.75, 1.75)
    ax.set_ylim(-1.35, 1.35)
    ax.set_aspect("equal")
    ax.axis("off")
    ax.set_title(title, fontsize=10)


def _network_figure(an: Analysis, path: Path) -> None:
    panels = len(an.groups) + (1 if len(an.groups) == 2 else 0)
    fig = _figure(3.6 * panels, 3.9)
    axes = fig.subplots(1, panels, squeeze=False)[0]
    scale = max(float(np.max(np.abs(w))) for w in an.group_networks.values())
    for gi, g in enumerate(an.groups):
        w = an.group_networks[g]
        color = GROUP_COLORS[gi % len(GROUP_COLORS)]
        _draw_network(axes[gi], an, w, [color] * len(w), scale, f"{g}: mean connection weights")
    if len(an.groups) == 2:
        diff = an.group_networks[an.groups[0]] - an.group_networks[an.groups[1]]
        colors = [GROUP_COLORS[0] if d > 0 else GROUP_COLORS[1] for d in diff]
        dscale = float(np.max(np.abs(diff))) if diff.size else 0.0
        _draw_network(axes[2], an, diff, colors, dscale,
                      f"difference: {an.groups[0]} minus {an.groups[1]}")
    _save(fig, path)


def _shown_conversations(an: Analysis) -> list[str]:
    """The first conversation of each group that has two fitted trajectories."""
    shown = []
    for g in an.groups:
        for c in an.conversations:
            ks = [k for k, u in enumerate(an.units)
                  if u.conversation == c and u.group == g and an.trajectories[k].fit is not None]
            if len(ks) >= 2:
                shown.append(c)
                break
    return shown


def _speaker_color(an: Analysis, speaker: str) -> str:
    speakers = sorted({u.speaker for u in an.units})
    return SPEAKER_COLORS[speakers.index(speaker) % len(SPEAKER_COLORS)]


def _trajectory_figure(an: Analysis, path: Path) -> None:
    shown = _shown_conversations(an)
    cols = len(shown)
    fig = _figure(5.0 * cols, 7.4)
    grid = fig.subplots(2, cols, squeeze=False, gridspec_kw={"height_ratios": [2.2, 1]})
    for col, conv in enumerate(shown):
        ax, sp = grid[0, col], grid[1, col]
        group = next(u.group for u in an.units if u.conversation == conv)
        ks = sorted((k for k, u in enumerate(an.units) if u.conversation == conv),
                    key=lambda k: an.units[k].speaker)
        for k in ks:
            u, tr = an.units[k], an.trajectories[k]
            if tr.fit is None:
                continue
            color = _speaker_color(an, u.speaker)
            t = np.linspace(tr.t[0], tr.t[-1], 100)
            curve = trajectory.eval_curve(tr.fit["coeffs_x"], tr.fit["coeffs_y"], t)
            ax.scatter(tr.points[:, 0], tr.points[:, 1], s=14, color=color, alpha=0.45,
                       linewidths=0)
            ax.plot(curve[:, 0], curve[:, 1], color=color, linewidth=2,
                    label=f"{u.speaker} (degree {tr.fit['degree']})")
            ax.plot(curve[-1, 0], curve[-1, 1], marker="o", color=color, markersize=6)
            ax.plot(curve[0, 0], curve[0, 1], marker="o", markerfacecolor="white",
                    markeredgecolor=color, markersize=6)
            d = trajectory.eval_derivatives(tr.fit["coeffs_x"], tr.fit["coeffs_y"], t)
            sp.plot(t, d["speed"], color=color, linewidth=1.6, label=u.speaker)
        ax.set_title(f"conversation {conv} ({group}): speakers' paths", fontsize=10)
        ax.set_xlabel(_axis_label(an, 0))
        ax.set_ylabel(_axis_label(an, 1))
        ax.legend(fontsize=8, loc="best", title="open dot: start", title_fontsize=8)
        sp.set_xlabel("time in the conversation (0 = first line, 1 = last)")
        sp.set_ylabel("speed")
        sp.set_xlim(0, 1)
        sp.set_ylim(bottom=0)
    _save(fig, path)


def _lag_figure(an: Analysis, path: Path) -> None:
    fig = _figure(7.2, 5.0)
    ax = fig.add_subplot()
    for i, p in enumerate(an.speaker_pairs[:MAX_PAIRS_SHOWN]):
        color = PAIR_COLORS[i % len(PAIR_COLORS)]
        ax.plot(p.lags, p.mean_distances, marker="o", markersize=3.5, linewidth=1.6, color=color,
                label=f"{p.a} & {p.b}: {p.reading(an.settings.max_lag)}")
        ax.plot([p.best_lag], [p.min_mean_distance], marker="o", markersize=10,
                markerfacecolor="none", markeredgecolor=color, markeredgewidth=1.8)
    ax.axvline(0, color="0.8", linewidth=0.8, zorder=0)
    ax.set_xlabel("lag d in turns (d < 0: the second speaker follows the first)")
    ax.set_ylabel("mean distance between the speakers")
    ax.set_title("Lag sweep: how close each speaker pair comes when one is shifted in time",
                 fontsize=10)
    fig.legend(loc="outside lower center", ncols=2, fontsize=8, frameon=False)
    _save(fig, path)


# --- tables as files ----------------------------------------------------------------

def _write_points(an: Analysis, path: Path) -> None:
    with path.open("w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["conversation", "speaker", "group", "lines", "dimension_1", "dimension_2"])
        for u, (x, y) in zip(an.units, an.points):
            w.writerow([u.conversation, u.speaker, u.group, u.n_lines, repr(float(x)), repr(float(y))])


def _write_trajectories(an: Analysis, path: Path) -> None:
    with path.open("w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(["conversation", "speaker", "group", "points", "degree", "mean_speed",
                    "median_curvature"])
        for u, tr in zip(an.units, an.trajectories):
            degree = tr.fit["degree"] if tr.fit is not None else ""
            w.writerow([u.conversation, u.speaker, u.group, len(tr.turns), degree,
                        _csv_num(tr.mean_speed), _csv_num(tr.median_curvature)])


def _csv_num(x: float) -> str:
    return repr(float(x)) if math.isfinite(x) else ""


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
td:first-child { white-space: nowrap; }
code { background: #f4f6f8; padding: 0.05em 0.3em; border-radius: 3px; }
.note { color: #555; font-size: 0.92em; }
footer { margin-top: 3em; color: #777; font-size: 0.85em; }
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
    x = float(x)
    return "< 0.001" if x < 0.001 else f"{x:.3f}"


def _table(header: list[str], rows: list[list[str]], text_cols: int = 1,
           empty: str = "none") -> str:
    """A table of the given rows (cells already HTML), or one row saying `empty`."""
    def cell(tag: str, i: int, v: str) -> str:
        cls = ' class="text"' if i < text_cols else ""
        return f"<{tag}{cls}>{v}</{tag}>"

    head = "".join(cell("th", i, _e(h)) for i, h in enumerate(header))
    body = "".join("<tr>" + "".join(cell("td", i, v) for i, v in enumerate(r)) + "</tr>"
                   for r in rows)
    if not rows:
        body = f'<tr><td class="text" colspan="{len(header)}">{_e(empty)}</td></tr>'
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


def _figure_html(name: str, alt: str, caption: str) -> str:
    return (f'<figure><img src="{FIGURES[name]}" alt="{_e(alt)}">'
            f"<figcaption>{caption}</figcaption></figure>")


def _page(an: Analysis, res: dict[str, Any], title: str, command: str,
          data_file: str | None, made: set[str]) -> str:
    names = an.lines.code_names
    st = an.settings
    parts: list[str] = []
    add = parts.append
    add(f"<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        f"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        f"<title>{_e(title)}</title><style>{STYLE}</style></head><body>")
    add(f"<h1>{_e(title)}</h1>")
    add(f"<p class=\"lead\">Made by <code>{_e(command)}</code> with tolva {_e(__version__)}.</p>")

    if an.lines.group is not None:
        groups = "The groups are " + " and ".join(f"<b>{_e(g)}</b>" for g in an.groups) + "."
    else:
        groups = "All units form one group (no group column was given)."
    add('<div class="facts">'
        + "".join(f'<div class="fact"><b>{v}</b>{k}</div>' for k, v in [
            ("lines", res["lines"]), ("conversations", res["conversations"]),
            ("units (speakers in conversations)", res["units"]),
            ("codes", len(names)), ("connections", len(an.connection_names)),
            ("groups", len(an.groups))])
        + "</div>")
    add(f"<p>{groups} A unit is one speaker in one conversation. "
        "The steps below run in this order; each one names the tolva function that does it.</p>")

    # 1. codes
    add("<h2>1. The codes: nested codes and duplicates</h2>")
    add("<p>Before any network is built, <code>nesting.nesting_candidates</code> looks at which "
        "codes occur on which lines. A code is <em>nested</em> in another when at least 95% of its "
        "lines (and at least 5) also carry the other; two codes are <em>duplicates</em> when they "
        "occur on exactly the same lines. A duplicate only copies another code's connections, so "
        "it is set aside; nested codes stay in, but their connection to the parent code is "
        "there by construction.</p>")
    rows = [[_e(n["code"]), "nested in", _e(n["in"]), str(n["lines"]), _fmt(n["share"], 3)]
            for n in res["nested"]]
    diag = np.diag(np.asarray(an.nesting.cooccurrence))
    rows += [[_e(names[j]), "duplicate of (set aside)", _e(names[i]), str(int(diag[j])), _fmt(1.0, 3)]
             for i, j in np.asarray(an.nesting.duplicates)]
    add(_table(["code", "relation", "other code", "lines with the code",
                "share also with the other"], rows, text_cols=3,
               empty="No code is nested in another, and no two are duplicates."))

    # 2. networks
    add("<h2>2. Connections and unit networks</h2>")
    add(f"<p>Each line's codes are multiplied pairwise (<code>adjacency.code_connections</code>): "
        f"two codes on one line make one connection, and {len(an.connection_names)} connections "
        f"exist among the {len(an.kept_codes)} codes kept. Every line is then credited with the "
        f"connections of the {st.window} lines ending with it in the same conversation "
        f"(<code>door.lookback_block</code> with the conversations as segments), so a line counts "
        "in its context. Summing a unit's lines gives its network, which "
        "<code>normalization.normalize_networks</code> scales to length 1 so that talkative "
        "speakers do not dominate.</p>")
    cap = "Mean normalised connection weights of each group (line width)."
    if len(an.groups) == 2:
        cap += (f" Right: the difference; an edge in the colour of a group is stronger in that "
                "group.")
    add(_figure_html("network", "network diagrams of mean connection weights", _e(cap)))

    # 3. space
    add("<h2>3. A space of the units</h2>")
    ev = res["explained_variance"]
    add(f"<p>The networks are centred (<code>modeling.center_points</code>) and their singular "
        f"value decomposition (NumPy) gives the two dimensions that carry the most variance: "
        f"{_fmt(100 * (ev[0] or 0), 0)}% and {_fmt(100 * (ev[1] or 0), 0)}%. "
        f"The plane keeps the distance structure of the networks with a correlation of "
        f"<b>{_fmt(res['dist_dist_correlation'], 2)}</b> "
        "(<code>trajectory.dist_dist_correlation</code>: pairwise distances in the plane against "
        "those between the networks). For each group, <code>modeling.mean_ci</code> gives the 95% "
        "confidence interval of the mean (filled box) and <code>modeling.outlier_ci</code> an "
        "outlier interval of ±1.5 interquartile ranges, drawn around the mean (dashed box).</p>")
    add(_figure_html("space", "unit points with confidence and outlier boxes per group",
                     "Each dot is a unit; squares mark the group means."))
    rows = []
    for g in an.groups:
        gr = res["groups"][g]
        for d in range(2):
            rows.append([_e(g), str(d + 1), str(gr["units"]), _fmt(gr["mean"][d]),
                         f"{_fmt(gr['ci'][d][0])} … {_fmt(gr['ci'][d][1])}",
                         f"±{_fmt(gr['outlier'][d][1])}"])
    add(_table(["group", "dimension", "units", "mean", "95% confidence interval",
                "outlier interval"], rows, text_cols=1))

    # 4. group comparison
    if "group_stats" in res:
        g1, g2 = an.groups
        add(f"<h2>4. {_e(g1)} against {_e(g2)}</h2>")
        add("<p><code>modeling.group_stats</code> compares the groups on each dimension with "
            "Welch's t-test and the Wilcoxon rank-sum test (normal approximation); Cohen's d and "
            "the rank-biserial r give the size of the difference.</p>")
        rows = [[str(s["dimension"]), _fmt(s["mean1"]), _fmt(s["mean2"]), _fmt(s["t"], 2),
                 _fmt(s["df"], 1), _p(s["pvalue_t"]), _fmt(s["cohens_d"], 2), _fmt(s["U"], 0),
                 _p(s["pvalue_u"]), _fmt(s["effect_r"], 2)] for s in res["group_stats"]]
        add(_table(["dimension", f"mean {g1}", f"mean {g2}", "t", "df", "p (t)", "Cohen's d",
                    "U", "p (U)", "r"], rows))
    else:
        add("<h2>4. Group comparison</h2><p class=\"note\">No group column was given "
            "(<code>--group</code>), so there is nothing to compare.</p>")

    # 5. trajectories
    add("<h2>5. Speakers' trajectories</h2>")
    add(f"<p>A speaker's state after each of their lines is the exponential moving average of "
        f"their own lines' connections (<code>door.ema_block</code>, weight {st.alpha:g} for the "
        "newest line, restarted for every unit), normalised and placed in the plane above. "
        f"<code>trajectory.fit_poly</code> fits a polynomial path of degree up to {st.max_degree} "
        "through these points over the time of the conversation (degree chosen by leave-one-out "
        "error), and <code>trajectory.eval_derivatives</code> gives its speed and curvature. "
        "The figure shows the first conversation of each group.</p>")
    if "trajectories" in made:
        add(_figure_html("trajectories", "speakers' fitted trajectories and their speed",
                         "Top: each speaker's states (dots) and fitted path (line) from the open "
                         "dot to the filled one. Bottom: speed along the fitted path."))
    else:
        add("<p class=\"note\">No conversation has two speakers with three states or more, "
            "so there is no path to show.</p>")
    rows = []
    for g in an.groups:
        tr = res["trajectories"][g]
        rows.append([_e(g), str(tr["fitted"]), _fmt(tr["mean_degree"], 2), _fmt(tr["mean_speed"]),
                     _fmt(tr["median_curvature"])])
    add(_table(["group", "trajectories fitted", "mean degree", "mean speed",
                "median |curvature|"], rows))
    skipped = sum(1 for t in an.trajectories if t.fit is None)
    if skipped:
        add(f"<p class=\"note\">{skipped} unit(s) with fewer than three states are not fitted.</p>")

    # 6. following
    add("<h2>6. Who follows whom</h2>")
    add(f"<p><code>trajectory.sweep_signed_turn_lags</code> shifts one speaker's states by "
        f"−{st.max_lag} … {st.max_lag} turns against another's and measures their mean distance; "
        "the sweep is run both ways and averaged, because between two of their lines a speaker's "
        "state is a turn or two old. The curves are averaged over the conversations a pair "
        "shares. A dip at a negative lag means the second speaker of the pair follows the first; "
        f"a dip less than {100 * CLEAR_DIP:.0f}% below the distance at lag 0 reads as no clear "
        "lead. "
        "In the table, <em>paths</em> is the distance between the two fitted paths per unit of "
        "time over the time both speak (<code>trajectory.integrated_distance</code>), and the "
        "last two columns are the mean distance of the follower's path from the leader's, "
        "unshifted and shifted by the best lag (<code>trajectory.lagged_distance</code>).</p>")
    if "lags" in made:
        add(_figure_html("lags", "lag sweep curves of speaker pairs",
                         "Mean distance against lag; circles mark each pair's smallest distance."))
    rows = []
    for p in res["speaker_pairs"][:MAX_PAIRS_LISTED]:
        rows.append([f"{_e(p['a'])} &amp; {_e(p['b'])}", _e(p["reading"]),
                     str(p["conversations"]), _fmt(p["distance_at_zero"]),
                     _fmt(p["min_mean_distance"]), _fmt(p["integrated_distance"]),
                     _fmt(p["same_time_distance"]), _fmt(p["lagged_distance"])])
    add(_table(["pair", "reading", "conversations", "distance, lag 0", "at best lag",
                "paths", "paths, no shift", "paths, shifted"], rows, text_cols=2,
               empty="No two speakers of one conversation have fitted trajectories."))
    if len(res["speaker_pairs"]) > MAX_PAIRS_LISTED:
        add(f"<p class=\"note\">The {MAX_PAIRS_LISTED} pairs with the clearest dip are listed, "
            f"of {len(res['speaker_pairs'])}; results.json has all.</p>")

    add("<footer>Files in this folder: <code>index.html</code>, the figures "
        + ", ".join(f"<code>{f}</code>" for f in FIGURES.values())
        + ", <code>unit_points.csv</code> (the units' coordinates), <code>trajectories.csv</code> "
        "(every unit's fit) and <code>results.json</code> (every number on this page)"
        + (f", and the analysed lines, <code>{_e(data_file)}</code>" if data_file else "")
        + ".</footer>")
    add("</body></html>\n")
    return "".join(parts)
