#include "nesting.hpp"

#include "cpu.hpp"
#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolva {

namespace {

using Word = std::uint64_t;
constexpr arma::uword kWordBits = 64;

// Popcount is not an instruction of the baseline x86-64 the library is built
// for: the counting runs from the copy compiled for wider registers (see
// cpu.hpp) where the processor has it.
inline std::uint64_t popcount(Word w) { return static_cast<std::uint64_t>(__builtin_popcountll(w)); }
inline arma::uword lowest_bit(Word w) { return static_cast<arma::uword>(__builtin_ctzll(w)); }

bool is_present(double value) { return std::isfinite(value) && value > 0.0; }

// Presence masks of a block of lines: code c of line r is bit c % 64 of word
// r * words + c / 64.
void scan_strided(const View& t, arma::uword first, arma::uword lines, arma::uword words, Word* masks) {
    for (arma::uword r = 0; r < lines; ++r) {
        const double* line = t.row(first + r);
        for (arma::uword w = 0; w < words; ++w) {
            const arma::uword c0 = w * kWordBits, end = std::min(t.cols, c0 + kWordBits);
            Word bits = 0;
            for (arma::uword c = c0; c < end; ++c)
                bits |= static_cast<Word>(is_present(line[static_cast<std::ptrdiff_t>(c) * t.col_step])) << (c - c0);
            masks[r * words + w] = bits;
        }
    }
}

// The same for codes side by side in memory (col_step 1), several codes per
// comparison: present means 0 < v < inf, which NaN fails. Reading the values
// is the largest cost of a call, so four codes are compared at once where the
// processor has the registers for it.
#if defined(__SSE2__)
struct TwoLanes {
    static constexpr arma::uword kLanes = 2;
    // Bit l set when value l of v is present.
    __attribute__((always_inline)) static int present(const double* v) {
        const __m128d x = _mm_loadu_pd(v);
        return _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(x, _mm_setzero_pd()), _mm_cmplt_pd(x, _mm_set1_pd(HUGE_VAL))));
    }
};
#endif

#if defined(TOLVA_WIDE_TARGET)
struct FourLanes {
    static constexpr arma::uword kLanes = 4;
    __attribute__((target("avx"))) static int present(const double* v) {
        const __m256d x = _mm256_loadu_pd(v);
        return _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ),
                                                _mm256_cmp_pd(x, _mm256_set1_pd(HUGE_VAL), _CMP_LT_OQ)));
    }
};
#endif

template <class Lanes>
__attribute__((always_inline)) inline void scan_lanes(const View& t, arma::uword first, arma::uword lines,
                                                      arma::uword words, Word* masks) {
    constexpr arma::uword w = Lanes::kLanes;
    for (arma::uword r = 0; r < lines; ++r) {
        const double* line = t.row(first + r);
        for (arma::uword k = 0; k < words; ++k) {
            const arma::uword c0 = k * kWordBits, end = std::min(t.cols, c0 + kWordBits);
            Word bits = 0;
            arma::uword c = c0;
            for (; c + w <= end; c += w) bits |= static_cast<Word>(Lanes::present(line + c)) << (c - c0);
            for (; c < end; ++c) bits |= static_cast<Word>(is_present(line[c])) << (c - c0);
            masks[r * words + k] = bits;
        }
    }
}

void scan_contiguous(const View& t, arma::uword first, arma::uword lines, arma::uword words, Word* masks) {
#if defined(__SSE2__)
    cpu::dispatch(
#if defined(TOLVA_WIDE_TARGET)
        [&] { scan_lanes<FourLanes>(t, first, lines, words, masks); },
#else
        [] {},
#endif
        [&] { scan_lanes<TwoLanes>(t, first, lines, words, masks); });
#else
    scan_strided(t, first, lines, words, masks);
#endif
}

// Transposes a 64 x 64 bit matrix held as 64 words (bit j of word i becomes
// bit i of word j) by swapping ever smaller blocks: 6 rounds of 32 word pairs.
void transpose64(Word* a) {
    Word m = 0x00000000FFFFFFFFu;
    for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
        for (unsigned k = 0; k < 64; k += 2 * j) {
            for (unsigned i = k; i < k + j; ++i) {
                const Word x = ((a[i] >> j) ^ a[i + j]) & m;
                a[i] ^= x << j;
                a[i + j] ^= x;
            }
        }
    }
}

// Lines shared by code a and code b, 64 lines to a word.
inline std::uint64_t shared_lines(const Word* a, const Word* b, arma::uword words) {
    std::uint64_t shared = 0;
    for (arma::uword w = 0; w < words; ++w) shared += popcount(a[w] & b[w]);
    return shared;
}

// Costs of the two ways of counting below, in units of one AND-and-popcount
// of a pair of codes on 64 lines: an increment of a presence list, and a
// transposition of 64 x 64 bits (measured on 40 and 300 codes; the presence
// list wins below about 7% density).
constexpr std::uint64_t kIncrementCost = 3;
constexpr std::uint64_t kTransposeCost = 256;

// Work space of count_block, kept from one block to the next.
struct BlockScratch {
    std::vector<Word> bits;          // code c's lines of the block: words c * line_words ...
    std::vector<arma::uword> codes;  // the codes present in the block, ascending
    std::vector<arma::uword> line;   // the codes of one line
};

// Adds the co-occurrence counts of a block of lines, given as presence masks
// (`words` words per line), to the diagonal and lower triangle of `co` (n x n,
// column-major). There are two ways of counting, chosen by the density of the
// block; both are exact, so the choice changes no result:
// - the presence list visits, on every line, each pair of codes it carries,
//   which is cheapest when lines carry few codes;
// - bitsets (the block's lines as bits, one row per code) count a pair of
//   codes on 64 lines with one AND and one popcount, cheapest on dense tables.
void count_block(const Word* masks, arma::uword lines, arma::uword words, arma::uword n, BlockScratch& s,
                 std::int64_t* co) {
    s.codes.clear();
    for (arma::uword w = 0; w < words; ++w) {
        Word any = 0;
        for (arma::uword r = 0; r < lines; ++r) any |= masks[r * words + w];
        for (; any != 0; any &= any - 1) s.codes.push_back(w * kWordBits + lowest_bit(any));
    }
    std::uint64_t list_cost = 0;
    for (arma::uword r = 0; r < lines; ++r) {
        std::uint64_t k = 0;
        for (arma::uword w = 0; w < words; ++w) k += popcount(masks[r * words + w]);
        list_cost += k * (k + 1) / 2;
    }
    const std::uint64_t active = s.codes.size();
    const arma::uword line_words = (lines + kWordBits - 1) / kWordBits;
    const std::uint64_t bits_cost = line_words * (words * kTransposeCost + active * (active + 1) / 2);

    if (bits_cost < kIncrementCost * list_cost) {
        Word square[kWordBits];
        for (arma::uword g = 0; g < line_words; ++g) {
            const arma::uword r0 = g * kWordBits, rows = std::min(kWordBits, lines - r0);
            for (arma::uword w = 0; w < words; ++w) {
                for (arma::uword i = 0; i < rows; ++i) square[i] = masks[(r0 + i) * words + w];
                std::fill(square + rows, square + kWordBits, Word{0});
                transpose64(square);
                const arma::uword codes_here = std::min(kWordBits, n - w * kWordBits);
                for (arma::uword i = 0; i < codes_here; ++i) s.bits[(w * kWordBits + i) * line_words + g] = square[i];
            }
        }
        const auto row = [&s, line_words](arma::uword a) { return s.bits.data() + s.codes[a] * line_words; };
        for (arma::uword a = 0; a < active; ++a) {
            std::int64_t* co_a = co + s.codes[a] * n;  // column codes[a]
            co_a[s.codes[a]] += static_cast<std::int64_t>(shared_lines(row(a), row(a), line_words));
        }
        // Four codes at a time against every later one: each word of the later
        // code is then loaded once for four popcounts.
        arma::uword a = 0;
        for (; a + 4 <= active; a += 4) {
            const Word *b0 = row(a), *b1 = row(a + 1), *b2 = row(a + 2), *b3 = row(a + 3);
            for (arma::uword b = a + 4; b < active; ++b) {
                const Word* bb = row(b);
                std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                for (arma::uword w = 0; w < line_words; ++w) {
                    const Word x = bb[w];
                    s0 += popcount(b0[w] & x);
                    s1 += popcount(b1[w] & x);
                    s2 += popcount(b2[w] & x);
                    s3 += popcount(b3[w] & x);
                }
                const std::uint64_t sums[4] = {s0, s1, s2, s3};
                for (arma::uword i = 0; i < 4; ++i)
                    co[s.codes[a + i] * n + s.codes[b]] += static_cast<std::int64_t>(sums[i]);
            }
            for (arma::uword i = a; i < a + 4; ++i)
                for (arma::uword b = i + 1; b < a + 4; ++b)
                    co[s.codes[i] * n + s.codes[b]] +=
                        static_cast<std::int64_t>(shared_lines(row(i), row(b), line_words));
        }
        for (; a < active; ++a)
            for (arma::uword b = a + 1; b < active; ++b)
                co[s.codes[a] * n + s.codes[b]] += static_cast<std::int64_t>(shared_lines(row(a), row(b), line_words));
        return;
    }
    arma::uword* line = s.line.data();
    for (arma::uword r = 0; r < lines; ++r) {
        arma::uword k = 0;
        for (arma::uword w = 0; w < words; ++w)
            for (Word m = masks[r * words + w]; m != 0; m &= m - 1) line[k++] = w * kWordBits + lowest_bit(m);
        for (arma::uword a = 0; a < k; ++a) {
            std::int64_t* co_a = co + line[a] * n;
            ++co_a[line[a]];
            for (arma::uword b = a + 1; b < k; ++b) ++co_a[line[b]];
        }
    }
}

// Masks of at most this many words are held at a time (256 KiB).
constexpr arma::uword kBlockWords = 32768;

// Counts every pair of codes present on a line, a block of lines at a time:
// the block's presence masks are made in one pass over its values and counted
// while they are still in cache.
IndexMat count_cooccurrence(const View& t) {
    const arma::uword n = t.cols;
    IndexMat counts(n, n, arma::fill::zeros);
    if (n == 0) return counts;  // no line can carry anything, however many there are
    const arma::uword words = (n + kWordBits - 1) / kWordBits;
    const arma::uword block = std::clamp<arma::uword>(kBlockWords / words / kWordBits * kWordBits, kWordBits, 4096);
    std::vector<Word> masks(block * words);
    BlockScratch scratch;
    scratch.bits.resize(n * (block / kWordBits));
    scratch.codes.reserve(n);
    scratch.line.resize(n);
    for (arma::uword first = 0; first < t.rows; first += block) {
        const arma::uword lines = std::min(block, t.rows - first);
        if (t.col_step == 1) {
            scan_contiguous(t, first, lines, words, masks.data());
        } else {
            scan_strided(t, first, lines, words, masks.data());
        }
        cpu::dispatch([&] { count_block(masks.data(), lines, words, n, scratch, counts.memptr()); });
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

// The candidates of result.cooccurrence, filled in: the rules apply to the
// counts alone, so counts summed over pieces of a table decide as the whole
// table's would.
void decide(NestingCandidates& result, double threshold, int min_rows, const char* fn) {
    const IndexMat& co = result.cooccurrence;
    const arma::uword n = co.n_rows;
    const std::uint64_t n_codes = n;

    // Both lists can hold up to n^2 entries, so each is counted first and then
    // written straight into a result of the exact size.
    const auto is_pair = [&co, threshold, min_rows](arma::uword s, arma::uword p, double& ratio) {
        const std::int64_t c_s = co.at(s, s);
        if (c_s == 0 || c_s < min_rows || p == s || duplicates(co, std::min(s, p), std::max(s, p))) return false;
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
    detail::require_memory(
        fn, detail::bytes_add(detail::bytes_mul(detail::bytes_mul(n_codes, n_codes), 2 * sizeof(std::int64_t)),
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
}

}  // namespace

NestingCandidates nesting_candidates(const View& table, double threshold, int min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

    // A table with no lines still has one count per pair of its codes.
    const std::uint64_t n_codes = table.cols;
    detail::require_memory("nesting_candidates",
                           detail::bytes_mul(detail::bytes_mul(n_codes, n_codes), 2 * sizeof(std::int64_t)));

    NestingCandidates result;
    result.cooccurrence = count_cooccurrence(table);
    decide(result, threshold, min_rows, "nesting_candidates");
    return result;
}

NestingCandidates nesting_from_counts(const IndexMat& cooccurrence, double threshold, int min_rows) {
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_from_counts: threshold must be in (0, 1]");
    if (min_rows < 0) throw std::invalid_argument("nesting_from_counts: min_rows must be >= 0");
    const arma::uword n = cooccurrence.n_rows;
    if (cooccurrence.n_cols != n) throw std::invalid_argument("nesting_from_counts: cooccurrence must be square");
    for (arma::uword j = 0; j < n; ++j) {
        for (arma::uword i = 0; i < n; ++i) {
            const std::int64_t c = cooccurrence.at(i, j);
            if (c < 0 || c != cooccurrence.at(j, i) || c > cooccurrence.at(i, i)) {
                throw std::invalid_argument(
                    "nesting_from_counts: cooccurrence must be symmetric counts, none above its row's diagonal");
            }
        }
    }
    NestingCandidates result;
    result.cooccurrence = cooccurrence;
    decide(result, threshold, min_rows, "nesting_from_counts");
    return result;
}

}  // namespace tolva
