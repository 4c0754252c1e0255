// Batched kernels: the trajectories of units, fitted and sampled
// (batch_units.hpp: units and their rows).
//
// Each unit's states are points (rows x 2 or more; x in column 0, y in
// column 1) at times t (one per row). Units with at least min_points rows are
// fitted by fit_poly_loocv2d(points, t, max_degree, 0, "loocv",
// "orthogonal"); the fitted curve's derivatives are then taken by
// eval_derivatives on `samples` evenly spaced times from the unit's first to
// its last time, spaced as numpy.linspace spaces them.
//
// Results, one row per unit (p = max_degree + 1 columns for coefficients):
//   degree[u]            the chosen degree, 0 for a unit not fitted
//   coeffs_x, coeffs_y   n_units x p: the coefficient vectors, zeros after
//                        degree + 1 values (all zero when not fitted)
//   cv_error, aic        the fit's scores, NaN when not fitted
//   speed, curvature     n_units x samples: speed and |curvature| at the
//                        sample times, NaN when not fitted
#pragma once

#include <armadillo>
#include <cstdint>

#include "batch_units.hpp"
#include "view.hpp"

namespace tolva::batch {

struct TrajectoryFitsOut {
    std::int64_t* degree;
    double* coeffs_x;
    double* coeffs_y;
    double* cv_error;
    double* aic;
    double* speed;
    double* abs_curvature;
};

// Throws std::invalid_argument for bad offsets, a t without one value per
// row, points of fewer than 2 columns, max_degree outside 1 ... 30 or
// min_points below 2; the errors of fit_poly_loocv2d with the unit named.
void fit_trajectories(const View& points, const View& t, const std::int64_t* offsets, arma::uword n_units,
                      int max_degree, int min_points, arma::uword samples, const TrajectoryFitsOut& out);

}  // namespace tolva::batch
