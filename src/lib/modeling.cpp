#include "modeling.hpp"

#include "memory.hpp"
#include "quartile_selection.hpp"
#include "rank_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Group sizes are reported as 32-bit integers; a larger group would otherwise
// be reported with a wrapped count.
int group_size(arma::uword rows, const char* name) {
    if (rows > static_cast<arma::uword>(std::numeric_limits<int>::max())) {
        throw std::overflow_error(std::string("group_stats: ") + name +
                                  " has more rows than a 32-bit count holds: " + std::to_string(rows));
    }
    return static_cast<int>(rows);
}

// Checks below this many bytes are granted without asking the system: every
// machine has that much, and asking costs a system call, a large part of a
// call on a small group.
constexpr std::uint64_t kAlwaysGranted = std::uint64_t{1} << 20;

// The results have one row or entry per dimension, and an array with no rows
// can claim any number of dimensions: `per_dim` doubles per dimension, each
// copied once more at the boundary.
void require_per_dimension(const char* function, arma::uword dims, std::uint64_t per_dim) {
    const std::uint64_t bytes = detail::bytes_mul(dims, per_dim * 2 * sizeof(double));
    if (bytes > kAlwaysGranted) detail::require_memory(function, bytes);
}

bool all_finite(const double* v, arma::uword n) {
    return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
}

// The sample statistics of detail:: on n values in memory (n > 0 for the mean),
// so that columns are read where they lie.
double mean_of(const double* v, arma::uword n) {
    // Two interleaved accumulators, the summation order of the linear-algebra
    // layer's own mean, so that the two agree to the last bit.
    double acc1 = 0, acc2 = 0;
    arma::uword i = 0, j = 1;
    for (; j < n; i += 2, j += 2) {
        acc1 += v[i];
        acc2 += v[j];
    }
    if (i < n) acc1 += v[i];
    const double plain = (acc1 + acc2) / static_cast<double>(n);
    // A non-finite quotient of finite values means the sum overflowed; the
    // running mean never leaves the range of the values. With an infinite or
    // NaN value the plain quotient is the answer.
    if (std::isfinite(plain) || !all_finite(v, n)) return plain;
    double m = 0;
    for (arma::uword k = 1; k <= n; ++k) m = m + (v[k - 1] - m) / static_cast<double>(k);
    if (std::isfinite(m)) return m;
    // Even the running mean can overflow, in x - m for values of opposite
    // sign near the top of the range; scaling each term first cannot.
    const double nd = static_cast<double>(n);
    double scaled = 0;
    for (arma::uword k = 0; k < n; ++k) scaled += v[k] / nd;
    return scaled;
}

// Variance of n >= 2 values whose mean_of is m.
double variance_about(const double* v, arma::uword n, double m) {
    if (!std::isfinite(m)) return kNaN;
    // Corrected two-pass formula: the second sum cancels the rounding error of
    // the mean. Accumulated in pairs, as the linear-algebra layer does.
    double acc2 = 0, acc3 = 0;
    arma::uword i = 0, j = 1;
    for (; j < n; i += 2, j += 2) {
        const double di = m - v[i];
        const double dj = m - v[j];
        acc2 += di * di + dj * dj;
        acc3 += di + dj;
    }
    if (i < n) {
        const double di = m - v[i];
        acc2 += di * di;
        acc3 += di;
    }
    const double nd = static_cast<double>(n);
    const double var = (acc2 - acc3 * acc3 / nd) / static_cast<double>(n - 1);
    if (std::isfinite(var)) return var;
    // The sum of squares overflowed although the variance itself may not:
    // the running (Welford-type) update keeps intermediate values near it.
    double mu = v[0], r = 0;
    for (arma::uword k = 1; k < n; ++k) {
        const double delta = v[k] - mu;
        const double k1 = static_cast<double>(k + 1);
        r = r * (static_cast<double>(k - 1) / static_cast<double>(k)) + delta * delta / k1;
        mu = mu + delta / k1;
    }
    return r;
}

double variance_of(const double* v, arma::uword n) { return n < 2 ? 0.0 : variance_about(v, n, mean_of(v, n)); }

// --- sums of every dimension, read where the points lie ----------------------------

// Calls f(d, column) with every dimension d of p as a contiguous run: in
// place where its values lie side by side, else from a copy.
template <typename F>
void for_each_column(const View& p, F&& f) {
    std::vector<double> column(p.row_step == 1 ? 0 : p.rows);
    for (arma::uword d = 0; d < p.cols; ++d) {
        if (p.row_step == 1) {
            f(d, p.col(d));
        } else {
            copy_col(p, d, column.data());
            f(d, column.data());
        }
    }
}

// The mean_of of every dimension. Where a unit's values lie side by side
// (col_step 1) they are read unit by unit, each dimension keeping the two
// accumulators of mean_of (even and odd positions), so every sum is added in
// the same order as down a column; a dimension that needs the overflow
// fallback is copied out. Other layouts are read column by column.
void dimension_means(const View& p, std::vector<double>& mean) {
    const arma::uword n = p.rows, dims = p.cols;
    mean.assign(dims, 0.0);
    if (dims == 0) return;  // however many units there are
    if (p.col_step != 1 || dims == 1) {
        for_each_column(p, [&](arma::uword d, const double* v) { mean[d] = mean_of(v, n); });
        return;
    }
    std::vector<double> odd(dims, 0.0);
    arma::uword i = 0;
    for (; i + 1 < n; i += 2) {
        const double *a = p.row(i), *b = p.row(i + 1);
        for (arma::uword d = 0; d < dims; ++d) {
            mean[d] += a[d];
            odd[d] += b[d];
        }
    }
    if (i < n)
        for (arma::uword d = 0; d < dims; ++d) mean[d] += p.row(i)[d];
    std::vector<double> column;
    for (arma::uword d = 0; d < dims; ++d) {
        const double plain = (mean[d] + odd[d]) / static_cast<double>(n);
        mean[d] = plain;
        if (!std::isfinite(plain)) {
            column.resize(n);
            copy_col(p, d, column.data());
            if (all_finite(column.data(), n)) mean[d] = mean_of(column.data(), n);
        }
    }
}

// The variance_about of every dimension of n >= 2 units, given their means,
// read in the same way as dimension_means.
void dimension_variances(const View& p, const std::vector<double>& mean, std::vector<double>& var) {
    const arma::uword n = p.rows, dims = p.cols;
    var.assign(dims, 0.0);
    if (dims == 0) return;
    if (p.col_step != 1 || dims == 1) {
        for_each_column(p, [&](arma::uword d, const double* v) { var[d] = variance_about(v, n, mean[d]); });
        return;
    }
    std::vector<double> deviations(dims, 0.0);
    std::vector<double>& squares = var;
    arma::uword i = 0;
    for (; i + 1 < n; i += 2) {
        const double *a = p.row(i), *b = p.row(i + 1);
        for (arma::uword d = 0; d < dims; ++d) {
            const double di = mean[d] - a[d];
            const double dj = mean[d] - b[d];
            squares[d] += di * di + dj * dj;
            deviations[d] += di + dj;
        }
    }
    if (i < n) {
        for (arma::uword d = 0; d < dims; ++d) {
            const double di = mean[d] - p.row(i)[d];
            squares[d] += di * di;
            deviations[d] += di;
        }
    }
    const double nd = static_cast<double>(n);
    std::vector<double> column;
    for (arma::uword d = 0; d < dims; ++d) {
        if (!std::isfinite(mean[d])) {
            var[d] = kNaN;
            continue;
        }
        var[d] = (squares[d] - deviations[d] * deviations[d] / nd) / static_cast<double>(n - 1);
        if (!std::isfinite(var[d])) {
            column.resize(n);
            copy_col(p, d, column.data());
            var[d] = variance_about(column.data(), n, mean[d]);
        }
    }
}

}  // namespace

arma::mat mean_ci(const View& p, double conf_level) {
    const arma::uword n = p.rows, dims = p.cols;
    require_per_dimension("mean_ci", dims, 3);
    arma::mat out(dims, 3);
    out.fill(kNaN);
    if (n == 0) return out;

    const double tcrit = detail::student_t_quantile(1 - (1 - conf_level) * 0.5, static_cast<double>(n - 1));
    std::vector<double> mean, var;
    dimension_means(p, mean);
    if (n >= 2) dimension_variances(p, mean, var);
    for (arma::uword d = 0; d < dims; ++d) {
        const double m = mean[d];
        out(d, 0) = m;
        if (n == 1) {
            out(d, 1) = -kInf;
            out(d, 2) = kInf;
            continue;
        }
        const double sd = std::sqrt(var[d]);
        const double h = (sd / std::sqrt(static_cast<double>(n))) * tcrit;
        out(d, 1) = m - h;
        out(d, 2) = h + m;
    }
    return out;
}

arma::mat outlier_ci(const View& p, double iqr_factor) {
    require_per_dimension("outlier_ci", p.cols, 2);
    arma::mat out(p.cols, 2, arma::fill::zeros);
    if (p.rows == 0) {
        out.fill(kNaN);
        return out;
    }
    detail::interquartile_bounds(p, iqr_factor, out);
    return out;
}

namespace detail {

double sample_mean(const arma::vec& x) {
    if (x.n_elem == 0) throw std::logic_error("mean(): object has no elements");
    return mean_of(x.memptr(), x.n_elem);
}

double sample_variance(const arma::vec& x) { return variance_of(x.memptr(), x.n_elem); }

double sample_sd(const arma::vec& x) {
    if (x.n_elem == 0) throw std::logic_error("stddev(): object has no elements");
    return std::sqrt(sample_variance(x));
}

}  // namespace detail

void center_points(const View& p, double* out) {
    const arma::uword n = p.rows, dims = p.cols;
    // With no rows there are no means: the 0 x n_cols row is refused by the
    // broadcast with the linear-algebra layer's own size message.
    if (n == 0) (void)arma::mat(arma::mat(0, dims).each_row() - arma::mat(0, dims));
    std::vector<double> mean;
    dimension_means(p, mean);
    if (dims == 0) return;  // however many units there are
    for (arma::uword i = 0; i < n; ++i) {
        double* o = out + i * dims;
        if (p.col_step == 1) {
            const double* v = p.row(i);
            for (arma::uword d = 0; d < dims; ++d) o[d] = v[d] - mean[d];
        } else {
            for (arma::uword d = 0; d < dims; ++d) o[d] = p(i, d) - mean[d];
        }
    }
}

GroupStats group_stats(const View& g1, const View& g2) {
    GroupStats r;
    r.n1 = group_size(g1.rows, "g1");
    r.n2 = group_size(g2.rows, "g2");
    const arma::uword dims = g1.cols;
    // Seven vectors and three two-row matrices.
    require_per_dimension("group_stats", dims, 7 + 3 * 2);
    for (arma::vec* v : {&r.t, &r.df, &r.pvalue_t, &r.cohens_d, &r.U, &r.pvalue_u, &r.effect_r}) {
        v->set_size(dims);
        v->fill(kNaN);
    }
    for (arma::mat* m : {&r.means, &r.sds, &r.medians}) {
        m->set_size(2, dims);
        m->fill(kNaN);
    }
    if (r.n1 == 0 || r.n2 == 0) return r;

    const arma::uword n1 = g1.rows, n2 = g2.rows, total = n1 + n2;
    // Counts enter the arithmetic as doubles: their products (n1*n2 and the
    // cubes of tie lengths) overflow 32-bit integers for groups of realistic size.
    const double dn1 = static_cast<double>(n1), dn2 = static_cast<double>(n2);
    const double dtotal = static_cast<double>(total);

    // Each group's dimension is copied once into a buffer of its size (a
    // private copy: every statistic of it then sees the same values), its
    // sums are taken, and it is sorted in place: the sorted values give the
    // medians and, merged, the ranks of the pooled column.
    std::vector<double> x_values(n1), y_values(n2);
    std::vector<std::uint64_t> keys;
    const bool exact_run_sums = dn1 * dtotal <= 0x1p52;
    for (arma::uword d = 0; d < dims; ++d) {
        // A dimension g2 lacks is refused with the linear-algebra layer's own
        // message for a missing column, before anything of it is computed.
        if (d >= g2.cols) (void)arma::mat(0, g2.cols).col(d);
        double* const x = x_values.data();
        double* const y = y_values.data();
        copy_col(g1, d, x);
        copy_col(g2, d, y);

        const double m1 = mean_of(x, n1), m2 = mean_of(y, n2);
        r.means(0, d) = m1;
        r.means(1, d) = m2;
        if (!std::isfinite(m1) && std::any_of(x, x + n1, [](double v) { return std::isnan(v); }))
            throw std::logic_error("median(): detected NaN");
        if (!std::isfinite(m2) && std::any_of(y, y + n2, [](double v) { return std::isnan(v); }))
            throw std::logic_error("median(): detected NaN");
        const double s1 = n1 >= 2 ? std::sqrt(variance_about(x, n1, m1)) : kNaN;
        const double s2 = n2 >= 2 ? std::sqrt(variance_about(y, n2, m2)) : kNaN;
        // Rank sums too large to add a run at once are added rank by rank in
        // group 1's own order, before it is sorted.
        detail::RankSums sums;
        if (!exact_run_sums) sums = detail::pooled_rank_sums(x, n1, y, n2);
        detail::sort_in_place(x, n1, keys);
        detail::sort_in_place(y, n2, keys);
        r.medians(0, d) = detail::median_from_sorted(x, n1, g1, d);
        r.medians(1, d) = detail::median_from_sorted(y, n2, g2, d);
        r.sds(0, d) = s1;
        r.sds(1, d) = s2;

        // Welch t-test.
        if (n1 >= 2 && n2 >= 2 && std::isfinite(s1) && std::isfinite(s2)) {
            const double w1 = s1 * s1 / dn1, w2 = s2 * s2 / dn2;
            const double se = std::sqrt(w2 + w1);
            // Two constant columns have no standard error: t is undefined.
            if (se > 0) {
                const double t = (m1 - m2) / se;
                const double sum = w2 + w1;
                const double df = sum * sum / (w2 * w2 / (dn2 - 1) + w1 * w1 / (dn1 - 1));
                r.t(d) = t;
                r.df(d) = df;
                r.pvalue_t(d) = detail::student_t_two_sided_p(t, df);
            }
        }

        // Cohen's d with the pooled standard deviation.
        if (n1 + n2 > 2 && std::isfinite(s1) && std::isfinite(s2)) {
            const double pooled =
                std::sqrt(((dn2 - 1) * s2 * s2 + (dn1 - 1) * s1 * s1) / static_cast<double>(n1 + n2 - 2));
            if (pooled > 0) {
                r.cohens_d(d) = (m1 - m2) / pooled;
            } else {
                // No spread. Groups that hold one and the same value do not
                // differ at all; any other values differ by an unbounded number
                // of standard deviations, which no finite d describes (and 0
                // would claim no effect), so d is left undefined like t. The
                // values decide, not the means: the rounded means of equal
                // constants can differ in the last bit with the group sizes.
                // Both groups are sorted here, so their ends bound them.
                const bool one_value = x[0] == x[n1 - 1] && y[0] == y[n2 - 1] && x[0] == y[0];
                r.cohens_d(d) = one_value ? 0.0 : kNaN;
            }
        }

        // Wilcoxon rank-sum test with tie and continuity corrections.
        if (exact_run_sums) sums = detail::merged_rank_sums(x, n1, y, n2);
        const double r1 = sums.r1, tie_sum = sums.tie_sum;
        const double u = r1 - (dn1 + 1) * dn1 * 0.5;
        const double mu = dn2 * dn1 * 0.5;
        const double tie_term = total < 2 ? 0.0 : tie_sum / ((dtotal - 1) * dtotal);
        double var_u = (dn2 * dn1 / 12) * ((dtotal + 1) - tie_term);
        if (var_u < 0) var_u = 0;
        double p;
        if (var_u == 0) {
            p = u == mu ? 1.0 : 0.0;
        } else {
            double zstat = (std::fabs(u - mu) - 0.5) / std::sqrt(var_u);
            zstat = std::max(zstat, 0.0);
            p = std::min(1.0, detail::normal_two_sided_p(zstat));
        }
        r.U(d) = u;
        r.pvalue_u(d) = p;
        if (std::isfinite(u)) r.effect_r(d) = 1 - 2 * u / (dn2 * dn1);
    }
    return r;
}

}  // namespace tolva
