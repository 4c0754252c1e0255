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
#pragma once

#include <armadillo>
#include <cstdint>

#include "view.hpp"

namespace tolva::batch {

// --- Window products -----------------------------------------------------------------
//
// Line i has code values x_i (n codes) and window sums W_i. Its connection
// between codes a < b, in the upper-triangle order of adjacency.hpp (so
// K = n(n-1)/2 connections), is
//     c_i(a, b) = x_i[a] W_i[b] + x_i[b] W_i[a] - x_i[a] x_i[b]
// formed left to right as written; with `weighted` false it is min(1, c).
// A NaN in x or w gives NaN connections (never 1 through the minimum).

// c_i of every line: x and w are lines x n, out is lines x K.
// Throws std::invalid_argument when x and w differ in shape.
void window_connections(const View& x, const View& w, bool weighted, double* out);

// Each unit's network, out row u (n_units x K): the sum of c_i over its lines
// (rows of x and w), formed line by line in a buffer of one row and added
// row after row in order, so no lines x K array is ever held. The first row
// is copied, so a unit of one line has its c exactly; a unit without lines
// has zeros. The sums run in one order, row after row: with code values that
// are whole numbers (0/1 presence, counts) every partial sum is exact and
// any order gives the same bits; with fractional weighted values a sum in
// another order (pairwise, say) may differ in the last bits.
// Throws std::invalid_argument when x and w differ in shape and for bad
// offsets.
void unit_networks(const View& x, const View& w, const std::int64_t* offsets, arma::uword n_units, bool weighted,
                   double* out);

// --- Unit states in the plane ----------------------------------------------------------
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

// --- Trajectories ----------------------------------------------------------------------
//
// Each unit's states are points (rows x 2 or more; x in column 0, y in
// column 1) at times t (one per row). Units with at least min_points rows are
// fitted by fit_poly_loocv2d(points, t, max_degree, 0, "loocv",
// "orthogonal"); the fitted curve's derivatives are then taken by
// eval_derivatives on `samples` evenly spaced times from the unit's first to
// its last time, spaced as numpy.linspace spaces them.
//
// Results, one row per unit (p = max_degree + 1 columns for coefficients):
//   degree[u]            the chosen degree, 0 for a unit not fitted
//   coeffs_x, coeffs_y   n_units x p: the coefficient vectors, zeros after
//                        degree + 1 values (all zero when not fitted)
//   cv_error, aic        the fit's scores, NaN when not fitted
//   speed, curvature     n_units x samples: speed and |curvature| at the
//                        sample times, NaN when not fitted
struct TrajectoryFitsOut {
    std::int64_t* degree;
    double* coeffs_x;
    double* coeffs_y;
    double* cv_error;
    double* aic;
    double* speed;
    double* abs_curvature;
};

// Throws std::invalid_argument for bad offsets, a t without one value per
// row, points of fewer than 2 columns, max_degree outside 1 ... 30 or
// min_points below 2; the errors of fit_poly_loocv2d with the unit named.
void fit_trajectories(const View& points, const View& t, const std::int64_t* offsets, arma::uword n_units,
                      int max_degree, int min_points, arma::uword samples, const TrajectoryFitsOut& out);

// --- Lag sweeps of pairs ---------------------------------------------------------------
//
// Pair k is units (a, b) = (pairs[2k], pairs[2k+1]) of the same points and
// times (the times of a sweep are turns). Both directions are swept:
// sweep_signed_turn_lags(points of a, points of b, times of a, times of b,
// max_lag) gives row k of mean_ab and count_ab, and the sweep of b against a
// row k of mean_ba and count_ba, each of 2m + 1 lags -m ... m,
// m = max(max_lag, 1) (sweep_lag_count).
struct PairSweepsOut {
    double* mean_ab;
    std::int64_t* count_ab;
    double* mean_ba;
    std::int64_t* count_ba;
};

// 2m + 1, after the checks of sweep_signed_turn_lags on max_lag.
arma::uword sweep_lag_count(int max_lag);

// Throws std::invalid_argument for bad offsets, times without one value per
// row, a unit index outside 0 ... n_units-1, and the errors of
// sweep_signed_turn_lags.
void sweep_pairs(const View& points, const View& times, const std::int64_t* offsets, arma::uword n_units,
                 const std::int64_t* pairs, arma::uword n_pairs, int max_lag, const PairSweepsOut& out);

// --- Distances between fitted curves ----------------------------------------------------
//
// Unit u's curve is rows u of coeffs_x and coeffs_y (n_units x p, the layout
// fit_trajectories writes): its first degree[u] + 1 coefficients. Pair k is
// units (pairs[2k], pairs[2k+1]); its distance is the library's function of
// the two curves, out[k]:
//   integrated_distances  integrated_distance(a, b, lo[k], hi[k])
//   lagged_distances      lagged_distance(follower a, leader b, lag_t[k])
//
// Both throw std::invalid_argument for coeffs_x and coeffs_y of different
// shapes, degree without one value per unit, a degree outside 0 ... p-1, a
// per-pair argument without one value per pair, a unit index outside
// 0 ... n_units-1, and a pair with an unfitted unit (degree 0), each naming
// the unit or the pair. Nothing is computed before every pair has passed.
struct CurvesIn {
    View coeffs_x, coeffs_y;
    const std::int64_t* degree;
    arma::uword n_degree;
};

void integrated_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lo,
                          const View& hi, double* out);

void lagged_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lag_t,
                      double* out);

}  // namespace tolva::batch
