// The rank sums of the Wilcoxon test, and the medians of its groups taken
// from the sorted groups. The rank test sorts each group once (a radix sort
// for large groups) and merges the two.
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

}  // namespace tolva::detail
