#include "normalization.hpp"

#include <cmath>
#include <limits>

namespace tolva {

namespace {

// The scaled pass: only reached when the plain sum of squares overflowed,
// underflowed to 0, or met NaN/inf. Dividing by the largest magnitude first
// keeps every square in [0, 1].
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

// Norms of all rows. The sums of squares run down the columns so that the
// matrix is read in memory order; each row's terms are still added in column
// order, as a row-by-row loop would add them.
arma::vec row_norms(const arma::mat& m) {
    arma::vec acc(m.n_rows, arma::fill::zeros);
    for (arma::uword j = 0; j < m.n_cols; ++j) {
        const double* col = m.colptr(j);
        for (arma::uword i = 0; i < m.n_rows; ++i) acc[i] += col[i] * col[i];
    }
    for (arma::uword i = 0; i < m.n_rows; ++i) {
        const double s = std::sqrt(acc[i]);
        acc[i] = (std::isfinite(s) && s != 0.0) ? s : scaled_norm(m.memptr() + i, m.n_cols, m.n_rows);
    }
    return acc;
}

}  // namespace

double row_l2_norm(const double* x, arma::uword n, arma::uword stride) {
    if (n == 0) return 0.0;
    double acc = 0.0;
    for (arma::uword k = 0; k < n; ++k) acc += x[k * stride] * x[k * stride];
    const double s = std::sqrt(acc);
    return (std::isfinite(s) && s != 0.0) ? s : scaled_norm(x, n, stride);
}

arma::mat normalize_networks(const arma::mat& m) {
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
    const arma::vec norms = row_norms(m);
    double a = 0.0;
    for (arma::uword i = 0; i < norms.n_elem; ++i)
        if (norms[i] > a && std::isfinite(norms[i])) a = norms[i];
    if (!(a > 0.0)) return m;
    return m / a;
}

}  // namespace tolva
