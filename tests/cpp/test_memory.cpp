/*
 * Tests the byte arithmetic and memory check used before large allocations. bytes_mul and
 * bytes_add saturate at the largest 64-bit value instead of wrapping. require_memory accepts any
 * need up to physical memory. Past it, it throws bad_alloc with a message naming the caller and
 * the sizes; at the maximum it throws AllocationTooLarge with its own message.
 */
#include "check.hpp"
#include "memory.hpp"

#include <cstdint>
#include <limits>
#include <new>
#include <string>

using tolva::detail::bytes_add;
using tolva::detail::bytes_mul;
using tolva::detail::physical_memory;
using tolva::detail::require_memory;

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

TEST_CASE("byte counts saturate instead of wrapping") {
    CHECK_EQ(bytes_mul(0, kMax), std::uint64_t{0});
    CHECK_EQ(bytes_mul(1u << 20, 1u << 20), std::uint64_t{1} << 40);
    // 2^32 * 2^32 = 2^64 would wrap to 0; the saturated result is kMax.
    CHECK_EQ(bytes_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
    // (kMax / 8 + 1) * 8 is exactly 2^64, one past the largest value.
    CHECK_EQ(bytes_mul(kMax / 8 + 1, 8), kMax);
    CHECK_EQ(bytes_add(kMax - 1, 1), kMax);
    CHECK_EQ(bytes_add(kMax - 1, 2), kMax);
    CHECK_EQ(bytes_add(40, 2), std::uint64_t{42});
}

TEST_CASE("a need beyond physical memory is refused as bad_alloc with a message") {
    const std::uint64_t have = physical_memory();
    CHECK(have > (std::uint64_t{1} << 26));  // any machine that builds this has 64 MB
    // The bound is inclusive: a need equal to physical memory passes.
    require_memory("f", have);               // exactly what the machine has: not refused here
    require_memory("f", 0);
    bool thrown = false;
    try {
        require_memory("connection_indices", have + 1);
    } catch (const std::bad_alloc& e) {
        thrown = true;
        const std::string what = e.what();
        CHECK(what.rfind("connection_indices: needs about ", 0) == 0);
        CHECK(what.find(" GB of memory, more than the ") != std::string::npos);
        CHECK(what.find(" GB this machine has") != std::string::npos);
    }
    CHECK(thrown);
    try {
        // kMax must throw AllocationTooLarge with the "needs more than" message; CHECK(false) runs
        // only if nothing is thrown.
        require_memory("g", kMax);
        CHECK(false);
    } catch (const tolva::AllocationTooLarge& e) {
        CHECK(std::string(e.what()).rfind("g: needs more than ", 0) == 0);
    }
}

TEST_CASE("a copied AllocationTooLarge keeps its message") {
    const tolva::AllocationTooLarge a("x: needs about 1.0 GB of memory");
    // The copy must carry its own message text, which stays readable through what() after the
    // copy.
    const tolva::AllocationTooLarge b = a;
    CHECK(std::string(b.what()) == "x: needs about 1.0 GB of memory");
}

CHECK_MAIN()
