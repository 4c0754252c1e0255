"""The examples run as they are: the notebook end to end, its every cell
without an error or a warning."""

import os
import sys
from pathlib import Path

import pytest

nbclient = pytest.importorskip("nbclient")  # with the docs' tools, which the full set-up installs
nbformat = pytest.importorskip("nbformat")

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


@pytest.mark.parametrize("path", sorted(EXAMPLES.glob("*.ipynb")), ids=lambda p: p.name)
def test_a_notebook_runs_clean(path, tmp_path, monkeypatch):
    # The kernel is this interpreter's, in another folder: the paths it is
    # given are made absolute.
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(os.path.abspath(p) for p in paths))
    monkeypatch.setenv("PATH", os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    monkeypatch.setenv("JUPYTER_PREFER_ENV_PATH", "1")
    nb = nbformat.read(path, as_version=4)
    nbclient.NotebookClient(
        nb, timeout=600, kernel_name="python3", resources={"metadata": {"path": str(tmp_path)}}
    ).execute()
    for cell in nb.cells:
        for out in cell.get("outputs", []):
            assert out["output_type"] != "error", out
            assert not (out["output_type"] == "stream" and out["name"] == "stderr"), out["text"]
    summary = nb.cells[1]["outputs"][-1]["data"]["text/html"]
    assert "data:image/png;base64," in summary  # the space inline
    assert nb.cells[-1]["outputs"][-1]["data"]["text/plain"] == "True"
