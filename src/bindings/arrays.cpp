/*
 * Lets the library read argument arrays in place and turns its results into NumPy arrays. Every
 * output buffer comes from allocate_owned, which pairs a buffer from tolva::allocate_buffer with a
 * capsule that frees it. Matrices are transposed from Armadillo's column order into C order, and
 * vectors are copied or converted. The Result classes hold the capsule while the library writes,
 * then wrap the same buffer in an ndarray.
 */
#include "arrays.hpp"

#include "buffers.hpp"

#include <cstring>
#include <limits>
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

// Overflow of rows x cols is reported as std::bad_alloc, the same error an oversized allocation
// gives.
std::uint64_t element_count(std::uint64_t rows, std::uint64_t cols) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count)) throw std::bad_alloc();
    return count;
}

template <typename T>
OwnedBuffer<T> allocate_owned(std::uint64_t count) {
    // Rejects counts whose byte size would wrap size_t, e.g. 2^61 doubles with a 64-bit size_t.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    // At least one element, so that empty results still get a distinct owner.
    void* buf = tolva::allocate_buffer(count == 0 ? sizeof(T) : static_cast<std::size_t>(count) * sizeof(T));
    // If the capsule cannot be made, the buffer has no owner yet, so it is freed here before the
    // error is passed on.
    try {
        nb::capsule owner(buf, [](void* p) noexcept { tolva::free_buffer(p); });
        return {static_cast<T*>(buf), std::move(owner)};
    } catch (...) {
        tolva::free_buffer(buf);
        throw;
    }
}

template <typename T>
nb::ndarray<nb::numpy, T, nb::shape<-1, -1>> c_order_from_mat(const arma::Mat<T>& m) {
    const std::uint64_t rows = m.n_rows, cols = m.n_cols;
    // transpose_into fills this row-major buffer from m's column-major memory.
    OwnedBuffer<T> out = allocate_owned<T>(rows * cols);
    // An empty result is not walked: its other side may be arbitrarily long.
    if (m.n_elem > 0) tolva::transpose_into(m.memptr(), m.n_rows, m.n_cols, out.data);
    return nb::ndarray<nb::numpy, T, nb::shape<-1, -1>>(
        out.data, {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)}, out.owner);
}

}  // namespace

View view(const Array2D& arg) {
    const auto& a = arg.array;
    if (!a.is_valid()) return {};
    return {a.data(), a.shape(0), a.shape(1), static_cast<std::ptrdiff_t>(a.stride(0)),
            static_cast<std::ptrdiff_t>(a.stride(1))};
}

View view(const Array1D& arg) {
    const auto& a = arg.array;
    if (!a.is_valid()) return {};
    // Shape (n, 1): the row step is the array's own stride and the column step is n, e.g. a
    // contiguous array of 5 gives strides (1, 5).
    return {a.data(), a.shape(0), 1, static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.shape(0))};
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
    // Each int64 is rounded to the nearest double, so magnitudes above 2^53 may lose their low
    // digits.
    for (arma::uword k = 0; k < v.n_elem; ++k) out.data[k] = static_cast<double>(src[k]);
    return NumpyVec(out.data, {static_cast<std::size_t>(v.n_elem)}, out.owner);
}

// The capsule's pointer is the buffer.
MatResult::MatResult(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), owner_(allocate_owned<double>(element_count(rows, cols)).owner) {}

// The array shares owner_, so the buffer lives while either this object or the array holds the
// capsule.
NumpyMat MatResult::release() const { return NumpyMat(owner_.data(), {rows_, cols_}, owner_); }

IntMatResult::IntMatResult(std::size_t rows, std::size_t cols)
    : rows_(rows), cols_(cols), owner_(allocate_owned<std::int64_t>(element_count(rows, cols)).owner) {}

NumpyIntMat IntMatResult::release() const { return NumpyIntMat(owner_.data(), {rows_, cols_}, owner_); }

VecResult::VecResult(std::size_t n) : n_(n), owner_(allocate_owned<double>(n).owner) {}

NumpyVec VecResult::release() const { return NumpyVec(owner_.data(), {n_}, owner_); }

}  // namespace tolva::bindings
