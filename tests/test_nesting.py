import numpy as np
import pytest

from _tolva import nesting

NAN = np.nan
INF = np.inf
Result = nesting.NestingCandidatesResult


def table(n_lines, columns):
    """A lines x codes 0/1 table from the lines on which each code is present."""
    codes = np.zeros((n_lines, len(columns)))
    for c, lines in enumerate(columns):
        codes[list(lines), c] = 1.0
    return codes


# --- oracle ---------------------------------------------------------------------


def reference(codes, threshold, min_rows):
    """Set logic on the presence columns, without the module's counts."""
    with np.errstate(invalid="ignore"):
        present = np.isfinite(codes) & (codes > 0)
    n = present.shape[1]
    lines = [present[:, c] for c in range(n)]
    dup = {(i, j) for i in range(n) for j in range(i + 1, n) if lines[i].any() and np.array_equal(lines[i], lines[j])}
    pairs, containment = [], []
    for s in range(n):
        n_s = int(lines[s].sum())
        if n_s == 0 or n_s < min_rows:
            continue
        for p in range(n):
            if p == s or (min(s, p), max(s, p)) in dup:
                continue
            shared = int((lines[s] & lines[p]).sum())
            if shared / n_s >= threshold and int(lines[p].sum()) > shared:
                pairs.append((s, p))
                containment.append(shared / n_s)
    as_rows = lambda rows: np.array(rows, dtype=np.int64).reshape(-1, 2)  # noqa: E731
    return as_rows(pairs), np.array(containment), as_rows(sorted(dup))


def absent_values(rng, size):
    return rng.choice([0.0, -1.0, -0.5, NAN, INF, -INF], size=size)


def planted_table(rng, n_lines=300):
    """Random sparse codes with nesting, near-nesting and duplicates planted in."""
    present = rng.random((n_lines, 14)) < rng.uniform(0.02, 0.3, size=14)
    present[:, 3] = present[:, 0] & (rng.random(n_lines) < 0.7)  # 3 nested in 0
    present[:, 4] = present[:, 1]  # 4 duplicates 1 ...
    present[:, 9] = present[:, 1]  # ... and so does 9
    present[:, 5] = False
    present[:40, 5] = True  # 5 on 40 lines, 38 of them with 6
    present[:, 6] = rng.random(n_lines) < 0.2
    present[:38, 6] = True
    present[38:40, 6] = False
    present[:, 7] = False  # never present, like 8 and 12
    present[:, 8] = False
    present[:, 12] = False
    present[:, 13] = present[:, 2] | present[:, 10]  # 2 and 10 nested in 13
    values = np.where(present, rng.choice([1.0, 2.0, 2.5, 7.0, 5e-324], size=present.shape), 0.0)
    return np.where(present, values, absent_values(rng, present.shape))


@pytest.mark.parametrize("threshold", [0.5, 0.9, 0.95, 1.0])
@pytest.mark.parametrize("min_rows", [0, 1, 5, 40, 41])
def test_nesting_candidates_matches_presence_oracle(rng, threshold, min_rows):
    codes = planted_table(rng)
    r = nesting.nesting_candidates(codes, threshold, min_rows)
    P = (np.isfinite(codes) & (codes > 0)).astype(np.int64)
    np.testing.assert_array_equal(r.cooccurrence, P.T @ P)
    pairs, containment, duplicates = reference(codes, threshold, min_rows)
    np.testing.assert_array_equal(r.pairs, pairs)
    np.testing.assert_array_equal(r.containment, containment)
    np.testing.assert_array_equal(r.duplicates, duplicates)


# Sparse and dense blocks are counted in different ways, and tables of more than 64
# codes or with a partial last block of lines take other paths through the counts.
@pytest.mark.parametrize(
    ("n_lines", "n_codes", "density"),
    [
        (4099, 40, 0.01),
        (4099, 40, 0.1),
        (4099, 40, 0.6),
        (9000, 63, 0.3),
        (300, 64, 0.05),
        (700, 65, 0.5),
        (130, 130, 0.02),
        (5000, 130, 0.25),
        (65, 7, 1.0),
        (64, 3, 0.9),
    ],
)
def test_cooccurrence_counts_at_any_density(rng, n_lines, n_codes, density):
    present = rng.random((n_lines, n_codes)) < rng.uniform(0.5, 1.5, size=n_codes) * density
    present[:, -1] = present[:, 0]  # a duplicate pair whatever the density
    codes = np.where(present, rng.choice([1.0, 3.0, 5e-324], size=present.shape), absent_values(rng, present.shape))
    r = nesting.nesting_candidates(codes, 0.9, 1)
    P = present.astype(np.int64)
    np.testing.assert_array_equal(r.cooccurrence, P.T @ P)
    pairs, containment, duplicates = reference(codes, 0.9, 1)
    np.testing.assert_array_equal(r.pairs, pairs)
    np.testing.assert_array_equal(r.containment, containment)
    np.testing.assert_array_equal(r.duplicates, duplicates)


def test_nesting_candidates_planted_rows(rng):
    r = nesting.nesting_candidates(planted_table(rng), 0.95, 5)
    pairs = {tuple(p) for p in r.pairs.tolist()}
    assert {(3, 0), (5, 6), (2, 13), (10, 13)} <= pairs
    assert [list(d) for d in r.duplicates] == [[1, 4], [1, 9], [4, 9]]
    assert r.containment[r.pairs.tolist().index([5, 6])] == 0.95
    assert not any({7, 8, 12} & set(p) for p in pairs)
    assert not any({(1, 4), (4, 1), (1, 9), (9, 4)} & pairs)


# --- worked examples and edge cases -------------------------------------------------

# A on lines 0, 1, 2, 3, 5; B on 0, 1, 3, 5; C on 3, 4.
WORKED = table(6, [[0, 1, 2, 3, 5], [0, 1, 3, 5], [3, 4]])


def test_nesting_candidates_worked_example():
    r = nesting.nesting_candidates(WORKED, min_rows=2)
    np.testing.assert_array_equal(r.cooccurrence, [[5, 4, 1], [4, 4, 1], [1, 1, 2]])
    np.testing.assert_array_equal(r.pairs, [[1, 0]])
    np.testing.assert_array_equal(r.containment, [1.0])
    assert r.duplicates.shape == (0, 2)
    assert repr(r) == "<NestingCandidatesResult pairs=1 duplicates=0>"
    assert nesting.nesting_candidates(WORKED).pairs.shape == (0, 2)  # only A has 5 lines


EXAMPLES = [
    # (columns of a 0/1 table, n_lines, kwargs, pairs, containment)
    # 19 / 20 is 0.95 in float64; the parent (21 lines) does not nest in the sub.
    pytest.param([range(20), [*range(19), 20, 21]], 22, {}, [[0, 1]], [0.95], id="19-of-20"),
    pytest.param([range(20), [*range(18), 20, 21, 22]], 23, {}, [], [], id="18-of-20"),
    pytest.param(
        [range(100), [*range(4, 100), 100, 101, 102, 103]],
        104,
        {},
        [[0, 1], [1, 0]],
        [0.96, 0.96],
        id="both-directions",
    ),
    pytest.param(
        [range(100), [*range(96), 100, 101, 102]],
        103,
        {},
        [[0, 1], [1, 0]],
        [0.96, 96 / 99],
        id="parent-on-fewer-lines",
    ),
    pytest.param([range(10), range(12)], 12, {"threshold": 1.0}, [[0, 1]], [1.0], id="threshold-one"),
    pytest.param([[*range(9), 11], range(11)], 12, {"threshold": 1.0}, [], [], id="threshold-one-strict"),
    pytest.param([range(5), range(6)], 6, {"min_rows": 6}, [], [], id="sub-below-min-rows"),
    pytest.param([range(5), range(6)], 6, {"min_rows": 5}, [[0, 1]], [1.0], id="sub-at-min-rows"),
]


@pytest.mark.parametrize(("columns", "n_lines", "kwargs", "pairs", "containment"), EXAMPLES)
def test_nesting_candidates_examples(columns, n_lines, kwargs, pairs, containment):
    r = nesting.nesting_candidates(table(n_lines, columns), **kwargs)
    np.testing.assert_array_equal(r.pairs, np.array(pairs, dtype=np.int64).reshape(-1, 2))
    np.testing.assert_array_equal(r.containment, containment)


def test_nesting_candidates_parent_only_on_shared_lines_is_duplicate():
    # Every line of the sub carries the parent and the parent has no other
    # line: a duplicate, never a nesting pair, whatever the threshold.
    codes = table(10, [range(6), range(6), [0, 1, 2]])
    r = nesting.nesting_candidates(codes, 0.1, 0)
    np.testing.assert_array_equal(r.duplicates, [[0, 1]])
    np.testing.assert_array_equal(r.pairs, [[2, 0], [2, 1]])  # the 3-line code still nests


PRESENCE = [
    # (second column, duplicate of column 0?)
    ([2.5, 1.0, 0.0, 7.0, 0.0], True),
    ([5e-324, 3.0, -2.0, 1.0, NAN], True),
    ([1.0, 1.0, 0.0, INF, 0.0], False),
    ([1.0, 1.0, 0.0, 1.0, 1.0], False),
]


@pytest.mark.parametrize(("second", "duplicate"), PRESENCE)
def test_presence_is_finite_and_positive(second, duplicate):
    codes = np.column_stack([[1.0, 1.0, 0.0, 1.0, 0.0], second])
    r = nesting.nesting_candidates(codes, min_rows=0)
    assert (r.duplicates.tolist() == [[0, 1]]) is duplicate


@pytest.mark.parametrize("absent", [NAN, INF, -INF, 0.0, -3.0], ids=["nan", "inf", "-inf", "zero", "negative"])
def test_never_present_columns_take_no_part(absent):
    codes = np.column_stack([np.ones(6), np.full(6, absent), np.full(6, absent), [1, 1, 0, 0, 0, 0]])
    r = nesting.nesting_candidates(codes, 0.5, 0)
    np.testing.assert_array_equal(np.diag(r.cooccurrence), [6, 0, 0, 2])
    np.testing.assert_array_equal(r.pairs, [[3, 0]])
    assert r.duplicates.shape == (0, 2)


def test_min_rows_zero_is_min_rows_one(rng):
    codes = planted_table(rng)
    for threshold in (0.3, 0.95):
        a = nesting.nesting_candidates(codes, threshold, 0)
        b = nesting.nesting_candidates(codes, threshold, 1)
        np.testing.assert_array_equal(a.pairs, b.pairs)
        np.testing.assert_array_equal(a.containment, b.containment)


@pytest.mark.parametrize(("shape", "co_shape"), [((0, 3), (3, 3)), ((5, 0), (0, 0)), ((0, 0), (0, 0))])
def test_empty_tables(shape, co_shape):
    r = nesting.nesting_candidates(np.zeros(shape))
    np.testing.assert_array_equal(r.cooccurrence, np.zeros(co_shape, dtype=np.int64))
    assert r.pairs.shape == (0, 2) and r.duplicates.shape == (0, 2)
    assert r.containment.shape == (0,)
    assert repr(r) == "<NestingCandidatesResult pairs=0 duplicates=0>"


# --- errors -----------------------------------------------------------------------

THRESHOLD_MESSAGE = "nesting_candidates: threshold must be in (0, 1]"
MIN_ROWS_MESSAGE = "nesting_candidates: min_rows must be >= 0"


@pytest.mark.parametrize(
    ("threshold", "min_rows", "message"),
    [
        (0.0, 5, THRESHOLD_MESSAGE),
        (-0.5, 5, THRESHOLD_MESSAGE),
        (1.5, 5, THRESHOLD_MESSAGE),
        (1.0000000000000002, 5, THRESHOLD_MESSAGE),
        (NAN, 5, THRESHOLD_MESSAGE),
        (-INF, 5, THRESHOLD_MESSAGE),
        (2.0, -1, THRESHOLD_MESSAGE),  # threshold is checked first
        (0.95, -1, MIN_ROWS_MESSAGE),
        (0.95, -(2**31), MIN_ROWS_MESSAGE),
    ],
)
def test_nesting_candidates_refuses_bad_values(threshold, min_rows, message):
    with pytest.raises(ValueError) as info:  # noqa: PT011 (the whole message is compared below)
        nesting.nesting_candidates(WORKED, threshold, min_rows)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"threshold": "0.9"},
        {"min_rows": 2.0},
        {"min_rows": 2**31},
        {"codes": WORKED[:, 0]},
        {"codes": WORKED.tolist()},
        {"codes": None},
    ],
)
def test_nesting_candidates_refused_arguments(kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nesting.nesting_candidates(**{"codes": WORKED, **kwargs})


def test_input_forms_and_no_aliasing():
    codes = WORKED.astype(np.int64)
    before = codes.copy()
    expected = nesting.nesting_candidates(WORKED, 0.8, 2)
    for form in (codes, np.asfortranarray(WORKED), WORKED.astype(bool), WORKED.T.copy().T):
        got = nesting.nesting_candidates(form, 0.8, 2)
        np.testing.assert_array_equal(got.cooccurrence, expected.cooccurrence)
        np.testing.assert_array_equal(got.pairs, expected.pairs)
    np.testing.assert_array_equal(codes, before)


# --- the result class ----------------------------------------------------------------


def test_result_arrays():
    r = nesting.nesting_candidates(table(8, [range(6), range(6), range(7), [0]]), 0.9, 1)
    for name, dtype, ndim in [
        ("cooccurrence", np.int64, 2),
        ("pairs", np.int64, 2),
        ("containment", np.float64, 1),
        ("duplicates", np.int64, 2),
    ]:
        a = getattr(r, name)
        assert isinstance(a, np.ndarray) and a.dtype == dtype and a.ndim == ndim
        assert a.flags.c_contiguous and a.flags.writeable
    arrays = [r.cooccurrence, r.pairs, r.containment, r.duplicates]
    assert not any(np.shares_memory(a, b) for i, a in enumerate(arrays) for b in arrays[i + 1 :])
    assert repr(r) == "<NestingCandidatesResult pairs=5 duplicates=1>"


def test_result_properties_are_the_stored_objects():
    r = nesting.nesting_candidates(WORKED, min_rows=2)
    assert r.pairs is r.pairs and r.cooccurrence is r.cooccurrence
    r.pairs[0, 0] = 7
    assert r.pairs[0, 0] == 7
    kept = r.containment
    del r
    assert kept.tolist() == [1.0]  # arrays outlive their result


@pytest.mark.parametrize("name", ["cooccurrence", "pairs", "containment", "duplicates"])
def test_result_properties_are_read_only(name):
    r = nesting.nesting_candidates(WORKED)
    with pytest.raises(AttributeError, match=name):
        setattr(r, name, np.zeros(1))
    with pytest.raises(AttributeError):
        delattr(r, name)


def test_result_has_no_constructor():
    with pytest.raises(TypeError):
        Result()


def test_registration_and_docstrings():
    assert [k for k in vars(nesting) if not k.startswith("__")] == [
        "NestingCandidatesResult",
        "nesting_candidates",
    ]
    assert Result.__doc__ == (
        "Nested-code candidates returned by nesting_candidates().\n"
        "\n"
        "Attributes\n"
        "----------\n"
        "cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,\n"
        "               (i, j) = lines with both\n"
        "pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent\n"
        "containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
        "duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested"
    )
    assert [k for k in vars(Result) if not k.startswith("_")] == [
        "cooccurrence",
        "pairs",
        "containment",
        "duplicates",
    ]
    assert Result.pairs.fget.__nb_signature__[0][0].endswith("(self) -> object")
    assert Result.__repr__.__nb_signature__[0][0] == "def __repr__(self) -> str"
    assert nesting.nesting_candidates.__doc__ == (
        "nesting_candidates(codes: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], "
        "threshold: float = 0.95, min_rows: int = 5) -> _tolva.nesting.NestingCandidatesResult\n"
        "\n"
        "Pairs of codes where one is (nearly) always coded with another.\n"
        "\n"
        "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
        "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
        "at least `threshold` of them also carry the parent, and the parent occurs\n"
        "on more lines than the two share. Codes with identical presence are\n"
        "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
        "signal is shared by every model; codebook and name signals are the caller's.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "codes     : ndarray (lines × codes)  — 0/1 or counts\n"
        "threshold : float in (0, 1], default 0.95\n"
        "min_rows  : int, default 5\n"
        "\n"
        "Returns NestingCandidatesResult."
    )
