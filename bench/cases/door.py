"""door: lookback-window pooling and EMA smoothing of blocks of counts.

The blocks hold counts (small integers, no NaN), the usual case. Every order
of addition then gives the same bits, so the window sums of all peers must
equal ours exactly; the peers do not handle NaN, which these blocks lack.
Segments are runs of equal ids; pandas groups by a run number, which is what
a pandas user would write. The DataFrame is built before the timing.
"""

from __future__ import annotations

import numpy as np

from _tolva import door as D

from . import Case, Peer, Size, arrays_of

LOOKBACK = 20
ALPHA = 0.1

PLAIN = [
    Size("1,000x50", {"r": 1_000, "c": 50}, quick=True),
    Size("20,000x300", {"r": 20_000, "c": 300}),
    Size("200,000x300", {"r": 200_000, "c": 300}),
]
SEGMENTED = [
    Size("1,000x50, 10 segments", {"r": 1_000, "c": 50, "segments": 10}, quick=True),
    Size("20,000x300, 200 segments", {"r": 20_000, "c": 300, "segments": 200}),
    Size("200,000x300, 2,000 segments", {"r": 200_000, "c": 300, "segments": 2_000}),
]


def _make(rng, p):
    r, c = p["r"], p["c"]
    # Counts 0, 1, 2 with probabilities 3/4, 1/8, 1/8.
    raw = rng.integers(0, 8, size=(r, c), dtype=np.uint8)
    block = np.maximum(raw.astype(np.int16) - 5, 0).astype(np.float64)
    x = {"block": block}
    segments = p.get("segments")
    if segments:
        # Segments of uneven length: sorted random cut points.
        cuts = np.sort(rng.choice(np.arange(1, r), size=segments - 1, replace=False))
        ids = np.zeros(r, dtype=np.int64)
        ids[cuts] = 1
        x["segment_ids"] = np.cumsum(ids).tolist()
    return x


def _ids(x):
    return x.get("segment_ids", [])


def _position_in_segment(x, r):
    """Row index minus the first row of its segment."""
    ids = x.get("segment_ids")
    rows = np.arange(r)
    if not ids:
        return rows
    ids = np.asarray(ids)
    start = np.r_[True, ids[1:] != ids[:-1]]
    return rows - np.maximum.accumulate(np.where(start, rows, 0))


def _arr(r):
    return {"value": np.asarray(r)}


def _frame(r):
    return {"value": r.to_numpy()}


def _prepare_frame(x):
    import pandas as pd

    out = {"df": pd.DataFrame(x["block"])}
    if "segment_ids" in x:
        ids = np.asarray(x["segment_ids"])
        out["runs"] = np.cumsum(np.r_[0, ids[1:] != ids[:-1]])
    return out


# --- lookback_block ---------------------------------------------------------------------


def _lookback_lags(x):
    """One pass per lag: add the block shifted down by k rows, where the row k
    above lies in the same segment."""
    block = x["block"]
    r = len(block)
    out = block.copy()
    pos = _position_in_segment(x, r) if "segment_ids" in x else None
    for k in range(1, min(LOOKBACK, r)):
        if pos is None:
            out[k:] += block[:-k]
        else:
            np.add(out[k:], block[:-k], out=out[k:], where=(pos[k:] >= k)[:, None])
    return out


def _lookback_cumsum(x):
    """Differences of the running column sums (exact for counts)."""
    block = x["block"]
    r = len(block)
    c = np.cumsum(block, axis=0)
    if "segment_ids" not in x:
        out = c.copy()
        out[LOOKBACK:] -= c[:-LOOKBACK]
        return out
    rows = np.arange(r)
    first = rows - np.minimum(_position_in_segment(x, r), LOOKBACK - 1)
    out = c.copy()
    m = first > 0
    out[m] -= c[first[m] - 1]
    return out


def _lookback_pandas(p):
    return p["df"].rolling(LOOKBACK, min_periods=1).sum()


def _lookback_pandas_groupby(p):
    return p["df"].groupby(p["runs"], sort=False).rolling(LOOKBACK, min_periods=1).sum()


lookback_block = Case(
    id="door.lookback_block",
    func="door.lookback_block",
    make=_make,
    ours=lambda x: D.lookback_block(x["block"], LOOKBACK),
    canon=_arr,
    peers=[
        Peer("pandas rolling(20).sum()", _lookback_pandas, _frame, prepare=_prepare_frame),
        Peer("numpy shifted adds (one per lag)", _lookback_lags, _arr),
        Peer("numpy cumsum differences", _lookback_cumsum, _arr),
    ],
    sizes=PLAIN,
    floor=arrays_of,
    streaming=True,
    note="lookback 20, sums",
)

lookback_block_segments = Case(
    id="door.lookback_block[segments]",
    func="door.lookback_block",
    make=_make,
    ours=lambda x: D.lookback_block(x["block"], LOOKBACK, segment_ids=_ids(x)),
    canon=_arr,
    peers=[
        Peer("pandas groupby(runs).rolling(20).sum()", _lookback_pandas_groupby, _frame, prepare=_prepare_frame),
        Peer("numpy shifted adds (one per lag)", _lookback_lags, _arr),
        Peer("numpy cumsum differences", _lookback_cumsum, _arr),
    ],
    sizes=SEGMENTED,
    floor=arrays_of,
    streaming=True,
    note="lookback 20, sums, segment restarts",
)

# --- ema_block --------------------------------------------------------------------------

EMA_RTOL = 1e-12


def _ema_rows(x):
    """The recurrence row by row, each row a vector operation across columns."""
    block = x["block"]
    r = len(block)
    y = np.empty_like(block)
    keep = 1.0 - ALPHA
    restart = (_position_in_segment(x, r) == 0) if "segment_ids" in x else None
    tmp = np.empty(block.shape[1])
    y[0] = block[0]
    for i in range(1, r):
        if restart is not None and restart[i]:
            y[i] = block[i]
            continue
        np.multiply(y[i - 1], keep, out=y[i])
        np.multiply(block[i], ALPHA, out=tmp)
        y[i] += tmp
    return y


def _ema_lfilter(x):
    from scipy.signal import lfilter

    block = x["block"]
    r = len(block)
    keep = 1.0 - ALPHA
    if "segment_ids" in x:
        pos = _position_in_segment(x, r)
        starts = list(np.flatnonzero(pos == 0)) + [r]
    else:
        starts = [0, r]
    out = np.empty_like(block)
    for s, e in zip(starts[:-1], starts[1:]):
        seg = block[s:e]
        out[s:e] = lfilter([ALPHA], [1.0, -keep], seg, axis=0, zi=keep * seg[:1])[0]
    return out


def _ema_pandas(p):
    return p["df"].ewm(alpha=ALPHA, adjust=False, ignore_na=True).mean()


def _ema_pandas_groupby(p):
    return p["df"].groupby(p["runs"], sort=False).ewm(alpha=ALPHA, adjust=False, ignore_na=True).mean()


ema_block = Case(
    id="door.ema_block",
    func="door.ema_block",
    make=_make,
    ours=lambda x: D.ema_block(x["block"], ALPHA),
    canon=_arr,
    peers=[
        Peer("pandas ewm(adjust=False, ignore_na=True)", _ema_pandas, _frame, rtol=EMA_RTOL, prepare=_prepare_frame),
        Peer("numpy row loop", _ema_rows, _arr),
        Peer("scipy.signal.lfilter", _ema_lfilter, _arr, rtol=EMA_RTOL),
    ],
    sizes=PLAIN,
    floor=arrays_of,
    streaming=True,
    note="alpha 0.1",
)

ema_block_segments = Case(
    id="door.ema_block[segments]",
    func="door.ema_block",
    make=_make,
    ours=lambda x: D.ema_block(x["block"], ALPHA, segment_ids=_ids(x)),
    canon=_arr,
    peers=[
        Peer("pandas groupby(runs).ewm(...)", _ema_pandas_groupby, _frame, rtol=EMA_RTOL, prepare=_prepare_frame),
        Peer("numpy row loop", _ema_rows, _arr),
        Peer("scipy.signal.lfilter per segment", _ema_lfilter, _arr, rtol=EMA_RTOL),
    ],
    sizes=SEGMENTED,
    floor=arrays_of,
    streaming=True,
    note="alpha 0.1, segment restarts",
)

CASES = [lookback_block, lookback_block_segments, ema_block, ema_block_segments]
