#include "arrays.hpp"
#include "register.hpp"
#include "trajectory_follow.hpp"

#include <armadillo>

namespace tolva::bindings {

void register_trajectory(nb::module_ m) {
    // Distances and following.
    m.def(
        "integrated_distance",
        [](const Array1D& coeffs_ax, const Array1D& coeffs_ay, const Array1D& coeffs_bx,
           const Array1D& coeffs_by, double t_start, double t_end) {
            return tolva::integrated_distance(vec_from_ndarray(coeffs_ax), vec_from_ndarray(coeffs_ay),
                                              vec_from_ndarray(coeffs_bx),
                                              vec_from_ndarray(coeffs_by), t_start, t_end);
        },
        nb::arg("coeffs_ax"), nb::arg("coeffs_ay"), nb::arg("coeffs_bx"), nb::arg("coeffs_by"),
        nb::arg("t_start") = 0.0, nb::arg("t_end") = 1.0);

    m.def(
        "lagged_distance",
        [](const Array1D& coeffs_fol_x, const Array1D& coeffs_fol_y, const Array1D& coeffs_ldr_x,
           const Array1D& coeffs_ldr_y, double lag) {
            return tolva::lagged_distance(vec_from_ndarray(coeffs_fol_x),
                                          vec_from_ndarray(coeffs_fol_y),
                                          vec_from_ndarray(coeffs_ldr_x),
                                          vec_from_ndarray(coeffs_ldr_y), lag);
        },
        nb::arg("coeffs_fol_x"), nb::arg("coeffs_fol_y"), nb::arg("coeffs_ldr_x"),
        nb::arg("coeffs_ldr_y"), nb::arg("lag") = 0.0);

    m.def(
        "signed_turn_lag",
        [](const Array2D& pts_a, const Array2D& pts_b, const Array1D& times_a,
           const Array1D& times_b, int delta) {
            const tolva::SignedTurnLag r =
                tolva::signed_turn_lag(mat_from_ndarray(pts_a), mat_from_ndarray(pts_b),
                                       vec_from_ndarray(times_a), vec_from_ndarray(times_b), delta);
            nb::dict d;
            d["mean_distance"] = r.mean_distance;
            d["valid_count"] = r.valid_count;
            return d;
        },
        nb::arg("pts_a"), nb::arg("pts_b"), nb::arg("times_a"), nb::arg("times_b"),
        nb::arg("delta"));

    m.def(
        "sweep_signed_turn_lags",
        [](const Array2D& pts_a, const Array2D& pts_b, const Array1D& times_a,
           const Array1D& times_b, int max_lag) {
            const tolva::SignedTurnLagSweep r = tolva::sweep_signed_turn_lags(
                mat_from_ndarray(pts_a), mat_from_ndarray(pts_b), vec_from_ndarray(times_a),
                vec_from_ndarray(times_b), max_lag);
            nb::dict d;
            d["best_lag"] = r.best_lag;
            d["min_mean_distance"] = r.min_mean_distance;
            d["lags"] = ndarray_from_vec(arma::conv_to<arma::vec>::from(r.lags));
            d["mean_distances"] = ndarray_from_vec(r.mean_distances);
            d["valid_counts"] = ndarray_from_vec(arma::conv_to<arma::vec>::from(r.valid_counts));
            return d;
        },
        nb::arg("pts_a"), nb::arg("pts_b"), nb::arg("times_a"), nb::arg("times_b"),
        nb::arg("max_lag") = 15);

    m.def(
        "dist_dist_correlation",
        [](const Array2D& X, const Array2D& Y) {
            return tolva::dist_dist_correlation(mat_from_ndarray(X), mat_from_ndarray(Y));
        },
        nb::arg("X"), nb::arg("Y"));
}

}  // namespace tolva::bindings
