// Polynomial bases of a time vector, on which trajectory curves are fitted
// (trajectory_fit.hpp), and the coefficient vector that gives a fitted curve
// whatever its basis (evaluated by trajectory_eval.hpp).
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
#include <cstddef>
#include <string>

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

// The design matrix of times t for degree d in basis "orthogonal" or "raw"
// (exact, case-sensitive). Throws std::invalid_argument for any other basis, for
// a negative degree, and, for "orthogonal", when d is not below the number of
// distinct times or the times are too close together for degree d; a NaN time
// with "orthogonal" throws std::logic_error "unique(): detected NaN". The raw
// basis propagates NaN and infinite times into X.
PolyDesign poly_design(const arma::vec& t, int degree, const std::string& basis);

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

// The number of distinct times; throws std::logic_error "unique(): detected
// NaN" for a NaN time.
std::size_t count_distinct(const arma::vec& t);

}  // namespace detail

}  // namespace tolva
