/*
 * Checks row_l2_norm against known norms where squaring the entries would overflow or underflow,
 * on empty, all-zero and non-finite rows, and on a row read with a stride from a column-major
 * matrix.
 */
#include "check.hpp"
#include "normalization.hpp"

#include <cmath>
#include <limits>

namespace {
// Builds a contiguous row and passes only its element count, so the stride argument is left at
// whatever the function declares for it.
double norm_of(std::initializer_list<double> xs) {
    const arma::rowvec r(xs);
    return tolva::row_l2_norm(r.memptr(), r.n_elem);
}
const double qnan = std::numeric_limits<double>::quiet_NaN();
const double pinf = std::numeric_limits<double>::infinity();
}  // namespace

TEST_CASE("row norm survives overflow and underflow of the squares") {
    // 1e200 squared overflows a double to infinity, so a finite result near sqrt(2) * 1e200
    // requires the norm to scale the entries before squaring them.
    CHECK_NEAR(norm_of({1e200, 1e200}), std::sqrt(2.0) * 1e200, 4e-16, 0.0);
    // 1e-200 squared underflows to zero, so a plain sum of squares would return 0 here.
    CHECK_NEAR(norm_of({1e-200, 1e-200}), std::sqrt(2.0) * 1e-200, 4e-16, 0.0);
    CHECK_NEAR(norm_of({3e300, 4e300}), 5e300, 4e-16, 0.0);
    CHECK_EQ(norm_of({3.0, 4.0}), 5.0);
    // squares in the subnormal range lose bits: the plain pass is not trusted there
    CHECK_NEAR(norm_of({3e-160, 4e-160}), 5e-160, 4e-16, 0.0);
    CHECK_NEAR(norm_of({2.3e-162, 1e-162}), std::hypot(2.3e-162, 1e-162), 4e-16, 0.0);
}

TEST_CASE("row norm of empty, zero and non-finite rows") {
    CHECK_EQ(norm_of({}), 0.0);
    CHECK_EQ(norm_of({0.0, -0.0}), 0.0);
    CHECK_EQ(norm_of({qnan, 0.0}), 0.0);  // no nonzero entry beside the NaN
    CHECK(std::isnan(norm_of({qnan, 1.0})));
    CHECK(std::isnan(norm_of({pinf, 1.0})));  // inf / inf in the scaled pass
    CHECK(std::isnan(norm_of({qnan, qnan})));
}

TEST_CASE("row norm reads a strided row of a column-major matrix") {
    const arma::mat m = {{3.0, 4.0}, {1e-200, 1e-200}};
    // m is column-major, so row 0 starts at memptr and its next entry lies n_rows = 2 elements
    // further on: 3 and 4 give 5, and memptr + 1 starts row 1.
    CHECK_EQ(tolva::row_l2_norm(m.memptr(), m.n_cols, m.n_rows), 5.0);
    CHECK_NEAR(tolva::row_l2_norm(m.memptr() + 1, m.n_cols, m.n_rows), std::sqrt(2.0) * 1e-200, 4e-16, 0.0);
}

CHECK_MAIN()
