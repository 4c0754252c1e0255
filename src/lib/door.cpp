#include "door.hpp"

#include "cpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolva {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- Windows summed afresh --------------------------------------------------------
//
// Every window is summed on its own, oldest row first, for one time step at a
// time across all connections: a running sum carried from row to row would
// round differently for general values, and would turn one +-inf into NaN for
// every later window. A missing value adds neither value nor weight.
//
// The loops are written so that the compiler keeps them on vector registers:
// a missing value is replaced by 0 before the product (adding 0 * w = +0
// leaves every sum unchanged, since no sum is ever -0: each starts at +0, and
// rounding to nearest never makes -0 from +0), and a mean divides everywhere
// before the empty windows are set to NaN. Without weights, v * 1 is v
// exactly, so the product is left out.
template <bool Mean>
void finish_means(const double* weight, arma::uword n, double* y) {
    if (!Mean) return;
    for (arma::uword k = 0; k < n; ++k) y[k] = y[k] / weight[k];
    for (arma::uword k = 0; k < n; ++k) y[k] = weight[k] > 0.0 ? y[k] : kNaN;
}

template <bool Mean, bool Linear>
void pool_fresh(const View& block, const std::vector<arma::uword>& first, double* out) {
    const arma::uword n_conn = block.cols, n_steps = block.rows;
    std::vector<double> weight(Mean ? n_conn : 0);
    double* wt = weight.data();
    for (arma::uword i = 0; i < n_steps; ++i) {
        const arma::uword s = first[i];
        double* y = (out + i * n_conn);
        for (arma::uword k = 0; k < n_conn; ++k) y[k] = 0.0;
        if (Mean)
            for (arma::uword k = 0; k < n_conn; ++k) wt[k] = 0.0;
        for (arma::uword j = s; j <= i; ++j) {
            const double w = Linear ? static_cast<double>(j - s + 1) : 1.0;
            const double* x = block.row(j);
            for (arma::uword k = 0; k < n_conn; ++k) {
                const double v = x[k];
                const bool present = v == v;
                const double val = present ? v : 0.0;
                y[k] = (Linear ? val * w : val) + y[k];
                if (Mean) wt[k] = (present ? w : 0.0) + wt[k];
            }
        }
        finish_means<Mean>(wt, n_conn, y);
    }
}

// --- Running windows for integer values ----------------------------------------------
//
// Blocks of counts hold small integers. While every value and every partial
// sum is an integer below 2^53 in magnitude, every addition and subtraction is
// exact, so any order of addition gives the same bits; a window's sums can
// then be carried from one time step to the next (add the row that enters,
// subtract the one that leaves) instead of being summed afresh, for a cost
// independent of the lookback. Zero sums come out +0 either way, because no
// sum starts at or becomes -0 when rounding to nearest.
//
// With linear weights the weighted sum moves by S' = S - U + L * x_new when a
// full window of L rows slides (U the unweighted sum before it slides: every
// remaining row's weight drops by one, the oldest row's to zero), and by
// S' = S + len * x_new while the window grows to len rows. The weights of the
// non-missing values move the same way, with counts in place of values.
//
// Every value entering a window is checked on the way: NaN (missing), or an
// integer no larger in magnitude than `bound`, which keeps all the sums and
// products of a window of `span` rows below 2^53. The first other value stops
// the pass, and the caller sums the windows afresh.

// Adding and subtracting 1.5 * 2^52 rounds any |x| <= 2^51 to an integer
// (the sum lies in [2^52, 2^53], where doubles are the integers), so x is an
// integer exactly when it comes back unchanged.
constexpr double kRoundingShift = 6755399441055744.0;

// True when every value of x[0 .. n) is NaN or an integer of magnitude at
// most bound. (Written with vector compares: the compiler does not turn this
// reduction into vector code by itself.)
bool summable_exactly(const double* x, arma::uword n, double bound) {
    arma::uword k = 0;
#if defined(__SSE2__)
    const __m128d shift = _mm_set1_pd(kRoundingShift), limit = _mm_set1_pd(bound);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d all = _mm_castsi128_pd(_mm_set1_epi32(-1));
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_loadu_pd(x + k);
        const __m128d r = _mm_sub_pd(_mm_add_pd(v, shift), shift);
        const __m128d small = _mm_cmple_pd(_mm_andnot_pd(sign, v), limit);
        const __m128d ok = _mm_or_pd(_mm_cmpunord_pd(v, v), _mm_and_pd(small, _mm_cmpeq_pd(r, v)));
        all = _mm_and_pd(all, ok);
    }
    if (_mm_movemask_pd(all) != 3) return false;
#endif
    for (; k < n; ++k) {
        const double v = x[k];
        const double r = (v + kRoundingShift) - kRoundingShift;
        if (!(v != v || (std::fabs(v) <= bound && r == v))) return false;
    }
    return true;
}

template <bool Mean, bool Linear>
class RunningWindows {
public:
    explicit RunningWindows(arma::uword n_conn) : n_(n_conn), u_(n_conn), n_count_(n_conn), s_(n_conn), w_(n_conn) {}

    // Starts a window holding only row x.
    void start(const double* x, double* y) {
        double *u = u_.data(), *nc = n_count_.data(), *s = s_.data(), *w = w_.data();
        for (arma::uword k = 0; k < n_; ++k) {
            const double v = x[k];
            const bool present = v == v;
            const double val = present ? v : 0.0;
            u[k] = 0.0 + val;
            if (Mean) nc[k] = present ? 1.0 : 0.0;
            if (Linear) s[k] = 0.0 + val;
            if (Linear && Mean) w[k] = present ? 1.0 : 0.0;
        }
        emit(y);
    }

    // Adds row x as the newest of a window that now holds len rows.
    void grow(const double* x, double len, double* y) {
        double *u = u_.data(), *nc = n_count_.data(), *s = s_.data(), *w = w_.data();
        for (arma::uword k = 0; k < n_; ++k) {
            const double v = x[k];
            const bool present = v == v;
            const double val = present ? v : 0.0;
            const double one = present ? 1.0 : 0.0;
            if (Linear) s[k] = s[k] + len * val;
            if (Linear && Mean) w[k] = w[k] + len * one;
            u[k] = u[k] + val;
            if (Mean) nc[k] = nc[k] + one;
        }
        emit(y);
    }

    // Adds row x and drops row old from a full window of len rows.
    void slide(const double* x, const double* old, double len, double* y) {
        double *u = u_.data(), *nc = n_count_.data(), *s = s_.data(), *w = w_.data();
        for (arma::uword k = 0; k < n_; ++k) {
            const double v = x[k], o = old[k];
            const bool present = v == v, was = o == o;
            const double val = present ? v : 0.0, oval = was ? o : 0.0;
            const double one = present ? 1.0 : 0.0, oone = was ? 1.0 : 0.0;
            if (Linear) s[k] = (s[k] - u[k]) + len * val;
            if (Linear && Mean) w[k] = (w[k] - nc[k]) + len * one;
            u[k] = (u[k] - oval) + val;
            if (Mean) nc[k] = (nc[k] - oone) + one;
        }
        emit(y);
    }

private:
    void emit(double* y) const {
        const double* sum = Linear ? s_.data() : u_.data();
        const double* weight = Linear ? w_.data() : n_count_.data();
        std::copy(sum, sum + n_, y);
        finish_means<Mean>(weight, n_, y);
    }

    arma::uword n_;
    std::vector<double> u_, n_count_, s_, w_;  // sums, counts, weighted sums and counts
};

template <bool Mean, bool Linear>
bool pool_running(const View& block, const std::vector<arma::uword>& first, arma::uword span, double* out) {
    const arma::uword n_conn = block.cols, n_steps = block.rows;
    // Largest magnitude of a partial sum: (span^2 / 2 + 2.5 * span) * bound,
    // which (span + 3)^2 * bound keeps below 2^53.
    const double rows = static_cast<double>(std::min(span, n_steps)) + 3.0;
    const double bound = std::min(2251799813685248.0, std::floor(9007199254740992.0 / (rows * rows)));
    if (!(bound >= 1.0)) return false;
    RunningWindows<Mean, Linear> windows(n_conn);
    for (arma::uword i = 0; i < n_steps; ++i) {
        const double* x = block.row(i);
        if (!summable_exactly(x, n_conn, bound)) return false;
        double* y = (out + i * n_conn);
        const double len = static_cast<double>(i - first[i] + 1);
        if (i == first[i]) {
            windows.start(x, y);
        } else if (first[i] == first[i - 1]) {
            windows.grow(x, len, y);
        } else {
            windows.slide(x, block.row(first[i - 1]), len, y);
        }
    }
    return true;
}

#if defined(__x86_64__)
// Plain window sums, the usual request, in one pass per time step on 256-bit
// registers: y = (p - old) + x, with p the previous step's sums and old the
// row leaving the window (Kind 2), y = p + x while the window grows (Kind 1),
// y = 0 + x when it starts (Kind 0); NaN reads as 0. The check on the way
// converts each value to a 32-bit integer and back: it comes back unchanged
// exactly when it is an integer of magnitude below 2^31 (NaN and everything
// else come back as -2^31). False when some value of x is neither that nor NaN.
constexpr double kFastBound = 2147483648.0;

template <int Kind>
__attribute__((target("avx2"))) bool sum_step_avx2(const double* x, const double* old, const double* p, double* y,
                                                   arma::uword n) {
    __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    arma::uword k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(x + k);
        const __m256d missing = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
        const __m256d back = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(v));
        all = _mm256_and_pd(all, _mm256_or_pd(missing, _mm256_cmp_pd(back, v, _CMP_EQ_OQ)));
        const __m256d val = _mm256_andnot_pd(missing, v);
        __m256d sum;
        if (Kind == 0) {
            sum = _mm256_add_pd(_mm256_setzero_pd(), val);
        } else if (Kind == 1) {
            sum = _mm256_add_pd(_mm256_loadu_pd(p + k), val);
        } else {
            const __m256d o = _mm256_loadu_pd(old + k);
            const __m256d oval = _mm256_andnot_pd(_mm256_cmp_pd(o, o, _CMP_UNORD_Q), o);
            sum = _mm256_add_pd(_mm256_sub_pd(_mm256_loadu_pd(p + k), oval), val);
        }
        _mm256_storeu_pd(y + k, sum);
    }
    bool ok = _mm256_movemask_pd(all) == 15;
    for (; k < n; ++k) {
        const double v = x[k];
        ok = ok && (v != v || (std::fabs(v) < kFastBound && (v + kRoundingShift) - kRoundingShift == v));
        const double val = v == v ? v : 0.0;
        if (Kind == 0) {
            y[k] = 0.0 + val;
        } else if (Kind == 1) {
            y[k] = p[k] + val;
        } else {
            y[k] = (p[k] - (old[k] == old[k] ? old[k] : 0.0)) + val;
        }
    }
    return ok;
}

bool pool_running_sums_avx2(const View& block, const std::vector<arma::uword>& first, double* out) {
    const arma::uword n_conn = block.cols, n_steps = block.rows;
    for (arma::uword i = 0; i < n_steps; ++i) {
        const double* x = block.row(i);
        double* y = (out + i * n_conn);
        bool ok;
        if (i == first[i]) {
            ok = sum_step_avx2<0>(x, nullptr, nullptr, y, n_conn);
        } else if (first[i] == first[i - 1]) {
            ok = sum_step_avx2<1>(x, nullptr, (out + (i - 1) * n_conn), y, n_conn);
        } else {
            ok = sum_step_avx2<2>(x, block.row(first[i - 1]), (out + (i - 1) * n_conn), y, n_conn);
        }
        if (!ok) return false;
    }
    return true;
}
#endif

template <bool Mean, bool Linear>
void pool(const View& block, const std::vector<arma::uword>& first, arma::uword span, double* out) {
#if defined(__x86_64__)
    // Values below 2^31 keep the sums of up to 2045 rows below 2^53.
    if (!Mean && !Linear && cpu::wide() && std::min(span, block.rows) <= 2045) {
        if (!pool_running_sums_avx2(block, first, out))
            cpu::dispatch([&] { pool_fresh<Mean, Linear>(block, first, out); });
        return;
    }
#endif
    // The general passes, from the copy for the widest registers there are.
    cpu::dispatch([&] {
        if (!pool_running<Mean, Linear>(block, first, span, out)) pool_fresh<Mean, Linear>(block, first, out);
    });
}

}  // namespace

namespace detail {

std::vector<arma::uword> segment_starts(const std::vector<int>& segment_ids, arma::uword n_rows) {
    std::vector<arma::uword> starts(n_rows, 0);
    // A list too short to label every row is ignored rather than refused:
    // callers pass the empty default when they have no segments.
    if (segment_ids.size() < n_rows) return starts;
    for (arma::uword r = 1; r < n_rows; ++r) starts[r] = segment_ids[r] == segment_ids[r - 1] ? starts[r - 1] : r;
    return starts;
}

}  // namespace detail

void lookback_block(const View& block_in, int lookback_size, bool aggregate_mean, bool weighting_linear,
                    const std::vector<int>& segment_ids, double* out) {
    if (block_in.empty()) return;
    std::vector<double> buffer;
    const View block = packed_rows(block_in, buffer);
    const arma::uword n_rows = block.rows;

    const arma::uword span = lookback_size > 1 ? static_cast<arma::uword>(lookback_size) : 1;
    // First row of each row's window: the lookback limit, pulled forward to the
    // start of the row's segment. Shared by every column. Within a segment it
    // moves forward by at most one row per row.
    std::vector<arma::uword> first = detail::segment_starts(segment_ids, n_rows);
    for (arma::uword i = 0; i < n_rows; ++i)
        first[i] = std::max(first[i], i + 1 > span ? i + 1 - span : arma::uword{0});

    if (aggregate_mean) {
        if (weighting_linear) {
            pool<true, true>(block, first, span, out);
        } else {
            pool<true, false>(block, first, span, out);
        }
    } else if (weighting_linear) {
        pool<false, true>(block, first, span, out);
    } else {
        pool<false, false>(block, first, span, out);
    }
}

namespace {

// One time step across all connections: the recurrence of each connection is
// independent, so the loop runs on vector registers (the widest there are:
// the same operations, in the same order, on every lane).
void ema_step(const double* x, const double* p, double* y, arma::uword n, double keep, double a) {
    cpu::dispatch([=] {
        for (arma::uword k = 0; k < n; ++k) {
            const double prev = p[k];
            // A missing value carries the previous average forward.
            const double v = x[k] == x[k] ? x[k] : prev;
            y[k] = keep * prev + a * v;
        }
    });
}

}  // namespace

void ema_block(const View& block_in, double alpha, const std::vector<int>& segment_ids, double* out) {
    if (block_in.empty()) return;
    std::vector<double> buffer;
    const View block = packed_rows(block_in, buffer);
    const arma::uword n_conn = block.cols, n_rows = block.rows;

    // Clamped, never refused: alpha >= 1 (or NaN) copies the data through, and
    // the floor keeps the average moving for alpha <= 0.
    double a = alpha < 1.0 ? alpha : 1.0;
    if (!(a > 1e-6)) a = 1e-6;
    const double keep = 1.0 - a;

    // The first row of every segment is copied; the others carry the average on.
    const std::vector<arma::uword> starts = detail::segment_starts(segment_ids, n_rows);
    for (arma::uword i = 0; i < n_rows; ++i) {
        const double* x = block.row(i);
        double* y = out + i * n_conn;
        if (starts[i] == i) {
            std::copy(x, x + n_conn, y);
        } else {
            ema_step(x, y - n_conn, y, n_conn, keep, a);
        }
    }
}

}  // namespace tolva
