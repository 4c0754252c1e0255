#include "door.hpp"
#include "check.hpp"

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

CHECK_MAIN()
