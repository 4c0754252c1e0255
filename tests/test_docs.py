"""The documentation site: it builds without a warning, the tutorial runs,
and its references leave nothing public out.

The site is built once for the module (about half a minute, most of it the
tutorial's analyses), into a temporary folder, as scripts/docs.sh builds it.
"""

from __future__ import annotations

import argparse
import html
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

for tool in ("sphinx", "myst_nb", "pydata_sphinx_theme", "numpydoc", "sphinxarg", "ipykernel"):
    pytest.importorskip(tool, reason="the docs extra is not installed")

ROOT = Path(__file__).resolve().parent.parent
KERNELS = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    out = tmp_path_factory.mktemp("site")
    env = dict(os.environ)
    # Sphinx and the notebook's kernel run in other folders than this one.
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    env["PATH"] = os.pathsep.join([str(Path(sys.executable).parent), env.get("PATH", "")])
    env["JUPYTER_PREFER_ENV_PATH"] = "1"
    build = subprocess.run(
        [sys.executable, "-m", "sphinx", "-b", "html", "-W", "--keep-going", "-q"]
        + ["-d", str(out / "doctrees"), str(ROOT / "docs"), str(out / "html")],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert build.returncode == 0, build.stderr[-5000:]
    return out / "html"


def _text(page: Path) -> str:
    body = re.sub(r"<(script|style)\b.*?</\1>", "", page.read_text(encoding="utf-8"), flags=re.S)
    return re.sub(r"\s+", " ", html.unescape(re.sub(r"<[^>]+>", " ", body)))


def _anchors(page: Path) -> set[str]:
    return set(re.findall(r'id="([^"]+)"', page.read_text(encoding="utf-8")))


def test_every_page_is_built(site: Path) -> None:
    for page in ("index", "getting-started", "concepts", "tutorial", "scale", "cli", "api", "kernels"):
        assert (site / f"{page}.html").is_file(), page
    for page in ("results", "development", "platforms", "benchmarks", "bench-history"):
        assert (site / f"{page}.html").is_file(), page
    assert "untested" in _text(site / "platforms.html").lower()


def test_the_tutorial_is_executed_afresh_and_runs_clean(site: Path) -> None:
    page = site / "tutorial.html"
    source = page.read_text(encoding="utf-8")
    text = _text(page)
    # The notebook is kept without outputs: these come from running it.
    assert "S2 follows S1 by 1 turn" in text
    assert "Evidence" in text and "dim1" in text
    assert re.search(r'<img[^>]+src="[^"]*_images/[^"]+\.png"', source), "the tutorial's figure is missing"
    assert "Traceback" not in text
    assert not re.search(r'class="[^"]*\bstderr\b', source), "a cell wrote to stderr (a warning or an error)"


def test_the_api_reference_documents_the_public_api(site: Path) -> None:
    ids = _anchors(site / "api.html")
    for name in ("analyze", "load", "Analysis", "InputError", "ClusterError", "TolvaWarning"):
        assert f"tolva.{name}" in ids, name
    for method in ("project", "save", "results", "report"):
        assert f"tolva.Analysis.{method}" in ids, method


@pytest.mark.parametrize("module", KERNELS)
def test_the_kernel_reference_lists_every_public_function_and_class(site: Path, module: str) -> None:
    import tolva

    ids = _anchors(site / "kernels.html")
    kernel = getattr(tolva, module)
    public = [name for name in dir(kernel) if not name.startswith("_") and callable(getattr(kernel, name))]
    assert public
    assert [name for name in public if f"tolva.{module}.{name}" not in ids] == []


def _options(parser: argparse.ArgumentParser) -> dict[str, list[str]]:
    """Every option string of each subcommand that its help shows, by the
    subcommand's name (an option kept only to be refused with a pointer
    hides from the help, and from the reference)."""
    subparsers = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    return {
        name: [
            s
            for action in sub._actions
            if action.help != argparse.SUPPRESS
            for s in action.option_strings
            if s not in ("-h", "--help")
        ]
        for name, sub in subparsers.choices.items()
    }


def test_the_command_line_reference_lists_every_option(site: Path) -> None:
    from tolva import cli

    text = _text(site / "cli.html")
    options = _options(cli._parser())
    assert {"demo", "analyze"} <= set(options)
    assert {"--codes", "--speaker", "--space", "--rotate", "--dimensions"} <= set(options["analyze"])
    for command, strings in options.items():
        assert re.search(rf"\btolva {command}\b", text), command
        missing = [s for s in strings if not re.search(rf"(?<![\w-]){re.escape(s)}(?![\w-])", text)]
        assert missing == [], command
