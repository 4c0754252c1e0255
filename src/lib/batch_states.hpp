// Batched kernels: the states of units as points of a plane (batch_units.hpp:
// units and their rows).
//
// A unit's rows of connections (K columns) are its lines in order. Its states
// are their exponential moving average, ema_block(rows, alpha) over the unit
// alone (the first row copied), and each state row s becomes a point of the
// plane: (NaN, NaN) when every entry of s is 0 (a state without any
// connection has no direction); otherwise, with n the row as
// normalize_networks gives it (s over its length; zeros when that length is
// not finite and positive),
//     xy[d] = sum over k = 0, 1, ..., K-1 of (n[k] - column_means[k]) * axes(k, d).
// The sum runs in that one order, so a row's point depends on nothing but the
// row's unit: not on the other units of the call, nor on how many there are
// (a blocked matrix product would group the terms by the shape of the call).
//
// The smoothing is carried over the unit a block of rows at a time (the last
// state of a block is the copied first row of the next, which gives the same
// bits as one pass), so memory does not grow with the rows of a call or of a
// unit.
#pragma once

#include <armadillo>
#include <cstdint>

#include "batch_units.hpp"
#include "view.hpp"

namespace tolva::batch {

// out is rows x 2 (rows of connections, C order); rows outside every unit
// (after offsets[n_units]) are NaN. Throws std::invalid_argument for bad
// offsets, column_means without one value per column, axes not K x 2, and an
// alpha outside (0, 1] (NaN included).
void unit_states(const View& connections, const std::int64_t* offsets, arma::uword n_units, double alpha,
                 const View& column_means, const View& axes, double* out);

// The same states with the connections formed from the lines: each block of
// rows of c_i (x and w as for window_connections) is formed in the buffers
// of the smoothing and goes no further, so no lines x K array is held. The
// same bits as window_connections followed by unit_states. Throws as both do
// (column_means and axes are checked against the K connections of n codes).
void window_states(const View& x, const View& w, const std::int64_t* offsets, arma::uword n_units, bool weighted,
                   double alpha, const View& column_means, const View& axes, double* out);

}  // namespace tolva::batch
