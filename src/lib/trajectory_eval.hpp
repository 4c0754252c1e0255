// The evaluation of trajectory curves and their derivatives.
//
// Coefficient vector. One coordinate of a curve is c0 + c1*t + ... + c_{m-1}*t^(m-1)
// in the raw time parameter (no centring or scaling), stored constant first.
// Any length m >= 0 is valid; the empty vector is the constant 0. The x and y
// vectors of one curve may differ in length.
#pragma once

#include <armadillo>

#include "view.hpp"

namespace tolva {

// Derivatives of a curve at N parameter values; every field has N values.
struct CurveDerivatives {
    arma::vec t;             // copy of the evaluation parameters
    arma::vec vx, vy;        // velocity
    arma::vec speed;         // sqrt(vy^2 + vx^2)
    arma::vec ax, ay;        // acceleration
    arma::vec heading_rate;  // vx*ay - vy*ax (heading rate times speed^2), signed
    arma::vec curvature;     // heading_rate / speed^3, or 0 where speed^3 <= 1e-12
};

// The N x 2 matrix of (x(t_i), y(t_i)) for the coefficient vectors coeffs_x,
// coeffs_y and the N values of t_eval (all vector views), into out in C order.
void eval_curve(const View& coeffs_x, const View& coeffs_y, const View& t_eval, double* out);

// Velocity, acceleration, speed, heading rate and signed curvature (positive for
// counter-clockwise turns) of the curve at every t_eval value. Never throws on
// numeric input: a NaN parameter affects only its own entries.
CurveDerivatives eval_derivatives(const View& coeffs_x, const View& coeffs_y, const View& t_eval);

namespace detail {

// Value, first and second derivative of coefficient vector c at tau, each a sum
// of running-power terms in ascending order (not Horner's scheme). Every curve
// of the library is evaluated by these sums, so a curve compared by the
// distance functions has exactly the values it is fitted and plotted with.
double poly_value(const arma::vec& c, double tau);
double poly_first_derivative(const arma::vec& c, double tau);
double poly_second_derivative(const arma::vec& c, double tau);

}  // namespace detail

}  // namespace tolva
