#include "modeling.hpp"

#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolva {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Group sizes are reported as 32-bit integers; a larger group would otherwise
// be reported with a wrapped count.
int group_size(arma::uword rows, const char* name) {
    if (rows > static_cast<arma::uword>(std::numeric_limits<int>::max())) {
        throw std::overflow_error(std::string("group_stats: ") + name +
                                  " has more rows than a 32-bit count holds: " +
                                  std::to_string(rows));
    }
    return static_cast<int>(rows);
}

// Checks below this many bytes are granted without asking the system: every
// machine has that much, and asking costs a system call, a large part of a
// call on a small group.
constexpr std::uint64_t kAlwaysGranted = std::uint64_t{1} << 20;

// The results have one row or entry per dimension, and an array with no rows
// can claim any number of dimensions: `per_dim` doubles per dimension, each
// copied once more at the boundary.
void require_per_dimension(const char* function, arma::uword dims, std::uint64_t per_dim) {
    const std::uint64_t bytes = detail::bytes_mul(dims, per_dim * 2 * sizeof(double));
    if (bytes > kAlwaysGranted) detail::require_memory(function, bytes);
}

bool all_finite(const double* v, arma::uword n) {
    return std::all_of(v, v + n, [](double x) { return std::isfinite(x); });
}

// The sample statistics of detail:: on n values in memory (n > 0 for the mean),
// so that columns are read where they lie.
double mean_of(const double* v, arma::uword n) {
    // Two interleaved accumulators, the summation order of the linear-algebra
    // layer's own mean, so that the two agree to the last bit.
    double acc1 = 0, acc2 = 0;
    arma::uword i = 0, j = 1;
    for (; j < n; i += 2, j += 2) {
        acc1 += v[i];
        acc2 += v[j];
    }
    if (i < n) acc1 += v[i];
    const double plain = (acc1 + acc2) / static_cast<double>(n);
    // A non-finite quotient of finite values means the sum overflowed; the
    // running mean never leaves the range of the values. With an infinite or
    // NaN value the plain quotient is the answer.
    if (std::isfinite(plain) || !all_finite(v, n)) return plain;
    double m = 0;
    for (arma::uword k = 1; k <= n; ++k) m = m + (v[k - 1] - m) / static_cast<double>(k);
    if (std::isfinite(m)) return m;
    // Even the running mean can overflow, in x - m for values of opposite
    // sign near the top of the range; scaling each term first cannot.
    const double nd = static_cast<double>(n);
    double scaled = 0;
    for (arma::uword k = 0; k < n; ++k) scaled += v[k] / nd;
    return scaled;
}

// Variance of n >= 2 values whose mean_of is m.
double variance_about(const double* v, arma::uword n, double m) {
    if (!std::isfinite(m)) return kNaN;
    // Corrected two-pass formula: the second sum cancels the rounding error of
    // the mean. Accumulated in pairs, as the linear-algebra layer does.
    double acc2 = 0, acc3 = 0;
    arma::uword i = 0, j = 1;
    for (; j < n; i += 2, j += 2) {
        const double di = m - v[i];
        const double dj = m - v[j];
        acc2 += di * di + dj * dj;
        acc3 += di + dj;
    }
    if (i < n) {
        const double di = m - v[i];
        acc2 += di * di;
        acc3 += di;
    }
    const double nd = static_cast<double>(n);
    const double var = (acc2 - acc3 * acc3 / nd) / static_cast<double>(n - 1);
    if (std::isfinite(var)) return var;
    // The sum of squares overflowed although the variance itself may not:
    // the running (Welford-type) update keeps intermediate values near it.
    double mu = v[0], r = 0;
    for (arma::uword k = 1; k < n; ++k) {
        const double delta = v[k] - mu;
        const double k1 = static_cast<double>(k + 1);
        r = r * (static_cast<double>(k - 1) / static_cast<double>(k)) + delta * delta / k1;
        mu = mu + delta / k1;
    }
    return r;
}

double variance_of(const double* v, arma::uword n) { return n < 2 ? 0.0 : variance_about(v, n, mean_of(v, n)); }

// The midpoint of the two middle order statistics l <= u.
double middle(double l, double u) {
    // With an infinity, u + (l - u)/2 would give inf - inf, where the plain
    // midpoint gives the right limit. For finite values l - u overflows only
    // when they straddle zero near the top of the range; halving each first
    // is then exact enough and cannot overflow.
    if (std::isfinite(u) && std::isfinite(l)) {
        const double mid = u + (l - u) / 2;
        return std::isfinite(mid) ? mid : l / 2 + u / 2;
    }
    return (l + u) / 2;
}

// Median of n > 0 values without NaN, selected from a copy.
double median_of(const double* v, arma::uword n) {
    std::vector<double> s(v, v + n);
    const auto half = static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(s.begin(), s.begin() + half, s.end());
    const double u = s[static_cast<std::size_t>(half)];
    if (n % 2 == 1) return u;
    // After nth_element the lower half holds the h smallest values; its
    // maximum is the other middle order statistic.
    return middle(*std::max_element(s.begin(), s.begin() + half), u);
}

// std::lgamma stores the sign of the gamma function in the process-wide
// signgam, a data race when threads call it at once; lgamma_r hands the sign
// back instead (and computes the same value).
double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

// log(1 / B(a, b)), the constant factor of the beta density, evaluated in the
// order regularized_incomplete_beta has always used.
double log_inverse_beta(double a, double b) { return log_gamma(a + b) - log_gamma(a) - log_gamma(b); }

// I_x(a, b) given log_inverse_beta(a, b): a root search evaluates it many
// times for the same a and b.
double incomplete_beta(double a, double b, double x, double log_inv_beta) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    const double front = std::exp(log_inv_beta + a * std::log(x) + b * std::log(1 - x));
    // The continued fraction converges fast only below the mean of the beta
    // distribution; above it, use the symmetry I_x(a, b) = 1 - I_{1-x}(b, a) [1].
    if (x < (a + 1) / (a + b + 2)) return front * detail::beta_continued_fraction(a, b, x) / a;
    return 1 - front * detail::beta_continued_fraction(b, a, 1 - x) / b;
}

// --- points in either layout -----------------------------------------------------

// A units x dims matrix in either layout: unit i of dimension d is
// data[i * unit_step + d * dim_step].
struct Points {
    const double* data;
    arma::uword n, dims, unit_step, dim_step;
};

void copy_dimension(const Points& p, arma::uword d, double* out) {
    const double* v = p.data + d * p.dim_step;
    for (arma::uword i = 0; i < p.n; ++i) out[i] = v[i * p.unit_step];
}

// Calls f(k, value) for every value of dimensions d0 + k, k < count, in the
// order the values lie in memory.
template <typename F>
void for_each_value(const Points& p, arma::uword d0, arma::uword count, F&& f) {
    if (p.unit_step == 1) {
        for (arma::uword k = 0; k < count; ++k) {
            const double* v = p.data + (d0 + k) * p.dim_step;
            for (arma::uword i = 0; i < p.n; ++i) f(k, v[i]);
        }
        return;
    }
    for (arma::uword i = 0; i < p.n; ++i) {
        const double* unit = p.data + i * p.unit_step + d0 * p.dim_step;
        for (arma::uword k = 0; k < count; ++k) f(k, unit[k * p.dim_step]);
    }
}

// The mean_of of every dimension. Where a unit's values lie side by side
// (dim_step 1) they are read unit by unit, each dimension keeping the two
// accumulators of mean_of (even and odd positions), so every sum is added in
// the same order as down a column; a dimension that needs the overflow
// fallback is copied out.
void dimension_means(const Points& p, std::vector<double>& mean) {
    const arma::uword n = p.n, dims = p.dims;
    mean.assign(dims, 0.0);
    if (dims == 0) return;  // however many units there are
    // Column-major points (dim_step > 1) have unit_step 1, as have points of
    // one dimension in either layout: their dimensions lie side by side.
    if (p.dim_step != 1 || dims == 1) {
        for (arma::uword d = 0; d < dims; ++d) mean[d] = mean_of(p.data + d * p.dim_step, n);
        return;
    }
    std::vector<double> odd(dims, 0.0);
    arma::uword i = 0;
    for (; i + 1 < n; i += 2) {
        const double *a = p.data + i * p.unit_step, *b = a + p.unit_step;
        for (arma::uword d = 0; d < dims; ++d) {
            mean[d] += a[d];
            odd[d] += b[d];
        }
    }
    if (i < n)
        for (arma::uword d = 0; d < dims; ++d) mean[d] += p.data[i * p.unit_step + d];
    std::vector<double> column;
    for (arma::uword d = 0; d < dims; ++d) {
        const double plain = (mean[d] + odd[d]) / static_cast<double>(n);
        mean[d] = plain;
        if (!std::isfinite(plain)) {
            column.resize(n);
            copy_dimension(p, d, column.data());
            if (all_finite(column.data(), n)) mean[d] = mean_of(column.data(), n);
        }
    }
}

// The variance_about of every dimension of n >= 2 units, given their means,
// read in the same way as dimension_means.
void dimension_variances(const Points& p, const std::vector<double>& mean, std::vector<double>& var) {
    const arma::uword n = p.n, dims = p.dims;
    var.assign(dims, 0.0);
    if (dims == 0) return;
    if (p.dim_step != 1 || dims == 1) {
        for (arma::uword d = 0; d < dims; ++d) var[d] = variance_about(p.data + d * p.dim_step, n, mean[d]);
        return;
    }
    std::vector<double> deviations(dims, 0.0);
    std::vector<double>& squares = var;
    arma::uword i = 0;
    for (; i + 1 < n; i += 2) {
        const double *a = p.data + i * p.unit_step, *b = a + p.unit_step;
        for (arma::uword d = 0; d < dims; ++d) {
            const double di = mean[d] - a[d];
            const double dj = mean[d] - b[d];
            squares[d] += di * di + dj * dj;
            deviations[d] += di + dj;
        }
    }
    if (i < n) {
        for (arma::uword d = 0; d < dims; ++d) {
            const double di = mean[d] - p.data[i * p.unit_step + d];
            squares[d] += di * di;
            deviations[d] += di;
        }
    }
    const double nd = static_cast<double>(n);
    std::vector<double> column;
    for (arma::uword d = 0; d < dims; ++d) {
        if (!std::isfinite(mean[d])) {
            var[d] = kNaN;
            continue;
        }
        var[d] = (squares[d] - deviations[d] * deviations[d] / nd) / static_cast<double>(n - 1);
        if (!std::isfinite(var[d])) {
            column.resize(n);
            copy_dimension(p, d, column.data());
            var[d] = variance_about(column.data(), n, mean[d]);
        }
    }
}

// --- sorting and ranks for group_stats -----------------------------------------

// Below this many values std::sort is faster than the radix sort.
constexpr arma::uword kRadixMin = 512;

// A key whose unsigned order is the order of the doubles (-0 just below +0;
// no NaN): negative values have all bits flipped, others only the sign bit.
// Both are written without branches: signs come in random order.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

inline std::uint64_t order_key(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u ^ ((std::uint64_t{0} - (u >> 63)) | kSignBit);
}

inline double from_order_key(std::uint64_t k) {
    const std::uint64_t u = k ^ (((k >> 63) - 1) | kSignBit);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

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
double median_from_sorted(const double* sorted, arma::uword n, const Points& p, arma::uword d) {
    const arma::uword half = n / 2;
    const double u = sorted[half];
    const double l = n % 2 == 1 ? u : sorted[half - 1];
    if (u == 0 || l == 0) {
        const auto zeros = std::equal_range(sorted, sorted + n, 0.0);
        const bool negative = std::any_of(zeros.first, zeros.second, [](double z) { return std::signbit(z); });
        const bool positive = std::any_of(zeros.first, zeros.second, [](double z) { return !std::signbit(z); });
        if (negative && positive) {
            std::vector<double> v(n);
            copy_dimension(p, d, v.data());
            if (std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); })) return kNaN;
            return median_of(v.data(), n);
        }
    }
    return n % 2 == 1 ? u : middle(l, u);
}

// Wilcoxon rank sums: group 1's sum of the average ranks of the pooled column,
// and the tie term, the sum of (t^2 - 1) t over its runs of t equal values in
// ascending order.
struct RankSums {
    double r1 = 0;
    double tie_sum = 0;
};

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

// --- quartiles for outlier_ci ----------------------------------------------------

// The order statistics (0-based ranks) type-7 quartiles interpolate between.
struct QuartileRanks {
    arma::uword rank[4];
    explicit QuartileRanks(arma::uword n) {
        const double last = static_cast<double>(n - 1);
        rank[0] = static_cast<arma::uword>(std::floor(last * 0.25));
        rank[1] = rank[0] + 1;
        rank[2] = static_cast<arma::uword>(std::floor(last * 0.75));
        rank[3] = rank[2] + 1;
    }
};

// type7_quantile of n > 1 sorted values from its two order statistics.
double type7_between(arma::uword n, double p, double at_j, double at_j1) {
    const double h = static_cast<double>(n - 1) * p;
    const double f = h - std::floor(h);
    return (1 - f) * at_j + f * at_j1;
}

bool mixed_zero_signs(const Points& p, arma::uword d) {
    bool negative = false, positive = false;
    const double* v = p.data + d * p.dim_step;
    for (arma::uword i = 0; i < p.n; ++i) {
        const double x = v[i * p.unit_step];
        if (x == 0) (std::signbit(x) ? negative : positive) = true;
    }
    return negative && positive;
}

// The interquartile range of dimension d as the full sort computes it: the
// order of equal values then decides which zero, -0 or +0, a quartile is.
// Sorted from a copy, which is checked for NaN again: the caller's array
// (read in place) could only have gained one from another thread meanwhile,
// but a sort with NaN could then run out of bounds.
double iqr_by_sorting(const Points& p, arma::uword d) {
    arma::vec col(p.n, arma::fill::none);
    copy_dimension(p, d, col.memptr());
    if (col.has_nan()) return kNaN;
    std::sort(col.begin(), col.end());
    return detail::type7_quantile(col, 0.75) - detail::type7_quantile(col, 0.25);
}

// The interquartile range from its four order statistics; the full sort
// answers where a zero quartile could carry either sign.
double iqr_from(const Points& p, arma::uword d, const double (&at)[4]) {
    if (std::any_of(at, at + 4, [](double v) { return v == 0; }) && mixed_zero_signs(p, d))
        return iqr_by_sorting(p, d);
    return type7_between(p.n, 0.75, at[2], at[3]) - type7_between(p.n, 0.25, at[0], at[1]);
}

// Below this many units the order statistics are selected from a copy.
constexpr arma::uword kRadixSelectMin = 4096;

// Interquartile range of dimension d of 2 <= n units, selected from `work`,
// its copy without NaN: every value after a selected rank is at least as
// large, so each next rank is selected from the rest.
double iqr_by_selection(const Points& p, arma::uword d, std::vector<double>& work) {
    const QuartileRanks q(p.n);
    double at[4];
    arma::uword from = 0;
    for (int k = 0; k < 4; ++k) {
        const arma::uword r = q.rank[k];
        if (r >= from) {
            std::nth_element(work.begin() + static_cast<std::ptrdiff_t>(from),
                             work.begin() + static_cast<std::ptrdiff_t>(r), work.end());
            from = r + 1;
        }
        at[k] = work[r];
    }
    return iqr_from(p, d, at);
}

// Radix selection: the order statistics of many dimensions, found in a few
// passes over the values without copying or reordering them. The first pass
// counts the values by the top 16 bits of their order keys; a bin that holds
// a wanted rank is then either gathered (when small) and searched, or counted
// again by its next 16 bits, until every wanted rank is found.
constexpr unsigned kDigitBits = 16;
constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
constexpr arma::uword kGatherMax = 1u << 14;  // values of a bin gathered at once
constexpr arma::uword kSelectGroup = 32;      // dimensions per set of passes

struct Bin {
    std::uint64_t prefix = 0;  // the top 64 - shift bits of every key in the bin
    unsigned shift = 0;
    arma::uword below = 0;     // values of the dimension with a smaller key
    arma::uword count = 0;
    std::vector<std::uint32_t> counts;  // by the next digit (when counting again)
    std::vector<std::uint64_t> keys;    // the bin's keys (when gathering)
    bool gather() const { return count <= kGatherMax; }
};

struct Selection {
    bool nan = false;
    std::uint64_t key[4] = {0, 0, 0, 0};  // of the four quartile ranks
    bool found[4] = {false, false, false, false};
    bool lost = false;
    std::vector<Bin> bins;  // still to be searched
};

// Where the digit counts of one bin stand: the wanted ranks come in
// ascending order, so each search goes on from where the last one stopped.
struct DigitCursor {
    const std::uint32_t* counts;
    arma::uword digit = 0;
    arma::uword below;  // values of the dimension below `digit`
};

// Adds to `next` the bin of the next digit (of a bin with the given prefix
// and shift) that holds rank r, unless it is already there; a bin whose keys
// are fixed to the last bit gives its key at once.
void open_bin(Selection& sel, int k, arma::uword r, DigitCursor& at, std::uint64_t prefix, unsigned shift,
              std::vector<Bin>& next) {
    while (at.below + at.counts[at.digit] <= r) at.below += at.counts[at.digit++];
    const std::uint64_t sub = (prefix << kDigitBits) | at.digit;
    const unsigned sub_shift = shift - kDigitBits;
    if (sub_shift == 0) {
        sel.key[k] = sub;
        sel.found[k] = true;
        return;
    }
    for (const Bin& b : next)
        if (b.prefix == sub) return;
    Bin b;
    b.prefix = sub;
    b.shift = sub_shift;
    b.below = at.below;
    b.count = at.counts[at.digit];
    next.push_back(std::move(b));
}

// Takes the key of a value that lies in the interval of one of the bins of
// `sel`: the bin with its prefix gathers it or counts it by its next digit
// (a zero of the other sign has no such bin and is passed over).
void take(Selection& sel, std::uint64_t key, std::uint64_t top) {
    for (Bin& b : sel.bins) {
        if (b.prefix != top) continue;
        if (b.gather()) {
            b.keys.push_back(key);
        } else {
            ++b.counts[(key >> (b.shift - kDigitBits)) & (kDigits - 1)];
        }
    }
}

// NaN has order keys in the outermost bins of the first digit, next to the
// infinities: only a dimension with values there is searched for NaN.
bool may_hold_nan(const std::uint32_t* top) {
    const auto some = [](const std::uint32_t* from, std::size_t count) {
        return std::any_of(from, from + count, [](std::uint32_t c) { return c != 0; });
    };
    return some(top, 16) || some(top + kDigits - 16, 16);
}

bool has_nan(const Points& p, arma::uword d) {
    const double* v = p.data + d * p.dim_step;
    for (arma::uword i = 0; i < p.n; ++i)
        if (std::isnan(v[i * p.unit_step])) return true;
    return false;
}

// Hands every value of dimensions d0 + k that lies in one of the intervals
// [lo[b * count + k], hi[b * count + k]], b < probes, to take(). The bins
// are key ranges, and keys follow the order of the values, so the intervals
// hold exactly the bins' values, and besides them only a zero of the other
// sign, which take() turns away by its key. Most values lie outside: the
// test is done two values at a time.
void scan_bins(const Points& p, arma::uword d0, arma::uword count, unsigned probes, const double* lo,
               const double* hi, Selection* sel, unsigned shift) {
    const auto offer = [sel, shift](arma::uword k, double v) {
        const std::uint64_t key = order_key(v);
        take(sel[k], key, key >> shift);
    };
    const auto inside = [=](arma::uword k, double v) {
        bool in = false;
        for (unsigned b = 0; b < probes; ++b) in |= (v >= lo[b * count + k]) & (v <= hi[b * count + k]);
        return in;
    };
#if defined(__SSE2__)
    if (p.unit_step == 1) {  // a dimension's values side by side: its intervals for both
        for (arma::uword k = 0; k < count; ++k) {
            const double* v = p.data + (d0 + k) * p.dim_step;
            __m128d l[4], h[4];
            for (unsigned b = 0; b < probes; ++b) {
                l[b] = _mm_set1_pd(lo[b * count + k]);
                h[b] = _mm_set1_pd(hi[b * count + k]);
            }
            arma::uword i = 0;
            for (; i + 2 <= p.n; i += 2) {
                const __m128d x = _mm_loadu_pd(v + i);
                __m128d in = _mm_setzero_pd();
                for (unsigned b = 0; b < probes; ++b)
                    in = _mm_or_pd(in, _mm_and_pd(_mm_cmpge_pd(x, l[b]), _mm_cmple_pd(x, h[b])));
                const int lanes = _mm_movemask_pd(in);
                if (lanes & 1) offer(k, v[i]);
                if (lanes & 2) offer(k, v[i + 1]);
            }
            for (; i < p.n; ++i)
                if (inside(k, v[i])) offer(k, v[i]);
        }
        return;
    }
    if (p.dim_step == 1) {  // a unit's values side by side: two dimensions at a time
        for (arma::uword i = 0; i < p.n; ++i) {
            const double* v = p.data + i * p.unit_step + d0;
            arma::uword k = 0;
            for (; k + 2 <= count; k += 2) {
                const __m128d x = _mm_loadu_pd(v + k);
                __m128d in = _mm_setzero_pd();
                for (unsigned b = 0; b < probes; ++b)
                    in = _mm_or_pd(in, _mm_and_pd(_mm_cmpge_pd(x, _mm_loadu_pd(lo + b * count + k)),
                                                  _mm_cmple_pd(x, _mm_loadu_pd(hi + b * count + k))));
                const int lanes = _mm_movemask_pd(in);
                if (lanes & 1) offer(k, v[k]);
                if (lanes & 2) offer(k + 1, v[k + 1]);
            }
            for (; k < count; ++k)
                if (inside(k, v[k])) offer(k, v[k]);
        }
        return;
    }
#endif
    for_each_value(p, d0, count, [&](arma::uword k, double v) {
        if (inside(k, v)) offer(k, v);
    });
}

void quartiles_by_radix(const Points& p, arma::uword d0, arma::uword count, arma::mat& out, double iqr_factor) {
    const QuartileRanks q(p.n);
    std::vector<Selection> sel(count);
    {
        std::vector<std::uint32_t> top(count * kDigits, 0);
        std::uint32_t* const first = top.data();
        for_each_value(p, d0, count,
                       [first](arma::uword k, double v) { ++first[k * kDigits + (order_key(v) >> (64 - kDigitBits))]; });
        for (arma::uword k = 0; k < count; ++k) {
            const std::uint32_t* counts = first + k * kDigits;
            sel[k].nan = may_hold_nan(counts) && has_nan(p, d0 + k);
            if (sel[k].nan) continue;
            DigitCursor at{counts, 0, 0};
            for (int j = 0; j < 4; ++j) open_bin(sel[k], j, q.rank[j], at, 0, 64, sel[k].bins);
        }
    }
    // Every bin searched in a pass was opened in the same round, so all have
    // the same shift.
    std::vector<double> lo, hi;
    for (unsigned shift = 64 - kDigitBits;; shift -= kDigitBits) {
        unsigned probes = 0;
        for (const Selection& s : sel) probes = std::max(probes, static_cast<unsigned>(s.bins.size()));
        if (probes == 0) break;
        // The value interval of each bin: empty where a dimension has fewer.
        lo.assign(probes * count, kInf);
        hi.assign(probes * count, -kInf);
        for (arma::uword k = 0; k < count; ++k) {
            std::vector<Bin>& bins = sel[k].bins;
            for (std::size_t b = 0; b < bins.size(); ++b) {
                const std::uint64_t first_key = bins[b].prefix << shift;
                const double low = from_order_key(first_key);
                const double high = from_order_key(first_key | ((std::uint64_t{1} << shift) - 1));
                // Keys beyond the infinities are NaN's: the bins of -inf and
                // +inf reach into them, and their intervals end at the infinity.
                lo[b * count + k] = std::isnan(low) ? -kInf : low;
                hi[b * count + k] = std::isnan(high) ? kInf : high;
                if (bins[b].gather()) {
                    bins[b].keys.reserve(bins[b].count);
                } else {
                    bins[b].counts.assign(kDigits, 0);
                }
            }
        }
        scan_bins(p, d0, count, probes, lo.data(), hi.data(), sel.data(), shift);
        for (Selection& s : sel) {
            // Each bin must have met as many values as the count that opened
            // it; anything else would be a fault of these passes, and the
            // dimension is then left to the full sort.
            s.lost = s.lost || !std::all_of(s.bins.begin(), s.bins.end(), [](const Bin& b) {
                return b.count == (b.gather() ? b.keys.size()
                                              : std::accumulate(b.counts.begin(), b.counts.end(), arma::uword{0}));
            });
            if (s.lost) s.bins.clear();
            std::vector<Bin> next;
            for (Bin& b : s.bins) {
                for (int j = 0; j < 4; ++j) {
                    const arma::uword r = q.rank[j];
                    if (s.found[j] || r < b.below || r >= b.below + b.count) continue;
                    if (b.gather()) {
                        const auto nth = b.keys.begin() + static_cast<std::ptrdiff_t>(r - b.below);
                        std::nth_element(b.keys.begin(), nth, b.keys.end());
                        s.key[j] = *nth;
                        s.found[j] = true;
                    } else {
                        DigitCursor at{b.counts.data(), 0, b.below};
                        open_bin(s, j, r, at, b.prefix, b.shift, next);
                    }
                }
            }
            s.bins = std::move(next);
        }
    }
    for (arma::uword k = 0; k < count; ++k) {
        const arma::uword d = d0 + k;
        if (sel[k].nan) {
            out(d, 0) = kNaN;
            out(d, 1) = kNaN;
            continue;
        }
        double at[4];
        for (int j = 0; j < 4; ++j) at[j] = from_order_key(sel[k].key[j]);
        const double b = (sel[k].lost ? iqr_by_sorting(p, d) : iqr_from(p, d, at)) * iqr_factor;
        out(d, 0) = -b;
        out(d, 1) = b;
    }
}

arma::mat mean_ci_of(const Points& p, double conf_level) {
    const arma::uword n = p.n, dims = p.dims;
    require_per_dimension("mean_ci", dims, 3);
    arma::mat out(dims, 3);
    out.fill(kNaN);
    if (n == 0) return out;

    const double tcrit =
        detail::student_t_quantile(1 - (1 - conf_level) * 0.5, static_cast<double>(n - 1));
    std::vector<double> mean, var;
    dimension_means(p, mean);
    if (n >= 2) dimension_variances(p, mean, var);
    for (arma::uword d = 0; d < dims; ++d) {
        const double m = mean[d];
        out(d, 0) = m;
        if (n == 1) {
            out(d, 1) = -kInf;
            out(d, 2) = kInf;
            continue;
        }
        const double sd = std::sqrt(var[d]);
        const double h = (sd / std::sqrt(static_cast<double>(n))) * tcrit;
        out(d, 1) = m - h;
        out(d, 2) = h + m;
    }
    return out;
}

arma::mat outlier_ci_of(const Points& p, double iqr_factor) {
    require_per_dimension("outlier_ci", p.dims, 2);
    arma::mat out(p.dims, 2, arma::fill::zeros);
    if (p.n == 0) {
        out.fill(kNaN);
        return out;
    }
    // Digit counts are 32-bit: a larger dimension is selected from a copy.
    if (p.n >= kRadixSelectMin && p.n <= std::numeric_limits<std::uint32_t>::max()) {
        for (arma::uword d0 = 0; d0 < p.dims; d0 += kSelectGroup)
            quartiles_by_radix(p, d0, std::min(kSelectGroup, p.dims - d0), out, iqr_factor);
        return out;
    }
    std::vector<double> work;
    for (arma::uword d = 0; d < p.dims; ++d) {
        work.resize(p.n);  // in the loop: no dimensions need no copy, however many units
        copy_dimension(p, d, work.data());
        // NaN is unordered, so a sort would leave it anywhere and the
        // quartiles would be arbitrary: such a column has no interval.
        if (std::any_of(work.begin(), work.end(), [](double v) { return std::isnan(v); })) {
            out(d, 0) = kNaN;
            out(d, 1) = kNaN;
            continue;
        }
        // One unit is both quartiles.
        const double b = (p.n == 1 ? work[0] - work[0] : iqr_by_selection(p, d, work)) * iqr_factor;
        out(d, 0) = -b;
        out(d, 1) = b;
    }
    return out;
}

}  // namespace

namespace detail {

// References
// [1] W. H. Press et al., Numerical Recipes, 3rd ed., section 6.4 (incomplete
//     beta function and its continued fraction).
// [2] W. J. Lentz, "Generating Bessel functions in Mie scattering calculations
//     using continued fractions", Applied Optics 15 (1976), with the
//     modification of Thompson and Barnett (1986).
// [3] P. J. Acklam, "An algorithm for computing the inverse normal cumulative
//     distribution function" (2003).

double regularized_incomplete_beta(double a, double b, double x) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    return incomplete_beta(a, b, x, log_inverse_beta(a, b));
}

double beta_continued_fraction(double a, double b, double x) {
    // Lentz's method divides by partial numerators and denominators that may
    // vanish; they are nudged to tiny, the smallest normal double over the
    // machine epsilon, which keeps every later product finite [2].
    const double tiny = std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();
    const double eps = std::numeric_limits<double>::epsilon();
    const int max_iterations = 200;

    double c = 1;
    double d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1 / d;
    double h = d;
    for (int im = 1; im <= max_iterations; ++im) {
        const double m = im;
        const double m2 = 2 * m;

        double aa = ((b - m) * m * x) / ((m2 + a - 1) * (m2 + a));
        d = aa * d + 1;
        if (std::fabs(d) < tiny) d = tiny;
        c = aa / c + 1;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        h = (d * c) * h;

        aa = (-(m + a) * (m + a + b) * x) / ((m2 + a + 1) * (m2 + a));
        d = aa * d + 1;
        if (std::fabs(d) < tiny) d = tiny;
        c = aa / c + 1;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const double del = d * c;
        h = del * h;
        if (std::fabs(del - 1) <= eps) break;
    }
    // Not converging within the cap happens only far outside the arguments
    // this library passes; the partial value is the best estimate there is.
    return h;
}

double student_t_two_sided_p(double t, double df) {
    if (!std::isfinite(t) || df <= 0) return kNaN;
    // P(|T| >= |t|) = I_x(df/2, 1/2) with x = df/(df + t^2). A t whose square
    // overflows gives x = 0 and so a p-value of 0.
    return regularized_incomplete_beta(df / 2, 0.5, df / (t * t + df));
}

double student_t_quantile(double p, double df) {
    if (p <= 0) return -kInf;
    if (p >= 1) return kInf;
    if (p == 0.5) return 0.0;
    if (df <= 0) return kInf;

    // Solve I_x(df/2, 1/2) = 2(1 - c) for x, where c >= 0.5 is the upper
    // probability; then t = sqrt(df (1 - x)/x). Working in x keeps the
    // iteration on a bounded interval, where a bracket can guard Newton steps.
    const double c = p < 0.5 ? 1 - p : p;
    const double target = 2 * (1 - c);

    // Start from the first-order Cornish-Fisher correction of the normal
    // quantile, kept strictly inside (0, 1) so that the logarithms below exist.
    const double z = normal_quantile(c);
    const double t0 = z + (z * z * z + z) / (4 * df);
    double x = df / (t0 * t0 + df);
    x = x < 0.999999999999 ? x : 0.999999999999;  // also replaces a NaN
    x = x > 1e-12 ? x : 1e-12;

    const double a = df / 2;
    const double log_inv_beta = log_inverse_beta(a, 0.5);
    double lo = 0, hi = 1;
    for (int iter = 0; iter < 100; ++iter) {
        const double f = incomplete_beta(a, 0.5, x, log_inv_beta) - target;
        if (f < 0) {
            lo = x;
        } else {
            hi = x;
        }
        // Beta(a, 1/2) density at x; underflow below exp(-700) counts as flat.
        const double g = (a - 1) * std::log(x) + log_inv_beta - 0.5 * std::log(1 - x);
        const double dens = g > -700 ? std::exp(g) : 0.0;
        double next;
        if (dens > 0) {
            next = x - f / dens;
            if (next <= lo || next >= hi) next = (hi + lo) / 2;
        } else {
            next = (hi + lo) / 2;
        }
        if (std::fabs(next - x) < 1e-13 * x) break;
        x = next;
    }
    const double r = std::sqrt(df * (1 - x) / x);
    return p < 0.5 ? -r : r;
}

double normal_quantile(double p) {
    // Acklam's coefficients [3]; the optional refinement step is not applied,
    // the Student t iteration that uses this value refines its own answer.
    static constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02,
                            a3 = -2.759285104469687e+02, a4 = 1.383577518672690e+02,
                            a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
    static constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02,
                            b3 = -1.556989798598866e+02, b4 = 6.680131188771972e+01,
                            b5 = -1.328068155288572e+01;
    static constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01,
                            c3 = -2.400758277161838e+00, c4 = -2.549732539343734e+00,
                            c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
    static constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01,
                            d3 = 2.445134137142996e+00, d4 = 3.754408661907416e+00;

    if (p < 0.02425) {
        const double q = std::sqrt(-2 * std::log(p));
        return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
               ((((d1 * q + d2) * q + d3) * q + d4) * q + 1);
    }
    if (p <= 0.97575) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1);
    }
    // Upper tail, also reached by p >= 1 and NaN, which end in NaN.
    const double q = std::sqrt(-2 * std::log(1 - p));
    return -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
           ((((d1 * q + d2) * q + d3) * q + d4) * q + 1);
}

double normal_two_sided_p(double z) { return std::erfc(z / std::sqrt(2.0)); }

double sample_mean(const arma::vec& x) {
    if (x.n_elem == 0) throw std::logic_error("mean(): object has no elements");
    return mean_of(x.memptr(), x.n_elem);
}

double sample_variance(const arma::vec& x) { return variance_of(x.memptr(), x.n_elem); }

double sample_sd(const arma::vec& x) {
    if (x.n_elem == 0) throw std::logic_error("stddev(): object has no elements");
    return std::sqrt(sample_variance(x));
}

double sample_median(const arma::vec& x) {
    if (x.n_elem == 0) throw std::logic_error("median(): object has no elements");
    if (x.has_nan()) throw std::logic_error("median(): detected NaN");
    return median_of(x.memptr(), x.n_elem);
}

double type7_quantile(const arma::vec& sorted, double p) {
    const arma::uword n = sorted.n_elem;
    if (n == 0) return kNaN;
    if (n == 1) return sorted[0];
    const double h = static_cast<double>(n - 1) * p;
    const double jf = std::floor(h);
    const auto j = static_cast<arma::uword>(jf);
    const double f = h - jf;
    if (j + 1 < n) return (1 - f) * sorted[j] + f * sorted[j + 1];
    return sorted[n - 1];
}

}  // namespace detail

arma::mat center_points(const arma::mat& values) {
    const arma::uword n = values.n_rows, dims = values.n_cols;
    // With no rows there are no means: the 0 x n_cols row is refused by the
    // broadcast with the linear-algebra layer's own size message.
    if (n == 0) return values.each_row() - arma::mat(0, dims);
    arma::mat out(n, dims, arma::fill::none);
    for (arma::uword c = 0; c < dims; ++c) {
        const double* v = values.colptr(c);
        const double m = mean_of(v, n);
        double* o = out.colptr(c);
        for (arma::uword i = 0; i < n; ++i) o[i] = v[i] - m;
    }
    return out;
}

void center_points_into(const arma::mat& values_t, arma::mat& out_t) {
    const arma::uword dims = values_t.n_rows, n = values_t.n_cols;
    if (n == 0) (void)arma::mat(arma::mat(0, dims).each_row() - arma::mat(0, dims));  // as above
    const Points p{values_t.memptr(), n, dims, dims, 1};
    std::vector<double> mean;
    dimension_means(p, mean);
    if (dims == 0) return;  // however many units there are
    for (arma::uword i = 0; i < n; ++i) {
        const double* v = values_t.colptr(i);
        double* o = out_t.colptr(i);
        for (arma::uword d = 0; d < dims; ++d) o[d] = v[d] - mean[d];
    }
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
    return mean_ci_of({points.memptr(), points.n_rows, points.n_cols, 1, points.n_rows}, conf_level);
}

arma::mat mean_ci_by_unit(const arma::mat& points, double conf_level) {
    return mean_ci_of({points.memptr(), points.n_cols, points.n_rows, points.n_rows, 1}, conf_level);
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
    return outlier_ci_of({points.memptr(), points.n_rows, points.n_cols, 1, points.n_rows}, iqr_factor);
}

arma::mat outlier_ci_by_unit(const arma::mat& points, double iqr_factor) {
    return outlier_ci_of({points.memptr(), points.n_cols, points.n_rows, points.n_rows, 1}, iqr_factor);
}

namespace {

GroupStats group_stats_of(const Points& g1, const Points& g2) {
    GroupStats r;
    r.n1 = group_size(g1.n, "g1");
    r.n2 = group_size(g2.n, "g2");
    const arma::uword dims = g1.dims;
    // Seven vectors and three two-row matrices.
    require_per_dimension("group_stats", dims, 7 + 3 * 2);
    for (arma::vec* v : {&r.t, &r.df, &r.pvalue_t, &r.cohens_d, &r.U, &r.pvalue_u, &r.effect_r}) {
        v->set_size(dims);
        v->fill(kNaN);
    }
    for (arma::mat* m : {&r.means, &r.sds, &r.medians}) {
        m->set_size(2, dims);
        m->fill(kNaN);
    }
    if (r.n1 == 0 || r.n2 == 0) return r;

    const arma::uword n1 = g1.n, n2 = g2.n, total = n1 + n2;
    // Counts enter the arithmetic as doubles: their products (n1*n2 and the
    // cubes of tie lengths) overflow 32-bit integers for groups of realistic size.
    const double dn1 = static_cast<double>(n1), dn2 = static_cast<double>(n2);
    const double dtotal = static_cast<double>(total);

    // Each group's dimension is copied once into a buffer of its size (a
    // private copy: every statistic of it then sees the same values), its
    // sums are taken, and it is sorted in place: the sorted values give the
    // medians and, merged, the ranks of the pooled column.
    std::vector<double> x_values(n1), y_values(n2);
    std::vector<std::uint64_t> keys;
    const bool exact_run_sums = dn1 * dtotal <= 0x1p52;
    for (arma::uword d = 0; d < dims; ++d) {
        // A dimension g2 lacks is refused with the linear-algebra layer's own
        // message for a missing column, before anything of it is computed.
        if (d >= g2.dims) (void)arma::mat(0, g2.dims).col(d);
        double* const x = x_values.data();
        double* const y = y_values.data();
        copy_dimension(g1, d, x);
        copy_dimension(g2, d, y);

        const double m1 = mean_of(x, n1), m2 = mean_of(y, n2);
        r.means(0, d) = m1;
        r.means(1, d) = m2;
        if (!std::isfinite(m1) && std::any_of(x, x + n1, [](double v) { return std::isnan(v); }))
            throw std::logic_error("median(): detected NaN");
        if (!std::isfinite(m2) && std::any_of(y, y + n2, [](double v) { return std::isnan(v); }))
            throw std::logic_error("median(): detected NaN");
        const double s1 = n1 >= 2 ? std::sqrt(variance_about(x, n1, m1)) : kNaN;
        const double s2 = n2 >= 2 ? std::sqrt(variance_about(y, n2, m2)) : kNaN;
        // Rank sums too large to add a run at once are added rank by rank in
        // group 1's own order, before it is sorted.
        RankSums sums;
        if (!exact_run_sums) sums = pooled_rank_sums(x, n1, y, n2);
        sort_in_place(x, n1, keys);
        sort_in_place(y, n2, keys);
        r.medians(0, d) = median_from_sorted(x, n1, g1, d);
        r.medians(1, d) = median_from_sorted(y, n2, g2, d);
        r.sds(0, d) = s1;
        r.sds(1, d) = s2;

        // Welch t-test.
        if (n1 >= 2 && n2 >= 2 && std::isfinite(s1) && std::isfinite(s2)) {
            const double w1 = s1 * s1 / dn1, w2 = s2 * s2 / dn2;
            const double se = std::sqrt(w2 + w1);
            // Two constant columns have no standard error: t is undefined.
            if (se > 0) {
                const double t = (m1 - m2) / se;
                const double sum = w2 + w1;
                const double df = sum * sum / (w2 * w2 / (dn2 - 1) + w1 * w1 / (dn1 - 1));
                r.t(d) = t;
                r.df(d) = df;
                r.pvalue_t(d) = detail::student_t_two_sided_p(t, df);
            }
        }

        // Cohen's d with the pooled standard deviation.
        if (n1 + n2 > 2 && std::isfinite(s1) && std::isfinite(s2)) {
            const double pooled =
                std::sqrt(((dn2 - 1) * s2 * s2 + (dn1 - 1) * s1 * s1) / static_cast<double>(n1 + n2 - 2));
            if (pooled > 0) {
                r.cohens_d(d) = (m1 - m2) / pooled;
            } else {
                // Both columns constant. Equal constants do not differ at all;
                // different constants differ by an unbounded number of standard
                // deviations, which no finite d describes (and 0 would claim no
                // effect), so d is left undefined like t.
                r.cohens_d(d) = m1 == m2 ? 0.0 : kNaN;
            }
        }

        // Wilcoxon rank-sum test with tie and continuity corrections.
        if (exact_run_sums) sums = merged_rank_sums(x, n1, y, n2);
        const double r1 = sums.r1, tie_sum = sums.tie_sum;
        const double u = r1 - (dn1 + 1) * dn1 * 0.5;
        const double mu = dn2 * dn1 * 0.5;
        const double tie_term = total < 2 ? 0.0 : tie_sum / ((dtotal - 1) * dtotal);
        double var_u = (dn2 * dn1 / 12) * ((dtotal + 1) - tie_term);
        if (var_u < 0) var_u = 0;
        double p;
        if (var_u == 0) {
            p = u == mu ? 1.0 : 0.0;
        } else {
            double zstat = (std::fabs(u - mu) - 0.5) / std::sqrt(var_u);
            zstat = std::max(zstat, 0.0);
            p = std::min(1.0, detail::normal_two_sided_p(zstat));
        }
        r.U(d) = u;
        r.pvalue_u(d) = p;
        if (std::isfinite(u)) r.effect_r(d) = 1 - 2 * u / (dn2 * dn1);
    }
    return r;
}

}  // namespace

GroupStats group_stats(const arma::mat& g1, const arma::mat& g2) {
    return group_stats_of({g1.memptr(), g1.n_rows, g1.n_cols, 1, g1.n_rows},
                          {g2.memptr(), g2.n_rows, g2.n_cols, 1, g2.n_rows});
}

GroupStats group_stats_by_unit(const arma::mat& g1, const arma::mat& g2) {
    return group_stats_of({g1.memptr(), g1.n_cols, g1.n_rows, g1.n_rows, 1},
                          {g2.memptr(), g2.n_cols, g2.n_rows, g2.n_rows, 1});
}

}  // namespace tolva
