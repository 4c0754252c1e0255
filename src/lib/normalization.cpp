#include "normalization.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

// Norms of the networks c0 .. c0+K-1 (columns of m_t). Each network's squares
// are added in order, as row_l2_norm adds them; taking K networks together
// only gives the processor K independent chains of additions to overlap.
template <arma::uword K>
void column_norms(const arma::mat& m_t, arma::uword c0, double* norms) {
    const arma::uword n = m_t.n_rows;
    const double* x[K];
    double acc[K];
    for (arma::uword b = 0; b < K; ++b) {
        x[b] = m_t.colptr(c0 + b);
        acc[b] = 0.0;
    }
    for (arma::uword k = 0; k < n; ++k)
        for (arma::uword b = 0; b < K; ++b) acc[b] += x[b][k] * x[b][k];
    for (arma::uword b = 0; b < K; ++b) norms[b] = finish_norm(acc[b], x[b], n, 1);
}

// Norms of all networks (columns of m_t).
std::vector<double> network_norms(const arma::mat& m_t) {
    std::vector<double> norms(m_t.n_cols);
    arma::uword c = 0;
    for (; c + 8 <= m_t.n_cols; c += 8) column_norms<8>(m_t, c, norms.data() + c);
    for (; c < m_t.n_cols; ++c) column_norms<1>(m_t, c, norms.data() + c);
    return norms;
}

}  // namespace

double row_l2_norm(const double* x, arma::uword n, arma::uword stride) {
    double acc = 0.0;
    for (arma::uword k = 0; k < n; ++k) acc += x[k * stride] * x[k * stride];
    return finish_norm(acc, x, n, stride);
}

void normalize_networks_into(const arma::mat& m_t, arma::mat& out_t) {
    // An empty matrix is not walked: its other side may be arbitrarily long.
    if (m_t.n_elem == 0) return;
    const arma::uword n = m_t.n_rows;
    // Norms a block of networks at a time, each then divided while it is
    // still in cache: the matrix is read from memory once.
    constexpr arma::uword kBlock = 64;
    for (arma::uword c0 = 0; c0 < m_t.n_cols; c0 += kBlock) {
        const arma::uword c1 = std::min(m_t.n_cols, c0 + kBlock);
        double norms[kBlock];
        arma::uword c = c0;
        for (; c + 8 <= c1; c += 8) column_norms<8>(m_t, c, norms + (c - c0));
        for (; c < c1; ++c) column_norms<1>(m_t, c, norms + (c - c0));
        for (c = c0; c < c1; ++c) {
            const double norm = norms[c - c0];
            const double* src = m_t.colptr(c);
            double* dst = out_t.colptr(c);
            if (std::isfinite(norm) && norm > 0.0) {
                for (arma::uword k = 0; k < n; ++k) dst[k] = src[k] / norm;
            } else {
                for (arma::uword k = 0; k < n; ++k) dst[k] = 0.0;
            }
        }
    }
}

void scale_networks_into(const arma::mat& m_t, arma::mat& out_t) {
    if (m_t.n_elem == 0) return;
    const std::vector<double> norms = network_norms(m_t);
    double a = 0.0;
    for (const double norm : norms)
        if (norm > a && std::isfinite(norm)) a = norm;
    const double* src = m_t.memptr();
    double* dst = out_t.memptr();
    if (!(a > 0.0)) {
        std::copy(src, src + m_t.n_elem, dst);
        return;
    }
    for (arma::uword k = 0; k < m_t.n_elem; ++k) dst[k] = src[k] / a;
}

arma::mat normalize_networks(const arma::mat& m) {
    if (m.n_elem == 0) return m;
    arma::mat out_t(m.n_cols, m.n_rows, arma::fill::none);
    normalize_networks_into(m.t(), out_t);
    return out_t.t();
}

arma::mat scale_networks(const arma::mat& m) {
    if (m.n_elem == 0) return m;
    arma::mat out_t(m.n_cols, m.n_rows, arma::fill::none);
    scale_networks_into(m.t(), out_t);
    return out_t.t();
}

}  // namespace tolva
