"""The space figure with the codes: their positions, each group's mean network
drawn on them and the difference of two groups, checked against networks
worked out here; and on the page, the fit beside it, nodes.csv, and where a
space that lines were placed in was fitted."""

import numpy as np
import pandas as pd
import pytest
from test_report import IMG, SCRIPT, Text, coded_talk, run

from tolva.report import figures

matplotlib = pytest.importorskip("matplotlib")
to_hex = pytest.importorskip("matplotlib.colors").to_hex


HOSTILE = {"Claim": SCRIPT, "Evidence": IMG}


def space_of(r):
    view = r.space_view()
    codes = figures.CodesDrawn.of(view, r.nodes.to_numpy(), r.settings.rotation)
    with matplotlib.rc_context({"text.parse_math": False}):
        return figures.space_figure(view, codes)


def mean_networks(r):
    """Each group's mean of its units' networks scaled to length 1, over the units in the space."""
    nets = r.networks.to_numpy()
    in_space = r.points.notna().all(axis=1).to_numpy()
    unit = nets / np.linalg.norm(nets, axis=1, keepdims=True).clip(min=1e-300)
    return {g: unit[in_space & (r.units["group"] == g).to_numpy()].mean(axis=0) for g in r.groups}


def drawn_connections(ax, r):
    """The connections drawn on the codes in a panel, by name, with the
    width and colour of their line: each line's ends are at two codes."""
    pos = r.nodes.to_numpy()
    planar = pos[:, :2] if pos.shape[1] > 1 else np.column_stack([pos[:, 0], np.zeros(len(pos))])
    names = list(r.nodes.index)
    out = {}
    for line in ax.get_lines():
        if line.get_gid() != figures.CONNECTION:
            continue
        xy = line.get_xydata()
        ends = []
        for end in (xy[0], xy[-1]):
            k = int(np.argmin(np.hypot(*(planar - end).T)))
            assert np.allclose(planar[k], end, atol=1e-12), "a line ends away from every code"
            ends.append(k)
        a, b = sorted(ends)
        out[f"{names[a]} & {names[b]}"] = (line.get_linewidth(), to_hex(line.get_color()))
    return out


def panels(fig):
    return {ax.get_title(): ax for ax in fig.get_axes() if ax.get_title()}


@pytest.mark.parametrize(
    ("groups", "dimensions", "rotation"),
    [(2, 2, None), (2, 1, None), (6, 3, None), (6, 1, None), (6, 2, ("group 4", "group 1"))],
)
def test_each_group_s_mean_network_is_drawn_on_the_codes(groups, dimensions, rotation):
    df, codes = coded_talk(groups=groups, seed=groups + dimensions, speakers=3)
    r = run(df, codes, dimensions=dimensions, rotation=rotation)
    fig = space_of(r)
    by_title = panels(fig)
    means = mean_networks(r)
    connections = r.networks.columns
    for g in r.groups:
        (title,) = [t for t in by_title if t.startswith(f"{g} (")]
        lines = drawn_connections(by_title[title], r)
        w = pd.Series(means[g], index=connections)
        # the strongest connections, as many as are drawn, as wide as they are strong
        k = min(figures.DRAWN_EDGES, int((w > 0).sum()))
        assert len(lines) == k
        assert set(lines) <= set(w[w >= w.nlargest(k).iloc[-1] - 1e-12].index)
        widths = pd.Series({c: lw for c, (lw, _) in lines.items()})
        assert widths[w[list(lines)].sort_values(kind="stable").index].is_monotonic_increasing
    # the codes' panel names every code
    (codes_panel,) = [ax for t, ax in by_title.items() if t.startswith("Codes in the space")]
    labels = {t.get_text() for t in codes_panel.texts if t.get_gid() == figures.CODE_LABEL}
    assert labels == set(r.nodes.index)
    difference = [t for t in by_title if t.startswith("difference")]
    assert len(difference) == (groups == 2 or rotation is not None)
    if difference:
        first, second = rotation or r.groups
        ax = by_title[difference[0]]
        assert first in difference[0] and second in difference[0]
        key = {
            t.get_text(): to_hex(h.get_color())
            for t, h in zip(ax.get_legend().get_texts(), ax.get_legend().legend_handles)
        }
        stronger = {key[f"stronger in {first}"]: first, key[f"stronger in {second}"]: second}
        assert len(stronger) == 2
        diff = pd.Series(means[second] - means[first], index=connections)
        lines = drawn_connections(ax, r)
        assert len(lines) == min(figures.DRAWN_EDGES, int((diff != 0).sum()))
        for name, (_, colour) in lines.items():
            assert stronger[colour] == (second if diff[name] > 0 else first), name


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    """Two groups and codes named with HTML, their report folder."""
    df, codes = coded_talk(seed=1, speakers=3)
    df = df.rename(columns=HOSTILE)
    codes = [HOSTILE.get(c, c) for c in codes]
    df["group"] = df["group"].map({"group 0": "<i>pre</i>", "group 1": "post & co"})
    r = run(df, codes)
    out = tmp_path_factory.mktemp("codes") / "report"
    return r, out, r.report(out).read_text(encoding="utf-8"), df, codes


def page_text(page):
    text = Text()
    text.feed(page)
    return " ".join(text.data.split())


def test_the_page_gives_the_fit_beside_the_figure_and_names_the_difference(hostile):
    r, _, page, *_ = hostile
    text = page_text(page)
    fit = text[text.index("How well the drawings explain the points") :]
    rows = fit[: fit.index("On each dimension")]
    for d, (p, s) in enumerate(r.fit[["pearson", "spearman"]].to_numpy(), start=1):
        assert f"{d}{p:.2f}{s:.2f}".replace("-", "−") in rows  # the cells, run together
    assert "the difference of post & co and <i>pre</i>: a connection in the colour of a group is stronger" in text
    assert "<i>pre</i>" not in page and "&lt;i&gt;pre&lt;/i&gt;" in page
    assert "placed in the space fitted on" not in text


def test_nodes_csv_holds_the_code_positions(hostile):
    r, out, page, *_ = hostile
    nodes = pd.read_csv(out / "nodes.csv", index_col="code")
    pd.testing.assert_frame_equal(nodes, r.nodes, check_exact=True)
    assert list(nodes.index) == r.kept_names and SCRIPT in nodes.index
    assert "nodes.csv" in page_text(page).split("Files in this folder")[1]


def test_lines_placed_in_a_fitted_space_say_where_it_was_fitted(hostile, tmp_path):
    _, _, _, df, codes = hostile
    source = tmp_path / "<b>pre & co.csv"
    df.to_csv(source, index=False)
    fitted = run(source, codes)
    later, _ = coded_talk(seed=9, speakers=3)
    later = later.rename(columns=HOSTILE)
    page = fitted.project(later).report(tmp_path / "later").read_text(encoding="utf-8")
    text = page_text(page)
    said = f"These lines are placed in the space fitted on {source}: its axes, code positions and shares of variance are that fit's."
    assert said in text
    assert text.index(said) > text.index("3. A space of the units")
    assert "<b>pre" not in page


def test_a_view_that_carries_the_codes_draws_the_report_s_space(tmp_path):
    from tolva import report

    df, codes = coded_talk(seed=2, speakers=3)
    r = run(df, codes)
    # the view carries the codes, so the space is drawn ahead as the report draws it
    drawn = report.draw_space(r.space_view())
    assert drawn["space"] == (r.report(tmp_path / "r").parent / "space.png").read_bytes()
