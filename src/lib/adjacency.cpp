#include "adjacency.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace tolva {

namespace {

// n*m/2 for consecutive integers n, m. The product is formed in 64 bits, so
// the count is exact wherever it fits 32 bits (up to n = 65536), not only where
// the 32-bit product would (n = 46341); beyond that a wrapped count would be a
// silently wrong answer, so it is refused.
int pair_count(int n, int m, const char* function) {
    const std::int64_t count = static_cast<std::int64_t>(n) * m / 2;
    if (count > std::numeric_limits<int>::max() || count < std::numeric_limits<int>::min()) {
        throw std::overflow_error(std::string(function) + ": the pair count for n = " +
                                  std::to_string(n) + " does not fit a 32-bit integer");
    }
    return static_cast<int>(count);
}

}  // namespace

int choose_two(int n) { return pair_count(n, n - 1, "choose_two"); }

int n_connections(int n, bool diagonal) {
    return diagonal ? pair_count(n, n + 1, "n_connections") : pair_count(n, n - 1, "n_connections");
}

IndexMat connection_indices(int len, int row, bool diagonal) {
    if (len < 0) {
        throw std::invalid_argument("connection_indices: len must be non-negative, got " +
                                    std::to_string(len));
    }
    if (row < -1 || row > 1) {
        throw std::invalid_argument("connection_indices: row must be -1, 0 or 1, got " +
                                    std::to_string(row));
    }
    const int k = diagonal ? pair_count(len, len + 1, "connection_indices")
                           : pair_count(len, len - 1, "connection_indices");
    IndexMat out(row == -1 ? 2 : 1, static_cast<arma::uword>(k), arma::fill::zeros);
    arma::uword idx = 0;
    for (int c = 0; c < len; ++c) {
        const int last = diagonal ? c : c - 1;
        for (int r = 0; r <= last; ++r, ++idx) {
            if (row == -1) {
                out(0, idx) = r;
                out(1, idx) = c;
            } else {
                out(0, idx) = row == 0 ? r : c;
            }
        }
    }
    return out;
}

}  // namespace tolva
