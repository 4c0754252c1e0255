#include "trajectory_follow.hpp"

#include "memory.hpp"
#include "trajectory_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva {

namespace {

constexpr arma::uword kRuleSize = 32;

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
        throw std::runtime_error("gauss_legendre_32: eigen-decomposition of the Jacobi matrix failed");
    }
    arma::vec weights(n);
    for (arma::uword i = 0; i < n; ++i) {
        const double v0 = vectors(0, i);
        weights(i) = 2.0 * (v0 * v0);
    }
    return {std::move(values), std::move(weights)};
}

void check_times_cover_points(const char* function, const char* times_name, const View& times, const char* pts_name,
                              const View& pts) {
    if (times.rows < pts.rows) {
        throw std::invalid_argument(std::string(function) + ": " + times_name + " has " + std::to_string(times.rows) +
                                    " entries but " + pts_name + " has " + std::to_string(pts.rows) +
                                    " rows; each point needs a time");
    }
}

void check_times(const char* function, const View& pts_a, const View& pts_b, const View& times_a, const View& times_b) {
    check_times_cover_points(function, "times_a", times_a, "pts_a", pts_a);
    check_times_cover_points(function, "times_b", times_b, "pts_b", pts_b);
}

bool has_two_columns(const View& pts_a, const View& pts_b) { return pts_a.cols >= 2 && pts_b.cols >= 2; }

// One lag, given the search key of B's times, for point arrays of any shape
// (copies: this serves only arrays of fewer than two columns). Element access
// is bounds-checked so that such an array fails on the first distance it is
// asked for.
SignedTurnLag turn_lag_checked(const arma::mat& pts_a, const arma::mat& pts_b, const View& times_a,
                               const arma::vec& key, int delta) {
    if (pts_a.n_rows == 0 || key.n_elem == 0) return {0.0, 0};
    const double shift = static_cast<double>(delta);
    double sum = 0.0;
    int count = 0;
    for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
        const std::int64_t k = detail::find_partner(key, times_a[j] - shift);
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
SignedTurnLag turn_lag(const View& pts_a, const View& pts_b, const View& times_a, const arma::vec& key, int delta) {
    if (pts_a.rows == 0 || key.n_elem == 0) return {0.0, 0};
    const double shift = static_cast<double>(delta);
    const std::int64_t nb = static_cast<std::int64_t>(key.n_elem);
    std::int64_t hint = -1;
    double sum = 0.0;
    int count = 0;
    for (arma::uword j = 0; j < pts_a.rows; ++j) {
        const double target = times_a[j] - shift;
        if (std::isnan(target)) continue;  // no partner, and no use as a hint
        const std::int64_t k = detail::find_partner_near(key.memptr(), nb, hint, target);
        hint = k;
        if (k < 0) continue;
        const arma::uword kb = static_cast<arma::uword>(k);
        sum += distance(pts_a(j, 0), pts_a(j, 1), pts_b(kb, 0), pts_b(kb, 1));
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
void sweep_lags(const View& pts_a, const View& pts_b, const View& times_a, const arma::vec& key, int m, double* sums,
                std::int64_t* counts) {
    const arma::uword n_lags = 2 * static_cast<arma::uword>(m) + 1;
    for (arma::uword i = 0; i < n_lags; ++i) {
        sums[i] = 0.0;
        counts[i] = 0;
    }
    if (pts_a.rows == 0 || key.n_elem == 0) return;
    const double* kp = key.memptr();
    const std::int64_t nb = static_cast<std::int64_t>(key.n_elem);
    std::int64_t hint = -1;  // partner of the previous point at lag -m
    for (arma::uword j = 0; j < pts_a.rows; ++j) {
        const double ta = times_a[j];
        // t - lag is NaN for every lag exactly when t is: no partner at all.
        if (std::isnan(ta)) continue;
        std::int64_t k = detail::find_partner_near(kp, nb, hint, ta - static_cast<double>(-m));
        hint = k;
        std::int64_t shared = -1;  // partner whose distance is in d
        double d = 0.0;
        for (arma::uword i = 0; i < n_lags && k >= 0; ++i) {
            const int lag = -m + static_cast<int>(i);
            k = detail::find_partner_near(kp, nb, k, ta - static_cast<double>(lag));
            if (k < 0) break;
            if (k != shared) {
                const arma::uword kb = static_cast<arma::uword>(k);
                d = distance(pts_a(j, 0), pts_a(j, 1), pts_b(kb, 0), pts_b(kb, 1));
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

arma::vec partner_search_key(const View& times_b, arma::uword n) {
    arma::vec key(n);
    double run = std::numeric_limits<double>::quiet_NaN();
    for (arma::uword k = 0; k < n; ++k) {
        const double t = times_b[k];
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
    const double* stop = std::partition_point(first, first + key.n_elem, [target](double m) { return m <= target; });
    return static_cast<std::int64_t>(stop - first) - 1;
}

std::int64_t find_partner_near(const double* key, std::int64_t n, std::int64_t hint, double target) {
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

double integrated_distance(const View& ax, const View& ay, const View& bx, const View& by, double t_start,
                           double t_end) {
    if (t_start >= t_end) return 0.0;
    const arma::vec coeffs_ax = to_vec(ax), coeffs_ay = to_vec(ay), coeffs_bx = to_vec(bx), coeffs_by = to_vec(by);
    const detail::GaussLegendreRule& rule = detail::gauss_legendre_32();
    const double half = (t_end - t_start) * 0.5;
    const double mid = (t_start + t_end) * 0.5;
    double s = 0.0;
    for (arma::uword i = 0; i < kRuleSize; ++i) {
        const double t = half * rule.nodes(i) + mid;
        const double d = distance(detail::poly_value(coeffs_ax, t), detail::poly_value(coeffs_ay, t),
                                  detail::poly_value(coeffs_bx, t), detail::poly_value(coeffs_by, t));
        s += d * rule.weights(i);
    }
    return s * half;
}

double lagged_distance(const View& fol_x, const View& fol_y, const View& ldr_x, const View& ldr_y, double lag) {
    if (lag < 0.0 || lag >= 0.999) return 0.0;
    const arma::vec coeffs_fol_x = to_vec(fol_x), coeffs_fol_y = to_vec(fol_y);
    const arma::vec coeffs_ldr_x = to_vec(ldr_x), coeffs_ldr_y = to_vec(ldr_y);
    const detail::GaussLegendreRule& rule = detail::gauss_legendre_32();
    const double span = 1.0 - lag;
    const double half = span * 0.5;
    const double mid = (lag + 1.0) * 0.5;
    double s = 0.0;
    for (arma::uword i = 0; i < kRuleSize; ++i) {
        const double t = half * rule.nodes(i) + mid;
        const double tl = t - lag;
        const double d = distance(detail::poly_value(coeffs_fol_x, t), detail::poly_value(coeffs_fol_y, t),
                                  detail::poly_value(coeffs_ldr_x, tl), detail::poly_value(coeffs_ldr_y, tl));
        s += d * rule.weights(i);
    }
    // span is at least 0.001 for every lag that gets here, except NaN.
    if (span > 1e-6) return s * half / span;
    return 0.0;
}

SignedTurnLag signed_turn_lag(const View& pts_a, const View& pts_b, const View& times_a, const View& times_b,
                              int delta) {
    check_times("signed_turn_lag", pts_a, pts_b, times_a, times_b);
    const arma::vec key = detail::partner_search_key(times_b, pts_b.rows);
    if (!has_two_columns(pts_a, pts_b)) return turn_lag_checked(to_mat(pts_a), to_mat(pts_b), times_a, key, delta);
    return turn_lag(pts_a, pts_b, times_a, key, delta);
}

SignedTurnLagSweep sweep_signed_turn_lags(const View& pts_a, const View& pts_b, const View& times_a,
                                          const View& times_b, int max_lag) {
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

    SignedTurnLagSweep out{0, 0.0, arma::Col<std::int64_t>(un), arma::vec(un), arma::Col<std::int64_t>(un)};
    // B's times are the same for every lag: the search key is built once.
    const arma::vec key = detail::partner_search_key(times_b, pts_b.rows);
    if (has_two_columns(pts_a, pts_b)) {
        // The mean distances hold the sums until each is divided by its count.
        double* sums = out.mean_distances.memptr();
        sweep_lags(pts_a, pts_b, times_a, key, m, sums, out.valid_counts.memptr());
        for (arma::uword i = 0; i < un; ++i) {
            const std::int64_t count = out.valid_counts(i);
            sums[i] = count > 0 ? sums[i] / static_cast<double>(count) : 0.0;
        }
    } else {
        const arma::mat a = to_mat(pts_a), b = to_mat(pts_b);
        for (arma::uword i = 0; i < un; ++i) {
            const SignedTurnLag r = turn_lag_checked(a, b, times_a, key, -m + static_cast<int>(i));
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

}  // namespace tolva
