/*
 * Tests pair counting and the enumeration of index pairs. The first case checks the largest inputs
 * whose counts fit 32 bits, and the exact overflow messages just past them. The others rebuild the
 * index matrix through the local connection_indices helper. They check that position k of the
 * enumeration has the closed-form index of its pair, with and without the diagonal.
 */
#include "adjacency.hpp"
#include "check.hpp"

#include <limits>
#include <stdexcept>

TEST_CASE("pair counts at the ends of the 32-bit range") {
    // 46341 * 46340 = 2147441940 still fits a signed 32-bit int; halved it gives 1073720970.
    CHECK_EQ(tolva::choose_two(46341), 1073720970);  // last n whose product fits 32 bits
    // 65536 * 65535 / 2 = 2147450880, below the signed 32-bit maximum.
    CHECK_EQ(tolva::choose_two(65536), 2147450880);  // last n whose count fits
    // With the diagonal, 65535 units give 65535 * 65536 / 2 pairs, the same count as
    // choose_two(65536).
    CHECK_EQ(tolva::n_connections(65535, true), 2147450880);
    CHECK_THROWS_MSG(std::overflow_error, "choose_two: the pair count for n = 65537 does not fit a 32-bit integer",
                     tolva::choose_two(65537));
    CHECK_THROWS_MSG(std::overflow_error, "n_connections: the pair count for n = 65536 does not fit a 32-bit integer",
                     tolva::n_connections(65536, true));
    const int lo = std::numeric_limits<int>::min();
    CHECK_THROWS_MSG(std::overflow_error,
                     "choose_two: the pair count for n = -2147483648 does not fit a 32-bit integer",
                     tolva::choose_two(lo));
}

namespace {
// The index matrix (rows x k) as the Python function returns it.
tolva::IndexMat connection_indices(int len, int row, bool diagonal) {
    // The size comes first. The output is written into the transposed column-major matrix, whose
    // memory is then the C-ordered rows x k array, and .t() turns it back. A whole enumeration
    // (row -1) has two rows, r and c; a single row has one.
    const arma::uword k = tolva::connection_indices_size(len, row, diagonal);
    tolva::IndexMat out_t(k, row == -1 ? 2 : 1);  // C order: the transpose, column-major
    tolva::connection_indices(len, row, diagonal, out_t.memptr());
    return out_t.t();
}
}  // namespace

TEST_CASE("position k of the order is (r, c) with k = c(c-1)/2 + r") {
    for (bool diagonal : {false, true}) {
        for (int n = 0; n < 40; ++n) {
            const tolva::IndexMat p = connection_indices(n, -1, diagonal);
            CHECK_EQ(static_cast<int>(p.n_cols), tolva::n_connections(n, diagonal));
            for (arma::uword k = 0; k < p.n_cols; ++k) {
                const std::int64_t r = p(0, k), c = p(1, k);
                // For example, (1, 2) sits at 2 * 1 / 2 + 1 = 2 without the diagonal and at 2 * 3
                // / 2 + 1 = 4 with it.
                const std::int64_t expect = diagonal ? c * (c + 1) / 2 + r : c * (c - 1) / 2 + r;
                CHECK_EQ(static_cast<std::int64_t>(k), expect);
                CHECK(diagonal ? r <= c : r < c);
            }
        }
    }
}

TEST_CASE("single-row index views match the rows of the pair matrix") {
    const tolva::IndexMat p = connection_indices(7, -1, true);
    CHECK(arma::all(arma::vectorise(connection_indices(7, 0, true) == p.row(0))));
    CHECK(arma::all(arma::vectorise(connection_indices(7, 1, true) == p.row(1))));
}

CHECK_MAIN()
