"""The tolva package around the extension: its submodules, the typed stubs, and
the README's examples (type-checked against the stubs, run, and the results
their comments state compared)."""

import ast
import importlib
import importlib.metadata
import io
import json
import os
import re
import site
import subprocess
import sys
import tokenize
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import numpy as np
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


def test_changelog_leads_with_this_version():
    # The version is stated in settings.py alone; the changelog's newest entry
    # must be the release that version will be.
    headings = re.findall(r"^## (\S+)", (ROOT / "CHANGELOG.md").read_text(encoding="utf-8"), flags=re.M)
    assert headings and headings[0] == tolva.__version__


def test_dir_shows_only_the_public_names():
    # Loading the analysis imports the package's inner modules, which become
    # attributes of the package: they must not join its public face.
    import tolva.analysis

    assert dir(tolva) == sorted(tolva.__all__)
    for name in tolva.__all__:
        assert getattr(tolva, name) is not None, name
    namespace: dict[str, object] = {}
    exec("from tolva import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(tolva.__all__)


def test_stub_package_sits_beside_the_extension_and_does_not_shadow_it():
    stubs = Path(_tolva.__file__).with_name("_tolva")
    assert (stubs / "py.typed").is_file()
    for name in ["__init__"] + SUBMODULES:
        assert (stubs / f"{name}.pyi").is_file(), name
    assert "def fit_poly(" in (stubs / "trajectory.pyi").read_text()
    # A fresh interpreter that meets the stub directory first still loads the
    # extension, and its submodules import by their dotted names.
    code = (
        "import _tolva.adjacency, _tolva, sys; "
        "assert _tolva.__file__.endswith(tuple(__import__('importlib.machinery').machinery"
        ".EXTENSION_SUFFIXES)); "
        "assert sys.modules['_tolva.adjacency'] is _tolva.adjacency; "
        "print(_tolva.adjacency.n_connections(4))"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, cwd=stubs.parent, env=_child_env(), check=True
    )
    assert out.stdout.strip() == "6"


# --- what `import tolva` finds -------------------------------------------------------


@pytest.fixture
def planted(tmp_path):
    """A working folder holding tolva/ without __init__.py, with a file named
    as the package's compiled module and every one of its Python modules, each
    of which writes a marker when imported."""
    fake = tmp_path / "tolva"
    fake.mkdir()
    (fake / f"_batch{EXTENSION_SUFFIXES[0]}").write_bytes(b"")
    marker = tmp_path / "imported"
    for module in Path(_folder_of(tolva)).glob("*.py"):
        if module.name != "__init__.py":
            plant = f"open({str(marker)!r}, 'a').write({module.stem!r} + '\\n')\nraise SystemExit('planted')\n"
            (fake / module.name).write_text(plant)
    return tmp_path, marker


def test_python_m_tolva_runs_nothing_from_the_working_folder(planted):
    cwd, marker = planted
    p = subprocess.run(
        [sys.executable, "-m", "tolva", "analyze", "missing.csv", "--codes", "A", "--speaker", "s"]
        + ["--conversation", "c"],
        cwd=cwd,
        capture_output=True,
        text=True,
        env=_child_env(),
        timeout=120,
    )
    assert not marker.exists(), marker.read_text()
    assert p.returncode != 0
    assert p.stderr.startswith("tolva: ") and p.stderr.count("\n") == 1, p.stderr


def test_import_leaves_the_package_its_own_folder(planted):
    cwd, marker = planted
    code = (
        "import json, tolva, tolva._batch; print(json.dumps([tolva.__path__, tolva.__file__, tolva._batch.__file__]))"
    )
    p = subprocess.run(
        [sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, env=_child_env(), timeout=120
    )
    assert p.returncode == 0, p.stderr
    path, init, batch = json.loads(p.stdout)
    assert path == [os.path.dirname(init)] == [os.path.dirname(batch)] == [_folder_of(tolva)]
    assert not marker.exists()
    # This process too: no folder but the package's own.
    assert list(tolva.__path__) == [_folder_of(tolva)]


# --- the README's Python examples ---------------------------------------------------
#
# Every ```python block of README.md and docs/*.md runs, and a comment at the end
# of a statement states its result when the comment is a Python literal, alone or
# followed by ": " and an explanation:
#
#     adjacency.code_connections(line)   # [1., 0., 0.]: the line connects them
#     print(sweep["best_lag"])           # 2
#
# The statement's value (an expression, the one argument of print(), or the
# value assigned) must then equal the literal: the same strings, numbers to
# 1e-9 relative (written as computed, not rounded), arrays of the same shape up
# to dimensions of length 1. Any other comment is prose and is not compared.

DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


def _blocks(path):
    text = path.read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def _readme_blocks():
    return _blocks(ROOT / "README.md")


def _all_blocks():
    """(id, code) of every Python block, named by its file and its first line
    of code, so that an id follows the block when the text around it moves."""
    out = []
    for path in DOCS:
        for code in _blocks(path):
            first = next(
                (ln for ln in code.splitlines() if ln.strip() and not ln.startswith(("import", "from", "#"))), ""
            )
            out.append((f"{path.name}: {first.strip()[:40]}", code))
    return out


def _stated_results(code):
    """{last line of a statement: (statement, literal text, value)} for every
    statement whose end-of-line comment is a literal."""
    comments = {
        tok.start[0]: tok.string[1:].strip()
        for tok in tokenize.generate_tokens(io.StringIO(code).readline)
        if tok.type == tokenize.COMMENT
    }
    stated = {}
    for stmt in ast.parse(code).body:
        text = comments.get(stmt.end_lineno)
        if text is None:
            continue
        head = text.split(": ", 1)[0]
        try:
            value = ast.literal_eval(head)
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            continue  # prose
        stated[stmt.end_lineno] = (stmt, head, value)
    return stated


def _result_of(stmt, namespace):
    """Runs stmt in namespace; returns the value its comment speaks of."""
    if isinstance(stmt, ast.Expr):
        expr = stmt.value
        if (
            isinstance(expr, ast.Call)
            and isinstance(expr.func, ast.Name)
            and expr.func.id == "print"
            and len(expr.args) == 1
            and not expr.keywords
        ):
            expr = expr.args[0]
        return eval(compile(ast.Expression(expr), "<readme>", "eval"), namespace)
    if isinstance(stmt, (ast.Assign, ast.AnnAssign)) and stmt.value is not None:
        value = eval(compile(ast.Expression(stmt.value), "<readme>", "eval"), namespace)
        namespace["__value__"] = value
        targets = stmt.targets if isinstance(stmt, ast.Assign) else [stmt.target]
        for target in targets:
            assign = ast.Assign(targets=[target], value=ast.Name("__value__", ast.Load()))
            exec(compile(ast.fix_missing_locations(ast.Module([assign], [])), "<readme>", "exec"), namespace)
        return value
    raise AssertionError(f"line {stmt.lineno}: a stated result needs an expression or an assignment")


def _same_result(got, want):
    if isinstance(want, str) or isinstance(got, str):
        return got == want
    if isinstance(want, (list, tuple)) and any(isinstance(w, str) for w in want):
        return list(got) == list(want)
    got, want = np.asarray(got, dtype=float), np.asarray(want, dtype=float)
    if got.shape != want.shape:
        got, want = np.squeeze(got), np.squeeze(want)
    return got.shape == want.shape and np.allclose(got, want, rtol=1e-9, atol=0.0, equal_nan=True)


def test_readme_has_an_example_for_every_submodule():
    blocks = _readme_blocks()
    for name in SUBMODULES:
        assert any(f"from tolva import {name}" in b for b in blocks), name
    assert "docs/demo-space.png" in (ROOT / "README.md").read_text(encoding="utf-8")
    assert (ROOT / "docs" / "demo-space.png").is_file()


@pytest.mark.parametrize("code", [c for _, c in _all_blocks()], ids=[i for i, _ in _all_blocks()])
def test_doc_example_runs_and_gives_the_stated_results(code):
    stated = _stated_results(code)
    namespace = {"__name__": "readme"}
    wrong = []
    for stmt in ast.parse(code).body:
        if stmt.end_lineno in stated:
            _, text, want = stated[stmt.end_lineno]
            got = _result_of(stmt, namespace)
            if not _same_result(got, want):
                wrong.append(f"line {stmt.lineno}: {ast.unparse(stmt)}\n    stated {text}\n    got    {got!r}")
        else:
            exec(compile(ast.Module([stmt], []), "<readme>", "exec"), namespace)
    assert not wrong, "\n".join(wrong)


def test_doc_examples_state_results():
    # The README's convention for results must keep finding them: a rewrite
    # that turned them all into prose would leave nothing compared.
    assert sum(len(_stated_results(c)) for _, c in _all_blocks()) >= 5


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict as a user's editor would: an installed tolva is found
    by mypy itself; a development tree (PYTHONPATH=build/dev) is named."""
    import mypy.version  # noqa: F401  (a declared test dependency: missing is an error, not a skip)

    cache = tmp_path_factory.mktemp("mypy-cache")
    env = _child_env()
    paths = {_folder_of(_tolva), str(Path(_folder_of(tolva)).parent)}
    extra = [p for p in paths if not _in_site_packages(Path(p) / "x")]
    if extra:
        env["MYPYPATH"] = os.pathsep.join(sorted(extra))

    def run(*args, cwd):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(cache), *args],
            capture_output=True,
            text=True,
            cwd=cwd,
            env=env,
        )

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


def _folder_of(module) -> str:
    # As imported, not resolved: a development tree's tolva/ links to the
    # source's files, and src/ alone lacks the tree's compiled modules.
    return os.path.dirname(os.path.abspath(module.__file__))


def _child_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p
        for p in [
            os.path.dirname(_folder_of(tolva)),
            _folder_of(_tolva),
            env.get("PYTHONPATH", ""),
        ]
        if p
    )
    return env
