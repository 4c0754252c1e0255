// Trajectory curve fitting: polynomial bases of a time vector, least-squares
// fitting of parametric curves (x(t), y(t)) with degree selection, and the
// evaluation of such curves and their derivatives.
//
// Coefficient vector. One coordinate of a curve is c0 + c1*t + ... + c_{m-1}*t^(m-1)
// in the raw time parameter (no centring or scaling), stored constant first.
// Any length m >= 0 is valid; the empty vector is the constant 0. The x and y
// vectors of one curve may differ in length.
//
// Bases. "orthogonal" is the orthogonal polynomial basis of R's poly(): the
// times are centred and orthogonalised over the sample, each column has unit
// sum of squares, and the basis is carried by the three-term recurrence
// coefficients alpha (d values) and norm2 (d + 2 values, leading 1 and n).
// "raw" is the plain powers t^0 ... t^d. Either way a change-of-basis matrix M
// turns basis coefficients b into the coefficient vector M*b.
#pragma once

#include <armadillo>
#include <string>

#include "view.hpp"

namespace tolva {

// Design matrix of one degree: X is n x (d + 1) with the intercept column first;
// alpha and norm2 are the recurrence coefficients (empty for "raw"); M is the
// (d + 1) x (d + 1) upper-triangular change of basis (identity for "raw").
struct PolyDesign {
    arma::mat X;
    arma::vec alpha;
    arma::vec norm2;
    arma::mat M;
};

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

// Derivatives of a curve at N parameter values; every field has N values.
struct CurveDerivatives {
    arma::vec t;             // copy of the evaluation parameters
    arma::vec vx, vy;        // velocity
    arma::vec speed;         // sqrt(vy^2 + vx^2)
    arma::vec ax, ay;        // acceleration
    arma::vec heading_rate;  // vx*ay - vy*ax (heading rate times speed^2), signed
    arma::vec curvature;     // heading_rate / speed^3, or 0 where speed^3 <= 1e-12
};

// The design matrix of times t for degree d in basis "orthogonal" or "raw"
// (exact, case-sensitive). Throws std::invalid_argument for any other basis, for
// a negative degree, and, for "orthogonal", when d is not below the number of
// distinct times or the times are too close together for degree d; a NaN time
// with "orthogonal" throws std::logic_error "unique(): detected NaN". The raw
// basis propagates NaN and infinite times into X.
PolyDesign poly_design(const arma::vec& t, int degree, const std::string& basis);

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

// The N x 2 matrix of (x(t_i), y(t_i)) for the coefficient vectors coeffs_x,
// coeffs_y and the N values of t_eval (all vector views), into out in C order.
void eval_curve(const View& coeffs_x, const View& coeffs_y, const View& t_eval, double* out);

// Velocity, acceleration, speed, heading rate and signed curvature (positive for
// counter-clockwise turns) of the curve at every t_eval value. Never throws on
// numeric input: a NaN parameter affects only its own entries.
CurveDerivatives eval_derivatives(const View& coeffs_x, const View& coeffs_y, const View& t_eval);

namespace detail {

// V[i][j] = t_i^j for j = 0 ... d, as a running product (V[i][0] = 1 always).
arma::mat raw_poly(const arma::vec& t, int degree);

// Thin QR of V (n x p) by modified Gram-Schmidt. ok is false when a column's
// residual norm is at most 1e-12; Q and R are then incomplete.
struct ThinQR {
    bool ok = false;
    arma::mat Q;  // n x p, orthonormal columns
    arma::mat R;  // p x p, upper triangular
};
ThinQR gram_schmidt_qr(const arma::mat& V);

// The orthogonal basis without its constant column: B is n x d; alpha has d
// values and norm2 d + 2. d <= 0 gives an n x 0 B and empty alpha and norm2.
struct OrthogonalBasis {
    arma::mat B;
    arma::vec alpha;
    arma::vec norm2;
};
OrthogonalBasis orthogonal_poly(const arma::vec& t, int degree);

// Evaluates the orthogonal basis given by alpha and norm2 at t: n x d.
arma::mat orthogonal_poly_predict(const arma::vec& t, int degree, const arma::vec& alpha, const arma::vec& norm2);

// (d + 1) x (d + 1) matrix whose column k holds the power coefficients (in t)
// of basis polynomial k; column 0 is the constant 1.
arma::mat orthogonal_to_power(int degree, const arma::vec& alpha, const arma::vec& norm2);

// Inverse of the square matrix A; the SVD pseudo-inverse when A is exactly
// singular. Throws std::runtime_error "pinv(): svd failed" if that fails too.
arma::mat inv_or_pinv(const arma::mat& A);

// Value, first and second derivative of coefficient vector c at tau, each a sum
// of running-power terms in ascending order (not Horner's scheme). Every curve
// of the library is evaluated by these sums, so a curve compared by the
// distance functions has exactly the values it is fitted and plotted with.
double poly_value(const arma::vec& c, double tau);
double poly_first_derivative(const arma::vec& c, double tau);
double poly_second_derivative(const arma::vec& c, double tau);

}  // namespace detail

}  // namespace tolva
