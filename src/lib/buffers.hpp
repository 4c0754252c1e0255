// Large buffers: memory for big results, and the copy between the two
// orders in which a matrix can lie in memory.
//
// Huge pages. The first touch of fresh memory costs a page fault that zeroes
// the page. With 4 KiB pages a 480 MB result takes some 117,000 faults (about
// 2 s on a virtual machine); with 2 MiB transparent huge pages it takes 230
// (about 150 ms). Where the kernel grants huge pages only on request (the
// usual "madvise" setting), plain malloc never gets them; NumPy asks for them
// on its large arrays, and the helpers below ask for them on ours.
//
// Transposition. A C-ordered r x c array is, read in column-major order, the
// c x r matrix of its transpose. Where a result must be laid out the other way
// round, transpose_into copies it tile by tile, so that both the reads and
// the writes stay within a few cache lines and pages at a time.
#pragma once

#include <armadillo>
#include <cstddef>
#include <cstdint>

namespace tolva {

// Buffers of at least this size are advised for huge pages (NumPy's own
// threshold).
constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Uninitialised memory for `bytes` bytes (at least one), aligned to 64
// bytes and, from kLargeBufferBytes up, advised for huge pages;
// std::bad_alloc when it cannot be had.
void* allocate_buffer(std::size_t bytes);

// Frees memory from allocate_buffer; null is ignored.
void free_buffer(void* p) noexcept;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes), for
// memory allocated elsewhere (an Armadillo matrix) before its first touch.
// Does nothing below kLargeBufferBytes or where the kernel refuses.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// dst (cols x rows, column-major) = transpose of src (rows x cols,
// column-major): dst[j + i*cols] = src[i + j*rows]. The two must not overlap.
void transpose_into(const double* src, arma::uword rows, arma::uword cols, double* dst);
void transpose_into(const std::int64_t* src, arma::uword rows, arma::uword cols, std::int64_t* dst);

}  // namespace tolva
