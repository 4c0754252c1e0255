"""Units and conversations as the analyst names them by columns, and windows of
the whole conversation, against a loop over the lines written here."""

from itertools import combinations

import numpy as np
import pandas as pd
import pytest

import tolva

CODES = ["A", "B", "C", "D", "E"]


@pytest.fixture(scope="module")
def table():
    """Teams of three students over three sessions each; a team is in one
    condition, the rows shuffled so that no conversation is one run of rows."""
    rng = np.random.default_rng(11)
    rows = []
    for team in range(6):
        cond = ["x", "y"][team % 2]
        for session in range(3):
            for t in range(int(rng.integers(15, 40))):
                who = f"s{rng.integers(1, 4)}"
                present = (rng.random(len(CODES)) < [0.4, 0.3, 0.3, 0.25, 0.2]).astype(int)
                rows.append([f"t{team}", session, f"t{team}{who}", cond, float(t), *present])
    df = pd.DataFrame(rows, columns=["team", "session", "who", "cond", "t", *CODES])
    return df.iloc[rng.permutation(len(df))].reset_index(drop=True)


def line_networks(df, conversation, window):
    """Each line's connections, looped: its window's code counts W and the
    rule, at most 1 per connection for presence codes."""
    out = np.zeros((len(df), len(CODES) * (len(CODES) - 1) // 2))
    for _, rows in df.sort_values("t", kind="stable").groupby(conversation, sort=False):
        x = (rows[CODES].to_numpy() > 0).astype(float)
        for i in range(len(rows)):
            lo = 0 if window == "all" else max(0, i - window + 1)
            w = x[lo : i + 1].sum(axis=0)
            c = [min(1.0, x[i, a] * w[b] + x[i, b] * w[a] - x[i, a] * x[i, b]) for a, b in combinations(range(5), 2)]
            out[rows.index[i]] = c
    return out


def connection_order(names):
    """Our loop's connections (a, b) in lexicographic order, matched to the result's names."""
    mine = [f"{CODES[a]} & {CODES[b]}" for a, b in combinations(range(5), 2)]
    return [mine.index(n) for n in names]


@pytest.mark.parametrize(
    "conversation, units, window",
    [
        (["team", "session"], ["who"], 3),  # a student across the sessions
        (["team", "session"], ["team"], 4),  # a whole team
        (["team", "session"], None, "all"),  # a student in a session, whole-conversation windows
        (["team", "session"], ["cond", "team"], "all"),
        ("team", "who", 2),  # the team's sessions as one conversation; one unit column by its name
    ],
)
def test_unit_networks_are_the_sums_of_their_lines(table, conversation, units, window):
    r = tolva.analyze(
        table, CODES, conversation=conversation, speaker="who", units=units, group="cond", time="t", window=window
    )
    units = [units] if isinstance(units, str) else units
    cols = units if units is not None else ["conversation", "speaker"]
    lines = line_networks(table, conversation, window)[:, connection_order(list(r.networks.columns))]
    keys = table[conversation].astype(str).agg(" / ".join, axis=1) if isinstance(conversation, list) else table["team"]
    key_of_row = pd.DataFrame({"conversation": keys, "speaker": table["who"]}) if units is None else table[units]
    want = pd.DataFrame(lines).groupby([key_of_row[c].astype(str) for c in cols], sort=False).sum()
    got = r.networks.set_axis(
        pd.MultiIndex.from_frame(r.units[cols].astype(str)) if len(cols) > 1 else r.units[cols[0]]
    )
    want = want.reindex(got.index)
    np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
    assert r.units["lines"].sum() == len(table)
    per_unit = table.assign(
        c=table[conversation].astype(str).agg("/".join, axis=1) if isinstance(conversation, list) else table["team"]
    )
    if units is not None:
        convs = per_unit.groupby([per_unit[c].astype(str) for c in units])["c"].nunique()
        assert convs.reindex(got.index).tolist() == r.units["conversations"].tolist()
        # the trajectories stay per speaker in a conversation, each naming its unit
        assert len(r.trajectories) == len(per_unit.groupby(["c", "who"]))
        assert r.trajectories["unit"].between(0, len(r.units) - 1).all()


def test_conversations_by_columns_are_their_pasted_labels(table):
    """Two columns naming a conversation give what one pasted column gives."""
    pasted = table.assign(conv=table["team"] + " / " + table["session"].astype(str))
    options = {"speaker": "who", "group": "cond", "time": "t"}
    a = tolva.analyze(table, CODES, conversation=["team", "session"], **options)
    b = tolva.analyze(pasted, CODES, conversation="conv", **options)
    for name in ["units", "networks", "points", "trajectories", "following", "group_tests"]:
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name))


def test_a_window_of_the_whole_conversation_is_the_longest_window(table):
    options = {"conversation": ["team", "session"], "speaker": "who", "group": "cond", "time": "t"}
    a = tolva.analyze(table, CODES, window="all", **options)
    b = tolva.analyze(table, CODES, window=1000, **options)
    for name in ["networks", "points", "trajectories", "following"]:
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name))
    assert a.settings.window == "all" and a.results()["settings"]["window"] == "all"


@pytest.mark.parametrize(
    "change, options, message",
    [
        ("by session", {"units": ["who"], "group": "g"}, "unit 't0s1' has lines in group '2' and in group '1'"),
        ("phase", {"units": ["phase"]}, "is in unit"),
        ("slash", {"conversation": ["team", "session"]}, "joins the labels of the conversation's columns"),
        (None, {"units": []}, "units must be a column's name or a list of them"),
        (None, {"units": ["who", "who"]}, "units names column 'who' twice"),
        (None, {"units": ["nope"]}, "no unit column 'nope'"),
        (None, {"units": ["A"]}, "column 'A' is given twice (the code and a unit column)"),
        ("lines", {"units": ["lines"]}, "may not be called 'lines'"),
        (None, {"conversation": ["team", 3]}, "each of the conversation columns must be given by its name"),
        (None, {"window": "whole"}, 'window must be a whole number of lines or "all"'),
    ],
)
def test_mistakes_in_units_and_conversations(table, change, options, message):
    df = table.copy()
    if change == "by session":
        df["g"] = df["session"]
    elif change == "phase":
        df["phase"] = np.where(df["t"] < 10, "early", "late")
    elif change == "slash":
        df["team"] = df["team"].where(df["team"] != "t3", "t / 3")
    elif change == "lines":
        df["lines"] = df["team"]
    kwargs = {"conversation": ["team", "session"], "speaker": "who", "group": "cond", "time": "t", **options}
    with pytest.raises(tolva.InputError) as err:
        tolva.analyze(df, CODES, **kwargs)
    assert message in str(err.value)


def test_units_and_conversations_of_a_large_file_read_in_blocks(table, tmp_path, monkeypatch):
    """Read in blocks, with parts kept on disk, a unit spread over many parts
    sums as it does from a frame."""
    from tolva.engine import parts
    from tolva.io import blocks

    options = {"conversation": ["team", "session"], "speaker": "who", "units": ["team"], "group": "cond", "time": "t"}
    whole = tolva.analyze(table, CODES, **options)
    table.to_csv(tmp_path / "lines.csv", index=False)
    monkeypatch.setattr(parts, "SPILL_BYTES", 0)
    monkeypatch.setattr(parts, "PART_LINES", 60)
    monkeypatch.setattr(blocks, "BLOCK_BYTES", 2_000)
    spilled = tolva.analyze(tmp_path / "lines.csv", CODES, **options)
    for name in ["units", "networks", "points", "trajectories", "following"]:
        pd.testing.assert_frame_equal(getattr(whole, name), getattr(spilled, name))
