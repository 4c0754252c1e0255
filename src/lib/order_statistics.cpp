#include "order_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tolva::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double middle(double l, double u) {
    // With an infinity, u + (l - u)/2 would give inf - inf, where the plain
    // midpoint gives the right limit. For finite values l - u overflows only
    // when they straddle zero near the top of the range; halving each first
    // is then exact enough and cannot overflow.
    if (std::isfinite(u) && std::isfinite(l)) {
        const double mid = u + (l - u) / 2;
        return std::isfinite(mid) ? mid : l / 2 + u / 2;
    }
    return (l + u) / 2;
}

// Median of n > 0 values without NaN, selected from a copy.
double median_of(const double* v, arma::uword n) {
    std::vector<double> s(v, v + n);
    const auto half = static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(s.begin(), s.begin() + half, s.end());
    const double u = s[static_cast<std::size_t>(half)];
    if (n % 2 == 1) return u;
    // After nth_element the lower half holds the h smallest values; its
    // maximum is the other middle order statistic.
    return middle(*std::max_element(s.begin(), s.begin() + half), u);
}

double sample_median(const arma::vec& x) {
    if (x.n_elem == 0) throw std::logic_error("median(): object has no elements");
    if (x.has_nan()) throw std::logic_error("median(): detected NaN");
    return median_of(x.memptr(), x.n_elem);
}

double type7_quantile(const arma::vec& sorted, double p) {
    const arma::uword n = sorted.n_elem;
    if (n == 0) return kNaN;
    if (n == 1) return sorted[0];
    const double h = static_cast<double>(n - 1) * p;
    const double jf = std::floor(h);
    const auto j = static_cast<arma::uword>(jf);
    const double f = h - jf;
    if (j + 1 < n) return (1 - f) * sorted[j] + f * sorted[j + 1];
    return sorted[n - 1];
}

}  // namespace tolva::detail
