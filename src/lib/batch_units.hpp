// Batched kernels: one call over many units or pairs, for the analysis of a
// whole corpus, where a call per unit or per pair from Python would cost more
// than the arithmetic.
//
// Each batch runs the library's own kernels (ema_block, normalize_networks,
// fit_poly_loocv2d, eval_derivatives, sweep_signed_turn_lags,
// integrated_distance, lagged_distance) on slices of its arguments, so every
// unit or pair gets the same bits as one call of that kernel would give it.
// The window products are the arithmetic a NumPy user would write for them,
// in the same order of operations, so they too agree to the last bit.
//
// Units and their rows. A run of units is given by offsets: unit u owns rows
// offsets[u] ... offsets[u+1]-1 of the row arguments (points, times, lines),
// offsets holds n_units + 1 non-decreasing values from 0 to at most the
// number of rows. Results are written into memory the caller owns, matrices
// in C order (see view.hpp).
//
// The subjects, one header each: batch_windows.hpp (window products and
// networks), batch_states.hpp (unit states in the plane),
// batch_trajectories.hpp, batch_sweeps.hpp (lag sweeps of pairs) and
// batch_distances.hpp (distances between fitted curves). This header holds
// the checks of units and pairs they share.
#pragma once

#include <armadillo>
#include <cstdint>

#include "view.hpp"

namespace tolva::batch {

// Rows lo ... hi-1 of v, as a view of the same memory.
View rows_of(const View& v, arma::uword lo, arma::uword hi);

// Throws std::invalid_argument, naming `function`, for offsets that do not
// describe n_units units of the n_rows rows (see above).
void check_offsets(const char* function, const std::int64_t* offsets, arma::uword n_units, arma::uword n_rows);

// Every unit named by the pairs is one of the n_units.
void check_pairs(const char* function, const std::int64_t* pairs, arma::uword n_pairs, arma::uword n_units);

// t has one value per row of points.
void check_one_per_row(const char* function, const char* name, const View& t, const View& points);

}  // namespace tolva::batch
