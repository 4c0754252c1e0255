#include "nesting.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tolva {

namespace {

bool is_present(double value) { return std::isfinite(value) && value > 0.0; }

// Counts every pair of codes present on a line, one line at a time: lines carry
// few codes, so the cost per line is one scan plus the square of its number of
// codes, far below a dense product of the presence matrix with itself.
IndexMat count_cooccurrence(const arma::mat& codes) {
    const arma::uword n_lines = codes.n_rows, n = codes.n_cols;
    IndexMat counts(n, n, arma::fill::zeros);
    if (n == 0) return counts;  // no line can carry anything, however many there are
    std::vector<arma::uword> present;
    present.reserve(n);
    for (arma::uword r = 0; r < n_lines; ++r) {
        present.clear();
        for (arma::uword c = 0; c < n; ++c)
            if (is_present(codes.at(r, c))) present.push_back(c);
        for (std::size_t a = 0; a < present.size(); ++a) {
            const arma::uword i = present[a];
            ++counts.at(i, i);
            // Only the lower triangle (row > column) is counted here, so the
            // inner loop runs down a column; it is mirrored once at the end.
            for (std::size_t b = a + 1; b < present.size(); ++b) ++counts.at(present[b], i);
        }
    }
    for (arma::uword j = 0; j < n; ++j)
        for (arma::uword i = j + 1; i < n; ++i) counts.at(j, i) = counts.at(i, j);
    return counts;
}

// Equal counts mean equal sets of lines: |i and j| = |i| = |j|. Codes on no
// line are nobody's duplicate.
bool duplicates(const IndexMat& co, arma::uword i, arma::uword j) {
    return co.at(i, i) > 0 && co.at(i, j) == co.at(i, i) && co.at(i, j) == co.at(j, j);
}

}  // namespace

NestingCandidates nesting_candidates(const arma::mat& codes, double threshold, int min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

    // A table with no lines still has one count per pair of its codes.
    const std::uint64_t n_codes = codes.n_cols;
    detail::require_memory("nesting_candidates",
                           detail::bytes_mul(detail::bytes_mul(n_codes, n_codes), 2 * sizeof(std::int64_t)));

    NestingCandidates result;
    result.cooccurrence = count_cooccurrence(codes);
    const IndexMat& co = result.cooccurrence;
    const arma::uword n = co.n_rows;

    // Both lists can hold up to n^2 entries, so each is counted first and then
    // written straight into a result of the exact size.
    const auto is_pair = [&co, threshold, min_rows](arma::uword s, arma::uword p, double& ratio) {
        const std::int64_t c_s = co.at(s, s);
        if (c_s == 0 || c_s < min_rows || p == s || duplicates(co, std::min(s, p), std::max(s, p)))
            return false;
        ratio = static_cast<double>(co.at(s, p)) / static_cast<double>(c_s);
        // The parent must reach beyond the sub: a parent present only on the
        // sub's lines says nothing about nesting.
        return ratio >= threshold && co.at(p, p) > co.at(s, p);
    };
    arma::uword n_duplicates = 0, n_pairs = 0;
    double ratio = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
        for (arma::uword j = i + 1; j < n; ++j) n_duplicates += duplicates(co, i, j) ? 1 : 0;
        if (co.at(i, i) == 0 || co.at(i, i) < min_rows) continue;
        for (arma::uword p = 0; p < n; ++p) n_pairs += is_pair(i, p, ratio) ? 1 : 0;
    }
    // Index rows and containment, each copied once more at the boundary.
    const std::uint64_t entries = detail::bytes_add(detail::bytes_mul(n_pairs, 3), detail::bytes_mul(n_duplicates, 2));
    detail::require_memory("nesting_candidates",
                           detail::bytes_add(detail::bytes_mul(detail::bytes_mul(n_codes, n_codes), 2 * sizeof(std::int64_t)),
                                             detail::bytes_mul(entries, 2 * sizeof(std::int64_t))));

    result.duplicates.set_size(n_duplicates, 2);
    arma::uword row = 0;
    for (arma::uword i = 0; i < n; ++i) {
        for (arma::uword j = i + 1; j < n; ++j) {
            if (!duplicates(co, i, j)) continue;
            result.duplicates.at(row, 0) = static_cast<std::int64_t>(i);
            result.duplicates.at(row, 1) = static_cast<std::int64_t>(j);
            ++row;
        }
    }

    result.pairs.set_size(n_pairs, 2);
    result.containment.set_size(n_pairs);
    row = 0;
    for (arma::uword s = 0; s < n && row < n_pairs; ++s) {
        if (co.at(s, s) == 0 || co.at(s, s) < min_rows) continue;
        for (arma::uword p = 0; p < n; ++p) {
            if (!is_pair(s, p, ratio)) continue;
            result.pairs.at(row, 0) = static_cast<std::int64_t>(s);
            result.pairs.at(row, 1) = static_cast<std::int64_t>(p);
            result.containment(row) = ratio;
            ++row;
        }
    }
    return result;
}

}  // namespace tolva
