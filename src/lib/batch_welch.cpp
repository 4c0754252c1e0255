/*
 * Computes Welch's t, its degrees of freedom, the two-sided p-value and Cohen's d for each column.
 * The inputs are each group's count and its per-column mean and variance. All argument checks run
 * before any output is written. Every output slot starts as NaN and is filled only when its group
 * sizes and spreads allow it.
 */
#include "batch_welch.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "distributions.hpp"

namespace tolva::batch {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_variance(const View& var, const char* which) {
    for (arma::uword j = 0; j < var.rows; ++j) {
        // The negated test also rejects NaN, which fails every comparison.
        if (!(std::isfinite(var[j]) && var[j] >= 0)) {
            throw std::invalid_argument(std::string("welch_columns: ") + which + " of column " + std::to_string(j) +
                                        " is " + std::to_string(var[j]) + "; a variance is finite and >= 0");
        }
    }
}

}  // namespace

void welch_columns(std::int64_t n1, const View& mean1, const View& var1, std::int64_t n2, const View& mean2,
                   const View& var2, const WelchOut& out) {
    // mean1 sets the column count, and each of the other three vectors is checked against it.
    const arma::uword n_columns = mean1.rows;
    for (const View* v : {&var1, &mean2, &var2}) {
        if (v->rows != n_columns) {
            throw std::invalid_argument(
                "welch_columns: mean1, var1, mean2 and var2 must have one value per column "
                "each; got " +
                std::to_string(n_columns) + " and " + std::to_string(v->rows));
        }
    }
    if (n1 < 0 || n2 < 0) throw std::invalid_argument("welch_columns: a group's count is below 0");
    check_variance(var1, "var1");
    check_variance(var2, "var2");
    const double dn1 = static_cast<double>(n1), dn2 = static_cast<double>(n2);
    for (arma::uword j = 0; j < n_columns; ++j) {
        const double m1 = mean1[j], m2 = mean2[j];
        // Presetting NaN covers every case that the branches below leave unfilled.
        out.t[j] = out.df[j] = out.p[j] = out.d[j] = kNaN;
        // Below two per group, the n - 1 in df would be zero.
        if (n1 >= 2 && n2 >= 2) {
            const double w1 = var1[j] / dn1, w2 = var2[j] / dn2;
            // se is 0 only when both variances are 0. Then t is left NaN instead of a division by
            // zero.
            const double se = std::sqrt(w2 + w1);
            if (se > 0) {
                const double t = (m1 - m2) / se;
                const double sum = w2 + w1;
                // With v1 = v2 = 1 and n1 = n2 = 10: w1 = w2 = 0.1, sum = 0.2, and df = 0.04 /
                // (0.01/9 + 0.01/9) = 18.
                const double df = sum * sum / (w2 * w2 / (dn2 - 1) + w1 * w1 / (dn1 - 1));
                out.t[j] = t;
                out.df[j] = df;
                out.p[j] = detail::student_t_two_sided_p(t, df);
            }
        }
        // n1 + n2 > 2 keeps the pooled denominator positive, and n >= 1 keeps each (n - 1) weight
        // from being negative.
        if (n1 >= 1 && n2 >= 1 && n1 + n2 > 2) {
            const double pooled = std::sqrt(((dn2 - 1) * var2[j] + (dn1 - 1) * var1[j]) / (dn1 + dn2 - 2));
            if (pooled > 0) {
                out.d[j] = (m1 - m2) / pooled;
            } else {
                // Zero pooled spread with equal means gives d = 0; with unequal means d stays NaN.
                out.d[j] = m1 == m2 ? 0.0 : kNaN;
            }
        }
    }
}

}  // namespace tolva::batch
