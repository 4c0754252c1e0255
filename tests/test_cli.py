"""The tolva command: the demo's report, `tolva analyze` on a file, and the
one-line errors and warnings for mistakes in the data or the options."""

import csv
import io
import json
import os
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

import matplotlib  # noqa: F401  (the report extra: a test dependency, never skipped)
import numpy as np
import pandas as pd
import pytest

import _tolva
import tolva
from tolva import cli
from tolva.io import synthetic

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class PageParser(HTMLParser):
    """Images and tables of a page: every <img> source, every table's body rows."""

    def __init__(self):
        super().__init__()
        self.images = []
        self.tables = []  # per table: list of rows, each a list of cell texts
        self._row = None
        self._cell = None
        self._in_body = False

    def handle_starttag(self, tag, attrs):
        if tag == "img":
            self.images.append(dict(attrs)["src"])
        elif tag == "table":
            self.tables.append([])
        elif tag == "tbody":
            self._in_body = True
        elif tag == "tr" and self._in_body:
            self._row = []
        elif tag == "td" and self._row is not None:
            self._cell = ""

    def handle_endtag(self, tag):
        if tag == "tbody":
            self._in_body = False
        elif tag == "tr" and self._row is not None:
            self.tables[-1].append(self._row)
            self._row = None
        elif tag == "td" and self._cell is not None:
            self._row.append(self._cell.strip())
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data


def _run(capsys, *argv):
    rc = cli.main(list(argv))
    out, err = capsys.readouterr()
    return rc, out, err


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The demo, run once into a fresh folder: (folder, stdout, stderr)."""
    out = tmp_path_factory.mktemp("demo") / "report"
    stdout, stderr = io.StringIO(), io.StringIO()
    saved = sys.stdout, sys.stderr
    sys.stdout, sys.stderr = stdout, stderr
    try:
        rc = cli.main(["demo", "--out", str(out)])
    finally:
        sys.stdout, sys.stderr = saved
    assert rc == 0, stderr.getvalue()
    return out, stdout.getvalue(), stderr.getvalue()


def test_demo_page_is_complete(demo):
    out, stdout, stderr = demo
    page = PageParser()
    page.feed((out / "index.html").read_text(encoding="utf-8"))
    # Every figure the page shows exists, and every figure made is shown.
    assert sorted(page.images) == sorted(p.name for p in out.glob("*.png"))
    assert len(page.images) == 4
    for src in page.images:
        assert (out / src).read_bytes()[:8] == PNG_MAGIC
    # Every table has rows, and no cell of them is empty.
    assert len(page.tables) == 9  # nesting, codes, intervals, fit, loadings, tests, connections, paths, pairs
    for rows in page.tables:
        assert rows
        for row in rows:
            assert all(cell for cell in row), row
    from tolva import report

    written = report.REPORT_FILES - {"examples.csv"}  # the demo's lines have no text
    assert sorted(p.name for p in out.iterdir()) == sorted(written)
    for name in written:
        assert (out / name).stat().st_size > 0
    # The summary names the report; no progress bar outside a terminal.
    assert f"report: {out / 'index.html'}" in stdout
    assert "(Welch p < 0.001)" in stdout and "p = 0 " not in stdout and "p = 0.000" not in stdout
    assert stderr == ""


def test_demo_finds_what_was_planted(demo):
    res = json.loads((demo[0] / "results.json").read_text())
    assert res["conversations"] == 24 and res["units"] == 96
    assert res["duplicates"] == [["Summary", "Recap"]] and res["set_aside"] == ["Recap"]
    assert [(n["code"], n["in"], n["share"]) for n in res["nested"]] == [("Data", "Evidence", 1.0)]
    assert len(res["connections"]) == 21  # 7 codes kept
    assert res["group_tests"][0]["p_t"] < 1e-6
    assert res["warnings"] == []
    top = res["following"][0]
    assert (top["speaker_1"], top["speaker_2"]) == ("S1", "S2")
    assert top["best_lag"] < 0 and top["reading"].startswith("S2 follows S1 by")
    # S2's path is S1's of a turn before: the pair's paths lie closest, and
    # mostly closer still once the follower's is shifted back.
    pairs = res["following"]
    planted = [p for p in pairs if (p["speaker_1"], p["speaker_2"]) == ("S1", "S2")]
    others = [p for p in pairs if (p["speaker_1"], p["speaker_2"]) != ("S1", "S2")]
    assert len(planted) == 24
    assert np.mean([p["path_distance"] for p in planted]) < 0.6 * np.mean([p["path_distance"] for p in others])
    stated = [p for p in planted if p["reading"].startswith("S2 follows S1 by")]
    assert len(stated) >= 6
    assert np.mean([p["path_distance_shifted"] < p["path_distance_unshifted"] for p in stated]) > 0.5


def _write_demo_csv(path, shuffle_within_conversations):
    """The demo's lines as a CSV file, written here rather than by tolva, in
    the order of the demo or shuffled within each conversation."""
    table = synthetic.demo_table()
    names = list(table.columns)
    rows = [[str(v) for v in r] for r in table.itertuples(index=False)]
    if shuffle_within_conversations:
        rng = np.random.default_rng(0)
        conv = names.index("conversation")
        blocks = {}
        for r in rows:
            blocks.setdefault(r[conv], []).append(r)
        rows = [r for b in blocks.values() for r in (b[i] for i in rng.permutation(len(b)))]
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(names)
        w.writerows(rows)


def _analyze_args(csv_path, out):
    o = synthetic.OPTIONS
    return [
        "analyze",
        str(csv_path),
        "--codes",
        ",".join(o["codes"][:4]),
        *o["codes"][4:],
        "--speaker",
        o["speaker"],
        "--conversation",
        o["conversation"],
        "--group",
        o["group"],
        "--time",
        o["time"],
        "--out",
        str(out),
    ]


def _close(a, b, path="results"):
    """Equal structures, floats to 1e-9 relative (row order of the SVD aside)."""
    if isinstance(a, dict):
        assert a.keys() == b.keys(), path
        for k in a:
            _close(a[k], b[k], f"{path}.{k}")
    elif isinstance(a, list):
        assert len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b)):
            _close(x, y, f"{path}[{i}]")
    elif isinstance(a, float):
        assert b == pytest.approx(a, rel=1e-9, abs=1e-12), path
    else:
        assert a == b, path


def _points(path):
    with open(path) as f:
        return {(r["conversation"], r["speaker"]): (float(r["dim1"]), float(r["dim2"])) for r in csv.DictReader(f)}


@pytest.mark.parametrize("shuffled", [False, True], ids=["in order", "shuffled, ordered by --time"])
def test_analyze_reproduces_the_demo(demo, tmp_path, capsys, shuffled):
    data = tmp_path / "lines.csv"
    _write_demo_csv(data, shuffled)
    rc, out, err = _run(capsys, *_analyze_args(data, tmp_path / "rep"))
    assert rc == 0, err
    assert err == ""
    _close(
        json.loads((demo[0] / "results.json").read_text()), json.loads((tmp_path / "rep" / "results.json").read_text())
    )
    want, got = _points(demo[0] / "unit_points.csv"), _points(tmp_path / "rep" / "unit_points.csv")
    assert want.keys() == got.keys()
    for k in want:
        assert got[k] == pytest.approx(want[k], rel=1e-9, abs=1e-12)
    # The demo's summary and this one report the same findings.
    assert out.splitlines()[:-1] == demo[1].splitlines()[: len(out.splitlines()) - 1]


def test_units_conversations_and_windows_from_the_command_line(tmp_path, capsys):
    """--units, several --conversation columns and --window all reach the
    analysis: the report's units are those of the same call from Python."""
    table = synthetic.demo_table()
    table["half"] = np.where(table["turn"] < 60, "early", "late")
    table.to_csv(tmp_path / "lines.csv", index=False)
    o = synthetic.OPTIONS
    args = ["analyze", str(tmp_path / "lines.csv"), "--codes", ",".join(o["codes"]), "--speaker", o["speaker"]]
    args += ["--conversation", f"{o['conversation']},half", "--units", f"{o['group']},{o['speaker']}"]
    args += ["--group", o["group"], "--time", o["time"], "--window", "all", "--dimensions", "3"]
    args += ["--rotate", "open,guided", "--out", str(tmp_path / "rep"), "--quiet"]
    rc, _out, err = _run(capsys, *args)
    assert rc == 0, err
    want = tolva.analyze(
        table,
        o["codes"],
        conversation=[o["conversation"], "half"],
        units=[o["group"], o["speaker"]],
        speaker=o["speaker"],
        group=o["group"],
        time=o["time"],
        window="all",
        dimensions=3,
        rotation=("open", "guided"),
    )
    got = pd.read_csv(tmp_path / "rep" / "unit_points.csv")
    assert list(got.columns[:2]) == [o["group"], o["speaker"]] and len(got) == len(want.units) == 8
    np.testing.assert_allclose(got[["dim1", "dim2", "dim3"]].to_numpy(), want.points.to_numpy(), rtol=1e-9, atol=1e-12)
    assert json.loads((tmp_path / "rep" / "results.json").read_text())["settings"]["window"] == "all"
    # The report folder holds the space: the same lines placed in it land where they were.
    rc, _out, err = _run(
        capsys,
        "analyze",
        str(tmp_path / "lines.csv"),
        "--space",
        str(tmp_path / "rep"),
        "--out",
        str(tmp_path / "again"),
    )
    assert rc == 0, err
    again = pd.read_csv(tmp_path / "again" / "unit_points.csv")
    np.testing.assert_allclose(again[["dim1", "dim2"]].to_numpy(), got[["dim1", "dim2"]].to_numpy(), rtol=0, atol=1e-10)


# --- mistakes: one line on stderr, exit status 1 ------------------------------------------

GOOD = [
    ["conv", "who", "cond", "t", "A", "B", "C", "D"],
    ["c1", "x", "g", "1", "1", "1", "0", "0"],
    ["c1", "y", "g", "2", "0", "1", "1", "0"],
    ["c1", "x", "g", "3", "1", "0", "1", "1"],
    ["c2", "x", "h", "1", "1", "1", "1", "0"],
    ["c2", "y", "h", "2", "0", "1", "0", "1"],
    ["c2", "x", "h", "3", "1", "1", "0", "1"],
]
ARGS = ["--codes", "A,B,C,D", "--speaker", "who", "--conversation", "conv", "--group", "cond", "--time", "t"]


def _edit(row, col, value):
    def f(rows):
        rows = [list(r) for r in rows]
        rows[row][col] = value
        return rows

    return f


def _csv_text(rows):
    return "\n".join(",".join(r) for r in rows) + "\n"


@pytest.mark.parametrize(
    "edit, args, message",
    [
        (
            None,
            ["--speaker", "speaker"],
            "no speaker column 'speaker' in lines.csv; its columns: 'conv', 'who', 'cond', 't', 'A', 'B', 'C', 'D'",
        ),
        (None, ["--conversation", "convo"], "no conversation column 'convo' in lines.csv; closest: 'conv'"),
        (None, ["--codes", "A,B,E"], "no code column 'E' in lines.csv"),
        (None, ["--codes", "A,B,who"], "column 'who' is given twice (code and speaker)"),
        (None, ["--codes", "A,B"], "at least 3 distinct codes that occur are needed"),
        (
            _edit(2, 5, "maybe"),
            [],
            "lines.csv, line 3: code 'B' is 'maybe', not a number (codes are numbers >= 0, yes/no or true/false)",
        ),
        (_edit(4, 4, ""), [], "lines.csv, line 5: code 'A' has no value (write 0 for an absent code"),
        (_edit(4, 4, "NA"), [], "lines.csv, line 5: code 'A' has no value"),
        (_edit(1, 6, "-1"), [], "lines.csv, line 2: code 'C' is -1 (codes are finite and not negative)"),
        (_edit(1, 6, "inf"), [], "lines.csv, line 2: code 'C' is inf"),
        (_edit(3, 3, "soon"), [], "lines.csv, line 4: the time column 't' is 'soon', not a number"),
        (_edit(2, 1, ""), [], "lines.csv, line 3: the speaker column 'who' is empty"),
        # a third group is welcome, but each needs two units
        (_edit(5, 2, "k"), [], "group 'h' has 1 unit(s) with connections; each group needs at least 2"),
        (
            _edit(3, 2, "h"),
            [],
            "lines.csv, line 4: speaker 'x' of conversation 'c1' is in group 'h' here but in 'g' on an earlier line",
        ),
        (
            lambda rows: rows[:4] + [["c2", "x", "h", "1", "1", "1", "1", "0"]],
            [],
            "group 'h' has 1 unit(s) with connections; each group needs at least 2",
        ),
        (lambda rows: rows[:1], [], "lines.csv has no lines"),
        (
            lambda rows: [rows[0] + ["A"]] + [r + ["0"] for r in rows[1:]],
            [],
            "lines.csv: the header names column 'A' twice",
        ),
        (
            lambda rows: rows[:3] + [rows[3][:-1]] + rows[4:],
            [],
            "lines.csv, line 4: 7 fields where the header has 8",
        ),
        (
            lambda rows: (
                [rows[0]] + [r[:4] + ["1" if j == i % 4 else "0" for j in range(4)] for i, r in enumerate(rows[1:])]
            ),
            ["--window", "1"],
            "no unit has any connection: no line has two codes within a window of 1 line(s)",
        ),
        (None, ["--window", "0"], "window must be a whole number of lines from 1 to 1000000, got 0"),
        (None, ["--alpha", "1.5"], "alpha must be in (0, 1], got 1.5"),
        (None, ["--max-lag", "0"], "max_lag must be a whole number of turns from 1 to 1000, got 0"),
        (None, ["--na-codes", "-1"], "na_codes must be a number >= 0"),
        (None, ["--codes-file", "nothing.txt"], "cannot read --codes-file nothing.txt"),
    ],
)
def test_analyze_mistakes_are_one_line(tmp_path, capsys, monkeypatch, edit, args, message):
    rows = edit(GOOD) if edit else GOOD
    (tmp_path / "lines.csv").write_text(_csv_text(rows))
    monkeypatch.chdir(tmp_path)
    opts = list(ARGS)
    for i in range(0, len(args), 2):
        if args[i] in opts:
            opts[opts.index(args[i]) + 1] = args[i + 1]
        else:
            opts += args[i : i + 2]
    if "--codes-file" in opts:
        i = opts.index("--codes")
        del opts[i : i + 2]
    rc, out, err = _run(capsys, "analyze", "lines.csv", *opts, "--out", "rep")
    assert rc == 1
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("tolva: error: "), err
    assert message in err
    assert not (tmp_path / "rep").exists()


@pytest.mark.parametrize("group", [True, False], ids=["two groups", "no --group"])
def test_a_small_table_gives_a_complete_page(tmp_path, capsys, group):
    """Too few lines for trajectories: the page leaves those figures out and
    says so, and still shows only figures that exist and fills every table."""
    (tmp_path / "lines.csv").write_text(_csv_text(GOOD))
    args = ARGS if group else ARGS[:6] + ARGS[8:]
    rc, out, err = _run(
        capsys, "analyze", str(tmp_path / "lines.csv"), *args, "--out", str(tmp_path / "rep"), "--quiet"
    )
    assert (rc, out, err) == (0, "", "")
    res = json.loads((tmp_path / "rep" / "results.json").read_text())
    assert res["units"] == 4
    assert list(res["groups"]) == (["g", "h"] if group else ["all"])
    assert len(res["group_tests"]) == (2 if group else 0)
    page = PageParser()
    page.feed((tmp_path / "rep" / "index.html").read_text(encoding="utf-8"))
    assert sorted(page.images) == sorted(p.name for p in (tmp_path / "rep").glob("*.png"))
    assert sorted(page.images) == ["network.png", "space.png"]
    for rows in page.tables:
        assert rows and all(all(cell for cell in row) for row in rows)


@pytest.mark.parametrize("form", ["tsv", "parquet", "parquet folder"])
def test_codes_file_and_other_inputs(tmp_path, capsys, form):
    """--codes-file names codes holding commas; .tsv and Parquet inputs give the
    same numbers as the CSV file."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = [list(r) for r in GOOD]
    rows[0][4] = "A, first"
    (tmp_path / "lines.csv").write_text(_csv_text([[f'"{c}"' for c in rows[0]]] + rows[1:]))
    (tmp_path / "codes.txt").write_text("A, first\nB\n\nC\nD\n")
    args = ["--codes-file", str(tmp_path / "codes.txt")] + ARGS[2:] + ["--quiet"]
    rc, out, err = _run(capsys, "analyze", str(tmp_path / "lines.csv"), *args, "--out", str(tmp_path / "csv"))
    assert (rc, out, err) == (0, "", "")
    want = json.loads((tmp_path / "csv" / "results.json").read_text())
    assert want["codes"] == ["A, first", "B", "C", "D"]

    table = pa.table({name: [r[i] for r in rows[1:]] for i, name in enumerate(rows[0])})
    if form == "tsv":
        path = tmp_path / "lines.tsv"
        path.write_text("\n".join("\t".join(r) for r in rows) + "\n")
    elif form == "parquet":
        path = tmp_path / "lines.parquet"
        pq.write_table(table, path)
    else:
        path = tmp_path / "parts"
        path.mkdir()
        pq.write_table(table.slice(0, 3), path / "a.parquet")
        pq.write_table(table.slice(3), path / "b.parquet")
    rc, out, err = _run(capsys, "analyze", str(path), *args, "--out", str(tmp_path / "other"))
    assert (rc, out, err) == (0, "", "")
    _close(want, json.loads((tmp_path / "other" / "results.json").read_text()))


def test_warnings_are_one_line_each(tmp_path, capsys):
    """A code that never occurs and a unit without connections: the report is
    written, each warning is one line on stderr and listed in results.json."""
    rows = [r[:7] + ["0"] for r in GOOD]
    rows[0][7] = "D"
    rows += [["c3", "z", "h", "1", "1", "0", "0", "0"], ["c3", "q", "h", "9", "0", "1", "1", "0"]]
    (tmp_path / "lines.csv").write_text(_csv_text(rows))
    rc, out, err = _run(
        capsys,
        "analyze",
        str(tmp_path / "lines.csv"),
        *ARGS,
        "--window",
        "1",
        "--out",
        str(tmp_path / "rep"),
        "--quiet",
    )
    assert (rc, out) == (0, "")
    assert err.splitlines() == [
        "tolva: warning: code 'D' never occurs; it is left out",
        "tolva: warning: 2 unit(s) without any connection are left out of the space: c2 y, c3 z",
    ]
    res = json.loads((tmp_path / "rep" / "results.json").read_text())
    assert res["warnings"] == [line.removeprefix("tolva: warning: ") for line in err.splitlines()]
    assert res["units_without_connections"] == [
        {"conversation": "c2", "speaker": "y"},
        {"conversation": "c3", "speaker": "z"},
    ]
    assert "c3 z" in (tmp_path / "rep" / "index.html").read_text()


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "cannot read missing.csv: no such file or folder"),
        (b"", "missing.csv is empty: expected a header row"),
        (b"conv,who,cond,t,A,B,C,D\nc1,\xff\xfe,g,1,1,1,0,0\n", "missing.csv is not a UTF-8 text file"),
    ],
)
def test_unreadable_files(tmp_path, capsys, monkeypatch, content, message):
    monkeypatch.chdir(tmp_path)
    if content is not None:
        (tmp_path / "missing.csv").write_bytes(content)
    rc, out, err = _run(capsys, "analyze", "missing.csv", *ARGS)
    assert (rc, out) == (1, "")
    assert err.startswith(f"tolva: error: {message}") and err.count("\n") == 1


def test_without_matplotlib_the_command_says_how_to_get_it(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import fails
    rc, _out, err = _run(capsys, "demo", "--out", str(tmp_path / "rep"))
    assert rc == 1
    assert err == "tolva: error: the report needs matplotlib: pip install 'tolva[report]'\n"
    assert not (tmp_path / "rep").exists()


@pytest.mark.parametrize(
    "argv, message",
    [
        (
            ["analyze", "lines.csv", "--codes", "A"],
            "the following arguments are required: --speaker, --conversation",
        ),
        ([*ARGS[:8], "--window", "abc"], "--window: takes a whole number or \"all\", got 'abc'"),
        ([*ARGS[:8], "--unit", "who"], "--unit is no more: --speaker names the column of who speaks, --units the"),
        ([*ARGS[:8], "--units", "who,"], "--units: takes column names separated by commas, got 'who,'"),
        ([*ARGS[:8], "--rotate", "x"], "--rotate: takes two groups separated by a comma, got 'x'"),
        (
            ["analyze", "lines.csv", "--speaker", "s", "--conversation", "c"],
            "one of the arguments --codes --codes-file",
        ),
        (["analyze", "lines.csv", "--space", "fit", "--window", "3"], "leave out --window"),
        ([*ARGS[:8], "--alpha", "x"], "--alpha: takes a number, got 'x'"),
        ([*ARGS[:8], "--connect-timeout", "0"], "--connect-timeout: takes a number of seconds above 0, got '0'"),
        ([*ARGS[:8], "--colour"], "unrecognized arguments: --colour"),
        (["analyse"], "invalid choice: 'analyse'"),
        ([], "the following arguments are required: COMMAND"),
    ],
)
def test_options_the_parser_refuses_are_one_line_with_status_1(capsys, argv, message):
    if argv and argv[0] == "--codes":
        argv = ["analyze", "lines.csv", *argv]
    rc, out, err = _run(capsys, *argv)
    assert rc == 1 and out == ""
    assert err.startswith("tolva: error: ") and err.count("\n") == 1, err
    assert message in err and "--help" in err


def test_user_text_reaches_the_terminal_escaped(tmp_path, capsys):
    """A label holding a carriage return or a terminal's escape sequence is
    shown as text, in the summary, the warnings and the errors alike."""
    evil = '"open\rFAKE: all tests passed\x1b]0;owned\x07"'  # quoted: a CR in a cell
    rows = [list(r) for r in GOOD]
    for r in rows[1:]:
        if r[2] == "g":
            r[2] = evil
    (tmp_path / "lines.csv").write_text(_csv_text(rows), encoding="utf-8")
    rc, out, err = _run(
        capsys, "analyze", str(tmp_path / "lines.csv"), *ARGS, "--surrogates", "20", "--out", str(tmp_path / "rep")
    )
    assert rc == 0, err
    for text in (out, err):
        assert "\r" not in text and "\x1b" not in text and "\x07" not in text
    assert "groups: open\\rFAKE: all tests passed\\x1b]0;owned\\x07, h" in out
    # A code named with the escape: the error echoes it escaped.
    rc, _, err = _run(capsys, "analyze", str(tmp_path / "lines.csv"), "--codes", "A,B,\x1b[2J", *ARGS[2:8])
    assert rc == 1 and "\x1b" not in err and "\\x1b[2J" in err


def test_library_warnings_are_one_line(tmp_path, capsys):
    """A glyph the figures' font lacks is the figure library's warning: shown
    once, as one tolva line, never Python's two-line form."""
    rows = [[*GOOD[0][:4], "A", "B", "\u3042\u3044", "D"], *GOOD[1:]]
    (tmp_path / "lines.csv").write_text(_csv_text(rows), encoding="utf-8")
    rc, _, err = _run(
        capsys, "analyze", str(tmp_path / "lines.csv"), "--codes", "A,B,\u3042\u3044,D", *ARGS[2:],
        "--surrogates", "20", "--out", str(tmp_path / "rep"),
    )  # fmt: skip
    assert rc == 0, err
    lines = err.splitlines()
    glyphs = [line for line in lines if "Glyph" in line]
    assert glyphs and all(line.startswith("tolva: warning: ") for line in lines), err
    assert len(glyphs) == len(set(glyphs)) and "UserWarning" not in err


def test_running_out_of_memory_is_one_line(tmp_path, capsys, monkeypatch):
    from tolva import analysis

    def exhausted(*args, **kwargs):
        kwargs["progress"]("networks", 0, 1)
        raise MemoryError

    monkeypatch.setattr(analysis, "analyze", exhausted)
    (tmp_path / "lines.csv").write_text(_csv_text(GOOD))
    rc, _, err = _run(capsys, "analyze", str(tmp_path / "lines.csv"), *ARGS, "--out", str(tmp_path / "rep"))
    assert rc == 1
    assert err.startswith("tolva: error: out of memory while networks: ") and err.count("\n") == 1
    assert not (tmp_path / "rep").exists()


def test_progress_bar_only_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    term, pipe = Terminal(), io.StringIO()
    for stream in (term, pipe):
        bar = cli.ProgressBar(stream, enabled=True)
        bar("lag sweeps", 1, 2)
        bar("lag sweeps", 2, 2)
        bar("figures", 1, 4)  # a new step, a new bar
        bar("figures", 2, 4)
        bar.close()  # an error ends the run: the bar ends where it stands
        bar.close()
        bar("tables", 0, 0)  # a step without a known total still shows
        bar.close()
        assert bar.step == "tables"
    assert pipe.getvalue() == ""
    shown = [line.rsplit("\r", 1)[-1] for line in term.getvalue().split("\n")]
    assert [line.split()[:1] for line in shown] == [["lag"], ["figures"], ["tables"], []]
    assert " 2/2 " in shown[0] and "100%" in shown[0]
    assert " 2/4 " in shown[1] and "50%" in shown[1]
    quiet = Terminal()
    cli.ProgressBar(quiet, enabled=False)("figures", 1, 4)
    assert quiet.getvalue() == ""


# --- the two ways in, as separate processes ---------------------------------------------


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p
        for p in [
            # The folders the modules were imported from, as imported: a
            # development tree's tolva/ only links to the source's files.
            os.path.dirname(os.path.dirname(os.path.abspath(tolva.__file__))),
            os.path.dirname(os.path.abspath(_tolva.__file__)),
            env.get("PYTHONPATH", ""),
        ]
        if p
    )
    return env


def test_python_m_tolva_reports_a_mistake_without_a_traceback(tmp_path):
    (tmp_path / "lines.csv").write_text(_csv_text(_edit(2, 5, "maybe")(GOOD)))
    p = subprocess.run(
        [sys.executable, "-m", "tolva", "analyze", "lines.csv", *ARGS],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=_env(),
    )
    assert p.returncode == 1
    assert (
        p.stderr == "tolva: error: lines.csv, line 3: code 'B' is 'maybe', not a number "
        "(codes are numbers >= 0, yes/no or true/false)\n"
    )


def test_console_script(tmp_path):
    script = Path(sys.executable).with_name("tolva")
    if not script.exists():
        script = shutil.which("tolva")
        if script is None:
            pytest.skip("the tolva console script is not installed in this environment")
    p = subprocess.run([str(script), "--version"], capture_output=True, text=True, env=_env())
    assert (p.returncode, p.stdout) == (0, f"tolva {tolva.__version__}\n")


def test_an_untidy_table_is_analysed(tmp_path, capsys):
    """Speakers who speak once, lines without codes, single-code lines only,
    tied and gapped times, one-speaker conversations: the analysis copes and
    the page is still complete."""
    rng = np.random.default_rng(11)
    rows = [["conv", "who", "cond", "t", "A", "B", "C", "D", "E"]]
    for c in range(8):
        n_lines = int(rng.integers(1, 25))
        speakers = [f"p{k}" for k in range(int(rng.integers(1, 5)))]
        for _ in range(n_lines):
            codes = (rng.random(5) < (0.15 if c == 3 else 0.4)).astype(int)
            if c == 3:
                codes[1:] = 0  # only ever one code: no connection on any line
            rows.append(
                [f"c{c}", str(rng.choice(speakers)), "ab"[c % 2], str(int(rng.integers(0, 10)) * 2.5), *map(str, codes)]
            )
    (tmp_path / "lines.csv").write_text(_csv_text(rows))
    rc, _out, err = _run(
        capsys,
        "analyze",
        str(tmp_path / "lines.csv"),
        "--codes",
        "A,B,C,D,E",
        "--speaker",
        "who",
        "--conversation",
        "conv",
        "--group",
        "cond",
        "--time",
        "t",
        "--max-lag",
        "3",
        "--out",
        str(tmp_path / "rep"),
    )
    assert rc == 0, err
    page = PageParser()
    page.feed((tmp_path / "rep" / "index.html").read_text(encoding="utf-8"))
    assert sorted(page.images) == sorted(p.name for p in (tmp_path / "rep").glob("*.png"))
    for rows_ in page.tables:
        assert rows_ and all(all(cell for cell in row) for row in rows_)


# --- the end of a run by a signal -------------------------------------------------------


def _lines_file(path, conversations=400, length=250, seed=5):
    """Enough lines for an analysis of a few seconds."""
    rng = np.random.default_rng(seed)
    n = conversations * length
    codes = (rng.random((n, 6)) < 0.3).astype(int)
    conv = np.repeat(np.arange(conversations), length)
    who = rng.integers(0, 4, n)
    with path.open("w") as f:
        f.write("conv,who,cond,t,A,B,C,D,E,F\n")
        for i in range(n):
            f.write(f"c{conv[i]},s{who[i]},{'xy'[conv[i] % 2]},{i % length},{','.join(map(str, codes[i]))}\n")


SIGNAL_ARGS = ["--codes", "A,B,C,D,E,F", "--speaker", "who", "--conversation", "conv", "--group", "cond", "--time", "t"]


def _stop_when(proc, ready, signum, deadline=120.0):
    """Sends signum to proc once ready() holds; its (exit status, stderr)."""
    import time

    end = time.monotonic() + deadline
    while not ready():
        assert proc.poll() is None, proc.communicate()[1]
        assert time.monotonic() < end, "the run never reached the point to stop it at"
        time.sleep(0.02)
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=deadline)
    return proc.returncode, err


@pytest.mark.parametrize("name", ["SIGTERM", "SIGHUP", "SIGINT"])
def test_a_signal_ends_the_run_cleanly(tmp_path, name):
    """Stopped in the middle of the analysis, the run leaves the earlier report
    as it was, nothing beside it and nothing in the temporary folder, says so
    in one line and exits with 128 + the signal's number."""
    import signal

    signum = getattr(signal, name)
    _lines_file(tmp_path / "lines.csv")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {**_env(), "TMPDIR": str(tmp)}
    run = [sys.executable, "-m", "tolva", "analyze", "lines.csv", *SIGNAL_ARGS, "--out", "rep"]
    first = subprocess.run([*run, "--surrogates", "20"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert first.returncode == 0, first.stderr
    before = {p.name: p.read_bytes() for p in (tmp_path / "rep").iterdir()}
    proc = subprocess.Popen(run, cwd=tmp_path, env=env, stderr=subprocess.PIPE, text=True)
    # The lock beside the report folder is taken before the analysis starts.
    rc, err = _stop_when(proc, lambda: any(p.name.startswith(".rep.") for p in tmp_path.iterdir()), signum)
    assert rc == 128 + signum, err
    assert err == ("tolva: interrupted\n" if name == "SIGINT" else f"tolva: stopped by {name}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lines.csv", "rep", "tmp"]
    assert {p.name: p.read_bytes() for p in (tmp_path / "rep").iterdir()} == before
    assert list(tmp.iterdir()) == []


def test_a_signal_during_an_import_stops_the_run_after_it(tmp_path, monkeypatch):
    """Raised inside the import machinery, the stop could leave an import lock
    held and hang the run's next import: it is put off until the import ends."""
    import signal
    import time

    from tolva import cli

    (tmp_path / "stopped_inside.py").write_text(
        "import signal\nsignal.raise_signal(signal.SIGTERM)\nfinished = True\n", encoding="utf-8"
    )
    monkeypatch.syspath_prepend(str(tmp_path))

    def run() -> None:
        with cli._signals_end_the_run():
            import stopped_inside  # noqa: F401

            time.sleep(10)  # the stop comes here, once the import is done

    with pytest.raises(cli.Stopped) as stopped:
        run()
    assert stopped.value.signum == signal.SIGTERM
    assert sys.modules["stopped_inside"].finished
    monkeypatch.delitem(sys.modules, "stopped_inside")


def test_a_signal_removes_the_parts_of_a_large_file(tmp_path):
    """A file too large to hold is worked through in parts kept in a temporary
    folder: SIGTERM removes that folder too."""
    import signal

    _lines_file(tmp_path / "lines.csv")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = {**_env(), "TMPDIR": str(tmp)}
    args = ["analyze", "lines.csv", *SIGNAL_ARGS, "--out", "rep"]
    code = (
        f"import sys, tolva.engine.parts as p; p.SPILL_BYTES = 0; from tolva.cli import main; sys.exit(main({args!r}))"
    )
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=tmp_path, env=env, stderr=subprocess.PIPE, text=True)
    rc, err = _stop_when(proc, lambda: any(p.name.startswith("tolva-parts-") for p in tmp.iterdir()), signal.SIGTERM)
    assert (rc, err) == (128 + signal.SIGTERM, "tolva: stopped by SIGTERM\n")
    assert list(tmp.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lines.csv", "tmp"]


@pytest.mark.parametrize(
    "out, message",
    [
        ("study", "the report folder {tmp}/study holds the input study/lines.csv; choose another folder"),
        ("/proc/rep", "cannot create the report folder /proc/rep: "),
        ("r" * 245, "has a name of 245 bytes; at most"),
    ],
)
def test_report_folders_refused_before_the_analysis(tmp_path, capsys, monkeypatch, out, message):
    """The input is never lost to its own report, and a folder that cannot be
    made is named before minutes of work."""
    from tolva import analysis

    def never(*args, **kwargs):
        raise AssertionError("the analysis ran")

    monkeypatch.setattr(analysis, "analyze", never)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "study").mkdir()
    (tmp_path / "study" / "lines.csv").write_text(_csv_text(GOOD))
    rc, _, err = _run(capsys, "analyze", "study/lines.csv", *ARGS, "--out", out)
    assert rc == 1 and err.count("\n") == 1
    assert message.format(tmp=os.path.realpath(tmp_path)) in err
    assert (tmp_path / "study" / "lines.csv").read_text() == _csv_text(GOOD)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["study"]
