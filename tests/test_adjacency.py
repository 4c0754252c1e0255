import numpy as np
import pytest

from _tolva import adjacency as adj

# --- pair counts ----------------------------------------------------------------

PAIR_COUNTS = [
    # (function, args, expected)
    (adj.choose_two, (0,), 0),
    (adj.choose_two, (1,), 0),
    (adj.choose_two, (2,), 1),
    (adj.choose_two, (5,), 10),
    (adj.choose_two, (-3,), 6),  # the formula as it stands
    (adj.choose_two, (65536,), 2147450880),  # exact past the 32-bit product
    (adj.n_connections, (3,), 3),
    (adj.n_connections, (3, True), 6),
    (adj.n_connections, (1,), 0),
    (adj.n_connections, (1, True), 1),
    (adj.n_connections, (0, True), 0),
    (adj.n_connections, (-1, True), 0),
    (adj.choose_two, (True,), 0),  # bool is an int subclass: True is 1
    (adj.choose_two, (np.int64(4),), 6),  # __index__
]


@pytest.mark.parametrize(("fn", "args", "expected"), PAIR_COUNTS)
def test_pair_counts(fn, args, expected):
    got = fn(*args)
    assert type(got) is int
    assert got == expected


@pytest.mark.parametrize("n", [0, 1, 2, 10, 1000, 46341, 65536])
@pytest.mark.parametrize("diagonal", [False, True])
def test_n_connections_matches_math_comb(n, diagonal):
    from math import comb

    expected = comb(n + 1, 2) if diagonal else comb(n, 2)
    if expected > 2**31 - 1:
        with pytest.raises(OverflowError, match=r"^n_connections: .*n = 65536"):
            adj.n_connections(n, diagonal)
    else:
        assert adj.n_connections(n, diagonal) == expected


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: adj.choose_two(65537), "choose_two: the pair count for n = 65537 does not fit"),
        (lambda: adj.choose_two(-65536), "choose_two: the pair count for n = -65536 does not fit"),
        (lambda: adj.connection_indices(70000), "connection_indices: the pair count for n = 70000"),
    ],
)
def test_pair_count_overflow_is_refused(call, message):
    with pytest.raises(OverflowError, match=f"^{message}"):
        call()


@pytest.mark.parametrize(
    "bad", [1.0, 2**31, -(2**31) - 1, "3", None], ids=["float", "big", "small", "str", "none"]
)
def test_integer_parameter_refusals(bad):
    with pytest.raises(TypeError):
        adj.choose_two(bad)


@pytest.mark.parametrize("bad", [1, 0, None, np.bool_(True)], ids=["1", "0", "none", "np.bool_"])
def test_flag_parameter_takes_only_true_and_false(bad):
    with pytest.raises(TypeError):
        adj.n_connections(3, bad)


# --- connection_indices -----------------------------------------------------------

INDICES = [
    # (kwargs, expected)
    ({"len": 3}, [[0, 0, 1], [1, 2, 2]]),
    ({"len": 3, "diagonal": True}, [[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]]),
    ({"len": 3, "row": 0}, [[0, 0, 1]]),
    ({"len": 3, "row": 1}, [[1, 2, 2]]),
    ({"len": 1, "diagonal": True}, [[0], [0]]),
    ({"len": 4, "row": 1, "diagonal": True}, [[0, 1, 1, 2, 2, 2, 3, 3, 3, 3]]),
]


@pytest.mark.parametrize(("kwargs", "expected"), INDICES)
def test_connection_indices_worked_examples(kwargs, expected):
    got = adj.connection_indices(**kwargs)
    assert got.dtype == np.int64
    assert got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.int64))


@pytest.mark.parametrize(
    ("args", "shape"),
    [((0,), (2, 0)), ((1,), (2, 0)), ((0, 1), (1, 0)), ((0, -1, True), (2, 0))],
)
def test_connection_indices_empty_shapes(args, shape):
    assert adj.connection_indices(*args).shape == shape


@pytest.mark.parametrize("n", [0, 1, 2, 5, 17])
@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_indices_is_column_major_upper_triangle(n, diagonal):
    # Oracle: walk a Fortran-ordered matrix of position numbers and keep the
    # upper triangle, which is the order the module promises.
    mask = np.triu(np.ones((n, n), dtype=bool), k=0 if diagonal else 1)
    rows, cols = np.nonzero(mask.T)  # row-major walk of the transpose = column-major walk
    expected = np.vstack([cols, rows])
    got = adj.connection_indices(n, diagonal=diagonal)
    np.testing.assert_array_equal(got, expected)
    assert got.shape[1] == adj.n_connections(n, diagonal)


def test_connection_indices_positional_and_keyword_mixed():
    np.testing.assert_array_equal(
        adj.connection_indices(3, diagonal=True), adj.connection_indices(len=3, row=-1, diagonal=True)
    )


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"len": -3}, "connection_indices: len must be non-negative, got -3"),
        ({"len": 3, "row": 2}, "connection_indices: row must be -1, 0 or 1, got 2"),
        ({"len": 3, "row": -2}, "connection_indices: row must be -1, 0 or 1, got -2"),
    ],
)
def test_connection_indices_refuses_meaningless_arguments(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        adj.connection_indices(**kwargs)


def test_connection_indices_results_are_independent():
    a = adj.connection_indices(4)
    b = adj.connection_indices(4)
    a[:] = -1
    assert not np.shares_memory(a, b)
    np.testing.assert_array_equal(b, adj.connection_indices(4))
