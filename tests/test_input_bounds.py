"""Inputs bounded before work: Parquet folders read as the files they hold,
once each; Parquet files sized by their rows before reading; labels and texts
of a bounded length; headers and cells of any length; and every file or folder
that cannot be read named in one short line."""

import io
import os
import re

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import tolva
from tolva.engine import parts
from tolva.io import blocks, data, synthetic
from tolva.io.data import MAX_LABEL_CHARS, MAX_TEXT_CHARS, Columns

OPTIONS = synthetic.OPTIONS
COLUMNS = Columns(
    codes=list(OPTIONS["codes"]), conversation=OPTIONS["conversation"], speaker=OPTIONS["speaker"], group="condition"
)


@pytest.fixture(scope="module")
def table():
    return synthetic.demo_table()


@pytest.fixture(scope="module")
def expected(table):
    return tolva.analyze(table, **OPTIONS).results()


@pytest.fixture
def spilled(monkeypatch):
    """Files read in blocks, their parts on disk, as a file too large to hold is."""
    monkeypatch.setattr(parts, "SPILL_BYTES", 0)
    monkeypatch.setattr(parts, "PART_LINES", 120)
    monkeypatch.setattr(blocks, "BLOCK_BYTES", 5_000)


@pytest.mark.parametrize("spill", [False, True])
@pytest.mark.parametrize("link", [".", ".."])
def test_a_parquet_folder_is_read_once_through_its_links(tmp_path, table, expected, request, spill, link):
    """A link back to the folder or up out of it is not followed; a second
    name for a file of the folder reads it once."""
    if spill:
        request.getfixturevalue("spilled")
    folder = tmp_path / "lines"
    folder.mkdir()
    table.iloc[:400].to_parquet(folder / "a.parquet", row_group_size=100)
    table.iloc[400:].to_parquet(folder / "b.parquet", row_group_size=100)
    table.to_parquet(tmp_path / "beside.parquet")  # read only if the link up were followed
    os.symlink(link, folder / "loop")
    os.symlink("a.parquet", folder / "a-again.parquet")
    assert tolva.analyze(folder, **OPTIONS).results() == expected


def _never(*args, **kwargs):
    raise AssertionError("the rows were read")


def _schema_only(files, to_table=_never):
    """A dataset whose rows cannot be read: only its schema is there."""
    return type("Unread", (), {"schema": pq.read_schema(files[0]), "to_table": staticmethod(to_table)})()


def _constant_file(path, rows, row_group_size=None):
    """Lines of one conversation, all alike: a few kB on disk for any number of rows."""
    cols = {name: pa.repeat(pa.scalar(1, pa.int64()), rows) for name in [*OPTIONS["codes"], OPTIONS["time"]]}
    for name in (OPTIONS["conversation"], OPTIONS["speaker"], "condition"):
        cols[name] = pa.repeat(pa.scalar("a"), rows)
    pq.write_table(pa.table(cols), path, row_group_size=row_group_size)


@pytest.mark.parametrize("spill", [False, True])
def test_a_parquet_file_too_large_once_read_is_refused_before_reading(tmp_path, monkeypatch, request, spill):
    if spill:
        request.getfixturevalue("spilled")
    path = tmp_path / "bomb.parquet"
    _constant_file(path, 3_000_000, row_group_size=3_000_000)
    assert path.stat().st_size < 200_000
    monkeypatch.setattr(data, "available_memory", lambda: 100 * 10**6)
    monkeypatch.setattr(pq.ParquetFile, "read_row_group", _never)
    monkeypatch.setattr(data, "parquet_dataset", _schema_only)
    where = f"{path}, row group 0," if spill else str(path)
    with pytest.raises(
        tolva.InputError,
        match=rf"^{where} holds 3,000,000 rows, about \d+\.\d MB once read; this machine has 100.0 MB of memory available$",
    ):
        tolva.analyze(path, **OPTIONS)


@pytest.mark.parametrize("dictionary", [True, False])
def test_parquet_sized_as_arrow_reads_it(tmp_path, table, dictionary):
    """The metadata's estimate is near the size Arrow's reader gives the
    needed columns (text stored as a dictionary is counted at its stored
    size), and it routes a file of many rows to the large-file path whatever
    its size on disk."""
    path = tmp_path / "lines.parquet"
    said = table.assign(said=[f"line {i} " * 5 for i in range(len(table))])
    pq.write_table(pa.Table.from_pandas(said), path, row_group_size=200, use_dictionary=dictionary)
    with_text = Columns(**{**COLUMNS.__dict__, "text": "said"})
    for columns in (COLUMNS, with_text):
        names = [name for _, name in columns.roles()]
        read = pq.read_table(path, columns=names).nbytes
        assert 0.5 * read <= parts._size(path, columns) <= 1.5 * read
    bomb = tmp_path / "bomb.parquet"
    _constant_file(bomb, 2_000_000, row_group_size=500_000)
    assert parts._size(bomb, COLUMNS) > 100 * bomb.stat().st_size


LONG = "w" * (MAX_LABEL_CHARS + 1)


@pytest.mark.parametrize("form", ["csv", "parquet", "frame"])
@pytest.mark.parametrize(
    "column, what",
    [
        ("speaker", "the speaker label (column 'speaker') is 65,537 characters long; labels are at most 65,536"),
        (
            "conversation",
            "the conversation label (column 'conversation') is 65,537 characters long; labels are at most 65,536",
        ),
        ("condition", "the group label (column 'condition') is 65,537 characters long; labels are at most 65,536"),
        ("said", "the text (column 'said') is 16,777,217 characters long; texts are at most 16,777,216"),
    ],
)
def test_a_label_or_text_too_long_is_refused_with_its_row(tmp_path, table, form, column, what):
    long = table.assign(said="a line")
    long[column] = long[column].astype(object)
    long.loc[10, column] = "w" * (MAX_TEXT_CHARS + 1) if column == "said" else LONG
    source = long
    where = "row 10"
    if form != "frame":
        source = tmp_path / f"lines.{form}"
        if form == "csv":
            long.to_csv(source, index=False)
            where = f"{source}, line 12"
        else:
            long.to_parquet(source)
            where = f"{source}, row 10"
    with pytest.raises(tolva.InputError, match=f"^{re.escape(where)}: {re.escape(what)}$"):
        tolva.analyze(source, **{**OPTIONS, "text": "said"})


def test_labels_and_texts_at_the_limit_are_read(table):
    at = table.assign(said="a line")
    at.loc[5, "speaker"] = "é" * MAX_LABEL_CHARS  # characters, not bytes
    at.loc[3, "said"] = "é" * MAX_TEXT_CHARS
    r = tolva.analyze(at, **{**OPTIONS, "text": "said"})
    assert "é" * MAX_LABEL_CHARS in set(r.units["speaker"])


def test_a_header_of_100000_columns_is_read_to_its_end(tmp_path):
    """The header and each line are longer than the reader's blocks."""
    filler = [f"filler column {i:06d}" for i in range(100_000)]
    rows = [["c1", "ann", "x", 1, 0, 1, 0, 1, 0, 1, 0], ["c1", "bob", "x", 0, 1, 1, 0, 0, 1, 1, 1]]
    names = [*filler, OPTIONS["conversation"], OPTIONS["speaker"], "condition", *OPTIONS["codes"]]
    text = ",".join(names) + "\n" + "".join("," * len(filler) + ",".join(map(str, r)) + "\n" for r in rows)
    path = tmp_path / "wide.csv"
    path.write_text(text)
    assert len(text.split("\n")[0]) > 2 << 20
    got, _, _ = data.read_table(path, COLUMNS)
    want = pd.read_csv(io.StringIO(text), usecols=names[len(filler) :], dtype={"speaker": str})
    assert got.to_pandas().equals(want[got.column_names])


@pytest.mark.parametrize(
    "cell, spill",
    [
        ("y" * 3_000_000, False),
        ("y" * 3_000_000, True),
        # A large file is cut at line breaks, so a cell holding them is read whole only.
        ("a transcript\n" * 250_000, False),
    ],
)
def test_a_cell_of_megabytes_is_read(tmp_path, table, expected, request, monkeypatch, cell, spill):
    """In a column the analysis does not read, and in the text it does."""
    if spill:
        request.getfixturevalue("spilled")
        # Blocks of a few kB would each read the rest of the long line again.
        monkeypatch.setattr(blocks, "BLOCK_BYTES", 1 << 20)
    path = tmp_path / "lines.csv"
    long = table.assign(notes="short")
    long.loc[40, "notes"] = cell
    long.to_csv(path, index=False)
    assert tolva.analyze(path, **OPTIONS).results() == expected
    with_text = tolva.analyze(path, **{**OPTIONS, "text": "notes"})
    assert with_text.units.equals(tolva.analyze(table, **OPTIONS).units)


@pytest.mark.parametrize("spill", [False, True])
def test_a_line_that_cannot_be_read_is_named(tmp_path, table, request, spill):
    if spill:
        request.getfixturevalue("spilled")
    text = table.to_csv(index=False).splitlines()
    text[700] += ",extra"
    path = tmp_path / "lines.csv"
    path.write_text("\r\n".join(text) + "\r\n")
    with pytest.raises(tolva.InputError, match=rf"^{path}, line 701: 13 fields where the header has 12$"):
        tolva.analyze(path, **OPTIONS)


def _folder(tmp_path, *files):
    folder = tmp_path / "lines"
    folder.mkdir()
    for name in files:
        (folder / name).write_text("conversation,speaker\nc1,ann\n")
    return folder


def _file(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content)
    return path


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda t: _folder(t), "{} is an empty folder (a folder is read as the Parquet files it holds)"),
        (
            lambda t: _folder(t, "a.csv", "b.csv"),
            "{} holds no Parquet file (a folder is read as the Parquet files it holds; "
            "give a CSV or TSV file by its own path)",
        ),
        (
            lambda t: _folder(t, "notes.txt", "_SUCCESS", ".hidden"),
            "{} holds no Parquet file (a folder is read as the Parquet files it holds; "
            "give a CSV or TSV file by its own path)",
        ),
        (lambda t: _file(t, "nul.csv", b"\0" * 20_000), "{} holds NUL bytes: it is not a CSV or TSV text file"),
        (
            lambda t: _file(t, "wide.csv", "a,b\r\n1,2\r\n".encode("utf-16")),
            "{} is UTF-16 text, not UTF-8 (save it as CSV in UTF-8)",
        ),
        (
            lambda t: _file(t, "nul.parquet", b"\0" * 20_000),
            "cannot read {} as Parquet: it is not a Parquet file (it does not start with PAR1)",
        ),
    ],
)
def test_files_and_folders_that_hold_no_table_each_get_one_short_line(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(tolva.InputError) as e:
        tolva.analyze(path, **OPTIONS)
    assert str(e.value) == message.format(path)


def test_a_folder_holding_a_stray_file_names_it(tmp_path, table):
    folder = _folder(tmp_path, "notes.txt")
    table.to_parquet(folder / "a.parquet")
    with pytest.raises(tolva.InputError) as e:
        tolva.analyze(folder, **OPTIONS)
    assert str(e.value) == (
        f"{folder} holds notes.txt, which is not a Parquet file (a folder is read as the Parquet files it holds)"
    )


@pytest.mark.parametrize("error", [MemoryError, pa.ArrowMemoryError])
@pytest.mark.parametrize("form", ["csv", "parquet", "frame"])
def test_running_out_of_memory_while_reading_is_one_line(tmp_path, table, monkeypatch, error, form):
    import pyarrow.csv as pacsv

    def out_of_memory(*args, **kwargs):
        raise error("malloc of size 8589934592 failed")

    monkeypatch.setattr(data, "available_memory", lambda: 3 * 10**9)
    source = table
    if form == "csv":
        source = tmp_path / "lines.csv"
        table.to_csv(source, index=False)
        monkeypatch.setattr(pacsv, "read_csv", out_of_memory)
        message = rf"{source} \(\d+\.\d kB of text\) does not fit in memory"
    elif form == "parquet":
        source = tmp_path / "lines.parquet"
        table.to_parquet(source)
        monkeypatch.setattr(data, "parquet_dataset", lambda files: _schema_only(files, out_of_memory))
        message = f"{source} does not fit in memory: {len(table):,} rows"
    else:
        monkeypatch.setattr(parts, "lines_of", out_of_memory)
        message = rf"the data frame \({len(table):,} lines\) does not fit in memory"
    with pytest.raises(tolva.InputError, match=f"^{message} \\(3.0 GB of memory available\\)$"):
        tolva.analyze(source, **OPTIONS)


def test_a_parquet_row_group_out_of_memory_is_one_line(tmp_path, table, monkeypatch, spilled):
    path = tmp_path / "lines.parquet"
    table.to_parquet(path, row_group_size=300)

    def out_of_memory(*args, **kwargs):
        raise pa.ArrowMemoryError("malloc failed")

    monkeypatch.setattr(data, "available_memory", lambda: None)
    monkeypatch.setattr(pq.ParquetFile, "read_row_group", out_of_memory)
    with pytest.raises(tolva.InputError, match=rf"^{path}, row group 0, does not fit in memory$"):
        tolva.analyze(path, **OPTIONS)


def test_a_parquet_file_of_more_lines_than_memory_holds_is_refused_whatever_its_row_groups(
    tmp_path, monkeypatch, spilled
):
    path = tmp_path / "many.parquet"
    _constant_file(path, 2_000_000, row_group_size=100_000)
    monkeypatch.setattr(data, "available_memory", lambda: 40 * 10**6)
    monkeypatch.setattr(pq.ParquetFile, "read_row_group", _never)
    with pytest.raises(
        tolva.InputError,
        match=rf"^{path} holds 2,000,000 rows, and the analysis keeps 24 bytes a line: about 48.0 MB; "
        "this machine has 40.0 MB of memory available$",
    ):
        tolva.analyze(path, **OPTIONS)
