// Normalization: rescaling matrices that hold one network per row by the
// Euclidean (L2) lengths of their rows.
//
// Both kernels read the matrix through a view in any layout (see view.hpp)
// and write a result of the same shape, in C order, into memory the caller
// owns: every network is then a contiguous run of the result.
#pragma once

#include <armadillo>

#include "view.hpp"

namespace tolva {

// Euclidean length of x (n entries, stride apart), safe from overflow and
// underflow: the plain sum of squares is used when it is finite and large
// enough that no square lost precision as a subnormal (>= DBL_MIN/DBL_EPSILON),
// otherwise the length is recomputed relative to the largest non-NaN
// magnitude. 0 for an empty or zero vector; NaN when x holds NaN beside a
// nonzero entry, or holds +-inf.
double row_l2_norm(const double* x, arma::uword n, arma::uword stride = 1);

// Each row of m divided by its own norm, into out (m.rows x m.cols, C order).
// Rows whose norm is not finite and positive (zero rows, rows with NaN or
// +-inf) come back as zeros. Any shape.
void normalize_networks(const View& m, double* out);

// Every entry divided by the largest finite row norm, NaN and +-inf entries
// included; m unchanged when no row has a finite positive norm. Any shape;
// out as above.
void scale_networks(const View& m, double* out);

}  // namespace tolva
