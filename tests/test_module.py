"""The module's structure: docstring, submodules, registration records."""

import importlib
import subprocess
import sys

import pytest

import _tolva

SUBMODULES = {
    "adjacency": "Adjacency utilities: upper-triangle conversions, index helpers",
    "normalization": "Row-wise L2 normalization",
    "modeling": "Centering, confidence intervals and two-group statistics",
    "door": "Door temporal pooling and EMA smoothing",
    "trajectory": "Parametric curve fitting, derivatives, distance, and following",
    "nesting": "Nested-code candidates: which codes are coded on lines that also carry another",
}


def test_module_docstring_printed_alone():
    out = subprocess.run(
        [sys.executable, "-c", "import _tolva; print(_tolva.__doc__)"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert out.stdout == "tolva — Python bindings for libtolva numerics\n"
    assert out.stderr == ""


def test_submodules_in_order():
    names = [k for k, v in vars(_tolva).items() if type(v) is type(_tolva)]
    assert names == list(SUBMODULES)


@pytest.mark.parametrize(("name", "doc"), SUBMODULES.items(), ids=list(SUBMODULES))
def test_submodule_importable_by_dotted_name(name, doc):
    sub = importlib.import_module(f"_tolva.{name}")
    assert sub is getattr(_tolva, name)
    assert sub.__name__ == f"_tolva.{name}"
    assert sub.__doc__ == doc
    assert sys.modules[f"_tolva.{name}"] is sub


def test_docstring_follows_rendered_signature():
    doc = _tolva.adjacency.choose_two.__doc__
    assert doc == (
        "choose_two(n: int) -> int\n\n"
        "Return n*(n-1)/2 (number of unique pairs in a set of n elements)."
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda: _tolva.adjacency.choose_two(m=3),  # keyword naming no parameter
        lambda: _tolva.adjacency.choose_two(),  # required parameter left out
        lambda: _tolva.adjacency.choose_two(3, n=3),  # given twice
        lambda: _tolva.adjacency.n_connections(3, False, 1),  # too many positionals
        lambda: _tolva.adjacency.choose_two(None),
    ],
    ids=["unknown-keyword", "missing", "twice", "too-many", "none"],
)
def test_bad_calls_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_subinterpreters_are_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        err = interpreters.exec(interp, "import _tolva")
    finally:
        interpreters.destroy(interp)
    assert err is not None and err.type.__name__ == "ImportError"
    assert "subinterpreters" in err.msg


def test_init_entry_is_multi_phase():
    # A multi-phase entry hands back a module definition, not a module; the
    # same definition object on every call.
    import ctypes

    lib = ctypes.PyDLL(_tolva.__file__)
    entry = lib.PyInit__tolva
    entry.restype = ctypes.py_object
    first, second = entry(), entry()
    assert type(first).__name__ == "moduledef"
    assert first is second
