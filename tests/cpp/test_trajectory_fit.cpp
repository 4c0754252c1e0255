// Internals of the polynomial bases: the raw powers, the Gram-Schmidt QR, the
// orthogonal recurrence and its change of basis, and the inverse with its
// pseudo-inverse fallback. Reference values of the orthogonal basis are those
// of R:  p <- poly(0:3, 2); attr(p, "coefs")   and   poly(1:10, 3).
#include "check.hpp"
#include "trajectory_fit.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

using tolva::detail::gram_schmidt_qr;
using tolva::detail::orthogonal_poly;
using tolva::detail::orthogonal_poly_predict;
using tolva::detail::orthogonal_to_power;
using tolva::detail::raw_poly;

namespace {

// Exact text that CHECK_THROWS_MSG compares against when the degree is not below the number of
// distinct times; a change to the message in the library must be mirrored here.
const char* const kDegreeMessage = "orthogonal polynomial degree must be less than number of unique time points.";
const char* const kBasisMessage = "basis must be 'orthogonal' or 'raw'.";

// Sizes are compared first and the loop is skipped on a mismatch so that indexing never runs past
// the shorter vector; each element is then checked with zero relative and atol absolute tolerance.
void check_vec(const arma::vec& got, const arma::vec& want, double atol) {
    CHECK_EQ(got.n_elem, want.n_elem);
    if (got.n_elem != want.n_elem) return;
    for (arma::uword i = 0; i < got.n_elem; ++i) CHECK_NEAR(got(i), want(i), 0.0, atol);
}

// Same shape-first guard as check_vec, applied to both dimensions before the element-wise
// comparison.
void check_mat(const arma::mat& got, const arma::mat& want, double atol) {
    CHECK_EQ(got.n_rows, want.n_rows);
    CHECK_EQ(got.n_cols, want.n_cols);
    if (got.n_rows != want.n_rows || got.n_cols != want.n_cols) return;
    for (arma::uword i = 0; i < got.n_rows; ++i)
        for (arma::uword j = 0; j < got.n_cols; ++j) CHECK_NEAR(got(i, j), want(i, j), 0.0, atol);
}

}  // namespace

TEST_CASE("raw powers are a running product with a constant first column") {
    // For t = 3 the columns are 1, 3, 3*3 = 9; degree 2 gives three columns.
    check_mat(raw_poly(arma::vec{2.0, 3.0}, 2), arma::mat{{1, 2, 4}, {1, 3, 9}}, 0.0);
    const double inf = std::numeric_limits<double>::infinity();
    // NaN propagates through every later power, infinity squared stays infinity, and zero to the
    // first power is zero, while column 0 is 1 regardless of the time.
    const arma::mat V = raw_poly(arma::vec{0.0, std::nan(""), inf}, 2);
    CHECK_EQ(V(0, 0), 1.0);
    CHECK_EQ(V(0, 1), 0.0);
    CHECK_EQ(V(1, 0), 1.0);
    CHECK(std::isnan(V(1, 1)) && std::isnan(V(1, 2)));
    CHECK_EQ(V(2, 0), 1.0);
    CHECK_EQ(V(2, 2), inf);
    CHECK_EQ(raw_poly(arma::vec{5.0, 6.0}, 0).n_cols, 1u);
}

TEST_CASE("modified Gram-Schmidt gives an orthonormal Q with Q R = V") {
    // Fixed seed so the random matrix, and therefore the tolerances, are reproducible.
    arma::arma_rng::set_seed(7);
    const arma::mat V = arma::randn(9, 4);
    const tolva::detail::ThinQR qr = gram_schmidt_qr(V);
    CHECK(qr.ok);
    check_mat(qr.Q.t() * qr.Q, arma::eye(4, 4), 1e-14);
    check_mat(qr.Q * qr.R, V, 1e-14);
    // R must be exactly upper triangular (zero absolute difference) with a positive diagonal,
    // which makes the factorisation unique.
    CHECK(arma::approx_equal(qr.R, arma::trimatu(qr.R), "absdiff", 0.0));
    for (arma::uword i = 0; i < 4; ++i) CHECK(qr.R(i, i) > 0.0);
}

TEST_CASE("Gram-Schmidt reports a dependent column and lets NaN through") {
    arma::mat V(4, 3, arma::fill::randu);
    // Column 2 is a combination of the first two, so its residual after projection has near-zero
    // norm and the QR must report failure.
    V.col(2) = 2.0 * V.col(0) - V.col(1);
    CHECK(!gram_schmidt_qr(V).ok);
    // A NaN makes the residual norm NaN, and any comparison with NaN is false, so the dependence
    // test does not fire.
    V(1, 2) = std::nan("");
    CHECK(gram_schmidt_qr(V).ok);  // a NaN norm is not "at most 1e-12"
}

TEST_CASE("orthogonal basis of t = 0..3, degree 2, as R's poly()") {
    const arma::vec t = {0, 1, 2, 3};
    const tolva::detail::OrthogonalBasis ob = orthogonal_poly(t, 2);
    // The times are symmetric about their mean 1.5, so every recurrence centre is 1.5.
    check_vec(ob.alpha, {1.5, 1.5}, 1e-14);
    // norm2 is 1, then n = 4, then the squared norms: centred times -1.5, -0.5, 0.5, 1.5 give 5;
    // the quadratic (t-1.5)^2 - 1.25 gives 1, -1, -1, 1 and so 4.
    check_vec(ob.norm2, {1, 4, 5, 4}, 1e-13);
    const double a = 3.0 / std::sqrt(20.0), b = 1.0 / std::sqrt(20.0);
    check_mat(ob.B, arma::mat{{-a, 0.5}, {-b, -0.5}, {b, -0.5}, {a, 0.5}}, 1e-14);
    // Column k of M holds the power coefficients of basis column k, with column 0 the constant;
    // e.g. ((t-1.5)^2 - 1.25)/2 = 0.5 t^2 - 1.5 t + 0.5.
    const arma::mat M = orthogonal_to_power(2, ob.alpha, ob.norm2);
    const double s5 = std::sqrt(5.0);
    check_mat(M, arma::mat{{1, -1.5 / s5, 0.5}, {0, 1 / s5, -1.5}, {0, 0, 0.5}}, 1e-14);
}

TEST_CASE("orthogonal basis of t = 1..10, degree 3, as R's poly()") {
    const arma::vec t = arma::regspace(1.0, 10.0);
    const tolva::detail::OrthogonalBasis ob = orthogonal_poly(t, 3);
    check_vec(ob.alpha, {5.5, 5.5, 5.5}, 1e-13);
    // The third entry is the sum of (t - 5.5)^2 over 1..10, 82.5, which normalises the linear
    // column.
    check_vec(ob.norm2, {1, 10, 82.5, 528, 3088.8}, 1e-10);
    const arma::vec first = ob.B.col(0);
    CHECK_NEAR(first(0), -0.4954336943068623, 0.0, 1e-14);  // -4.5 / sqrt(82.5)
    CHECK_NEAR(first(9), 0.4954336943068623, 0.0, 1e-14);
    // The linear column is evenly spaced, each step being 1/sqrt(82.5).
    check_vec(arma::diff(first), arma::vec(9, arma::fill::value(1.0 / std::sqrt(82.5))), 1e-14);
    // Orthonormal over the sample and orthogonal to the constant.
    check_mat(ob.B.t() * ob.B, arma::eye(3, 3), 1e-13);
    check_vec(ob.B.t() * arma::ones(10), arma::zeros(3), 1e-13);
}

TEST_CASE("repeated times: degree below the distinct count only") {
    // Only two distinct times, so degree 1 is the highest allowed and degree 2 throws.
    const arma::vec t = {0, 0, 1, 1};
    const tolva::detail::OrthogonalBasis ob = orthogonal_poly(t, 1);
    check_vec(ob.alpha, {0.5}, 1e-15);
    check_vec(ob.norm2, {1, 4, 1}, 1e-15);
    CHECK_EQ(ob.B.n_cols, 1u);
    // Centred times are plus or minus 0.5 and norm2(2) = 4 * 0.25 = 1, so normalisation leaves
    // them unchanged.
    check_vec(ob.B.col(0), {-0.5, -0.5, 0.5, 0.5}, 1e-15);
    CHECK_THROWS_MSG(std::invalid_argument, kDegreeMessage, orthogonal_poly(t, 2));
}

TEST_CASE("shifting the times shifts alpha and leaves norm2 and the basis alone") {
    arma::arma_rng::set_seed(3);
    const arma::vec t = arma::randu(12) * 4.0;
    const tolva::detail::OrthogonalBasis a = orthogonal_poly(t, 4);
    const tolva::detail::OrthogonalBasis b = orthogonal_poly(t + 100.0, 4);
    // The recurrence centres move by the shift; looser tolerances absorb rounding from working
    // near 100.
    check_vec(b.alpha, a.alpha + 100.0, 1e-11);
    check_vec(b.norm2, a.norm2, 1e-9);
    check_mat(b.B, a.B, 1e-9);
}

TEST_CASE("power coefficients of the basis evaluate to the basis columns") {
    arma::arma_rng::set_seed(11);
    const arma::vec t = arma::sort(arma::randu(15) * 2.0 - 0.5);
    const int d = 5;
    const tolva::detail::OrthogonalBasis ob = orthogonal_poly(t, d);
    const arma::mat M = orthogonal_to_power(d, ob.alpha, ob.norm2);
    // M is upper triangular because basis column k has degree k.
    CHECK(arma::approx_equal(M, arma::trimatu(M), "absdiff", 0.0));
    for (int k = 1; k <= d; ++k) {
        const arma::vec col = M.col(static_cast<arma::uword>(k));
        for (arma::uword i = 0; i < t.n_elem; ++i) {
            // B has no constant column, so power column k matches B column k-1.
            CHECK_NEAR(tolva::detail::poly_value(col, t(i)), ob.B(i, static_cast<arma::uword>(k - 1)), 0.0, 1e-10);
        }
    }
    // And the recurrence evaluated elsewhere agrees with the power form there.
    const arma::vec grid = {-1.0, 0.3, 2.5};
    // Prediction also omits the constant, so column 2 here is the degree-3 polynomial, i.e. M
    // column 3.
    const arma::mat P = orthogonal_poly_predict(grid, d, ob.alpha, ob.norm2);
    for (arma::uword i = 0; i < grid.n_elem; ++i)
        CHECK_NEAR(tolva::detail::poly_value(M.col(3), grid(i)), P(i, 2), 1e-10, 1e-10);
}

TEST_CASE("Gram-Schmidt tolerance on nearly coincident times") {
    // A spacing of 1e-14 is treated as a repeated time, leaving too few distinct points for degree
    // 3, whereas 1e-9 is kept and yields a tiny but positive last norm2.
    CHECK_THROWS_MSG(std::invalid_argument, kDegreeMessage, orthogonal_poly(arma::vec{0, 1e-14, 1, 2}, 3));
    const tolva::detail::OrthogonalBasis ob = orthogonal_poly(arma::vec{0, 1e-9, 1, 2}, 3);
    CHECK(ob.norm2(4) > 1e-18 && ob.norm2(4) < 4e-18);
}

TEST_CASE("a NaN time is refused by the distinct count of the orthogonal basis") {
    const arma::vec t = {0, std::nan(""), 1, 2};
    // The message comes from Armadillo's unique(); the raw basis counts no distinct times and lets
    // NaN through.
    CHECK_THROWS_MSG(std::logic_error, "unique(): detected NaN", orthogonal_poly(t, 1));
    CHECK_THROWS_MSG(std::logic_error, "unique(): detected NaN", tolva::poly_design(t, 1, "orthogonal"));
    const tolva::PolyDesign raw = tolva::poly_design(t, 2, "raw");
    CHECK_EQ(raw.X(1, 0), 1.0);
    CHECK(std::isnan(raw.X(1, 1)) && std::isnan(raw.X(1, 2)));
}

TEST_CASE("poly_design: intercept first, both bases, exact basis names") {
    const arma::vec t = {0, 1, 2, 3};
    const tolva::PolyDesign o = tolva::poly_design(t, 2, "orthogonal");
    CHECK_EQ(o.X.n_cols, 3u);
    check_vec(o.X.col(0), arma::ones(4), 0.0);
    check_mat(o.X.cols(1, 2), orthogonal_poly(t, 2).B, 0.0);
    // M has one row per power 0..d.
    CHECK_EQ(o.M.n_rows, 3u);

    const tolva::PolyDesign r = tolva::poly_design(arma::vec{2, 3}, 2, "raw");
    check_mat(r.X, arma::mat{{1, 2, 4}, {1, 3, 9}}, 0.0);
    // A raw design has no recurrence coefficients, and its change of basis is the identity.
    CHECK(r.alpha.is_empty() && r.norm2.is_empty());
    check_mat(r.M, arma::eye(3, 3), 0.0);

    // Basis names are matched exactly: case, surrounding spaces and the empty string are all
    // rejected.
    for (const char* bad : {"Orthogonal", "ORTHOGONAL", "Raw", " raw", "raw ", ""})
        CHECK_THROWS_MSG(std::invalid_argument, kBasisMessage, tolva::poly_design(t, 1, bad));
}

TEST_CASE("inv_or_pinv inverts, and falls back to the pseudo-inverse when singular") {
    const arma::mat A = {{4, 1, 0}, {1, 3, 1}, {0, 1, 2}};
    check_mat(tolva::detail::inv_or_pinv(A) * A, arma::eye(3, 3), 1e-14);
    // On a singular diagonal matrix the pseudo-inverse inverts only the nonzero entry.
    check_mat(tolva::detail::inv_or_pinv(arma::mat{{2, 0}, {0, 0}}), arma::mat{{0.5, 0}, {0, 0}}, 0.0);
    const arma::mat S = {{1, 2}, {2, 4}};  // rank 1, not diagonal
    check_mat(tolva::detail::inv_or_pinv(S), arma::pinv(S), 1e-15);
}

TEST_CASE("second derivative weights j(j-1) past the 32-bit range") {
    // At j = 69999 the product j(j-1) is about 4.9e9, beyond the 32-bit signed range; at x = 1
    // each derivative equals its weight.
    arma::vec c(70000, arma::fill::zeros);
    c(69999) = 1.0;
    CHECK_EQ(tolva::detail::poly_second_derivative(c, 1.0), 69999.0 * 69998.0);
    CHECK_EQ(tolva::detail::poly_first_derivative(c, 1.0), 69999.0);
    CHECK_EQ(tolva::detail::poly_value(c, 1.0), 1.0);
}

CHECK_MAIN()
