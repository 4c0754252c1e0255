#include "trajectory_eval.hpp"

#include "cpu.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolva {

namespace {

// Below this cube of the speed the curvature is reported as 0: near a
// stationary point heading_rate / speed^3 is dominated by rounding.
constexpr double kMinSpeedCubed = 1e-12;

}  // namespace

namespace detail {

double poly_value(const arma::vec& c, double tau) {
    double value = 0.0, p = 1.0;
    for (arma::uword j = 0; j < c.n_elem; ++j) {
        value = value + p * c(j);
        p = p * tau;
    }
    return value;
}

double poly_first_derivative(const arma::vec& c, double tau) {
    if (c.n_elem < 2) return 0.0;
    double d1 = 0.0, p = 1.0;
    for (arma::uword j = 1; j < c.n_elem; ++j) {
        d1 = d1 + (static_cast<double>(j) * c(j)) * p;
        p = p * tau;
    }
    return d1;
}

double poly_second_derivative(const arma::vec& c, double tau) {
    if (c.n_elem < 3) return 0.0;
    double d2 = 0.0, p = 1.0;
    for (arma::uword j = 2; j < c.n_elem; ++j) {
        // j*(j-1) in 64-bit integers: exact for any vector that fits in memory.
        const std::uint64_t jj = static_cast<std::uint64_t>(j) * static_cast<std::uint64_t>(j - 1);
        d2 = d2 + (static_cast<double>(jj) * c(j)) * p;
        p = p * tau;
    }
    return d2;
}

}  // namespace detail

namespace {

// Curves are evaluated a few parameter values at a time, the loop over
// coefficients inside: the chunk's sums and powers stay in registers, and
// every value still receives its terms one by one in ascending order, exactly
// as the scalar sums do (element-wise vector arithmetic is the scalar
// arithmetic of each element).
typedef double TwoValues __attribute__((vector_size(2 * sizeof(double))));

// W values per vector (2 on the baseline's registers, 4 on 256-bit ones), and
// the shuffles that interleave the x and y values of W points into W rows
// (x, y) of a C-ordered result: the first W/2 rows, then the others.
template <int W>
struct Rows;
template <>
struct Rows<2> {
    typedef double Values __attribute__((vector_size(2 * sizeof(double))));
    typedef std::int64_t Indices __attribute__((vector_size(2 * sizeof(std::int64_t))));
    static constexpr Indices kFirst = {0, 2}, kSecond = {1, 3};
};
template <>
struct Rows<4> {
    typedef double Values __attribute__((vector_size(4 * sizeof(double))));
    typedef std::int64_t Indices __attribute__((vector_size(4 * sizeof(std::int64_t))));
    static constexpr Indices kFirst = {0, 4, 1, 5}, kSecond = {2, 6, 3, 7};
};

// The curve at t[0 .. k) into out (k rows (x, y)), for the largest k <= n that
// is a multiple of 2W; returns k. Two vectors of points at a time.
template <int W>
__attribute__((always_inline)) inline arma::uword curve_rows(const double* t, arma::uword n, const double* cx,
                                                             arma::uword mx, const double* cy, arma::uword my,
                                                             double* out) {
    typedef typename Rows<W>::Values V;
    const arma::uword m = std::max(mx, my);  // the powers t^j serve both coordinates
    arma::uword i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        V t0, t1;
        std::memcpy(&t0, t + i, sizeof t0);
        std::memcpy(&t1, t + i + W, sizeof t1);
        V x0 = {}, x1 = {}, y0 = {}, y1 = {};
        V p0 = V{} + 1.0, p1 = p0;
        for (arma::uword j = 0; j < m; ++j) {
            if (j < mx) {
                x0 = x0 + p0 * cx[j];
                x1 = x1 + p1 * cx[j];
            }
            if (j < my) {
                y0 = y0 + p0 * cy[j];
                y1 = y1 + p1 * cy[j];
            }
            p0 = p0 * t0;
            p1 = p1 * t1;
        }
        const V rows[4] = {__builtin_shuffle(x0, y0, Rows<W>::kFirst), __builtin_shuffle(x0, y0, Rows<W>::kSecond),
                           __builtin_shuffle(x1, y1, Rows<W>::kFirst), __builtin_shuffle(x1, y1, Rows<W>::kSecond)};
        std::memcpy(out + 2 * i, rows, sizeof rows);
    }
    return i;
}

// (j * c_j) for j = 1 ... m-1, the coefficients of the first derivative; the
// same product the scalar sum forms, done once instead of once per value.
std::vector<double> first_derivative_factors(const arma::vec& c) {
    std::vector<double> f(c.n_elem > 1 ? c.n_elem - 1 : 0);
    for (arma::uword j = 1; j < c.n_elem; ++j) f[j - 1] = static_cast<double>(j) * c[j];
    return f;
}

// (j * (j - 1) * c_j) for j = 2 ... m-1, as poly_second_derivative forms it.
std::vector<double> second_derivative_factors(const arma::vec& c) {
    std::vector<double> f(c.n_elem > 2 ? c.n_elem - 2 : 0);
    for (arma::uword j = 2; j < c.n_elem; ++j) {
        const std::uint64_t jj = static_cast<std::uint64_t>(j) * static_cast<std::uint64_t>(j - 1);
        f[j - 2] = static_cast<double>(jj) * c[j];
    }
    return f;
}

inline void load2(TwoValues& v, const double* p) { std::memcpy(&v, p, sizeof v); }
inline void store2(double* p, const TwoValues& v) { std::memcpy(p, &v, sizeof v); }

// sqrt(vy*vy + vx*vx) as std::sqrt rounds it (the vector instruction rounds
// each lane alike; std::sqrt itself stays scalar because it may set errno).
inline TwoValues speed2(const TwoValues& vx, const TwoValues& vy) {
    const TwoValues sq = vy * vy + vx * vx;
#if defined(__SSE2__)
    return _mm_sqrt_pd(sq);
#else
    return TwoValues{std::sqrt(sq[0]), std::sqrt(sq[1])};
#endif
}

}  // namespace

void eval_curve(const View& coeffs_x_in, const View& coeffs_y_in, const View& t_eval, double* out) {
    const arma::vec coeffs_x = to_vec(coeffs_x_in), coeffs_y = to_vec(coeffs_y_in);
    std::vector<double> buffer;
    const double* t = packed_cols(t_eval, buffer).data;
    const arma::uword N = t_eval.rows;
    const double* cx = coeffs_x.memptr();
    const double* cy = coeffs_y.memptr();
    const arma::uword mx = coeffs_x.n_elem, my = coeffs_y.n_elem;
    arma::uword i = cpu::dispatch([&] { return curve_rows<4>(t, N, cx, mx, cy, my, out); },
                                  [&] { return curve_rows<2>(t, N, cx, mx, cy, my, out); });
    for (; i < N; ++i) {
        out[2 * i] = detail::poly_value(coeffs_x, t[i]);
        out[2 * i + 1] = detail::poly_value(coeffs_y, t[i]);
    }
}

CurveDerivatives eval_derivatives(const View& coeffs_x_in, const View& coeffs_y_in, const View& t_in) {
    const arma::vec coeffs_x = to_vec(coeffs_x_in), coeffs_y = to_vec(coeffs_y_in);
    const arma::uword N = t_in.rows;
    CurveDerivatives out;
    out.t = to_vec(t_in);
    const arma::vec& t_eval = out.t;
    out.vx.set_size(N);
    out.vy.set_size(N);
    out.speed.set_size(N);
    out.ax.set_size(N);
    out.ay.set_size(N);
    out.heading_rate.set_size(N);
    out.curvature.set_size(N);

    const std::vector<double> f1x = first_derivative_factors(coeffs_x);
    const std::vector<double> f1y = first_derivative_factors(coeffs_y);
    const std::vector<double> f2x = second_derivative_factors(coeffs_x);
    const std::vector<double> f2y = second_derivative_factors(coeffs_y);
    // Term j of the first derivative takes t^(j-1) and of the second t^(j-2):
    // step s of one running power serves factor s of all four sums.
    const std::size_t steps = std::max(f1x.size(), f1y.size());
    const double* t = t_eval.memptr();
    arma::uword i = 0;
    for (; i + 2 <= N; i += 2) {
        TwoValues tv;
        load2(tv, t + i);
        TwoValues vx = {0.0, 0.0}, vy = vx, ax = vx, ay = vx;
        TwoValues p = {1.0, 1.0};
        for (std::size_t s = 0; s < steps; ++s) {
            if (s < f1x.size()) vx = vx + f1x[s] * p;
            if (s < f1y.size()) vy = vy + f1y[s] * p;
            if (s < f2x.size()) ax = ax + f2x[s] * p;
            if (s < f2y.size()) ay = ay + f2y[s] * p;
            p = p * tv;
        }
        const TwoValues speed = speed2(vx, vy);
        const TwoValues heading = ay * vx - ax * vy;
        const TwoValues s3 = (speed * speed) * speed;
        const TwoValues ratio = heading / s3;  // kept only where s3 passes the test
        const TwoValues zero = {0.0, 0.0};
        const TwoValues curvature = s3 > kMinSpeedCubed ? ratio : zero;  // NaN s3 gives 0
        store2(out.vx.memptr() + i, vx);
        store2(out.vy.memptr() + i, vy);
        store2(out.speed.memptr() + i, speed);
        store2(out.ax.memptr() + i, ax);
        store2(out.ay.memptr() + i, ay);
        store2(out.heading_rate.memptr() + i, heading);
        store2(out.curvature.memptr() + i, curvature);
    }
    for (; i < N; ++i) {
        const double tau = t[i];
        const double vx = detail::poly_first_derivative(coeffs_x, tau);
        const double vy = detail::poly_first_derivative(coeffs_y, tau);
        const double ax = detail::poly_second_derivative(coeffs_x, tau);
        const double ay = detail::poly_second_derivative(coeffs_y, tau);
        const double speed = std::sqrt(vy * vy + vx * vx);
        const double heading_rate = ay * vx - ax * vy;
        const double s3 = (speed * speed) * speed;
        out.vx(i) = vx;
        out.vy(i) = vy;
        out.speed(i) = speed;
        out.ax(i) = ax;
        out.ay(i) = ay;
        out.heading_rate(i) = heading_rate;
        out.curvature(i) = s3 > kMinSpeedCubed ? heading_rate / s3 : 0.0;  // NaN s3 gives 0
    }
    return out;
}

}  // namespace tolva
