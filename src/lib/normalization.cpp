#include "normalization.hpp"

#include "cpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolva {

namespace {

// Below this sum of squares the plain pass may have summed subnormal squares,
// which keep only a few significant bits (a row of 3e-160 and 4e-160 would
// come out 0.6000033, 0.8000045 after division). The scaled pass is exact to
// rounding there.
constexpr double kSmallestTrustedSumSq = std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();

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

// Norms of the networks c0 .. c0+K-1 (rows of m, each a contiguous run). Each network's squares
// are added in order, as row_l2_norm adds them; taking K networks together
// only gives the processor K independent chains of additions to overlap.
template <arma::uword K>
void column_norms(const View& m, arma::uword c0, double* norms) {
    const arma::uword n = m.cols;
    const double* x[K];
    double acc[K];
    for (arma::uword b = 0; b < K; ++b) {
        x[b] = m.row(c0 + b);
        acc[b] = 0.0;
    }
    for (arma::uword k = 0; k < n; ++k)
        for (arma::uword b = 0; b < K; ++b) acc[b] += x[b][k] * x[b][k];
    for (arma::uword b = 0; b < K; ++b) norms[b] = finish_norm(acc[b], x[b], n, 1);
}

// Every entry of src divided by d (a division, not a product with 1 / d).
void divide_by(const double* src, arma::uword n, double d, double* dst) {
    cpu::dispatch([=] {
        for (arma::uword k = 0; k < n; ++k) dst[k] = src[k] / d;
    });
}

#if defined(__x86_64__)
// The same on 256-bit registers. For the norms, four consecutive entries of
// four networks are loaded and transposed in registers, so that each lane of
// an accumulator holds one network and still adds its squares in order; two
// accumulators (eight networks) keep two chains of additions in flight.
__attribute__((target("avx2"))) void column_norms8_avx2(const View& m, arma::uword c0, double* norms) {
    const arma::uword n = m.cols;
    const double* x[8];
    for (arma::uword b = 0; b < 8; ++b) x[b] = m.row(c0 + b);
    __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    arma::uword k = 0;
    for (; k + 4 <= n; k += 4) {
        for (arma::uword g = 0; g < 2; ++g) {
            const double* const* xg = x + 4 * g;
            const __m256d r0 = _mm256_loadu_pd(xg[0] + k), r1 = _mm256_loadu_pd(xg[1] + k);
            const __m256d r2 = _mm256_loadu_pd(xg[2] + k), r3 = _mm256_loadu_pd(xg[3] + k);
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
            const __m256d e0 = _mm256_permute2f128_pd(t0, t2, 0x20), e1 = _mm256_permute2f128_pd(t1, t3, 0x20);
            const __m256d e2 = _mm256_permute2f128_pd(t0, t2, 0x31), e3 = _mm256_permute2f128_pd(t1, t3, 0x31);
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(e0, e0));
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(e1, e1));
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(e2, e2));
            acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(e3, e3));
        }
    }
    double sums[8];
    _mm256_storeu_pd(sums, acc[0]);
    _mm256_storeu_pd(sums + 4, acc[1]);
    for (; k < n; ++k)
        for (arma::uword b = 0; b < 8; ++b) sums[b] += x[b][k] * x[b][k];
    for (arma::uword b = 0; b < 8; ++b) norms[b] = finish_norm(sums[b], x[b], n, 1);
}

#else
void column_norms8_avx2(const View& m, arma::uword c0, double* norms) { column_norms<8>(m, c0, norms); }
#endif

// Norms of the networks c0 .. c1-1 (rows of m) into norms[0 .. c1-c0).
void norms_of(const View& m, arma::uword c0, arma::uword c1, double* norms) {
    const bool wide = cpu::wide();
    arma::uword c = c0;
    for (; c + 8 <= c1; c += 8) {
        if (wide) {
            column_norms8_avx2(m, c, norms + (c - c0));
        } else {
            column_norms<8>(m, c, norms + (c - c0));
        }
    }
    for (; c < c1; ++c) column_norms<1>(m, c, norms + (c - c0));
}

}  // namespace

double row_l2_norm(const double* x, arma::uword n, arma::uword stride) {
    double acc = 0.0;
    for (arma::uword k = 0; k < n; ++k) acc += x[k * stride] * x[k * stride];
    return finish_norm(acc, x, n, stride);
}

void normalize_networks(const View& m_in, double* out) {
    // An empty matrix is not walked: its other side may be arbitrarily long.
    if (m_in.empty()) return;
    std::vector<double> buffer;
    const View m = packed_rows(m_in, buffer);
    const arma::uword n = m.cols;
    // Norms a block of networks at a time, each then divided while it is
    // still in cache: the matrix is read from memory once.
    constexpr arma::uword kBlock = 64;
    for (arma::uword c0 = 0; c0 < m.rows; c0 += kBlock) {
        const arma::uword c1 = std::min(m.rows, c0 + kBlock);
        double norms[kBlock];
        norms_of(m, c0, c1, norms);
        for (arma::uword c = c0; c < c1; ++c) {
            const double norm = norms[c - c0];
            const double* src = m.row(c);
            double* dst = out + c * n;
            if (std::isfinite(norm) && norm > 0.0) {
                divide_by(src, n, norm, dst);
            } else {
                for (arma::uword k = 0; k < n; ++k) dst[k] = 0.0;
            }
        }
    }
}

void scale_networks(const View& m_in, double* out) {
    if (m_in.empty()) return;
    std::vector<double> buffer;
    const View m = packed_rows(m_in, buffer);
    std::vector<double> norms(m.rows);
    norms_of(m, 0, m.rows, norms.data());
    double a = 0.0;
    for (const double norm : norms)
        if (norm > a && std::isfinite(norm)) a = norm;
    // Row by row, or all at once where the rows lie back to back.
    const bool packed = m.rows == 1 || m.row_step == static_cast<std::ptrdiff_t>(m.cols);
    const arma::uword runs = packed ? 1 : m.rows, run = packed ? m.size() : m.cols;
    for (arma::uword r = 0; r < runs; ++r) {
        const double* src = m.row(r);
        double* dst = out + r * run;
        if (!(a > 0.0)) {
            std::copy(src, src + run, dst);
        } else {
            divide_by(src, run, a, dst);
        }
    }
}

}  // namespace tolva
