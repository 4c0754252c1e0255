// Normalization: rescaling matrices that hold one network per row by the
// Euclidean (L2) lengths of their rows.
//
// Layout. Both functions also come in an `_into` form that takes the matrix
// transposed, one network per column (which is how a C-ordered array of rows
// reads in column-major order), and writes a result of that same shape into
// memory the caller owns. The Python boundary passes views of NumPy's own
// buffers, so that neither the argument nor the result is copied, and every
// network is a contiguous run.
#pragma once

#include <armadillo>

namespace tolva {

// Euclidean length of x (n entries, stride apart), safe from overflow and
// underflow: the plain sum of squares is used when it is finite and large
// enough that no square lost precision as a subnormal (>= DBL_MIN/DBL_EPSILON),
// otherwise the length is recomputed relative to the largest non-NaN
// magnitude. 0 for an empty or zero vector; NaN when x holds NaN beside a
// nonzero entry, or holds +-inf.
double row_l2_norm(const double* x, arma::uword n, arma::uword stride = 1);

// Each row divided by its own norm. Rows whose norm is not finite and positive
// (zero rows, rows with NaN or +-inf) come back as zeros. Any shape.
arma::mat normalize_networks(const arma::mat& m);

// Every entry divided by the largest finite row norm, NaN and +-inf entries
// included; m unchanged when no row has a finite positive norm. Any shape.
arma::mat scale_networks(const arma::mat& m);

// The same, on the transposed matrix (one network per column); out_t has the
// shape of m_t and is overwritten entirely. The results are those of the
// plain forms to the last bit.
void normalize_networks_into(const arma::mat& m_t, arma::mat& out_t);
void scale_networks_into(const arma::mat& m_t, arma::mat& out_t);

}  // namespace tolva
