/*
 * Builds strided views over Armadillo storage and turns views back into contiguous data. view_of
 * and c_order_view only describe memory that already exists. packed_rows and packed_cols return
 * the input view unchanged when the runs they need are already contiguous; otherwise they fill the
 * caller's buffer and return a view of it. That returned view stays valid only while the buffer is
 * neither resized nor destroyed. copy_col, to_vec and to_mat read through the view's steps and
 * write new contiguous storage.
 */
#include "view.hpp"

#include "buffers.hpp"

#include <cstring>

namespace tolva {

// Column-major: the next row is one element on and the next column n_rows on, so in a 3x2 matrix
// (i, j) lies at i + 3j.
View view_of(const arma::mat& m) { return {m.memptr(), m.n_rows, m.n_cols, 1, static_cast<std::ptrdiff_t>(m.n_rows)}; }

View view_of(const arma::vec& v) { return {v.memptr(), v.n_elem, 1, 1, static_cast<std::ptrdiff_t>(v.n_elem)}; }

// m_t holds the transpose, so the shape swaps: a 2x3 C-ordered array stored as a 3x2 Armadillo
// matrix gives rows 2, cols 3, row_step 3 and col_step 1.
View c_order_view(const arma::mat& m_t) {
    return {m_t.memptr(), m_t.n_cols, m_t.n_rows, static_cast<std::ptrdiff_t>(m_t.n_rows), 1};
}

View packed_rows(const View& v, std::vector<double>& buffer) {
    // With a single column each row is one element, a contiguous run whatever col_step says.
    if (v.col_step == 1 || v.cols <= 1) return v;
    buffer.resize(v.size());
    // Only an exactly packed column-major view takes the blocked transpose; every other layout is
    // copied element by element.
    if (v.row_step == 1 && v.col_step == static_cast<std::ptrdiff_t>(v.rows)) {
        transpose_into(v.data, v.rows, v.cols, buffer.data());  // column-major, packed
    } else {
        for (arma::uword i = 0; i < v.rows; ++i)
            for (arma::uword j = 0; j < v.cols; ++j) buffer[i * v.cols + j] = v(i, j);
    }
    // The copy is C-ordered: in a 4x3 result, (i, j) lies at 3i + j.
    return {buffer.data(), v.rows, v.cols, static_cast<std::ptrdiff_t>(v.cols), 1};
}

View packed_cols(const View& v, std::vector<double>& buffer) {
    if (v.row_step == 1 || v.rows <= 1) return v;
    buffer.resize(v.size());
    // Mirror of packed_rows: only an exactly packed C-ordered view takes the transpose; its cols
    // and rows are passed in swapped order.
    if (v.col_step == 1 && v.row_step == static_cast<std::ptrdiff_t>(v.cols)) {
        transpose_into(v.data, v.cols, v.rows, buffer.data());  // C order, packed
    } else {
        for (arma::uword j = 0; j < v.cols; ++j)
            for (arma::uword i = 0; i < v.rows; ++i) buffer[i + j * v.rows] = v(i, j);
    }
    return {buffer.data(), v.rows, v.cols, 1, static_cast<std::ptrdiff_t>(v.rows)};
}

void copy_col(const View& v, arma::uword j, double* out) {
    const double* c = v.col(j);
    for (arma::uword i = 0; i < v.rows; ++i) out[i] = c[static_cast<std::ptrdiff_t>(i) * v.row_step];
}

arma::vec to_vec(const View& v) {
    arma::vec out(v.rows, arma::fill::none);
    double* o = out.memptr();
    if (v.row_step == 1) {
        // The rows > 0 guard keeps an empty view's data pointer, which may be null, out of memcpy.
        if (v.rows > 0) std::memcpy(o, v.data, v.rows * sizeof(double));
    } else {
        for (arma::uword i = 0; i < v.rows; ++i) o[i] = v[i];
    }
    return out;
}

arma::mat to_mat(const View& v) {
    arma::mat out(v.rows, v.cols, arma::fill::none);
    double* o = out.memptr();
    for (arma::uword j = 0; j < v.cols; ++j)
        for (arma::uword i = 0; i < v.rows; ++i) o[i + j * v.rows] = v(i, j);
    return out;
}

}  // namespace tolva
