#include "arrays.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace tolva::bindings {

namespace {

// A buffer of count elements handed to a capsule. The capsule is created
// before anything can fail, so the buffer has an owner from the start.
template <typename T>
struct OwnedBuffer {
    T* data;
    nb::capsule owner;
};

template <typename T>
OwnedBuffer<T> allocate_owned(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    // At least one element, so that empty results still get a distinct owner.
    std::unique_ptr<T[]> buf(new T[count == 0 ? 1 : static_cast<std::size_t>(count)]);
    nb::capsule owner(buf.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return {buf.release(), std::move(owner)};
}

template <typename T>
nb::ndarray<nb::numpy, T, nb::shape<-1, -1>> c_order_from_mat(const arma::Mat<T>& m) {
    const std::uint64_t rows = m.n_rows, cols = m.n_cols;
    OwnedBuffer<T> out = allocate_owned<T>(rows * cols);
    // Written row by row so that the output stream is sequential; the reads
    // stride through the column-major source.
    // An empty result is not walked: its other side may be arbitrarily long.
    for (std::uint64_t i = 0; i < rows && cols > 0; ++i) {
        T* dst = out.data + i * cols;
        for (std::uint64_t j = 0; j < cols; ++j) dst[j] = m.at(i, j);
    }
    return nb::ndarray<nb::numpy, T, nb::shape<-1, -1>>(out.data, {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)},
                                                        out.owner);
}

}  // namespace

arma::mat mat_from_ndarray(const Array2D& a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    const std::int64_t s0 = a.stride(0), s1 = a.stride(1);
    const double* src = a.data();
    arma::mat m(rows, cols, arma::fill::none);
    for (std::size_t j = 0; j < cols && rows > 0; ++j) {
        double* dst = m.colptr(j);
        for (std::size_t i = 0; i < rows; ++i)
            dst[i] = src[static_cast<std::int64_t>(i) * s0 + static_cast<std::int64_t>(j) * s1];
    }
    return m;
}

arma::vec vec_from_ndarray(const Array1D& a) {
    arma::vec v(a.shape(0), arma::fill::none);
    if (v.n_elem > 0) std::memcpy(v.memptr(), a.data(), v.n_elem * sizeof(double));
    return v;
}

NumpyMat ndarray_from_mat(const arma::mat& m) { return c_order_from_mat(m); }

NumpyIntMat int_ndarray_from_mat(const arma::Mat<std::int64_t>& m) { return c_order_from_mat(m); }

NumpyVec ndarray_from_vec(const arma::Mat<double>& v) {
    OwnedBuffer<double> out = allocate_owned<double>(v.n_elem);
    if (v.n_elem > 0) std::memcpy(out.data, v.memptr(), v.n_elem * sizeof(double));
    return NumpyVec(out.data, {static_cast<std::size_t>(v.n_elem)}, out.owner);
}

NumpyVec ndarray_from_vec(const arma::Mat<std::int64_t>& v) {
    OwnedBuffer<double> out = allocate_owned<double>(v.n_elem);
    const std::int64_t* src = v.memptr();
    for (arma::uword k = 0; k < v.n_elem; ++k) out.data[k] = static_cast<double>(src[k]);
    return NumpyVec(out.data, {static_cast<std::size_t>(v.n_elem)}, out.owner);
}

}  // namespace tolva::bindings
