"""The report folder never costs the analyst a file: what may be replaced (the
manifest), the input kept out of it, a file added during the run, the swap
with and without the kernel's exchange, two runs on one folder, the cheap
checks before any work, and nothing left beside the folder."""

import errno
import hashlib
import json
import os
import signal
import stat
import subprocess
import sys
from contextlib import nullcontext

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva.io import outfolder
from tolva.io.outfolder import MANIFEST, ReportFolder

FILES = {"index.html": "<p>page</p>\n", "codes.csv": "code,lines\nA,3\n", "results.json": "{}\n"}


def write(out, files=FILES, inputs=()):
    """A report of hand-written files, put in place as tolva puts its own."""
    with ReportFolder(out, inputs) as folder:
        for name, text in files.items():
            (folder.build / name).write_text(text)
        folder.write_manifest()
        return folder.commit()


def contents(folder):
    """Every entry under `folder`, symlinks as their targets: name -> bytes or link."""
    found = {}
    for p in sorted(folder.rglob("*")):
        rel = str(p.relative_to(folder))
        mode = p.lstat().st_mode
        if stat.S_ISLNK(mode):
            found[rel] = f"-> {os.readlink(p)}"
        elif stat.S_ISREG(mode):
            found[rel] = p.read_bytes()
        else:
            found[rel] = stat.S_IFMT(mode)
    return found


def beside(out):
    """What the parent of `out` holds: only `out` once a run has ended."""
    return sorted(p.name for p in out.parent.iterdir())


@pytest.fixture(params=["exchange", "fallback"])
def swap(request, monkeypatch, tmp_path):
    """Runs a test with the kernel's atomic exchange, and again as on a
    filesystem without it; yields the number of exchanges that succeeded."""
    done = []
    real = outfolder._renameat2
    if request.param == "exchange":
        (tmp_path / "probe-a").mkdir()
        (tmp_path / "probe-b").mkdir()
        fd = os.open(tmp_path, os.O_RDONLY)
        try:
            real(fd, "probe-a", "probe-b", outfolder._RENAME_EXCHANGE)
        except OSError as e:
            pytest.skip(f"this filesystem cannot exchange two names: {e.strerror}")
        finally:
            os.close(fd)
            (tmp_path / "probe-a").rmdir()
            (tmp_path / "probe-b").rmdir()

    def counted(dir_fd, src, dst, flags):
        real(dir_fd, src, dst, flags)
        done.append(flags)

    def unsupported(dir_fd, src, dst, flags):
        raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))

    monkeypatch.setattr(outfolder, "_renameat2", counted if request.param == "exchange" else unsupported)
    yield done
    if request.param == "exchange":
        assert done, "the exchange was never used"


@pytest.fixture(scope="module")
def analysis():
    rng = np.random.default_rng(5)
    codes = ["Claim", "Evidence", "Question", "Agree"]
    rows = []
    for c in range(6):
        for t in range(25):
            rows.append(
                {
                    "conversation": f"c{c}",
                    "speaker": f"s{rng.integers(3)}",
                    "group": f"g{c % 2}",
                    "turn": t,
                    **{k: int(rng.random() < 0.35) for k in codes},
                }
            )
    return tolva.analyze(
        pd.DataFrame(rows), codes=codes, conversation="conversation", speaker="speaker", group="group", time="turn"
    )


# --- the manifest and what it lets tolva replace ---------------------------------


def test_a_report_replaces_its_own_earlier_report(tmp_path, analysis):
    out = tmp_path / "report"
    analysis.report(out)
    doc = json.loads((out / MANIFEST).read_text())
    assert doc["manifest_version"] == 1 and doc["tolva_version"] == tolva.__version__
    listed = {f["name"]: (f["size"], f["sha256"]) for f in doc["files"]}
    on_disk = {p.name: (p.stat().st_size, hashlib.sha256(p.read_bytes()).hexdigest()) for p in out.iterdir()}
    assert listed == {k: v for k, v in on_disk.items() if k != MANIFEST}
    assert {"index.html", "results.json", "networks.csv"} <= listed.keys()

    (out / "results.json").write_text("old")  # as written by an earlier run: listed as such
    write_manifest_over(out)
    analysis.report(out)
    assert (out / "results.json").read_text() != "old"
    assert beside(out) == ["report"]


def write_manifest_over(out):
    """Rewrites `out`'s manifest for the files it holds now, as if tolva had written them."""
    files = [
        {"name": p.name, "size": p.stat().st_size, "sha256": hashlib.sha256(p.read_bytes()).hexdigest()}
        for p in sorted(out.iterdir())
        if p.name != MANIFEST
    ]
    doc = {"manifest_version": 1, "tolva_version": "0", "files": files}
    (out / MANIFEST).write_text(json.dumps(doc))


@pytest.mark.parametrize("name", ["codes.csv", "results.json", "index.html", "examples.csv", "lines.csv"])
def test_an_analysts_file_with_a_report_s_name_is_kept(tmp_path, analysis, name):
    out = tmp_path / "analysis"
    out.mkdir()
    (out / name).write_text("the analyst's own")
    with pytest.raises(tolva.InputError, match=f"holds {name}, which is not part of a report; choose another"):
        analysis.report(out)
    assert contents(out) == {name: b"the analyst's own"}
    assert beside(out) == ["analysis"]


def plant(out, tmp_path, how):
    """Changes a report folder `out` as an analyst (or an attacker) might;
    returns the name the refusal should give."""
    secret = tmp_path / "secret"
    secret.mkdir(exist_ok=True)
    (secret / "keep.txt").write_text("outside")
    if how == "changed, same size":
        (out / "codes.csv").write_text((out / "codes.csv").read_text().replace("A", "B"))
        return "codes.csv, which changed since tolva wrote it"
    if how == "changed size":
        with (out / "index.html").open("a") as f:
            f.write("my notes")
        return "index.html, which changed since tolva wrote it"
    if how == "file added":
        (out / "notes.txt").write_text("mine")
        return "notes.txt, which is not part of a report"
    if how == "folder added":
        (out / "drafts").mkdir()
        return "drafts, which is not part of a report"
    if how == "symlink for a listed file":
        (out / "codes.csv").unlink()
        (out / "codes.csv").symlink_to(secret / "keep.txt")
        return "codes.csv, which is not part of a report"
    if how == "symlink to a folder":
        (out / "link").symlink_to(secret)
        return "link, which is not part of a report"
    if how == "symlink as the manifest":
        (out / MANIFEST).unlink()
        (out / MANIFEST).symlink_to(secret / "keep.txt")
        return f"{MANIFEST}, which is not part of a report"
    if how == "pipe":
        os.mkfifo(out / "pipe")
        return "pipe, which is not part of a report"
    if how == "manifest not readable":
        (out / MANIFEST).write_text("{not json")
        return f"{MANIFEST}, which is not a manifest this tolva can read"
    if how == "earlier report without a manifest":
        (out / MANIFEST).unlink()
        return "codes.csv, which is not part of a report: the folder looks like an earlier tolva's report"
    raise AssertionError(how)


CHANGES = [
    "changed, same size",
    "changed size",
    "file added",
    "folder added",
    "symlink for a listed file",
    "symlink to a folder",
    "symlink as the manifest",
    "pipe",
    "manifest not readable",
    "earlier report without a manifest",
]


@pytest.mark.parametrize("how", CHANGES)
def test_a_changed_report_is_refused_before_any_work(tmp_path, how):
    out = tmp_path / "report"
    write(out)
    named = plant(out, tmp_path, how)
    before, outside = contents(out), contents(tmp_path / "secret")
    with pytest.raises(tolva.InputError, match=f"^the report folder {out} holds {named}"):
        ReportFolder(out)
    assert contents(out) == before and contents(tmp_path / "secret") == outside
    assert beside(out) == ["report", "secret"]


@pytest.mark.parametrize("how", CHANGES)
def test_a_change_made_during_the_run_puts_the_old_folder_back(tmp_path, swap, how):
    out = tmp_path / "report"
    write(out)
    with ReportFolder(out) as folder:
        (folder.build / "index.html").write_text("new")
        named = plant(out, tmp_path, how)
        before, outside = contents(out), contents(tmp_path / "secret")
        with pytest.raises(tolva.InputError, match=f"^the report folder {out} holds {named}"):
            folder.commit()
    assert contents(out) == before and contents(tmp_path / "secret") == outside
    assert beside(out) == ["report", "secret"]


def test_a_file_added_while_the_report_is_written_is_kept(tmp_path, analysis, monkeypatch):
    from tolva import report

    out = tmp_path / "report"
    analysis.report(out)
    first = contents(out)
    real = report._write_into

    def meanwhile(an, build, *args):
        real(an, build, *args)
        (out / "notes.txt").write_text("written during the run")

    monkeypatch.setattr(report, "_write_into", meanwhile)
    with pytest.raises(tolva.InputError, match="holds notes.txt, which is not part of a report"):
        analysis.report(out)
    assert contents(out) == {**first, "notes.txt": b"written during the run"}
    assert beside(out) == ["report"]


@pytest.mark.parametrize("made", [{}, {"theirs.txt": "made meanwhile"}])
def test_a_folder_made_during_the_run_is_looked_at_too(tmp_path, swap, made):
    out = tmp_path / "report"
    with ReportFolder(out) as folder:
        (folder.build / "index.html").write_text("new")
        out.mkdir()
        for name, text in made.items():
            (out / name).write_text(text)
        if made:
            with pytest.raises(tolva.InputError, match="holds theirs.txt, which is not part of a report"):
                folder.commit()
        else:
            folder.commit()  # an empty folder loses nothing
    assert sorted(p.name for p in out.iterdir()) == (["theirs.txt"] if made else ["index.html", MANIFEST])
    assert beside(out) == ["report"]


def test_the_swap_replaces_and_creates(tmp_path, swap):
    out = tmp_path / "deep" / "report"
    write(out, {"index.html": "first"})
    write(out, {"index.html": "second", "codes.csv": "x"})
    assert (out / "index.html").read_text() == "second" and (out / "codes.csv").read_text() == "x"
    write(out, {"index.html": "third"})
    assert sorted(p.name for p in out.iterdir()) == ["index.html", MANIFEST]
    assert beside(out) == ["report"]


def test_an_interrupt_between_the_renames_waits_for_them(tmp_path, swap, monkeypatch):
    """SIGINT in the middle of the swap: it acts once `out` holds a whole
    folder again (here the old one, as a file was added meanwhile)."""
    out = tmp_path / "report"
    write(out)
    real_rename, real_exchange = os.rename, outfolder._renameat2
    sent = []

    def interrupted(rename):
        def call(*args, **kw):
            rename(*args, **kw)
            if not sent:
                sent.append(True)
                os.kill(os.getpid(), signal.SIGINT)

        return call

    monkeypatch.setattr(outfolder.os, "rename", interrupted(real_rename))
    monkeypatch.setattr(outfolder, "_renameat2", interrupted(real_exchange))
    with ReportFolder(out) as folder:
        (folder.build / "index.html").write_text("new")
        (out / "notes.txt").write_text("mine")
        before = contents(out)
        with pytest.raises(KeyboardInterrupt):
            folder.commit()
    assert sent and contents(out) == before
    assert beside(out) == ["report"]


# --- the input ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("data", "out", "says"),
    [
        ("study/lines.csv", "study", "holds the input"),
        ("study/raw/2024/lines.csv", "study", "holds the input"),
        ("study/parts", "study/parts", "is the input"),
        ("study/parts", "study/parts/report", "is inside the input"),
    ],
)
def test_the_input_is_never_in_the_report_folder(tmp_path, data, out, says):
    data, out = tmp_path / data, tmp_path / out
    data.parent.mkdir(parents=True)
    if data.suffix:
        data.write_text("conversation,speaker\n")
    else:
        data.mkdir()
        (data / "part-0.parquet").write_bytes(b"PAR1")
    before = contents(tmp_path)
    with pytest.raises(tolva.InputError, match=f"^the report folder {out} {says} {data}; choose another folder$"):
        ReportFolder(out, inputs=[data])
    # named another way, through a symlink, it is the same file
    (tmp_path / "alias").symlink_to(tmp_path / "study")
    with pytest.raises(tolva.InputError, match=says):
        ReportFolder(out, inputs=[tmp_path / "alias" / data.relative_to(tmp_path / "study")])
    (tmp_path / "alias").unlink()
    assert contents(tmp_path) == before


def test_a_report_beside_the_input_is_fine(tmp_path):
    data = tmp_path / "study" / "lines.csv"
    data.parent.mkdir()
    data.write_text("x\n")
    write(tmp_path / "study" / "report", inputs=[data])
    assert data.read_text() == "x\n"


def test_the_input_in_the_folder_is_kept_without_being_named(tmp_path, analysis):
    """The library's own call knows no input: the manifest keeps it all the same."""
    (tmp_path / "study").mkdir()
    (tmp_path / "study" / "lines.csv").write_text("the input")
    with pytest.raises(tolva.InputError, match="holds lines.csv, which is not part of a report"):
        analysis.report(tmp_path / "study")
    assert contents(tmp_path / "study") == {"lines.csv": b"the input"}


# --- two runs, and what is left -----------------------------------------------------


def test_a_second_run_on_the_same_folder_is_refused_at_once(tmp_path):
    out = tmp_path / "report"
    (tmp_path / "alias").symlink_to(tmp_path)
    with ReportFolder(out) as first:
        for other in [out, tmp_path / "alias" / "report", tmp_path / "x" / ".." / "report"]:
            with pytest.raises(tolva.InputError, match=f"^another tolva run is writing {out}$"):
                ReportFolder(other)
        # and so it is for another process, as a second command would be
        code = "import sys; from tolva.io.outfolder import ReportFolder\ntry: ReportFolder(sys.argv[1])\nexcept ValueError as e: print(e)"
        other = subprocess.run([sys.executable, "-c", code, str(out)], capture_output=True, text=True, check=True)
        assert other.stdout == f"another tolva run is writing {out}\n"
        write(tmp_path / "other")  # another folder in the same parent is not held up
        (first.build / "index.html").write_text("first")
        first.commit()
    write(out, {"index.html": "second"})
    assert (out / "index.html").read_text() == "second"
    assert beside(out) == ["alias", "other", "report"]


@pytest.mark.parametrize("end", ["close", "exception", "interrupt", "commit"])
def test_nothing_is_left_beside_the_folder(tmp_path, end):
    out = tmp_path / "new" / "deeper" / "report"
    (tmp_path / "keep").write_text("x")
    ending = {"exception": pytest.raises(RuntimeError), "interrupt": pytest.raises(KeyboardInterrupt)}
    with ending.get(end, nullcontext()), ReportFolder(out) as folder:
        assert folder.build.parent == out.parent and folder.build.name.startswith(".report.tolva-")
        (folder.build / "index.html").write_text("x")
        if end == "exception":
            raise RuntimeError("disk full")
        if end == "interrupt":
            raise KeyboardInterrupt
        if end == "commit":
            folder.commit()
    if end == "commit":
        assert beside(out) == ["report"]
    else:  # the folders made for the report go too
        assert sorted(p.name for p in tmp_path.iterdir()) == ["keep"]
    folder.close()  # again: nothing to do


def test_a_lock_left_by_a_killed_run_is_taken_over(tmp_path):
    out = tmp_path / "report"
    (tmp_path / ".report.tolva-lock").write_bytes(b"")
    write(out)
    assert beside(out) == ["report"]
    (tmp_path / ".report.tolva-lock").write_text("someone's notes")
    with pytest.raises(tolva.InputError, match="tolva-lock is in the way"):
        ReportFolder(out)
    assert (tmp_path / ".report.tolva-lock").read_text() == "someone's notes"


# --- cheap checks -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("out", "says"),
    [
        ("x" * 245, "has a name of 245 bytes; at most 239 fit here"),
        ("é" * 120, "has a name of 240 bytes; at most 239 fit here"),
        ("new/" + "y" * 256 + "/report", "has a part y+… of 256 bytes; at most 255 fit here"),
        ("a/" * 2100 + "report", "has a path of .* bytes; at most 4015 fit here"),
        ("afile", "is a file$"),
        ("afile/report", "a part of the report folder's path .*/afile/report is a file"),
        ("/proc/tolva-report", "cannot create the report folder /proc/tolva-report: No such file"),
        ("/proc/self/report", "cannot create the report folder /proc/.*/report: "),
        ("/", "is the root of the filesystem"),
    ],
)
def test_a_folder_that_cannot_be_is_refused_before_any_work(tmp_path, monkeypatch, out, says):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "afile").write_text("mine")
    with pytest.raises(tolva.InputError, match=says):
        ReportFolder(out)
    assert contents(tmp_path) == {"afile": b"mine"}


def test_a_folder_holding_the_working_folder_is_refused(tmp_path, monkeypatch):
    (tmp_path / "report" / "sub").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "report" / "sub")
    with pytest.raises(tolva.InputError, match="holds the current folder"):
        ReportFolder(tmp_path / "report")


def test_write_report_takes_the_folder_made_before_the_analysis(tmp_path, analysis):
    from tolva import report

    out = tmp_path / "report"
    folder = ReportFolder(out)
    page = report.write_report(analysis, out, "t", folder=folder)
    assert page == out / "index.html" and page.exists()
    with pytest.raises(ValueError, match="is not the folder's"):
        report.write_report(analysis, tmp_path / "elsewhere", "t", folder=ReportFolder(out))
    assert beside(out) == ["report"]
