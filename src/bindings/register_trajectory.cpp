/*
 * Binds curve fitting, curve evaluation and the distance and following measures. Each function
 * hands views of its input arrays to the library. Results made of several named values come back
 * as a dict of arrays and scalars built here, single matrices as arrays filled in place, and lone
 * scalars as returned. Keyword defaults are set here: max_degree 3, criterion 'loocv', basis
 * 'orthogonal', window 0 to 1, lag 0, max_lag 15.
 */
#include "arrays.hpp"
#include "dist_dist_correlation.hpp"
#include "register.hpp"
#include "trajectory_fit.hpp"
#include "trajectory_follow.hpp"

#include <nanobind/stl/string.h>

#include <armadillo>

namespace tolva::bindings {

void register_trajectory(nb::module_ m) {
    m.def(
        "fit_poly",
        [](const Array2D& points, const Array1D& t, int max_degree, int fixed_degree, const std::string& criterion,
           const std::string& basis) {
            // None arrives as an array without data: an empty view, no times given.
            const PolyFit fit =
                tolva::fit_poly_loocv2d(view(points), view(t), max_degree, fixed_degree, criterion, basis);
            // The fit is flattened into a plain dict: degree, basis, cv_error and aic as Python
            // scalars or str, the rest as arrays, fitted_points as a matrix.
            nb::dict d;
            d["degree"] = fit.degree;
            d["coeffs_x"] = ndarray_from_vec(fit.coeffs_x);
            d["coeffs_y"] = ndarray_from_vec(fit.coeffs_y);
            d["basis"] = fit.basis;
            d["basis_alpha"] = ndarray_from_vec(fit.basis_alpha);
            d["basis_norm2"] = ndarray_from_vec(fit.basis_norm2);
            d["cv_error"] = fit.cv_error;
            d["aic"] = fit.aic;
            d["t"] = ndarray_from_vec(fit.t);
            d["fitted_points"] = ndarray_from_mat(fit.fitted_points);
            return d;
        },
        nb::arg("points"), nb::arg("t").none() = nb::none(), nb::arg("max_degree") = 3, nb::arg("fixed_degree") = 0,
        nb::arg("criterion") = "loocv", nb::arg("basis") = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

    m.def(
        "eval_curve",
        [](const Array1D& coeffs_x, const Array1D& coeffs_y, const Array1D& t_eval) {
            // One row per entry of t_eval and two columns: a 100-point t_eval gives a 100×2
            // result.
            MatResult out(t_eval.shape(0), 2);
            tolva::eval_curve(view(coeffs_x), view(coeffs_y), view(t_eval), out.data());
            return out.release();
        },
        nb::arg("coeffs_x"), nb::arg("coeffs_y"), nb::arg("t_eval"));

    m.def(
        "eval_derivatives",
        [](const Array1D& coeffs_x, const Array1D& coeffs_y, const Array1D& t_eval) {
            const CurveDerivatives r = tolva::eval_derivatives(view(coeffs_x), view(coeffs_y), view(t_eval));
            // Each derivative quantity becomes its own 1-D array under its field's name.
            nb::dict d;
            d["t"] = ndarray_from_vec(r.t);
            d["vx"] = ndarray_from_vec(r.vx);
            d["vy"] = ndarray_from_vec(r.vy);
            d["speed"] = ndarray_from_vec(r.speed);
            d["ax"] = ndarray_from_vec(r.ax);
            d["ay"] = ndarray_from_vec(r.ay);
            d["heading_rate"] = ndarray_from_vec(r.heading_rate);
            d["curvature"] = ndarray_from_vec(r.curvature);
            return d;
        },
        nb::arg("coeffs_x"), nb::arg("coeffs_y"), nb::arg("t_eval"));

    // Distances and following.
    m.def(
        "integrated_distance",
        [](const Array1D& coeffs_ax, const Array1D& coeffs_ay, const Array1D& coeffs_bx, const Array1D& coeffs_by,
           double t_start, double t_end) {
            // The scalar distance is returned as is; t_start and t_end default to the span 0 to 1.
            return tolva::integrated_distance(view(coeffs_ax), view(coeffs_ay), view(coeffs_bx), view(coeffs_by),
                                              t_start, t_end);
        },
        nb::arg("coeffs_ax"), nb::arg("coeffs_ay"), nb::arg("coeffs_bx"), nb::arg("coeffs_by"),
        nb::arg("t_start") = 0.0, nb::arg("t_end") = 1.0);

    m.def(
        "lagged_distance",
        [](const Array1D& coeffs_fol_x, const Array1D& coeffs_fol_y, const Array1D& coeffs_ldr_x,
           const Array1D& coeffs_ldr_y, double lag) {
            // The follower coefficients come first and the leader's second, in the order the
            // library takes them; lag defaults to 0 and has no range check here.
            return tolva::lagged_distance(view(coeffs_fol_x), view(coeffs_fol_y), view(coeffs_ldr_x),
                                          view(coeffs_ldr_y), lag);
        },
        nb::arg("coeffs_fol_x"), nb::arg("coeffs_fol_y"), nb::arg("coeffs_ldr_x"), nb::arg("coeffs_ldr_y"),
        nb::arg("lag") = 0.0);

    m.def(
        "signed_turn_lag",
        [](const Array2D& pts_a, const Array2D& pts_b, const Array1D& times_a, const Array1D& times_b, int delta) {
            const tolva::SignedTurnLag r =
                tolva::signed_turn_lag(view(pts_a), view(pts_b), view(times_a), view(times_b), delta);
            // Only the two scalar fields are copied into the dict.
            nb::dict d;
            d["mean_distance"] = r.mean_distance;
            d["valid_count"] = r.valid_count;
            return d;
        },
        nb::arg("pts_a"), nb::arg("pts_b"), nb::arg("times_a"), nb::arg("times_b"), nb::arg("delta"));

    m.def(
        "sweep_signed_turn_lags",
        [](const Array2D& pts_a, const Array2D& pts_b, const Array1D& times_a, const Array1D& times_b, int max_lag) {
            const tolva::SignedTurnLagSweep r =
                tolva::sweep_signed_turn_lags(view(pts_a), view(pts_b), view(times_a), view(times_b), max_lag);
            // best_lag and min_mean_distance stay scalars; lags, mean_distances and valid_counts
            // become arrays. max_lag defaults to 15.
            nb::dict d;
            d["best_lag"] = r.best_lag;
            d["min_mean_distance"] = r.min_mean_distance;
            d["lags"] = ndarray_from_vec(r.lags);
            d["mean_distances"] = ndarray_from_vec(r.mean_distances);
            d["valid_counts"] = ndarray_from_vec(r.valid_counts);
            return d;
        },
        nb::arg("pts_a"), nb::arg("pts_b"), nb::arg("times_a"), nb::arg("times_b"), nb::arg("max_lag") = 15);

    // Neither X nor Y has a default, and the library's return is passed straight back for nanobind
    // to convert.
    m.def(
        "dist_dist_correlation",
        [](const Array2D& X, const Array2D& Y) { return tolva::dist_dist_correlation(view(X), view(Y)); }, nb::arg("X"),
        nb::arg("Y"));
}

}  // namespace tolva::bindings
