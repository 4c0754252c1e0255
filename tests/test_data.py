"""Coded lines in every form an analyst has them: frames, Arrow tables, CSV and
TSV files (separator read from the header), Parquet files and folders, and
codes written as numbers, booleans, yes/no or true/false."""

import contextlib

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tolva

CODES = ["Claim, strong", "Evidence", "Question", "Agree"]  # a name holding a comma
OPTS = {"conversation": "conv", "speaker": "who", "group": "cond", "time": "t"}


@pytest.fixture
def frame(rng):
    n = 240
    conv = rng.integers(0, 8, n)
    df = pd.DataFrame(
        {
            "conv": [f"c{c}" for c in conv],
            "who": rng.choice(["01", "02", "3"], n),
            "cond": np.where(conv % 2 == 0, "x", "y"),
            "t": rng.permutation(n),
        }
    )
    for c in CODES:
        df[c] = (rng.random(n) < 0.35).astype(np.int64)
    return df


@pytest.fixture
def expected(frame):
    return tolva.analyze(frame, codes=CODES, **OPTS)


def check_same(got, expected):
    pd.testing.assert_frame_equal(got.units, expected.units)
    pd.testing.assert_frame_equal(got.networks, expected.networks)
    pd.testing.assert_frame_equal(got.points, expected.points, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize(
    "name, sep", [("lines.csv", ","), ("lines.csv", ";"), ("lines.tsv", "\t"), ("lines.txt", "\t")]
)
def test_delimited_files(frame, expected, tmp_path, name, sep):
    path = tmp_path / name
    path.write_text(frame.to_csv(index=False, sep=sep), encoding="utf-8")
    check_same(tolva.analyze(path, codes=CODES, **OPTS), expected)
    check_same(tolva.analyze(str(path), codes=CODES, **OPTS), expected)


def test_spreadsheet_export(frame, expected, tmp_path):
    """A byte-order mark, a trailing empty column, TRUE/FALSE and yes/no codes,
    CRLF line ends."""
    df = frame.copy()
    df["Evidence"] = df["Evidence"].map({1: "TRUE", 0: "False"})
    df["Question"] = df["Question"].map({1: "Yes", 0: "no "})
    df[""] = ""
    path = tmp_path / "export.csv"
    path.write_bytes(b"\xef\xbb\xbf" + df.to_csv(index=False, sep=";", lineterminator="\r\n").encode())
    check_same(tolva.analyze(path, codes=CODES, **OPTS), expected)


def test_parquet_file_and_folder(frame, expected, tmp_path):
    table = pa.Table.from_pandas(frame, preserve_index=False)
    pq.write_table(table, tmp_path / "lines.parquet")
    check_same(tolva.analyze(tmp_path / "lines.parquet", codes=CODES, **OPTS), expected)
    folder = tmp_path / "parts"
    folder.mkdir()
    pq.write_table(table.slice(0, 100), folder / "part-0.parquet")
    pq.write_table(table.slice(100), folder / "part-1.parquet")
    check_same(tolva.analyze(folder, codes=CODES, **OPTS), expected)


def test_arrow_and_polars(frame, expected):
    check_same(tolva.analyze(pa.Table.from_pandas(frame), codes=CODES, **OPTS), expected)
    check_same(tolva.analyze(pa.Table.from_pandas(frame).to_batches()[0], codes=CODES, **OPTS), expected)
    pl = pytest.importorskip("polars")
    check_same(tolva.analyze(pl.from_pandas(frame), codes=CODES, **OPTS), expected)
    lazy_free = pl.from_pandas(frame).with_columns(pl.col("who").cast(pl.Categorical))
    check_same(tolva.analyze(lazy_free, codes=CODES, **OPTS), expected)


def test_pandas_forms(frame, expected):
    """Read-only arrays, copy-on-write, categorical labels, booleans, nullable
    integers, floats, Arrow-backed columns and unnamed trailing columns."""
    ro = frame.copy()
    for c in CODES:
        values = ro[c].to_numpy().copy()
        values.flags.writeable = False
        ro[c] = values
    check_same(tolva.analyze(ro, codes=CODES, **OPTS), expected)
    cow = pd.option_context("mode.copy_on_write", True) if pd.__version__.startswith("2") else contextlib.nullcontext()
    with cow:  # pandas 3 always copies on write
        check_same(tolva.analyze(frame[frame.columns], codes=CODES, **OPTS), expected)
    other = frame.astype(
        {
            "who": "category",
            "cond": "category",
            "Evidence": bool,
            "Question": "Int64",
            "Agree": float,
            "conv": pd.ArrowDtype(pa.string()),
        }
    )
    other["Unnamed: 9"] = np.nan
    check_same(tolva.analyze(other, codes=CODES, **OPTS), expected)
    mixed = frame.astype({"Claim, strong": object})
    mixed["Claim, strong"] = [True if v else "no" for v in frame["Claim, strong"]]
    check_same(tolva.analyze(mixed, codes=CODES, **OPTS), expected)


def test_numeric_labels_keep_their_text(frame):
    """Speaker labels read as text from a file: '01' stays '01'."""
    r = tolva.analyze(frame, codes=CODES, **OPTS)
    assert set(r.units["speaker"]) == {"01", "02", "3"}


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "is empty: expected a header row"),
        (b"conv,who,cond,t,Claim,Evidence,Question,Agree\nc1,\xff,x,1,1,0,0,1\n", "is not a UTF-8 text file"),
        (
            b"conv;who;cond;t;Claim;Evidence;Question;Agree\nc1;a;x;1;1;0;2.5.1;1\n",
            "line 2: code 'Question' is '2.5.1', not a number",
        ),
        (
            b"conv,who,cond,t,Claim,Evidence,Question,Agree\n\nc1,a,x,1,1,0,0,1\n\nc1,b,x,2,1,,0,1\n",
            "line 5: code 'Evidence' has no value",
        ),
        (
            b'conv,who,cond,t,Claim,Evidence,Question,Agree\nc1,"a\nb",x,1,1,0,0,1\nc1,b,x,oops,1,1,0,1\n',
            "line 4: the time column 't' is 'oops', not a number",
        ),
    ],
)
def test_file_mistakes_name_the_line(tmp_path, content, message):
    path = tmp_path / "lines.csv"
    path.write_bytes(content)
    with pytest.raises(tolva.InputError, match="^" + str(path).replace("\\", "\\\\")) as e:
        tolva.analyze(path, codes=["Claim", "Evidence", "Question", "Agree"], **OPTS)
    assert message in str(e.value)


def test_missing_files_and_parquet_columns(tmp_path, frame):
    with pytest.raises(tolva.InputError, match="cannot read .*nothing.csv: no such file"):
        tolva.analyze(tmp_path / "nothing.csv", codes=CODES, **OPTS)
    pq.write_table(pa.Table.from_pandas(frame), tmp_path / "lines.parquet")
    with pytest.raises(tolva.InputError, match="no speaker column 'whoo' in .*; closest: 'who'"):
        tolva.analyze(tmp_path / "lines.parquet", codes=CODES, **{**OPTS, "speaker": "whoo"})
    with pytest.raises(tolva.InputError, match="its columns: 'conv', 'who', 'cond', 't', 'Claim, strong', 'Evidence'"):
        tolva.analyze(tmp_path / "lines.parquet", codes=CODES, **{**OPTS, "time": "zzz"})
    (tmp_path / "bad.parquet").write_bytes(b"not parquet at all")
    with pytest.raises(tolva.InputError, match="cannot read .*bad.parquet as Parquet"):
        tolva.analyze(tmp_path / "bad.parquet", codes=CODES, **OPTS)


@pytest.mark.parametrize("dtype", ["int8", "uint16", "uint64", "Int64", "float32", pd.ArrowDtype(pa.int32())])
def test_counts_of_every_integer_type_weigh_alike(frame, rng, dtype):
    counts = frame.copy()
    for c in CODES:
        counts[c] = frame[c] * rng.integers(1, 4, len(frame))
    want = tolva.analyze(counts, codes=CODES, weighted=True, **OPTS)
    check_same(tolva.analyze(counts.astype({c: dtype for c in CODES}), codes=CODES, weighted=True, **OPTS), want)


@pytest.mark.parametrize("gaps", [False, True])
def test_a_count_beyond_what_a_float_holds_exactly_is_refused(frame, gaps):
    big = frame.astype({"Agree": "Int64" if gaps else "int64"})
    big.loc[5, "Agree"] = 2**60
    if gaps:
        big.loc[3, "Agree"] = pd.NA
    with pytest.raises(tolva.InputError, match=r"row 5: code 'Agree' is 1152921504606846976, beyond ±2\^53"):
        tolva.analyze(big, codes=CODES, na_codes=0, **OPTS)


@pytest.mark.parametrize("spill", [False, True])
def test_crlf_line_ends_stay_out_of_the_last_column(frame, tmp_path, monkeypatch, spill):
    """The text, written last, reads as it does from the frame: no carriage
    return kept at the end of each line's value."""
    from tolva.engine import parts
    from tolva.io import blocks

    said = frame.assign(said=[f"line {i} said" for i in range(len(frame))])
    path = tmp_path / "lines.csv"
    path.write_bytes(said.to_csv(index=False, lineterminator="\r\n").encode())
    options = {**OPTS, "text": "said"}
    want = tolva.analyze(said, codes=CODES, **options)
    if spill:
        monkeypatch.setattr(parts, "SPILL_BYTES", 0)
        monkeypatch.setattr(blocks, "BLOCK_BYTES", 2_000)
    got = tolva.analyze(path, codes=CODES, **options)
    assert len(want.examples) and not got.examples["text"].str.contains("\r").any()
    pd.testing.assert_frame_equal(got.examples, want.examples)


def _categories(indices, values, type=None):
    return pa.DictionaryArray.from_arrays(pa.array(indices, type or pa.int8()), pa.array(values))


def _label_columns():
    return [
        pa.chunked_array([["b", " a", "a ", "b", "a"]]),  # values trimmed alike are one label
        pa.chunked_array([["x", "y"], ["y", " z", "x"]]),
        pa.chunked_array([_categories([2, 0, 2], ["q", "", "p", "y" * 70000])]),  # unused bad categories
        pa.chunked_array([_categories([1, 0], ["q", "p"]), _categories([0, 1], ["r ", " q"])]),  # other categories
        pa.chunked_array([["x", None, "y"]]),
        pa.chunked_array([["x", "  ", "y"]]),
        pa.chunked_array([["x", "y" * 70000, ""]]),
        pa.chunked_array([[3, 1, 3]]),
    ]


@pytest.mark.parametrize("col", _label_columns())
def test_labels_by_distinct_value_match_labels_by_row(col):
    """Labels are checked and numbered a distinct value at a time: the same
    ids, labels and first mistake as a check of every row."""
    import re

    from tolva.io import data as reading

    def by_row():
        text = reading.label_text(col, "speaker", "s", str).dictionary_encode()
        return np.asarray(text.indices), text.dictionary.to_pylist()

    def by_value():
        ids, labels = reading.label_ids(col, "speaker", "s", str)
        return ids, labels.to_pylist()

    try:
        want = by_row()
    except tolva.InputError as e:
        with pytest.raises(tolva.InputError, match=re.escape(str(e))):
            by_value()
        return
    got = by_value()
    assert np.array_equal(got[0], want[0]) and got[1] == want[1]
