// Batched kernels: lag sweeps of pairs of units (batch_units.hpp: units,
// pairs and their rows).
//
// Pair k is units (a, b) = (pairs[2k], pairs[2k+1]) of the same points and
// times (the times of a sweep are turns). Both directions are swept:
// sweep_signed_turn_lags(points of a, points of b, times of a, times of b,
// max_lag) gives row k of mean_ab and count_ab, and the sweep of b against a
// row k of mean_ba and count_ba, each of 2m + 1 lags -m ... m,
// m = max(max_lag, 1) (sweep_lag_count).
#pragma once

#include <armadillo>
#include <cstdint>

#include "batch_units.hpp"
#include "view.hpp"

namespace tolva::batch {

struct PairSweepsOut {
    double* mean_ab;
    std::int64_t* count_ab;
    double* mean_ba;
    std::int64_t* count_ba;
};

// 2m + 1, after the checks of sweep_signed_turn_lags on max_lag.
arma::uword sweep_lag_count(int max_lag);

// Throws std::invalid_argument for bad offsets, times without one value per
// row, a unit index outside 0 ... n_units-1, and the errors of
// sweep_signed_turn_lags.
void sweep_pairs(const View& points, const View& times, const std::int64_t* offsets, arma::uword n_units,
                 const std::int64_t* pairs, arma::uword n_pairs, int max_lag, const PairSweepsOut& out);

}  // namespace tolva::batch
