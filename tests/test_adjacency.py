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
    # bool is an int subclass: True is 1 and False is 0, told apart where
    # 0 and 1 give different counts
    (adj.n_connections, (True, True), 1),
    (adj.n_connections, (False, True), 0),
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


# --- network conversions --------------------------------------------------------

X3 = np.arange(1.0, 10.0).reshape(3, 3)  # [[a, b, c], [d, e, f], [g, h, i]] = 1..9

CONVERSIONS = [
    # (function, args, kwargs, expected)
    (adj.code_connections, ([2.0, 3.0, 5.0],), {}, [6, 10, 15]),
    (adj.code_connections, ([],), {}, []),
    (adj.code_connections, ([7.0],), {}, []),
    (adj.network_to_vector, ([[1, 2], [3, 4]],), {}, [1, 3, 2, 4]),
    (adj.network_to_vector, ([[1, 2], [3, 4]],), {"full": False}, [2]),
    (adj.network_to_vector, ([[1, 2], [3, 4]],), {"full": False, "diagonal": True}, [1, 2, 4]),
    (adj.network_to_vector, (X3,), {"full": False}, [2, 3, 6]),
    (adj.network_to_vector, (X3,), {"full": False, "diagonal": True}, [1, 2, 5, 3, 6, 9]),
    (adj.network_to_vector, ([[1, 2, 3], [4, 5, 6]],), {"full": False, "diagonal": True}, [1, 2, 5, 3, 6]),
    (adj.network_to_vector, ([[1], [2], [3]],), {"full": False, "diagonal": True}, [1]),
    (adj.network_to_vector, ([[1, 2, 3], [4, 5, 6]],), {}, [1, 4, 2, 5, 3, 6]),
    (adj.network_to_vector, ([[7]],), {}, [7]),
    (adj.network_to_vector, ([[7]],), {"full": False, "diagonal": True}, [7]),
    (adj.network_to_vector, (np.zeros((0, 3)),), {"full": False, "diagonal": True}, []),
    (adj.fold_directed_network, ([1, 2, 3, 4],), {}, [5]),
    (adj.fold_directed_network, ([1, 2, 3, 4],), {"diagonal": True}, [1, 5, 4]),
    (adj.fold_directed_network, ([1, 2, 3],), {}, [5]),  # n = 2, the missing cell is 0
    (adj.fold_directed_network, ([1, 2, 3],), {"diagonal": True}, [1, 5, 0]),
    (adj.fold_directed_network, ([1, 2, 3, 4, 5],), {}, [5]),  # the first four are used
    (adj.fold_directed_network, ([],), {"diagonal": True}, []),
    (adj.fold_directed_network, ([9],), {"diagonal": True}, [9]),
    (adj.fold_directed_network, ([9, 8],), {"diagonal": True}, [9]),
    (adj.code_connections, ([np.nan, 1.0, np.inf],), {}, [np.nan, np.nan, np.inf]),
]


@pytest.mark.parametrize(("fn", "args", "kwargs", "expected"), CONVERSIONS)
def test_conversion_worked_examples(fn, args, kwargs, expected):
    ndim = 2 if fn is adj.network_to_vector else 1
    arg = np.asarray(args[0], dtype=float).reshape((-1,) if ndim == 1 else np.shape(args[0]))
    got = fn(arg, **kwargs)
    assert got.dtype == np.float64 and got.ndim == 1
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=float))


CONVERSION_ERRORS = [
    # (call, exception, message)
    (lambda: adj.fold_directed_network(np.zeros(0)), IndexError, "trimatu_ind(): requested diagonal is out of bounds"),
    (lambda: adj.fold_directed_network(np.ones(2)), IndexError, "trimatu_ind(): requested diagonal is out of bounds"),
    (lambda: adj.network_to_vector(np.ones((2, 3)), full=False), RuntimeError, "trimatu(): given matrix must be square sized"),
    (lambda: adj.network_to_vector(np.ones((1, 1)), full=False), IndexError, "trimatu(): requested diagonal is out of bounds"),
    (lambda: adj.network_to_vector(np.ones((0, 0)), full=False), IndexError, "trimatu(): requested diagonal is out of bounds"),
    (lambda: adj.network_to_vector(np.ones((0, 2)), full=False), RuntimeError, "trimatu(): given matrix must be square sized"),
]


@pytest.mark.parametrize(("call", "exc", "message"), CONVERSION_ERRORS)
def test_conversion_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("n", [2, 3, 7, 20])
def test_fold_of_flattened_matrix_is_upper_triangle_of_symmetrised(rng, n):
    x = rng.normal(size=(n, n))
    sym = x + x.T
    flat = adj.network_to_vector(x)
    np.testing.assert_array_equal(flat, x.ravel(order="F"))
    rows, cols = adj.connection_indices(n)
    np.testing.assert_array_equal(adj.fold_directed_network(flat), sym[rows, cols])
    np.fill_diagonal(sym, np.diag(x))
    rows, cols = adj.connection_indices(n, diagonal=True)
    np.testing.assert_array_equal(adj.fold_directed_network(flat, diagonal=True), sym[rows, cols])


@pytest.mark.parametrize("n", [0, 1, 2, 9])
def test_code_connections_is_outer_product_at_the_positions(rng, n):
    v = rng.normal(size=n)
    rows, cols = adj.connection_indices(n)
    np.testing.assert_array_equal(adj.code_connections(v), v[cols] * v[rows])


@pytest.mark.parametrize("shape", [(4, 4), (3, 6), (6, 3)])
def test_network_to_vector_upper_triangle_against_numpy_mask(rng, shape):
    x = rng.normal(size=shape)
    mask = np.triu(np.ones(shape, dtype=bool))
    np.testing.assert_array_equal(
        adj.network_to_vector(x, full=False, diagonal=True), x.T[mask.T]  # column-major walk
    )


@pytest.mark.parametrize("shape", [(130, 130), (67, 131), (131, 67), (1, 200), (200, 1), (5, 9)])
def test_network_to_vector_large_and_uneven_shapes_against_numpy(rng, shape):
    x = rng.normal(size=shape)
    x[rng.random(shape) < 0.1] = np.nan
    np.testing.assert_array_equal(adj.network_to_vector(x), x.ravel(order="F"))
    mask = np.triu(np.ones(shape, dtype=bool))
    np.testing.assert_array_equal(adj.network_to_vector(x, full=False, diagonal=True), x.T[mask.T])
    if shape[0] == shape[1]:
        mask = np.triu(np.ones(shape, dtype=bool), 1)
        np.testing.assert_array_equal(adj.network_to_vector(x, full=False), x.T[mask.T])


@pytest.mark.parametrize("extra", [0, -3, 5], ids=["square", "short", "long"])
def test_fold_directed_network_large_against_numpy(rng, extra):
    n = 131
    v = rng.integers(-4, 5, size=n * n + extra).astype(float)
    v[rng.random(v.size) < 0.05] = rng.choice([np.nan, np.inf, 0.5])
    cells = np.zeros(n * n)
    cells[: min(v.size, n * n)] = v[: n * n]
    x = cells.reshape(n, n, order="F")
    for diagonal in (False, True):
        rows, cols = adj.connection_indices(n, diagonal=diagonal)
        expected = x[rows, cols] + x[cols, rows]
        if diagonal:
            expected[rows == cols] = np.diag(x)
        np.testing.assert_array_equal(adj.fold_directed_network(v, diagonal), expected)


def test_code_connections_large_against_numpy(rng):
    v = rng.normal(size=301)
    rows, cols = adj.connection_indices(301)
    np.testing.assert_array_equal(adj.code_connections(v), v[cols] * v[rows])


# --- connection names -----------------------------------------------------------

NAMES = [
    # (names, diagonal, expected)
    (["X", "Y", "Z"], False, ["X & Y", "X & Z", "Y & Z"]),
    (["X", "Y", "Z"], True, ["X & X", "X & Y", "Y & Y", "X & Z", "Y & Z", "Z & Z"]),
    (["A", "B", "C", "D"], False, ["A & B", "A & C", "B & C", "A & D", "B & D", "C & D"]),
    ([], False, []),
    ([], True, []),
    (["X"], False, []),
    (["X"], True, ["X & X"]),
    (["a b", ""], False, ["a b & "]),
    (["é", "ß"], False, ["é & ß"]),
    (("X", "Y"), False, ["X & Y"]),  # any sequence, not only lists
    (["日本", "x & y"], True, ["日本 & 日本", "日本 & x & y", "x & y & x & y"]),
]


@pytest.mark.parametrize(("names", "diagonal", "expected"), NAMES)
def test_connection_names_worked_examples(names, diagonal, expected):
    got = adj.connection_names(names, diagonal=diagonal)
    assert type(got) is list
    assert got == expected


@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_names_line_up_with_connection_indices(diagonal):
    names = [f"c{i}" for i in range(8)]
    rows, cols = adj.connection_indices(len(names), diagonal=diagonal)
    expected = [f"{names[r]} & {names[c]}" for r, c in zip(rows, cols, strict=True)]
    assert adj.connection_names(names, diagonal) == expected


@pytest.mark.parametrize("bad", ["XY", b"XY", ["X", 1], ["X", None], None], ids=["str", "bytes", "int", "none-elem", "none"])
def test_connection_names_refusals(bad):
    with pytest.raises(TypeError):
        adj.connection_names(bad)


def test_connection_names_mixed_scripts_against_python():
    names = [f"c{i}" if i % 3 else f"кóд{i}" for i in range(40)] + ["", "a & b"]
    for diagonal in (False, True):
        expected = [f"{names[r]} & {names[c]}" for c in range(len(names))
                    for r in range(c + 1 if diagonal else c)]
        assert adj.connection_names(names, diagonal) == expected
