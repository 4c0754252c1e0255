#include "adjacency.hpp"

#include "buffers.hpp"
#include "cpu.hpp"
#include "memory.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tolva {

namespace {

// n*(n+step)/2 for step = -1 or +1. The factors and the product are formed in
// 64 bits, so the count is exact wherever it fits 32 bits (up to n = 65536),
// not only where a 32-bit product would (n = 46341); beyond that a wrapped
// count would be a silently wrong answer, so it is refused. n is taken in 64
// bits so that the length of a vector or list is never cut to 32 first.
int pair_count(std::int64_t n, int step, const char* function) {
    if (n > (std::int64_t{1} << 32) || n < -(std::int64_t{1} << 32)) {
        throw std::overflow_error(std::string(function) + ": the pair count for n = " + std::to_string(n) +
                                  " does not fit a 32-bit integer");
    }
    const std::int64_t count = n * (n + step) / 2;
    if (count > std::numeric_limits<int>::max() || count < std::numeric_limits<int>::min()) {
        throw std::overflow_error(std::string(function) + ": the pair count for n = " + std::to_string(n) +
                                  " does not fit a 32-bit integer");
    }
    return static_cast<int>(count);
}

// n of an n x n matrix held in len cells: the nearest integer to sqrt(len).
arma::uword side_of(arma::uword len) {
    return static_cast<arma::uword>(static_cast<int>(std::round(std::sqrt(static_cast<double>(len)))));
}

// Columns of a transpose, each of its own length and placed anywhere in dst:
// for every j, dst[offsets[j] + i] = src[j + i*ld] for i < counts[j], or
// addend[i + j*ld] + that value when addend is given. The reads run along
// rows of src, the writes down the columns of the result; both are taken in
// tiles of 64 x 64 that stay in cache, and within a tile in blocks of 4 x 4
// transposed in registers, where the processor has 256-bit registers.
constexpr arma::uword kGatherTile = 64;

template <bool Add>
void gather_scalar(const double* src, arma::uword ld, const double* addend, arma::uword j, arma::uword i0,
                   arma::uword i1, double* dst) {
    for (arma::uword i = i0; i < i1; ++i) {
        const double t = src[j + i * ld];
        dst[i] = Add ? addend[i + j * ld] + t : t;
    }
}

#if defined(__x86_64__)
template <bool Add>
__attribute__((target("avx2"))) void gather_tiles_avx2(const double* src, arma::uword ld, const double* addend,
                                                       const std::vector<arma::uword>& offsets,
                                                       const std::vector<arma::uword>& counts, double* out) {
    const arma::uword n = offsets.size();
    for (arma::uword j0 = 0; j0 < n; j0 += kGatherTile) {
        const arma::uword j1 = std::min(n, j0 + kGatherTile);
        arma::uword longest = 0;
        for (arma::uword j = j0; j < j1; ++j) longest = std::max(longest, counts[j]);
        for (arma::uword i0 = 0; i0 < longest; i0 += kGatherTile) {
            const arma::uword i1 = std::min(longest, i0 + kGatherTile);
            arma::uword j = j0;
            for (; j + 4 <= j1; j += 4) {
                arma::uword shortest = counts[j];
                for (arma::uword q = 1; q < 4; ++q) shortest = std::min(shortest, counts[j + q]);
                const arma::uword vec_end = std::max(i0, std::min(i1, shortest));
                arma::uword i = i0;
                for (; i + 4 <= vec_end; i += 4) {
                    const double* s = src + j + i * ld;
                    const __m256d r0 = _mm256_loadu_pd(s), r1 = _mm256_loadu_pd(s + ld);
                    const __m256d r2 = _mm256_loadu_pd(s + 2 * ld), r3 = _mm256_loadu_pd(s + 3 * ld);
                    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
                    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
                    __m256d c[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                                    _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
                    for (arma::uword q = 0; q < 4; ++q) {
                        if (Add) c[q] = _mm256_add_pd(_mm256_loadu_pd(addend + i + (j + q) * ld), c[q]);
                        _mm256_storeu_pd(out + offsets[j + q] + i, c[q]);
                    }
                }
                for (arma::uword q = 0; q < 4; ++q)
                    gather_scalar<Add>(src, ld, addend, j + q, i, std::min(i1, counts[j + q]), out + offsets[j + q]);
            }
            for (; j < j1; ++j) gather_scalar<Add>(src, ld, addend, j, i0, std::min(i1, counts[j]), out + offsets[j]);
        }
    }
}
#endif

template <bool Add>
void gather_tiles(const double* src, arma::uword ld, const double* addend, const std::vector<arma::uword>& offsets,
                  const std::vector<arma::uword>& counts, double* out) {
#if defined(__x86_64__)
    if (cpu::wide()) {
        gather_tiles_avx2<Add>(src, ld, addend, offsets, counts, out);
        return;
    }
#endif
    const arma::uword n = offsets.size();
    for (arma::uword j0 = 0; j0 < n; j0 += kGatherTile) {
        const arma::uword j1 = std::min(n, j0 + kGatherTile);
        arma::uword longest = 0;
        for (arma::uword j = j0; j < j1; ++j) longest = std::max(longest, counts[j]);
        for (arma::uword i0 = 0; i0 < longest; i0 += kGatherTile)
            for (arma::uword j = j0; j < j1; ++j)
                gather_scalar<Add>(src, ld, addend, j, i0, std::min(i0 + kGatherTile, counts[j]), out + offsets[j]);
    }
}

void gather_transposed(const double* src, arma::uword ld, const double* addend, const std::vector<arma::uword>& offsets,
                       const std::vector<arma::uword>& counts, double* out) {
    if (addend != nullptr) {
        gather_tiles<true>(src, ld, addend, offsets, counts, out);
    } else {
        gather_tiles<false>(src, ld, addend, offsets, counts, out);
    }
}

}  // namespace

int choose_two(int n) { return pair_count(n, -1, "choose_two"); }

int n_connections(int n, bool diagonal) {
    return diagonal ? pair_count(n, +1, "n_connections") : pair_count(n, -1, "n_connections");
}

arma::uword connection_indices_size(int len, int row, bool diagonal) {
    if (len < 0) {
        throw std::invalid_argument("connection_indices: len must be non-negative, got " + std::to_string(len));
    }
    if (row < -1 || row > 1) {
        throw std::invalid_argument("connection_indices: row must be -1, 0 or 1, got " + std::to_string(row));
    }
    const int k = diagonal ? pair_count(len, +1, "connection_indices") : pair_count(len, -1, "connection_indices");
    const std::uint64_t rows = row == -1 ? 2 : 1;
    detail::require_memory("connection_indices",
                           detail::bytes_mul(rows * static_cast<std::uint64_t>(k), 2 * sizeof(std::int64_t)));
    return static_cast<arma::uword>(k);
}

void connection_indices(int len, int row, bool diagonal, std::int64_t* out) {
    // The row indices (or the only requested ones) come first, the column
    // indices after them: each is written as one sequential stream.
    const arma::uword k = static_cast<arma::uword>(n_connections(len, diagonal));
    if (k == 0) return;
    std::int64_t* first = out;
    std::int64_t* second = row == -1 ? first + k : nullptr;
    arma::uword idx = 0;
    for (int c = 0; c < len; ++c) {
        const std::int64_t count = diagonal ? c + 1 : c;
        if (row == -1) {
            for (std::int64_t r = 0; r < count; ++r) first[idx + static_cast<arma::uword>(r)] = r;
            for (std::int64_t r = 0; r < count; ++r) second[idx + static_cast<arma::uword>(r)] = c;
        } else if (row == 0) {
            for (std::int64_t r = 0; r < count; ++r) first[idx + static_cast<arma::uword>(r)] = r;
        } else {
            for (std::int64_t r = 0; r < count; ++r) first[idx + static_cast<arma::uword>(r)] = c;
        }
        idx += static_cast<arma::uword>(count);
    }
}

arma::uword code_connections_size(arma::uword n_values) {
    const int k = pair_count(static_cast<std::int64_t>(n_values), -1, "code_connections");
    detail::require_memory("code_connections", detail::bytes_mul(static_cast<std::uint64_t>(k), 2 * sizeof(double)));
    return static_cast<arma::uword>(k);
}

void code_connections(const View& v, double* out) {
    std::vector<double> buffer;
    const double* x = packed_cols(v, buffer).data;
    double* dst = out;
    for (arma::uword c = 1; c < v.rows; ++c) {
        const double vc = x[c];
        for (arma::uword r = 0; r < c; ++r) dst[r] = vc * x[r];
        dst += c;
    }
}

arma::uword fold_directed_network_size(arma::uword len, bool diagonal) {
    const arma::uword n = side_of(len);
    // trimatu_ind() owns the rule that a network of fewer than two codes has
    // no pair above the diagonal, and its message.
    if (!diagonal && n <= 1) {
        const arma::uvec none = arma::trimatu_ind(arma::SizeMat(n, n), 1);  // throws
        (void)none;
    }
    return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

void fold_directed_network(const View& v, bool diagonal, double* out) {
    const arma::uword len = v.rows, n = side_of(len);
    if (n == 0) return;
    // Cells past the end of v read as 0. Only a length short of n^2, or
    // values that are not one contiguous run, need the copy (at most n - 1
    // values short).
    std::vector<double> padded;
    const double* m = v.data;
    if (len < n * n || v.row_step != 1) {
        padded.assign(n * n, 0.0);
        for (arma::uword i = 0; i < std::min(len, n * n); ++i) padded[i] = v[i];
        m = padded.data();
    }
    // Pair (i, j), i < j, gets M(i, j) + M(j, i), with M(i, j) = m[i + j*n]:
    // column j of M plus row j of M, which is column j of M's transpose.
    std::vector<arma::uword> offsets(n), counts(n);
    arma::uword at = 0;
    for (arma::uword j = 0; j < n; ++j) {
        offsets[j] = at;
        counts[j] = j;
        at += diagonal ? j + 1 : j;
    }
    gather_transposed(m, n, m, offsets, counts, out);
    if (diagonal)
        for (arma::uword j = 0; j < n; ++j) out[offsets[j] + j] = m[j * (n + 1)];
}

arma::uword network_to_vector_size(arma::uword n_rows, arma::uword n_cols, bool full, bool diagonal) {
    if (full) return n_rows * n_cols;
    if (!diagonal) {
        // trimatu() owns the shape rules (square first, then at least two rows)
        // and their messages. An empty sparse matrix meets the same checks
        // without a dense matrix of x's shape: one of x's shape when x is
        // square, else a small non-square one (a sparse matrix of a non-square
        // x's shape could be as large as x's longer side).
        const arma::sp_mat probe = n_rows == n_cols ? arma::sp_mat(n_rows, n_cols) : arma::sp_mat(1, 2);
        (void)arma::sp_mat(arma::trimatu(probe, 1));
        return n_rows * (n_rows - 1) / 2;
    }
    // Column j holds rows 0 .. min(j, n_rows - 1). An empty x has an empty
    // triangle, however long its other side.
    if (n_rows == 0 || n_cols == 0) return 0;
    const arma::uword square = std::min(n_rows, n_cols);
    return square * (square + 1) / 2 + (n_cols - square) * n_rows;
}

void network_to_vector(const View& x, bool full, bool diagonal, double* out) {
    const arma::uword n_rows = x.rows, n_cols = x.cols;
    if (x.empty()) return;
    std::vector<double> buffer;
    if (full) {
        // x's cells in column-major order: the transpose of a C-ordered x.
        if (x.col_step == 1 && x.row_step == static_cast<std::ptrdiff_t>(n_cols)) {
            transpose_into(x.data, n_cols, n_rows, out);
            return;
        }
        for (arma::uword j = 0; j < n_cols; ++j)
            for (arma::uword i = 0; i < n_rows; ++i) out[i + j * n_rows] = x(i, j);
        return;
    }
    // The triangle is gathered from x's rows, each a contiguous run.
    const View rows = packed_rows(x, buffer);
    if (rows.row_step < 0 || (n_rows > 1 && static_cast<arma::uword>(rows.row_step) < n_cols)) {
        buffer.resize(x.size());  // rows that overlap or run backwards: packed afresh
        for (arma::uword i = 0; i < n_rows; ++i)
            std::copy(rows.row(i), rows.row(i) + n_cols, buffer.data() + i * n_cols);
        return network_to_vector({buffer.data(), n_rows, n_cols, static_cast<std::ptrdiff_t>(n_cols), 1}, full,
                                 diagonal, out);
    }
    std::vector<arma::uword> offsets(n_cols), counts(n_cols);
    arma::uword at = 0;
    for (arma::uword j = 0; j < n_cols; ++j) {
        offsets[j] = at;
        counts[j] = diagonal ? std::min(j + 1, n_rows) : j;
        at += counts[j];
    }
    gather_transposed(rows.data, n_rows > 1 ? static_cast<arma::uword>(rows.row_step) : n_cols, nullptr, offsets,
                      counts, out);
}

ConnectionNames connection_names(const std::vector<std::string>& v, bool diagonal) {
    const std::int64_t n = static_cast<std::int64_t>(v.size());
    const int k = diagonal ? pair_count(n, +1, "connection_names") : pair_count(n, -1, "connection_names");
    // Every name appears in n - 1 labels (n + 1 slots with the diagonal), each
    // label adds " & ". The estimate of the peak holds each label twice, here
    // and as a Python str with its list slot, with the per-label overhead of a
    // std::string plus a small str object: more than the single text below
    // needs, as connection_names() itself needs it.
    std::uint64_t name_chars = 0;
    for (const std::string& name : v) name_chars = detail::bytes_add(name_chars, name.size());
    const std::uint64_t uses = n == 0 ? 0 : static_cast<std::uint64_t>(diagonal ? n + 1 : n - 1);
    const std::uint64_t labels = static_cast<std::uint64_t>(k);
    const std::uint64_t label_chars =
        detail::bytes_add(detail::bytes_mul(uses, name_chars), detail::bytes_mul(labels, 3));
    detail::require_memory("connection_names", detail::bytes_add(detail::bytes_mul(labels, sizeof(std::string) + 64),
                                                                 detail::bytes_mul(label_chars, 2)));
    ConnectionNames out;
    // label_chars is exactly the length of all labels together.
    out.text.resize(static_cast<std::size_t>(label_chars));
    out.ends.resize(static_cast<std::size_t>(k));
    char* at = out.text.data();
    std::size_t idx = 0;
    for (std::size_t c = 0; c < v.size(); ++c) {
        const std::size_t last = diagonal ? c + 1 : c;
        for (std::size_t r = 0; r < last; ++r) {
            at = std::copy(v[r].begin(), v[r].end(), at);
            *at++ = ' ';
            *at++ = '&';
            *at++ = ' ';
            at = std::copy(v[c].begin(), v[c].end(), at);
            out.ends[idx++] = static_cast<std::size_t>(at - out.text.data());
        }
    }
    out.ascii = std::all_of(v.begin(), v.end(), [](const std::string& name) {
        return std::all_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    });
    return out;
}

}  // namespace tolva
