"""Who follows whom: a planted follower is found, noise states no lead (in one
long conversation too), the p-values are those of sequential Monte Carlo,
the adjustments agree with SciPy, and the data's shape that cannot reach
significance is said."""

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import false_discovery_control

import tolva
from tolva.model import following, groups

CODES = [f"K{k}" for k in range(6)]


def talk(seed, conversations=20, speakers=3, lead=None, echo=0.8, p=0.3, lines=(30, 40)):
    """Random coded talk in two groups whose codes come at different rates;
    with `lead`, speaker B repeats A's codes of `lead` or more lines before on
    a share `echo` of its lines."""
    rng = np.random.default_rng(seed)
    rates = [np.full(len(CODES), p), rng.uniform(p / 2, 1.5 * p, len(CODES))]
    rows = []
    for c in range(conversations):
        said, prev = [], -1
        for t in range(int(rng.integers(*lines))):
            s = int(rng.choice([k for k in range(speakers) if k != prev]))
            prev = s
            x = (rng.random(len(CODES)) < rates[c % 2]).astype(int)
            earlier = [h for tt, h in said if tt <= t - (lead or 0)]
            if lead and s == 1 and earlier and rng.random() < echo:
                x = earlier[-1].copy()
            if s == 0:
                said.append((t, x))
            rows.append(
                {"conv": f"c{c}", "who": "ABCDEFGH"[s], "cond": "xy"[c % 2], "t": t, **dict(zip(CODES, x, strict=True))}
            )
    return pd.DataFrame(rows)


def analyze(df, keep_warnings=False, **kw):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", tolva.TolvaWarning)
        r = tolva.analyze(df, codes=CODES, conversation="conv", speaker="who", group="cond", time="t", **kw)
    return (r, [str(w.message) for w in caught]) if keep_warnings else r


def noise(lines, speakers=4, seed=0):
    """One conversation of random speakers (no one twice running) and codes."""
    rng = np.random.default_rng(seed)
    step = rng.integers(1, speakers, lines)
    who = np.cumsum(step) % speakers
    x = (rng.random((lines, len(CODES))) < 0.3).astype(np.int8)
    df = pd.DataFrame(x, columns=CODES)
    df["conv"], df["who"], df["cond"], df["t"] = "long", [f"S{s}" for s in who], "x", np.arange(lines)
    return df


def test_a_planted_follower_in_one_conversation_is_stated():
    # four speakers, about a hundred lines: B answers with A's latest line on most of its lines
    for seed in range(3):
        f = analyze(talk(seed, conversations=1, speakers=4, lead=1, echo=0.85, lines=(100, 101))).following
        assert len(f) == 6 and (f["conversation"] == "c0").all()
        top = f.iloc[0]
        assert (top["speaker_1"], top["speaker_2"], top["best_lag"]) == ("A", "B", -1)
        assert top["p_holm"] < 0.05 and top["p_bh"] < 0.05 and top["reading"] == "B follows A by 1 turn"
        assert (f["p_holm"].iloc[1:] >= 0.05).all()


def test_noise_in_one_long_conversation_states_no_lead():
    # a window's overlap makes whoever speaks next look like a follower: the null keeps it
    r, said = analyze(noise(20_000), keep_warnings=True)
    f = r.following
    assert len(f) == 6 and not said
    assert (f["p_holm"] >= 0.05).all() and (f["reading"] == "no clear lead").all()


def test_noise_in_many_conversations_is_calibrated():
    tables = [analyze(talk(seed, conversations=12, speakers=4), seed=seed).following for seed in range(4)]
    f = pd.concat(tables, ignore_index=True)
    assert len(f) == 4 * 12 * 6
    assert (f["p_value"] < 0.05).mean() <= 0.09
    assert (f["p_holm"] < 0.05).sum() == 0 and (f["p_bh"] < 0.05).sum() == 0
    assert (f["p_holm"] >= f["p_value"]).all() and (f["p_bh"] >= f["p_value"]).all()
    assert not f["reading"].str.contains("at the edge").any()  # said only of a stated lead


def test_the_table_has_a_row_per_pair_of_one_conversation():
    df = talk(4, conversations=5, speakers=3)
    r = analyze(df)
    f = r.following
    assert list(f.columns) == following.COLUMNS
    assert len(f) == 5 * 3 and f.groupby("conversation").size().eq(3).all()
    # the group is the conversation's
    cond = df.groupby("conv")["cond"].first()
    assert (f["group"] == f["conversation"].map(cond)).all()
    lines = df.groupby(["conv", "who"]).size()
    assert (f["lines_1"] == [lines[c, s] for c, s in zip(f["conversation"], f["speaker_1"], strict=True)]).all()
    assert (f["speaker_1"] < f["speaker_2"]).all()


def test_without_groups_there_is_no_group_column():
    df = talk(4, conversations=3, speakers=3)
    r = tolva.analyze(df, codes=CODES, conversation="conv", speaker="who", time="t")
    assert "group" not in r.following.columns and "conversation" in r.following.columns


@pytest.mark.parametrize(
    ("lead", "max_lag", "reading"),
    [
        (1, 1, "B follows A by 1 turn"),  # the default asks only who answers the latest line
        (1, 2, "B follows A by 1 turn"),
        (2, 2, "B follows A by 2 turns; at the edge: widen --max-lag"),
    ],
)
def test_at_the_edge_is_said_of_a_stated_lead_at_the_largest_lag(lead, max_lag, reading):
    df = talk(0, conversations=1, speakers=4, lead=lead, echo=1.0, lines=(100, 101))
    top = analyze(df, max_lag=max_lag).following.iloc[0]
    assert top["p_holm"] < 0.05 and top["reading"] == reading


def test_the_correction_chooses_the_adjusted_p_of_the_reading():
    df = talk(2, conversations=1, speakers=4, lead=1, echo=0.8, lines=(100, 101))
    holm, bh = analyze(df), analyze(df, correction="bh")
    pd.testing.assert_frame_equal(holm.following, bh.following)  # both columns, the same numbers
    assert all(p.p_adjusted == p.p_holm for p in holm.speaker_pairs)
    assert all(p.p_adjusted == p.p_bh for p in bh.speaker_pairs)


def test_seeded():
    df = talk(1, conversations=4, speakers=4)
    first = analyze(df, seed=5).following
    pd.testing.assert_frame_equal(first, analyze(df, seed=5).following)
    other = analyze(df, seed=6).following
    assert not np.allclose(other["p_value"].sort_values(), first["p_value"].sort_values())


def test_a_cap_too_small_for_the_pairs_is_said():
    df = talk(1, conversations=4, speakers=4)
    r, said = analyze(df, surrogates=100, keep_warnings=True)
    want = (
        "no lead can be stated: with at most 100 surrogates per pair the smallest p-value is 1/101, too large "
        "to pass the Holm adjustment over 24 pairs at 0.05 (leave surrogates unset, or set 960 or more)"
    )
    assert said == [want] and r.warnings == [want]
    assert (r.following["surrogates"] <= 100).all()


def test_speakers_of_too_few_lines_are_said():
    short = talk(1, conversations=60, speakers=3, lines=(9, 11), p=0.5)
    r, said = analyze(short, keep_warnings=True)
    assert said == [
        f"no lead can be stated: no pair of speakers of a conversation has lines enough for the shuffles of the "
        f"test to pass the Holm adjustment over {len(r.following)} pairs (the speaker with more lines needs "
        "about 6 in one conversation)"
    ]
    # with some pairs long enough, only the short ones say it, in their reading
    mixed = pd.concat([short, talk(2, conversations=1, speakers=3, lines=(60, 61)).assign(conv="L0")])
    r, said = analyze(mixed, keep_warnings=True)
    f = r.following
    short_pair = f["conversation"] != "L0"
    assert not said
    assert (f.loc[short_pair, "reading"] == "no clear lead (too few lines to reach significance)").all()
    assert not f.loc[~short_pair, "reading"].str.contains("too few").any()


def test_no_surrogates_leave_pairs_untested():
    f = analyze(talk(1, conversations=3, speakers=3), surrogates=0).following
    assert f["p_value"].isna().all() and f["p_holm"].isna().all()
    assert f["reading"].str.startswith("not tested").all()


@pytest.mark.parametrize(
    ("kw", "message"),
    [
        ({"surrogates": -1}, "surrogates must be a whole number of surrogates per pair from 0"),
        ({"seed": 1.5}, "seed must be a whole number from 0"),
        ({"correction": "bonferroni"}, "correction must be 'holm' or 'bh', got 'bonferroni'"),
    ],
)
def test_bad_settings(kw, message):
    with pytest.raises(tolva.InputError, match=message):
        analyze(talk(1, conversations=4), **kw)


@pytest.mark.parametrize(
    ("observed", "stop_hits", "want"),
    [
        (0.5, 10, 3 / 5),  # 0.6 and the tie 0.5 reach it: (1 + 2) / (1 + 4)
        (0.55, 10, 2 / 5),
        (0.7, 10, 1 / 5),  # none reaches it: the smallest p four surrogates allow
        (0.05, 10, 5 / 5),
        (0.5, 2, 2 / 3),  # the second hit (the third surrogate) ends the draws: 2 / 3
        (0.05, 1, 1 / 1),
    ],
)
def test_p_value_of_a_hand_made_pool(observed, stop_hits, want):
    assert following.sequential_p([0.1, 0.6, 0.5, 0.2], observed, stop_hits) == pytest.approx(want, rel=1e-15)


def test_p_from_counts():
    p = following.p_from_counts([10, 3, 0, 0], [40, 99, 99, 0], 10)
    np.testing.assert_array_equal(p, [10 / 40, 4 / 100, 1 / 100, np.nan])


def test_the_cap_lets_the_smallest_p_pass_holm():
    for m in (1, 6, 360, 714, 100_000):
        n = following.surrogates_needed(m)
        assert 1 / (1 + n) * m < 0.05 / 2 <= 1 / n * (m + 1)


def test_bh_equals_scipy():
    rng = np.random.default_rng(0)
    p = np.concatenate([rng.random(40) ** 3, [0.01, 0.01, 1.0, 0.0]])
    np.testing.assert_allclose(following.bh(p), false_discovery_control(p, method="bh"), rtol=1e-14)
    with_nan = np.array([0.01, np.nan, 0.04, 0.03])
    got = following.bh(with_nan)
    assert np.isnan(got[1])
    np.testing.assert_allclose(got[[0, 2, 3]], false_discovery_control([0.01, 0.04, 0.03], method="bh"))
    assert np.isnan(groups.holm(with_nan)[1])


def test_pair_sweeps_equal_each_pairs_two_way_sweep():
    r = analyze(talk(5, conversations=6, speakers=4), surrogates=0)
    speakers = list(r.units["speaker"])
    sweeps = following.pair_sweeps(r.layout.unit_conversation, speakers, r.trajectory_fits, 6, lambda *a: None)
    assert len(sweeps) > 10
    for s in sweeps:
        ta, tb = r.trajectory_fits[s.a], r.trajectory_fits[s.b]
        want = following.two_way_sweep(ta.points, ta.turns, tb.points, tb.turns, 6)
        np.testing.assert_array_equal(s.mean_distances, want)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_conversation_pairs_match_a_loop(seed):
    """The pairs of units in each conversation, in the order a loop over
    conversations and sorted speaker labels gives them."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1, 9, 60)
    unit_conversation = np.repeat(np.arange(len(sizes)), sizes)
    names = ["S2", "S10", "s1", "Émile", "a b", "z", "S1", "", "ß", "S2\x00"]
    unit_speaker = [str(x) for s in sizes for x in rng.choice(names, s, replace=False)]
    fitted = rng.random(len(unit_speaker)) < 0.8
    want = []
    for c in range(len(sizes)):
        ks = sorted((int(k) for k in np.flatnonzero((unit_conversation == c) & fitted)), key=lambda k: unit_speaker[k])
        want += [(a, b) for i, a in enumerate(ks) for b in ks[i + 1 :]]
    got = following.conversation_pairs(unit_conversation, unit_speaker, fitted)
    assert got.dtype == np.int64 and got.shape == (len(want), 2)
    assert [tuple(p) for p in got.tolist()] == want


def test_conversation_pairs_of_too_few_units():
    assert following.conversation_pairs(np.zeros(3, np.int64), ["a", "b", "c"], np.array([1, 0, 0], bool)).shape == (
        0,
        2,
    )
