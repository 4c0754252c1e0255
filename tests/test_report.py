"""The report: user strings escaped everywhere, the warnings box, the example
lines behind the strongest connections, and pages for few and many codes and
groups."""

import html
import html.parser

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva.io import saved

pytest.importorskip("matplotlib")

NAMES = [
    "Question",
    "Claim",
    "Evidence",
    "Data",
    "Challenge",
    "Agree",
    "Summary",
    "Revoicing",
    "Explanation of reasoning",
    "Prediction",
    "Off-task",
    "Humour",
    "Procedural talk",
    "Hedge",
    "Counterexample",
    "Analogy",
    "Definition",
    "Clarification request",
    "Praise",
    "Disagree",
    "Elaboration",
    "Example",
    "Planning",
    "Monitoring",
    "Evaluation",
    "Joke",
    "Repair",
    "Topic shift",
    "Metacognition",
    "Uptake",
]
SCRIPT = "<script>alert(1)</script>"
IMG = "<img src=x onerror=alert(1)>"
QUOTES = "\"&'"  # closes an attribute, starts an entity


def coded_talk(codes=8, groups=2, seed=0, conversations_per_group=4, speakers=4):
    rng = np.random.default_rng(seed)
    names = NAMES[:codes]
    rows = []
    for g in range(groups):
        rate = 1 / (1 + np.exp(1.6 - rng.normal(0, 0.7, codes)))
        for c in range(conversations_per_group):
            for t in range(int(rng.integers(25, 35))):
                x = (rng.random(codes) < rate).astype(int)
                rows.append(
                    {
                        "conversation": f"g{g}c{c}",
                        "speaker": f"s{rng.integers(speakers)}",
                        "group": f"group {g}",
                        "turn": t,
                        "text": f"{t}: " + ", ".join(n for n, v in zip(names, x, strict=True) if v),
                        **dict(zip(names, x, strict=True)),
                    }
                )
    return pd.DataFrame(rows), names


def run(df, codes, **kw):
    opts = {"conversation": "conversation", "speaker": "speaker", "group": "group", "time": "turn", **kw}
    return tolva.analyze(df, codes=codes, **opts)


class Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


class Text(html.parser.HTMLParser):
    """A page's text as a browser shows it, entities decoded."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.data = ""

    def handle_data(self, data):
        self.data += data


def tags(page):
    parser = Tags()
    parser.feed(page)
    return parser.tags


def test_user_strings_are_escaped_everywhere(tmp_path):
    df, codes = coded_talk()
    df = df.rename(columns={"Claim": SCRIPT, "Data": IMG})
    codes = [SCRIPT if c == "Claim" else IMG if c == "Data" else c for c in codes]
    df["speaker"] = df["speaker"].replace({"s1": SCRIPT, "s2": IMG, "s3": QUOTES})
    df["group"] = df["group"].replace({"group 0": IMG, "group 1": "<b>bold</b> & co"})
    df["conversation"] = df["conversation"].str.replace("c1", SCRIPT)
    df["text"] = df["text"] + np.where(np.arange(len(df)) % 2, SCRIPT, IMG)
    df["Never"] = 0
    df = df.rename(columns={"Never": "<img src=y onerror=alert(2)>"})
    with pytest.warns(tolva.TolvaWarning):
        r = run(df, [*codes, "<img src=y onerror=alert(2)>"], text="text")
    assert not r.examples.empty
    page = r.report(tmp_path / "out", title=f"</title>{SCRIPT}{QUOTES}").read_text(encoding="utf-8")
    # every hostile label reads back as the very text the user gave
    text = Text()
    text.feed(page)
    for label in [SCRIPT, IMG, QUOTES, "<b>bold</b> & co", f"</title>{SCRIPT}{QUOTES}"]:
        assert label in text.data, label
    found = tags(page)
    assert {t for t, _ in found} <= {
        "html",
        "head",
        "meta",
        "title",
        "style",
        "body",
        "h1",
        "h2",
        "h3",
        "p",
        "div",
        "b",
        "ul",
        "li",
        "code",
        "em",
        "span",
        "table",
        "thead",
        "tbody",
        "tr",
        "th",
        "td",
        "figure",
        "img",
        "figcaption",
        "footer",
        "a",
    }
    assert all(not k.startswith("on") for _, attrs in found for k in attrs)
    assert [a["href"] for t, a in found if t == "a"] == ["explore.html"]  # the page's one link, to its own file
    assert sorted(a["src"] for t, a in found if t == "img") == [
        "lags.png",
        "network.png",
        "space.png",
        "trajectories.png",
    ]
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page and "&lt;img src=x" in page
    # the files written are the report's own, whatever the names in the data
    assert {p.name for p in (tmp_path / "out").iterdir()} == {
        "index.html",
        "results.json",
        "space.png",
        "network.png",
        "trajectories.png",
        "lags.png",
        "unit_points.csv",
        "networks.csv",
        "loadings.csv",
        "nodes.csv",
        "codes.csv",
        "trajectories.csv",
        "group_tests.csv",
        "group_omnibus.csv",
        "connection_tests.csv",
        "difference_shown.csv",
        "following.csv",
        "examples.csv",
        "tolva-manifest.json",
        "explore.html",
        *saved.FILES,
    }
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    # and the saved form reads back the hostile labels as given
    back = tolva.load(tmp_path / "out")
    pd.testing.assert_frame_equal(back.units, r.units)
    pd.testing.assert_frame_equal(back.examples, r.examples)


def test_warnings_box_at_the_top(tmp_path):
    df, codes = coded_talk()
    df["Silence"] = 0
    lonely = df.iloc[[0]].assign(conversation="alone", speaker="solo", **{c: 0 for c in [*codes, "Silence"]})
    lonely[codes[0]] = 1
    with pytest.warns(tolva.TolvaWarning):
        r = run(pd.concat([df, lonely], ignore_index=True), [*codes, "Silence"])
    page = r.report(tmp_path / "w").read_text(encoding="utf-8")
    box = page.index('<div class="warnings">')
    assert box < page.index("<h2>")
    body = html.unescape(page[box : page.index("</div>", box)])
    assert [
        w in body
        for w in [
            "code 'Silence' never occurs; it is left out",
            "1 unit(s) without any connection are left out of the space: alone solo",
        ]
    ] == [True, True]

    clean = run(*coded_talk()).report(tmp_path / "c").read_text(encoding="utf-8")
    assert 'class="warnings"' not in clean


def makes(df, codes, conversation, turn, window, a, b):
    """Brute force: does the line at `turn` of `conversation` connect codes a and b?"""
    rows = df[df["conversation"] == conversation].sort_values("turn", kind="stable")
    x = rows[codes].to_numpy() > 0
    i = int(np.flatnonzero(rows["turn"].to_numpy() == turn)[0])
    ia, ib = codes.index(a), codes.index(b)
    before = x[max(0, i - window + 1) : i + 1]
    return bool((x[i, ia] and before[:, ib].any()) or (x[i, ib] and before[:, ia].any()))


@pytest.mark.filterwarnings("ignore::tolva.TolvaWarning")  # window 1 leaves some units out
@pytest.mark.parametrize("window", [1, 3])
def test_example_lines_make_their_connection(tmp_path, window):
    df, codes = coded_talk(codes=6, groups=3)
    r = run(df, codes, text="text", window=window)
    ex = r.examples
    assert list(ex.columns) == [
        "connection",
        "shown_for",
        "weight",
        "conversation",
        "speaker",
        "group",
        "turn",
        "text",
        "window_first_turn",
    ]
    for d in (1, 2):
        top = r.loadings[f"dim{d}"].abs().sort_values(ascending=False, kind="stable").index[:2]
        shown = ex[ex["shown_for"].str.startswith(f"dimension {d},")]
        assert list(dict.fromkeys(shown["connection"])) == list(top)
    for g in r.groups:
        shown = ex[ex["shown_for"] == f"group {g}"]
        assert len(shown) and (shown["group"] == g).all()
        nets = r.networks[(r.units["group"] == g) & r.points["dim1"].notna()]
        strongest = nets.div(np.linalg.norm(nets, axis=1), axis=0).mean().idxmax()
        assert (shown["connection"] == strongest).all()
    for (conn, _why), rows in ex.groupby(["connection", "shown_for"]):
        assert 1 <= len(rows) <= 3 and rows["conversation"].is_unique
        a, b = conn.split(" & ")
        for _, e in rows.iterrows():
            assert makes(df, codes, e["conversation"], e["turn"], window, a, b)
            assert e["window_first_turn"] == max(0, e["turn"] - window + 1)
            line = df[(df["conversation"] == e["conversation"]) & (df["turn"] == e["turn"])]
            assert (e["speaker"], e["text"]) == (line["speaker"].iloc[0], line["text"].iloc[0])
    page = r.report(tmp_path / "ex").read_text(encoding="utf-8")
    assert "7. The lines behind the connections" in page
    first = ex.iloc[0]
    assert f'<tr class="here"><td>{first["turn"]}</td>' in page
    assert pd.read_csv(tmp_path / "ex" / "examples.csv")["turn"].tolist() == ex["turn"].tolist()


def test_without_text_no_examples(tmp_path):
    r = run(*coded_talk())
    assert r.examples.empty
    page = r.report(tmp_path / "n").read_text(encoding="utf-8")
    assert "lines behind" not in page and not (tmp_path / "n" / "examples.csv").exists()


@pytest.mark.parametrize(("codes", "groups"), [(8, 2), (12, 3), (30, 6)])
def test_pages_for_few_and_many_codes_and_groups(tmp_path, codes, groups):
    from matplotlib.image import imread

    df, names = coded_talk(codes=codes, groups=groups, conversations_per_group=3)
    r = run(df, names)
    assert len(r.group_tests) == groups * (groups - 1)  # every pair, two dimensions
    out = tmp_path / "p"
    page = r.report(out).read_text(encoding="utf-8")
    for g in r.groups:
        assert page.count(f'<td class="text">{g}</td>') >= 3  # intervals, tests, trajectories
    assert "p = 0.000" not in page
    # the code table: lines of each code, overall and per group
    for name in names:
        assert f'<td class="text">{name}</td>' in page
    net = imread(out / "network.png")
    height, width = net.shape[:2]
    assert width <= 1300 and height <= 2000  # wraps into rows rather than growing sideways


def test_a_sampled_distance_correlation_says_so(tmp_path, monkeypatch):
    from tolva import analysis

    whole = run(*coded_talk())
    assert whole.results()["dist_dist_correlation_units"]["sampled"] is False
    assert "random sample" not in whole.report(tmp_path / "w").read_text(encoding="utf-8")
    monkeypatch.setattr(analysis, "DISTANCE_SAMPLE", 20)
    r = run(*coded_talk())
    n = len(r.space.points)
    assert r.dist_dist_correlation == r.space.distance_correlation(20) != whole.dist_dist_correlation
    assert r.results()["dist_dist_correlation_units"] == {"compared": 20, "in_space": n, "sampled": True, "seed": 0}
    assert f"random sample of 20 of the {n:,} units" in r.report(tmp_path / "s").read_text(encoding="utf-8")


@pytest.mark.parametrize("weighted", [False, True])
def test_networks_csv_holds_the_networks_exactly(tmp_path, weighted):
    from tolva.report import tables

    r = run(*coded_talk(), weighted=weighted)
    tables._write_networks(r, tmp_path / "n.csv", rows=7)  # several batches
    got = pd.read_csv(tmp_path / "n.csv", keep_default_na=False)
    want = r.units.join(r.networks).reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want, check_dtype=False, check_exact=True)


@pytest.mark.parametrize(
    "speakers",
    [
        ["a", "b", "a"],
        ['say "hi", then', "b,c", "a"],  # quoted by CSV's rules
        ["two\nlines", "b", "a"],  # a quoted line break: the run is written another way
    ],
)
def test_networks_csv_keeps_labels_and_every_weight(tmp_path, speakers):
    from types import SimpleNamespace

    from tolva.report import tables

    networks = pd.DataFrame(
        {
            "A & B": [1.0, 2.0, 0.0],
            "A & C": [3e9, 1.0, 5.0],
            "B & C": [0.5, 1e-7, 1 / 3],
            "B & D": [2.0**60, 1.0, 1e300],
            'C & "D"': [0.0, 0.0, 7.0],
        }
    )
    units = pd.DataFrame({"conversation": ["c1", "c1", "c2"], "speaker": speakers, "lines": [3, 1, 2]})
    weighted = SimpleNamespace(weighted=True)  # fractional networks come from weighted code values
    tables._write_networks(
        SimpleNamespace(networks=networks, units=units, settings=weighted), tmp_path / "n.csv", rows=2
    )
    got = pd.read_csv(tmp_path / "n.csv")
    pd.testing.assert_frame_equal(got, units.join(networks), check_dtype=False, check_exact=True)
    assert got["A & C"].dtype == np.int64 and got["B & C"].dtype == np.float64


def test_csv_rows_refuses_a_prefix_of_other_lines():
    from tolva import _batch

    with pytest.raises(ValueError, match="the prefix has 1 lines but values has 2 rows"):
        _batch.csv_rows(b"a\n", np.zeros((2, 1)), np.ones(1, np.uint8))
    with pytest.raises(ValueError, match="whole has 2 values but values has 1 columns"):
        _batch.csv_rows(b"a\n", np.zeros((1, 1)), np.ones(2, np.uint8))


@pytest.mark.parametrize("codes", [8, 20])  # a circle of codes, a matrix
def test_the_space_drawn_beside_the_trajectories_is_the_report_s(tmp_path, codes):
    from threadpoolctl import threadpool_info

    from tolva import analysis, report

    df, names = coded_talk(codes=codes)
    opts = {"conversation": "conversation", "speaker": "speaker", "group": "group", "time": "turn"}
    seen = []

    def beside(view):
        seen.append((view, [lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"]))
        return report.draw_space(view)

    r = analysis.analyze_beside(beside, df, names, **opts)
    ((view, blas_threads),) = seen
    np.testing.assert_array_equal(view.points, r.points.to_numpy())
    assert {g: list(u) for g, u in view.group_units.items()} == {g: list(r.group_rows(g)) for g in r.groups}
    assert blas_threads and set(blas_threads) == {1}  # one BLAS thread while the parts take the processors
    # Drawn beside, or by the report itself: the same files.
    drawn = report.draw_space(view)
    report.write_report(r, tmp_path / "a", "t", drawn={"space": b"not drawn here"})
    report.write_report(r, tmp_path / "b", "t", drawn=drawn)
    # A view without the codes' positions leaves the space to the report.
    assert "network" in drawn
    for name in ("space", "network"):
        assert (tmp_path / "a" / report.FIGURES[name]).read_bytes() == (
            b"not drawn here" if name == "space" else drawn[name]
        )
        if name in drawn:
            assert (tmp_path / "b" / report.FIGURES[name]).read_bytes() == drawn[name]


def test_a_failure_beside_the_trajectories_ends_the_run():
    from tolva import analysis

    def beside(view):
        raise tolva.InputError("the figures failed")

    with pytest.raises(tolva.InputError, match="the figures failed"):
        analysis.analyze_beside(beside, *coded_talk(), conversation="conversation", speaker="speaker", time="turn")


# --- many groups, many codes ---------------------------------------------------------


def unit_groups(n_groups, codes, small=(), seed=1):
    """Conversations of four speakers, each unit (speaker in a conversation) in
    a group by turn: three units a group, two in the groups of `small`."""
    rng = np.random.default_rng(seed)
    units = [g for g in range(n_groups) for _ in range(2 if g in small else 3)]
    rows = []
    for u, g in enumerate(units):
        for t in range(8):
            rows.append(
                {
                    "conversation": f"c{u // 4}",
                    "speaker": f"s{u % 4}",
                    "group": f"t{g:02d}",
                    "turn": 4 * t + u % 4,
                    **dict(zip(codes, (rng.random(len(codes)) < 0.3).astype(int), strict=True)),
                }
            )
    return pd.DataFrame(rows)


def test_a_report_of_many_groups_tests_them_at_once_and_shows_the_largest(tmp_path):
    import json

    codes = NAMES[:6]
    df = unit_groups(13, codes, small=(4,))
    r = run(df, codes)
    page = r.report(tmp_path / "a").read_text(encoding="utf-8")
    stored = pd.read_csv(tmp_path / "a" / "group_omnibus.csv")
    pd.testing.assert_frame_equal(stored, r.group_omnibus, check_dtype=False)
    res = json.loads((tmp_path / "a" / "results.json").read_text(encoding="utf-8"))
    assert [o["H"] for o in res["group_omnibus"]] == pytest.approx(r.group_omnibus["H"].tolist())
    assert "each dimension is first tested over all groups at once" in page
    assert "No pair of groups is compared: of 13 groups there are 78 pairs" in page
    assert "and 1 more" in page and "group_omnibus.csv</code>" in page
    # The smallest group is left out of the figures and the tables of groups.
    assert "<th>t04</th>" not in page and "<th>t03</th>" in page
    assert '<td class="text">t04</td>' not in page and page.count('<td class="text">t12</td>') == 3

    everything = run(df, codes, pairs="all")
    page = everything.report(tmp_path / "b").read_text(encoding="utf-8")
    assert "The 24 rows with the smallest Holm p (t) are listed, of 156" in page
    smallest = everything.group_tests.nsmallest(1, "p_t_holm").iloc[0]
    assert f'<td class="text">{smallest["group_1"]}</td><td class="text">{smallest["group_2"]}</td>' in page


def test_a_report_of_few_groups_has_no_omnibus(tmp_path):
    df, names = coded_talk(codes=12, groups=3, conversations_per_group=3)
    r = run(df, names)
    page = r.report(tmp_path / "a").read_text(encoding="utf-8")
    assert r.group_omnibus.empty and "all at once" not in page
    assert (tmp_path / "a" / "group_omnibus.csv").read_text().split() == [",".join(f'"{c}"' for c in r.group_omnibus)]


def test_the_strongest_connections_of_a_network_of_many_codes():
    from tolva import adjacency
    from tolva.report.figures import SHOWN_CODES, _strongest_connections

    rng = np.random.default_rng(5)
    n = 60
    panels = [rng.exponential(size=n * (n - 1) // 2) for _ in range(3)]
    panels[0][::7] = 0
    codes, drawn = _strongest_connections(panels, n)
    strength = np.max(panels, axis=0)
    idx = adjacency.connection_indices(n)
    assert len(codes) == SHOWN_CODES and set(codes) == set(idx[:, drawn].ravel())
    assert np.all(np.diff(strength[drawn]) <= 0)  # strongest first
    # Every connection among the codes drawn that is at least as strong as the weakest drawn is drawn.
    among = np.isin(idx[0], codes) & np.isin(idx[1], codes)
    assert set(np.flatnonzero(among & (strength >= strength[drawn].min()))) == set(drawn)
    # The first connection left out would have brought in a code too many.
    skipped = [c for c in np.argsort(-strength, kind="stable") if c not in set(drawn)]
    assert not set(idx[:, skipped[0]]) <= set(codes)


def test_a_report_of_many_codes_draws_the_strongest_connections_and_lists_the_differences(tmp_path):
    from tolva import report

    codes = [f"code {k:02d}" for k in range(report.NETWORK_MAX_CODES + 5)]
    df = unit_groups(2, codes)
    df = pd.concat([df, unit_groups(2, codes, seed=2).assign(conversation=lambda d: "x" + d["conversation"])])
    r = run(df, codes)
    page = r.report(tmp_path / "a").read_text(encoding="utf-8")
    assert "The strongest connections only: with 55 codes, each panel shows the" in page
    # The differences listed, against the groups' mean normalised networks by pandas.
    nets = r.networks[r.points["dim1"].notna()]
    nets = nets.div(np.sqrt((nets**2).sum(axis=1)), axis=0)
    means = nets.groupby(r.units["group"]).mean()
    spread = (means.max() - means.min()).sort_values(ascending=False, kind="stable")
    listed = page.split("differs most between the groups")[1].split("</table>")[0]
    rows = [html.unescape(cells.split("</td>")[0]) for cells in listed.split('<td class="text">')[1:]]
    assert rows == list(spread.index[: report.LISTED_DIFFERENCES])


def test_the_page_states_the_constants_it_is_given(monkeypatch):
    """The page's prose takes each number from the module that owns it, so a
    changed level or threshold cannot leave the page stating the old one."""
    from tolva.report import page
    from tolva.summary import format_p, results

    r = run(*coded_talk())
    res = results(r)
    for name, value in [
        ("CONF_LEVEL", 0.9),
        ("IQR_FACTOR", 2.5),
        ("NESTING_THRESHOLD", 0.8),
        ("NESTING_MIN_LINES", 7),
        ("MIN_STATES", 4),
        ("P_FLOOR", 0.0001),
        ("STOP_HITS", 9),
        ("BLOCK", 11),
        ("LEAD_LEVEL", 0.01),
    ]:
        monkeypatch.setattr(page, name, value)
    text = html.unescape(page._page(r, res, "t", None, False, {"space", "network"}))
    for stated in [
        "at least 80% of its lines (and at least 7)",
        "gives the 90% confidence interval of the mean",
        ">90% confidence interval<",
        "outlier interval of ±2.5 interquartile ranges",
        "No conversation has two speakers with four states or more",
        "p-values below 0.0001 are shown as < 0.0001",
        "within blocks of 11 of their consecutive lines",
        "Surrogates are drawn until 9 reach the statistic",
        "the adjusted p is below 0.01",
    ]:
        assert stated in text, stated
    # the floor the page states is the one format_p applies
    monkeypatch.undo()
    assert format_p(page.P_FLOOR).startswith("p = ") and format_p(0.99 * page.P_FLOOR).startswith("p < ")


def test_the_notebook_summary_shows_labels_as_text():
    import jinja2

    from tolva import render

    rows = [("groups", f"{SCRIPT}, {QUOTES}"), (IMG, "1,234")]
    out = render.summary(rows, [f"code {IMG} never occurs"], ["units", "group_omnibus"])
    assert {t for t, _ in tags(out)} == {"div", "b", "table", "tr", "th", "td", "p", "ul", "li", "code"}
    text = Text()
    text.feed(out)
    assert SCRIPT in text.data and QUOTES in text.data and IMG in text.data
    assert "Tables: units, group_omnibus; report(folder) writes the report." in text.data
    assert "Warnings" not in render.summary(rows, [], ["units"])
    # a name the template uses but is not given is an error, never an empty string
    with pytest.raises(jinja2.UndefinedError):
        render.render("summary.html.j2", rows=rows, warnings=[])


def test_a_notebook_shows_the_space_inline():
    import base64
    import re

    df, codes = coded_talk()
    page = run(df, codes)._repr_html_()
    found = re.search(r'<img alt="[^"]*" style="[^"]*" src="data:image/png;base64,([A-Za-z0-9+/=]+)">', page)
    assert found and base64.b64decode(found.group(1))[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "x, digits, plain, sign",
    [
        (-0.0001, 3, "0.000", "0.000"),
        (-0.0006, 3, "−0.001", "-0.001"),
        (0.224, 3, "0.224", "+0.224"),
        (-0.4, 0, "0", "0"),
    ],
)
def test_a_number_rounded_to_nothing_has_no_sign(x, digits, plain, sign):
    from tolva.render import number, signed

    assert number(x, digits) == plain and signed(x, digits) == sign


@pytest.mark.parametrize("p, named", [(0.73, False), (0.049, True), (None, False)])
def test_the_higher_group_is_named_only_where_the_difference_is_significant(p, named):
    from tolva.report.page import _higher

    row = {"group_1": "A", "group_2": "B", "mean_1": -0.2, "mean_2": 0.1, "p_t_holm": p}
    assert _higher(row) == ("B" if named else "–")
