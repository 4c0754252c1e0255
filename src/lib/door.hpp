// Door temporal pooling: lookback-window pooling and exponential smoothing of
// blocks of connection counts.
//
// A block is a matrix whose rows are time steps in order (the lines of a
// conversation, say) and whose columns are connections. NaN marks a missing
// value; +-inf is an ordinary value.
//
// Segments. A list of segment ids labels the rows; a maximal run of adjacent
// rows with equal ids is one segment, so an id that comes back after a
// different one starts a new segment. The ids apply only when the list has at
// least one entry per row (entries beyond the last row are ignored); a shorter
// list, the empty default included, is ignored as a whole and the block is one
// segment. Pooling windows and smoothing never reach across a segment start.
//
// Neither function throws for any block shape or argument value.
//
// Layout. Both functions read the block through a view in any layout (see
// view.hpp) and write a result of the block's shape, in C order, into memory
// the caller owns. Every time step is then a contiguous run of connections,
// and the arithmetic runs across connections, one time step after another.
//
// Window sums. For general values every window is summed afresh, oldest row
// first. Blocks of counts hold integers, for which every order of addition
// gives the same bits while the sums stay below 2^53: their windows are
// carried from one row to the next (the row that enters added, the one that
// leaves subtracted), at a cost that does not grow with the lookback. The
// results are the same to the last bit either way.
#pragma once

#include <armadillo>
#include <vector>

#include "view.hpp"

namespace tolva {

// Replaces every row by the sum (or, with aggregate_mean, the weighted mean) of
// the rows in a window that ends at that row, holds at most lookback_size rows
// (values below 1 act as 1) and starts no earlier than the row's segment.
// weighting_linear weighs the window's rows 1, 2, 3, ... from its oldest row to
// the current one; otherwise every row weighs 1. NaN values are skipped. A
// column whose window holds no value gives 0 as a sum and NaN as a mean. An
// empty block gives an empty result of the same shape.
void lookback_block(const View& block, int lookback_size, bool aggregate_mean, bool weighting_linear,
                    const std::vector<int>& segment_ids, double* out);

// Exponential moving average down every column:
//   out[i] = (1 - a) * out[i-1] + a * x[i],
// where x[i] is the block's value, or out[i-1] when that value is NaN. The
// first row of the block and of every segment is copied unchanged (NaN
// included). The weight a is alpha clamped to [1e-6, 1]; a NaN alpha acts as 1.
void ema_block(const View& block, double alpha, const std::vector<int>& segment_ids, double* out);

namespace detail {

// The segment rule: entry r is the first row of the segment holding row r, all
// zeros when the ids do not apply (fewer ids than rows). Has n_rows entries.
std::vector<arma::uword> segment_starts(const std::vector<int>& segment_ids, arma::uword n_rows);

}  // namespace detail

}  // namespace tolva
