// Memory a call will need, checked before anything large is allocated.
//
// Several results grow much faster than the arguments that ask for them: the
// connection list of n codes has n*(n-1)/2 entries, a sweep holds one entry per
// lag, and an array with no rows may still have a billion columns. On a machine
// without swap a large request is usually granted and the process is killed
// only when the memory is touched, so a failed allocation cannot be relied on
// to report it. Functions whose need is not bounded by the size of their
// arguments therefore add up the bytes they will hold at their peak (counting
// each result twice: it is copied once more when it leaves the library) and
// refuse up front when that exceeds the machine's physical memory, since such
// a call could never finish.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace tolva {

// A std::bad_alloc (MemoryError in Python) whose message names the function,
// the memory it needs and the memory the machine has.
class AllocationTooLarge : public std::bad_alloc {
public:
    explicit AllocationTooLarge(const std::string& message);
    const char* what() const noexcept override;

private:
    std::runtime_error message_;  // a reference-counted string: copies cannot throw
};

namespace detail {

// Byte counts in saturating arithmetic: a count that would wrap becomes
// UINT64_MAX, which no machine has, so it is refused rather than wrapped small.
std::uint64_t bytes_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t bytes_add(std::uint64_t a, std::uint64_t b);

// Physical memory of the machine in bytes; UINT64_MAX when it cannot be found
// out, so that nothing is refused on a guess.
std::uint64_t physical_memory();

// Throws AllocationTooLarge when `bytes` exceeds physical_memory().
void require_memory(const char* function, std::uint64_t bytes);

}  // namespace detail

}  // namespace tolva
