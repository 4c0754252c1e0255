// Batched kernels: distances between the fitted curves of pairs of units
// (batch_units.hpp: units and pairs).
//
// Unit u's curve is rows u of coeffs_x and coeffs_y (n_units x p, the layout
// fit_trajectories writes): its first degree[u] + 1 coefficients. Pair k is
// units (pairs[2k], pairs[2k+1]); its distance is the library's function of
// the two curves, out[k]:
//   integrated_distances  integrated_distance(a, b, lo[k], hi[k])
//   lagged_distances      lagged_distance(follower a, leader b, lag_t[k])
//
// Both throw std::invalid_argument for coeffs_x and coeffs_y of different
// shapes, degree without one value per unit, a degree outside 0 ... p-1, a
// per-pair argument without one value per pair, a unit index outside
// 0 ... n_units-1, and a pair with an unfitted unit (degree 0), each naming
// the unit or the pair. Nothing is computed before every pair has passed.
#pragma once

#include <armadillo>
#include <cstdint>

#include "batch_units.hpp"
#include "view.hpp"

namespace tolva::batch {

struct CurvesIn {
    View coeffs_x, coeffs_y;
    const std::int64_t* degree;
    arma::uword n_degree;
};

void integrated_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lo,
                          const View& hi, double* out);

void lagged_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lag_t,
                      double* out);

}  // namespace tolva::batch
