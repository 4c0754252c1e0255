#include "dist_dist_correlation.hpp"

#include "cpu.hpp"
#include "memory.hpp"

#include <armadillo>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(TOLVA_WIDE_TARGET)
#include <immintrin.h>
#endif

namespace tolva {

namespace {

// --- Distance-distance correlation ------------------------------------------------
//
// The pairs are visited unit by unit: the pairs (i, j), j > i, of unit i form a
// row of n - i - 1 pairs, whose distances in both spaces go into buffers of n
// entries that stay in cache. The correlation's sums are gathered per row
// and merged (add_row), so the n(n-1)/2 distances are never stored: writing
// them to memory and reading them back for the means, the centring and the
// sums took longer than computing them. The rows' distances are formed a few
// rows at a time (block_distances), which reads the coordinates once for
// the block: 190 columns of 5,000 units outgrow the cache, and the block
// form takes 0.6 of the time of row by row.

// Element-wise arithmetic on a vector of pairs is exactly the scalar
// arithmetic of each pair, so the kernels below give the same bits whatever
// vector width they are compiled for. The wide variant runs from the AVX2
// copy (cpu.hpp) where the processor has it; -ffp-contract=off keeps fused
// multiply-adds out of it.
struct BaselineIsa {
    static constexpr arma::uword kLanes = 2;
    typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
    // std::sqrt stays scalar (it may set errno); the vector instruction rounds
    // each lane exactly as the scalar one does.
    static void sqrt_lanes(Lanes& v) {
#if defined(__SSE2__)
        v = _mm_sqrt_pd(v);
#else
        v = Lanes{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
    }
};

#if defined(TOLVA_WIDE_TARGET)
struct Avx2Isa {
    static constexpr arma::uword kLanes = 4;
    typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
    __attribute__((target("avx2"))) static void sqrt_lanes(Lanes& v) { v = _mm256_sqrt_pd(v); }
};
#endif

// Distances from unit i to units i+1 ... n-1 into out[0 ... n-i-2], for the
// column pointers of a column-major matrix with n rows. Each distance adds its
// squared coordinate differences in column order, starting from 0.0; four
// vectors of pairs at a time keep their sums in registers across the columns.
template <class Isa>
__attribute__((always_inline)) inline void row_distances(const std::vector<const double*>& cols, arma::uword n,
                                                         arma::uword i, double* out) {
    typedef typename Isa::Lanes Lanes;
    constexpr arma::uword w = Isa::kLanes;
    const arma::uword first = i + 1;
    const arma::uword len = n - first;
    arma::uword j = 0;
    for (; j + 4 * w <= len; j += 4 * w) {
        Lanes acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
        for (const double* col : cols) {
            const double xi = col[i];
            const double* cj = col + first + j;
            Lanes d0, d1, d2, d3;  // memcpy: unaligned loads
            std::memcpy(&d0, cj, sizeof d0);
            std::memcpy(&d1, cj + w, sizeof d1);
            std::memcpy(&d2, cj + 2 * w, sizeof d2);
            std::memcpy(&d3, cj + 3 * w, sizeof d3);
            d0 -= xi;
            d1 -= xi;
            d2 -= xi;
            d3 -= xi;
            acc0 += d0 * d0;
            acc1 += d1 * d1;
            acc2 += d2 * d2;
            acc3 += d3 * d3;
        }
        // Square roots here rather than in a later pass over out: the divider
        // then works while the next chunk's sums are formed.
        Isa::sqrt_lanes(acc0);
        Isa::sqrt_lanes(acc1);
        Isa::sqrt_lanes(acc2);
        Isa::sqrt_lanes(acc3);
        std::memcpy(out + j, &acc0, sizeof acc0);
        std::memcpy(out + j + w, &acc1, sizeof acc1);
        std::memcpy(out + j + 2 * w, &acc2, sizeof acc2);
        std::memcpy(out + j + 3 * w, &acc3, sizeof acc3);
    }
    for (; j + w <= len; j += w) {
        Lanes acc = {};
        for (const double* col : cols) {
            Lanes d;
            std::memcpy(&d, col + first + j, sizeof d);
            d -= col[i];
            acc += d * d;
        }
        Isa::sqrt_lanes(acc);
        std::memcpy(out + j, &acc, sizeof acc);
    }
    for (; j < len; ++j) {
        double acc = 0.0;
        for (const double* col : cols) {
            const double diff = col[first + j] - col[i];
            acc += diff * diff;
        }
        out[j] = std::sqrt(acc);
    }
}

// Rows per block of block_distances: six rows of two vectors of pairs keep
// twelve sums in registers, beside the two vectors of the column read.
constexpr arma::uword kBlockRows = 6;

// The distances of row_distances for the kBlockRows units i0, i0+1, ... at
// once, to the units j >= i0 + kBlockRows that all of them pair with: out[r]
// receives unit i0 + r's row as row_distances writes it (so from its own
// position j - (i0 + r + 1)). Each vector of units j is read once for the
// block instead of once per row: with many coordinates the columns do not
// fit in cache, and reading them was what bounded the kernel. Every distance
// still adds its coordinates in column order from 0.0, so the bits are those
// of row_distances. The pairs inside the block, j < i0 + kBlockRows, are left
// to the caller.
template <class Isa>
__attribute__((always_inline)) inline void block_distances(const std::vector<const double*>& cols, arma::uword n,
                                                           arma::uword i0, double* const* out) {
    typedef typename Isa::Lanes Lanes;
    constexpr arma::uword w = Isa::kLanes;
    constexpr arma::uword kb = kBlockRows;
    const arma::uword from = i0 + kb;
    arma::uword j = from;
    for (; j + 2 * w <= n; j += 2 * w) {
        Lanes acc[kb][2] = {};
        for (const double* col : cols) {
            Lanes c0, c1;  // memcpy: unaligned loads
            std::memcpy(&c0, col + j, sizeof c0);
            std::memcpy(&c1, col + j + w, sizeof c1);
            for (arma::uword r = 0; r < kb; ++r) {
                const double xi = col[i0 + r];
                const Lanes d0 = c0 - xi;
                const Lanes d1 = c1 - xi;
                acc[r][0] += d0 * d0;
                acc[r][1] += d1 * d1;
            }
        }
        for (arma::uword r = 0; r < kb; ++r) {
            Isa::sqrt_lanes(acc[r][0]);
            Isa::sqrt_lanes(acc[r][1]);
            double* o = out[r] + (j - (i0 + r + 1));
            std::memcpy(o, &acc[r][0], sizeof acc[r][0]);
            std::memcpy(o + w, &acc[r][1], sizeof acc[r][1]);
        }
    }
    for (; j < n; ++j) {
        for (arma::uword r = 0; r < kb; ++r) {
            double acc = 0.0;
            for (const double* col : cols) {
                const double diff = col[j] - col[i0 + r];
                acc += diff * diff;
            }
            out[r][j - (i0 + r + 1)] = std::sqrt(acc);
        }
    }
}

// Column starts of a view whose columns are contiguous runs (packed_cols).
std::vector<const double*> column_pointers(const View& M) {
    std::vector<const double*> cols(M.cols);
    for (arma::uword c = 0; c < M.cols; ++c) cols[c] = M.col(c);
    return cols;
}

// Count, means and centred sums of squares and products of the distance
// pairs seen so far.
struct PairMoments {
    double count = 0.0;
    double mean_x = 0.0, mean_y = 0.0;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
};

// Adds one row of pairs. The row's own means and centred sums come from two
// passes over the cached row (in four interleaved partial sums, combined in a
// fixed order), and are merged by the pairwise update of Chan, Golub and
// LeVeque, which stays as accurate as centring all pairs at the overall mean:
//   sxx = sxx_a + sxx_b + (mean_b - mean_a)^2 * n_a n_b / (n_a + n_b),
// and likewise for syy and sxy. Every term added to sxx and syy is
// non-negative, so nothing cancels.
//   [1] T. F. Chan, G. H. Golub and R. J. LeVeque, "Algorithms for computing
//       the sample variance: analysis and recommendations", The American
//       Statistician 37 (1983), 242-247.
template <class Isa>
__attribute__((always_inline)) inline void add_row(PairMoments& m, const double* dx, const double* dy,
                                                   arma::uword len) {
    typedef typename Isa::Lanes Lanes;
    constexpr arma::uword w = Isa::kLanes;
    constexpr arma::uword kv = 4 / w;  // vectors per four partial sums
    const double nb = static_cast<double>(len);

    Lanes vx[kv] = {}, vy[kv] = {};
    arma::uword j = 0;
    for (; j + 4 <= len; j += 4) {
        for (arma::uword k = 0; k < kv; ++k) {
            Lanes x, y;
            std::memcpy(&x, dx + j + k * w, sizeof x);
            std::memcpy(&y, dy + j + k * w, sizeof y);
            vx[k] += x;
            vy[k] += y;
        }
    }
    double sx[4], sy[4];
    std::memcpy(sx, vx, sizeof sx);
    std::memcpy(sy, vy, sizeof sy);
    for (arma::uword l = 0; j < len; ++j, ++l) {
        sx[l] += dx[j];
        sy[l] += dy[j];
    }
    const double mx = ((sx[0] + sx[1]) + (sx[2] + sx[3])) / nb;
    const double my = ((sy[0] + sy[1]) + (sy[2] + sy[3])) / nb;

    Lanes va[kv] = {}, vb[kv] = {}, vc[kv] = {};
    j = 0;
    for (; j + 4 <= len; j += 4) {
        for (arma::uword k = 0; k < kv; ++k) {
            Lanes ex, ey;
            std::memcpy(&ex, dx + j + k * w, sizeof ex);
            std::memcpy(&ey, dy + j + k * w, sizeof ey);
            ex -= mx;
            ey -= my;
            va[k] += ex * ex;
            vb[k] += ey * ey;
            vc[k] += ex * ey;
        }
    }
    double a[4], b[4], c[4];
    std::memcpy(a, va, sizeof a);
    std::memcpy(b, vb, sizeof b);
    std::memcpy(c, vc, sizeof c);
    for (arma::uword l = 0; j < len; ++j, ++l) {
        const double ex = dx[j] - mx;
        const double ey = dy[j] - my;
        a[l] += ex * ex;
        b[l] += ey * ey;
        c[l] += ex * ey;
    }

    const double total = m.count + nb;
    const double share = nb / total;
    const double weight = m.count * share;  // n_a n_b / (n_a + n_b)
    const double delta_x = mx - m.mean_x;
    const double delta_y = my - m.mean_y;
    m.mean_x += delta_x * share;
    m.mean_y += delta_y * share;
    m.sxx += ((a[0] + a[1]) + (a[2] + a[3])) + delta_x * delta_x * weight;
    m.syy += ((b[0] + b[1]) + (b[2] + b[3])) + delta_y * delta_y * weight;
    m.sxy += ((c[0] + c[1]) + (c[2] + c[3])) + delta_x * delta_y * weight;
    m.count = total;
}

template <class Isa>
__attribute__((always_inline)) inline PairMoments pair_moments_with(const View& X, const View& Y) {
    const arma::uword n = X.rows;
    const std::vector<const double*> xcols = column_pointers(X);
    const std::vector<const double*> ycols = column_pointers(Y);
    constexpr arma::uword kb = kBlockRows;
    std::vector<double> dx(kb * n), dy(n);
    double* rows[kb];
    for (arma::uword r = 0; r < kb; ++r) rows[r] = dx.data() + r * n;
    PairMoments m;
    arma::uword i = 0;
    // Rows a block at a time while a block has units beyond it to pair with;
    // the rows are then added one by one, in order, as below.
    for (; i + kb < n; i += kb) {
        for (arma::uword r = 0; r < kb; ++r) {
            for (arma::uword j = i + r + 1; j < i + kb; ++j) {
                double acc = 0.0;
                for (const double* col : xcols) {
                    const double diff = col[j] - col[i + r];
                    acc += diff * diff;
                }
                rows[r][j - (i + r + 1)] = std::sqrt(acc);
            }
        }
        block_distances<Isa>(xcols, n, i, rows);
        for (arma::uword r = 0; r < kb; ++r) {
            row_distances<Isa>(ycols, n, i + r, dy.data());
            add_row<Isa>(m, rows[r], dy.data(), n - (i + r) - 1);
        }
    }
    for (; i + 1 < n; ++i) {
        row_distances<Isa>(xcols, n, i, dx.data());
        row_distances<Isa>(ycols, n, i, dy.data());
        add_row<Isa>(m, dx.data(), dy.data(), n - i - 1);
    }
    return m;
}

// The stored form: both distance vectors in full, centred at Armadillo's mean
// (which switches to a running mean when the plain sum overflows) and summed
// by dot products. Used where the streamed sums are not finite (NaN or
// infinite coordinates, or distances near the overflow threshold), so that
// those inputs keep their results.
arma::vec pair_distances(const View& M) {
    const arma::uword n = M.rows;
    arma::vec d(n * (n - 1) / 2);
    const std::vector<const double*> cols = column_pointers(M);
    arma::uword k = 0;
    for (arma::uword i = 0; i + 1 < n; ++i) {
        row_distances<BaselineIsa>(cols, n, i, d.memptr() + k);
        k += n - i - 1;
    }
    return d;
}

double stored_correlation(const View& X, const View& Y) {
    arma::vec dx = pair_distances(X);
    arma::vec dy = pair_distances(Y);
    const double mx = arma::mean(dx);
    const double my = arma::mean(dy);
    dx -= mx;
    dy -= my;
    const double sxx = arma::dot(dx, dx);
    const double syy = arma::dot(dy, dy);
    const double sxy = arma::dot(dx, dy);
    if (sxx <= 1e-12 || syy <= 1e-12) return 0.0;
    return sxy / std::sqrt(syy * sxx);
}

}  // namespace

double dist_dist_correlation(const View& X_in, const View& Y_in) {
    if (X_in.rows != Y_in.rows || X_in.rows < 3) return 0.0;
    // Without coordinates every distance is 0, which the constant-spread rule
    // below answers with 0.0; the n^2 distances need not be formed for that.
    if (X_in.cols == 0 || Y_in.cols == 0) return 0.0;
    const std::uint64_t n = X_in.rows;
    // The streamed sums need only two rows of distances, but inputs that
    // overflow them fall back to the stored form.
    detail::require_memory("dist_dist_correlation", detail::bytes_mul(detail::bytes_mul(n, n - 1), sizeof(double)));
    // The kernels read each coordinate as a contiguous column.
    std::vector<double> x_buffer, y_buffer;
    const View X = packed_cols(X_in, x_buffer), Y = packed_cols(Y_in, y_buffer);
    const PairMoments m = cpu::dispatch(
#if defined(TOLVA_WIDE_TARGET)
        [&] { return pair_moments_with<Avx2Isa>(X, Y); },
#else
        [&] { return PairMoments{}; },
#endif
        [&] { return pair_moments_with<BaselineIsa>(X, Y); });
    if (!std::isfinite(m.mean_x) || !std::isfinite(m.mean_y) || !std::isfinite(m.sxx) || !std::isfinite(m.syy) ||
        !std::isfinite(m.sxy)) {
        return stored_correlation(X, Y);
    }
    // Constant distances in either space: the correlation is undefined, and a
    // spread that is only rounding noise would give an arbitrary value.
    if (m.sxx <= 1e-12 || m.syy <= 1e-12) return 0.0;
    return m.sxy / std::sqrt(m.syy * m.sxx);
}

}  // namespace tolva
