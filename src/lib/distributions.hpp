// Distribution functions of the two-group tests and confidence intervals: the
// regularised incomplete beta function and, through it, the Student t
// distribution, and the normal distribution.
//
// They are the library's own (no statistics library is used), so results do
// not depend on which versions of the platform's numerical libraries are
// installed.
#pragma once

namespace tolva::detail {

// Regularised incomplete beta I_x(a, b) for a, b > 0: 0 for x <= 0, 1 for
// x >= 1, NaN for a NaN x. Not clamped to [0, 1].
double regularized_incomplete_beta(double a, double b, double x);

// The continued fraction of I_x(a, b) (modified Lentz, at most 200 steps).
double beta_continued_fraction(double a, double b, double x);

// P(|T| >= |t|) for T with df degrees of freedom; NaN for a non-finite t or
// df <= 0.
double student_t_two_sided_p(double t, double df);

// The t with P(T <= t) = p: -inf for p <= 0, +inf for p >= 1, 0 for p = 0.5,
// +inf for df <= 0.
double student_t_quantile(double p, double df);

// The z with Phi(z) = p, by a rational approximation (relative error below
// 1.2e-9). NaN for p outside (0, 1).
double normal_quantile(double p);

// P(|Z| >= z) = erfc(z / sqrt 2), for z >= 0.
double normal_two_sided_p(double z);

}  // namespace tolva::detail
