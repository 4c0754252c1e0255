#include "nesting.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tolva {

namespace {

bool is_present(double value) { return std::isfinite(value) && value > 0.0; }

// Rows of an r x 2 index matrix from a flat list of (first, second) entries.
IndexMat index_pairs(const std::vector<std::int64_t>& flat) {
    const arma::uword n = flat.size() / 2;
    IndexMat out(n, 2);
    for (arma::uword r = 0; r < n; ++r) {
        out.at(r, 0) = flat[2 * r];
        out.at(r, 1) = flat[2 * r + 1];
    }
    return out;
}

// Counts every pair of codes present on a line, one line at a time: lines carry
// few codes, so the cost per line is one scan plus the square of its number of
// codes, far below a dense product of the presence matrix with itself.
IndexMat count_cooccurrence(const arma::mat& codes) {
    const arma::uword n_lines = codes.n_rows, n = codes.n_cols;
    IndexMat counts(n, n, arma::fill::zeros);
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

}  // namespace

NestingCandidates nesting_candidates(const arma::mat& codes, double threshold, int min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

    NestingCandidates result;
    result.cooccurrence = count_cooccurrence(codes);
    const IndexMat& co = result.cooccurrence;
    const arma::uword n = co.n_rows;

    // Equal counts mean equal sets of lines: |i and j| = |i| = |j|.
    std::vector<unsigned char> duplicate(n * n, 0);
    std::vector<std::int64_t> duplicates;
    for (arma::uword i = 0; i < n; ++i) {
        if (co.at(i, i) == 0) continue;  // codes on no line are nobody's duplicate
        for (arma::uword j = i + 1; j < n; ++j) {
            if (co.at(i, j) == co.at(i, i) && co.at(i, j) == co.at(j, j)) {
                duplicates.push_back(static_cast<std::int64_t>(i));
                duplicates.push_back(static_cast<std::int64_t>(j));
                duplicate[i * n + j] = duplicate[j * n + i] = 1;
            }
        }
    }

    std::vector<std::int64_t> pairs;
    std::vector<double> containment;
    for (arma::uword s = 0; s < n; ++s) {
        const std::int64_t c_s = co.at(s, s);
        if (c_s == 0 || c_s < min_rows) continue;
        for (arma::uword p = 0; p < n; ++p) {
            if (p == s || duplicate[s * n + p]) continue;
            const double ratio = static_cast<double>(co.at(s, p)) / static_cast<double>(c_s);
            // The parent must reach beyond the sub: a parent present only on
            // the sub's lines says nothing about nesting.
            if (ratio >= threshold && co.at(p, p) > co.at(s, p)) {
                pairs.push_back(static_cast<std::int64_t>(s));
                pairs.push_back(static_cast<std::int64_t>(p));
                containment.push_back(ratio);
            }
        }
    }

    result.pairs = index_pairs(pairs);
    result.containment = arma::vec(containment);
    result.duplicates = index_pairs(duplicates);
    return result;
}

}  // namespace tolva
