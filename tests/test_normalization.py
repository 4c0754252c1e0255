import math

import numpy as np
import pytest

from _tolva.normalization import normalize_networks, scale_networks

nan, inf = np.nan, np.inf
R2 = 1 / np.sqrt(2)

WORKED = [
    # (function, input, expected)
    (normalize_networks, [[3, 4], [0, 0]], [[0.6, 0.8], [0, 0]]),
    (normalize_networks, [[1e200, 1e200]], [[R2, R2]]),  # squares overflow
    (normalize_networks, [[1e-200, 1e-200]], [[R2, R2]]),  # squares underflow
    (normalize_networks, [[nan, 1], [inf, 1], [nan, 0], [2, 0]], [[0, 0], [0, 0], [0, 0], [1, 0]]),
    (normalize_networks, [[-inf, 0]], [[0, 0]]),
    (scale_networks, [[3, 4], [6, 8]], [[0.3, 0.4], [0.6, 0.8]]),
    (scale_networks, [[nan, 1], [3, 4]], [[nan, 0.2], [0.6, 0.8]]),
    (scale_networks, [[inf, 0], [3, 4]], [[inf, 0], [0.6, 0.8]]),
    (scale_networks, [[-inf, 0], [3, 4]], [[-inf, 0], [0.6, 0.8]]),
    (scale_networks, [[0, 0], [0, 0]], [[0, 0], [0, 0]]),
    (scale_networks, [[1e200, 1e200], [1e-200, 0]], [[R2, R2], [1e-200 / (np.sqrt(2) * 1e200), 0]]),
    (scale_networks, [[nan, nan]], [[nan, nan]]),  # no usable norm: unchanged
]


@pytest.mark.parametrize(("fn", "m", "expected"), WORKED)
def test_worked_examples(fn, m, expected):
    got = fn(np.array(m, dtype=float))
    # one ulp-scale tolerance for the rescaled overflow/underflow rows
    np.testing.assert_allclose(got, np.array(expected, dtype=float), rtol=4e-16, atol=0)


@pytest.mark.parametrize("fn", [normalize_networks, scale_networks])
@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_shapes_come_back_unchanged(fn, shape):
    got = fn(np.zeros(shape))
    assert got.shape == shape and got.dtype == np.float64


def test_normalize_against_numpy(rng):
    m = rng.normal(size=(50, 37))
    m[3] = 0.0
    norms = np.linalg.norm(m, axis=1, keepdims=True)
    expected = np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)
    np.testing.assert_allclose(normalize_networks(m), expected, rtol=1e-15, atol=0)
    np.testing.assert_allclose(np.linalg.norm(normalize_networks(m)[4:], axis=1), 1.0, rtol=1e-15)


def test_scale_against_numpy(rng):
    m = rng.exponential(size=(40, 12)) * rng.exponential(size=(40, 1))
    expected = m / np.linalg.norm(m, axis=1).max()
    np.testing.assert_allclose(scale_networks(m), expected, rtol=1e-15, atol=0)


@pytest.mark.parametrize(
    "row",
    [[2.3e-162, 1e-162], [3e-160, 4e-160], [1e-170, 0.0, 5e-171], [1e-200, 1e-154], [1e154, 1e-160]],
    ids=["subnormal-squares", "3-4-tiny", "three", "mixed-tiny", "huge-and-tiny"],
)
def test_rows_whose_squares_are_subnormal_still_get_unit_length(row):
    # math.hypot is exact to rounding at every scale (numpy's norm is not here).
    import math

    m = np.array([row])
    expected = m / math.hypot(*row)
    np.testing.assert_allclose(normalize_networks(m), expected, rtol=4e-16, atol=0)
    np.testing.assert_allclose(scale_networks(m), expected, rtol=4e-16, atol=0)


def test_single_row_functions_agree(rng):
    row = rng.normal(size=(1, 9))
    np.testing.assert_array_equal(normalize_networks(row), scale_networks(row))


def test_division_not_reciprocal_multiplication():
    # 49 / 49 is exactly 1, while 49 * (1/49) is not: the entries must be divided.
    assert 49.0 * (1 / 49.0) != 1.0
    m = np.array([[49.0, 0.0]])
    assert normalize_networks(m)[0, 0] == 1.0
    assert scale_networks(m)[0, 0] == 1.0


def sequential_norm(row):
    """Squares added in column order, as the module adds them."""
    acc = 0.0
    for x in row:
        acc += x * x
    return math.sqrt(acc)


@pytest.mark.parametrize("shape", [(1, 1), (2, 1), (7, 3), (9, 5), (17, 13), (40, 300)])
def test_normalize_and_scale_match_a_sequential_loop(rng, shape):
    # Many rows at a time and rows of any length, to the last bit of a plain loop.
    m = rng.normal(size=shape) * 10.0 ** rng.integers(-3, 4, size=shape)
    m[::5] = 0.0
    norms = np.array([sequential_norm(row) for row in m])
    expected = np.array([row / n if n > 0 else np.zeros_like(row) for row, n in zip(m, norms, strict=True)])
    np.testing.assert_array_equal(normalize_networks(m), expected)
    largest = norms.max()
    np.testing.assert_array_equal(scale_networks(m), m / largest if largest > 0 else m)
