// Modeling statistics on groups of unit points: centring, t confidence
// intervals of the mean, interquartile outlier intervals, and per-dimension
// two-group tests (Welch t-test, Wilcoxon rank-sum test).
//
// Unit points are a matrix with one row per analysis unit and one column per
// dimension; every function works column by column. Degenerate groups (no
// units, a single unit, constant columns) are answered with NaN, +-inf or 0 as
// stated below, never refused.
//
// The points are read through a view in any layout (see view.hpp): where a
// unit's values lie side by side (a C-ordered array) the sums run unit by
// unit, otherwise column by column; each sum is still added in the order of
// its column, and the results are the same bits in every layout. The order
// statistics are in order_statistics.hpp (medians, quantiles),
// rank_sums.hpp (the rank test) and quartile_selection.hpp (quartiles of
// many columns), the distribution functions in distributions.hpp.
#pragma once

#include <armadillo>

#include "distributions.hpp"
#include "order_statistics.hpp"
#include "quartile_selection.hpp"
#include "rank_sums.hpp"
#include "view.hpp"

namespace tolva {

// Result of group_stats. Every vector has one entry per dimension and every
// matrix is 2 x n_dims (row 0 group 1, row 1 group 2); entries that a test
// cannot define stay NaN.
struct GroupStats {
    int n1 = 0;          // rows of g1
    int n2 = 0;          // rows of g2
    arma::vec t;         // Welch t statistic, group 1 minus group 2
    arma::vec df;        // Welch-Satterthwaite degrees of freedom
    arma::vec pvalue_t;  // two-sided p-value of t
    arma::vec cohens_d;  // (mean 1 - mean 2) / pooled SD; without spread 0 when every
                         // value of both groups is the same, else NaN (unbounded effect)
    arma::mat means;
    arma::mat sds;       // sample standard deviations, normalised by n - 1
    arma::vec U;         // Mann-Whitney U of group 1
    arma::vec pvalue_u;  // two-sided rank-sum p-value, normal approximation
    arma::vec effect_r;  // rank-biserial correlation 1 - 2U/(n1*n2)
    arma::mat medians;
};

// values minus the mean of its column, element by element, into out
// (values.rows x values.cols, C order). No rows: no column means, and
// std::logic_error ("each_row(): incompatible size; expected 1xC, got 0xC").
void center_points(const View& values, double* out);

// n_dims x 3 matrix of [mean, lower, upper] per column: the two-sided Student t
// interval mean -+ t(1 - (1 - conf_level)/2, n - 1) * sd / sqrt(n). No units:
// all NaN; one unit: bounds -inf and +inf. conf_level is not validated.
arma::mat mean_ci(const View& points, double conf_level = 0.95);

// n_dims x 2 matrix of [-b, b] per column with b = iqr_factor * IQR, the
// quartiles by linear interpolation (type 7). No units: all NaN; a column that
// holds NaN has no defined quartiles and gets NaN bounds.
arma::mat outlier_ci(const View& points, double iqr_factor = 1.5);

// Per-dimension comparison of g1 (n1 x n_dims) with the first n_dims columns
// of g2: Welch t-test (entries NaN unless both groups have two units and some
// spread) and Wilcoxon rank-sum test with tie and continuity corrections.
// Either group empty: every statistic NaN. Throws std::logic_error
// ("median(): detected NaN") for a NaN in a compared column and
// std::out_of_range ("Mat::col(): index out of bounds") when g2 has fewer
// columns than g1.
GroupStats group_stats(const View& g1, const View& g2);

namespace detail {

// --- sample statistics -----------------------------------------------------

// Arithmetic mean; exact where the plain sum overflows but every value is
// finite. Throws std::logic_error for no values.
double sample_mean(const arma::vec& x);

// Variance normalised by n - 1; 0 for fewer than two values, NaN when the
// mean is not finite.
double sample_variance(const arma::vec& x);

// sqrt(sample_variance). Throws std::logic_error for no values.
double sample_sd(const arma::vec& x);

}  // namespace detail

}  // namespace tolva
