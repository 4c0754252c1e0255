/*
 * Checks that nesting_candidates gives the same co-occurrence counts as a brute-force loop over
 * the lines, on random tables of several widths and densities with NaN, infinity and negative zero
 * planted in them. It reads each table column-major through view_of and, transposed, through
 * c_order_view, and requires the pairs, duplicates and containment of the two layouts to match
 * exactly.
 */
#include "check.hpp"
#include "nesting.hpp"

#include <cmath>
#include <limits>

namespace {

// Counts by brute force over the lines: (i, j) is the number of lines carrying both.
tolva::IndexMat brute_counts(const arma::mat& codes) {
    // A code counts as present on a line only when it is finite and strictly positive, so NaN,
    // infinity, zero, -0.0 and negatives are all absent; the diagonal (i, i) therefore holds the
    // number of lines that carry code i.
    const auto present = [](double v) { return std::isfinite(v) && v > 0; };
    tolva::IndexMat co(codes.n_cols, codes.n_cols, arma::fill::zeros);
    for (arma::uword r = 0; r < codes.n_rows; ++r)
        for (arma::uword i = 0; i < codes.n_cols; ++i)
            for (arma::uword j = 0; j < codes.n_cols; ++j)
                if (present(codes(r, i)) && present(codes(r, j))) ++co(i, j);
    return co;
}

// Shapes are compared first, because the element-wise == needs matching sizes.
bool same(const tolva::IndexMat& a, const tolva::IndexMat& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols && arma::all(arma::vectorise(a == b));
}

}  // namespace

TEST_CASE("both layouts of the table give the brute-force counts, sparse and dense") {
    arma::arma_rng::set_seed(7);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = HUGE_VAL;
    for (arma::uword n_codes : {1u, 5u, 64u, 70u}) {
        for (double density : {0.02, 0.3, 0.9}) {
            arma::mat codes(1000, n_codes, arma::fill::randu);
            // Each entry is present with probability density: a draw below density becomes 1 + u,
            // which is positive, and any other draw becomes -u, which is not.
            codes.transform([density](double u) { return u < density ? 1.0 + u : -u; });
            // NaN, infinity and -0.0 overwrite three entries so that both views must also treat
            // them as absent, the same way brute_counts does.
            codes(3, 0) = nan;
            codes(4, n_codes - 1) = inf;
            codes(5, 0) = -0.0;
            const tolva::IndexMat expected = brute_counts(codes);
            const tolva::NestingCandidates column_major = tolva::nesting_candidates(tolva::view_of(codes), 0.9, 1);
            // by_line is the transpose, so its column-major storage is the C order of codes, and
            // the test expects c_order_view of it to present the same lines and codes as
            // view_of(codes).
            const arma::mat by_line = codes.t();
            const tolva::NestingCandidates line_major = tolva::nesting_candidates(tolva::c_order_view(by_line), 0.9, 1);
            CHECK(same(column_major.cooccurrence, expected));
            CHECK(same(line_major.cooccurrence, expected));
            CHECK(same(column_major.pairs, line_major.pairs));
            CHECK(same(column_major.duplicates, line_major.duplicates));
            // A tolerance of 0.0 under absdiff requires the two layouts to give equal containment
            // values.
            CHECK(arma::approx_equal(column_major.containment, line_major.containment, "absdiff", 0.0));
        }
    }
}

CHECK_MAIN()
