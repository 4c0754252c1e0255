// Order statistics of the modeling functions: medians, quantiles, and the
// order keys by which the sorts and selections treat doubles as integers.
// The rank sums of the Wilcoxon test are in rank_sums.hpp, the quartiles of
// many columns in quartile_selection.hpp.
//
// Where -0 and +0 both sit at a median or quartile, the answer is the one a
// selection or full sort of the column in its original order gives, so every
// path returns the same bits.
#pragma once

#include <armadillo>
#include <cstdint>
#include <cstring>

namespace tolva::detail {

// Median of the values (x itself is left untouched). Throws std::logic_error
// for no values or a NaN value.
double sample_median(const arma::vec& x);

// Quantile of probability p of values sorted ascending, by linear
// interpolation between order statistics (Hyndman and Fan's type 7). NaN for
// no values.
double type7_quantile(const arma::vec& sorted, double p);

// Median of n > 0 values without NaN, selected from a copy.
double median_of(const double* v, arma::uword n);

// The midpoint of the two middle order statistics l <= u.
double middle(double l, double u);

// A key whose unsigned order is the order of the doubles (-0 just below +0;
// no NaN): negative values have all bits flipped, others only the sign bit.
// Both are written without branches: signs come in random order.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

inline std::uint64_t order_key(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u ^ ((std::uint64_t{0} - (u >> 63)) | kSignBit);
}

inline double from_order_key(std::uint64_t k) {
    const std::uint64_t u = k ^ (((k >> 63) - 1) | kSignBit);
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

}  // namespace tolva::detail
