// Trajectory curve fitting: least-squares fitting of parametric curves
// (x(t), y(t)) with degree selection, on the bases of trajectory_basis.hpp.
// The fitted curves are evaluated by trajectory_eval.hpp.
#pragma once

#include <armadillo>
#include <string>

#include "trajectory_basis.hpp"
#include "trajectory_eval.hpp"
#include "view.hpp"

namespace tolva {

// Result of fit_poly_loocv2d, fields in the order of the Python dictionary.
struct PolyFit {
    int degree = 1;
    arma::vec coeffs_x;  // coefficient vector of x(t), degree + 1 values
    arma::vec coeffs_y;  // coefficient vector of y(t), degree + 1 values
    std::string basis = "orthogonal";
    arma::vec basis_alpha;    // alpha of the chosen degree (empty for "raw")
    arma::vec basis_norm2;    // norm2 of the chosen degree (empty for "raw")
    double cv_error = 0.0;    // sum of squared leave-one-out residuals, x and y
    double aic = 0.0;         // n*ln(sigma^2) + 4*(degree + 1)
    arma::vec t;              // the time values used
    arma::mat fitted_points;  // n x 2, fitted (x, y) of each point
};

// Fits x = column 0 and y = column 1 of points (further columns are ignored)
// against the times t on one basis and degree, by least squares, choosing the
// degree with the lowest Akaike-type score when criterion is exactly "aic" and
// the lowest leave-one-out error for any other string ("loocv", "AIC", "", ...);
// ties go to the lower degree.
//
// t (a vector view): used only when it has one value per row of points; any other length,
// empty included, is replaced without an error by n evenly spaced values from
// 0 to 1, and the returned t shows which times were used.
//
// Candidate degrees: fixed_degree >= 1 fits that degree only, and nothing when
// it exceeds n - 1; otherwise 1 ... min(max_degree, max(n - 2, 1)), nothing
// when max_degree < 1. With no candidate the initial PolyFit comes back as it
// is (degree 1, basis "orthogonal", empty vectors, zero scores, 0 x 0
// fitted_points) and the basis is not checked.
//
// Throws std::invalid_argument for fewer than 2 rows or columns, and, at the
// first candidate degree, for a basis other than "orthogonal" or "raw"; the
// basis failures of poly_design are raised by the candidate degree that meets
// them, so repeated times fail the whole call once a candidate reaches their
// distinct count. NaN coordinates are answered: that coordinate's coefficients
// and fitted values and both scores are NaN, and the first candidate degree is
// returned. A raw basis whose degree reaches the number of distinct times is
// solved with the pseudo-inverse (the minimum-norm least-squares fit).
PolyFit fit_poly_loocv2d(const View& points, const View& t, int max_degree, int fixed_degree,
                         const std::string& criterion, const std::string& basis);

namespace detail {

// Inverse of the square matrix A; the SVD pseudo-inverse when A is exactly
// singular. Throws std::runtime_error "pinv(): svd failed" if that fails too.
arma::mat inv_or_pinv(const arma::mat& A);

}  // namespace detail

}  // namespace tolva
