// Modeling statistics on groups of unit points: centring, t confidence
// intervals of the mean, interquartile outlier intervals, and per-dimension
// two-group tests (Welch t-test, Wilcoxon rank-sum test).
//
// Unit points are a matrix with one row per analysis unit and one column per
// dimension; every function works column by column. Degenerate groups (no
// units, a single unit, constant columns) are answered with NaN, +-inf or 0 as
// stated below, never refused.
//
// The *_by_unit forms take the points stored one column per unit, which is
// how a C-ordered array lies in memory, so that a caller's array is read
// where it lies; each sum is still added in the order of its column, and the
// results are the same bits in either layout. Quartiles are selected rather
// than sorted (the same order statistics), and the rank test sorts each group
// once and merges the two.
//
// The distribution functions and sample statistics in tolva::detail are the
// library's own (no statistics library is used), so results do not depend on
// which versions of the platform's numerical libraries are installed.
#pragma once

#include <armadillo>

namespace tolva {

// Result of group_stats. Every vector has one entry per dimension and every
// matrix is 2 x n_dims (row 0 group 1, row 1 group 2); entries that a test
// cannot define stay NaN.
struct GroupStats {
    int n1 = 0;  // rows of g1
    int n2 = 0;  // rows of g2
    arma::vec t;         // Welch t statistic, group 1 minus group 2
    arma::vec df;        // Welch-Satterthwaite degrees of freedom
    arma::vec pvalue_t;  // two-sided p-value of t
    arma::vec cohens_d;  // (mean 1 - mean 2) / pooled SD; two constant columns give
                         // 0 when equal and NaN (unbounded effect) when not
    arma::mat means;
    arma::mat sds;       // sample standard deviations, normalised by n - 1
    arma::vec U;         // Mann-Whitney U of group 1
    arma::vec pvalue_u;  // two-sided rank-sum p-value, normal approximation
    arma::vec effect_r;  // rank-biserial correlation 1 - 2U/(n1*n2)
    arma::mat medians;
};

// values minus the mean of its column, element by element. A matrix with no
// rows has no column means and throws std::logic_error
// ("each_row(): incompatible size; expected 1xC, got 0xC").
arma::mat center_points(const arma::mat& values);

// The same on the points stored one column per unit (n_dims x n_units, the
// memory of a C-ordered array), written into out_t of the same shape; the
// bindings pass the caller's array and the result's own buffer. Same results
// to the last bit and the same error for no units.
void center_points_into(const arma::mat& values_t, arma::mat& out_t);

// n_dims x 3 matrix of [mean, lower, upper] per column: the two-sided Student t
// interval mean -+ t(1 - (1 - conf_level)/2, n - 1) * sd / sqrt(n). No units:
// all NaN; one unit: bounds -inf and +inf. conf_level is not validated.
arma::mat mean_ci(const arma::mat& points, double conf_level = 0.95);

// The same for points stored one column per unit (n_dims x n_units), which is
// how a C-ordered units x dims array lies in memory: the bindings read the
// caller's array there instead of copying it. Same results to the last bit.
arma::mat mean_ci_by_unit(const arma::mat& points, double conf_level = 0.95);

// n_dims x 2 matrix of [-b, b] per column with b = iqr_factor * IQR, the
// quartiles by linear interpolation (type 7). No units: all NaN; a column that
// holds NaN has no defined quartiles and gets NaN bounds.
arma::mat outlier_ci(const arma::mat& points, double iqr_factor = 1.5);

// The same for points stored one column per unit (n_dims x n_units), which is
// how a C-ordered units x dims array lies in memory: the bindings read the
// caller's array there instead of copying it. Same results to the last bit.
arma::mat outlier_ci_by_unit(const arma::mat& points, double iqr_factor = 1.5);

// Per-dimension comparison of g1 (n1 x n_dims) with the first n_dims columns
// of g2: Welch t-test (entries NaN unless both groups have two units and some
// spread) and Wilcoxon rank-sum test with tie and continuity corrections.
// Either group empty: every statistic NaN. Throws std::logic_error
// ("median(): detected NaN") for a NaN in a compared column and
// std::out_of_range ("Mat::col(): index out of bounds") when g2 has fewer
// columns than g1.
GroupStats group_stats(const arma::mat& g1, const arma::mat& g2);

// The same for groups stored one column per unit (n_dims x n1 and n_dims x
// n2), the memory of C-ordered arrays, read in place by the bindings. Same
// results to the last bit and the same errors.
GroupStats group_stats_by_unit(const arma::mat& g1, const arma::mat& g2);

namespace detail {

// --- distribution functions ------------------------------------------------

// Regularised incomplete beta I_x(a, b) for a, b > 0: 0 for x <= 0, 1 for
// x >= 1, NaN for a NaN x. Not clamped to [0, 1].
double regularized_incomplete_beta(double a, double b, double x);

// The continued fraction of I_x(a, b) (modified Lentz, at most 200 steps).
double beta_continued_fraction(double a, double b, double x);

// P(|T| >= |t|) for T with df degrees of freedom; NaN for a non-finite t or
// df <= 0.
double student_t_two_sided_p(double t, double df);

// The t with P(T <= t) = p: -inf for p <= 0, +inf for p >= 1, 0 for p = 0.5,
// +inf for df <= 0.
double student_t_quantile(double p, double df);

// The z with Phi(z) = p, by a rational approximation (relative error below
// 1.2e-9). NaN for p outside (0, 1).
double normal_quantile(double p);

// P(|Z| >= z) = erfc(z / sqrt 2), for z >= 0.
double normal_two_sided_p(double z);

// --- sample statistics -----------------------------------------------------

// Arithmetic mean; exact where the plain sum overflows but every value is
// finite. Throws std::logic_error for no values.
double sample_mean(const arma::vec& x);

// Variance normalised by n - 1; 0 for fewer than two values, NaN when the
// mean is not finite.
double sample_variance(const arma::vec& x);

// sqrt(sample_variance). Throws std::logic_error for no values.
double sample_sd(const arma::vec& x);

// Median of the values (x itself is left untouched). Throws std::logic_error
// for no values or a NaN value.
double sample_median(const arma::vec& x);

// Quantile of probability p of values sorted ascending, by linear
// interpolation between order statistics (Hyndman and Fan's type 7). NaN for
// no values.
double type7_quantile(const arma::vec& sorted, double p);

}  // namespace detail

}  // namespace tolva
