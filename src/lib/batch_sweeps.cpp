/*
 * Sweeps each pair of units in both directions. Offsets, times and pair indices are checked first.
 * Each unit's rows of points and times are then sliced as views of the same memory, and every
 * sweep's per-lag means and counts are copied into row k of the caller's four arrays, n_lags
 * values to a row.
 */
#include "batch_sweeps.hpp"

#include "trajectory_follow.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva::batch {

arma::uword sweep_lag_count(int max_lag) {
    // 2^30 is the bound, because 2 * (2^30 - 1) + 1 still fits a signed 32-bit integer.
    if (max_lag >= (1 << 30)) {
        throw std::overflow_error(
            "sweep_signed_turn_lags: max_lag must be less than 2^30 = 1073741824 so that the "
            "2*max_lag+1 lags fit a 32-bit integer, got " +
            std::to_string(max_lag));
    }
    // Any max_lag below 2 counts as 1. So max_lag 0 or -4 gives 3 lags (-1, 0, 1), and max_lag 5
    // gives 11.
    return 2 * static_cast<arma::uword>(max_lag > 1 ? max_lag : 1) + 1;
}

void sweep_pairs(const View& points, const View& times, const std::int64_t* offsets, arma::uword n_units,
                 const std::int64_t* pairs, arma::uword n_pairs, int max_lag, const PairSweepsOut& out) {
    const char* const fn = "sweep_pairs";
    check_offsets(fn, offsets, n_units, points.rows);
    check_one_per_row(fn, "times", times, points);
    const arma::uword n_lags = sweep_lag_count(max_lag);
    check_pairs(fn, pairs, n_pairs, n_units);
    // The offsets are checked before this is used, so every offsets[u] is non-negative and the
    // casts keep their values.
    const auto unit_rows = [&](std::int64_t u, const View& v) {
        const std::size_t su = static_cast<std::size_t>(u);
        return rows_of(v, static_cast<arma::uword>(offsets[su]), static_cast<arma::uword>(offsets[su + 1]));
    };
    // Copies the first n_lags entries of a sweep's result into one row of the caller's arrays.
    const auto store = [&](const SignedTurnLagSweep& r, double* mean, std::int64_t* count) {
        for (arma::uword i = 0; i < n_lags; ++i) {
            mean[i] = r.mean_distances[i];
            count[i] = r.valid_counts[i];
        }
    };
    for (arma::uword k = 0; k < n_pairs; ++k) {
        const std::int64_t a = pairs[2 * k], b = pairs[2 * k + 1];
        const View pa = unit_rows(a, points), pb = unit_rows(b, points);
        const View ta = unit_rows(a, times), tb = unit_rows(b, times);
        // a against b fills row k of the ab arrays, starting at element k * n_lags. A pair that
        // names one unit twice passes check_pairs and is swept like any other.
        store(sweep_signed_turn_lags(pa, pb, ta, tb, max_lag), out.mean_ab + k * n_lags, out.count_ab + k * n_lags);
        // The same two units with every argument swapped fill row k of the ba arrays.
        store(sweep_signed_turn_lags(pb, pa, tb, ta, max_lag), out.mean_ba + k * n_lags, out.count_ba + k * n_lags);
    }
}

}  // namespace tolva::batch
