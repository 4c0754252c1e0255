#include "buffers.hpp"

#include "cpu.hpp"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tolva {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Every buffer starts 64 bytes after a header that holds what malloc
// returned, so that it is aligned to a cache line and free_buffer needs
// nothing but the pointer (a capsule deleter gets only that).
struct alignas(64) Header {
    void* base;
};

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A transpose moves tiles of 16 source rows by 512 source columns: each of
// the tile's source columns is read as a run of 16 elements (two or more
// whole cache lines) and each destination row is written as a run of up to
// 512, which keeps both streams long enough for the hardware prefetcher
// while the tile (64 KiB) stays in the second-level cache. Within a tile, 4 x 4
// (or, on the baseline, 2 x 2) blocks are transposed in registers. Measured on 4000 x 4000 and
// 200,000 x 300 doubles: 1.1x and 2x the time of a plain copy, against 2.4x
// and 7x for an element-by-element walk.
constexpr arma::uword kTileRows = 16;
constexpr arma::uword kTileCols = 512;

template <typename T>
void transpose_edge(const T* src, arma::uword rows, arma::uword cols, T* dst, arma::uword i0, arma::uword i1,
                    arma::uword j0, arma::uword j1) {
    for (arma::uword i = i0; i < i1; ++i)
        for (arma::uword j = j0; j < j1; ++j) dst[j + i * cols] = src[i + j * rows];
}

#if defined(__x86_64__)
// Square blocks transposed in registers: 2 x 2 on the baseline's 128-bit
// registers, 4 x 4 on 256-bit ones. Elements are moved as 64-bit lanes, never
// interpreted: the same code serves doubles and 64-bit integers, and NaN
// payloads survive. (The vector loads and stores may alias any type.)
struct TwoByTwo {
    static constexpr arma::uword kSide = 2;
    static void block(const double* s, arma::uword rows, double* d, arma::uword cols) {
        const __m128d a = _mm_loadu_pd(s), b = _mm_loadu_pd(s + rows);
        _mm_storeu_pd(d, _mm_unpacklo_pd(a, b));
        _mm_storeu_pd(d + cols, _mm_unpackhi_pd(a, b));
    }
};

struct FourByFour {
    static constexpr arma::uword kSide = 4;
    __attribute__((target("avx"))) static void block(const double* s, arma::uword rows, double* d, arma::uword cols) {
        const __m256d r0 = _mm256_loadu_pd(s), r1 = _mm256_loadu_pd(s + rows);
        const __m256d r2 = _mm256_loadu_pd(s + 2 * rows), r3 = _mm256_loadu_pd(s + 3 * rows);
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
        const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        _mm256_storeu_pd(d, _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(d + cols, _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(d + 2 * cols, _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(d + 3 * cols, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
};

template <class Block, typename T>
__attribute__((always_inline)) inline void transpose_tiles(const T* src, arma::uword rows, arma::uword cols, T* dst) {
    constexpr arma::uword b = Block::kSide;
    for (arma::uword j0 = 0; j0 < cols; j0 += kTileCols) {
        const arma::uword j1 = std::min(cols, j0 + kTileCols);
        for (arma::uword i0 = 0; i0 < rows; i0 += kTileRows) {
            const arma::uword i1 = std::min(rows, i0 + kTileRows);
            arma::uword i = i0;
            for (; i + b <= i1; i += b) {
                arma::uword j = j0;
                for (; j + b <= j1; j += b)
                    Block::block(reinterpret_cast<const double*>(src + i + j * rows), rows,
                                 reinterpret_cast<double*>(dst + j + i * cols), cols);
                transpose_edge(src, rows, cols, dst, i, i + b, j, j1);
            }
            transpose_edge(src, rows, cols, dst, i, i1, j0, j1);
        }
    }
}

template <typename T>
void transpose_lanes(const T* src, arma::uword rows, arma::uword cols, T* dst) {
    static_assert(sizeof(T) == sizeof(double), "moved as 64-bit lanes");
    cpu::dispatch([&] { transpose_tiles<FourByFour>(src, rows, cols, dst); },
                  [&] { transpose_tiles<TwoByTwo>(src, rows, cols, dst); });
}
#else
template <typename T>
void transpose_lanes(const T* src, arma::uword rows, arma::uword cols, T* dst) {
    for (arma::uword j0 = 0; j0 < cols; j0 += kTileCols)
        for (arma::uword i0 = 0; i0 < rows; i0 += kTileRows)
            transpose_edge(src, rows, cols, dst, i0, std::min(rows, i0 + kTileRows), j0,
                           std::min(cols, j0 + kTileCols));
}
#endif

}  // namespace

void* allocate_buffer(std::size_t bytes) {
    if (bytes > SIZE_MAX - 2 * sizeof(Header)) throw std::bad_alloc();
    // malloc, as NumPy does: a large block comes from its own mapping, and
    // a block of a size freed before may come back without new page faults.
    const std::size_t need = std::max<std::size_t>(bytes, 1) + 2 * sizeof(Header);  // room to align to 64
    void* base = std::malloc(need);
    if (base == nullptr) throw std::bad_alloc();
    const std::uintptr_t at = round_up(reinterpret_cast<std::uintptr_t>(base), alignof(Header));
    Header* h = reinterpret_cast<Header*>(at);
    h->base = base;
    advise_huge_pages(h + 1, bytes);
    return h + 1;
}

void free_buffer(void* p) noexcept {
    if (p != nullptr) std::free((static_cast<Header*>(p) - 1)->base);
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
    if (p == nullptr || bytes < kLargeBufferBytes) return;
    const std::uintptr_t start = round_up(reinterpret_cast<std::uintptr_t>(p), kHugePage);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) / kHugePage * kHugePage;
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void transpose_into(const double* src, arma::uword rows, arma::uword cols, double* dst) {
    transpose_lanes(src, rows, cols, dst);
}

void transpose_into(const std::int64_t* src, arma::uword rows, arma::uword cols, std::int64_t* dst) {
    transpose_lanes(src, rows, cols, dst);
}

}  // namespace tolva
