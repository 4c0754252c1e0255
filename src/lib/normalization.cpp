#include "normalization.hpp"

#include <cmath>
#include <limits>

namespace tolva {

namespace {

// Below this sum of squares the plain pass may have summed subnormal squares,
// which keep only a few significant bits (a row of 3e-160 and 4e-160 would
// come out 0.6000033, 0.8000045 after division). The scaled pass is exact to
// rounding there.
constexpr double kSmallestTrustedSumSq =
    std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();

// The scaled pass: dividing by the largest magnitude first keeps every square
// in [0, 1]. Rows with NaN or +-inf come out NaN (inf / inf), except a row
// whose only non-NaN entries are zeros, which has norm 0.
double scaled_norm(const double* x, arma::uword n, arma::uword stride) {
    double a = -std::numeric_limits<double>::infinity();
    for (arma::uword k = 0; k < n; ++k) {
        const double v = std::fabs(x[k * stride]);
        if (!std::isnan(v) && v > a) a = v;
    }
    if (a == 0.0) return 0.0;
    double acc = 0.0;
    for (arma::uword k = 0; k < n; ++k) {
        const double q = x[k * stride] / a;
        acc += q * q;
    }
    return a * std::sqrt(acc);
}

// The norm of a row from its plain sum of squares, falling back to the
// scaled pass when that sum overflowed, met NaN, or is too small to trust.
double finish_norm(double sum_sq, const double* x, arma::uword n, arma::uword stride) {
    if (n == 0) return 0.0;
    if (std::isfinite(sum_sq) && sum_sq >= kSmallestTrustedSumSq) return std::sqrt(sum_sq);
    return scaled_norm(x, n, stride);
}

// Norms of all rows. The sums of squares run down the columns so that the
// matrix is read in memory order; each row's terms are still added in column
// order, as a row-by-row loop would add them.
arma::vec row_norms(const arma::mat& m) {
    arma::vec acc(m.n_rows, arma::fill::zeros);
    for (arma::uword j = 0; j < m.n_cols; ++j) {
        const double* col = m.colptr(j);
        for (arma::uword i = 0; i < m.n_rows; ++i) acc[i] += col[i] * col[i];
    }
    for (arma::uword i = 0; i < m.n_rows; ++i) acc[i] = finish_norm(acc[i], m.memptr() + i, m.n_cols, m.n_rows);
    return acc;
}

}  // namespace

double row_l2_norm(const double* x, arma::uword n, arma::uword stride) {
    double acc = 0.0;
    for (arma::uword k = 0; k < n; ++k) acc += x[k * stride] * x[k * stride];
    return finish_norm(acc, x, n, stride);
}

arma::mat normalize_networks(const arma::mat& m) {
    // An empty matrix comes back as it is, without a pass along its other
    // side, which may be arbitrarily long.
    if (m.n_elem == 0) return m;
    const arma::vec norms = row_norms(m);
    arma::mat out(m.n_rows, m.n_cols, arma::fill::zeros);
    for (arma::uword j = 0; j < m.n_cols; ++j) {
        const double* src = m.colptr(j);
        double* dst = out.colptr(j);
        for (arma::uword i = 0; i < m.n_rows; ++i) {
            const double n = norms[i];
            if (std::isfinite(n) && n > 0.0) dst[i] = src[i] / n;
        }
    }
    return out;
}

arma::mat scale_networks(const arma::mat& m) {
    if (m.n_elem == 0) return m;
    const arma::vec norms = row_norms(m);
    double a = 0.0;
    for (arma::uword i = 0; i < norms.n_elem; ++i)
        if (norms[i] > a && std::isfinite(norms[i])) a = norms[i];
    if (!(a > 0.0)) return m;
    return m / a;
}

}  // namespace tolva
