"""tolva.analyze: windows against a brute-force reference, the space against a
plain NumPy pipeline, group tests against SciPy and a Holm reference, the
warnings, and the result's report and summary."""

import itertools
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import tolva
from tolva.io import data
from tolva.model import windows

CODES = ["A", "B", "C", "D", "E"]
ONE_BLOCK = windows.BLOCK_CELLS


def coded_lines(
    rng, n=300, conversations=9, speakers="pqrs", codes=CODES, p=0.3, counts=False, groups=("g1", "g2", "g3")
):
    conv = rng.integers(0, conversations, n)
    df = pd.DataFrame(
        {
            "conv": [f"c{c}" for c in conv],
            "who": rng.choice(list(speakers), n),
            "cond": [groups[c % len(groups)] for c in conv],
            "t": rng.integers(0, n // 4, n),  # many ties: the table's order breaks them
        }
    )
    for c in codes:
        present = rng.random(n) < p
        df[c] = present * (rng.integers(1, 4, n) if counts else 1)
    return df


OPTS = {"conversation": "conv", "speaker": "who", "group": "cond", "time": "t"}


def analyze(df, **kw):
    return tolva.analyze(df, codes=kw.pop("codes", CODES), **{**OPTS, **kw})


# --- windows ---------------------------------------------------------------------------


def reference_networks(df, codes, window, weighted):
    """The definition, line by line: every pair of code occurrences within a
    line's window with at least one of them on the line, counted once."""
    conversations = list(dict.fromkeys(df["conv"]))
    nets = {}
    for conv in conversations:
        rows = df[df["conv"] == conv]
        rows = rows.iloc[np.argsort(rows["t"].to_numpy(), kind="stable")]
        x = rows[codes].to_numpy(dtype=float)
        if not weighted:
            x = (x > 0).astype(float)
        for i in range(len(rows)):
            unit = (conv, rows["who"].iloc[i])
            net = nets.setdefault(unit, {})
            for a, b in itertools.combinations(range(len(codes)), 2):
                c = x[i, a] * x[i, b]  # both on line i
                for j in range(max(0, i - window + 1), i):  # one on an earlier line
                    c += x[i, a] * x[j, b] + x[i, b] * x[j, a]
                if not weighted:
                    c = min(1.0, c)
                key = f"{codes[a]} & {codes[b]}"
                net[key] = net.get(key, 0.0) + c
    return nets


@pytest.mark.filterwarnings("ignore::tolva.TolvaWarning")  # window 1 leaves some units out
@pytest.mark.parametrize("window", [1, 4, 7])
@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("block_cells", [ONE_BLOCK, 40], ids=["one block", "many blocks"])
def test_networks_equal_the_definition(rng, monkeypatch, window, weighted, block_cells):
    monkeypatch.setattr(windows, "BLOCK_CELLS", block_cells)
    df = coded_lines(rng, counts=weighted)
    df = df.iloc[rng.permutation(len(df))].reset_index(drop=True)  # rows shuffled
    spans = []
    real_spans = windows.Windows.spans
    monkeypatch.setattr(windows.Windows, "spans", lambda self: spans.append(list(real_spans(self))) or iter(spans[-1]))
    r = analyze(df, window=window, weighted=weighted)
    assert (len(spans[0]) == 1) == (block_cells == ONE_BLOCK)
    want = reference_networks(df, CODES, window, weighted)
    assert len(r.networks) == len(want)
    assert list(r.networks.columns) == tolva.adjacency.connection_names(CODES)
    for k, unit in r.units.iterrows():
        ref = want[(unit["conversation"], unit["speaker"])]
        assert r.networks.loc[k].to_dict() == pytest.approx(ref, abs=1e-12)
    assert r.units["lines"].sum() == len(df)


def test_window_one_is_the_within_line_product(rng):
    df = coded_lines(rng, counts=True)
    r = analyze(df, window=1, weighted=True)
    per_line = np.vstack([tolva.adjacency.code_connections(row) for row in df[CODES].to_numpy(dtype=float)])
    for k, unit in r.units.iterrows():
        mine = ((df["conv"] == unit["conversation"]) & (df["who"] == unit["speaker"])).to_numpy()
        np.testing.assert_allclose(r.networks.loc[k], per_line[mine].sum(axis=0))


def test_single_coded_lines_connect_through_the_window(rng):
    """One code per line: nothing within a line, but the window connects lines."""
    df = coded_lines(rng, p=0.0)
    df.loc[:, CODES] = 0
    for i in range(len(df)):
        df.loc[i, CODES[i % len(CODES)]] = 1
    with pytest.raises(tolva.InputError, match="no unit has any connection"):
        analyze(df, window=1)
    r = analyze(df, window=3)
    assert (r.networks.to_numpy().sum(axis=1) > 0).all()


# --- the space -------------------------------------------------------------------------


def test_points_equal_a_numpy_pipeline(rng):
    r = analyze(coded_lines(rng))
    nets = r.networks.to_numpy()
    unit = nets / np.linalg.norm(nets, axis=1, keepdims=True)
    centered = unit - unit.mean(axis=0)
    _, s, vt = np.linalg.svd(centered, full_matrices=False)
    axes = vt[:2].T * np.sign(vt[:2].T[np.abs(vt[:2].T).argmax(axis=0), [0, 1]])
    np.testing.assert_allclose(r.points.to_numpy(), centered @ axes, atol=1e-12)
    np.testing.assert_allclose(r.loadings.to_numpy(), axes, atol=1e-12)
    np.testing.assert_allclose(r.explained.to_numpy(), s[:2] ** 2 / np.sum(s**2))
    assert list(r.loadings.index) == list(r.networks.columns)


def test_points_equal_a_numpy_pipeline_with_more_connections_than_units(rng):
    """25 codes (300 connections) among 36 units: the space comes from the
    units' side, and is still the SVD of the centred normalised networks."""
    codes = [f"K{j}" for j in range(25)]
    r = analyze(coded_lines(rng, codes=codes, p=0.2), codes=codes)
    nets = r.networks.to_numpy()
    assert nets.shape[0] < nets.shape[1]
    unit = nets / np.linalg.norm(nets, axis=1, keepdims=True)
    centered = unit - unit.mean(axis=0)
    _, s, vt = np.linalg.svd(centered, full_matrices=False)
    axes = vt[:2].T * np.sign(vt[:2].T[np.abs(vt[:2].T).argmax(axis=0), [0, 1]])
    np.testing.assert_allclose(r.points.to_numpy(), centered @ axes, atol=1e-10)
    np.testing.assert_allclose(r.loadings.to_numpy(), axes, atol=1e-10)
    np.testing.assert_allclose(r.explained.to_numpy(), s[:2] ** 2 / np.sum(s**2), rtol=1e-10)


def test_a_width_whose_space_cannot_fit_is_refused_before_the_networks(rng, monkeypatch):
    """400 codes, 79,800 connections among a few units: the networks are
    small, but the space's blocks of normalised networks are not; the one
    line names what the run needs."""
    from tolva.engine import parts

    codes = [f"K{j}" for j in range(400)]
    lines = coded_lines(rng, n=40, conversations=2, speakers="pq", codes=[])
    df = pd.concat([lines, pd.DataFrame(rng.random((40, 400)) < 0.3, columns=codes).astype(int)], axis=1)
    asked = []
    monkeypatch.setattr(parts.Part, "networks", lambda *a: asked.append(a))
    monkeypatch.setattr(data, "available_memory", lambda: 50 * 10**6)
    with pytest.raises(
        tolva.InputError,
        match=r"^4 units x 79,800 connections need about 0\.\d GB of memory for the space; "
        r"this machine has 0\.1 GB available \(fewer codes, or more memory\)$",
    ):
        analyze(df, codes=codes)
    assert not asked


def test_running_out_of_memory_in_the_space_is_one_line(rng, monkeypatch):
    from tolva import analysis

    def out_of_memory(*args):
        raise MemoryError("Unable to allocate 47.4 GiB")

    monkeypatch.setattr(data, "available_memory", lambda: 3 * 10**9)
    monkeypatch.setattr(analysis, "fit_space", out_of_memory)
    with pytest.raises(
        tolva.InputError,
        match=r"^\d+ units x 10 connections do not fit in memory for the space \(3\.0 GB of memory available\)$",
    ):
        analyze(coded_lines(rng))


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("alpha", [0.3, 1.0])
def test_states_at_many_codes_equal_the_dense_smoothing(weighted, alpha):
    """Above 1,024 connections a line's state is built from the connections
    it makes: equal to the smoothing of every connection but for rounding,
    through units of one line, none, first lines without connections and
    one long enough (900 lines) that the newest line's weight is rescaled."""
    from tolva import _batch

    rng = np.random.default_rng(6)
    n_codes, lines = 48, 1200
    x = (rng.random((lines, n_codes)) < 0.05) * (rng.integers(1, 4, (lines, n_codes)) if weighted else 1)
    x = x.astype(float)
    x[:3] = 0  # the first unit and the second's first two lines make no connection
    w = _batch.lookback_block(x, 3, np.zeros(lines, dtype=np.int32))
    offsets = np.array([0, 1, 40, 40, 300, lines - 2])
    k = n_codes * (n_codes - 1) // 2
    means, axes = rng.random(k) * 0.01, np.linalg.qr(rng.normal(size=(k, 2)))[0]
    want = _batch.unit_states(_batch.window_connections(x, w, weighted), offsets, alpha, means, axes)
    got = _batch.window_states(x, w, offsets, weighted, alpha, means, axes)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert np.isnan(got[:3]).all() and np.isnan(got[-2:]).all() and np.isfinite(got).mean() > 0.5
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13)


def test_trajectory_states_are_the_ema_of_the_units_own_connections(rng, monkeypatch):
    """A unit's states: EMA of its lines' windowed connections, placed in the plane."""
    monkeypatch.setattr(windows, "BLOCK_CELLS", 40)  # one conversation per block
    df = coded_lines(rng)
    r = analyze(df, window=3, alpha=0.4)
    k = int(r.trajectories["states"].idxmax())
    conv, who = r.units.loc[k, ["conversation", "speaker"]]
    rows = df[df["conv"] == conv]
    rows = rows.iloc[np.argsort(rows["t"].to_numpy(), kind="stable")].reset_index(drop=True)
    x = (rows[CODES].to_numpy(dtype=float) > 0).astype(float)
    c = []
    for i in np.flatnonzero(rows["who"] == who):
        w = x[max(0, i - 2) : i + 1].sum(axis=0)
        # connections column by column: (0, 1), (0, 2), (1, 2), (0, 3), ...
        c.append(
            [min(1.0, x[i, a] * w[b] + x[i, b] * w[a] - x[i, a] * x[i, b]) for b in range(len(CODES)) for a in range(b)]
        )
    state, states = np.zeros(len(c[0])), []
    for i, ci in enumerate(c):
        state = np.asarray(ci) if i == 0 else 0.4 * np.asarray(ci) + 0.6 * state
        states.append(state)
    states = np.array(states)
    states = states[states.any(axis=1)]
    unit = np.vstack([r.networks.to_numpy()[i] for i in range(len(r.units))])
    unit = unit / np.linalg.norm(unit, axis=1, keepdims=True)
    xy = (states / np.linalg.norm(states, axis=1, keepdims=True) - unit.mean(axis=0)) @ r.loadings.to_numpy()
    np.testing.assert_allclose(r.trajectory_fits[k].points, xy, atol=1e-12)
    assert r.trajectories.loc[k, "states"] == len(xy)


# --- groups ----------------------------------------------------------------------------


def holm_reference(p):
    """The smallest level at which Holm's step-down procedure rejects each hypothesis."""
    p = np.asarray(p)
    order = np.argsort(p, kind="stable")
    m = len(p)
    levels = sorted({min(1.0, (m - j) * p[order[j]]) for j in range(m)} | {1.0})
    out = np.ones(m)
    for level in reversed(levels):
        for j, i in enumerate(order):
            if p[i] > level / (m - j):
                break
            out[i] = level
    return out


def test_group_tests_against_scipy_and_holm(rng):
    df = coded_lines(rng, n=900, conversations=24, groups=("a", "b", "c", "d"))
    r = analyze(df)
    g = r.group_tests
    assert list(g.columns) == [
        "group_1",
        "group_2",
        "dimension",
        "n_1",
        "n_2",
        "mean_1",
        "mean_2",
        "t",
        "df",
        "p_t",
        "p_t_holm",
        "cohens_d",
        "U",
        "p_u",
        "p_u_holm",
        "effect_r",
    ]
    assert len(g) == 6 * 2  # pairs of 4 groups, two dimensions
    pts = r.points.join(r.units)
    for _, row in g.iterrows():
        x = pts.loc[pts["group"] == row["group_1"], f"dim{row['dimension']}"].to_numpy()
        y = pts.loc[pts["group"] == row["group_2"], f"dim{row['dimension']}"].to_numpy()
        welch = stats.ttest_ind(x, y, equal_var=False)
        rank = stats.mannwhitneyu(x, y, method="asymptotic", use_continuity=True)
        assert (row["n_1"], row["n_2"]) == (len(x), len(y))
        assert row[["mean_1", "mean_2", "t", "df", "p_t", "U", "p_u"]].to_numpy(dtype=float) == pytest.approx(
            [x.mean(), y.mean(), welch.statistic, welch.df, welch.pvalue, rank.statistic, rank.pvalue], rel=1e-9
        )
        # effect_r points the other way from t and d
        if abs(row["t"]) > 0.5:
            assert np.sign(row["effect_r"]) == -np.sign(row["t"]) == -np.sign(row["cohens_d"])
    np.testing.assert_allclose(g["p_t_holm"], holm_reference(g["p_t"]), rtol=1e-12)
    np.testing.assert_allclose(g["p_u_holm"], holm_reference(g["p_u"]), rtol=1e-12)


def test_holm_leaves_nan_out():
    from tolva.model.comparisons import holm

    np.testing.assert_allclose(holm([0.01, np.nan, 0.04, 0.03]), [0.03, np.nan, 0.06, 0.06])


def test_without_groups_one_group_and_no_tests(rng):
    r = tolva.analyze(coded_lines(rng), codes=CODES, conversation="conv", speaker="who")
    assert list(r.units.columns) == ["conversation", "speaker", "lines", "conversations"]
    assert r.groups == ["all"] and r.group_tests.empty


# --- warnings and mistakes --------------------------------------------------------------


def test_warnings(rng):
    df = coded_lines(rng)
    df["F"] = 0
    lonely = pd.DataFrame(
        {"conv": ["z1"], "who": ["solo"], "cond": ["g1"], "t": [0], **{c: [int(c == "A")] for c in CODES + ["F"]}}
    )
    df = pd.concat([df, lonely], ignore_index=True)
    with pytest.warns(tolva.TolvaWarning) as caught:
        r = analyze(df, codes=CODES + ["F"])
    assert (
        [str(w.message) for w in caught]
        == r.warnings
        == [
            "code 'F' never occurs; it is left out",
            "1 unit(s) without any connection are left out of the space: z1 solo",
        ]
    )
    assert all(w.filename == __file__ for w in caught)  # points at the caller
    assert "F" not in r.loadings.index.str.cat(sep=" ")
    assert not r.codes.loc["F", "kept"] and r.codes.loc["F", "lines"] == 0
    assert r.points.iloc[-1].isna().all() and r.units.iloc[-1]["speaker"] == "solo"
    assert (r.networks.iloc[-1] == 0).all()


@pytest.mark.parametrize(
    "change, kw, message",
    [
        (None, {"speaker": "speakr"}, "no speaker column 'speakr' in the data frame; its columns"),
        (
            lambda d: d.rename(columns={"who": "speaker"}),
            {"speaker": "Speaker"},
            "no speaker column 'Speaker' in the data frame; closest: 'speaker'",
        ),
        (None, {"codes": "A,B,C"}, "codes must be a list of column names, got 'A,B,C'"),
        (None, {"codes": ["A", "B", "A"]}, "column 'A' is given twice (code)"),
        (None, {"time": "who"}, "column 'who' is given twice (speaker and time)"),
        (lambda d: d.assign(B=d["B"].astype(float).where(d.index != 7)), {}, "row 7: code 'B' has no value"),
        (lambda d: d.assign(who=d["who"].where(d.index != 3)), {}, "row 3: the speaker column 'who' is empty"),
        (
            lambda d: d.assign(t=d["t"].astype(object).where(d.index != 5, "later")),
            {},
            "row 5: the time column 't' is 'later', not a number",
        ),
        (
            lambda d: d.assign(C=d["C"].astype(object).where(d.index != 2, "often")),
            {},
            "row 2: code 'C' is 'often', not a number",
        ),
        (lambda d: d.head(0), {}, "the data frame has no lines"),
        (lambda d: d[d["conv"] == "c0"].assign(who="p"), {}, "at least 3 units"),
        (None, {"window": 0}, "window must be a whole number of lines from 1 to 1000000, got 0"),
        (None, {"window": 2.5}, "window must be a whole number"),
        (None, {"weighted": "yes"}, "weighted must be True or False"),
        (None, {"na_codes": -1}, "na_codes must be a number >= 0"),
        (
            lambda d: [1, 2, 3],
            {},
            "data must be a pandas or polars DataFrame, a pyarrow Table, or "
            "the path of a CSV, TSV or Parquet file or folder; got list",
        ),
    ],
)
def test_mistakes_raise_input_error(rng, change, kw, message):
    df = coded_lines(rng)
    if change is not None:
        df = change(df)
    with pytest.raises(tolva.InputError) as e:
        analyze(df, **kw)
    assert message in str(e.value)
    assert isinstance(e.value, ValueError) and "\n" not in str(e.value)


def test_na_codes_reads_missing_codes_as_given(rng):
    df = coded_lines(rng)
    holes = df.assign(B=df["B"].astype(float).where(df.index % 5 != 0))
    want = analyze(df.assign(B=df["B"].where(df.index % 5 != 0, 0)))
    got = analyze(holes, na_codes=0)
    pd.testing.assert_frame_equal(got.networks, want.networks)


# --- the result --------------------------------------------------------------------------


def test_tables_share_the_units_index(rng):
    r = analyze(coded_lines(rng))
    for table in (r.networks, r.points, r.trajectories):
        assert table.index.equals(r.units.index)
    assert list(r.codes.index) == CODES
    assert sorted(r.groups) == ["g1", "g2", "g3"]
    assert list(r.codes.columns) == ["lines"] + [f"lines in {g}" for g in r.groups] + [
        "kept",
        "nested_in",
        "share_with_parent",
        "duplicate_of",
    ]
    assert list(r.following.columns[:8]) == [
        "conversation",
        "group",
        "speaker_1",
        "speaker_2",
        "lines_1",
        "lines_2",
        "best_lag",
        "asymmetry",
    ]
    assert (r.following["speaker_1"] < r.following["speaker_2"]).all()
    json = r.results()
    assert json["warnings"] == [] and len(json["group_tests"]) == len(r.group_tests)


def test_repr_html_is_escaped(rng):
    df = coded_lines(rng)
    df["cond"] = df["cond"].map({"g1": "<script>alert(1)</script>", "g2": "<b>", "g3": "&"})
    page = analyze(df)._repr_html_()
    assert "<script>" not in page and "&lt;script&gt;" in page and "<b>," not in page


def test_report_is_escaped_and_replaced_whole(rng, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from tolva import report

    df = coded_lines(rng)
    df["cond"] = df["cond"].map({"g1": "<script>x</script>", "g2": "<img src=x onerror=alert(1)>", "g3": "plain"})
    df = df.rename(columns={"A": "<i>A</i>"})
    r = analyze(df, codes=["<i>A</i>"] + CODES[1:])
    out = tmp_path / "rep"
    page = r.report(out)
    text = page.read_text(encoding="utf-8")
    assert "<script>" not in text and "<img src=x" not in text and "<i>A</i>" not in text
    assert "&lt;script&gt;" in text
    first = (out / "results.json").read_text()

    # A failure half-way through leaves the earlier report as it was.
    def broken(an, path):
        raise RuntimeError("disk full")

    monkeypatch.setattr(report, "_lag_figure", broken)
    with pytest.raises(RuntimeError):
        analyze(coded_lines(rng)).report(out)
    assert (out / "results.json").read_text() == first
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rep"]  # nothing left beside it
    monkeypatch.undo()

    analyze(coded_lines(rng)).report(out)  # replaced whole
    assert (out / "results.json").read_text() != first

    (out / "notes.txt").write_text("mine")
    with pytest.raises(tolva.InputError, match="holds notes.txt, which is not part of a report"):
        r.report(out)
    assert (out / "notes.txt").read_text() == "mine"


def test_import_tolva_stays_light():
    code = "import sys, tolva; print(sorted(m for m in ('pandas', 'pyarrow') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_no_warnings_on_clean_data(rng):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = analyze(coded_lines(rng))
    assert r.warnings == []


def test_a_table_too_large_for_memory_is_refused_before_the_long_steps(monkeypatch):
    from tolva import analysis
    from tolva.engine import parts
    from tolva.io import synthetic

    asked = []
    monkeypatch.setattr(parts.Part, "networks", lambda *a: asked.append(a))
    monkeypatch.setattr(analysis, "BYTES_PER_CELL", 10**9)
    monkeypatch.setattr(data, "available_memory", lambda: 8 * 10**9)
    with pytest.raises(
        tolva.InputError,
        match=r"^96 units x 21 connections need about 2016\.0 GB of memory for the space; this machine has 8\.0 GB available",
    ):
        tolva.analyze(synthetic.demo_table(), **synthetic.OPTIONS)
    assert not asked  # refused before the networks are formed


def test_analyses_overlapping_in_threads_give_blas_its_threads_back():
    """The one-BLAS-thread limit is the process's: two analyses that overlap
    (the first to end before the second) leave BLAS as they found it."""
    import threading

    from threadpoolctl import threadpool_info

    from tolva import analysis

    def blas_threads():
        return [lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"]

    before = blas_threads()
    first_in, second_in, first_out = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    def first():
        with analysis._one_blas_thread():
            first_in.set()
            second_in.wait(5)
        first_out.set()

    def second():
        first_in.wait(5)
        with analysis._one_blas_thread():
            second_in.set()
            first_out.wait(5)
            seen["after the first"] = blas_threads()

    threads = [threading.Thread(target=first), threading.Thread(target=second)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert set(seen["after the first"]) == {1}  # still limited while the second runs
    assert blas_threads() == before


def test_a_run_works_on_its_own_threads_and_ends_them(monkeypatch):
    """The parts and the space share the run's one pool of threads, which
    ends with the run: no thread of the run outlives it."""
    import threading

    from tolva import threads
    from tolva.io import synthetic

    monkeypatch.setattr(threads, "threads_available", lambda: 3)
    seen: set[str] = set()

    def progress(step, done, total):
        seen.update(t.name for t in threading.enumerate())

    before = set(threading.enumerate())
    tolva.analyze(synthetic.demo_table(), progress=progress, **synthetic.OPTIONS)
    run = {name for name in seen if name.startswith("tolva")}
    assert run and {name.rsplit("_", 1)[0] for name in run} <= {"tolva", "tolva-beside"}, run
    left = [t.name for t in set(threading.enumerate()) - before if t.name.startswith("tolva")]
    assert left == []
