"""The analysis on a real Dask cluster of worker processes gives the numbers of
a run in one process, however the table is cut into blocks and parts."""

import json
import os
import signal
import sys

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva import cli
from tolva.engine import parts
from tolva.io import blocks

distributed = pytest.importorskip("distributed")
# The corpus has units without connections: their warning is part of what is compared.
pytestmark = pytest.mark.filterwarnings("ignore::tolva.TolvaWarning")

CODES = ["A", "B", "C", "D", "E", "F"]
OPTIONS = {"codes": CODES, "conversation": "conv", "speaker": "who", "group": "cond", "time": "t", "text": "said"}
TABLES = ["units", "networks", "points", "loadings", "codes", "trajectories", "following", "group_tests", "examples"]
TABLES += ["nodes", "fit", "connection_tests", "difference_shown"]


def corpus(seed=3):
    """Conversations of very uneven length (one of 3,000 lines), three groups,
    rows shuffled so that every conversation is spread over the whole file."""
    rng = np.random.default_rng(seed)
    sizes = [3, 5, 8, 13, 40, 90, 150, 3000] + list(rng.integers(10, 120, 22))
    rows = []
    for c, n in enumerate(sizes):
        cond = ["x", "y", "z"][c % 3]
        bias = {"x": 0.5, "y": 0.3, "z": 0.15}[cond]
        for i in range(n):
            who = f"S{rng.integers(1, 5)}"
            present = rng.random(len(CODES)) < np.array([bias, 0.3, 0.25, 0.2, 0.35 - bias / 3, 0.1])
            rows.append([f"c{c:02d}", cond, who, float(i), f"<{who} says {i}>", *present.astype(int)])
    df = pd.DataFrame(rows, columns=["conv", "cond", "who", "t", "said", *CODES])
    return df.iloc[rng.permutation(len(df))].reset_index(drop=True)


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=40
        ) as lc,
        distributed.Client(lc) as c,
    ):
        yield c


@pytest.fixture(scope="module")
def table():
    return corpus()


@pytest.fixture(scope="module")
def alone(table):
    return tolva.analyze(table, **OPTIONS)


def assert_same(a, b):
    for name in TABLES:
        pd.testing.assert_frame_equal(getattr(a, name), getattr(b, name), check_exact=False, rtol=0, atol=1e-9)
    assert a.dist_dist_correlation == pytest.approx(b.dist_dist_correlation, abs=1e-9)
    assert a.results() == b.results()


@pytest.fixture
def small_cuts(monkeypatch):
    """Blocks of a few kilobytes and parts of a few hundred lines: many of each."""
    monkeypatch.setattr(blocks, "BLOCK_BYTES", 8_000)
    monkeypatch.setattr(parts, "PART_LINES", 400)


def test_parts_in_one_process_change_nothing(table, alone, small_cuts):
    assert_same(alone, tolva.analyze(table, **OPTIONS))


def test_frame_on_a_cluster(client, table, alone, small_cuts):
    assert_same(alone, tolva.analyze(table, client=client, **OPTIONS))


@pytest.mark.parametrize("form", ["csv", "tsv", "parquet-folder"])
def test_files_read_in_blocks_by_the_workers(client, table, alone, small_cuts, tmp_path, form):
    if form == "parquet-folder":
        path = tmp_path / "lines"
        path.mkdir()
        half = len(table) // 2
        # two files, several row groups each
        table.iloc[:half].to_parquet(path / "a.parquet", row_group_size=500)
        table.iloc[half:].to_parquet(path / "b.parquet", row_group_size=700)
    else:
        path = tmp_path / f"lines.{form}"
        table.to_csv(path, index=False, sep="," if form == "csv" else "\t")
    got = tolva.analyze(path, client=client, **OPTIONS)
    assert_same(alone, got)
    assert got.corpus.source == str(path)


def test_units_conversations_and_windows_of_the_analyst_on_a_cluster(client, table, small_cuts, tmp_path):
    """A unit spans conversations and so parts; it is summed the same whichever
    process holds each part, and whichever order they come back in."""
    table = table.assign(half=np.where(table["t"] < 50, "a", "b"))
    options = {**OPTIONS, "conversation": ["conv", "half"], "units": ["cond", "who"], "window": "all"}
    here = tolva.analyze(table, **options)
    assert len(here.units) == 12 and here.units["conversations"].max() > 1
    assert_same(here, tolva.analyze(table, client=client, **options))
    table.to_csv(tmp_path / "lines.csv", index=False)
    assert_same(here, tolva.analyze(tmp_path / "lines.csv", client=client, **options))


def test_dimensions_rotation_and_new_lines_placed_on_a_cluster(client, table, small_cuts):
    options = {**OPTIONS, "dimensions": 3, "rotation": ("z", "x")}
    here = tolva.analyze(table, **options)
    there = tolva.analyze(table, client=client, **options)
    assert_same(here, there)
    for name in ["nodes", "fit"]:
        pd.testing.assert_frame_equal(getattr(here, name), getattr(there, name), check_exact=False, rtol=0, atol=1e-9)
    post = corpus(seed=5)
    assert_same(here.project(post), there.project(post, client=client))


def test_a_block_cut_anywhere_reads_every_row_once(tmp_path):
    path = tmp_path / "x.csv"
    path.write_bytes(b"conv,who,A\n\nc1,S1,1\nc1,S2,0\r\nc2,S1,1\nc2,S2,1")  # blank line, CRLF, no final break
    cols = tolva.io.data.Columns(codes=["A"], conversation="conv", speaker="who")
    whole = tolva.io.data.read_csv_bytes(path, ",", ["conv", "who", "A"], cols)
    size = path.stat().st_size
    for step in range(1, size + 1):
        cuts = [*range(0, size, step), size]
        blocks = [
            tolva.io.data.read_csv_bytes(path, ",", ["conv", "who", "A"], cols, a, b) for a, b in zip(cuts, cuts[1:])
        ]
        got = [r for b in blocks for r in b.to_pylist()]
        assert got == whole.to_pylist(), step


def test_a_mistake_in_a_late_block_names_its_line(client, table, small_cuts, tmp_path):
    path = tmp_path / "lines.csv"
    bad = table.copy()
    bad["B"] = bad["B"].astype(object)
    bad.loc[len(bad) - 7, "B"] = "maybe"
    bad.to_csv(path, index=False)
    with pytest.raises(tolva.InputError) as alone_error:
        tolva.analyze(path, **OPTIONS)
    with pytest.raises(tolva.InputError) as cluster_error:
        tolva.analyze(path, client=client, **OPTIONS)
    assert str(cluster_error.value) == str(alone_error.value)
    assert f"line {len(bad) - 7 + 2}:" in str(cluster_error.value)  # the header is line 1


def test_client_must_be_a_client(table):
    with pytest.raises(tolva.InputError, match="client must be a dask.distributed Client, got str"):
        tolva.analyze(table, client="tcp://127.0.0.1:8786", **OPTIONS)


def kill_a_worker_during_networks(client):
    pids = list(client.run(os.getpid).values())
    killed = []

    def progress(step, done, total):
        # once the parts are built and the networks under way
        if step == "networks" and not killed:
            os.kill(pids[0], signal.SIGKILL)
            killed.append(step)

    return progress, killed


def test_a_worker_killed_mid_run_changes_nothing(client, table, alone, small_cuts, tmp_path):
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    progress, killed = kill_a_worker_during_networks(client)
    got = tolva.analyze(path, client=client, progress=progress, **OPTIONS)
    assert killed
    assert_same(alone, got)  # the parts the worker held were built again from the file
    client.wait_for_workers(2, timeout=60)


def test_a_worker_killed_holding_lines_from_memory_is_one_clear_error(client, table, small_cuts):
    progress, killed = kill_a_worker_during_networks(client)
    with pytest.raises(tolva.ClusterError, match=r"^the cluster lost part of the table .*give the data as a file"):
        tolva.analyze(table, client=client, progress=progress, **OPTIONS)
    assert killed
    client.wait_for_workers(2, timeout=60)


def cli_args(path, out, *extra):
    return [
        "analyze", str(path), "--codes", *CODES, "--conversation", "conv", "--speaker", "who", "--group", "cond",
        "--time", "t", "--text", "said", "--out", str(out), "-q", *extra,
    ]  # fmt: skip


def test_cli_workers_or_scheduler_write_the_same_report(client, table, tmp_path):
    path = tmp_path / "lines.csv"
    table.to_csv(path, index=False)
    assert cli.main(cli_args(path, tmp_path / "one")) == 0
    assert cli.main(cli_args(path, tmp_path / "two", "--workers", "2")) == 0
    assert cli.main(cli_args(path, tmp_path / "three", "--scheduler", client.scheduler.address)) == 0
    one, two, three = (json.loads((tmp_path / n / "results.json").read_text()) for n in ("one", "two", "three"))
    assert one == two == three


@pytest.mark.parametrize(
    ("extra", "expected"),
    [
        (["--workers", "0"], "--workers must be 1 or more, got 0"),
        (
            ["--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "2"],
            "cannot reach the Dask scheduler at tcp://127.0.0.1:9 within 2 s: Connection refused",
        ),
    ],
)
def test_cli_cluster_mistakes_are_one_line(table, tmp_path, capsys, extra, expected):
    path = tmp_path / "lines.csv"
    table.head(200).to_csv(path, index=False)
    assert cli.main(cli_args(path, tmp_path / "out", *extra)) == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith("tolva: error: " + expected)
    assert not (tmp_path / "out").exists()


def test_cli_without_dask_says_how_to_install_it(table, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    path = tmp_path / "lines.csv"
    table.head(200).to_csv(path, index=False)
    assert cli.main(cli_args(path, tmp_path / "out", "--workers", "2")) == 1
    assert capsys.readouterr().err == "tolva: error: running on a cluster needs Dask: pip install 'tolva[dask]'\n"
