"""Property-based fuzzing of every function of _tolva.

Each drawn call either returns a result of the documented kind, shape and
dtype, or raises one of the exceptions documented for that function with a
non-empty message. Arguments range over shapes (empty, one, small, wide, tall,
empty with a huge other side), dtypes, memory layouts, special values, and
wrong types for every parameter. Calls run in a child process (tests/child.py),
so a crash or a hang fails the test with the input that caused it; the child
also checks that the caller's arrays are unchanged, that their reference counts
are back where they were, and that every output array is C-ordered and
writable. At the end the child must have printed nothing.

One call in six carries an argument of a refused kind; the strategies are
shaped so that at least half of the calls of every function are valid ones the
library answers (the test asserts it, and the run's summary lists the counts).
MemoryError is accepted only where the input's own size makes the library's
estimate of its need exceed what the machine (or the child's capped address
space) holds.

The default budget is small and derandomized, so the normal test run is quick
and repeatable. A long run explores new inputs each time:

    TOLVA_FUZZ_EXAMPLES=20000 python -m pytest tests/test_fuzz.py

(or ``bash scripts/fuzz.sh``, which does that for the installed module).
"""

from __future__ import annotations

import math
import os
import re
import signal
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import child
from child import Arr, Floaty, Index

EXAMPLES = int(os.environ.get("TOLVA_FUZZ_EXAMPLES", "120"))
LONG_RUN = "TOLVA_FUZZ_EXAMPLES" in os.environ

FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not LONG_RUN,
    database=None,
    suppress_health_check=list(HealthCheck),
    print_blob=LONG_RUN,
)

I32_MIN, I32_MAX = -(2**31), 2**31 - 1
HUGE = 2**40  # the long side of an empty array: no memory, but a long walk


@pytest.fixture(scope="module")
def worker():
    w = child.Worker()
    yield w
    printed = w.close()
    assert printed == "", f"the module printed:\n{printed}"


def test_a_child_that_dies_quietly_fails_the_run():
    # A crash at the child's shutdown may print nothing: only its exit status
    # tells, and close() must not take it for a clean exit. (SIGKILL, which
    # no handler turns into a report: under the sanitizers a SIGSEGV would
    # become an exit status of 1 with a report, which also fails.)
    w = child.Worker()
    assert w.call("adjacency", "choose_two", 4)["result"] == 6
    os.kill(w.proc.pid, signal.SIGKILL)
    w.proc.wait()
    with pytest.raises(child.ChildFailure, match="was killed by signal SIGKILL at shutdown"):
        w.close()


# --- argument strategies ------------------------------------------------------------
#
# Every parameter has a strategy of values its kind accepts and one of values it
# refuses. A call takes at most one argument from the refused ones (see
# calls()), and any such call must raise TypeError before the library runs.


@dataclass(frozen=True)
class Kind:
    valid: st.SearchStrategy
    invalid: st.SearchStrategy


SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, np.nan, np.inf, -np.inf, 5e-324, 2.2250738585072014e-308,
           1e-300, 1e300, 1e308, -1e308, 1.7976931348623157e308]
FLOATS = st.one_of(
    st.sampled_from(SPECIAL),
    st.integers(-3, 3).map(float),  # repeated values and ties
    st.floats(allow_nan=True, allow_infinity=True),
)
def one_in(draw, k):
    """True once in k draws. Hypothesis favours the smallest values of a
    range, so a rare case is tied to one in the middle of it."""
    return draw(st.integers(0, k - 1)) == k // 2


@st.composite
def mostly(draw, usual, other, k=4):
    """From `other` once in k draws, else from `usual` (a weighting that
    Hypothesis's own choice among the branches of one_of does not keep)."""
    return draw(other) if one_in(draw, k) else draw(usual)


# Mostly ordinary values, still with every edge value among them: for
# functions that refuse NaN or need distinct values to answer at all.
PLAIN = st.floats(-1e3, 1e3, allow_nan=False)
NOT_NAN = st.one_of(st.sampled_from([v for v in SPECIAL if v == v]), st.integers(-3, 3).map(float),
                    st.floats(allow_nan=False, allow_infinity=True))
MOSTLY_PLAIN = mostly(st.one_of(PLAIN, NOT_NAN, NOT_NAN), FLOATS, k=8)

INT_EDGES = [0, 1, -1, 2, 3, I32_MAX, I32_MIN, 2**30, 2**30 - 1, 46340, 46341, 65535, 65536, 65537]


def ints(small=(-3, 12), edges=INT_EDGES, any32=True, usual=None):
    """Integers: small ones, the edge values and any 32-bit integer; where
    `usual` values are given, those three in one draw of four."""
    parts = [st.integers(*small), st.sampled_from(edges)]
    if any32:
        parts.append(st.integers(I32_MIN, I32_MAX))
    plain = st.one_of(*parts) if usual is None else mostly(usual, st.one_of(*parts))
    as_other = plain.filter(lambda v: 0 <= v <= 127).flatmap(
        lambda v: st.sampled_from([np.int32(v), np.int64(v), np.uint8(v), Index(v)])
    )
    valid = st.one_of(plain, plain, plain, as_other, st.sampled_from([True, False]))
    invalid = st.sampled_from(
        [2**31, -(2**31) - 1, 2**63, 1.0, np.float64(2.0), "3", None, 1j, Index(2**31), np.True_, [1]]
    )
    return Kind(valid, invalid)


def reals(base=FLOATS, usual=None):
    """Reals: `base`, integers and other kinds; where `usual` values are
    given, those in three draws of four."""
    valid = st.one_of(base, base, base, st.integers(-(2**60), 2**60), st.sampled_from([True, np.float32(0.25), np.int64(3),
                                                                                   Floaty(0.75), Index(2), 2**1000]))
    if usual is not None:
        valid = mostly(usual, valid)
    invalid = st.sampled_from(["0.5", None, 10**400, 1j, [0.5], np.array([0.5, 1.0])])
    return Kind(valid, invalid)


def flags():
    return Kind(st.booleans(), st.sampled_from([0, 1, None, np.True_, "True", 1.0]))


TEXT = st.text(max_size=6)


def texts(choices=(), usual=()):
    """Any text; the `usual` values (those the function answers) most often."""
    valid = st.one_of(TEXT, st.sampled_from([*usual, *choices])) if choices or usual else TEXT
    if usual:
        valid = mostly(st.sampled_from(list(usual)), valid, k=8)
    return Kind(valid, st.sampled_from([b"raw", None, 1, ["raw"], "\ud800"]))


def text_seqs():
    names = st.lists(TEXT, max_size=9)
    valid = st.one_of(names, names.map(tuple))
    invalid = st.sampled_from(["XY", b"XY", ["a", 1], ["a", None], None, 3, ["a", "\ud800"]])
    return Kind(valid, invalid)


def int_seqs():
    valid = st.one_of(st.lists(st.integers(-2, 3), max_size=14), st.lists(st.integers(I32_MIN, I32_MAX), max_size=14))
    invalid = st.sampled_from([[1.5], [2**31], "12", None, [None], 7])
    return Kind(valid, invalid)


DTYPES_VALID = ["float64"] * 6 + ["float32", "float16", "int64", "int32", "int8", "uint64", "bool"]
DTYPES_INVALID = ["complex128", "object", "longdouble", ">f8", "<U3", "M8[s]"]
LAYOUTS_VALID = ["C"] * 5 + ["F", "strided", "reversed"]
LAYOUTS_INVALID = ["readonly", "list"]


@dataclass(frozen=True)
class Dims:
    """Dimensions of the arrays of one call: names shared between parameters
    (the rows of a point array and the length of its times) and fixed sizes."""

    shape: tuple  # each entry a name ("n", "d") or a number


DIM = st.one_of(st.integers(0, 4), st.integers(2, 6), st.integers(0, 12), st.sampled_from([25, 60]))


# Sizes the function needs in order to answer at all, drawn more often: the
# points of a fit (at least 2) and a flattened square matrix (a square count).
NAMED_DIMS = {
    "npts": mostly(st.integers(2, 12), DIM, k=8),
    "sq": mostly(st.sampled_from([4, 9, 16, 25, 36]), DIM),
}



@st.composite
def array_arg(draw, shape, elements, valid):
    """An Arr of the given shape: of a valid dtype and layout, or refused."""
    size = math.prod(shape)
    if size == 0:
        values = np.zeros(shape)
    elif size > 256:  # a drawn tile repeated: large arrays are slow to draw element by element
        values = np.resize(draw(hnp.arrays(np.float64, 16, elements=elements)), shape)
    else:
        values = draw(hnp.arrays(np.float64, shape, elements=elements))
    if valid:
        # A memoryview has no conversion method: only float64 gets through.
        layout = draw(st.sampled_from([*LAYOUTS_VALID, "memoryview"]))
        return Arr(values, "float64" if layout == "memoryview" else draw(st.sampled_from(DTYPES_VALID)), layout)
    invalid_kind = draw(st.integers(0, 4))
    if invalid_kind == 0:
        return Arr(values, draw(st.sampled_from(DTYPES_INVALID)), draw(st.sampled_from(LAYOUTS_VALID)))
    if invalid_kind == 1:
        return Arr(values, draw(st.sampled_from(DTYPES_VALID)), draw(st.sampled_from(LAYOUTS_INVALID)))
    if invalid_kind == 2:  # the wrong number of dimensions
        ndim = len(shape)
        other = np.zeros((2, 2, 2)) if ndim == 2 else np.zeros((2, 3))
        wrong = draw(st.sampled_from([values.reshape(-1), other, np.zeros(()), values.reshape(-1)[:1]]))
        return Arr(other if wrong.ndim == ndim else wrong)
    if invalid_kind == 3:
        return Arr(values, draw(st.sampled_from([t for t in DTYPES_VALID if t != "float64"])), "memoryview")
    return draw(st.sampled_from([None, 3.0, "abc", [1.0, 2.0]]))


# --- calls ------------------------------------------------------------------------

NO_DEFAULT = object()


@dataclass(frozen=True)
class P:
    """One parameter: its name, its strategy (or an array kind), its default."""

    name: str
    kind: object  # a strategy of (value, valid) pairs, or ("arr", shape, elements)
    default: object = NO_DEFAULT


def arr(*shape, elements=FLOATS):
    return ("arr", shape, elements)


@st.composite
def calls(draw, params, optional_none=()):
    """Draws (args, kwargs, values, valid): the call as sent, the converted
    values by parameter name (None where the parameter is left out), and
    whether every argument is of an accepted kind.

    One call in six is refused: one argument of a kind its parameter does not
    accept, or an unknown keyword. The others are valid calls, whose arguments
    range over the edge values, and most of which the library answers."""
    names = {}
    refused = draw(st.integers(0, len(params))) if one_in(draw, 6) else None

    def size(dim):
        if isinstance(dim, int):  # mostly the fixed size
            return draw(DIM) if one_in(draw, 8) else dim
        if dim not in names:
            names[dim] = draw(NAMED_DIMS.get(dim, DIM))
            return names[dim]
        return draw(DIM) if one_in(draw, 12) else names[dim]  # mostly shared

    drawn = []
    for i, p in enumerate(params):
        valid = i != refused
        if isinstance(p.kind, tuple):
            _, shape, elements = p.kind
            if valid and p.name in optional_none and one_in(draw, 4):
                drawn.append((None, True))
                continue
            dims = tuple(size(d) for d in shape)
            if len(dims) == 2 and one_in(draw, 25):  # empty, with a huge other side
                dims = draw(st.sampled_from([(0, HUGE), (HUGE, 0)]))
            value = draw(array_arg(dims, elements, valid))
            # None is a refused array, except where the parameter takes None.
            drawn.append((value, valid or (value is None and p.name in optional_none)))
        else:
            drawn.append((draw(p.kind.valid if valid else p.kind.invalid), valid))

    # Positional up to a point, keywords after it; defaulted parameters at the
    # end may be left out.
    cut = draw(st.integers(0, len(params)))
    args, kwargs, values = [], {}, {}
    valid = True
    for i, (p, (v, ok)) in enumerate(zip(params, drawn)):
        # A parameter left out takes its default; the refused one is always sent.
        if i >= cut and p.default is not NO_DEFAULT and i != refused and draw(st.booleans()):
            values[p.name] = None
            continue
        if i < cut:
            args.append(v)
        else:
            kwargs[p.name] = v
        values[p.name] = v
        valid = valid and ok
    if refused == len(params):
        kwargs["no_such_parameter"] = 1
        valid = False
    return args, kwargs, values, valid


def converted(params, values):
    """The values the library sees, for the expectations."""
    out = {}
    for p in params:
        v = values[p.name]
        if v is None:
            out[p.name] = None if p.default is NO_DEFAULT else p.default
        elif isinstance(v, Arr):
            built = v.build()
            with np.errstate(all="ignore"):
                out[p.name] = np.asarray(built, dtype=np.float64)
        elif isinstance(v, (int, np.integer, Index)):  # bool included: True counts as 1
            out[p.name] = int(v.__index__())
        elif isinstance(v, (float, np.floating, Floaty)):
            out[p.name] = float(v)
        else:
            out[p.name] = v
    return out


# --- expectations -----------------------------------------------------------------


class Raises:
    """The call must fail with one of these (type, message pattern) pairs."""

    def __init__(self, *alternatives):
        self.alternatives = alternatives


def array_like(x, shape, dtype="float64"):
    assert isinstance(x, np.ndarray), type(x)
    assert x.shape == tuple(shape), (x.shape, shape)
    assert x.dtype == np.dtype(dtype), x.dtype


def pairs(n, diagonal=False):
    return n * (n + 1) // 2 if diagonal else n * (n - 1) // 2


def fits32(v):
    return I32_MIN <= v <= I32_MAX


def pair_overflow(fn, n):
    return (OverflowError, rf"{fn}: the pair count for n = {n} does not fit a 32-bit integer")


# MemoryError is an answer only for inputs whose own size asks for too much:
# the library adds up the bytes a call will hold at its peak and refuses when
# that exceeds the machine's physical memory. The expectations below repeat
# that estimate for each such function.
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def memory(fn, need):
    """The MemoryError a call whose peak the library puts at `need` bytes may
    raise: beyond the machine's memory the library must refuse it, naming the
    function; beyond half of the child's 4 GiB address space (child.ADDRESS_SPACE;
    the sanitizer run caps allocations at the same size) the allocation itself
    may fail, since the estimate counts the result twice and the interpreter
    holds part of that space; below that, MemoryError is a fault."""
    if need > PHYSICAL:
        return Raises((MemoryError, rf"{fn}: needs (about|more than) \d+\.\d GB of memory, more than the "
                                    r"\d+\.\d GB this machine has"))
    return [(MemoryError, r".+")] if need > child.ADDRESS_SPACE // 2 else []


def bytes_of(*counts):
    """A byte count from factors, like the library's saturating arithmetic
    (Python's integers do not wrap, so the product alone will do)."""
    return math.prod(counts)


def check(worker, module, name, params, drawn, expect, stats):
    args, kwargs, values, valid = drawn
    reply = worker.call(module, name, *args, **kwargs)
    where = f"{module}.{name}(*{args!r}, **{kwargs!r})"
    assert reply["status"] in ("ok", "raised"), f"{where}: {reply}"
    assert reply["inputs_unchanged"], f"{where} modified an input"
    assert all(d == 0 for d in reply["ref_deltas"]), f"{where} changed input refcounts {reply['ref_deltas']}"
    stats["calls"] += 1
    outcome = "refused" if not valid else reply.get("type", "answered") + ": " + reply.get("message", "")[:60]
    stats["outcomes"][outcome] = stats["outcomes"].get(outcome, 0) + 1
    if reply["status"] == "raised":
        assert reply["message"], f"{where} raised {reply['type']} with an empty message"
    if not valid:
        assert reply["status"] == "raised" and reply["type"] == "TypeError", f"{where}: expected TypeError, got {reply}"
        return
    assert not (reply["status"] == "raised" and reply["type"] == "TypeError"), f"{where}: {reply['message']}"
    got = expect(converted(params, values))
    alternatives = got.alternatives if isinstance(got, Raises) else ()
    ok_check = None if isinstance(got, Raises) else got
    if isinstance(got, tuple) and len(got) == 2 and callable(got[0]):
        ok_check, alternatives = got
    if reply["status"] == "raised":
        for etype, pattern in alternatives:
            if reply["type"] == etype.__name__ and re.fullmatch(pattern, reply["message"], re.S):
                return
        raise AssertionError(f"{where} raised an undocumented {reply['type']}: {reply['message']!r}")
    assert ok_check is not None, f"{where} returned {reply['result']!r}; expected one of {alternatives}"
    stats["answered"] += 1
    try:
        ok_check(reply["result"])
    except AssertionError as e:
        raise AssertionError(f"{where} returned a wrong result: {e}\n{reply['result']!r}") from None


def ok(check_fn, *errors):
    """A result check and the errors the call may raise instead; a list among
    the errors (from memory()) counts as its entries."""
    flat = []
    for e in errors:
        flat.extend(e if isinstance(e, list) else [e])
    return check_fn, tuple(flat)


# --- adjacency --------------------------------------------------------------------

A_CHOOSE = [P("n", ints())]
A_NCONN = [P("n", ints()), P("diagonal", flags(), False)]
A_INDICES = [
    P("len", ints(small=(-3, 40), edges=[0, 1, 46341, 65536, 65537, I32_MAX, I32_MIN], any32=False,
                  usual=st.integers(0, 40))),
    P("row", ints(small=(-3, 3), usual=st.sampled_from([-1, 0, 1])), -1),
    P("diagonal", flags(), False),
]


def expect_choose_two(a):
    n = a["n"]
    k = pairs(n)
    if not fits32(k):
        return Raises(pair_overflow("choose_two", n))

    def ok_(r):
        assert type(r) is int and r == k

    return ok_


def expect_n_connections(a):
    n, diag = a["n"], a["diagonal"]
    k = pairs(n, diag)
    if not fits32(k):
        return Raises(pair_overflow("n_connections", n))

    def ok_(r):
        assert type(r) is int and r == k

    return ok_


def expect_connection_indices(a):
    n, row, diag = a["len"], a["row"], a["diagonal"]
    if n < 0:
        return Raises((ValueError, rf"connection_indices: len must be non-negative, got {n}"))
    if row not in (-1, 0, 1):
        return Raises((ValueError, rf"connection_indices: row must be -1, 0 or 1, got {row}"))
    k = pairs(n, diag)
    if not fits32(k):
        return Raises(pair_overflow("connection_indices", n))
    rows = 2 if row == -1 else 1
    refusal = memory("connection_indices", bytes_of(rows, k, 2, 8))
    if isinstance(refusal, Raises):
        return refusal

    def ok_(r):
        array_like(r, (rows, k), "int64")
        if k <= 2000:
            rr, cc = np.array([(i, j) for j in range(n) for i in range(j + 1 if diag else j)]).reshape(-1, 2).T
            np.testing.assert_array_equal(r, np.vstack([rr, cc]) if row == -1 else [rr if row == 0 else cc])

    return ok(ok_, refusal)


def expect_code_connections(a):
    v = a["v"]
    n = v.size
    refusal = memory("code_connections", bytes_of(pairs(n), 2, 8))
    if isinstance(refusal, Raises):
        return refusal

    def ok_(r):
        array_like(r, (pairs(n),))
        with np.errstate(all="ignore"):
            want = [v[c] * v[r_] for c in range(n) for r_ in range(c)]
        np.testing.assert_array_equal(r, np.array(want, dtype=float))

    return ok(ok_, refusal)


def expect_fold(a):
    v, diag = a["v"], a["diagonal"]
    n = int(math.floor(math.sqrt(v.size) + 0.5))
    if not diag and n <= 1:
        return Raises((IndexError, r"trimatu_ind\(\): requested diagonal is out of bounds"))
    return lambda r: array_like(r, (pairs(n, diag),))


def expect_network_to_vector(a):
    x, full, diag = a["x"], a["full"], a["diagonal"]
    r_, c = x.shape
    if full:

        def ok_(r):
            array_like(r, (r_ * c,))
            np.testing.assert_array_equal(r, x.ravel(order="F"))

        return ok_
    if diag:
        return lambda r: array_like(r, (sum(min(j + 1, r_) for j in range(min(c, 10**6))) if r_ else 0,))
    if r_ != c:
        return Raises((RuntimeError, r"trimatu\(\): given matrix must be square sized"))
    if r_ < 2:
        return Raises((IndexError, r"trimatu\(\): requested diagonal is out of bounds"))
    return lambda r: array_like(r, (pairs(r_),))


def expect_connection_names(a):
    v, diag = list(a["v"]), a["diagonal"]
    # Each label twice (here and as a str) with the overhead of a 32-byte
    # std::string and a small str each, and every character twice.
    n, labels = len(v), pairs(len(v), diag)
    uses = 0 if n == 0 else (n + 1 if diag else n - 1)
    label_chars = uses * sum(len(x.encode()) for x in v) + 3 * labels
    refusal = memory("connection_names", bytes_of(labels, 32 + 64) + bytes_of(label_chars, 2))
    if isinstance(refusal, Raises):
        return refusal

    def ok_(r):
        assert isinstance(r, list)
        assert r == [f"{v[i]} & {v[j]}" for j in range(len(v)) for i in range(j + 1 if diag else j)]

    return ok(ok_, refusal)


ADJACENCY = [
    ("choose_two", A_CHOOSE, expect_choose_two),
    ("n_connections", A_NCONN, expect_n_connections),
    ("connection_indices", A_INDICES, expect_connection_indices),
    ("code_connections", [P("v", arr("n"))], expect_code_connections),
    ("fold_directed_network", [P("v", arr("sq")), P("diagonal", flags(), False)], expect_fold),
    ("network_to_vector", [P("x", arr("n", "n")), P("full", flags(), True), P("diagonal", flags(), False)],
     expect_network_to_vector),
    ("connection_names", [P("v", text_seqs()), P("diagonal", flags(), False)], expect_connection_names),
]

# --- normalization, modeling, door ----------------------------------------------------


def same_shape(key):
    return lambda a: (lambda r: array_like(r, a[key].shape))


def expect_center_points(a):
    n, c = a["values"].shape
    if n == 0:
        return Raises((RuntimeError, rf"each_row\(\): incompatible size; expected 1x{c}, got 0x{c}"))
    return lambda r: array_like(r, (n, c))


def per_dimension(fn, dims, per_dim):
    """The modeling results: per_dim doubles per dimension, each copied once
    more at the boundary."""
    return memory(fn, bytes_of(dims, per_dim, 2, 8))


def expect_mean_ci(a):
    refusal = per_dimension("mean_ci", a["points"].shape[1], 3)
    if isinstance(refusal, Raises):
        return refusal
    return ok(lambda r: array_like(r, (a["points"].shape[1], 3)), refusal)


def expect_outlier_ci(a):
    refusal = per_dimension("outlier_ci", a["points"].shape[1], 2)
    if isinstance(refusal, Raises):
        return refusal
    return ok(lambda r: array_like(r, (a["points"].shape[1], 2)), refusal)


def expect_group_stats(a):
    g1, g2 = a["g1"], a["g2"]
    (n1, d1), (n2, d2) = g1.shape, g2.shape
    for name, n in (("g1", n1), ("g2", n2)):
        if n > I32_MAX:
            return Raises((OverflowError, rf"group_stats: {name} has more rows than a 32-bit count holds: {n}"))
    # Seven vectors and three two-row matrices.
    refusal = per_dimension("group_stats", d1, 7 + 3 * 2)
    if isinstance(refusal, Raises):
        return refusal
    if n1 and n2:
        for d in range(d1):
            if d >= d2:
                return Raises((IndexError, r"Mat::col\(\): index out of bounds"))
            if np.isnan(g1[:, d]).any() or np.isnan(g2[:, d]).any():
                return Raises((RuntimeError, r"median\(\): detected NaN"))

    def ok_(r):
        assert r["__class__"] == "GroupStatsResult"
        assert r["n1"] == n1 and r["n2"] == n2
        assert r["__repr__"] == f"<GroupStatsResult n1={n1} n2={n2}>"
        for key in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
            array_like(r[key], (d1,))
        for key in ("means", "sds", "medians"):
            array_like(r[key], (2, d1))

    return ok(ok_, refusal)


MODELING = [
    ("center_points", [P("values", arr("n", "d"))], expect_center_points),
    ("mean_ci", [P("points", arr("n", "d")), P("conf_level", reals(), 0.95)], expect_mean_ci),
    ("outlier_ci", [P("points", arr("n", "d")), P("iqr_factor", reals(), 1.5)], expect_outlier_ci),
    ("group_stats", [P("g1", arr("n1", "d", elements=MOSTLY_PLAIN)), P("g2", arr("n2", "d", elements=MOSTLY_PLAIN))],
     expect_group_stats),
]
NORMALIZATION = [
    ("normalize_networks", [P("m", arr("n", "d"))], same_shape("m")),
    ("scale_networks", [P("m", arr("n", "d"))], same_shape("m")),
]
DOOR = [
    ("lookback_block", [P("block", arr("n", "d")), P("lookback_size", ints(), 20), P("aggregate_mean", flags(), False),
                        P("weighting_linear", flags(), False), P("segment_ids", int_seqs(), [])], same_shape("block")),
    ("ema_block", [P("block", arr("n", "d")), P("alpha", reals(), 0.1), P("segment_ids", int_seqs(), [])],
     same_shape("block")),
]

# --- trajectory -------------------------------------------------------------------

DEGREE_MSG = r"orthogonal polynomial degree must be less than number of unique time points\."
FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2", "cv_error", "aic", "t",
            "fitted_points"]


def expect_fit_poly(a):
    pts, t = a["points"], a["t"]
    n, c = pts.shape
    if n < 2 or c < 2:
        return Raises((ValueError, r"fit_poly_loocv2d requires at least 2 points and 2 columns\."))
    fixed, top, basis = a["fixed_degree"], a["max_degree"], a["basis"]
    lo, hi = (fixed, min(fixed, n - 1)) if fixed >= 1 else (1, min(top, max(n - 2, 1)))
    if lo > hi:

        def initial(r):
            assert list(r) == FIT_KEYS
            assert r["degree"] == 1 and r["basis"] == "orthogonal" and r["cv_error"] == 0.0 and r["aic"] == 0.0
            for key in ("coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"):
                array_like(r[key], (0,))
            array_like(r["fitted_points"], (0, 0))

        return initial
    # The largest candidate's basis and products: six n x p and four p x p
    # matrices of doubles, p = hi + 1.
    refusal = memory("fit_poly_loocv2d", bytes_of(6 * n * (hi + 1) + 4 * (hi + 1) ** 2, 8))
    if isinstance(refusal, Raises):
        return refusal
    if basis not in ("orthogonal", "raw"):
        return Raises((ValueError, r"basis must be 'orthogonal' or 'raw'\."))

    def ok_(r):
        assert list(r) == FIT_KEYS
        d = r["degree"]
        assert type(d) is int and lo <= d <= hi
        assert r["basis"] == basis and type(r["cv_error"]) is float and type(r["aic"]) is float
        array_like(r["coeffs_x"], (d + 1,))
        array_like(r["coeffs_y"], (d + 1,))
        array_like(r["basis_alpha"], (d,) if basis == "orthogonal" else (0,))
        array_like(r["basis_norm2"], (d + 2,) if basis == "orthogonal" else (0,))
        array_like(r["t"], (n,))
        if t is not None and t.size == n:
            np.testing.assert_array_equal(r["t"], t)
        array_like(r["fitted_points"], (n, 2))

    return ok(ok_, (ValueError, DEGREE_MSG), (RuntimeError, r"unique\(\): detected NaN"),
              (RuntimeError, r"pinv\(\): svd failed"), refusal)


def expect_eval_curve(a):
    return lambda r: array_like(r, (a["t_eval"].size, 2))


def expect_eval_derivatives(a):
    m = a["t_eval"].size

    def ok_(r):
        assert list(r) == ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]
        for v in r.values():
            array_like(v, (m,))
        np.testing.assert_array_equal(r["t"], a["t_eval"])

    return ok_


def a_float(r):
    assert type(r) is float


def expect_times(fn, a):
    for t, p in (("times_a", "pts_a"), ("times_b", "pts_b")):
        if a[t].size < a[p].shape[0]:
            return Raises((ValueError, rf"{fn}: {t} has {a[t].size} entries but {p} has {a[p].shape[0]} rows; "
                                       r"each point needs a time"))
    return None


COLUMN_ACCESS = (IndexError, r"Mat::operator\(\): index out of bounds")


def expect_signed_turn_lag(a):
    bad = expect_times("signed_turn_lag", a)
    if bad:
        return bad

    def ok_(r):
        assert list(r) == ["mean_distance", "valid_count"]
        assert type(r["mean_distance"]) is float and type(r["valid_count"]) is int
        assert 0 <= r["valid_count"] <= a["pts_a"].shape[0]

    narrow = min(a["pts_a"].shape[1], a["pts_b"].shape[1]) < 2
    return ok(ok_, *([COLUMN_ACCESS] if narrow else []))


def expect_sweep(a):
    bad = expect_times("sweep_signed_turn_lags", a)
    if bad:
        return bad
    max_lag = a["max_lag"]
    if max_lag >= 2**30:
        return Raises((OverflowError, r"sweep_signed_turn_lags: max_lag must be less than 2\^30 = 1073741824 so "
                                      rf"that the 2\*max_lag\+1 lags fit a 32-bit integer, got {max_lag}"))
    m = max(max_lag, 1)
    # Three entries per lag, each copied once more at the boundary.
    refusal = memory("sweep_signed_turn_lags", bytes_of(2 * m + 1, 3, 2, 8))
    if isinstance(refusal, Raises):
        return refusal

    def ok_(r):
        assert list(r) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
        assert type(r["best_lag"]) is int and -m <= r["best_lag"] <= m and type(r["min_mean_distance"]) is float
        for key in ("lags", "mean_distances", "valid_counts"):
            array_like(r[key], (2 * m + 1,))
        np.testing.assert_array_equal(r["lags"], np.arange(-m, m + 1))

    narrow = min(a["pts_a"].shape[1], a["pts_b"].shape[1]) < 2
    return ok(ok_, refusal, *([COLUMN_ACCESS] if narrow else []))


COEFFS = [P(n, arr("k" + n[-1])) for n in ("coeffs_ax", "coeffs_ay", "coeffs_bx", "coeffs_by")]
LAGGED = [P(n, arr("k" + n[-1])) for n in ("coeffs_fol_x", "coeffs_fol_y", "coeffs_ldr_x", "coeffs_ldr_y")]
TIMED = [P("pts_a", arr("na", 2)), P("pts_b", arr("nb", 2)), P("times_a", arr("na")), P("times_b", arr("nb"))]
SMALL_OR_HUGE_LAG = ints(small=(-3, 20), edges=[0, 1, 2**29, 2**30 - 1, 2**30, I32_MAX, I32_MIN], any32=False,
                         usual=st.integers(-3, 20))

TRAJECTORY = [
    ("fit_poly", [P("points", arr("npts", 2)), P("t", arr("npts", elements=mostly(PLAIN, FLOATS)), None),
                  P("max_degree", ints(small=(-2, 8), usual=st.integers(-2, 8)), 3),
                  P("fixed_degree", ints(small=(-2, 8), usual=st.integers(-2, 8)), 0),
                  P("criterion", texts(["AIC"], usual=["aic", "loocv"]), "loocv"),
                  P("basis", texts(["Raw", " raw", ""], usual=["orthogonal", "raw"]), "orthogonal")], expect_fit_poly),
    ("eval_curve", [P("coeffs_x", arr("kx")), P("coeffs_y", arr("ky")), P("t_eval", arr("m"))], expect_eval_curve),
    ("eval_derivatives", [P("coeffs_x", arr("kx")), P("coeffs_y", arr("ky")), P("t_eval", arr("m"))],
     expect_eval_derivatives),
    ("integrated_distance", [*COEFFS, P("t_start", reals(), 0.0), P("t_end", reals(), 1.0)], lambda a: a_float),
    ("lagged_distance", [*LAGGED, P("lag", reals(), 0.0)], lambda a: a_float),
    ("signed_turn_lag", [*TIMED, P("delta", ints())], expect_signed_turn_lag),
    ("sweep_signed_turn_lags", [*TIMED, P("max_lag", SMALL_OR_HUGE_LAG, 15)], expect_sweep),
    ("dist_dist_correlation", [P("X", arr("n", "p")), P("Y", arr("n", "q"))], lambda a: a_float),
]

# --- nesting ------------------------------------------------------------------------

PRESENCE = st.sampled_from([0.0, 0.0, 1.0, 1.0, 1.0, 2.5, -1.0, np.nan, np.inf])


def expect_nesting(a):
    th, min_rows = a["threshold"], a["min_rows"]
    if not (0.0 < th <= 1.0):
        return Raises((ValueError, r"nesting_candidates: threshold must be in \(0, 1\]"))
    if min_rows < 0:
        return Raises((ValueError, r"nesting_candidates: min_rows must be >= 0"))
    n = a["codes"].shape[1]
    # The co-occurrence counts, held twice; the lists of pairs add at most
    # 5 n^2 entries of 16 bytes, which the second estimate counts once they
    # are known.
    refusal = memory("nesting_candidates", bytes_of(n, n, 2, 8))
    if isinstance(refusal, Raises):
        return refusal
    refusal = memory("nesting_candidates", bytes_of(n, n, 2, 8) + bytes_of(5 * n * n, 2, 8))
    if isinstance(refusal, Raises):
        refusal = [(MemoryError, r"nesting_candidates: needs .+")]

    def ok_(r):
        assert r["__class__"] == "NestingCandidatesResult"
        array_like(r["cooccurrence"], (n, n), "int64")
        k, d = len(r["pairs"]), len(r["duplicates"])
        array_like(r["pairs"], (k, 2), "int64")
        array_like(r["containment"], (k,))
        array_like(r["duplicates"], (d, 2), "int64")
        assert r["__repr__"] == f"<NestingCandidatesResult pairs={k} duplicates={d}>"

    return ok(ok_, refusal)


NESTING = [
    ("nesting_candidates", [P("codes", arr("n", "d", elements=PRESENCE)),
                            P("threshold", reals(st.one_of(FLOATS, st.floats(0, 1)),
                                                 usual=st.one_of(st.floats(0, 1, exclude_min=True),
                                                                 st.sampled_from([1.0, 5e-324, 0.95]))), 0.95),
                            P("min_rows", ints(small=(-2, 6), usual=st.integers(0, 6)), 5)], expect_nesting),
]

CATALOGUE = [
    *[("adjacency", *f) for f in ADJACENCY],
    *[("normalization", *f) for f in NORMALIZATION],
    *[("modeling", *f) for f in MODELING],
    *[("door", *f) for f in DOOR],
    *[("trajectory", *f) for f in TRAJECTORY],
    *[("nesting", *f) for f in NESTING],
]


def test_the_fuzz_covers_every_function():
    import _tolva

    public = {
        (sub, name)
        for sub in ("adjacency", "normalization", "modeling", "door", "trajectory", "nesting")
        for name in dir(getattr(_tolva, sub))
        if not name.startswith("_") and not name.endswith("Result")
    }
    assert public == {(sub, name) for sub, name, *_ in CATALOGUE}


@pytest.mark.parametrize(("module", "name", "params", "expect"), CATALOGUE, ids=[f"{c[0]}.{c[1]}" for c in CATALOGUE])
def test_fuzz(worker, fuzz_counts, module, name, params, expect):
    stats = {"calls": 0, "answered": 0, "outcomes": {}}

    @FUZZ
    @given(calls(params, optional_none=("t",)))
    def run(drawn):
        check(worker, module, name, params, drawn, expect, stats)

    run()
    # A fuzz whose draws the library mostly refuses tests the refusals only:
    # at least half of the calls must be valid ones that it answered.
    fuzz_counts[f"{module}.{name}"] = (stats["answered"], stats["calls"])
    common = sorted(stats["outcomes"].items(), key=lambda kv: -kv[1])[:6]
    assert 2 * stats["answered"] >= stats["calls"], (
        f"only {stats['answered']} of {stats['calls']} calls answered; outcomes: {common}")
