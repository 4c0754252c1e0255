#include "arrays.hpp"
#include "register.hpp"
#include "trajectory_fit.hpp"

#include <nanobind/stl/string.h>

namespace tolva::bindings {

void register_trajectory(nb::module_ m) {
    m.def(
        "fit_poly",
        [](const Array2D& points, const Array1D& t, int max_degree, int fixed_degree,
           const std::string& criterion, const std::string& basis) {
            // None arrives as an array without data: no times given.
            const arma::vec times = t.is_valid() ? vec_from_ndarray(t) : arma::vec();
            const PolyFit fit = tolva::fit_poly_loocv2d(mat_from_ndarray(points), times, max_degree,
                                                        fixed_degree, criterion, basis);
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
        nb::arg("points"), nb::arg("t").none() = nb::none(), nb::arg("max_degree") = 3,
        nb::arg("fixed_degree") = 0, nb::arg("criterion") = "loocv", nb::arg("basis") = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

    m.def(
        "eval_curve",
        [](const Array1D& coeffs_x, const Array1D& coeffs_y, const Array1D& t_eval) {
            return ndarray_from_mat(tolva::eval_curve(vec_from_ndarray(coeffs_x),
                                                      vec_from_ndarray(coeffs_y),
                                                      vec_from_ndarray(t_eval)));
        },
        nb::arg("coeffs_x"), nb::arg("coeffs_y"), nb::arg("t_eval"));

    m.def(
        "eval_derivatives",
        [](const Array1D& coeffs_x, const Array1D& coeffs_y, const Array1D& t_eval) {
            const CurveDerivatives r = tolva::eval_derivatives(
                vec_from_ndarray(coeffs_x), vec_from_ndarray(coeffs_y), vec_from_ndarray(t_eval));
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
}

}  // namespace tolva::bindings
