#include "adjacency.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tolva {

namespace {

// n*(n+step)/2 for step = -1 or +1. The factors and the product are formed in
// 64 bits, so the count is exact wherever it fits 32 bits (up to n = 65536),
// not only where a 32-bit product would (n = 46341); beyond that a wrapped
// count would be a silently wrong answer, so it is refused. n is taken in 64
// bits so that the length of a vector or list is never cut to 32 first.
int pair_count(std::int64_t n, int step, const char* function) {
    if (n > (std::int64_t{1} << 32) || n < -(std::int64_t{1} << 32)) {
        throw std::overflow_error(std::string(function) + ": the pair count for n = " +
                                  std::to_string(n) + " does not fit a 32-bit integer");
    }
    const std::int64_t count = n * (n + step) / 2;
    if (count > std::numeric_limits<int>::max() || count < std::numeric_limits<int>::min()) {
        throw std::overflow_error(std::string(function) + ": the pair count for n = " +
                                  std::to_string(n) + " does not fit a 32-bit integer");
    }
    return static_cast<int>(count);
}

}  // namespace

int choose_two(int n) { return pair_count(n, -1, "choose_two"); }

int n_connections(int n, bool diagonal) {
    return diagonal ? pair_count(n, +1, "n_connections") : pair_count(n, -1, "n_connections");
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
    const int k = diagonal ? pair_count(len, +1, "connection_indices")
                           : pair_count(len, -1, "connection_indices");
    const std::uint64_t rows = row == -1 ? 2 : 1;
    detail::require_memory("connection_indices",
                           detail::bytes_mul(rows * static_cast<std::uint64_t>(k), 2 * sizeof(std::int64_t)));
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

namespace tolva {

arma::vec code_connections(const arma::vec& v) {
    const int k = pair_count(static_cast<std::int64_t>(v.n_elem), -1, "code_connections");
    detail::require_memory("code_connections",
                           detail::bytes_mul(static_cast<std::uint64_t>(k), 2 * sizeof(double)));
    arma::vec out(static_cast<arma::uword>(k), arma::fill::zeros);
    arma::uword idx = 0;
    for (arma::uword c = 1; c < v.n_elem; ++c)
        for (arma::uword r = 0; r < c; ++r) out[idx++] = v[c] * v[r];
    return out;
}

arma::vec fold_directed_network(const arma::vec& v, bool diagonal) {
    const arma::uword len = v.n_elem;
    const arma::uword n = static_cast<arma::uword>(static_cast<int>(std::round(std::sqrt(static_cast<double>(len)))));
    arma::mat m(n, n, arma::fill::zeros);
    const arma::uword used = std::min(len, n * n);
    std::copy(v.memptr(), v.memptr() + used, m.memptr());
    arma::mat s = m + m.t();
    if (diagonal) s.diag() = m.diag();
    return s.elem(arma::trimatu_ind(arma::size(s), diagonal ? 0 : 1));
}

arma::vec network_to_vector(const arma::mat& x, bool full, bool diagonal) {
    if (full) return arma::vectorise(x);
    if (!diagonal) {
        // trimatu() owns the shape rules (square first, then at least two rows)
        // and their messages. An empty sparse matrix meets the same checks
        // without the dense copy of x that trimatu(x) would make: one of x's
        // shape when x is square, else a small non-square one (a sparse matrix
        // of a non-square x's shape could be as large as x's longer side).
        const arma::sp_mat probe = x.is_square() ? arma::sp_mat(x.n_rows, x.n_cols) : arma::sp_mat(1, 2);
        (void)arma::sp_mat(arma::trimatu(probe, 1));
        return x.elem(arma::trimatu_ind(arma::size(x), 1));
    }
    // An empty x has an empty triangle, however long its other side.
    if (x.n_elem == 0) return arma::vec();
    return x.elem(arma::trimatu_ind(arma::size(x), 0));
}

std::vector<std::string> connection_names(const std::vector<std::string>& v, bool diagonal) {
    const std::int64_t n = static_cast<std::int64_t>(v.size());
    const int k = diagonal ? pair_count(n, +1, "connection_names") : pair_count(n, -1, "connection_names");
    // Every name appears in n - 1 labels (n + 1 slots with the diagonal), each
    // label adds " & ". At the peak each label is held twice, here and as a
    // Python str with its list slot; the per-label overhead is that of a
    // std::string plus a small str object.
    std::uint64_t name_chars = 0;
    for (const std::string& name : v) name_chars = detail::bytes_add(name_chars, name.size());
    const std::uint64_t uses = n == 0 ? 0 : static_cast<std::uint64_t>(diagonal ? n + 1 : n - 1);
    const std::uint64_t labels = static_cast<std::uint64_t>(k);
    const std::uint64_t label_chars =
        detail::bytes_add(detail::bytes_mul(uses, name_chars), detail::bytes_mul(labels, 3));
    detail::require_memory("connection_names",
                           detail::bytes_add(detail::bytes_mul(labels, sizeof(std::string) + 64),
                                             detail::bytes_mul(label_chars, 2)));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(k));
    for (std::size_t c = 0; c < v.size(); ++c) {
        const std::size_t last = diagonal ? c + 1 : c;
        for (std::size_t r = 0; r < last; ++r) out.push_back(v[r] + " & " + v[c]);
    }
    return out;
}

}  // namespace tolva
