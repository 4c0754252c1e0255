"""What crosses the boundary: argument kinds, array conversions, ownership."""

import sys
import tracemalloc

import numpy as np
import pytest

from _tolva import adjacency as adj
from _tolva import normalization as norm

BASE = np.arange(12.0).reshape(3, 4) - 5.0


def _variants():
    # Each is a different array object holding the values of BASE.
    yield "c-float64", BASE.copy()
    yield "int64", BASE.astype(np.int64)
    yield "int8", BASE.astype(np.int8)
    yield "float32", BASE.astype(np.float32)
    yield "fortran", np.asfortranarray(BASE)
    yield "transposed-view", np.ascontiguousarray(BASE.T).T
    yield "strided-slice", np.repeat(BASE, 2, axis=1)[:, ::2]
    yield "memoryview", memoryview(BASE.copy())


VARIANTS = list(_variants())


@pytest.mark.parametrize(("kind", "arr"), VARIANTS, ids=[k for k, _ in VARIANTS])
@pytest.mark.parametrize(
    "fn",
    [norm.normalize_networks, norm.scale_networks, adj.network_to_vector],
    ids=["normalize", "scale", "to_vector"],
)
def test_any_real_array_converts_like_c_float64(kind, arr, fn):
    before = np.array(arr, copy=True)
    got = fn(arr)
    np.testing.assert_array_equal(got, fn(BASE.copy()))
    np.testing.assert_array_equal(np.asarray(arr), before)  # caller's array untouched


def _float64_layouts(a):
    big = np.zeros((2 * a.shape[0], 3 * a.shape[1]))
    big[::2, ::3] = a
    yield "fortran", np.asfortranarray(a)
    yield "strided-slice", big[::2, ::3]
    yield "reversed", a[::-1, ::-1]
    yield "transposed-view", np.ascontiguousarray(a.T).T


LAYOUTS = list(_float64_layouts(np.random.default_rng(5).normal(size=(400, 300))))


@pytest.mark.parametrize(("kind", "arr"), LAYOUTS, ids=[k for k, _ in LAYOUTS])
def test_float64_arrays_of_any_layout_are_read_in_place(kind, arr):
    # A conversion at the boundary would make a NumPy copy of the argument,
    # which tracemalloc sees (the library's own work space it does not).
    from _tolva import modeling

    for fn in (modeling.mean_ci, norm.normalize_networks, adj.network_to_vector):
        tracemalloc.start()
        try:
            got = fn(arr)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert peak < arr.nbytes // 4, f"{fn.__name__}: {peak} bytes allocated by NumPy"
        np.testing.assert_array_equal(got, fn(np.ascontiguousarray(arr)))


def test_bool_array_converts_to_zeros_and_ones():
    b = np.array([[True, False], [True, True]])
    np.testing.assert_array_equal(adj.network_to_vector(b), [1.0, 1.0, 0.0, 1.0])


@pytest.mark.parametrize(
    "bad",
    [
        [[1.0, 2.0], [3.0, 4.0]],  # a list
        (1.0, 2.0),  # a tuple
        np.ones((2, 2), dtype=complex),
        np.ones((2, 2, 2)),
        np.ones(3),  # 1-D where 2-D is expected
        None,
        3.0,
    ],
    ids=["list", "tuple", "complex", "3-D", "1-D", "None", "scalar"],
)
def test_refused_2d_arguments(bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        norm.normalize_networks(bad)


def test_read_only_array_is_refused_not_copied():
    ro = BASE.copy()
    ro.flags.writeable = False
    with pytest.raises(TypeError):
        norm.normalize_networks(ro)
    with pytest.raises(TypeError):
        adj.code_connections(ro[0])


def test_asarray_of_a_list_is_accepted():
    np.testing.assert_array_equal(adj.code_connections(np.asarray([2, 3, 5])), [6, 10, 15])


def test_outputs_are_fresh_writable_and_independent():
    m = BASE.copy()
    a = norm.scale_networks(m)
    b = norm.scale_networks(m)
    assert a.flags.writeable and a.flags.c_contiguous and a.flags.owndata is False
    assert not np.shares_memory(a, m) and not np.shares_memory(a, b)
    a[:] = 123.0
    np.testing.assert_array_equal(b, norm.scale_networks(m))
    np.testing.assert_array_equal(m, BASE)


@pytest.mark.parametrize("shape", [(1, 5), (5, 1), (2, 3), (0, 4), (4, 0)])
def test_output_matrix_keeps_rows_and_columns(rng, shape):
    m = rng.normal(size=shape)
    got = norm.scale_networks(m)
    assert got.shape == shape
    np.testing.assert_allclose(got * (np.linalg.norm(m, axis=1).max() if m.size else 1), m, rtol=1e-14)


@pytest.mark.parametrize("shape", [(0,), (0, 3), (3, 0)])
def test_empty_arrays_are_accepted(shape):
    x = np.zeros(shape)
    if x.ndim == 1:
        assert adj.code_connections(x).shape == (0,)
    else:
        assert adj.network_to_vector(x).shape == (0,)
        assert norm.normalize_networks(x).shape == shape


def test_inputs_are_not_kept():
    m = BASE.copy()
    before = sys.getrefcount(m)
    for _ in range(100):
        norm.normalize_networks(m)
        adj.network_to_vector(m, False, True)
    assert sys.getrefcount(m) == before


INTEGER_ARGS = [
    # (value, accepted-as) for an integer parameter; None means refused
    (True, 1),
    (False, 0),
    (np.int32(3), 3),
    (np.uint8(4), 4),
    (2**31 - 1, None),  # accepted by the parameter; the pair count then overflows
    (1.0, None),
    (np.float64(3.0), None),
    (np.float32(3.0), None),
    ("3", None),
    (2**31, None),
    (-(2**31) - 1, None),
]


@pytest.mark.parametrize(("value", "as_int"), INTEGER_ARGS, ids=[repr(v) for v, _ in INTEGER_ARGS])
def test_integer_parameter_conversions(value, as_int):
    # With the diagonal the counts of 0, 1, 3 and 4 all differ (0, 1, 6, 10),
    # so a value taken as the wrong integer shows.
    if as_int is not None:
        assert adj.n_connections(value, True) == adj.n_connections(as_int, True)
    elif value == 2**31 - 1:
        with pytest.raises(OverflowError):
            adj.n_connections(value, True)
    else:
        with pytest.raises(TypeError):
            adj.n_connections(value, True)


VECTOR_VARIANTS = [
    ("strided", np.arange(12.0)[::3]),
    ("int32", np.arange(0, 12, 3, dtype=np.int32)),
    ("bool", np.array([True, False, True, True])),
    ("reversed", np.arange(12.0)[::-3][::-1]),
]


@pytest.mark.parametrize(("kind", "v"), VECTOR_VARIANTS, ids=[k for k, _ in VECTOR_VARIANTS])
def test_any_real_vector_converts_like_c_float64(kind, v):
    before = v.copy()
    expected = np.ascontiguousarray(v, dtype=np.float64)
    np.testing.assert_array_equal(adj.code_connections(v), adj.code_connections(expected))
    np.testing.assert_array_equal(v, before)


REAL_ARGS = [
    # (value, accepted-as) for a real parameter; None means refused
    (1, 1.0),
    (np.float32(0.5), 0.5),
    (np.int64(1), 1.0),
    (True, 1.0),
    ("0.9", None),
    (10**400, None),  # too large for a double
    (None, None),
]


@pytest.mark.parametrize(("value", "as_float"), REAL_ARGS, ids=[repr(v)[:12] for v, _ in REAL_ARGS])
def test_real_parameter_conversions(value, as_float):
    from _tolva import modeling

    pts = np.array([[1.0, 2.0], [2.0, 0.0], [4.0, 1.0]])
    if as_float is None:
        with pytest.raises(TypeError):
            modeling.mean_ci(pts, value)
    else:
        np.testing.assert_array_equal(modeling.mean_ci(pts, value), modeling.mean_ci(pts, as_float))


def test_an_array_off_its_alignment_is_read_from_a_copy():
    # Arrays unpickled from a byte stream (a cluster's workers get them so) may
    # start off an 8-byte boundary; reading them in place would be undefined.
    from tolva import _batch

    rng = np.random.default_rng(4)
    values = rng.random((12, 3))
    raw = bytearray(1) + bytearray(values.tobytes())
    odd = np.frombuffer(raw, dtype=np.float64, offset=1).reshape(12, 3)
    assert not odd.flags.aligned
    np.testing.assert_array_equal(norm.normalize_networks(odd), norm.normalize_networks(values))
    offsets = np.array([0, 5, 12], dtype=np.int64)
    means, axes = values.mean(axis=0), rng.random((3, 2))
    want = _batch.unit_states(values, offsets, 0.3, means, axes)
    np.testing.assert_array_equal(_batch.unit_states(odd, offsets, 0.3, means, axes), want)
