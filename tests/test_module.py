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
    assert doc == ("choose_two(n: int) -> int\n\nReturn n*(n-1)/2 (number of unique pairs in a set of n elements).")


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


# Rendered signatures and docstrings of the functions whose registration the
# boundary tests rely on. Inputs render as plain ndarray, outputs as numpy.ndarray.
IN1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
IN2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
OUT1 = "numpy.ndarray[dtype=float64, shape=(*)]"
OUT2 = "numpy.ndarray[dtype=float64, shape=(*, *)]"

RENDERED = {
    ("adjacency", "n_connections"): (
        "n_connections(n: int, diagonal: bool = False) -> int\n\n"
        "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal."
    ),
    ("adjacency", "code_connections"): (
        f"code_connections(v: {IN1}) -> {OUT1}\n\n"
        "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector)."
    ),
    ("adjacency", "fold_directed_network"): (
        f"fold_directed_network(v: {IN1}, diagonal: bool = False) -> {OUT1}\n\n"
        "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.\n"
        "diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ..."
    ),
    ("adjacency", "network_to_vector"): (
        f"network_to_vector(x: {IN2}, full: bool = True, diagonal: bool = False) -> {OUT1}\n\n"
        "Flatten an adjacency matrix to a vector.\n"
        "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A"
    ),
    ("adjacency", "connection_names"): (
        "connection_names(v: collections.abc.Sequence[str], diagonal: bool = False) -> list[str]\n\n"
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']"
    ),
    ("normalization", "normalize_networks"): (
        f"normalize_networks(m: {IN2}) -> {OUT2}\n\n"
        "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged."
    ),
    ("normalization", "scale_networks"): (
        f"scale_networks(m: {IN2}) -> {OUT2}\n\n"
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows."
    ),
}


@pytest.mark.parametrize(("where", "doc"), RENDERED.items(), ids=[f"{a}.{b}" for a, b in RENDERED])
def test_rendered_signature_and_docstring(where, doc):
    sub, name = where
    assert getattr(getattr(_tolva, sub), name).__doc__ == doc


REGISTRATION_ORDER = {
    "adjacency": [
        "choose_two",
        "n_connections",
        "connection_indices",
        "code_connections",
        "fold_directed_network",
        "network_to_vector",
        "connection_names",
    ],
    "normalization": ["normalize_networks", "scale_networks"],
    "modeling": ["center_points", "mean_ci", "outlier_ci", "GroupStatsResult", "group_stats"],
    "door": ["lookback_block", "ema_block"],
    "trajectory": [
        "fit_poly",
        "eval_curve",
        "eval_derivatives",
        "integrated_distance",
        "lagged_distance",
        "signed_turn_lag",
        "sweep_signed_turn_lags",
        "dist_dist_correlation",
    ],
    "nesting": ["NestingCandidatesResult", "nesting_candidates"],
}


@pytest.mark.parametrize(("sub", "names"), REGISTRATION_ORDER.items(), ids=list(REGISTRATION_ORDER))
def test_registration_order(sub, names):
    public = [k for k in vars(getattr(_tolva, sub)) if not k.startswith("__")]
    assert public == names
