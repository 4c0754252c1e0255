"""The space to explore in a browser: one self-contained HTML page.

Plotly draws it (its JavaScript, shipped inside its Python package, is
written into the page, so the page works offline from the report folder
without a server). What Plotly does by itself: hovering a point names its
unit, group and lines; clicking a group in the legend hides or shows its
points; dragging zooms, double-clicking zooms back. A little glue of our own:
two menus pick the dimensions shown, and clicking a point draws its network
on the code positions (each of its strongest connections as a line between
its two codes, as wide as the connection weighs).

The page carries each unit's point on every dimension and its strongest
connections, so it grows with the units: above EXPLORE_UNITS units in the
space, a seeded sample of them is shown (the page says so).

Labels come from the analyst's data. Plotly writes its data as JSON with
"<" escaped, and reads a few tags in hover text, so every label is escaped
as HTML text before it is handed over; the glue's own data is JSON with "<",
">" and "&" escaped, and the glue sets text, never markup.
"""

from __future__ import annotations

import html
import json
from typing import Any

import numpy as np

from ..summary import Analysed

EXPLORE_UNITS = 5000  # units in the space shown at most
EXPLORE_SEED = 0
STRONGEST = 40  # connections of a unit's network drawn on a click
WIDEST = 8.0  # pixels: the line of a unit's strongest connection
# Plotly's default colour cycle, which the legend and the points share.
COLORS = ["#636efa", "#ef553b", "#00cc96", "#ab63fa", "#ffa15a", "#19d3f3", "#ff6692", "#b6e880", "#ff97ff", "#fecb52"]

GLUE = """
(function () {
  var div = document.getElementById("{plot_id}");
  var data = JSON.parse(document.getElementById("tolva-explore-data").textContent);
  var xs = document.getElementById("tolva-x"), ys = document.getElementById("tolva-y");
  var note = document.getElementById("tolva-network");
  var chosen = null;
  function coordinates(dim) {
    return data.groups.map(function (g) { return g.units.map(function (u) { return data.points[u][dim]; }); });
  }
  function codes(dx, dy) {
    return {x: [data.nodes.map(function (n) { return n[dx]; })], y: [data.nodes.map(function (n) { return n[dy]; })]};
  }
  function network() {
    var shapes = [];
    if (chosen !== null) {
      var dx = +xs.value, dy = +ys.value;
      data.networks[chosen].forEach(function (c) {
        var a = data.nodes[data.pairs[c[0]][0]], b = data.nodes[data.pairs[c[0]][1]];
        shapes.push({type: "line", x0: a[dx], y0: a[dy], x1: b[dx], y1: b[dy], layer: "below",
                     line: {width: Math.max(0.5, c[1] * data.widest), color: "rgba(60,60,60,0.55)"}});
      });
    }
    Plotly.relayout(div, {shapes: shapes});
  }
  function redraw() {
    var dx = +xs.value, dy = +ys.value, groups = data.groups.map(function (_, k) { return k; });
    Plotly.restyle(div, {x: coordinates(dx), y: coordinates(dy)}, groups);
    Plotly.restyle(div, codes(dx, dy), [data.groups.length]);
    Plotly.relayout(div, {"xaxis.title.text": data.dims[dx], "yaxis.title.text": data.dims[dy],
                          "xaxis.autorange": true, "yaxis.autorange": true});
    network();
  }
  xs.addEventListener("change", redraw);
  ys.addEventListener("change", redraw);
  div.on("plotly_click", function (event) {
    var point = event.points[0];
    if (!point || point.customdata === undefined || point.customdata === null) return;
    chosen = point.customdata;
    note.textContent = data.labels[chosen] + ": its " + data.networks[chosen].length +
      " strongest connections, drawn between their codes";
    network();
  });
})();
"""


def _text(value: object) -> str:
    """A label as Plotly shows it: escaped, since it reads tags in hover text."""
    return html.escape(str(value), quote=False)


def _json(value: Any) -> str:
    """JSON safe inside a <script> element."""
    text = json.dumps(value, ensure_ascii=False, allow_nan=False)
    return text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e")


def explore_page(an: Analysed, title: str = "tolva: the space", max_units: int = EXPLORE_UNITS) -> str:
    """The page: the units' points by group, the code positions, the menus of
    the dimensions shown, and a unit's network on a click."""
    import plotly.graph_objects as go  # type: ignore[import-untyped,unused-ignore]

    points = an.points.to_numpy()
    dims = list(an.points.columns)
    in_space = np.flatnonzero(an.connected)
    sampled = len(in_space) > max_units
    if sampled:
        rng = np.random.default_rng(EXPLORE_SEED)
        in_space = np.sort(rng.choice(in_space, max_units, replace=False))
    networks = an.networks.to_numpy()[in_space]
    norms = np.linalg.norm(networks, axis=1, keepdims=True)
    weights = np.divide(networks, norms, out=np.zeros_like(networks), where=norms > 0)
    names = [n for n in an.units.columns if n not in ("group", "lines", "conversations")]
    label_columns = [an.units[n].astype(str).to_numpy()[in_space] for n in names]
    labels = [" · ".join(parts) for parts in zip(*label_columns)]
    lines = an.units["lines"].to_numpy()[in_space]
    group_of = an.unit_group[in_space]
    strongest = []
    for row in weights:
        order = np.argsort(-row, kind="stable")[:STRONGEST]
        order = order[row[order] > 0]
        strongest.append([[int(c), round(float(row[c]), 4)] for c in order])
    nodes = an.nodes.to_numpy()
    from ..model.windows import connection_pairs

    first, second = connection_pairs(len(an.kept_names))
    data = {
        "dims": dims,
        "points": np.round(points[in_space], 6).tolist(),
        "nodes": np.round(nodes, 6).tolist(),
        "pairs": [[int(a), int(b)] for a, b in zip(first, second)],
        "networks": strongest,
        "labels": labels,
        "widest": WIDEST,
        "groups": [{"units": np.flatnonzero(group_of == g).tolist()} for g in range(len(an.groups))],
    }
    fig = go.Figure()
    for g, group in enumerate(an.groups):
        mine = np.flatnonzero(group_of == g)
        fig.add_trace(
            go.Scattergl(
                # Lists rather than arrays: Plotly writes arrays in a binary
                # form, which the menus' glue could not read back.
                x=points[in_space[mine], 0].tolist(),
                y=points[in_space[mine], 1 if len(dims) > 1 else 0].tolist(),
                mode="markers",
                name=_text(group),
                marker={"size": 7, "opacity": 0.7, "color": COLORS[g % len(COLORS)]},
                customdata=mine.tolist(),
                text=[f"{_text(labels[k])}<br>group {_text(group)}<br>{int(lines[k]):,} lines" for k in mine],
                hovertemplate="%{text}<extra></extra>",
            )
        )
    fig.add_trace(
        go.Scatter(
            x=nodes[:, 0].tolist(),
            y=nodes[:, 1 if len(dims) > 1 else 0].tolist(),
            mode="markers+text",
            name="codes",
            text=[_text(c) for c in an.kept_names],
            textposition="top center",
            marker={"size": 9, "symbol": "square", "color": "black"},
            hovertemplate="code %{text}<extra></extra>",
        )
    )
    fig.update_layout(
        xaxis_title=dims[0],
        yaxis_title=dims[1 if len(dims) > 1 else 0],
        height=720,
        template="plotly_white",
        legend={"title": {"text": "groups (click to hide)"}},
        margin={"l": 60, "r": 20, "t": 30, "b": 60},
    )
    plot = fig.to_html(full_html=False, include_plotlyjs=True, div_id="tolva-space", post_script=GLUE)
    options = "".join(f'<option value="{k}">{html.escape(d)}</option>' for k, d in enumerate(dims))
    second_dim = 1 if len(dims) > 1 else 0
    y_options = options.replace(f'value="{second_dim}"', f'value="{second_dim}" selected')
    shown = (
        f"A seeded sample of {max_units:,} of the {int(an.connected.sum()):,} units in the space is shown."
        if sampled
        else f"All {len(in_space):,} units in the space are shown."
    )
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>
<style>body {{ font-family: sans-serif; margin: 1em 2em; }} label {{ margin-right: 1.5em; }}
#tolva-network {{ color: #333; min-height: 1.4em; }}</style></head>
<body><h1>{html.escape(title)}</h1>
<p>Hover a point to see its unit, click it to draw its network on the code positions, click a group in the
legend to hide it, drag to zoom (double-click to zoom back). {html.escape(shown)}</p>
<p><label>horizontal <select id="tolva-x">{options}</select></label>
<label>vertical <select id="tolva-y">{y_options}</select></label></p>
<p id="tolva-network"></p>
<script type="application/json" id="tolva-explore-data">{_json(data)}</script>
{plot}
</body></html>
"""
