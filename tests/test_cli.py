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
import pytest

import _tolva
import tolva
from tolva import cli, synthetic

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
    assert len(page.tables) == 7  # nesting, codes, intervals, loadings, tests, paths, pairs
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
    assert top["path_distance_shifted"] < top["path_distance_unshifted"]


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
        "--unit",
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
ARGS = ["--codes", "A,B,C,D", "--unit", "who", "--conversation", "conv", "--group", "cond", "--time", "t"]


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
            ["--unit", "speaker"],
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
            "lines.csv is not a readable table: CSV parse error: Expected 8 columns, got 7",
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


def test_options_the_parser_refuses_exit_with_status_2(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["analyze", "lines.csv", "--codes", "A"])
    assert e.value.code == 2
    assert "the following arguments are required: --unit/--speaker, --conversation" in capsys.readouterr().err


def test_progress_bar_only_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    term, pipe = Terminal(), io.StringIO()
    for stream in (term, pipe):
        bar = cli.ProgressBar(stream, enabled=True)
        bar("lag sweeps", 1, 2)
        bar("lag sweeps", 2, 2)
        bar.close()
    assert pipe.getvalue() == ""
    assert term.getvalue().endswith("] 2/2\n") and term.getvalue().count("\n") == 1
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
        "--unit",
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
