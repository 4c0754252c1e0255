#include "trajectory_basis.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tolva {

namespace {

const char* const kDegreeMessage = "orthogonal polynomial degree must be less than number of unique time points.";
const char* const kBasisMessage = "basis must be 'orthogonal' or 'raw'.";

// Below this residual norm a Gram-Schmidt column is treated as dependent on the
// earlier ones: the times are too close together to carry the degree.
constexpr double kGramSchmidtTolerance = 1e-12;

arma::uword columns_for(int degree) { return static_cast<arma::uword>(degree) + 1; }

}  // namespace

namespace detail {

std::size_t count_distinct(const arma::vec& t) {
    // unique() refuses NaN with "unique(): detected NaN": a NaN time has no place
    // in the ordering the orthogonal basis is built on.
    const arma::vec u = arma::unique(t);
    return u.n_elem;
}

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

}  // namespace tolva
