// The interquartile bounds of many columns (outlier_ci).
//
// Quartiles are selected rather than sorted (the same order statistics): from
// a copy of each column for small groups, and for large ones by a radix
// selection that finds the four order statistics of many columns in a few
// passes over the values where they lie.
//
// Where -0 and +0 both sit at a median or quartile, the answer is the one a
// selection or full sort of the column in its original order gives, so every
// path returns the same bits.
#pragma once

#include <armadillo>

#include "view.hpp"

namespace tolva::detail {

// For every column d of p (p.rows >= 1): out(d, 0) = -b, out(d, 1) = b with
// b = iqr_factor * the interquartile range (type 7); NaN for a column with a
// NaN. out is p.cols x 2.
void interquartile_bounds(const View& p, double iqr_factor, arma::mat& out);

}  // namespace tolva::detail
