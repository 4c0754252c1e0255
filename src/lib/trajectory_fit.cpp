#include "trajectory_fit.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva {

namespace {

using detail::count_distinct;

// Leverages of 1 (a point that alone pins the fit) would divide by zero in the
// leave-one-out residual r / (1 - h); capping keeps the score finite.
constexpr double kMaxLeverage = 0.9999;

// Floor of the residual variance in the Akaike-type score, so that an exact
// fit scores a finite n*ln(1e-12) instead of minus infinity.
constexpr double kVarianceFloor = 1e-12;

// n evenly spaced times from 0 to 1, the last one exactly 1.
arma::vec even_times(arma::uword n) {
    arma::vec t(n);
    const double step = 1.0 / static_cast<double>(n - 1);
    for (arma::uword i = 0; i + 1 < n; ++i) t(i) = static_cast<double>(i) * step;
    t(n - 1) = 1.0;
    return t;
}

}  // namespace

namespace detail {

// inv() fails only on an exactly singular matrix (a zero pivot), and the
// pseudo-inverse then gives the minimum-norm solution. A nearly singular but
// full-rank matrix is still inverted: on the normal equations of an
// ill-conditioned raw basis the factorised inverse gives better fitted values
// than a pseudo-inverse that truncates the small singular values.
arma::mat inv_or_pinv(const arma::mat& A) {
    arma::mat G;
    if (arma::inv(G, A)) return G;
    return arma::pinv(A);
}

}  // namespace detail

// For each candidate degree d, with X the design, G = (X'X)^-1 and b = G X'y:
//   leverage h_i = X_i G X_i' (row i of X), so the leave-one-out residual of
//   point i is r_i / (1 - h_i) without refitting (the PRESS identity);
//   cv = sum over points and both coordinates of those residuals squared;
//   aic = n ln(sigma^2) + 4 (d + 1), sigma^2 = (r_x'r_x + r_y'r_y) / (2n),
//   2 (d + 1) coefficients for the two coordinates.
PolyFit fit_poly_loocv2d(const View& points, const View& t, int max_degree, int fixed_degree,
                         const std::string& criterion, const std::string& basis) {
    const arma::uword n = points.rows;
    if (n < 2 || points.cols < 2) {
        throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");
    }
    // Only times that match the points one to one are used; anything else
    // (none, empty, another length) stands for evenly spaced times, which the
    // returned t reports.
    const arma::vec times = t.rows == n ? to_vec(t) : even_times(n);

    // Candidates lo ... hi; when lo > hi nothing is fitted and the initial
    // record comes back. The basis is checked by poly_design per candidate, so
    // an unknown basis fails only once there is a degree to fit.
    const std::int64_t n_points = static_cast<std::int64_t>(n);
    std::int64_t lo, hi;
    if (fixed_degree >= 1) {
        lo = fixed_degree;
        hi = std::min<std::int64_t>(fixed_degree, n_points - 1);
    } else {
        lo = 1;
        hi = std::min<std::int64_t>(max_degree, std::max<std::int64_t>(n_points - 2, 1));
    }

    if (lo <= hi) {
        // The largest candidate's basis and products: about six n x (d+1)
        // matrices and four (d+1) x (d+1) ones are alive at once.
        const std::uint64_t p = static_cast<std::uint64_t>(hi) + 1;
        detail::require_memory("fit_poly_loocv2d",
                               detail::bytes_mul(detail::bytes_add(detail::bytes_mul(detail::bytes_mul(6, n), p),
                                                                   detail::bytes_mul(4 * p, p)),
                                                 sizeof(double)));
    }

    arma::vec x(n, arma::fill::none), y(n, arma::fill::none);
    copy_col(points, 0, x.memptr());
    copy_col(points, 1, y.memptr());
    // Exactly "aic" selects by the Akaike-type score; any other string,
    // whatever its case, selects by leave-one-out.
    const bool by_aic = criterion == "aic";
    const double n_real = static_cast<double>(n);
    // A raw basis of degree d on at most d distinct times has dependent columns.
    // Rounding in X'X usually hides the exact zero pivot that would send
    // inv_or_pinv to the pseudo-inverse, and the "inverse" it returns instead
    // yields fitted values that are not a least-squares fit at all. Such
    // degrees take the pseudo-inverse (the minimum-norm fit) directly.
    // Non-finite times are left to propagate through inv() as NaN: the SVD
    // behind the pseudo-inverse refuses them.
    const std::size_t raw_distinct =
        basis == "raw" && times.is_finite() ? count_distinct(times) : std::numeric_limits<std::size_t>::max();

    PolyFit best_fit;
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t d = lo; d <= hi; ++d) {
        const int degree = static_cast<int>(d);
        const PolyDesign design = poly_design(times, degree, basis);
        const arma::mat& X = design.X;
        const arma::mat XtX = X.t() * X;
        const arma::mat G =
            static_cast<std::size_t>(degree) >= raw_distinct ? arma::pinv(XtX) : detail::inv_or_pinv(XtX);
        const arma::vec beta_x = G * (X.t() * x);
        const arma::vec beta_y = G * (X.t() * y);
        const arma::vec fit_x = X * beta_x;
        const arma::vec fit_y = X * beta_y;
        const arma::vec res_x = x - fit_x;
        const arma::vec res_y = y - fit_y;

        // One quadratic form per point, from the rows of X*G: memory O(n*d),
        // never the n x n hat matrix.
        const arma::vec h_raw = arma::sum((X * G) % X, 1);
        double cv = 0.0;
        for (arma::uword i = 0; i < n; ++i) {
            double h = h_raw(i) > 0.0 ? h_raw(i) : 0.0;  // NaN becomes 0 as well
            if (h > kMaxLeverage) h = kMaxLeverage;
            const double ey = res_y(i) / (1.0 - h);
            const double ex = res_x(i) / (1.0 - h);
            cv = cv + (ey * ey + ex * ex);
        }

        const double sigma2 = (arma::dot(res_x, res_x) + arma::dot(res_y, res_y)) / (2.0 * n_real);
        // The floor guards exact fits; a NaN variance (NaN coordinates) stays
        // NaN rather than passing for the best possible score.
        const double v = std::isnan(sigma2) ? sigma2 : (sigma2 > kVarianceFloor ? sigma2 : kVarianceFloor);
        const double aic = n_real * std::log(v) + 4.0 * static_cast<double>(degree + 1);
        const double score = by_aic ? aic : cv;

        // Strictly better only: ties keep the lower degree and a NaN score never
        // displaces an earlier one.
        if (d == lo || best > score) {
            best_fit.degree = degree;
            best_fit.coeffs_x = design.M * beta_x;
            best_fit.coeffs_y = design.M * beta_y;
            best_fit.basis = basis;
            best_fit.basis_alpha = design.alpha;
            best_fit.basis_norm2 = design.norm2;
            best_fit.cv_error = cv;
            best_fit.aic = aic;
            best_fit.t = times;
            best_fit.fitted_points = arma::join_rows(fit_x, fit_y);
            best = score;
        }
    }
    return best_fit;
}

}  // namespace tolva
