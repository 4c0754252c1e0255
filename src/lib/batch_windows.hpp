// Batched kernels: window products, the connections of each line and the
// networks of units (batch_units.hpp: units and their rows).
//
// Line i has code values x_i (n codes) and window sums W_i. Its connection
// between codes a < b, in the upper-triangle order of adjacency.hpp (so
// K = n(n-1)/2 connections), is
//     c_i(a, b) = x_i[a] W_i[b] + x_i[b] W_i[a] - x_i[a] x_i[b]
// formed left to right as written; with `weighted` false it is min(1, c).
// A NaN in x or w gives NaN connections (never 1 through the minimum).
#pragma once

#include <armadillo>
#include <cstdint>

#include "batch_units.hpp"
#include "view.hpp"

namespace tolva::batch {

// The window products of one line: x and w its n values, contiguous.
// Connections come column by column of the upper triangle, so that the
// inner loop runs over contiguous codes a < b. With Add, each is added to
// what out holds (a unit's running sum) instead of stored.
template <bool Add = false>
inline void line_connections(const double* x, const double* w, arma::uword n, bool weighted, double* out) {
    for (arma::uword b = 1; b < n; ++b) {
        const double xb = x[b], wb = w[b];
        for (arma::uword a = 0; a < b; ++a) {
            double c = x[a] * wb;
            c = c + xb * w[a];
            c = c - x[a] * xb;
            c = weighted || !(c > 1.0) ? c : 1.0;
            if constexpr (Add) {
                out[a] = out[a] + c;
            } else {
                out[a] = c;
            }
        }
        out += b;
    }
}

// K = n(n-1)/2, the connections of n codes.
inline arma::uword connection_count(arma::uword n) { return n * (n > 0 ? n - 1 : 0) / 2; }

// Throws std::invalid_argument, naming `function`, unless x and w have one shape.
void check_same_shape(const char* function, const View& x, const View& w);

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

}  // namespace tolva::batch
