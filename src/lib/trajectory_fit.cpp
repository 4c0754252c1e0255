#include "trajectory_fit.hpp"

#include "cpu.hpp"
#include "memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolva {

namespace {

const char* const kDegreeMessage = "orthogonal polynomial degree must be less than number of unique time points.";
const char* const kBasisMessage = "basis must be 'orthogonal' or 'raw'.";

// Below this residual norm a Gram-Schmidt column is treated as dependent on the
// earlier ones: the times are too close together to carry the degree.
constexpr double kGramSchmidtTolerance = 1e-12;

// Leverages of 1 (a point that alone pins the fit) would divide by zero in the
// leave-one-out residual r / (1 - h); capping keeps the score finite.
constexpr double kMaxLeverage = 0.9999;

// Floor of the residual variance in the Akaike-type score, so that an exact
// fit scores a finite n*ln(1e-12) instead of minus infinity.
constexpr double kVarianceFloor = 1e-12;

// Below this cube of the speed the curvature is reported as 0: near a
// stationary point heading_rate / speed^3 is dominated by rounding.
constexpr double kMinSpeedCubed = 1e-12;

arma::uword columns_for(int degree) { return static_cast<arma::uword>(degree) + 1; }

std::size_t count_distinct(const arma::vec& t) {
    // unique() refuses NaN with "unique(): detected NaN": a NaN time has no place
    // in the ordering the orthogonal basis is built on.
    const arma::vec u = arma::unique(t);
    return u.n_elem;
}

// n evenly spaced times from 0 to 1, the last one exactly 1.
arma::vec even_times(arma::uword n) {
    arma::vec t(n);
    const double step = 1.0 / static_cast<double>(n - 1);
    for (arma::uword i = 0; i + 1 < n; ++i) t(i) = static_cast<double>(i) * step;
    t(n - 1) = 1.0;
    return t;
}

}  // namespace

namespace detail {

arma::mat raw_poly(const arma::vec& t, int degree) {
    if (degree < 0) {
        throw std::invalid_argument("raw_poly: degree must be non-negative, got " + std::to_string(degree));
    }
    const arma::uword n = t.n_elem, p = columns_for(degree);
    arma::mat V(n, p);
    // Column by column, each row carrying its running product from one column
    // to the next: the same products as a row-by-row walk, written in memory
    // order.
    const double* ti = t.memptr();
    std::vector<double> power(n, 1.0);
    for (arma::uword j = 0; j < p; ++j) {
        double* col = V.memptr() + j * n;  // (colptr would bind a reference to null when n = 0)
        for (arma::uword i = 0; i < n; ++i) {
            col[i] = power[i];
            power[i] = power[i] * ti[i];
        }
    }
    return V;
}

ThinQR gram_schmidt_qr(const arma::mat& V) {
    const arma::uword n = V.n_rows, p = V.n_cols;
    ThinQR out;
    out.Q.zeros(n, p);
    out.R.zeros(p, p);
    for (arma::uword i = 0; i < p; ++i) {
        arma::vec v = V.col(i);
        // Modified Gram-Schmidt: each projection uses the already reduced v,
        // which keeps the columns orthogonal to rounding where the classical
        // variant loses orthogonality on nearly dependent powers.
        for (arma::uword j = 0; j < i; ++j) {
            const double r = arma::dot(out.Q.col(j), v);
            out.R(j, i) = r;
            v = v - r * out.Q.col(j);
        }
        const double r = std::sqrt(arma::dot(v, v));
        if (r <= kGramSchmidtTolerance) return out;  // ok stays false; a NaN r passes
        out.R(i, i) = r;
        out.Q.col(i) = v / r;
    }
    out.ok = true;
    return out;
}

// The orthogonal polynomials of R's poly(t, d):
//   x = t - mean(t); Z = the columns 1, x, ..., x^d orthogonalised (QR) and
//   rescaled by the diagonal of R; s_k = sum Z[,k]^2;
//   alpha_k = sum(x * Z[,k]^2) / s_k + mean(t); norm2 = (1, s_0, ..., s_d).
// The basis itself is then evaluated from alpha and norm2 by the recurrence, so
// that the same numbers describe it here, in orthogonal_to_power and for any
// later evaluation at other times.
OrthogonalBasis orthogonal_poly(const arma::vec& t, int degree) {
    const arma::uword n = t.n_elem;
    OrthogonalBasis out;
    if (degree <= 0) {
        out.B.set_size(n, 0);
        return out;
    }
    if (static_cast<std::size_t>(degree) >= count_distinct(t)) {
        throw std::invalid_argument(kDegreeMessage);
    }
    const double centre = arma::mean(t);
    const arma::vec x = t - centre;
    const ThinQR qr = gram_schmidt_qr(raw_poly(x, degree));
    if (!qr.ok) throw std::invalid_argument(kDegreeMessage);

    const arma::uword p = columns_for(degree);
    arma::mat Z = qr.Q;
    for (arma::uword k = 0; k < p; ++k) Z.col(k) *= qr.R(k, k);

    arma::vec s(p);
    for (arma::uword k = 0; k < p; ++k) s(k) = arma::dot(Z.col(k), Z.col(k));

    out.alpha.set_size(static_cast<arma::uword>(degree));
    for (arma::uword k = 0; k < out.alpha.n_elem; ++k) {
        const arma::vec z2 = arma::square(Z.col(k));
        out.alpha(k) = arma::dot(x, z2) / s(k) + centre;
    }
    out.norm2.set_size(p + 1);
    out.norm2(0) = 1.0;
    out.norm2.tail(p) = s;

    out.B = orthogonal_poly_predict(t, degree, out.alpha, out.norm2);
    return out;
}

// P_0 = 1, P_1 = t - alpha_0,
// P_k = (t - alpha_{k-1}) P_{k-1} - (norm2[k] / norm2[k-1]) P_{k-2},
// each P_k divided by sqrt(norm2[k+1]); P_0 is dropped.
arma::mat orthogonal_poly_predict(const arma::vec& t, int degree, const arma::vec& alpha, const arma::vec& norm2) {
    const arma::uword n = t.n_elem;
    if (degree <= 0) return arma::mat(n, 0);
    const arma::uword d = static_cast<arma::uword>(degree);
    arma::mat P(n, d + 1);
    const double* ti = t.memptr();
    // Column k starts at memptr() + k * n (colptr would bind a reference to
    // null when n = 0).
    double* const p = P.memptr();
    P.col(0).ones();
    for (arma::uword i = 0; i < n; ++i) p[n + i] = ti[i] - alpha(0);
    for (arma::uword k = 2; k <= d; ++k) {
        const double a = alpha(k - 1);
        const double ratio = norm2(k) / norm2(k - 1);
        const double* p1 = p + (k - 1) * n;
        const double* p2 = p + (k - 2) * n;
        double* pk = p + k * n;
        for (arma::uword i = 0; i < n; ++i) pk[i] = (ti[i] - a) * p1[i] - ratio * p2[i];
    }
    for (arma::uword k = 0; k <= d; ++k) {
        const double scale = std::sqrt(norm2(k + 1));
        double* pk = p + k * n;
        for (arma::uword i = 0; i < n; ++i) pk[i] = pk[i] / scale;
    }
    return P.cols(1, d);
}

// The recurrence of orthogonal_poly_predict carried out on power coefficients
// instead of values; the unscaled polynomials drive the recurrence and only the
// stored columns are scaled.
arma::mat orthogonal_to_power(int degree, const arma::vec& alpha, const arma::vec& norm2) {
    const arma::uword p = degree < 0 ? 0 : columns_for(degree);
    arma::mat M(p, p, arma::fill::zeros);
    if (p == 0) return M;
    M(0, 0) = 1.0;
    if (degree < 1) return M;

    arma::vec prev2 = {1.0};             // p_{k-2}
    arma::vec prev1 = {-alpha(0), 1.0};  // p_{k-1}
    const double scale1 = std::sqrt(norm2(2));
    M(0, 1) = prev1(0) / scale1;
    M(1, 1) = prev1(1) / scale1;

    for (arma::uword k = 2; k < p; ++k) {
        const double a = alpha(k - 1);
        arma::vec r(prev1.n_elem + 1, arma::fill::zeros);
        for (arma::uword m = 0; m < prev1.n_elem; ++m) {
            r(m) = -a * prev1(m) + r(m);
            r(m + 1) = r(m + 1) + prev1(m);
        }
        const double ratio = norm2(k) / norm2(k - 1);
        arma::vec pk = r;
        for (arma::uword m = 0; m < prev2.n_elem; ++m) pk(m) = r(m) - ratio * prev2(m);
        // Past the end of p_{k-2} its padding is zero; the product is kept so that a
        // non-finite ratio propagates exactly as with the padded vector.
        for (arma::uword m = prev2.n_elem; m < pk.n_elem; ++m) pk(m) = r(m) - ratio * 0.0;

        const double scale = std::sqrt(norm2(k + 1));
        for (arma::uword m = 0; m <= k; ++m) M(m, k) = pk(m) / scale;
        prev2 = prev1;
        prev1 = pk;
    }
    return M;
}

// inv() fails only on an exactly singular matrix (a zero pivot), and the
// pseudo-inverse then gives the minimum-norm solution. A nearly singular but
// full-rank matrix is still inverted: on the normal equations of an
// ill-conditioned raw basis the factorised inverse gives better fitted values
// than a pseudo-inverse that truncates the small singular values.
arma::mat inv_or_pinv(const arma::mat& A) {
    arma::mat G;
    if (arma::inv(G, A)) return G;
    return arma::pinv(A);
}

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

PolyDesign poly_design(const arma::vec& t, int degree, const std::string& basis) {
    if (degree < 0) {
        throw std::invalid_argument("poly_design: degree must be non-negative, got " + std::to_string(degree));
    }
    PolyDesign out;
    if (basis == "orthogonal") {
        detail::OrthogonalBasis ob = detail::orthogonal_poly(t, degree);
        out.X.set_size(t.n_elem, columns_for(degree));
        out.X.col(0).ones();
        if (degree > 0) out.X.cols(1, static_cast<arma::uword>(degree)) = ob.B;
        out.M = detail::orthogonal_to_power(degree, ob.alpha, ob.norm2);
        out.alpha = std::move(ob.alpha);
        out.norm2 = std::move(ob.norm2);
    } else if (basis == "raw") {
        out.X = detail::raw_poly(t, degree);
        out.M = arma::eye(columns_for(degree), columns_for(degree));
    } else {
        throw std::invalid_argument(kBasisMessage);
    }
    return out;
}

// For each candidate degree d, with X the design, G = (X'X)^-1 and b = G X'y:
//   leverage h_i = X_i G X_i' (row i of X), so the leave-one-out residual of
//   point i is r_i / (1 - h_i) without refitting (the PRESS identity);
//   cv = sum over points and both coordinates of those residuals squared;
//   aic = n ln(sigma^2) + 4 (d + 1), sigma^2 = (r_x'r_x + r_y'r_y) / (2n),
//   2 (d + 1) coefficients for the two coordinates.
PolyFit fit_poly_loocv2d(const View& points, const View& t, int max_degree, int fixed_degree,
                         const std::string& criterion, const std::string& basis) {
    const arma::uword n = points.rows;
    if (n < 2 || points.cols < 2) {
        throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");
    }
    // Only times that match the points one to one are used; anything else
    // (none, empty, another length) stands for evenly spaced times, which the
    // returned t reports.
    const arma::vec times = t.rows == n ? to_vec(t) : even_times(n);

    // Candidates lo ... hi; when lo > hi nothing is fitted and the initial
    // record comes back. The basis is checked by poly_design per candidate, so
    // an unknown basis fails only once there is a degree to fit.
    const std::int64_t n_points = static_cast<std::int64_t>(n);
    std::int64_t lo, hi;
    if (fixed_degree >= 1) {
        lo = fixed_degree;
        hi = std::min<std::int64_t>(fixed_degree, n_points - 1);
    } else {
        lo = 1;
        hi = std::min<std::int64_t>(max_degree, std::max<std::int64_t>(n_points - 2, 1));
    }

    if (lo <= hi) {
        // The largest candidate's basis and products: about six n x (d+1)
        // matrices and four (d+1) x (d+1) ones are alive at once.
        const std::uint64_t p = static_cast<std::uint64_t>(hi) + 1;
        detail::require_memory("fit_poly_loocv2d",
                               detail::bytes_mul(detail::bytes_add(detail::bytes_mul(detail::bytes_mul(6, n), p),
                                                                   detail::bytes_mul(4 * p, p)),
                                                 sizeof(double)));
    }

    arma::vec x(n, arma::fill::none), y(n, arma::fill::none);
    copy_col(points, 0, x.memptr());
    copy_col(points, 1, y.memptr());
    // Exactly "aic" selects by the Akaike-type score; any other string,
    // whatever its case, selects by leave-one-out.
    const bool by_aic = criterion == "aic";
    const double n_real = static_cast<double>(n);
    // A raw basis of degree d on at most d distinct times has dependent columns.
    // Rounding in X'X usually hides the exact zero pivot that would send
    // inv_or_pinv to the pseudo-inverse, and the "inverse" it returns instead
    // yields fitted values that are not a least-squares fit at all. Such
    // degrees take the pseudo-inverse (the minimum-norm fit) directly.
    // Non-finite times are left to propagate through inv() as NaN: the SVD
    // behind the pseudo-inverse refuses them.
    const std::size_t raw_distinct =
        basis == "raw" && times.is_finite() ? count_distinct(times) : std::numeric_limits<std::size_t>::max();

    PolyFit best_fit;
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t d = lo; d <= hi; ++d) {
        const int degree = static_cast<int>(d);
        const PolyDesign design = poly_design(times, degree, basis);
        const arma::mat& X = design.X;
        const arma::mat XtX = X.t() * X;
        const arma::mat G =
            static_cast<std::size_t>(degree) >= raw_distinct ? arma::pinv(XtX) : detail::inv_or_pinv(XtX);
        const arma::vec beta_x = G * (X.t() * x);
        const arma::vec beta_y = G * (X.t() * y);
        const arma::vec fit_x = X * beta_x;
        const arma::vec fit_y = X * beta_y;
        const arma::vec res_x = x - fit_x;
        const arma::vec res_y = y - fit_y;

        // One quadratic form per point, from the rows of X*G: memory O(n*d),
        // never the n x n hat matrix.
        const arma::vec h_raw = arma::sum((X * G) % X, 1);
        double cv = 0.0;
        for (arma::uword i = 0; i < n; ++i) {
            double h = h_raw(i) > 0.0 ? h_raw(i) : 0.0;  // NaN becomes 0 as well
            if (h > kMaxLeverage) h = kMaxLeverage;
            const double ey = res_y(i) / (1.0 - h);
            const double ex = res_x(i) / (1.0 - h);
            cv = cv + (ey * ey + ex * ex);
        }

        const double sigma2 = (arma::dot(res_x, res_x) + arma::dot(res_y, res_y)) / (2.0 * n_real);
        // The floor guards exact fits; a NaN variance (NaN coordinates) stays
        // NaN rather than passing for the best possible score.
        const double v = std::isnan(sigma2) ? sigma2 : (sigma2 > kVarianceFloor ? sigma2 : kVarianceFloor);
        const double aic = n_real * std::log(v) + 4.0 * static_cast<double>(degree + 1);
        const double score = by_aic ? aic : cv;

        // Strictly better only: ties keep the lower degree and a NaN score never
        // displaces an earlier one.
        if (d == lo || best > score) {
            best_fit.degree = degree;
            best_fit.coeffs_x = design.M * beta_x;
            best_fit.coeffs_y = design.M * beta_y;
            best_fit.basis = basis;
            best_fit.basis_alpha = design.alpha;
            best_fit.basis_norm2 = design.norm2;
            best_fit.cv_error = cv;
            best_fit.aic = aic;
            best_fit.t = times;
            best_fit.fitted_points = arma::join_rows(fit_x, fit_y);
            best = score;
        }
    }
    return best_fit;
}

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
