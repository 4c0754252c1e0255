#include "trajectory_follow.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVA_HAVE_AVX2_KERNELS 1
#endif

namespace tolva {

namespace {

constexpr arma::uword kRuleSize = 32;

// Value of a coefficient vector at t by running powers, not Horner's scheme:
// the curve evaluation of the fitting functions uses the same form, so a curve
// compared here has exactly the values it is plotted with.
double poly_value(const arma::vec& c, double t) {
    const double* cj = c.memptr();
    double value = 0.0;
    double power = 1.0;
    for (arma::uword j = 0; j < c.n_elem; ++j) {
        value = value + power * cj[j];
        power = power * t;
    }
    return value;
}

double distance(double ax, double ay, double bx, double by) {
    const double dx = ax - bx;
    const double dy = ay - by;
    return std::sqrt(dx * dx + dy * dy);
}

// Golub-Welsch: the nodes of the n-point Gauss-Legendre rule are the
// eigenvalues of the Jacobi matrix of the Legendre recurrence, whose
// off-diagonal entries are k / sqrt(4k^2 - 1), and each weight is mu0 = 2
// times the squared first component of the normalised eigenvector.
//   [1] G. H. Golub and J. H. Welsch, "Calculation of Gauss quadrature rules",
//       Math. Comp. 23 (1969), 221-230.
detail::GaussLegendreRule build_gauss_legendre(arma::uword n) {
    arma::mat jacobi(n, n, arma::fill::zeros);
    for (arma::uword k = 1; k < n; ++k) {
        const double kd = static_cast<double>(k);
        const double beta = kd / std::sqrt(4.0 * kd * kd - 1.0);
        jacobi(k, k - 1) = beta;
        jacobi(k - 1, k) = beta;
    }
    arma::vec values;
    arma::mat vectors;
    if (!arma::eig_sym(values, vectors, jacobi, "dc")) {
        throw std::runtime_error(
            "gauss_legendre_32: eigen-decomposition of the Jacobi matrix failed");
    }
    arma::vec weights(n);
    for (arma::uword i = 0; i < n; ++i) {
        const double v0 = vectors(0, i);
        weights(i) = 2.0 * (v0 * v0);
    }
    return {std::move(values), std::move(weights)};
}

void check_times_cover_points(const char* function, const char* times_name, const arma::vec& times,
                              const char* pts_name, const arma::mat& pts) {
    if (times.n_elem < pts.n_rows) {
        throw std::invalid_argument(std::string(function) + ": " + times_name + " has " +
                                    std::to_string(times.n_elem) + " entries but " + pts_name +
                                    " has " + std::to_string(pts.n_rows) +
                                    " rows; each point needs a time");
    }
}

void check_times(const char* function, const arma::mat& pts_a, const arma::mat& pts_b,
                 const arma::vec& times_a, const arma::vec& times_b) {
    check_times_cover_points(function, "times_a", times_a, "pts_a", pts_a);
    check_times_cover_points(function, "times_b", times_b, "pts_b", pts_b);
}

bool has_two_columns(const arma::mat& pts_a, const arma::mat& pts_b) {
    return pts_a.n_cols >= 2 && pts_b.n_cols >= 2;
}

// One lag, given the search key of B's times, for point arrays of any shape.
// Element access is bounds-checked so that a point array with fewer than two
// columns fails on the first distance it is asked for.
SignedTurnLag turn_lag_checked(const arma::mat& pts_a, const arma::mat& pts_b,
                               const arma::vec& times_a, const arma::vec& key, int delta) {
    if (pts_a.n_rows == 0 || key.n_elem == 0) return {0.0, 0};
    const double shift = static_cast<double>(delta);
    double sum = 0.0;
    int count = 0;
    for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
        const std::int64_t k = detail::find_partner(key, times_a(j) - shift);
        if (k < 0) continue;
        const arma::uword kb = static_cast<arma::uword>(k);
        sum += distance(pts_a(j, 0), pts_a(j, 1), pts_b(kb, 0), pts_b(kb, 1));
        ++count;
    }
    return {count > 0 ? sum / static_cast<double>(count) : 0.0, count};
}

// One lag for point arrays with at least two columns. Each search starts from
// the previous point's partner: for times_a in order the searches together
// walk the key once, and any order costs at most a bisection per point. The
// sum still runs over the points of A in their order.
SignedTurnLag turn_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                       const arma::vec& key, int delta) {
    if (pts_a.n_rows == 0 || key.n_elem == 0) return {0.0, 0};
    const double shift = static_cast<double>(delta);
    const double* ta = times_a.memptr();
    const double* ax = pts_a.colptr(0);
    const double* ay = pts_a.colptr(1);
    const double* bx = pts_b.colptr(0);
    const double* by = pts_b.colptr(1);
    const std::int64_t nb = static_cast<std::int64_t>(key.n_elem);
    std::int64_t hint = -1;
    double sum = 0.0;
    int count = 0;
    for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
        const double target = ta[j] - shift;
        if (std::isnan(target)) continue;  // no partner, and no use as a hint
        const std::int64_t k = detail::find_partner_near(key.memptr(), nb, hint, target);
        hint = k;
        if (k < 0) continue;
        sum += distance(ax[j], ay[j], bx[k], by[k]);
        ++count;
    }
    return {count > 0 ? sum / static_cast<double>(count) : 0.0, count};
}

// Every lag -m ... m at once, point by point: sums[i] and counts[i] receive
// lag -m + i. For one point the targets t - lag fall as the lag rises (the
// rounded difference is monotone in the lag), so its partners fall too and
// each search starts from the previous lag's partner; once a lag has no
// partner, no larger lag has one. Consecutive lags often share a partner,
// whose distance is then reused: the same operands give the same bits. Each
// lag's sum still adds its points in the order of A.
void sweep_lags(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                const arma::vec& key, int m, double* sums, std::int64_t* counts) {
    const arma::uword n_lags = 2 * static_cast<arma::uword>(m) + 1;
    for (arma::uword i = 0; i < n_lags; ++i) {
        sums[i] = 0.0;
        counts[i] = 0;
    }
    if (pts_a.n_rows == 0 || key.n_elem == 0) return;
    const double* ta = times_a.memptr();
    const double* ax = pts_a.colptr(0);
    const double* ay = pts_a.colptr(1);
    const double* bx = pts_b.colptr(0);
    const double* by = pts_b.colptr(1);
    const double* kp = key.memptr();
    const std::int64_t nb = static_cast<std::int64_t>(key.n_elem);
    std::int64_t hint = -1;  // partner of the previous point at lag -m
    for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
        // t - lag is NaN for every lag exactly when t is: no partner at all.
        if (std::isnan(ta[j])) continue;
        std::int64_t k = detail::find_partner_near(kp, nb, hint, ta[j] - static_cast<double>(-m));
        hint = k;
        std::int64_t shared = -1;  // partner whose distance is in d
        double d = 0.0;
        for (arma::uword i = 0; i < n_lags && k >= 0; ++i) {
            const int lag = -m + static_cast<int>(i);
            k = detail::find_partner_near(kp, nb, k, ta[j] - static_cast<double>(lag));
            if (k < 0) break;
            if (k != shared) {
                d = distance(ax[j], ay[j], bx[k], by[k]);
                shared = k;
            }
            sums[i] += d;
            ++counts[i];
        }
    }
}

}  // namespace

namespace detail {

const GaussLegendreRule& gauss_legendre_32() {
    // A function-local static: the first caller builds it, concurrent first
    // callers wait for that build, and later calls only read it. If the build
    // throws, the next call tries again.
    static const GaussLegendreRule rule = build_gauss_legendre(kRuleSize);
    return rule;
}

arma::vec partner_search_key(const arma::vec& times_b, arma::uword n) {
    arma::vec key(n);
    double run = std::numeric_limits<double>::quiet_NaN();
    for (arma::uword k = 0; k < n; ++k) {
        const double t = times_b(k);
        // A NaN stops every scan that reaches it, so it poisons the rest of
        // the key: NaN <= target is false for every target.
        if (std::isnan(t)) {
            run = t;
        } else if (k == 0 || t > run) {
            run = t;
        }
        key(k) = run;
    }
    return key;
}

std::int64_t find_partner(const arma::vec& key, double target) {
    // key(k) <= target holds for a prefix of the key and fails from there on
    // (the key is non-decreasing until a NaN, then NaN): the end of that
    // prefix is where the linear scan stops.
    const double* first = key.memptr();
    const double* stop = std::partition_point(first, first + key.n_elem,
                                              [target](double m) { return m <= target; });
    return static_cast<std::int64_t>(stop - first) - 1;
}

std::int64_t find_partner_near(const double* key, std::int64_t n, std::int64_t hint,
                               double target) {
    // The entries that pass (key <= target) form a prefix. Gallop from the
    // hint towards the end of that prefix with doubling steps, then bisect the
    // last step: lo always passes (or is -1), hi always fails (or is n).
    std::int64_t lo, hi;
    if (hint >= 0 && !(key[hint] <= target)) {
        hi = hint;
        for (std::int64_t step = 1;; step *= 2) {
            lo = hi - step;
            if (lo < 0) {
                lo = -1;
                break;
            }
            if (key[lo] <= target) break;
            hi = lo;
        }
    } else {
        lo = hint;
        for (std::int64_t step = 1;; step *= 2) {
            hi = lo + step;
            if (hi >= n) {
                hi = n;
                break;
            }
            if (!(key[hi] <= target)) break;
            lo = hi;
        }
    }
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (key[mid] <= target) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace detail

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by, double t_start,
                           double t_end) {
    if (t_start >= t_end) return 0.0;
    const detail::GaussLegendreRule& rule = detail::gauss_legendre_32();
    const double half = (t_end - t_start) * 0.5;
    const double mid = (t_start + t_end) * 0.5;
    double s = 0.0;
    for (arma::uword i = 0; i < kRuleSize; ++i) {
        const double t = half * rule.nodes(i) + mid;
        const double d = distance(poly_value(coeffs_ax, t), poly_value(coeffs_ay, t),
                                  poly_value(coeffs_bx, t), poly_value(coeffs_by, t));
        s += d * rule.weights(i);
    }
    return s * half;
}

double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag) {
    if (lag < 0.0 || lag >= 0.999) return 0.0;
    const detail::GaussLegendreRule& rule = detail::gauss_legendre_32();
    const double span = 1.0 - lag;
    const double half = span * 0.5;
    const double mid = (lag + 1.0) * 0.5;
    double s = 0.0;
    for (arma::uword i = 0; i < kRuleSize; ++i) {
        const double t = half * rule.nodes(i) + mid;
        const double tl = t - lag;
        const double d = distance(poly_value(coeffs_fol_x, t), poly_value(coeffs_fol_y, t),
                                  poly_value(coeffs_ldr_x, tl), poly_value(coeffs_ldr_y, tl));
        s += d * rule.weights(i);
    }
    // span is at least 0.001 for every lag that gets here, except NaN.
    if (span > 1e-6) return s * half / span;
    return 0.0;
}

SignedTurnLag signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta) {
    check_times("signed_turn_lag", pts_a, pts_b, times_a, times_b);
    const arma::vec key = detail::partner_search_key(times_b, pts_b.n_rows);
    if (!has_two_columns(pts_a, pts_b)) return turn_lag_checked(pts_a, pts_b, times_a, key, delta);
    return turn_lag(pts_a, pts_b, times_a, key, delta);
}

SignedTurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                          const arma::vec& times_a, const arma::vec& times_b,
                                          int max_lag) {
    check_times("sweep_signed_turn_lags", pts_a, pts_b, times_a, times_b);
    // 2m + 1 must fit a 32-bit int; past 2^30 - 1 it would wrap before the
    // result is sized.
    constexpr int kMaxLagLimit = 1 << 30;
    if (max_lag >= kMaxLagLimit) {
        throw std::overflow_error(
            "sweep_signed_turn_lags: max_lag must be less than 2^30 = 1073741824 so that the "
            "2*max_lag+1 lags fit a 32-bit integer, got " +
            std::to_string(max_lag));
    }
    const int m = max_lag > 1 ? max_lag : 1;
    const int n = 2 * m + 1;
    const arma::uword un = static_cast<arma::uword>(n);
    // Three entries per lag, each copied once more at the boundary.
    detail::require_memory("sweep_signed_turn_lags",
                           detail::bytes_mul(static_cast<std::uint64_t>(n), 3 * 2 * sizeof(std::int64_t)));

    SignedTurnLagSweep out{0, 0.0, arma::Col<std::int64_t>(un), arma::vec(un),
                           arma::Col<std::int64_t>(un)};
    // B's times are the same for every lag: the search key is built once.
    const arma::vec key = detail::partner_search_key(times_b, pts_b.n_rows);
    if (has_two_columns(pts_a, pts_b)) {
        // The mean distances hold the sums until each is divided by its count.
        double* sums = out.mean_distances.memptr();
        sweep_lags(pts_a, pts_b, times_a, key, m, sums, out.valid_counts.memptr());
        for (arma::uword i = 0; i < un; ++i) {
            const std::int64_t count = out.valid_counts(i);
            sums[i] = count > 0 ? sums[i] / static_cast<double>(count) : 0.0;
        }
    } else {
        for (arma::uword i = 0; i < un; ++i) {
            const SignedTurnLag r =
                turn_lag_checked(pts_a, pts_b, times_a, key, -m + static_cast<int>(i));
            out.mean_distances(i) = r.mean_distance;
            out.valid_counts(i) = r.valid_count;
        }
    }
    double best_mean = std::numeric_limits<double>::infinity();
    int best_lag = 0;
    for (int i = 0; i < n; ++i) {
        const int lag = -m + i;
        const arma::uword ui = static_cast<arma::uword>(i);
        out.lags(ui) = lag;
        if (out.valid_counts(ui) > 0 && out.mean_distances(ui) < best_mean) {
            best_mean = out.mean_distances(ui);
            best_lag = lag;
        }
    }
    if (best_mean == std::numeric_limits<double>::infinity()) {
        best_mean = 0.0;
        best_lag = 0;
    }
    out.best_lag = best_lag;
    out.min_mean_distance = best_mean;
    return out;
}

namespace {

// --- Distance-distance correlation ------------------------------------------------
//
// The pairs are visited unit by unit: the pairs (i, j), j > i, of unit i form a
// row of n - i - 1 pairs, whose distances in both spaces go into two buffers
// of n entries that stay in cache. The correlation's sums are gathered per row
// and merged (add_row), so the n(n-1)/2 distances are never stored: writing
// them to memory and reading them back for the means, the centring and the
// sums took longer than computing them.

// Element-wise arithmetic on a vector of pairs is exactly the scalar
// arithmetic of each pair, so the kernels below give the same bits whatever
// vector width they are compiled for. The wide variant is used where the
// processor has AVX2; -ffp-contract=off keeps fused multiply-adds out of it.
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

#if defined(TOLVA_HAVE_AVX2_KERNELS)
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
__attribute__((always_inline)) inline void row_distances(const std::vector<const double*>& cols,
                                                         arma::uword n, arma::uword i, double* out) {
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

std::vector<const double*> column_pointers(const arma::mat& M) {
    std::vector<const double*> cols(M.n_cols);
    for (arma::uword c = 0; c < M.n_cols; ++c) cols[c] = M.colptr(c);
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
__attribute__((always_inline)) inline void add_row(PairMoments& m, const double* dx,
                                                   const double* dy, arma::uword len) {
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
__attribute__((always_inline)) inline PairMoments pair_moments_with(const arma::mat& X,
                                                                    const arma::mat& Y) {
    const arma::uword n = X.n_rows;
    const std::vector<const double*> xcols = column_pointers(X);
    const std::vector<const double*> ycols = column_pointers(Y);
    std::vector<double> dx(n), dy(n);
    PairMoments m;
    for (arma::uword i = 0; i + 1 < n; ++i) {
        row_distances<Isa>(xcols, n, i, dx.data());
        row_distances<Isa>(ycols, n, i, dy.data());
        add_row<Isa>(m, dx.data(), dy.data(), n - i - 1);
    }
    return m;
}

PairMoments pair_moments_baseline(const arma::mat& X, const arma::mat& Y) {
    return pair_moments_with<BaselineIsa>(X, Y);
}

#if defined(TOLVA_HAVE_AVX2_KERNELS)
__attribute__((target("avx2"))) PairMoments pair_moments_avx2(const arma::mat& X,
                                                              const arma::mat& Y) {
    return pair_moments_with<Avx2Isa>(X, Y);
}
#endif

PairMoments pair_moments(const arma::mat& X, const arma::mat& Y, bool allow_wide) {
#if defined(TOLVA_HAVE_AVX2_KERNELS)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && allow_wide) return pair_moments_avx2(X, Y);
#else
    (void)allow_wide;
#endif
    return pair_moments_baseline(X, Y);
}

// The stored form: both distance vectors in full, centred at Armadillo's mean
// (which switches to a running mean when the plain sum overflows) and summed
// by dot products. Used where the streamed sums are not finite (NaN or
// infinite coordinates, or distances near the overflow threshold), so that
// those inputs keep their results.
arma::vec pair_distances(const arma::mat& M) {
    const arma::uword n = M.n_rows;
    arma::vec d(n * (n - 1) / 2);
    const std::vector<const double*> cols = column_pointers(M);
    arma::uword k = 0;
    for (arma::uword i = 0; i + 1 < n; ++i) {
        row_distances<BaselineIsa>(cols, n, i, d.memptr() + k);
        k += n - i - 1;
    }
    return d;
}

double stored_correlation(const arma::mat& X, const arma::mat& Y) {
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

namespace detail {

double dist_dist_correlation_kernels(const arma::mat& X, const arma::mat& Y, bool allow_wide) {
    if (X.n_rows != Y.n_rows || X.n_rows < 3) return 0.0;
    // Without coordinates every distance is 0, which the constant-spread rule
    // below answers with 0.0; the n^2 distances need not be formed for that.
    if (X.n_cols == 0 || Y.n_cols == 0) return 0.0;
    const std::uint64_t n = X.n_rows;
    // The streamed sums need only two rows of distances, but inputs that
    // overflow them fall back to the stored form.
    require_memory("dist_dist_correlation", bytes_mul(bytes_mul(n, n - 1), sizeof(double)));
    const PairMoments m = pair_moments(X, Y, allow_wide);
    if (!std::isfinite(m.mean_x) || !std::isfinite(m.mean_y) || !std::isfinite(m.sxx) ||
        !std::isfinite(m.syy) || !std::isfinite(m.sxy)) {
        return stored_correlation(X, Y);
    }
    // Constant distances in either space: the correlation is undefined, and a
    // spread that is only rounding noise would give an arbitrary value.
    if (m.sxx <= 1e-12 || m.syy <= 1e-12) return 0.0;
    return m.sxy / std::sqrt(m.syy * m.sxx);
}

}  // namespace detail

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
    return detail::dist_dist_correlation_kernels(X, Y, true);
}

}  // namespace tolva
