"""Windows that connect lines, and the unit networks they add up to.

Line i has code values x_i (with `weighted=False` every positive value counts
as 1). Its window is the `window` lines ending with it in the same
conversation (fewer at a conversation's start), and W_i is the sum of their
code values, x_i included. Line i's connection between codes a < b is

    c_i(a, b) = x_i[a] W_i[b] + x_i[b] W_i[a] - x_i[a] x_i[b]

every pair of code occurrences in the window with at least one of them on
line i, counted once; with `weighted=False` it is min(1, c_i(a, b)). A unit's
network is the sum of c_i over its lines. With `window=1`, c_i is the
within-line product of `adjacency.code_connections`.

The table is worked through in blocks of whole conversations of a bounded
number of cells, and no array of lines x connections is ever formed, not even
for a block: `_batch.lookback_block` (`door.lookback_block`, computed without
holding the interpreter) gives W for a block (its conversations are the
segments), and `_batch.unit_networks` forms c for the block's lines in
unit order a line at a time (the connections in the order of
`adjacency.connection_indices`) and adds each to its unit's sum, row after
row. (Whole-number code values, as 0/1 presence is, give exact sums in any
order; fractional weighted values may differ from a sum in another order in
the last bits.)
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from functools import cache

import numpy as np
import numpy.typing as npt

from _tolva import adjacency

from .._batch import lookback_block
from .._batch import unit_networks as batch_unit_networks
from ..settings import Progress
from .lines import Lines
from .units import Layout

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# Cells (lines x connections) of one block, as if its connections were
# formed: they never are, but the block's unit networks and the work between
# two progress reports grow with it. A conversation longer than this is one
# block by itself.
BLOCK_CELLS = 1 << 20


@cache
def connection_pairs(n_codes: int) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """The two codes (a < b, indices among the kept codes) of each connection,
    in the library's order of `adjacency.connection_indices`: the columns of
    every network. Computed once per number of codes; the arrays are read-only."""
    idx = adjacency.connection_indices(n_codes)
    a = np.ascontiguousarray(idx[0], dtype=np.intp)
    b = np.ascontiguousarray(idx[1], dtype=np.intp)
    a.flags.writeable = b.flags.writeable = False
    return a, b


def window_sums(x: FloatArray, conversation: IntArray, window: int) -> FloatArray:
    """W: each line's code values summed over its window, for lines in
    conversation order (`conversation` gives each line's conversation). The
    library's lookback with the conversations as segments: the one place the
    window's rule is written."""
    if len(conversation) == 0:
        return np.zeros_like(x, dtype=np.float64)
    # Segment ids only need to differ between neighbouring conversations.
    segments = (conversation - conversation[0]).astype(np.int32)
    out: FloatArray = lookback_block(x, window, segments)
    return out


def window_start(position: int, conversation_start: int, window: int) -> int:
    """The first line (conversation order) of the window ending at `position`,
    in a conversation starting at `conversation_start`: the window's lines as
    window_sums counts them."""
    return max(position - window + 1, conversation_start)


@dataclass
class Block:
    """Lines of whole conversations, in unit order."""

    lines: slice  # positions in unit order (equally, in conversation order)
    units: slice  # the units whose lines these are
    unit_starts: IntArray  # first row of each of these units within the block, then its length
    x: FloatArray  # each line's code values (the kept codes), lines x codes
    w: FloatArray  # each line's window sums W_i, the same shape


@dataclass
class Windows:
    lines: Lines
    layout: Layout
    kept: list[int]  # the codes that make connections
    window: int
    weighted: bool
    block_cells: int | None = None  # None: BLOCK_CELLS

    def __post_init__(self) -> None:
        self.a, self.b = connection_pairs(len(self.kept))

    @property
    def n_connections(self) -> int:
        return len(self.a)

    def spans(self) -> Iterator[tuple[int, int]]:
        """Runs [lo, hi) of whole conversations of about block_cells cells."""
        starts = self.layout.conversation_starts
        n = int(starts[-1])
        cells = self.block_cells or BLOCK_CELLS
        rows = max(1, cells // max(1, self.n_connections, len(self.kept)))
        lo = 0
        while lo < n:
            # the last conversation boundary within reach, or the next one
            k = int(np.searchsorted(starts, lo + rows, side="right")) - 1
            hi = int(starts[k])
            if hi <= lo:
                hi = int(starts[np.searchsorted(starts, lo, side="right")])
            yield lo, hi
            lo = hi

    def blocks(self) -> Iterator[Block]:
        lay = self.layout
        codes = self.lines.codes
        kept = np.asarray(self.kept, dtype=np.intp)
        every_code = np.array_equal(kept, np.arange(codes.shape[1]))
        for lo, hi in self.spans():
            raw = codes[lay.order[lo:hi]]
            if not every_code:
                raw = raw[:, kept]
            if self.weighted or raw.dtype == np.bool_:
                x = np.asarray(raw, dtype=np.float64)
            else:
                x = (raw > 0).astype(np.float64)
            w = window_sums(x, lay.conversation[lo:hi], self.window)
            perm = lay.by_unit[lo:hi] - lo
            u_lo = int(lay.unit[lo])
            u_hi = int(lay.unit[lay.by_unit[hi - 1]]) + 1  # the block's last unit
            yield Block(slice(lo, hi), slice(u_lo, u_hi), lay.unit_starts[u_lo : u_hi + 1] - lo, x[perm], w[perm])

    def unit_networks(self, report: Progress | None = None) -> FloatArray:
        """Each unit's network: the sum of its lines' connections."""
        out = np.zeros((self.layout.n_units, self.n_connections))
        n = len(self.layout.order)
        for blk in self.blocks():
            out[blk.units] = batch_unit_networks(blk.x, blk.w, blk.unit_starts, self.weighted)
            if report is not None:
                report("networks", blk.lines.stop, n)
        return out
