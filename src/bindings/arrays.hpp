// The boundary between NumPy arrays and the library.
//
// Inputs are declared as writable float64 arrays on the CPU, of any memory
// layout; nanobind converts any other dtype once (via astype) and refuses
// read-only, complex and wrongly-dimensioned arrays with TypeError. The
// accepted array is handed to the library as a View of its own memory, with
// its own strides (a slice, a transpose or a reversed array included): no
// float64 argument is copied here. A view is safe because the call neither
// modifies nor keeps the array and holds the interpreter lock from start to
// end, so nothing else can change or free it meanwhile. (tolva._batch lets the
// lock go for the library's work: the caster's reference keeps the array
// alive, and the package never writes an array a call is reading.)
//
// Outputs are fresh buffers owned by a capsule that frees them when NumPy
// drops the array: every result is writable and shares memory with nothing.
// Either the buffer is allocated first and the library writes the result into
// it in place (the Result classes), or a library value is copied into one
// (ndarray_from_mat and friends, for the fields of result records). Large
// buffers are backed by huge pages.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <armadillo>
#include <cstddef>
#include <cstdint>

#include "view.hpp"

namespace tolva::bindings {

namespace nb = nanobind;

// An array argument in any memory layout. Its signature descriptor is that of
// a C-ordered array (the documented interface names arguments that way, and
// every C-ordered float64 array is taken as it is), while arrays of other
// layouts are taken as they are too, with their strides: see the caster below.
template <typename Shape>
struct StridedArray {
    nb::ndarray<double, Shape, nb::device::cpu> array;
    std::size_t shape(std::size_t i) const { return array.shape(i); }
};
using Array1D = StridedArray<nb::shape<-1>>;
using Array2D = StridedArray<nb::shape<-1, -1>>;

using NumpyVec = nb::ndarray<nb::numpy, double, nb::shape<-1>>;
using NumpyMat = nb::ndarray<nb::numpy, double, nb::shape<-1, -1>>;
using NumpyIntMat = nb::ndarray<nb::numpy, std::int64_t, nb::shape<-1, -1>>;

// --- Arguments: read in place ---------------------------------------------------------

// The array's memory with its own shape and strides. Valid during the call
// only; never written through. An array without data (None where None is
// allowed) gives an empty view.
View view(const Array2D& a);
// A 1-D array as a view of one column.
View view(const Array1D& a);

// --- Copies of library values -----------------------------------------------------------

// Element (i, j) of the matrix becomes element [i, j] of a C-ordered array.
NumpyMat ndarray_from_mat(const arma::mat& m);
// Any vector shape (column, row, or a matrix read in memory order) becomes 1-D.
NumpyVec ndarray_from_vec(const arma::Mat<double>& v);
// Integer vectors become float64 arrays, converted straight into the output
// buffer (no intermediate double vector).
NumpyVec ndarray_from_vec(const arma::Mat<std::int64_t>& v);
NumpyIntMat int_ndarray_from_mat(const arma::Mat<std::int64_t>& m);

// --- Results written in place ---------------------------------------------------------

// A float64 result of rows x cols in C order. The library writes it through
// data(), after which release() hands it to NumPy. Until then the capsule
// owns the buffer, so a call that fails frees it.
class MatResult {
public:
    MatResult(std::size_t rows, std::size_t cols);
    MatResult(const MatResult&) = delete;
    MatResult& operator=(const MatResult&) = delete;
    double* data() { return static_cast<double*>(owner_.data()); }
    NumpyMat release() const;

private:
    std::size_t rows_, cols_;
    nb::capsule owner_;
};

// The same for an int64 result of rows x cols in C order.
class IntMatResult {
public:
    IntMatResult(std::size_t rows, std::size_t cols);
    IntMatResult(const IntMatResult&) = delete;
    IntMatResult& operator=(const IntMatResult&) = delete;
    std::int64_t* data() { return static_cast<std::int64_t*>(owner_.data()); }
    NumpyIntMat release() const;

private:
    std::size_t rows_, cols_;
    nb::capsule owner_;
};

// A 1-D float64 result of n elements, written through data().
class VecResult {
public:
    explicit VecResult(std::size_t n);
    VecResult(const VecResult&) = delete;
    VecResult& operator=(const VecResult&) = delete;
    double* data() { return static_cast<double*>(owner_.data()); }
    NumpyVec release() const;

private:
    std::size_t n_;
    nb::capsule owner_;
};

}  // namespace tolva::bindings

namespace nanobind::detail {

template <typename Shape>
struct type_caster<tolva::bindings::StridedArray<Shape>> {
    using Inner = ndarray<double, Shape, device::cpu>;
    using Named = make_caster<ndarray<double, Shape, c_contig, device::cpu>>;
    NB_TYPE_CASTER(tolva::bindings::StridedArray<Shape>, Named::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<Inner> inner;
        if (!inner.from_python(src, flags, cleanup)) return false;
        const bool misaligned =
            inner.value.size() > 0 && reinterpret_cast<std::uintptr_t>(inner.value.data()) % alignof(double) != 0;
        if (!misaligned) {
            value.array = std::move(inner.value);
            return true;
        }
        // A float64 array whose data do not start on an 8-byte boundary (one
        // read from a byte stream, say) cannot be read in place without
        // undefined behaviour: it is read from an aligned copy, which lives
        // until the call returns.
        if (cleanup == nullptr) return false;
        try {
            object copy = module_::import_("numpy").attr("array")(src, arg("dtype") = "float64", arg("copy") = true);
            make_caster<Inner> again;
            if (!again.from_python(copy, flags, cleanup)) return false;
            cleanup->append(copy.release().ptr());
            value.array = std::move(again.value);
            return true;
        } catch (...) {
            PyErr_Clear();
            return false;
        }
    }
};

}  // namespace nanobind::detail
