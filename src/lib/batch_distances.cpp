/*
 * Validates the curves and every pair up front, then computes each pair's distance by handing
 * integrated_distance or lagged_distance strided views into the caller's coefficient matrices. The
 * views point into the caller's memory, so nothing is gathered into new arrays. Each checking step
 * throws before any entry of out is written.
 */
#include "batch_distances.hpp"

#include "trajectory_follow.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva::batch {

namespace {

// The first degree + 1 coefficients of row u of c, as a vector view.
View curve_of(const View& c, std::int64_t u, std::int64_t degree) {
    View r;
    // Starts at row u. Setting the view's row_step to the matrix's col_step makes stepping down
    // the vector walk across row u's columns. For example, degree 2 gives a 3 x 1 view of columns
    // 0, 1 and 2.
    r.data = c.data + static_cast<std::ptrdiff_t>(u) * c.row_step;
    r.rows = static_cast<arma::uword>(degree) + 1;
    r.cols = 1;
    r.row_step = c.col_step;
    r.col_step = 1;
    return r;
}

void check_per_pair(const char* function, const char* name, const View& v, arma::uword n_pairs) {
    if (v.rows != n_pairs) {
        throw std::invalid_argument(std::string(function) + ": " + name + " has " + std::to_string(v.rows) +
                                    " values but there are " + std::to_string(n_pairs) + " pairs; each pair needs one");
    }
}

void check_curves(const char* function, const CurvesIn& c, const std::int64_t* pairs, arma::uword n_pairs) {
    const std::string fn(function);
    if (c.coeffs_x.rows != c.coeffs_y.rows || c.coeffs_x.cols != c.coeffs_y.cols) {
        throw std::invalid_argument(fn + ": coeffs_x is " + std::to_string(c.coeffs_x.rows) + " x " +
                                    std::to_string(c.coeffs_x.cols) + " but coeffs_y is " +
                                    std::to_string(c.coeffs_y.rows) + " x " + std::to_string(c.coeffs_y.cols) +
                                    "; they must have the same shape");
    }
    const arma::uword n_units = c.coeffs_x.rows, p = c.coeffs_x.cols;
    if (c.n_degree != n_units) {
        throw std::invalid_argument(fn + ": degree has " + std::to_string(c.n_degree) + " values but coeffs_x has " +
                                    std::to_string(n_units) + " rows; each unit needs one");
    }
    for (arma::uword u = 0; u < n_units; ++u) {
        const std::int64_t d = c.degree[u];
        // Ruling out negatives first makes the unsigned cast exact. A degree must stay below p so
        // its degree + 1 coefficients fit in the row: with p = 4, degrees 0 to 3 pass.
        if (d < 0 || static_cast<std::uint64_t>(d) >= p) {
            throw std::invalid_argument(fn + ": unit " + std::to_string(u) + " has degree " + std::to_string(d) +
                                        ", but coeffs_x has " + std::to_string(p) +
                                        " columns; a degree must be from 0 to one less than that");
        }
    }
    // Comes before the loop below, which indexes degree by each pair entry and so relies on those
    // entries being checked unit indices.
    check_pairs(function, pairs, n_pairs, n_units);
    // Walks both entries of every pair; k / 2 recovers the pair number for the message.
    for (arma::uword k = 0; k < 2 * n_pairs; ++k) {
        if (c.degree[pairs[k]] == 0) {
            throw std::invalid_argument(fn + ": pair " + std::to_string(k / 2) + " names unit " +
                                        std::to_string(pairs[k]) + ", which is not fitted (degree 0)");
        }
    }
}

}  // namespace

void integrated_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lo,
                          const View& hi, double* out) {
    const char* const fn = "integrated_distances";
    check_per_pair(fn, "lo", lo, n_pairs);
    check_per_pair(fn, "hi", hi, n_pairs);
    // The sizes of lo and hi are checked before the curves, and every check finishes before the
    // loop, so a throw leaves out untouched.
    check_curves(fn, curves, pairs, n_pairs);
    const std::int64_t* d = curves.degree;
    for (arma::uword k = 0; k < n_pairs; ++k) {
        const std::int64_t a = pairs[2 * k], b = pairs[2 * k + 1];
        out[k] =
            integrated_distance(curve_of(curves.coeffs_x, a, d[a]), curve_of(curves.coeffs_y, a, d[a]),
                                curve_of(curves.coeffs_x, b, d[b]), curve_of(curves.coeffs_y, b, d[b]), lo[k], hi[k]);
    }
}

void lagged_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lag_t,
                      double* out) {
    const char* const fn = "lagged_distances";
    check_per_pair(fn, "lag_t", lag_t, n_pairs);
    check_curves(fn, curves, pairs, n_pairs);
    const std::int64_t* d = curves.degree;
    for (arma::uword k = 0; k < n_pairs; ++k) {
        // The first unit of a pair is the follower and the second the leader, so swapping them
        // changes the result.
        const std::int64_t f = pairs[2 * k], l = pairs[2 * k + 1];
        out[k] = lagged_distance(curve_of(curves.coeffs_x, f, d[f]), curve_of(curves.coeffs_y, f, d[f]),
                                 curve_of(curves.coeffs_x, l, d[l]), curve_of(curves.coeffs_y, l, d[l]), lag_t[k]);
    }
}

}  // namespace tolva::batch
