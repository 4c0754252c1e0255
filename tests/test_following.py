"""The following table's surrogate test: calibrated on noise, finding a planted
lead, reproducible from its seed and bounded in sweeps."""

import warnings

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva import following, trajectory

CODES = [f"K{k}" for k in range(6)]


def talk(seed, conversations=20, speakers=3, lead=None, echo=0.8, p=0.3):
    """Random coded talk in two groups whose codes come at different rates;
    with `lead`, speaker B repeats A's codes of `lead` or more lines before on
    a share `echo` of its lines."""
    rng = np.random.default_rng(seed)
    rates = [np.full(len(CODES), p), rng.uniform(p / 2, 1.5 * p, len(CODES))]
    rows = []
    for c in range(conversations):
        said, prev = [], -1
        for t in range(int(rng.integers(30, 40))):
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


def analyze(df, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tolva.TolvaWarning)
        return tolva.analyze(df, codes=CODES, conversation="conv", speaker="who", group="cond", time="t", **kw)


def test_no_false_leads_on_noise():
    tables = [analyze(talk(seed, conversations=24, speakers=6), seed=seed).following for seed in range(8)]
    f = pd.concat(tables, ignore_index=True)
    assert len(f) == 8 * 15
    assert (f["p_holm"] < 0.05).mean() <= 0.05
    assert (f["p_value"] < 0.05).mean() <= 0.08  # raw p-values are not too small either
    assert f["p_value"].between(0, 1).all() and (f["p_holm"] >= f["p_value"]).all()
    # the edge of the sweep is never read as a lead
    edge = f["best_lag"].abs() == 6
    assert edge.any() and (f.loc[edge, "reading"] == "at the edge: widen --max-lag").all()
    # a dip of 0 (best lag 0) needs no surrogate
    assert (f.loc[f["dip"] == 0, "p_value"] == 1).all()


def test_a_planted_lead_of_three_lines_is_found():
    lags = []
    for seed in range(4):
        f = analyze(talk(seed, conversations=24, lead=3, echo=1.0)).following
        top = f.iloc[0]
        assert (top["speaker_1"], top["speaker_2"]) == ("A", "B")
        assert top["p_holm"] < 0.05 and top["reading"].startswith("B follows A by")
        assert (f["p_holm"].iloc[1:] >= 0.05).all()  # no other pair reads as a lead
        lags.append(top["best_lag"])
    assert np.median(lags) == -3 and all(-4 <= lag <= -2 for lag in lags)


def test_seeded_and_bounded(monkeypatch):
    df = talk(1, conversations=10, speakers=4)
    calls = []
    real = trajectory.sweep_signed_turn_lags
    monkeypatch.setattr(trajectory, "sweep_signed_turn_lags", lambda *a: calls.append(1) or real(*a))
    first = analyze(df, surrogates=60, seed=5)
    # The observed pairs are swept in one batch; what goes call by call are the
    # surrogates, two sweeps (both ways) each.
    assert 0 < len(calls) <= 2 * 60
    again = analyze(df, surrogates=60, seed=5).following
    pd.testing.assert_frame_equal(first.following, again)
    other = analyze(df, surrogates=60, seed=6).following
    assert not np.allclose(other["p_value"].sort_values(), first.following["p_value"].sort_values())


def test_too_few_surrogates_leave_pairs_untested():
    f = analyze(talk(1, conversations=10, speakers=4), surrogates=0).following
    tested = f["dip"] > 0
    assert f.loc[tested, "p_value"].isna().all() and f.loc[tested, "p_holm"].isna().all()
    assert f.loc[tested & (f["best_lag"].abs() < 6), "reading"].str.startswith("not tested").all()


def test_pairs_meeting_in_one_conversation_only_are_tested_by_rotation():
    df = talk(2, conversations=6, speakers=3)
    df["who"] = df["who"] + df["conv"]  # every speaker in one conversation only
    f = analyze(df).following
    assert (f["conversations"] == 1).all()
    assert f.loc[f["dip"] > 0, "p_value"].between(0, 1).all()


@pytest.mark.parametrize(
    ("kw", "message"),
    [
        ({"surrogates": -1}, "surrogates must be a whole number of sweeps from 0"),
        ({"seed": 1.5}, "seed must be a whole number from 0"),
    ],
)
def test_bad_settings(kw, message):
    with pytest.raises(tolva.InputError, match=message):
        analyze(talk(1, conversations=4), **kw)


def test_curve_dips_match_a_loop():
    rng = np.random.default_rng(3)
    curves = rng.random((5, 4, 7))
    curves[rng.random(curves.shape) < 0.2] = np.nan
    mean, dips, best = following.curve_dips(curves)
    for i in range(5):
        m = np.nanmean(curves[i], axis=0)
        np.testing.assert_allclose(mean[i], m)
        assert best[i] == np.nanargmin(m)
        assert dips[i] == pytest.approx(1 - np.nanmin(m) / m[3])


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


def curves_of(dips, lags=3):
    """Sweep curves whose dips are `dips`: 1 at lag 0, 1 - dip at the first lag."""
    pool = np.ones((len(dips), 2 * lags + 1))
    pool[:, 0] = 1.0 - np.asarray(dips)
    return pool


@pytest.mark.parametrize(
    ("observed", "want"),
    [
        (0.5, 3 / 5),  # 0.6 and the tie 0.5 are at least as deep
        (0.55, 2 / 5),
        (0.7, 1 / 5),  # none as deep: the smallest p a pool of four allows
        (0.05, 5 / 5),
    ],
)
def test_p_value_of_one_conversation_counts_the_observed_among_the_surrogates(observed, want):
    pool = curves_of([0.1, 0.6, 0.5, 0.2])
    assert following._p_value(pool, 1, observed, np.random.default_rng(0)) == pytest.approx(want, rel=1e-15)


@pytest.mark.parametrize(("observed", "want_count"), [(0.3, following.DRAWS), (0.31, 0)])
def test_p_value_of_averaged_draws_counts_the_observed_among_the_draws(observed, want_count):
    # Every draw of three curves from identical curves has the same dip, so
    # either all draws reach the observed dip or none does.
    pool = curves_of([0.3, 0.3])
    p = following._p_value(pool, 3, observed, np.random.default_rng(0))
    assert p == pytest.approx((1 + want_count) / (1 + following.DRAWS), rel=1e-15)
