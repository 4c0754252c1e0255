/*
 * Tests the transpose kernel and the aligned buffer allocator. Each transpose is compared bit for
 * bit with Armadillo's, over shapes that end tiles and blocks at every edge. Doubles carry a NaN
 * and a negative zero, and 64-bit integers are checked as well.
 */
#include "buffers.hpp"
#include "check.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Every element of m's transpose, compared as bits (NaN payloads included).
template <typename T>
bool transposes_exactly(const arma::Mat<T>& m) {
    arma::Mat<T> out(m.n_cols, m.n_rows);
    tolva::transpose_into(m.memptr(), m.n_rows, m.n_cols, out.memptr());
    const arma::Mat<T> expected = m.t();
    // memcmp rather than ==, because a NaN never equals itself and -0.0 equals 0.0.
    return std::memcmp(out.memptr(), expected.memptr(), m.n_elem * sizeof(T)) == 0;
}

}  // namespace

TEST_CASE("transpose of tiles, blocks and their edges") {
    const arma::uword sizes[][2] = {{1, 1},    {1, 9},     {9, 1},     {3, 5},  {16, 512},
                                    {17, 513}, {37, 1030}, {1030, 37}, {64, 64}};
    for (const auto& s : sizes) {
        arma::mat m(s[0], s[1], arma::fill::randn);
        m(0, 0) = std::numeric_limits<double>::quiet_NaN();
        m(m.n_rows - 1, m.n_cols - 1) = -0.0;
        CHECK(transposes_exactly(m));
        const arma::Mat<std::int64_t> ints =
            arma::randi<arma::Mat<std::int64_t>>(s[0], s[1], arma::distr_param(-1000, 1000));
        CHECK(transposes_exactly(ints));
    }
}

TEST_CASE("buffers are aligned, writable and freed") {
    for (const std::size_t bytes :
         {std::size_t{0}, std::size_t{1}, std::size_t{4096}, tolva::kLargeBufferBytes + 123}) {
        // The sizes include zero bytes and one request past kLargeBufferBytes. Each pointer must
        // be 64-byte aligned and writable over its whole size.
        auto* p = static_cast<unsigned char*>(tolva::allocate_buffer(bytes));
        CHECK(reinterpret_cast<std::uintptr_t>(p) % 64 == 0);
        std::memset(p, 0xab, bytes);
        tolva::free_buffer(p);
    }
    // Freeing a null pointer must be accepted.
    tolva::free_buffer(nullptr);
}

CHECK_MAIN()
