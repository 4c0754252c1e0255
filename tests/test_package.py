"""The tolva package around the extension: its submodules, the typed stubs, and
the README's examples (type-checked against the stubs, then run)."""

import importlib
import importlib.metadata
import os
import re
import site
import subprocess
import sys
from pathlib import Path

import pytest

import _tolva
import tolva

ROOT = Path(__file__).resolve().parent.parent
SUBMODULES = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]


def test_submodules_are_the_extensions_own():
    for name in SUBMODULES:
        assert getattr(tolva, name) is getattr(_tolva, name)
        assert importlib.import_module(f"tolva.{name}") is getattr(_tolva, name)
    from tolva.trajectory import fit_poly

    assert fit_poly is _tolva.trajectory.fit_poly


def test_version_matches_the_installed_metadata():
    assert re.fullmatch(r"\d+\.\d+\.\d+", tolva.__version__)
    if _in_site_packages(Path(tolva.__file__)):
        assert importlib.metadata.version("tolva") == tolva.__version__


def test_stub_package_sits_beside_the_extension_and_does_not_shadow_it():
    stubs = Path(_tolva.__file__).with_name("_tolva")
    assert (stubs / "py.typed").is_file()
    for name in ["__init__"] + SUBMODULES:
        assert (stubs / f"{name}.pyi").is_file(), name
    assert "def fit_poly(" in (stubs / "trajectory.pyi").read_text()
    # A fresh interpreter that meets the stub directory first still loads the
    # extension, and its submodules import by their dotted names.
    code = ("import _tolva.adjacency, _tolva, sys; "
            "assert _tolva.__file__.endswith(tuple(__import__('importlib.machinery').machinery"
            ".EXTENSION_SUFFIXES)); "
            "assert sys.modules['_tolva.adjacency'] is _tolva.adjacency; "
            "print(_tolva.adjacency.n_connections(4))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         cwd=stubs.parent, env=_child_env(), check=True)
    assert out.stdout.strip() == "6"


# --- the README's Python examples ---------------------------------------------------

def _readme_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_readme_has_an_example_for_every_submodule():
    blocks = _readme_blocks()
    for name in SUBMODULES:
        assert any(f"from tolva import {name}" in b for b in blocks), name
    assert "docs/demo-space.png" in (ROOT / "README.md").read_text(encoding="utf-8")
    assert (ROOT / "docs" / "demo-space.png").is_file()


@pytest.mark.parametrize("index", range(len(_readme_blocks())))
def test_readme_example_runs(index):
    code = _readme_blocks()[index]
    exec(compile(code, f"README.md, python block {index + 1}", "exec"), {"__name__": "readme"})


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict as a user's editor would: an installed tolva is found
    by mypy itself; a development tree (PYTHONPATH=build/dev:src) is named."""
    pytest.importorskip("mypy")
    cache = tmp_path_factory.mktemp("mypy-cache")
    env = _child_env()
    paths = {str(Path(_tolva.__file__).resolve().parent),
             str(Path(tolva.__file__).resolve().parent.parent)}
    extra = [p for p in paths if not _in_site_packages(Path(p) / "x")]
    if extra:
        env["MYPYPATH"] = os.pathsep.join(sorted(extra))

    def run(*args, cwd):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
             "--cache-dir", str(cache), *args], capture_output=True, text=True, cwd=cwd, env=env)
    return run


def test_readme_examples_pass_mypy_against_the_stubs(tmp_path, mypy):
    files = []
    for i, code in enumerate(_readme_blocks()):
        f = tmp_path / f"readme_example_{i + 1}.py"
        f.write_text(code, encoding="utf-8")
        files.append(str(f))
    out = mypy(*files, cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    # The stubs are what decides: a wrong call is caught.
    bad = tmp_path / "wrong.py"
    bad.write_text("from tolva import door\ndoor.ema_block([[1.0]], alpha='0.5')\n")
    out = mypy(str(bad), cwd=tmp_path)
    assert out.returncode == 1
    assert 'Argument "alpha" to "ema_block" has incompatible type "str"' in out.stdout


def test_the_package_passes_mypy(tmp_path, mypy):
    out = mypy("-p", "tolva", cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def _in_site_packages(path: Path) -> bool:
    dirs = [Path(d).resolve() for d in site.getsitepackages() + [site.getusersitepackages()]]
    return any(path.resolve().is_relative_to(d) for d in dirs)


def _child_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [str(Path(tolva.__file__).resolve().parent.parent),
                    str(Path(_tolva.__file__).resolve().parent),
                    env.get("PYTHONPATH", "")] if p)
    return env
