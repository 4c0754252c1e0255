#include "memory.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

namespace tolva {

AllocationTooLarge::AllocationTooLarge(const std::string& message) : message_(message) {}

const char* AllocationTooLarge::what() const noexcept { return message_.what(); }

namespace detail {

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

std::uint64_t bytes_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kUnbounded / a) return kUnbounded;
    return a * b;
}

std::uint64_t bytes_add(std::uint64_t a, std::uint64_t b) { return b > kUnbounded - a ? kUnbounded : a + b; }

std::uint64_t physical_memory() {
    // Asked on every check (one system call) rather than cached, so that the
    // library keeps no state.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kUnbounded;
    return bytes_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

// Requests up to this size are granted without asking the system: no machine
// that runs the library has less, and the question is a system call, which
// the many small calls of a batch would otherwise pay each time.
constexpr std::uint64_t kAlwaysGranted = std::uint64_t{64} << 20;

void require_memory(const char* function, std::uint64_t bytes) {
    if (bytes <= kAlwaysGranted) return;
    const std::uint64_t available = physical_memory();
    if (bytes <= available) return;
    const std::string need = bytes == kUnbounded ? "more than " + gigabytes(bytes) : "about " + gigabytes(bytes);
    throw AllocationTooLarge(std::string(function) + ": needs " + need + " of memory, more than the " +
                             gigabytes(available) + " this machine has");
}

}  // namespace detail

}  // namespace tolva
