#include "rank_sums.hpp"

#include "order_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace tolva::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- sorting and ranks for group_stats -----------------------------------------

// Below this many values std::sort is faster than the radix sort.
constexpr arma::uword kRadixMin = 512;

}  // namespace

// Sorts n values without NaN ascending, in place. Large columns go through a
// least-significant-digit radix sort of their order keys (six passes of 11
// bits, passes where every key has the same digit skipped), several times
// faster than comparison sorting; the two differ only in how they arrange
// -0 and +0 among each other. The values' own memory is the second buffer of
// the passes (its bytes hold keys in between, moved by memcpy), so `keys` is
// the only memory needed besides.
void sort_in_place(double* v, arma::uword n, std::vector<std::uint64_t>& keys) {
    if (n < kRadixMin) {
        std::sort(v, v + n);
        return;
    }
    constexpr unsigned kBits = 11, kPasses = 6;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    keys.resize(n);
    std::vector<std::uint32_t> counts(kPasses * kBuckets, 0);  // n < 2^32: group sizes are 32-bit
    for (arma::uword i = 0; i < n; ++i) {
        const std::uint64_t k = order_key(v[i]);
        keys[i] = k;
        for (unsigned p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
    unsigned char* const spare = reinterpret_cast<unsigned char*>(v);
    const auto load = [spare](arma::uword i) {
        std::uint64_t k;
        std::memcpy(&k, spare + i * sizeof k, sizeof k);
        return k;
    };
    const auto store = [spare](arma::uword i, std::uint64_t k) { std::memcpy(spare + i * sizeof k, &k, sizeof k); };
    bool in_keys = true;
    for (unsigned p = 0; p < kPasses; ++p) {
        std::uint32_t* c = counts.data() + p * kBuckets;
        if (std::any_of(c, c + kBuckets, [n](std::uint32_t x) { return x == n; })) continue;
        std::uint32_t start = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t here = c[b];
            c[b] = start;
            start += here;
        }
        const unsigned shift = p * kBits;
        if (in_keys) {
            for (arma::uword i = 0; i < n; ++i) store(c[(keys[i] >> shift) & (kBuckets - 1)]++, keys[i]);
        } else {
            for (arma::uword i = 0; i < n; ++i) {
                const std::uint64_t k = load(i);
                keys[c[(k >> shift) & (kBuckets - 1)]++] = k;
            }
        }
        in_keys = !in_keys;
    }
    for (arma::uword i = 0; i < n; ++i) v[i] = from_order_key(in_keys ? keys[i] : load(i));
}

// Median of dimension d of the points, given its n > 0 values sorted: the
// bits median_of would give. Selecting from the original order may return
// either zero where -0 and +0 both sit in the middle, so that case is
// answered by the selection itself, from a fresh copy (checked for NaN again:
// the caller's array, read in place, could only have gained one from another
// thread, but a selection with NaN could run out of bounds).
double median_from_sorted(const double* sorted, arma::uword n, const View& p, arma::uword d) {
    const arma::uword half = n / 2;
    const double u = sorted[half];
    const double l = n % 2 == 1 ? u : sorted[half - 1];
    if (u == 0 || l == 0) {
        const auto zeros = std::equal_range(sorted, sorted + n, 0.0);
        const bool negative = std::any_of(zeros.first, zeros.second, [](double z) { return std::signbit(z); });
        const bool positive = std::any_of(zeros.first, zeros.second, [](double z) { return !std::signbit(z); });
        if (negative && positive) {
            std::vector<double> v(n);
            copy_col(p, d, v.data());
            if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) return kNaN;
            return median_of(v.data(), n);
        }
    }
    return n % 2 == 1 ? u : middle(l, u);
}

// From the two groups sorted, by walking the pooled order as a merge: each
// run of equal values adds its average rank once per member of group 1.
// Ranks are multiples of 1/2 and the sum stays below n1 * (n1 + n2), so
// while that is at most 2^52 every partial sum is exact and adding a run at
// once gives the bits of adding rank by rank.
RankSums merged_rank_sums(const double* xs, arma::uword n1, const double* ys, arma::uword n2) {
    RankSums r;
    arma::uword i = 0, j = 0, pos = 0;
    while (i < n1 || j < n2) {
        const bool x_next = j == n2 || (i < n1 && xs[i] <= ys[j]);
        const double v = x_next ? xs[i] : ys[j];
        // Most values occur once: such a run has rank pos + 1 and adds 0 to
        // the tie term, which leaves it unchanged.
        if (x_next) {
            if ((i + 1 == n1 || xs[i + 1] != v) && (j == n2 || ys[j] != v)) {
                r.r1 += static_cast<double>(pos) + 1;
                ++i, ++pos;
                continue;
            }
        } else if ((j + 1 == n2 || ys[j + 1] != v) && (i == n1 || xs[i] != v)) {
            ++j, ++pos;
            continue;
        }
        arma::uword in_x = 0, in_y = 0;
        while (i < n1 && xs[i] == v) ++i, ++in_x;
        while (j < n2 && ys[j] == v) ++j, ++in_y;
        const arma::uword run = in_x + in_y;
        const double shared = static_cast<double>(pos + pos + run - 1) * 0.5 + 1;
        r.r1 += static_cast<double>(in_x) * shared;
        const double tau = static_cast<double>(run);
        r.tie_sum += (tau * tau - 1) * tau;
        pos += run;
    }
    return r;
}

// The same by sorting the pooled column and adding group 1's ranks one by one,
// for groups too large for the exact run sums above.
RankSums pooled_rank_sums(const double* x, arma::uword n1, const double* y, arma::uword n2) {
    const arma::uword total = n1 + n2;
    std::vector<double> z(total), rank(total);
    std::vector<arma::uword> order(total);
    std::copy(x, x + n1, z.begin());
    std::copy(y, y + n2, z.begin() + static_cast<std::ptrdiff_t>(n1));
    std::iota(order.begin(), order.end(), arma::uword{0});
    std::sort(order.begin(), order.end(), [&z](arma::uword a, arma::uword b) { return z[a] < z[b]; });
    RankSums r;
    for (arma::uword i = 0; i < total;) {
        arma::uword j = i;
        while (j + 1 < total && z[order[j + 1]] == z[order[i]]) ++j;
        const double shared = static_cast<double>(i + j) * 0.5 + 1;
        for (arma::uword k = i; k <= j; ++k) rank[order[k]] = shared;
        const double tau = static_cast<double>(j - i + 1);
        r.tie_sum += (tau * tau - 1) * tau;
        i = j + 1;
    }
    for (arma::uword k = 0; k < n1; ++k) r.r1 += rank[k];
    return r;
}

}  // namespace tolva::detail
