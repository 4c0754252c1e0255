// Strided views: how every kernel of the library reads its array arguments.
//
// A view is a rows x cols matrix lying anywhere in memory: element (i, j) is
// data[i * row_step + j * col_step], with the steps counted in elements and of
// either sign. A C-ordered array has col_step 1 and row_step cols, a
// column-major one row_step 1 and col_step rows; a slice, a transpose or a
// reversed array of NumPy has other steps, and the bindings pass each of them
// as it lies, without a copy. A vector is a view with one column.
//
// A kernel reads its views in place wherever its loops can; where they need
// a particular layout (a contiguous run per row or per column), it takes a
// packed copy through packed_rows or packed_cols, which costs what a copy at
// the boundary would. Either way the result is the same to the last bit for
// every layout of the same values.
//
// Results are written into memory the caller owns and passes as a plain
// pointer: a matrix result in C order (row after row), a vector result as a
// contiguous run. The Python boundary hands over the buffer of the NumPy
// array it returns, so that no result is copied.
#pragma once

#include <armadillo>
#include <cstddef>
#include <vector>

namespace tolva {

struct View {
    const double* data = nullptr;
    arma::uword rows = 0, cols = 0;
    std::ptrdiff_t row_step = 0, col_step = 0;

    const double& operator()(arma::uword i, arma::uword j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_step + static_cast<std::ptrdiff_t>(j) * col_step];
    }
    // Element i of a vector (a view with one column).
    const double& operator[](arma::uword i) const { return data[static_cast<std::ptrdiff_t>(i) * row_step]; }
    // Element (i, 0); with col_step 1 the start of row i as a contiguous run.
    const double* row(arma::uword i) const { return data + static_cast<std::ptrdiff_t>(i) * row_step; }
    // Element (0, j); with row_step 1 the start of column j as a contiguous run.
    const double* col(arma::uword j) const { return data + static_cast<std::ptrdiff_t>(j) * col_step; }
    arma::uword size() const { return rows * cols; }
    bool empty() const { return rows == 0 || cols == 0; }
};

// Views of Armadillo values (column-major), for callers in C++.
View view_of(const arma::mat& m);
// A column vector of n values (rows n, one column).
View view_of(const arma::vec& v);
// The rows x cols matrix whose C-ordered memory is m (cols x rows, column-major):
// how a C-ordered array of that shape reads in Armadillo.
View c_order_view(const arma::mat& m_t);

// v itself when each row is a contiguous run (col_step 1, or at most one
// column); otherwise a C-ordered copy of v in `buffer` and a view of that.
View packed_rows(const View& v, std::vector<double>& buffer);
// v itself when each column is a contiguous run (row_step 1, or at most one
// row); otherwise a column-major copy of v in `buffer` and a view of that.
View packed_cols(const View& v, std::vector<double>& buffer);

// Column j of v into out[0 .. v.rows).
void copy_col(const View& v, arma::uword j, double* out);

// The values of a vector (column 0 of v) as an Armadillo column vector.
arma::vec to_vec(const View& v);
// v as a column-major Armadillo matrix.
arma::mat to_mat(const View& v);

}  // namespace tolva
