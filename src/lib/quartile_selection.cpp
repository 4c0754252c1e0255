#include "quartile_selection.hpp"

#include "order_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolva::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Calls f(k, value) for every value of dimensions d0 + k, k < count, in the
// order the values lie in memory.
template <typename F>
void for_each_value(const View& p, arma::uword d0, arma::uword count, F&& f) {
    if (p.row_step == 1) {
        for (arma::uword k = 0; k < count; ++k) {
            const double* v = p.col(d0 + k);
            for (arma::uword i = 0; i < p.rows; ++i) f(k, v[i]);
        }
        return;
    }
    for (arma::uword i = 0; i < p.rows; ++i) {
        const double* unit = &p(i, d0);
        for (arma::uword k = 0; k < count; ++k) f(k, unit[static_cast<std::ptrdiff_t>(k) * p.col_step]);
    }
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

bool mixed_zero_signs(const View& p, arma::uword d) {
    bool negative = false, positive = false;
    for (arma::uword i = 0; i < p.rows; ++i) {
        const double x = p(i, d);
        if (x == 0) (std::signbit(x) ? negative : positive) = true;
    }
    return negative && positive;
}

// The interquartile range of dimension d as the full sort computes it: the
// order of equal values then decides which zero, -0 or +0, a quartile is.
// Sorted from a copy, which is checked for NaN again: the caller's array
// (read in place) could only have gained one from another thread meanwhile,
// but a sort with NaN could then run out of bounds.
double iqr_by_sorting(const View& p, arma::uword d) {
    arma::vec col(p.rows, arma::fill::none);
    copy_col(p, d, col.memptr());
    if (col.has_nan()) return kNaN;
    std::sort(col.begin(), col.end());
    return detail::type7_quantile(col, 0.75) - detail::type7_quantile(col, 0.25);
}

// The interquartile range from its four order statistics; the full sort
// answers where a zero quartile could carry either sign.
double iqr_from(const View& p, arma::uword d, const double (&at)[4]) {
    if (std::any_of(at, at + 4, [](double v) { return v == 0; }) && mixed_zero_signs(p, d)) return iqr_by_sorting(p, d);
    return type7_between(p.rows, 0.75, at[2], at[3]) - type7_between(p.rows, 0.25, at[0], at[1]);
}

// Below this many units the order statistics are selected from a copy.
constexpr arma::uword kRadixSelectMin = 4096;

// Interquartile range of dimension d of 2 <= n units, selected from `work`,
// its copy without NaN: every value after a selected rank is at least as
// large, so each next rank is selected from the rest.
double iqr_by_selection(const View& p, arma::uword d, std::vector<double>& work) {
    const QuartileRanks q(p.rows);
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
    arma::uword below = 0;  // values of the dimension with a smaller key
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

bool has_nan(const View& p, arma::uword d) {
    for (arma::uword i = 0; i < p.rows; ++i)
        if (std::isnan(p(i, d))) return true;
    return false;
}

// Hands every value of dimensions d0 + k that lies in one of the intervals
// [lo[b * count + k], hi[b * count + k]], b < probes, to take(). The bins
// are key ranges, and keys follow the order of the values, so the intervals
// hold exactly the bins' values, and besides them only a zero of the other
// sign, which take() turns away by its key. Most values lie outside: the
// test is done two values at a time.
void scan_bins(const View& p, arma::uword d0, arma::uword count, unsigned probes, const double* lo, const double* hi,
               Selection* sel, unsigned shift) {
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
    if (p.row_step == 1) {  // a dimension's values side by side: its intervals for both
        for (arma::uword k = 0; k < count; ++k) {
            const double* v = p.col(d0 + k);
            __m128d l[4], h[4];
            for (unsigned b = 0; b < probes; ++b) {
                l[b] = _mm_set1_pd(lo[b * count + k]);
                h[b] = _mm_set1_pd(hi[b * count + k]);
            }
            arma::uword i = 0;
            for (; i + 2 <= p.rows; i += 2) {
                const __m128d x = _mm_loadu_pd(v + i);
                __m128d in = _mm_setzero_pd();
                for (unsigned b = 0; b < probes; ++b)
                    in = _mm_or_pd(in, _mm_and_pd(_mm_cmpge_pd(x, l[b]), _mm_cmple_pd(x, h[b])));
                const int lanes = _mm_movemask_pd(in);
                if (lanes & 1) offer(k, v[i]);
                if (lanes & 2) offer(k, v[i + 1]);
            }
            for (; i < p.rows; ++i)
                if (inside(k, v[i])) offer(k, v[i]);
        }
        return;
    }
    if (p.col_step == 1) {  // a unit's values side by side: two dimensions at a time
        for (arma::uword i = 0; i < p.rows; ++i) {
            const double* v = &p(i, d0);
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

void quartiles_by_radix(const View& p, arma::uword d0, arma::uword count, arma::mat& out, double iqr_factor) {
    const QuartileRanks q(p.rows);
    std::vector<Selection> sel(count);
    {
        std::vector<std::uint32_t> top(count * kDigits, 0);
        std::uint32_t* const first = top.data();
        for_each_value(p, d0, count, [first](arma::uword k, double v) {
            ++first[k * kDigits + (order_key(v) >> (64 - kDigitBits))];
        });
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
            s.lost =
                s.lost || !std::all_of(s.bins.begin(), s.bins.end(), [](const Bin& b) {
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

}  // namespace

void interquartile_bounds(const View& p, double iqr_factor, arma::mat& out) {
    // Digit counts are 32-bit: a larger dimension is selected from a copy.
    if (p.rows >= kRadixSelectMin && p.rows <= std::numeric_limits<std::uint32_t>::max()) {
        for (arma::uword d0 = 0; d0 < p.cols; d0 += kSelectGroup)
            quartiles_by_radix(p, d0, std::min(kSelectGroup, p.cols - d0), out, iqr_factor);
        return;
    }
    std::vector<double> work;
    for (arma::uword d = 0; d < p.cols; ++d) {
        work.resize(p.rows);  // in the loop: no dimensions need no copy, however many units
        copy_col(p, d, work.data());
        // NaN is unordered, so a sort would leave it anywhere and the
        // quartiles would be arbitrary: such a column has no interval.
        if (std::any_of(work.begin(), work.end(), [](double v) { return std::isnan(v); })) {
            out(d, 0) = kNaN;
            out(d, 1) = kNaN;
            continue;
        }
        // One unit is both quartiles.
        const double b = (p.rows == 1 ? work[0] - work[0] : iqr_by_selection(p, d, work)) * iqr_factor;
        out(d, 0) = -b;
        out(d, 1) = b;
    }
}

}  // namespace tolva::detail
