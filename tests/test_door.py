import math

import numpy as np
import pandas as pd
import pytest

from _tolva import door

NAN = np.nan
INF = np.inf


def column(values):
    return np.array(values, dtype=float).reshape(-1, 1)


# --- references ------------------------------------------------------------------


def uses_ids(ids, n_rows):
    return len(ids) > 0 and len(ids) >= n_rows


def lookback_reference(block, lookback_size, aggregate_mean, weighting_linear, ids):
    """Window by window, oldest row first, scanning back for a change of id."""
    n_rows, n_cols = block.shape
    size = max(lookback_size, 1)
    out = np.zeros((n_rows, n_cols))
    for i in range(n_rows):
        s = max(0, i - size + 1)
        if uses_ids(ids, n_rows):
            for j in range(i, s - 1, -1):
                if ids[j] != ids[i]:
                    s = j + 1
                    break
        total = np.zeros(n_cols)
        weight = np.zeros(n_cols)
        with np.errstate(invalid="ignore", divide="ignore"):  # inf - inf, 0 / 0
            for j in range(s, i + 1):
                w = float(j - s + 1) if weighting_linear else 1.0
                ok = ~np.isnan(block[j])
                total[ok] = block[j][ok] * w + total[ok]
                weight[ok] = w + weight[ok]
            if aggregate_mean:
                total = np.where(weight > 0, total / weight, NAN)
        out[i] = total
    return out


def ema_reference(block, a, ids):
    """Scalar loop, one column at a time; `a` is the already clamped weight."""
    n_rows, n_cols = block.shape
    out = np.zeros((n_rows, n_cols))
    restart = [i == 0 or (uses_ids(ids, n_rows) and ids[i] != ids[i - 1]) for i in range(n_rows)]
    with np.errstate(invalid="ignore"):
        for c in range(n_cols):
            for i in range(n_rows):
                x = block[i, c]
                if restart[i]:
                    out[i, c] = x
                    continue
                prev = out[i - 1, c]
                if math.isnan(x):
                    x = prev
                out[i, c] = (1.0 - a) * prev + a * x
    return out


def segment_runs(ids, n_rows):
    """[start, stop) of every segment, by the module's rule."""
    if not uses_ids(ids, n_rows):
        return [(0, n_rows)]
    starts = [0] + [i for i in range(1, n_rows) if ids[i] != ids[i - 1]]
    return list(zip(starts, [*starts[1:], n_rows], strict=True))


def random_block(rng, n_rows, n_cols, nan_share=0.15):
    block = rng.poisson(1.5, size=(n_rows, n_cols)).astype(float)
    block[rng.random(block.shape) < nan_share] = NAN
    return block


def random_ids(rng, kind, n_rows):
    """Few labels drawn at random, so labels recur after other labels."""
    ids = [int(v) for v in rng.integers(0, 3, size=n_rows + 4)]
    return {"none": [], "short": ids[: n_rows - 1], "exact": ids[:n_rows], "long": ids}[kind]


# --- lookback_block ---------------------------------------------------------------

LOOKBACK_EXAMPLES = [
    # one column [1, 2, NaN, 4, 8], lookback_size = 3
    ({}, [1, 3, 3, 6, 12]),
    ({"aggregate_mean": True}, [1, 1.5, 1.5, 3, 6]),
    ({"weighting_linear": True}, [1, 5, 5, 14, 32]),
    ({"weighting_linear": True, "aggregate_mean": True}, [1, 5 / 3, 5 / 3, 3.5, 6.4]),
    ({"segment_ids": [0, 0, 1, 1, 1]}, [1, 3, 0, 4, 12]),
    ({"segment_ids": [0, 0, 1, 1, 1], "aggregate_mean": True}, [1, 1.5, NAN, 4, 6]),
    ({"segment_ids": [0, 0]}, [1, 3, 3, 6, 12]),  # too short: ignored
    ({"segment_ids": [0, 0, 1, 1, 1, 9, 9]}, [1, 3, 0, 4, 12]),  # extra ids ignored
    ({"segment_ids": (0, 0, 1, 1, 1)}, [1, 3, 0, 4, 12]),  # any sequence
    ({"segment_ids": np.array([0, 0, 1, 1, 1])}, [1, 3, 0, 4, 12]),
]


@pytest.mark.parametrize(("kwargs", "expected"), LOOKBACK_EXAMPLES)
def test_lookback_block_worked_examples(kwargs, expected):
    got = door.lookback_block(column([1, 2, NAN, 4, 8]), lookback_size=3, **kwargs)
    assert got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, column(expected))


@pytest.mark.parametrize("lookback_size", [0, 3, 100])
@pytest.mark.parametrize("aggregate_mean", [False, True], ids=["sum", "mean"])
@pytest.mark.parametrize("weighting_linear", [False, True], ids=["equal", "linear"])
@pytest.mark.parametrize("ids_kind", ["none", "short", "exact", "long"])
def test_lookback_block_matches_window_loop(
    rng, lookback_size, aggregate_mean, weighting_linear, ids_kind
):
    block = random_block(rng, 40, 7)
    block[3, 2], block[9, 2], block[10, 5] = INF, -INF, -INF
    ids = random_ids(rng, ids_kind, 40)
    got = door.lookback_block(block, lookback_size, aggregate_mean, weighting_linear, ids)
    expected = lookback_reference(block, lookback_size, aggregate_mean, weighting_linear, ids)
    # The same additions in the same order: equal to the last bit.
    np.testing.assert_array_equal(got, expected)


def test_lookback_block_fractional_values_exact(rng):
    # Non-integer values, where the order of additions shows in the last bits.
    block = rng.normal(size=(60, 9)) * 10.0 ** rng.integers(-8, 8, size=(60, 9))
    ids = [int(v) for v in np.repeat([4, 1, 4, 2], 15)]
    for flags in ((False, False), (True, True)):
        got = door.lookback_block(block, 25, *flags, segment_ids=ids)
        np.testing.assert_array_equal(got, lookback_reference(block, 25, *flags, ids))


@pytest.mark.parametrize("lookback_size", [1, 0, -5, -(2**31)])
def test_lookback_block_single_row_windows(rng, lookback_size):
    block = random_block(rng, 12, 4, nan_share=0.3)
    block[0, 0] = INF
    summed = door.lookback_block(block, lookback_size, weighting_linear=True)
    np.testing.assert_array_equal(summed, np.where(np.isnan(block), 0.0, block))
    np.testing.assert_array_equal(door.lookback_block(block, lookback_size, True), block)


def test_lookback_block_segment_reappearing_id_starts_anew():
    # Rows 0-1, row 2 and row 3 are three segments: row 3 pools alone.
    got = door.lookback_block(column([1, 2, 4, 8]), 10, segment_ids=[5, 5, 7, 5])
    np.testing.assert_array_equal(got, column([1, 3, 4, 8]))


def test_lookback_block_infinities_are_values():
    got = door.lookback_block(column([INF, -INF, 1, 2]), 2)
    np.testing.assert_array_equal(got, column([INF, NAN, -INF, 3]))


def test_lookback_block_window_longer_than_block():
    block = column([1, 2, 3, 4])
    expected = column(np.cumsum([1, 2, 3, 4]))
    np.testing.assert_array_equal(door.lookback_block(block, 2**31 - 1), expected)


# --- ema_block --------------------------------------------------------------------

WORKED = np.array([[1, 10], [2, NAN], [NAN, 30], [4, 40]])

EMA_EXAMPLES = [
    (WORKED, {"alpha": 0.5}, [[1, 10], [1.5, 10], [1.5, 20], [2.75, 30]]),
    (
        WORKED,
        {"alpha": 0.5, "segment_ids": [7, 7, 8, 8]},
        [[1, 10], [1.5, 10], [NAN, 30], [NAN, 35]],
    ),
    (column([1, 2, 4]), {"alpha": 0.5, "segment_ids": [1, 2, 1]}, [[1], [2], [4]]),
    (column([1, 2, 4]), {"alpha": 0.5, "segment_ids": [1, 1]}, [[1], [1.5], [2.75]]),
    (column([1, 2, 4]), {"alpha": 0.5, "segment_ids": [1, 1, 2, 2]}, [[1], [1.5], [4]]),
    (column([NAN, 2, 4]), {"alpha": 0.5}, [[NAN], [NAN], [NAN]]),
    (column([INF, 1]), {"alpha": 1.0}, [[INF], [NAN]]),  # 0 * inf is still added
    (column([3, NAN, 5]), {"alpha": 7.0}, [[3], [3], [5]]),
    (np.array([[NAN, 2.0, -INF]]), {}, [[NAN, 2.0, -INF]]),  # one row: unchanged
]


@pytest.mark.parametrize(("block", "kwargs", "expected"), EMA_EXAMPLES)
def test_ema_block_worked_examples(block, kwargs, expected):
    got = door.ema_block(block, **kwargs)
    assert got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_array_equal(got, np.array(expected, dtype=float))


@pytest.mark.parametrize(
    ("alpha", "column_in", "expected"),
    [
        (0.1, [0, 1, 1, 1], [0, 0.1, 0.19, 0.271]),
        # alpha clamped to 1e-6, by hand: 1 + 1e-6 (2 - 1), then 1.000001 + 1e-6 (2 - 1.000001)
        (0.0, [1, 2, 2], [1, 1.000001, 1.000001999999]),
        (-2.0, [1, 2, 2], [1, 1.000001, 1.000001999999]),
        (-INF, [1, 2, 2], [1, 1.000001, 1.000001999999]),
    ],
)
def test_ema_block_small_weights(alpha, column_in, expected):
    got = door.ema_block(column(column_in), alpha)
    np.testing.assert_allclose(got, column(expected), rtol=1e-15, atol=0)


@pytest.mark.parametrize(
    ("alpha", "effective"),
    [(0.1, 0.1), (0.999, 0.999), (2.5, 1.0), (NAN, 1.0), (0.0, 1e-6), (-INF, 1e-6)],
)
@pytest.mark.parametrize("ids_kind", ["none", "short", "exact", "long"])
def test_ema_block_matches_pandas_ewm(rng, alpha, effective, ids_kind):
    block = rng.poisson(2.0, size=(50, 6)).astype(float) * rng.normal(1.0, 0.2, size=6)
    ids = random_ids(rng, ids_kind, 50)
    got = door.ema_block(block, alpha, ids)
    expected = np.empty_like(block)
    for start, stop in segment_runs(ids, 50):
        part = pd.DataFrame(block[start:stop])
        expected[start:stop] = part.ewm(alpha=effective, adjust=False).mean().to_numpy()
    # pandas turns alpha into a centre of mass and back, 1 / (1 + (1/alpha - 1)),
    # which perturbs 1 - alpha by about 1e-16 / (1 - alpha) relatively (2e-13 at
    # alpha = 0.999); the exact arithmetic is pinned against a scalar loop below.
    np.testing.assert_allclose(got, expected, rtol=1e-11, atol=0)


@pytest.mark.parametrize("alpha", [0.1, 0.45, 1.0, -1.0])
def test_ema_block_missing_values_and_segments_exact(rng, alpha):
    block = random_block(rng, 60, 5, nan_share=0.25)
    block[7, 1], block[30, 3] = INF, -INF
    ids = [int(v) for v in np.repeat([3, 3, 8, 3, 1], 12)]
    got = door.ema_block(block, alpha, ids)
    a = min(max(alpha, 1e-6), 1.0)
    np.testing.assert_array_equal(got, ema_reference(block, a, ids))


def test_ema_block_missing_value_carries_average():
    got = door.ema_block(column([4, 8, NAN, NAN, 2]), 0.25)
    # (1 - a) p + a p rounds back to p for these values.
    np.testing.assert_array_equal(got[2:4], column([5, 5]))
    assert got[4, 0] == 0.75 * 5 + 0.25 * 2


# --- integer blocks --------------------------------------------------------------
# Windows of integer values (counts, the usual block) may be summed in any order
# with the same bits, and are carried from row to row; every other block is
# summed window by window. Both must equal the window loop to the last bit.


def integer_block(rng, n_rows, n_cols):
    block = rng.integers(-3, 9, size=(n_rows, n_cols)).astype(float)
    block[rng.random(block.shape) < 0.1] = NAN
    block[rng.random(block.shape) < 0.05] = -0.0
    return block


def assert_same_bits(got, expected):
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(expected))


@pytest.mark.parametrize("lookback_size", [1, 3, 20, 500])
@pytest.mark.parametrize(("aggregate_mean", "weighting_linear"),
                         [(False, False), (True, False), (False, True), (True, True)],
                         ids=["sum", "mean", "linear-sum", "linear-mean"])
@pytest.mark.parametrize("ids_kind", ["none", "exact"])
def test_lookback_block_integer_blocks_match_window_loop(
    rng, lookback_size, aggregate_mean, weighting_linear, ids_kind
):
    block = integer_block(rng, 90, 11)
    ids = [int(v) for v in np.repeat(rng.integers(0, 3, size=9), 10)] if ids_kind == "exact" else []
    got = door.lookback_block(block, lookback_size, aggregate_mean, weighting_linear, ids)
    assert_same_bits(got, lookback_reference(block, lookback_size, aggregate_mean, weighting_linear, ids))


@pytest.mark.parametrize(
    "value",
    [2.0**31 - 1, -(2.0**31), 2.0**31, 2.0**44, 2.0**51, 2.0**53 + 2, 0.5, 1e-300, INF],
    ids=["int32-max", "int32-min", "2^31", "2^44", "2^51", "2^53+2", "half", "tiny", "inf"],
)
def test_lookback_block_large_or_fractional_values_keep_their_order(rng, value):
    # One such value late in an integer block: the rows before it may already
    # have been pooled from running sums, the block must still come out exact.
    block = integer_block(rng, 70, 9)
    block[55, 4], block[60, 7] = value, -value
    for lookback_size in (3, 20):
        for flags in ((False, False), (True, False), (False, True), (True, True)):
            got = door.lookback_block(block, lookback_size, *flags)
            assert_same_bits(got, lookback_reference(block, lookback_size, *flags, []))


def test_lookback_block_integer_sums_against_pandas(rng):
    counts = rng.integers(0, 3, size=(3000, 13)).astype(float)
    expected = pd.DataFrame(counts).rolling(20, min_periods=1).sum().to_numpy()
    np.testing.assert_array_equal(door.lookback_block(counts, 20), expected)


# --- shared behaviour --------------------------------------------------------------

CALLS = {
    "lookback_block": lambda b, **kw: door.lookback_block(b, 3, True, True, [0, 0, 1, 1, 1], **kw),
    "ema_block": lambda b, **kw: door.ema_block(b, 0.3, [0, 0, 1, 1, 1], **kw),
}


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
@pytest.mark.parametrize("name", CALLS)
def test_empty_blocks_keep_their_shape(name, shape):
    for call in (getattr(door, name), CALLS[name]):
        got = call(np.zeros(shape))
        assert got.shape == shape and got.dtype == np.float64


@pytest.mark.parametrize("name", CALLS)
def test_input_forms_and_no_aliasing(rng, name):
    block = rng.integers(0, 5, size=(5, 4))
    before = block.copy()
    expected = CALLS[name](block.astype(float))
    for form in (block, np.asfortranarray(block.astype(float)), block.astype(np.float32),
                 block.T.astype(float).T):
        np.testing.assert_array_equal(CALLS[name](form), expected)
    np.testing.assert_array_equal(block, before)
    a, b = CALLS[name](block), CALLS[name](block)
    a[:] = -1
    np.testing.assert_array_equal(b, expected)


def test_defaults(rng):
    block = random_block(rng, 30, 3)
    expected = door.lookback_block(block, 20, False, False, [])
    np.testing.assert_array_equal(door.lookback_block(block), expected)
    np.testing.assert_array_equal(door.lookback_block(block, segment_ids=[]), expected)
    np.testing.assert_array_equal(door.ema_block(block), door.ema_block(block, 0.1, []))
    # The default list is shared by every call and never written to.
    for fn in (door.lookback_block, door.ema_block):
        assert fn.__nb_signature__[0][2][-1] == []


@pytest.mark.parametrize(
    "call",
    [
        lambda b: door.lookback_block(b, aggregate_mean=1),
        lambda b: door.lookback_block(b, weighting_linear=np.bool_(True)),
        lambda b: door.lookback_block(b, lookback_size=2.0),
        lambda b: door.lookback_block(b, lookback_size=2**31),
        lambda b: door.lookback_block(b, segment_ids="01"),
        lambda b: door.lookback_block(b, segment_ids=[0, 2**31]),
        lambda b: door.lookback_block(b, segment_ids=[0, 1.0]),
        lambda b: door.lookback_block(b, segment_ids=None),
        lambda b: door.lookback_block(b.tolist()),
        lambda b: door.lookback_block(b[:, 0]),
        lambda b: door.ema_block(b, alpha="0.5"),
        lambda b: door.ema_block(b, segment_ids=b"\x00\x01"),
        lambda b: door.ema_block(b.astype(complex)),
    ],
)
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(np.ones((2, 2)))


def test_docstrings_follow_signatures():
    array = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
    result = "numpy.ndarray[dtype=float64, shape=(*, *)]"
    assert door.lookback_block.__doc__ == (
        f"lookback_block(block: {array}, lookback_size: int = 20, aggregate_mean: bool = False, "
        "weighting_linear: bool = False, segment_ids: collections.abc.Sequence[int] = []) "
        f"-> {result}"
        "\n\nApply sliding lookback window pool over a block of connection counts."
    )
    assert door.ema_block.__doc__ == (
        f"ema_block(block: {array}, alpha: float = 0.1, "
        f"segment_ids: collections.abc.Sequence[int] = []) -> {result}"
        "\n\nApply Exponential Moving Average (EMA) smoothing over a block of connection counts."
    )
    assert [k for k in vars(door) if not k.startswith("__")] == ["lookback_block", "ema_block"]
