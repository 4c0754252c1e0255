#include "lead_test.hpp"

#include "cpu.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolva::lead {

namespace {

using std::size_t;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// SplitMix64's finaliser: a bijection of 64-bit words that scatters every bit.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The stream of one surrogate: SplitMix64 from a state that is a function of
// (seed, pair key, surrogate index) only.
class Stream {
public:
    Stream(std::uint64_t seed, std::uint64_t key, std::uint64_t index)
        : state_(mix(mix(mix(seed) ^ key) ^ (index * 0xd1b54a32d192ed03ULL))) {}

    std::uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix(state_);
    }

    // Uniform on 0 ... n-1 (n >= 1); the bias of the multiply-shift is below
    // n / 2^64, far under anything a test of a few million draws can see.
    size_t below(size_t n) {
        const unsigned __int128 m = static_cast<unsigned __int128>(next()) * static_cast<unsigned __int128>(n);
        return static_cast<size_t>(m >> 64);
    }

private:
    std::uint64_t state_;
};

// What one pair needs, fixed by the turn order: built once, then each
// surrogate only refills the shuffled speaker's rows.
struct PairWork {
    size_t n_codes = 0, n_conn = 0, lags = 0;
    std::vector<std::uint32_t> conn_of;  // codes a x b (a < b): the index of their connection
    std::vector<size_t> need;            // positions (within the conversation) of a's and b's lines
    std::vector<size_t> shuffled;        // positions of the shuffled speaker's lines
    std::vector<std::ptrdiff_t> slot;    // per need line: its index among the shuffled lines, or -1
    std::vector<size_t> win_lo, win_hi;  // per need line: the shuffled lines in its window, [lo, hi)
    std::vector<double> x_need, w_need;  // need lines x codes: rows and window sums of the data
    std::vector<double> x_shuf;          // shuffled lines x codes: their rows in the data
    std::vector<size_t> ent_f, ent_p;    // per entry: follower's and partner's need line
    std::vector<size_t> ent_col;         // per entry: lag - 1 (b follows a), or lags + lag - 1 (a follows b)
    std::vector<size_t> ent_end;         // entries of lags 1 ... d: the first ent_end[d] (lag by lag)
    std::vector<double> counts;          // entries per column

    // per surrogate buffers
    std::vector<size_t> perm;
    std::vector<double> delta, nz, sums, xr, wr, pilot, one = std::vector<double>(1);
    // Line vectors kept sparse: a line's connections are nonzero only between
    // a code of its own and one of its window, a few of the many there are.
    std::vector<std::uint32_t> vec_at, live;  // per need line: nonzero connections (increasing), n_conn at most
    std::vector<double> vec_val, dense;       // their values; one dense line vector, zeros between uses
    std::vector<size_t> vec_len;

    // Unweighted, up to 64 codes and a window of up to 64 lines: a line is
    // the set X of its codes and the set P of codes of its window, X within
    // P, and its connections are the pairs of P with a code of X, each 1.
    // Sizes and overlaps of those sets are popcounts of bit masks.
    bool bits = false;
    std::vector<std::uint64_t> xm_need, xm_shuf;  // code masks of the need lines' and shuffled lines' rows
    std::vector<std::uint64_t> fixed_or;          // per need line: codes of its window's lines not shuffled
    std::vector<std::uint64_t> xm, pm;            // per need line, per surrogate: X and P
    std::vector<std::uint64_t> line_mask;         // per line of the conversation: its codes
    std::vector<double> n_edges;                  // per need line, per surrogate: |connections|
};

void build(PairWork& w, const LeadTestIn& in, const LeadTestSettings& s, std::int64_t ua, std::int64_t ub) {
    const size_t conv = static_cast<size_t>(in.unit_conversation[ua]);
    const size_t lo = static_cast<size_t>(in.conversation_starts[conv]);
    const size_t hi = static_cast<size_t>(in.conversation_starts[conv + 1]);
    const size_t n = hi - lo, C = w.n_codes;
    std::vector<size_t> pa, pb;
    for (size_t i = 0; i < n; ++i) {
        const std::int64_t u = in.line_unit[lo + i];
        if (u == ua) pa.push_back(i);
        if (u == ub) pb.push_back(i);
    }
    w.need.clear();
    std::merge(pa.begin(), pa.end(), pb.begin(), pb.end(), std::back_inserter(w.need));
    w.shuffled = pb.size() >= pa.size() ? pb : pa;
    const size_t L = w.need.size(), S = w.shuffled.size();
    const auto win = static_cast<size_t>(s.window);

    auto row = [&](size_t i, size_t c) {
        const double v = in.x(lo + i, c);
        return s.weighted ? v : (v > 0 ? 1.0 : 0.0);
    };
    w.slot.assign(L, -1);
    w.win_lo.assign(L, 0);
    w.win_hi.assign(L, 0);
    {
        size_t sh = 0;
        for (size_t q = 0; q < L; ++q) {
            const size_t i = w.need[q];
            while (sh < S && w.shuffled[sh] < i) ++sh;
            if (sh < S && w.shuffled[sh] == i) w.slot[q] = static_cast<std::ptrdiff_t>(sh);
            const size_t first = i + 1 >= win ? i + 1 - win : 0;
            w.win_lo[q] =
                static_cast<size_t>(std::lower_bound(w.shuffled.begin(), w.shuffled.end(), first) - w.shuffled.begin());
            w.win_hi[q] =
                static_cast<size_t>(std::upper_bound(w.shuffled.begin(), w.shuffled.end(), i) - w.shuffled.begin());
        }
    }

    w.bits = !s.weighted && C <= 64 && win <= 64;
    if (w.bits) {
        // Each line's code mask once: a window reads its lines' masks again and again.
        std::vector<std::uint64_t>& line_mask = w.line_mask;
        line_mask.assign(n, 0);
        for (size_t i = 0; i < n; ++i) {
            std::uint64_t m = 0;
            for (size_t c = 0; c < C; ++c) m |= in.x(lo + i, c) > 0 ? std::uint64_t{1} << c : 0;
            line_mask[i] = m;
        }
        std::vector<char> moves(n, 0);
        for (const size_t i : w.shuffled) moves[i] = 1;
        w.xm_need.assign(L, 0);
        w.fixed_or.assign(L, 0);
        for (size_t q = 0; q < L; ++q) {
            const size_t i = w.need[q];
            w.xm_need[q] = line_mask[i];
            for (size_t j = i + 1 >= win ? i + 1 - win : 0; j <= i; ++j) {
                if (!moves[j]) w.fixed_or[q] |= line_mask[j];
            }
        }
        w.xm_shuf.assign(S, 0);
        for (size_t r = 0; r < S; ++r) w.xm_shuf[r] = line_mask[w.shuffled[r]];
        w.xm.assign(L, 0);
        w.pm.assign(L, 0);
        w.n_edges.assign(L, 0.0);
    } else {
        // Rows and window sums of the need lines, the sums from a running sum
        // over the conversation.
        w.x_need.assign(L * C, 0.0);
        w.w_need.assign(L * C, 0.0);
        std::vector<double> running(C, 0.0);
        size_t k = 0;
        for (size_t i = 0; i < n && k < L; ++i) {
            for (size_t c = 0; c < C; ++c) running[c] += row(i, c);
            if (i >= win) {
                for (size_t c = 0; c < C; ++c) running[c] -= row(i - win, c);
            }
            if (w.need[k] != i) continue;
            for (size_t c = 0; c < C; ++c) {
                w.x_need[k * C + c] = row(i, c);
                w.w_need[k * C + c] = running[c];
            }
            ++k;
        }
        w.x_shuf.assign(S * C, 0.0);
        for (size_t r = 0; r < S; ++r) {
            for (size_t c = 0; c < C; ++c) w.x_shuf[r * C + c] = row(w.shuffled[r], c);
        }
    }

    // Entries: the follower's line and its partner, per direction and lag.
    std::vector<std::ptrdiff_t> where(n, -1);
    for (size_t q = 0; q < L; ++q) where[w.need[q]] = static_cast<std::ptrdiff_t>(q);
    w.ent_f.clear();
    w.ent_p.clear();
    w.ent_col.clear();
    w.counts.assign(2 * w.lags, 0.0);
    w.ent_end.assign(w.lags + 1, 0);
    for (size_t d = 1; d <= w.lags; ++d) {
        for (int side = 0; side < 2; ++side) {
            const std::vector<size_t>& fol = side == 0 ? pb : pa;
            const std::vector<size_t>& ldr = side == 0 ? pa : pb;
            for (const size_t i : fol) {
                if (i < d) continue;
                // the leader's latest line at or before turn i - d
                const auto it = std::upper_bound(ldr.begin(), ldr.end(), i - d);
                if (it == ldr.begin()) continue;
                const size_t col = static_cast<size_t>(side) * w.lags + d - 1;
                w.ent_f.push_back(static_cast<size_t>(where[i]));
                w.ent_p.push_back(static_cast<size_t>(where[*(it - 1)]));
                w.ent_col.push_back(col);
                w.counts[col] += 1.0;
            }
        }
        w.ent_end[d] = w.ent_f.size();
    }
    w.perm.resize(S);
    w.delta.assign(w.bits ? 0 : (S + 1) * C, 0.0);
    // the sparse line vectors only where the masks do not serve
    const size_t room = w.bits ? 0 : L * w.n_conn;
    w.vec_at.assign(room, 0);
    w.vec_val.assign(room, 0.0);
    w.vec_len.assign(L, 0);
    w.dense.assign(w.bits ? 0 : w.n_conn, 0.0);
    w.live.assign(C, 0);
    w.nz.assign(L, 0.0);
    w.sums.assign(2 * w.lags, 0.0);
    w.xr.assign(C, 0.0);
    w.wr.assign(C, 0.0);
}

// Draws surrogate `index`'s arrangement of the shuffled rows: perm[r] is the
// row that goes to slot r. Index -1 is the data (no shuffle).
void arrange(PairWork& w, const LeadTestSettings& s, std::uint64_t key, std::int64_t index) {
    const size_t S = w.shuffled.size();
    for (size_t r = 0; r < S; ++r) w.perm[r] = r;
    if (index < 0 || S < 2) return;
    Stream rng(s.seed, key, static_cast<std::uint64_t>(index));
    const size_t B = s.block > 0 ? static_cast<size_t>(s.block) : S;
    // Blocks [start, start + B) with the first one cut short by a random offset.
    const size_t offset = B < S ? rng.below(B) : 0;
    size_t start = 0;
    size_t end = offset > 0 ? B - offset : std::min(B, S);
    while (start < S) {
        end = std::min(end, S);
        for (size_t r = end - 1; r > start; --r) {  // Fisher-Yates within the block
            const size_t j = start + rng.below(r - start + 1);
            std::swap(w.perm[r], w.perm[j]);
        }
        start = end;
        end = start + B;
    }
}

// Pairs of n things.
inline double pairs_of(int n) { return 0.5 * static_cast<double>(n) * static_cast<double>(n - 1); }

inline int ones(std::uint64_t m) { return __builtin_popcountll(m); }

void finish(PairWork& w, double* curve, size_t n_lags) {
    for (size_t d = 0; d < n_lags; ++d) {
        const double nba = w.counts[d], nab = w.counts[w.lags + d];
        curve[d] = nba > 0 && nab > 0 ? w.sums[w.lags + d] / nab - w.sums[d] / nba : NaN;
    }
}

// curve_of on code masks (PairWork::bits). A line's connections number
// |E| = pairs(P) - pairs(P \ X); two lines share the pairs of Q = P1 & P2
// with a code of X1 and one of X2, by inclusion and exclusion; the dot
// product of their unit vectors is that count over (|E1| |E2|)^(1/2).
void curve_of_bits(PairWork& w, double* curve, size_t n_lags) {
    const size_t L = w.need.size();
    for (size_t q = 0; q < L; ++q) {
        const std::uint64_t x = w.slot[q] >= 0 ? w.xm_shuf[w.perm[static_cast<size_t>(w.slot[q])]] : w.xm_need[q];
        std::uint64_t p = w.fixed_or[q] | x;
        for (size_t r = w.win_lo[q]; r < w.win_hi[q]; ++r) p |= w.xm_shuf[w.perm[r]];
        const double e = pairs_of(ones(p)) - pairs_of(ones(p & ~x));
        w.xm[q] = x;
        w.pm[q] = p;
        w.nz[q] = e > 0 ? 1.0 : 0.0;
        w.n_edges[q] = e;
    }
    std::fill(w.sums.begin(), w.sums.end(), 0.0);
    for (size_t e = 0; e < w.ent_end[n_lags]; ++e) {
        const size_t f = w.ent_f[e], p = w.ent_p[e];
        const std::uint64_t q = w.pm[f] & w.pm[p], xf = w.xm[f], xp = w.xm[p];
        const double shared =
            pairs_of(ones(q)) - pairs_of(ones(q & ~xf)) - pairs_of(ones(q & ~xp)) + pairs_of(ones(q & ~(xf | xp)));
        // (e e)^(1/2) is e exactly, so two lines alike are 0 apart, not a rounding's root
        const double dot = shared > 0 ? shared / std::sqrt(w.n_edges[f] * w.n_edges[p]) : 0.0;
        const double d2 = w.nz[f] + w.nz[p] - 2.0 * dot;
        w.sums[w.ent_col[e]] += std::sqrt(std::max(d2, 0.0));
    }
    finish(w, curve, n_lags);
}

// A(d) of the current arrangement at d = 1 ... n_lags into curve.
void curve_of(PairWork& w, bool weighted, double* curve, size_t n_lags) {
    if (w.bits) {
        curve_of_bits(w, curve, n_lags);
        return;
    }
    const size_t C = w.n_codes, K = w.n_conn, L = w.need.size(), S = w.shuffled.size();
    // delta[r] = sum over the first r slots of (row placed there - row of the data)
    for (size_t c = 0; c < C; ++c) w.delta[c] = 0.0;
    for (size_t r = 0; r < S; ++r) {
        const double* placed = &w.x_shuf[w.perm[r] * C];
        const double* own = &w.x_shuf[r * C];
        for (size_t c = 0; c < C; ++c) w.delta[(r + 1) * C + c] = w.delta[r * C + c] + (placed[c] - own[c]);
    }
    double* xr = w.xr.data();
    double* wr = w.wr.data();
    std::uint32_t* live = w.live.data();
    for (size_t q = 0; q < L; ++q) {
        const double* x = w.slot[q] >= 0 ? &w.x_shuf[w.perm[static_cast<size_t>(w.slot[q])] * C] : &w.x_need[q * C];
        const double* hi = &w.delta[w.win_hi[q] * C];
        const double* lo = &w.delta[w.win_lo[q] * C];
        const double* base = &w.w_need[q * C];
        size_t n_live = 0;   // codes nonzero in the line or its window: the others connect to nothing
        bool finite = true;  // a value that is not finite makes every connection of the line so
        for (size_t c = 0; c < C; ++c) {
            xr[c] = x[c];
            wr[c] = base[c] + (hi[c] - lo[c]);
            live[n_live] = static_cast<std::uint32_t>(c);
            n_live += (xr[c] != 0.0 || wr[c] != 0.0) ? 1 : 0;
            finite = finite && std::isfinite(xr[c]) && std::isfinite(wr[c]);
        }
        std::uint32_t* at = &w.vec_at[q * K];
        double* val = &w.vec_val[q * K];
        size_t n = 0;
        double norm2 = 0.0;
        for (size_t i = 0; i < n_live; ++i) {
            const size_t a = live[i];
            const std::uint32_t* row = &w.conn_of[a * C];
            for (size_t j = i + 1; j < n_live; ++j) {
                const size_t b = live[j];
                double c = xr[a] * wr[b] + xr[b] * wr[a] - xr[a] * xr[b];
                if (!weighted) c = std::min(1.0, c);
                if (c == 0.0) continue;
                at[n] = row[b];
                val[n++] = c;
                norm2 += c * c;
            }
        }
        const double norm = std::sqrt(norm2);
        const bool ok = norm > 0 && std::isfinite(norm) && finite;
        w.nz[q] = ok ? 1.0 : 0.0;
        if (ok) {
            for (size_t k = 0; k < n; ++k) val[k] /= norm;
        } else {
            n = 0;
        }
        w.vec_len[q] = n;
    }
    std::fill(w.sums.begin(), w.sums.end(), 0.0);
    double* dense = w.dense.data();
    for (size_t e = 0; e < w.ent_end[n_lags]; ++e) {
        const size_t f = w.ent_f[e], p = w.ent_p[e];
        const std::uint32_t* fa = &w.vec_at[f * K];
        const double* fv = &w.vec_val[f * K];
        const std::uint32_t* pa = &w.vec_at[p * K];
        const double* pv = &w.vec_val[p * K];
        for (size_t k = 0; k < w.vec_len[f]; ++k) dense[fa[k]] = fv[k];
        double dot = 0.0;
        for (size_t k = 0; k < w.vec_len[p]; ++k) dot += dense[pa[k]] * pv[k];
        for (size_t k = 0; k < w.vec_len[f]; ++k) dense[fa[k]] = 0.0;
        const double d2 = w.nz[f] + w.nz[p] - 2.0 * dot;
        w.sums[w.ent_col[e]] += std::sqrt(std::max(d2, 0.0));
    }
    finish(w, curve, n_lags);
}

double max_z(const double* curve, const double* scale, size_t lags) {
    double m = NaN;
    for (size_t d = 0; d < lags; ++d) {
        if (!(scale[d] > 0) || !std::isfinite(curve[d])) continue;
        const double z = std::fabs(curve[d]) / scale[d];
        if (!(z <= m)) m = z;
    }
    return m;
}

// The spread (n - 1) of each of `lags` columns of the first n rows of curves
// (row stride `stride`), NaN where the observed curve is NaN or n < 2.
void spread(const double* curves, size_t n, size_t stride, const double* curve, size_t lags, double* scale) {
    for (size_t d = 0; d < lags; ++d) {
        if (!std::isfinite(curve[d]) || n < 2) {
            scale[d] = NaN;
            continue;
        }
        // Deviations from the first surrogate: curves that are all alike
        // (nothing to shuffle) have a spread of exactly 0, not rounding.
        const double first = curves[d];
        double mean = 0.0;
        for (size_t j = 0; j < n; ++j) mean += curves[j * stride + d] - first;
        mean /= static_cast<double>(n);
        double ss = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double e = (curves[j * stride + d] - first) - mean;
            ss += e * e;
        }
        scale[d] = std::sqrt(ss / static_cast<double>(n - 1));
    }
}

// One lag tested: M* >= M is |A*(1)| >= |A(1)| whatever s_1, so no pilot is
// drawn. The test's own surrogates, the first `pilot` of them (and at least
// min(pilot, 10) in all, drawn for the scale alone if the test stopped
// sooner), give the scales the results report; only those form every lag.
void one_lag(PairWork& w, const LeadTestSettings& s, const LeadTestOut& out, size_t k, std::uint64_t key,
             const double* curve, double* scale) {
    const size_t K = w.lags, P = static_cast<size_t>(s.pilot);
    const size_t least = std::min<size_t>(P, 10);
    std::vector<double>& pilot = w.pilot;
    pilot.assign(P * K, NaN);
    const double a = std::fabs(curve[0]);
    const bool testable = std::isfinite(a);
    const double bar = a - 1e-12 * std::max(1.0, a);
    std::int64_t hits = 0, drawn = 0;
    size_t j = 0;
    for (;; ++j) {
        const bool testing = testable && drawn < s.max_surrogates && hits < s.stop_hits;
        const bool scaling = j < P;
        if (!testing && !(scaling && j < least)) break;
        arrange(w, s, key, static_cast<std::int64_t>(j));
        double* sur = scaling ? &pilot[j * K] : w.one.data();
        curve_of(w, s.weighted, sur, scaling ? K : 1);
        if (testing) {
            ++drawn;
            if (std::fabs(sur[0]) >= bar) ++hits;
        }
    }
    if (out.pilot_curves != nullptr) std::copy(pilot.begin(), pilot.end(), out.pilot_curves + k * P * K);
    spread(pilot.data(), std::min(j, P), K, curve, K, scale);
    if (!testable || !(scale[0] > 0)) return;  // nothing to test, or shuffling changes nothing
    out.statistic[k] = a / scale[0];
    out.lag[k] = curve[0] > 0 ? -1 : 1;
    out.hits[k] = hits;
    out.drawn[k] = drawn;
}

void one_pair(PairWork& w, const LeadTestIn& in, const LeadTestSettings& s, const LeadTestOut& out, size_t k) {
    const size_t K = w.lags, T = static_cast<size_t>(s.test_lags > 0 ? s.test_lags : s.lags);
    build(w, in, s, in.pairs[2 * k], in.pairs[2 * k + 1]);
    const auto key = static_cast<std::uint64_t>(in.keys[k]);
    double* curve = out.curve + k * K;
    double* scale = out.scale + k * K;
    arrange(w, s, key, -1);
    curve_of(w, s.weighted, curve, K);
    out.statistic[k] = NaN;
    out.lag[k] = 0;
    out.hits[k] = 0;
    out.drawn[k] = 0;
    if (T == 1) {
        one_lag(w, s, out, k, key, curve, scale);
        return;
    }
    const auto P = static_cast<size_t>(s.pilot);
    std::vector<double>& pilot = w.pilot;
    pilot.assign(P * K, 0.0);
    std::vector<double> sur(K);
    for (size_t j = 0; j < P; ++j) {
        arrange(w, s, key, static_cast<std::int64_t>(j));
        curve_of(w, s.weighted, &pilot[j * K], K);
    }
    if (out.pilot_curves != nullptr) std::copy(pilot.begin(), pilot.end(), out.pilot_curves + k * P * K);
    spread(pilot.data(), P, K, curve, K, scale);
    const double m = max_z(curve, scale, T);
    if (!std::isfinite(m)) return;
    for (size_t d = 0; d < T; ++d) {
        if (scale[d] > 0 && std::isfinite(curve[d]) && std::fabs(curve[d]) / scale[d] == m) {
            out.lag[k] = curve[d] > 0 ? -static_cast<std::int64_t>(d + 1) : static_cast<std::int64_t>(d + 1);
            break;
        }
    }
    out.statistic[k] = m;
    const double bar = m - 1e-12 * std::max(1.0, m);
    std::int64_t hits = 0, drawn = 0;
    while (drawn < s.max_surrogates && hits < s.stop_hits) {
        arrange(w, s, key, static_cast<std::int64_t>(P) + drawn);
        curve_of(w, s.weighted, sur.data(), T);
        ++drawn;
        const double ms = max_z(sur.data(), scale, T);
        if (ms >= bar) ++hits;
    }
    out.hits[k] = hits;
    out.drawn[k] = drawn;
}

void check(const LeadTestIn& in, const LeadTestSettings& s) {
    const char* fn = "lead_test: ";
    auto fail = [&](const std::string& what) { throw std::invalid_argument(fn + what); };
    if (s.window < 1) fail("window must be at least 1");
    if (s.lags < 1) fail("lags must be at least 1");
    if (s.test_lags < 0 || s.test_lags > s.lags) fail("test_lags must be from 0 (all) to lags");
    if (s.block < 0) fail("block must be 0 (one block) or more");
    if (s.pilot < 2) fail("pilot must be at least 2");
    if (s.stop_hits < 1) fail("stop_hits must be at least 1");
    if (s.max_surrogates < 0) fail("max_surrogates must be 0 or more");
    if (s.threads < 0) fail("threads must be 0 (all) or more");
    const arma::uword n = in.x.rows;
    if (in.conversation_starts[0] != 0 || in.conversation_starts[in.n_conversations] != static_cast<std::int64_t>(n)) {
        fail("conversation_starts must run from 0 to the number of lines");
    }
    for (arma::uword c = 0; c < in.n_conversations; ++c) {
        if (in.conversation_starts[c + 1] < in.conversation_starts[c]) fail("conversation_starts must not decrease");
    }
    const auto units = static_cast<std::int64_t>(in.n_units);
    for (arma::uword u = 0; u < in.n_units; ++u) {
        const std::int64_t c = in.unit_conversation[u];
        if (c < 0 || c >= static_cast<std::int64_t>(in.n_conversations)) fail("unit_conversation out of range");
    }
    for (arma::uword c = 0; c < in.n_conversations; ++c) {
        for (std::int64_t i = in.conversation_starts[c]; i < in.conversation_starts[c + 1]; ++i) {
            const std::int64_t u = in.line_unit[i];
            if (u < 0 || u >= units) fail("line_unit out of range");
            if (in.unit_conversation[u] != static_cast<std::int64_t>(c)) {
                fail("line " + std::to_string(i) + "'s unit is of another conversation");
            }
        }
    }
    for (arma::uword k = 0; k < in.n_pairs; ++k) {
        const std::int64_t a = in.pairs[2 * k], b = in.pairs[2 * k + 1];
        if (a < 0 || a >= units || b < 0 || b >= units) fail("pair " + std::to_string(k) + " has a unit out of range");
        if (a == b) fail("pair " + std::to_string(k) + " is one unit twice");
        if (in.unit_conversation[a] != in.unit_conversation[b]) {
            fail("pair " + std::to_string(k) + " joins units of two conversations");
        }
    }
}

}  // namespace

void lead_test(const LeadTestIn& in, const LeadTestSettings& s, const LeadTestOut& out) {
    check(in, s);
    const size_t C = in.x.cols;
    const arma::uword n_pairs = in.n_pairs;
    unsigned threads = s.threads > 0 ? static_cast<unsigned>(s.threads) : std::thread::hardware_concurrency();
    threads = std::max(1U, std::min<unsigned>(threads, static_cast<unsigned>(std::min<arma::uword>(n_pairs, 1024))));
    std::atomic<arma::uword> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    auto worker = [&]() {
        try {
            PairWork w;
            w.n_codes = C;
            w.lags = static_cast<size_t>(s.lags);
            w.conn_of.assign(C * C, 0);
            std::uint32_t k = 0;
            for (size_t a = 0; a < C; ++a) {
                for (size_t b = a + 1; b < C; ++b) w.conn_of[a * C + b] = k++;
            }
            w.n_conn = k;
            // popcounts and the scalar loops from the processor's own instructions where it has them
            cpu::dispatch([&] {
                for (arma::uword k = next++; k < n_pairs; k = next++) one_pair(w, in, s, out, k);
            });
        } catch (...) {
            const std::lock_guard<std::mutex> hold(error_lock);
            if (!error) error = std::current_exception();
            next = n_pairs;
        }
    };
    if (threads <= 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
        for (auto& t : pool) t.join();
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace tolva::lead
