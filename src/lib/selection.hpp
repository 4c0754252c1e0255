// Order statistics of the modeling functions: sorting, medians, quartiles and
// the rank sums of the Wilcoxon test.
//
// Quartiles are selected rather than sorted (the same order statistics): from
// a copy of each column for small groups, and for large ones by a radix
// selection that finds the four order statistics of many columns in a few
// passes over the values where they lie. The rank test sorts each group once
// (a radix sort for large groups) and merges the two.
//
// Where -0 and +0 both sit at a median or quartile, the answer is the one a
// selection or full sort of the column in its original order gives, so every
// path returns the same bits.
#pragma once

#include <armadillo>
#include <cstdint>
#include <vector>

#include "view.hpp"

namespace tolva::detail {

// Median of the values (x itself is left untouched). Throws std::logic_error
// for no values or a NaN value.
double sample_median(const arma::vec& x);

// Quantile of probability p of values sorted ascending, by linear
// interpolation between order statistics (Hyndman and Fan's type 7). NaN for
// no values.
double type7_quantile(const arma::vec& sorted, double p);

// Median of n > 0 values without NaN, selected from a copy.
double median_of(const double* v, arma::uword n);

// Sorts n values without NaN ascending, in place; keys is work space.
void sort_in_place(double* v, arma::uword n, std::vector<std::uint64_t>& keys);

// Median of column d of p, given its n > 0 values sorted: the bits median_of
// of the column in its own order would give.
double median_from_sorted(const double* sorted, arma::uword n, const View& p, arma::uword d);

// Wilcoxon rank sums: group 1's sum of the average ranks of the pooled column,
// and the tie term, the sum of (t^2 - 1) t over its runs of t equal values in
// ascending order.
struct RankSums {
    double r1 = 0;
    double tie_sum = 0;
};
// From both groups sorted; exact while n1 * (n1 + n2) <= 2^52.
RankSums merged_rank_sums(const double* xs, arma::uword n1, const double* ys, arma::uword n2);
// From both groups in any order, rank by rank, for larger groups.
RankSums pooled_rank_sums(const double* x, arma::uword n1, const double* y, arma::uword n2);

// For every column d of p (p.rows >= 1): out(d, 0) = -b, out(d, 1) = b with
// b = iqr_factor * the interquartile range (type 7); NaN for a column with a
// NaN. out is p.cols x 2.
void interquartile_bounds(const View& p, double iqr_factor, arma::mat& out);

}  // namespace tolva::detail
