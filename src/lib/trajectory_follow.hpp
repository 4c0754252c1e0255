// Trajectory distance and following: how far apart two fitted curves are, how
// closely one timed trajectory follows another, and how well two point
// configurations of the same units agree in their geometry.
//
// Curves are given by coefficient vectors: c = (c0, c1, ..., c_{m-1}) is the
// polynomial c0 + c1*t + ... + c_{m-1}*t^(m-1) in the raw parameter t, the
// constant first; an empty vector is the constant 0. The x and y vectors of a
// curve, and the curves of one call, may have different lengths.
#pragma once

#include <armadillo>
#include <cstdint>

#include "view.hpp"

namespace tolva {

// --- Curve distances ------------------------------------------------------------

// Integral of the Euclidean distance between curves A and B at equal t over
// [t_start, t_end], by the shared 32-point Gauss-Legendre rule. An integral, not
// a mean. 0.0 when t_start >= t_end; NaN when a bound is NaN.
double integrated_distance(const View& coeffs_ax, const View& coeffs_ay, const View& coeffs_bx, const View& coeffs_by,
                           double t_start = 0.0, double t_end = 1.0);

// Mean over t in [lag, 1] of the distance between the follower at t and the
// leader at t - lag. 0.0 for a lag outside [0, 0.999), and for a NaN lag.
double lagged_distance(const View& coeffs_fol_x, const View& coeffs_fol_y, const View& coeffs_ldr_x,
                       const View& coeffs_ldr_y, double lag = 0.0);

// --- Signed turn lag ------------------------------------------------------------
//
// Trajectory A is pts_a (x in column 0, y in column 1, further columns ignored)
// with one time per row in times_a; B likewise. For a lag delta, point j of A is
// paired with B's point k, the last entry of the run of times_b, from index 0,
// that stays <= times_a[j] - delta: for ascending times_b the latest point of B
// at or before that time. A NaN ends the run; a NaN target has no partner.
// Time entries beyond the rows of the point arrays are ignored.
//
// The run's end is found by searching the running maximum of times_b (see
// partner_search_key) from the previous partner found, galloping then
// bisecting: the same partner as the scan, in time logarithmic in how far it
// lies from the previous one. A sweep takes all lags of one point of A
// together. Each lag's distances are still added in the order of A's points.

struct SignedTurnLag {
    double mean_distance;  // mean over the points of A with a partner; 0.0 if none
    int valid_count;       // number of points of A with a partner
};

struct SignedTurnLagSweep {
    int best_lag;                          // lag of smallest mean distance; 0 if none
    double min_mean_distance;              // that mean; 0.0 if no lag had a finite one
    arma::Col<std::int64_t> lags;          // -m ... m
    arma::vec mean_distances;              // per lag, in the order of lags
    arma::Col<std::int64_t> valid_counts;  // per lag, in the order of lags
};

// Mean distance from the points of A to their partners in B for one lag.
// Zero rows in either array give {0.0, 0}. Throws std::invalid_argument when
// times_a or times_b is shorter than its point array, and std::out_of_range
// ("Mat::operator(): index out of bounds") when a distance is to be taken and
// a point array has fewer than 2 columns.
SignedTurnLag signed_turn_lag(const View& pts_a, const View& pts_b, const View& times_a, const View& times_b,
                              int delta);

// signed_turn_lag for every lag -m ... m, m = max(max_lag, 1). Ties for the
// smallest mean go to the more negative lag; lags without partners and NaN
// means never win. Throws std::overflow_error for max_lag >= 2^30 (the 2m + 1
// lags would not fit a 32-bit count), before any lag is evaluated, and the
// errors of signed_turn_lag.
SignedTurnLagSweep sweep_signed_turn_lags(const View& pts_a, const View& pts_b, const View& times_a,
                                          const View& times_b, int max_lag = 15);

namespace detail {

// The 32-point Gauss-Legendre rule on [-1, 1], nodes ascending. Built once per
// process on first use (thread-safe) by the Golub-Welsch method; every call
// returns the same object.
struct GaussLegendreRule {
    arma::vec nodes;
    arma::vec weights;
};
const GaussLegendreRule& gauss_legendre_32();

// Running maximum of the first n entries of times_b, NaN from the first NaN on.
// Entry k is <= a target exactly when the linear scan for that target passes
// index k, so the partner search can bisect it.
arma::vec partner_search_key(const View& times_b, arma::uword n);

// Partner index of target in the key of partner_search_key, or -1 for none.
std::int64_t find_partner(const arma::vec& key, double target);

// The same partner, searched from hint (any index in -1 ... n-1, n = the key's
// length) outwards: O(log |partner - hint|), so a run of targets in order
// costs one walk over the key in all.
std::int64_t find_partner_near(const double* key, std::int64_t n, std::int64_t hint, double target);

}  // namespace detail

}  // namespace tolva
