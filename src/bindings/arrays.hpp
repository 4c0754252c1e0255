// The boundary between NumPy arrays and library matrices.
//
// Inputs are declared as writable float64 arrays in C order on the CPU;
// nanobind converts any other dtype or layout once (via astype) and refuses
// read-only, complex and wrongly-dimensioned arrays with TypeError. The
// helpers below then copy the accepted view into an Armadillo value, so the
// library never aliases or modifies a caller's array.
//
// Outputs are fresh buffers owned by a capsule that frees them when NumPy
// drops the array: every result is writable and shares memory with nothing.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <armadillo>
#include <cstdint>

namespace tolva::bindings {

namespace nb = nanobind;

using Array1D = nb::ndarray<double, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using Array2D = nb::ndarray<double, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;

using NumpyVec = nb::ndarray<nb::numpy, double, nb::shape<-1>>;
using NumpyMat = nb::ndarray<nb::numpy, double, nb::shape<-1, -1>>;
using NumpyIntMat = nb::ndarray<nb::numpy, std::int64_t, nb::shape<-1, -1>>;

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

}  // namespace tolva::bindings
