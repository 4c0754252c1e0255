"""Many groups: the omnibus tests against SciPy and statsmodels, the tails of
the F and chi-square distributions, the pairs compared (pairs=) and their
mistakes, the warning about a group column of many labels, and what the
report and the command line make of them."""

import itertools
import json
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import tolva
from tolva import cli
from tolva.errors import InputError
from tolva.model import groups

CODES = ["A", "B", "C", "D", "E"]


def unit_groups(n_groups, units_per_group=3, lines_per_unit=6, seed=0, labels=None):
    """Lines of conversations of four speakers; each unit (speaker in a
    conversation) in a group of its own order, so every group has the same
    number of units. Codes lean a little by group so the groups differ."""
    rng = np.random.default_rng(seed)
    n_units = n_groups * units_per_group
    n_conv = -(-n_units // 4)
    rows = []
    for c in range(n_conv):
        for t in range(4 * lines_per_unit):
            unit = 4 * c + t % 4
            if unit >= n_units:
                continue
            g = unit % n_groups
            p = 0.25 + 0.25 * ((g * np.arange(len(CODES))) % 3 == 0)
            rows.append(
                {
                    "conv": f"c{c}",
                    "who": f"s{t % 4}",
                    "team": labels[g] if labels is not None else f"g{g}",
                    **dict(zip(CODES, (rng.random(len(CODES)) < p).astype(int), strict=True)),
                }
            )
    return pd.DataFrame(rows)


def analyze(df, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tolva.analyze(df, CODES, conversation="conv", speaker="who", group="team", surrogates=0, **kw)


def by_group(r, d):
    pts = r.points[f"dim{d}"]
    keep = pts.notna()
    return [pts[keep & (r.units["group"] == g)].to_numpy() for g in r.groups]


# --- the tails and the tests ----------------------------------------------------------


def test_tails_match_scipy_far_into_the_tail():
    values = [1e-9, 0.01, 0.5, 1, 3, 10, 50, 1e3, 1e5]
    dfs = [1, 2, 11, 99, 1499]
    for f, d1, d2 in itertools.product(values, dfs, [1.5, 3, 20, 300, 3000, 1e5]):
        want = stats.f.sf(f, d1, d2)
        if want > 1e-300:
            assert groups.f_sf(f, d1, d2) == pytest.approx(want, rel=1e-9), (f, d1, d2)
    for x, k in itertools.product([1e-9, 0.1, 1, 5, 50, 500, 1500, 2000, 5000, 1e5], dfs):
        want = stats.chi2.sf(x, k)
        if want > 1e-300:
            assert groups.chi2_sf(x, k) == pytest.approx(want, rel=1e-10), (x, k)
    assert groups.f_sf(0.0, 3, 10) == 1.0 and groups.chi2_sf(0.0, 3) == 1.0
    assert np.isnan(groups.f_sf(np.nan, 3, 10)) and np.isnan(groups.chi2_sf(np.inf, 3))


def omnibus_cases():
    rng = np.random.default_rng(3)
    sizes = rng.integers(2, 9, 15)
    g = np.repeat(np.arange(15), sizes)
    spread = rng.normal(size=(len(g), 2)) * (1 + g[:, None] % 3) + 0.4 * (g[:, None] % 4)
    ties = np.round(spread, 1)  # ties across groups
    assert len(np.unique(ties[:, 0])) < len(g)
    two = np.repeat([0, 1], [5, 40])
    far = np.column_stack([two * 8.0 + rng.normal(size=45), rng.normal(size=45) * (1 + 5 * two)])
    return {"unequal sizes and spreads": (spread, g), "ties": (ties, g), "two groups far apart": (far, two)}


@pytest.mark.parametrize("case", list(omnibus_cases()))
def test_omnibus_matches_scipy_and_statsmodels(case):
    from statsmodels.stats import oneway  # a test dependency: missing is an error, not a skip

    pts, g = omnibus_cases()[case]
    k = int(g.max()) + 1
    table = groups.omnibus(pts, g, [f"g{i}" for i in range(k)])
    assert list(table.columns) == groups.OMNIBUS_COLUMNS and list(table["dimension"]) == [1, 2]
    for d, row in table.iterrows():
        samples = [pts[g == i, d] for i in range(k)]
        h, p_h = stats.kruskal(*samples)
        welch = oneway.anova_oneway(samples, use_var="unequal", welch_correction=True)
        assert (row["groups"], row["units"], row["df1"], row["df_H"]) == (k, len(g), k - 1, k - 1)
        assert row["H"] == pytest.approx(h, rel=1e-12) and row["p_H"] == pytest.approx(p_h, rel=1e-9)
        assert row["F"] == pytest.approx(welch.statistic, rel=1e-12)
        assert row["df2"] == pytest.approx(welch.df[1], rel=1e-12)
        assert row["p_F"] == pytest.approx(welch.pvalue, rel=1e-9, abs=1e-300)
    holm = groups.holm(table["p_H"])
    assert np.array_equal(table["p_H_holm"], holm)


def test_omnibus_of_a_group_without_spread_or_of_equal_values():
    pts = np.column_stack([[1.0, 1.0, 2.0, 3.0, 4.0, 6.0], np.full(6, 2.5)])
    g = np.array([0, 0, 1, 1, 2, 2])
    table = groups.omnibus(pts, g, ["a", "b", "c"])
    # Group a has no spread: Welch's weights are undefined, the ranks are not.
    assert table[["F", "df2", "p_F", "p_F_holm"]].isna().all(axis=None)
    assert table["H"].iloc[0] == pytest.approx(stats.kruskal([1, 1], [2, 3], [4, 6]).statistic)
    assert np.isnan(table["H"].iloc[1])  # every value ties: nothing to rank
    assert table["p_H_holm"].iloc[0] == table["p_H"].iloc[0]  # NaN rows do not count in Holm


# --- the analysis ---------------------------------------------------------------------


def test_up_to_twelve_groups_every_pair_and_no_omnibus():
    r = analyze(unit_groups(12))
    assert len(r.group_tests) == 66 * 2 and r.group_omnibus.empty
    assert "group_omnibus" not in r.results()


def test_above_twelve_groups_the_omnibus_first_and_pairs_when_asked():
    df = unit_groups(13)
    r = analyze(df)
    assert r.group_tests.empty and list(r.group_tests.columns) == groups.TEST_COLUMNS
    assert len(r.group_omnibus) == 2 and not r.warnings
    for d in (1, 2):
        row = r.group_omnibus.iloc[d - 1]
        assert row["H"] == pytest.approx(stats.kruskal(*by_group(r, d)).statistic, rel=1e-12)
    res = json.loads(json.dumps(r.results()))
    assert res["group_tests"] == [] and [o["dimension"] for o in res["group_omnibus"]] == [1, 2]
    assert res["group_omnibus"][0]["p_F_holm"] == pytest.approx(r.group_omnibus["p_F_holm"].iloc[0])

    assert "all 13 groups, dim2</th><td" in r._repr_html_()

    everything = analyze(df, pairs="all")
    assert len(everything.group_tests) == 78 * 2
    pd.testing.assert_frame_equal(everything.group_omnibus, r.group_omnibus)


def test_named_pairs_keep_their_order_and_holm_counts_only_them():
    df = unit_groups(4)
    full = analyze(df).group_tests.set_index(["group_1", "group_2", "dimension"])
    tests = analyze(df, pairs=[("g3", "g0"), ["g1", "g2"]]).group_tests
    assert list(zip(tests["group_1"], tests["group_2"], strict=True)) == [("g3", "g0")] * 2 + [("g1", "g2")] * 2
    for _, row in tests.iterrows():
        a, b = sorted([row["group_1"], row["group_2"]])
        other = full.loc[(a, b, row["dimension"])]
        sign = 1 if a == row["group_1"] else -1
        assert row["t"] == pytest.approx(sign * other["t"]) and row["p_t"] == pytest.approx(other["p_t"])
        assert row["mean_1"] == (other["mean_1"] if sign == 1 else other["mean_2"])
    assert np.array_equal(tests["p_t_holm"], groups.holm(tests["p_t"]))
    assert np.array_equal(tests["p_u_holm"], groups.holm(tests["p_u"]))
    assert analyze(df, pairs=[]).group_tests.empty


def test_pairs_name_groups_of_a_numeric_column_by_their_numbers():
    df = unit_groups(3, labels=[10, 20, 30])
    tests = analyze(df, pairs=[(30, 10.0), (" 20 ", 10)]).group_tests
    assert list(tests["group_1"].unique()) == ["30", "20"] and set(tests["group_2"]) == {"10"}


@pytest.mark.parametrize(
    ("pairs", "message"),
    [
        ("some", "pairs must be \"all\" or a list of (group, group), got 'some'"),
        (3, 'pairs must be "all" or a list of (group, group), got 3'),
        ([("g0",)], "each of pairs must be two groups"),
        (["g0g1"], "each of pairs must be two groups"),
        ([("g0", None)], "a group in pairs must be a group's label, got None"),
        ([("g0", 1.5)], "a group in pairs must be a group's label, got 1.5"),
        ([("g0", "nope\x1b[2J")], "pairs names group 'nope\\x1b[2J', which is not in the group column"),
        ([("g1", "g1")], "pairs compares group 'g1' with itself"),
        ([("g0", "g1"), ("g1", "g0")], "pairs names the pair 'g1' and 'g0' twice"),
    ],
)
def test_pairs_mistakes_are_named(pairs, message):
    with pytest.raises(InputError) as err:
        analyze(unit_groups(3), pairs=pairs)
    assert message in str(err.value) and "\n" not in str(err.value)


def test_pairs_without_a_group_column_is_a_mistake():
    with pytest.raises(InputError, match="give a group column too"):
        tolva.analyze(unit_groups(3), CODES, conversation="conv", speaker="who", pairs="all")


def test_a_group_column_of_many_labels_is_questioned():
    r = analyze(unit_groups(101, units_per_group=2, lines_per_unit=5))
    assert r.warnings == [
        "the group column 'team' holds 101 groups: is it the column of the groups to compare? Above 12 "
        "groups each dimension is tested over all groups at once, and pairs of groups only where pairs= names them"
    ]
    assert r.group_tests.empty and len(r.group_omnibus) == 2
    with pytest.warns(tolva.TolvaWarning, match="holds 101 groups"):
        tolva.analyze(
            unit_groups(101, units_per_group=2, lines_per_unit=5),
            CODES,
            conversation="conv",
            speaker="who",
            group="team",
            surrogates=0,
        )


def test_command_line_pairs_and_the_omnibus_summary(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "lines.csv"
    unit_groups(13).to_csv(path, index=False)
    base = ["analyze", str(path), "--codes", *CODES, "--conversation", "conv", "--speaker", "who", "--group", "team"]
    base += ["--surrogates", "0"]
    assert cli.main([*base, "--out", str(tmp_path / "a"), "--pair", "g2", "g0", "--pair", "g1", "g3"]) == 0
    tests = pd.read_csv(tmp_path / "a" / "group_tests.csv")
    assert list(zip(tests["group_1"], tests["group_2"], strict=True)) == [("g2", "g0")] * 2 + [("g1", "g3")] * 2
    out = capsys.readouterr().out
    assert "groups: g0, g1, g2, g3, g4, g5, g6, g7, g8, g9, g10, g11 and 1 more" in out
    assert "dimension 1, all 13 groups: Welch F " in out and "Kruskal-Wallis H " in out

    assert cli.main([*base, "--out", str(tmp_path / "b")]) == 0
    assert "pairs of groups: none compared (name them with --pair, or --pairs all)" in capsys.readouterr().out
    assert cli.main([*base, "--out", str(tmp_path / "c"), "--pairs", "all"]) == 0
    out = capsys.readouterr().out
    assert "the 10 clearest of 156 comparisons" in out and out.count("(Welch p") == 10

    assert cli.main([*base, "--out", str(tmp_path / "d"), "--pair", "g1", "zz"]) != 0
    err = capsys.readouterr().err
    assert err.strip() == "tolva: error: pairs names group 'zz', which is not in the group column"


def test_above_twelve_groups_example_lines_come_from_the_largest_groups():
    df = unit_groups(13)
    df = df[~((df["conv"] == "c1") & (df["who"] == "s1"))].copy()  # one unit fewer in g5
    df["text"] = "line " + df.index.astype(str)
    r = analyze(df, text="text")
    per_group = r.examples["shown_for"][r.examples["shown_for"].str.startswith("group ")].unique()
    assert sorted(per_group) == sorted(f"group g{g}" for g in range(13) if g != 5)
