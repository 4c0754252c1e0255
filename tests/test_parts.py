"""The table in parts of whole conversations: what the parts tell adds up to
what the whole table tells."""

import tempfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva import nesting
from tolva.engine import parts
from tolva.io import blocks


@pytest.mark.parametrize(("threshold", "min_rows"), [(0.95, 5), (0.5, 0), (1.0, 1), (0.8, 40)])
def test_nesting_from_counts_is_the_kernels(rng, threshold, min_rows):
    # nested, duplicate, absent and unrelated codes, as 0/1 and as counts
    base = (rng.random((300, 6)) < [0.5, 0.3, 0.2, 0.4, 0.1, 0.6]).astype(float)
    base[:, 1] *= base[:, 0]  # 1 nested in 0
    base[:, 2] = base[:, 3]  # 2 duplicates 3
    base[:, 4] = 0  # 4 never occurs
    base[::7, 5] *= 3.5
    want = nesting.nesting_candidates(base, threshold, min_rows)
    # counted in three pieces, as three parts would
    co = sum(
        np.asarray(nesting.nesting_candidates(base[s], 0.95, 0).cooccurrence) for s in np.array_split(np.arange(300), 3)
    )
    got = parts.nesting_of(co, threshold, min_rows)
    np.testing.assert_array_equal(got.cooccurrence, want.cooccurrence)
    np.testing.assert_array_equal(got.pairs, want.pairs)
    np.testing.assert_array_equal(got.containment, want.containment)
    np.testing.assert_array_equal(got.duplicates, want.duplicates)


@pytest.mark.parametrize("window", [1, 2, 4, 50])
def test_the_examples_window_is_the_networks(rng, window):
    """A line shown for a connection makes it in the networks' own sense (its
    windowed connection is non-zero), and its window shows the lines the
    networks' window sums over: one rule of the window for both."""
    from tolva import _batch
    from tolva.model import examples, units, windows
    from tolva.model.lines import Lines

    n, codes = 400, 4
    conv = np.sort(rng.integers(0, 9, n))
    lines = Lines(
        source="test",
        code_names=list("abcd"),
        codes=(rng.random((n, codes)) < 0.25).astype(float),
        conversation=conv,
        conversation_labels=[f"c{k}" for k in range(9)],
        speaker=rng.integers(0, 3, n),
        speaker_labels=["s0", "s1", "s2"],
        group=None,
        group_labels=None,
        time=None,
        text=np.array([f"t{i}" for i in range(n)], dtype=object),
        where=str,
    )
    lay = units.lay_out(lines)
    x = lines.codes[lay.order]
    w = windows.window_sums(x, lay.conversation, window)
    connections = _batch.window_connections(x, w, False)
    a, b = windows.connection_pairs(codes)
    for c in range(len(a)):
        made = examples.connection_lines(lines, lay, int(a[c]), int(b[c]), window)
        np.testing.assert_array_equal(made, connections[:, c] > 0)
    for pos in rng.choice(n, 20, replace=False):
        start = int(lay.conversation_starts[lay.conversation[pos]])
        shown = examples.window_at(lines, lay, int(pos), window)
        first = max(start, int(pos) - window + 1)
        assert [t for t, _, _ in shown] == list(range(first - start, int(pos) - start + 1))
        # the window sums add up exactly these lines' codes
        np.testing.assert_array_equal(w[pos], x[first : pos + 1].sum(axis=0))


def test_parts_hold_whole_conversations_of_about_the_size_asked():
    lines = np.array([5, 1, 300, 2, 2, 2, 90, 10, 10, 10])
    part = blocks.assign_parts(lines, 100)
    assert np.all(np.diff(part) >= 0) and part[0] == 0 and set(np.diff(part)) <= {0, 1}
    per_part = np.bincount(part, weights=lines)
    # a part takes the conversations that start below its multiple of 100
    assert list(per_part) == [306, 96, 30]


def test_the_number_of_parts_changes_nothing(monkeypatch):
    from tolva.io import synthetic

    table = synthetic.demo_table()
    table["said"] = [f"line {i}" for i in range(len(table))]
    table = table.sample(frac=1.0, random_state=1).reset_index(drop=True)  # conversations interleaved
    options = {**synthetic.OPTIONS, "text": "said"}
    one = tolva.analyze(table, **options)
    monkeypatch.setattr(parts, "PART_LINES", 50)
    many = tolva.analyze(table, **options)
    for name in ["units", "networks", "points", "codes", "trajectories", "following", "group_tests", "examples"]:
        pd.testing.assert_frame_equal(getattr(one, name), getattr(many, name), check_exact=True)
    assert one.results() == many.results()


@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_a_large_file_read_in_blocks_with_its_parts_on_disk_changes_nothing(monkeypatch, tmp_path, form):
    from tolva.io import blocks, synthetic

    table = synthetic.demo_table()
    table["said"] = [f"line {i}" for i in range(len(table))]
    table = table.sample(frac=1.0, random_state=2).reset_index(drop=True)
    options = {**synthetic.OPTIONS, "text": "said"}
    path = tmp_path / f"lines.{form}"
    if form == "csv":
        table.to_csv(path, index=False)
    else:
        table.to_parquet(path, row_group_size=100)
    one = tolva.analyze(path, **options)
    folders = set(Path(tempfile.gettempdir()).glob("tolva-parts-*"))
    monkeypatch.setattr(parts, "SPILL_BYTES", 0)
    monkeypatch.setattr(parts, "PART_LINES", 120)
    monkeypatch.setattr(blocks, "BLOCK_BYTES", 5_000)
    spilled = tolva.analyze(path, **options)
    for name in ["units", "networks", "points", "codes", "trajectories", "following", "group_tests", "examples"]:
        pd.testing.assert_frame_equal(getattr(one, name), getattr(spilled, name), check_exact=True)
    assert one.results() == spilled.results()
    assert set(Path(tempfile.gettempdir()).glob("tolva-parts-*")) == folders  # the parts' folder is gone


def test_a_mistake_in_a_large_file_names_its_line_and_leaves_nothing(monkeypatch, tmp_path):
    from tolva.io import blocks, synthetic

    table = synthetic.demo_table()
    table["Claim"] = table["Claim"].astype(object)
    table.loc[700, "Claim"] = "often"
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    with pytest.raises(tolva.InputError) as whole:
        tolva.analyze(path, **synthetic.OPTIONS)
    folders = set(Path(tempfile.gettempdir()).glob("tolva-parts-*"))
    monkeypatch.setattr(parts, "SPILL_BYTES", 0)
    monkeypatch.setattr(blocks, "BLOCK_BYTES", 5_000)
    with pytest.raises(tolva.InputError) as spilled:
        tolva.analyze(path, **synthetic.OPTIONS)
    assert str(spilled.value) == str(whole.value) and "line 702:" in str(spilled.value)
    assert set(Path(tempfile.gettempdir()).glob("tolva-parts-*")) == folders


@pytest.fixture
def spill_small(monkeypatch):
    from tolva.io import blocks

    monkeypatch.setattr(parts, "SPILL_BYTES", 0)
    monkeypatch.setattr(parts, "PART_LINES", 120)
    monkeypatch.setattr(blocks, "BLOCK_BYTES", 5_000)


def test_a_parquet_folder_whose_later_file_lacks_a_code(tmp_path, monkeypatch):
    from tolva.io import synthetic

    table = synthetic.demo_table()
    folder = tmp_path / "lines"
    folder.mkdir()
    table.iloc[:400].to_parquet(folder / "a.parquet", row_group_size=100)
    table.iloc[400:].drop(columns="Recap").to_parquet(folder / "b.parquet", row_group_size=100)
    options = {**synthetic.OPTIONS, "na_codes": 0}
    whole = tolva.analyze(folder, **options)
    monkeypatch.setattr(parts, "SPILL_BYTES", 0)
    monkeypatch.setattr(parts, "PART_LINES", 120)
    spilled = tolva.analyze(folder, **options)
    pd.testing.assert_frame_equal(whole.networks, spilled.networks, check_exact=True)
    assert whole.results() == spilled.results()


def test_an_empty_label_in_a_categorical_parquet_column_names_its_row(tmp_path, spill_small):
    from tolva.io import synthetic

    table = synthetic.demo_table()
    table["conversation"] = table["conversation"].astype("category")
    table.loc[700, "conversation"] = np.nan
    path = tmp_path / "lines.parquet"
    table.to_parquet(path, row_group_size=100)
    with pytest.raises(tolva.InputError) as spilled:
        tolva.analyze(path, **synthetic.OPTIONS)
    assert str(spilled.value) == f"{path}, row 700: the conversation column 'conversation' is empty"


def test_no_room_for_the_parts_is_one_clear_error(tmp_path, spill_small, monkeypatch):
    import pickle

    from tolva.io import synthetic

    path = tmp_path / "lines.csv"
    synthetic.demo_table().to_csv(path, index=False)

    def full(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(pickle, "dump", full)
    folders = set(Path(tempfile.gettempdir()).glob("tolva-parts-*"))
    with pytest.raises(tolva.InputError, match=r"^cannot keep the parts of .* No space left on device \(set TMPDIR"):
        tolva.analyze(path, **synthetic.OPTIONS)
    assert set(Path(tempfile.gettempdir()).glob("tolva-parts-*")) == folders


@pytest.mark.parametrize("threads", [1, 4])
def test_the_first_empty_label_in_column_order_is_the_one_named(threads):
    """The label columns are read side by side; the mistake named is still the
    conversation's before the speaker's."""
    from tolva.io import synthetic
    from tolva.io.data import Columns

    table = synthetic.demo_table()
    o = synthetic.OPTIONS
    table.loc[3, o["speaker"]] = " "
    table.loc[9, o["conversation"]] = ""
    columns = Columns(codes=list(o["codes"]), conversation=o["conversation"], speaker=o["speaker"], group=o["group"])
    with pytest.raises(tolva.InputError, match=f"row 9: the conversation column '{o['conversation']}' is empty"):
        parts.LocalParts(table, columns, None, False, lambda *a: None, threads=threads)
    table.loc[9, o["conversation"]] = "c"
    with pytest.raises(tolva.InputError, match=f"row 3: the speaker column '{o['speaker']}' is empty"):
        parts.LocalParts(table, columns, None, False, lambda *a: None, threads=threads)


def test_a_large_file_keeps_few_blocks_in_flight_and_its_folder_goes_even_when_closing_is_cut_short(
    tmp_path, spill_small, monkeypatch
):
    """The blocks of a file too large to hold are read two at a time whatever
    the processors; and a second interrupt while the threads wind down does
    not leave the parts on disk."""
    import threading
    import time

    from tolva.io import blocks, synthetic
    from tolva.io.data import Columns

    path = tmp_path / "lines.csv"
    synthetic.demo_table().to_csv(path, index=False)
    running, most, lock = [0], [0], threading.Lock()
    read = blocks.read

    def counted(*args, **kwargs):
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        try:
            time.sleep(0.01)
            return read(*args, **kwargs)
        finally:
            with lock:
                running[0] -= 1

    monkeypatch.setattr(blocks, "read", counted)
    o = synthetic.OPTIONS
    columns = Columns(codes=list(o["codes"]), conversation=o["conversation"], speaker=o["speaker"], group=o["group"])
    lp = parts.LocalParts(path, columns, None, False, lambda *a: None, threads=6)
    assert most[0] == 2 and lp.folder is not None and lp.folder.exists()
    folder = lp.folder

    class Interrupted:
        def shutdown(self, **kwargs):
            raise KeyboardInterrupt

    lp.pool.shutdown()
    lp.pool = Interrupted()
    with pytest.raises(KeyboardInterrupt):
        lp.close()
    assert not folder.exists()
