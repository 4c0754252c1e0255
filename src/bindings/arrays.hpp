// The boundary between NumPy arrays and library matrices.
//
// Inputs are declared as writable float64 arrays in C order on the CPU;
// nanobind converts any other dtype or layout once (via astype) and refuses
// read-only, complex and wrongly-dimensioned arrays with TypeError. The
// accepted array is then either copied into an Armadillo value
// (mat_from_ndarray, vec_from_ndarray), or read where it lies through a view:
// a C-ordered r x c array is, in column-major order, the c x r matrix of its
// transpose, and a function whose kernel works in that layout needs no copy
// at all. A view is safe because the call neither modifies nor keeps the
// array and holds the interpreter lock from start to end, so nothing else
// can change or free it meanwhile.
//
// Outputs are fresh buffers owned by a capsule that frees them when NumPy
// drops the array: every result is writable and shares memory with nothing.
// Either a library value is copied into one (ndarray_from_mat and friends),
// or the buffer is allocated first and the library writes the result into it
// in place (the Result classes). Large buffers are backed by huge pages.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <armadillo>
#include <cstddef>
#include <cstdint>

namespace tolva::bindings {

namespace nb = nanobind;

using Array1D = nb::ndarray<double, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using Array2D = nb::ndarray<double, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

using NumpyVec = nb::ndarray<nb::numpy, double, nb::shape<-1>>;
using NumpyMat = nb::ndarray<nb::numpy, double, nb::shape<-1, -1>>;
using NumpyIntMat = nb::ndarray<nb::numpy, std::int64_t, nb::shape<-1, -1>>;

// --- Copies ----------------------------------------------------------------------------

// Element (i, j) of the array becomes element (i, j) of the matrix.
arma::mat mat_from_ndarray(const Array2D& a);
arma::vec vec_from_ndarray(const Array1D& a);

// Element (i, j) of the matrix becomes element [i, j] of a C-ordered array.
NumpyMat ndarray_from_mat(const arma::mat& m);
// Any vector shape (column, row, or a matrix read in memory order) becomes 1-D.
NumpyVec ndarray_from_vec(const arma::Mat<double>& v);
// Integer vectors become float64 arrays, converted straight into the output
// buffer (no intermediate double vector).
NumpyVec ndarray_from_vec(const arma::Mat<std::int64_t>& v);
NumpyIntMat int_ndarray_from_mat(const arma::Mat<std::int64_t>& m);

// --- Views: arguments read in place --------------------------------------------------

// The array's memory as the column-major cols x rows matrix of its transpose:
// column i holds row i. Valid during the call only; never written through.
arma::mat transposed_view(const Array2D& a);
// The array's elements as a column vector. Valid during the call only.
arma::vec vector_view(const Array1D& a);

// --- Results written in place ---------------------------------------------------------

// A float64 result of rows x cols in C order. The library writes it through
// transposed(), the column-major cols x rows matrix over the same memory
// (column i is row i of the result), after which release() hands it to NumPy.
// Until then the capsule owns the buffer, so a call that fails frees it.
class MatResult {
public:
    MatResult(std::size_t rows, std::size_t cols);
    MatResult(const MatResult&) = delete;
    MatResult& operator=(const MatResult&) = delete;
    arma::mat& transposed() { return view_; }
    NumpyMat release() const;

private:
    std::size_t rows_, cols_;
    nb::capsule owner_;
    arma::mat view_;
};

// The same for an int64 result of rows x cols in C order.
class IntMatResult {
public:
    IntMatResult(std::size_t rows, std::size_t cols);
    IntMatResult(const IntMatResult&) = delete;
    IntMatResult& operator=(const IntMatResult&) = delete;
    arma::Mat<std::int64_t>& transposed() { return view_; }
    NumpyIntMat release() const;

private:
    std::size_t rows_, cols_;
    nb::capsule owner_;
    arma::Mat<std::int64_t> view_;
};

// A 1-D float64 result of n elements, written through vec().
class VecResult {
public:
    explicit VecResult(std::size_t n);
    VecResult(const VecResult&) = delete;
    VecResult& operator=(const VecResult&) = delete;
    arma::vec& vec() { return view_; }
    NumpyVec release() const;

private:
    std::size_t n_;
    nb::capsule owner_;
    arma::vec view_;
};

}  // namespace tolva::bindings
