// Batched kernels: Welch's t-test of many columns at once, from each group's
// count, mean and variance of each column (a connection of the networks, for
// two groups of units). The two-group comparison of modeling.hpp sorts each
// column for its medians and rank sums; a table of units x connections for
// every pair of groups need not be held, nor sorted, for the t-test alone,
// since its terms are moments, which the caller sums a block of units at a
// time.
//
// For column j, with group k's n_k, mean m_k[j] and variance v_k[j] (about the
// mean, over n_k - 1):
//   t  = (m1 - m2) / sqrt(v1/n1 + v2/n2)
//   df = (v1/n1 + v2/n2)^2 / ((v1/n1)^2/(n1 - 1) + (v2/n2)^2/(n2 - 1))
//   p  = P(|T_df| >= |t|), the library's Student t (distributions.hpp)
//   d  = (m1 - m2) / sqrt(((n1 - 1) v1 + (n2 - 1) v2) / (n1 + n2 - 2))
// as the two-group comparison computes them: t, df and p are NaN when either
// group has fewer than two units or both variances are 0; d is 0 when neither
// group varies and their means are equal, NaN when they differ (no finite
// number of standard deviations describes it) or the groups have fewer than
// three units together.
//
// The means and variances are vectors (views of one column) of one value per
// column each. welch_columns throws std::invalid_argument for vectors of
// different lengths, a negative or non-finite variance (naming the column) or
// a count below 0.
#pragma once

#include <cstdint>

#include "view.hpp"

namespace tolva::batch {

struct WelchOut {
    double* t;
    double* df;
    double* p;
    double* d;
};

// out's four arrays hold one value per column each.
void welch_columns(std::int64_t n1, const View& mean1, const View& var1, std::int64_t n2, const View& mean2,
                   const View& var2, const WelchOut& out);

}  // namespace tolva::batch
