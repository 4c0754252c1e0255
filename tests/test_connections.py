"""Groups compared connection by connection, against SciPy and NumPy."""

import numpy as np
import pytest
from scipy import stats

import tolva
from tolva._batch import welch_columns

CODES = ["A", "B", "C", "D"]


@pytest.fixture(scope="module")
def table():
    """Three conditions; in z, B comes with A more often (a difference planted in one connection)."""
    rng = np.random.default_rng(4)
    rows = []
    for c in range(30):
        cond = "xyz"[c % 3]
        for t in range(40):
            p = [0.35, 0.3 + (0.35 if cond == "z" else 0.0), 0.3, 0.25]
            rows.append([f"c{c}", f"s{t % 3}", cond, *(rng.random(4) < p).astype(int)])
    import pandas as pd

    return pd.DataFrame(rows, columns=["conv", "who", "cond", *CODES])


@pytest.fixture(scope="module")
def three_groups(table):
    return tolva.analyze(table, CODES, conversation="conv", speaker="who", group="cond", dimensions=3)


def holm_by_hand(p):
    order = np.argsort(p, kind="stable")
    m = len(p)
    out = np.empty(m)
    running = 0.0
    for rank, i in enumerate(order):
        running = max(running, min(1.0, p[i] * (m - rank)))
        out[i] = running
    return out


def test_every_connection_of_every_pair_is_welchs_test(three_groups):
    r = three_groups
    x = r.networks.to_numpy()
    x = x / np.linalg.norm(x, axis=1, keepdims=True)
    group = r.units["group"].to_numpy()
    table = r.connection_tests
    assert len(table) == 3 * len(r.networks.columns)
    for row in table.itertuples():
        j = list(r.networks.columns).index(row.connection)
        a, b = x[group == row.group_1, j], x[group == row.group_2, j]
        want = stats.ttest_ind(a, b, equal_var=False)
        assert row.t == pytest.approx(want.statistic, rel=1e-12)
        assert row.p == pytest.approx(want.pvalue, rel=1e-9)
        assert row.df == pytest.approx(want.df, rel=1e-12)
        pooled = np.sqrt(((len(a) - 1) * a.var(ddof=1) + (len(b) - 1) * b.var(ddof=1)) / (len(a) + len(b) - 2))
        assert row.cohens_d == pytest.approx((a.mean() - b.mean()) / pooled, rel=1e-12)
        assert row.difference == pytest.approx(a.mean() - b.mean(), abs=1e-15)
    np.testing.assert_allclose(table["p_bh"], stats.false_discovery_control(table["p"]), rtol=1e-12)
    np.testing.assert_allclose(table["p_holm"], holm_by_hand(table["p"].to_numpy()), rtol=1e-12)
    # the planted difference is found: z makes A & B more
    planted = table[(table.group_1 == "x") & (table.group_2 == "z") & (table.connection == "A & B")].iloc[0]
    assert planted.p_bh < 0.01 and planted.mean_2 > planted.mean_1


def test_the_share_of_a_difference_the_space_shows(three_groups):
    r = three_groups
    x = r.networks.to_numpy()
    x = x / np.linalg.norm(x, axis=1, keepdims=True)
    group = r.units["group"].to_numpy()
    axes = r.loadings.to_numpy()
    for row in r.difference_shown.itertuples():
        d = x[group == row.group_2].mean(axis=0) - x[group == row.group_1].mean(axis=0)
        along = (axes.T @ d) ** 2 / (d @ d)
        assert row.shown_in_plane == pytest.approx(along[:2].sum(), rel=1e-10)
        assert row.shown_in_space == pytest.approx(along.sum(), rel=1e-10)
    assert len(r.difference_shown) == 3


@pytest.mark.parametrize(
    "n1, v1, n2, v2, want",
    [
        (1, [0.0], 5, [1.0], {"t": np.nan, "d": 0.2}),  # one unit: no t; d from the other group's spread
        (3, [0.0], 3, [0.0], {"t": np.nan, "d": np.nan}),  # neither varies, different means
    ],
)
def test_groups_too_small_or_without_spread(n1, v1, n2, v2, want):
    t, _df, _p, d = welch_columns(n1, np.array([0.5]), np.array(v1), n2, np.array([0.3]), np.array(v2))
    for name, value in (("t", t[0]), ("d", d[0])):
        if name in want and np.isnan(want[name]):
            assert np.isnan(value), name
        elif name in want:
            assert value == pytest.approx(want[name]), name


@pytest.mark.parametrize(
    "args, message",
    [
        ((3, [0.1], [-1.0], 3, [0.2], [0.1]), "var1 of column 0 is -1"),
        ((3, [0.1, 0.2], [0.1, 0.1], 3, [0.2], [0.1]), "one value per column"),
        ((-1, [0.1], [0.1], 3, [0.2], [0.1]), "count is below 0"),
    ],
)
def test_the_kernel_refuses_what_is_no_moment(args, message):
    n1, m1, v1, n2, m2, v2 = args
    with pytest.raises(ValueError, match=message):
        welch_columns(n1, np.array(m1), np.array(v1), n2, np.array(m2), np.array(v2))


def test_only_the_pairs_compared_and_their_own_numbers(table, three_groups):
    """With pairs named, only their groups are summed: the same numbers, fewer rows."""
    r = three_groups
    options = {"conversation": "conv", "speaker": "who", "group": "cond", "dimensions": 3}
    named = tolva.analyze(table, CODES, pairs=[("z", "x")], **options)
    got = named.connection_tests
    assert set(zip(got.group_1, got.group_2)) == {("z", "x")}
    want = r.connection_tests[(r.connection_tests.group_1 == "x") & (r.connection_tests.group_2 == "z")]
    np.testing.assert_allclose(got["t"], -want["t"].to_numpy(), rtol=1e-12)
    np.testing.assert_allclose(got["p"], want["p"].to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("enough, warned", [(0.5, False), (1.01, True)])
def test_the_report_lists_each_pairs_connections_and_warns_when_the_plane_misses(
    three_groups, tmp_path, monkeypatch, enough, warned
):
    import html
    import re

    from tolva.report import page

    monkeypatch.setattr(page, "SHOWN_ENOUGH", enough)
    r = three_groups
    text = html.unescape(re.sub(r"<[^>]+>", "", r.report(tmp_path / "r").read_text(encoding="utf-8")))
    for row in r.difference_shown.itertuples():
        share = f"{100 * row.shown_in_plane:.0f}%"
        assert f"{row.group_1} and {row.group_2}: the plane shows {share} of the difference" in text
        said = f"Most of the difference between {row.group_1} and {row.group_2} lies outside this plane"
        assert (said in text) == (warned or row.shown_in_plane < 0.5)
    strongest = r.connection_tests.sort_values("p").iloc[0]
    assert strongest.connection in text
    assert (tmp_path / "r" / "connection_tests.csv").is_file()
