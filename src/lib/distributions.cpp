#include "distributions.hpp"

#include <cmath>
#include <limits>

namespace tolva::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// std::lgamma stores the sign of the gamma function in the process-wide
// signgam, a data race when threads call it at once; lgamma_r hands the sign
// back instead (and computes the same value).
double log_gamma(double x) {
    int sign = 0;
    return ::lgamma_r(x, &sign);
}

// log(1 / B(a, b)), the constant factor of the beta density, evaluated in the
// order regularized_incomplete_beta has always used.
double log_inverse_beta(double a, double b) { return log_gamma(a + b) - log_gamma(a) - log_gamma(b); }

// I_x(a, b) given log_inverse_beta(a, b): a root search evaluates it many
// times for the same a and b.
double incomplete_beta(double a, double b, double x, double log_inv_beta) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    const double front = std::exp(log_inv_beta + a * std::log(x) + b * std::log(1 - x));
    // The continued fraction converges fast only below the mean of the beta
    // distribution; above it, use the symmetry I_x(a, b) = 1 - I_{1-x}(b, a) [1].
    if (x < (a + 1) / (a + b + 2)) return front * beta_continued_fraction(a, b, x) / a;
    return 1 - front * beta_continued_fraction(b, a, 1 - x) / b;
}

}  // namespace

// References
// [1] W. H. Press et al., Numerical Recipes, 3rd ed., section 6.4 (incomplete
//     beta function and its continued fraction).
// [2] W. J. Lentz, "Generating Bessel functions in Mie scattering calculations
//     using continued fractions", Applied Optics 15 (1976), with the
//     modification of Thompson and Barnett (1986).
// [3] P. J. Acklam, "An algorithm for computing the inverse normal cumulative
//     distribution function" (2003).

double regularized_incomplete_beta(double a, double b, double x) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    return incomplete_beta(a, b, x, log_inverse_beta(a, b));
}

double beta_continued_fraction(double a, double b, double x) {
    // Lentz's method divides by partial numerators and denominators that may
    // vanish; they are nudged to tiny, the smallest normal double over the
    // machine epsilon, which keeps every later product finite [2].
    const double tiny = std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon();
    const double eps = std::numeric_limits<double>::epsilon();
    const int max_iterations = 200;

    double c = 1;
    double d = 1 - (a + b) * x / (a + 1);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1 / d;
    double h = d;
    for (int im = 1; im <= max_iterations; ++im) {
        const double m = im;
        const double m2 = 2 * m;

        double aa = ((b - m) * m * x) / ((m2 + a - 1) * (m2 + a));
        d = aa * d + 1;
        if (std::fabs(d) < tiny) d = tiny;
        c = aa / c + 1;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        h = (d * c) * h;

        aa = (-(m + a) * (m + a + b) * x) / ((m2 + a + 1) * (m2 + a));
        d = aa * d + 1;
        if (std::fabs(d) < tiny) d = tiny;
        c = aa / c + 1;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1 / d;
        const double del = d * c;
        h = del * h;
        if (std::fabs(del - 1) <= eps) break;
    }
    // Not converging within the cap happens only far outside the arguments
    // this library passes; the partial value is the best estimate there is.
    return h;
}

double student_t_two_sided_p(double t, double df) {
    if (!std::isfinite(t) || df <= 0) return kNaN;
    // P(|T| >= |t|) = I_x(df/2, 1/2) with x = df/(df + t^2). A t whose square
    // overflows gives x = 0 and so a p-value of 0.
    return regularized_incomplete_beta(df / 2, 0.5, df / (t * t + df));
}

double student_t_quantile(double p, double df) {
    if (p <= 0) return -kInf;
    if (p >= 1) return kInf;
    if (p == 0.5) return 0.0;
    if (df <= 0) return kInf;

    // Solve I_x(df/2, 1/2) = 2(1 - c) for x, where c >= 0.5 is the upper
    // probability; then t = sqrt(df (1 - x)/x). Working in x keeps the
    // iteration on a bounded interval, where a bracket can guard Newton steps.
    const double c = p < 0.5 ? 1 - p : p;
    const double target = 2 * (1 - c);

    // Start from the first-order Cornish-Fisher correction of the normal
    // quantile, kept strictly inside (0, 1) so that the logarithms below exist.
    const double z = normal_quantile(c);
    const double t0 = z + (z * z * z + z) / (4 * df);
    double x = df / (t0 * t0 + df);
    x = x < 0.999999999999 ? x : 0.999999999999;  // also replaces a NaN
    x = x > 1e-12 ? x : 1e-12;

    const double a = df / 2;
    const double log_inv_beta = log_inverse_beta(a, 0.5);
    double lo = 0, hi = 1;
    for (int iter = 0; iter < 100; ++iter) {
        const double f = incomplete_beta(a, 0.5, x, log_inv_beta) - target;
        if (f < 0) {
            lo = x;
        } else {
            hi = x;
        }
        // Beta(a, 1/2) density at x; underflow below exp(-700) counts as flat.
        const double g = (a - 1) * std::log(x) + log_inv_beta - 0.5 * std::log(1 - x);
        const double dens = g > -700 ? std::exp(g) : 0.0;
        double next;
        if (dens > 0) {
            next = x - f / dens;
            if (next <= lo || next >= hi) next = (hi + lo) / 2;
        } else {
            next = (hi + lo) / 2;
        }
        if (std::fabs(next - x) < 1e-13 * x) break;
        x = next;
    }
    const double r = std::sqrt(df * (1 - x) / x);
    return p < 0.5 ? -r : r;
}

double normal_quantile(double p) {
    // Acklam's coefficients [3]; the optional refinement step is not applied,
    // the Student t iteration that uses this value refines its own answer.
    static constexpr double a1 = -3.969683028665376e+01, a2 = 2.209460984245205e+02, a3 = -2.759285104469687e+02,
                            a4 = 1.383577518672690e+02, a5 = -3.066479806614716e+01, a6 = 2.506628277459239e+00;
    static constexpr double b1 = -5.447609879822406e+01, b2 = 1.615858368580409e+02, b3 = -1.556989798598866e+02,
                            b4 = 6.680131188771972e+01, b5 = -1.328068155288572e+01;
    static constexpr double c1 = -7.784894002430293e-03, c2 = -3.223964580411365e-01, c3 = -2.400758277161838e+00,
                            c4 = -2.549732539343734e+00, c5 = 4.374664141464968e+00, c6 = 2.938163982698783e+00;
    static constexpr double d1 = 7.784695709041462e-03, d2 = 3.224671290700398e-01, d3 = 2.445134137142996e+00,
                            d4 = 3.754408661907416e+00;

    if (p < 0.02425) {
        const double q = std::sqrt(-2 * std::log(p));
        return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
               ((((d1 * q + d2) * q + d3) * q + d4) * q + 1);
    }
    if (p <= 0.97575) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1);
    }
    // Upper tail, also reached by p >= 1 and NaN, which end in NaN.
    const double q = std::sqrt(-2 * std::log(1 - p));
    return -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) / ((((d1 * q + d2) * q + d3) * q + d4) * q + 1);
}

double normal_two_sided_p(double z) { return std::erfc(z / std::sqrt(2.0)); }

}  // namespace tolva::detail
