#include "door.hpp"
#include "check.hpp"

#include <cstring>
#include <limits>
#include <vector>

using Starts = std::vector<arma::uword>;

TEST_CASE("segment starts: a run of equal ids is one segment") {
    CHECK(tolva::detail::segment_starts({0, 0, 1, 1, 1}, 5) == (Starts{0, 0, 2, 2, 2}));
    CHECK(tolva::detail::segment_starts({3, 3, 3}, 3) == (Starts{0, 0, 0}));
}

TEST_CASE("segment starts: an id that comes back starts a new segment") {
    CHECK(tolva::detail::segment_starts({5, 5, 7, 5}, 4) == (Starts{0, 0, 2, 3}));
    CHECK(tolva::detail::segment_starts({1, 2, 1}, 3) == (Starts{0, 1, 2}));
}

TEST_CASE("segment starts: ids beyond the last row are ignored") {
    CHECK(tolva::detail::segment_starts({0, 0, 1, 1, 1, 9, 9}, 5) == (Starts{0, 0, 2, 2, 2}));
    CHECK(tolva::detail::segment_starts({4, 9}, 1) == (Starts{0}));
}

TEST_CASE("segment starts: too few ids leave one segment") {
    CHECK(tolva::detail::segment_starts({}, 4) == (Starts{0, 0, 0, 0}));
    CHECK(tolva::detail::segment_starts({0, 1, 2}, 4) == (Starts{0, 0, 0, 0}));
    CHECK(tolva::detail::segment_starts({}, 0).empty());
    CHECK(tolva::detail::segment_starts({1, 2}, 0).empty());
}

namespace {
// Bits of two matrices of the same shape agree (NaN payloads included).
bool same_bits(const arma::mat& a, const arma::mat& b) {
    return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
           std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0;
}
}  // namespace

TEST_CASE("pooling a transposed block in place gives the plain result") {
    arma::mat block = arma::round(arma::randu(50, 7) * 6.0);
    block(3, 2) = std::numeric_limits<double>::quiet_NaN();
    const std::vector<int> ids(50, 1);
    for (const bool mean : {false, true}) {
        for (const bool linear : {false, true}) {
            arma::mat out_t(7, 50);
            tolva::lookback_block_into(block.t(), 4, mean, linear, ids, out_t);
            CHECK(same_bits(out_t.t(), tolva::lookback_block(block, 4, mean, linear, ids)));
        }
    }
    arma::mat out_t(7, 50);
    tolva::ema_block_into(block.t(), 0.3, ids, out_t);
    CHECK(same_bits(out_t.t(), tolva::ema_block(block, 0.3, ids)));
}

CHECK_MAIN()
