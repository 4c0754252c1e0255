/*
 * Fits a polynomial curve to each unit's points against its times, then samples that curve's speed
 * and absolute curvature on an even grid of times. Every unit's output row is first set to the
 * unfitted values: zero degree and coefficients, NaN scores and samples. It is overwritten only
 * when the unit has at least min_points rows. One grid buffer is sized once and reused for every
 * unit.
 */
#include "batch_trajectories.hpp"

#include "trajectory_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva::batch {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy.linspace(start, stop, n): i * step + start with step (stop - start) /
// (n - 1), or (i / (n - 1)) * delta + start where the step underflows to 0,
// and the last value exactly stop.
void linspace(double start, double stop, arma::uword n, double* out) {
    // n = 0 writes nothing; n = 1 gives start alone, before any division by n - 1.
    if (n == 0) return;
    if (n == 1) {
        out[0] = start;
        return;
    }
    const double div = static_cast<double>(n - 1);
    const double delta = stop - start;
    const double step = delta / div;
    for (arma::uword i = 0; i < n; ++i) {
        // For start 0, stop 1 and n = 3, step is 0.5 and the values are 0, 0.5 and 1.
        const double y = step == 0.0 ? (static_cast<double>(i) / div) * delta : static_cast<double>(i) * step;
        out[i] = y + start;
    }
    // Setting the last value after the loop keeps rounding in i * step + start from moving the end
    // point off stop.
    out[n - 1] = stop;
}

}  // namespace

void fit_trajectories(const View& points, const View& t, const std::int64_t* offsets, arma::uword n_units,
                      int max_degree, int min_points, arma::uword samples, const TrajectoryFitsOut& out) {
    const char* const fn = "fit_trajectories";
    check_offsets(fn, offsets, n_units, points.rows);
    check_one_per_row(fn, "t", t, points);
    if (points.cols < 2) throw std::invalid_argument("fit_trajectories: points must have at least 2 columns");
    if (max_degree < 1 || max_degree > 30) {
        throw std::invalid_argument("fit_trajectories: max_degree must be from 1 to 30, got " +
                                    std::to_string(max_degree));
    }
    if (min_points < 2) {
        throw std::invalid_argument("fit_trajectories: min_points must be at least 2, got " +
                                    std::to_string(min_points));
    }
    // p is the stride of a coefficient row; max_degree 3 gives 4 columns per unit.
    const arma::uword p = static_cast<arma::uword>(max_degree) + 1;
    std::vector<double> grid(samples);
    arma::vec no_coeffs;
    for (arma::uword u = 0; u < n_units; ++u) {
        const arma::uword lo = static_cast<arma::uword>(offsets[u]), hi = static_cast<arma::uword>(offsets[u + 1]);
        double* cx = out.coeffs_x + u * p;
        double* cy = out.coeffs_y + u * p;
        double* speed = out.speed + u * samples;
        double* curvature = out.abs_curvature + u * samples;
        // The reset comes before the min_points test, so a unit that is skipped still gets defined
        // output and never keeps values from an earlier call.
        for (arma::uword j = 0; j < p; ++j) cx[j] = cy[j] = 0.0;
        out.degree[u] = 0;
        out.cv_error[u] = out.aic[u] = kNaN;
        for (arma::uword s = 0; s < samples; ++s) speed[s] = curvature[s] = kNaN;
        // Offsets have been checked to be non-decreasing, so hi - lo cannot wrap below zero.
        if (hi - lo < static_cast<arma::uword>(min_points)) continue;

        const View tu = rows_of(t, lo, hi);
        PolyFit fit;
        try {
            fit = fit_poly_loocv2d(rows_of(points, lo, hi), tu, max_degree, 0, "loocv", "orthogonal");
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("fit_trajectories: unit " + std::to_string(u) + ": " + e.what());
        }
        out.degree[u] = fit.degree;
        // Only the fit's own coefficients are copied; the columns after them keep the zeros from
        // the reset.
        for (arma::uword j = 0; j < fit.coeffs_x.n_elem; ++j) cx[j] = fit.coeffs_x[j];
        for (arma::uword j = 0; j < fit.coeffs_y.n_elem; ++j) cy[j] = fit.coeffs_y[j];
        out.cv_error[u] = fit.cv_error;
        out.aic[u] = fit.aic;
        // With no samples the speed and curvature rows have length zero, so nothing more is
        // written.
        if (samples == 0) continue;

        // The grid runs from the unit's first stored time to its last, not from its minimum to its
        // maximum. The unit has at least min_points >= 2 rows, so hi - lo - 1 indexes its last
        // row.
        linspace(tu[0], tu[hi - lo - 1], samples, grid.data());
        const View grid_view{grid.data(), samples, 1, 1, 0};
        const CurveDerivatives d = eval_derivatives(view_of(fit.coeffs_x), view_of(fit.coeffs_y), grid_view);
        for (arma::uword s = 0; s < samples; ++s) {
            speed[s] = d.speed[s];
            curvature[s] = std::fabs(d.curvature[s]);
        }
    }
}

}  // namespace tolva::batch
