/*
 * Tests segment_starts, which maps each of the first n rows to the first row of its run of equal
 * ids. Also checks that lookback_block and ema_block give the same bits for a column-major, a
 * C-ordered and a strided layout of one block.
 */
#include "check.hpp"
#include "door.hpp"

#include <cstring>
#include <limits>
#include <vector>

using Starts = std::vector<arma::uword>;

TEST_CASE("segment starts: a run of equal ids is one segment") {
    // Rows 2 to 4 share id 1, so each maps to row 2, where that run begins.
    CHECK(tolva::detail::segment_starts({0, 0, 1, 1, 1}, 5) == (Starts{0, 0, 2, 2, 2}));
    CHECK(tolva::detail::segment_starts({3, 3, 3}, 3) == (Starts{0, 0, 0}));
}

TEST_CASE("segment starts: an id that comes back starts a new segment") {
    // Equal ids that are not adjacent form separate runs: the last 5 follows a 7, so it starts its
    // own segment at row 3.
    CHECK(tolva::detail::segment_starts({5, 5, 7, 5}, 4) == (Starts{0, 0, 2, 3}));
    CHECK(tolva::detail::segment_starts({1, 2, 1}, 3) == (Starts{0, 1, 2}));
}

TEST_CASE("segment starts: ids beyond the last row are ignored") {
    // Only the first n ids count: with n 5 the trailing 9s change nothing.
    CHECK(tolva::detail::segment_starts({0, 0, 1, 1, 1, 9, 9}, 5) == (Starts{0, 0, 2, 2, 2}));
    CHECK(tolva::detail::segment_starts({4, 9}, 1) == (Starts{0}));
}

TEST_CASE("segment starts: too few ids leave one segment") {
    CHECK(tolva::detail::segment_starts({}, 4) == (Starts{0, 0, 0, 0}));
    // With fewer ids than rows, every row maps to 0; with no rows the result is empty whatever the
    // ids.
    CHECK(tolva::detail::segment_starts({0, 1, 2}, 4) == (Starts{0, 0, 0, 0}));
    CHECK(tolva::detail::segment_starts({}, 0).empty());
    CHECK(tolva::detail::segment_starts({1, 2}, 0).empty());
}

namespace {
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // Compares bits, so NaN outputs match each other.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}
}  // namespace

TEST_CASE("every layout of the block gives the same bits") {
    arma::mat block = arma::round(arma::randu(50, 7) * 6.0);
    block(3, 2) = std::numeric_limits<double>::quiet_NaN();
    const arma::mat block_t = block.t();
    // The filler 9.0 fills the rows and columns between block entries, so any read of them would
    // change the result.
    arma::mat wide(150, 21, arma::fill::value(9.0));  // block at every third row and column
    for (arma::uword i = 0; i < 50; ++i)
        for (arma::uword j = 0; j < 7; ++j) wide(3 * i, 3 * j) = block(i, j);
    // Block element (i, j) is at 3i + 3j * 150 in wide, hence row_step 3 and col_step 450.
    const tolva::View strided{wide.memptr(), 50, 7, 3, 3 * 150};
    const std::vector<int> ids(50, 1);
    const tolva::View layouts[] = {tolva::view_of(block), tolva::c_order_view(block_t), strided};
    for (const bool mean : {false, true}) {
        for (const bool linear : {false, true}) {
            std::vector<std::vector<double>> got;
            for (const tolva::View& v : layouts) {
                // 350 outputs, one per element of the 50 x 7 block.
                got.emplace_back(350);
                tolva::lookback_block(v, 4, mean, linear, ids, got.back().data());
            }
            CHECK(same_bits(got[0], got[1]));
            CHECK(same_bits(got[0], got[2]));
        }
    }
    std::vector<std::vector<double>> got;
    for (const tolva::View& v : layouts) {
        got.emplace_back(350);
        tolva::ema_block(v, 0.3, ids, got.back().data());
    }
    CHECK(same_bits(got[0], got[1]));
    CHECK(same_bits(got[0], got[2]));
}

CHECK_MAIN()
