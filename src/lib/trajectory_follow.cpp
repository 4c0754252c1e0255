#include "trajectory_follow.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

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

// One lag, given the search key of B's times. Element access is bounds-checked
// so that a point array with fewer than two columns fails on the first
// distance it is asked for.
SignedTurnLag turn_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                       const arma::vec& key, int delta) {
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
    double best_mean = std::numeric_limits<double>::infinity();
    int best_lag = 0;
    for (int i = 0; i < n; ++i) {
        const int lag = -m + i;
        const SignedTurnLag r = turn_lag(pts_a, pts_b, times_a, key, lag);
        const arma::uword ui = static_cast<arma::uword>(i);
        out.lags(ui) = lag;
        out.mean_distances(ui) = r.mean_distance;
        out.valid_counts(ui) = r.valid_count;
        if (r.valid_count > 0 && r.mean_distance < best_mean) {
            best_mean = r.mean_distance;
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

// Distances between all pairs of rows (i, j), i < j, by i then j. The loop
// runs column by column so that it reads the column-major matrix in memory
// order; each pair still sums its squared differences in column order.
arma::vec pair_distances(const arma::mat& M) {
    const arma::uword n = M.n_rows;
    arma::vec d(n * (n - 1) / 2, arma::fill::zeros);
    double* dk = d.memptr();
    for (arma::uword c = 0; c < M.n_cols; ++c) {
        const double* col = M.colptr(c);
        arma::uword k = 0;
        for (arma::uword i = 0; i + 1 < n; ++i) {
            const double xi = col[i];
            for (arma::uword j = i + 1; j < n; ++j, ++k) {
                const double diff = col[j] - xi;
                dk[k] += diff * diff;
            }
        }
    }
    for (arma::uword k = 0; k < d.n_elem; ++k) dk[k] = std::sqrt(dk[k]);
    return d;
}

}  // namespace

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
    if (X.n_rows != Y.n_rows || X.n_rows < 3) return 0.0;
    // Without coordinates every distance is 0, which the constant-spread rule
    // below answers with 0.0; the n^2 distances need not be formed for that.
    if (X.n_cols == 0 || Y.n_cols == 0) return 0.0;
    const std::uint64_t n = X.n_rows;
    detail::require_memory("dist_dist_correlation",
                           detail::bytes_mul(detail::bytes_mul(n, n - 1), sizeof(double)));
    arma::vec dx = pair_distances(X);
    arma::vec dy = pair_distances(Y);
    const double mx = arma::mean(dx);
    const double my = arma::mean(dy);
    dx -= mx;
    dy -= my;
    const double sxx = arma::dot(dx, dx);
    const double syy = arma::dot(dy, dy);
    const double sxy = arma::dot(dx, dy);
    // Constant distances in either space: the correlation is undefined, and a
    // spread that is only rounding noise would give an arbitrary value.
    if (sxx <= 1e-12 || syy <= 1e-12) return 0.0;
    return sxy / std::sqrt(syy * sxx);
}

}  // namespace tolva
