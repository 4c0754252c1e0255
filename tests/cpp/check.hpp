// A minimal test harness: each test_*.cpp is one executable registered with
// CTest; it runs its cases, reports every failed check and exits non-zero if
// any failed. Run with the argument --baseline (CTest's <name>_baseline), it
// first forces the library's baseline code (cpu.hpp), so that the narrow paths
// are tested on a machine that has the wide ones.
#pragma once

#include "cpu.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace check {

// A named test body; run_all runs the bodies in the order they were registered.
struct Case {
    const char* name;
    std::function<void()> body;
};

// A function-local static is constructed on first use, so the list exists before any Register
// object at namespace scope adds to it.
inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}
// Counts failed checks, not failed cases; run_all compares the count before and after each body to
// decide that case's verdict.
inline int& failures() {
    static int n = 0;
    return n;
}

// TEST_CASE defines one of these at namespace scope, so every case is registered during static
// initialization, before main runs.
struct Register {
    Register(const char* name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

// Exceptions also land here, with the case name passed as the file and 0 as the line.
inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

// NaN matches only NaN, and an infinity only the same infinity. Otherwise the tolerance is
// relative to b alone, so argument order matters: near(9, 10, 0.1, 0) holds (1 <= 1), but near(10,
// 9, 0.1, 0) fails (1 > 0.9).
inline bool near(double a, double b, double rtol, double atol) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (std::isinf(a) || std::isinf(b)) return a == b;
    return std::fabs(a - b) <= atol + rtol * std::fabs(b);
}

inline int run_all() {
    for (const Case& c : cases()) {
        const int before = failures();
        try {
            // A std::exception counts as one failure and ends only this case; the remaining cases
            // still run. Anything not derived from std::exception is not caught here.
            c.body();
        } catch (const std::exception& e) {
            fail(c.name, 0, std::string("unexpected exception: ") + e.what());
        }
        // A case prints ok only if it added no failures to the count.
        std::printf("%s %s\n", failures() == before ? "ok  " : "FAIL", c.name);
    }
    std::printf("%zu cases, %d failed checks\n", cases().size(), failures());
    // A file whose cases were lost (a macro that registers nothing) must not
    // pass as a file whose cases all passed.
    if (cases().empty()) std::fprintf(stderr, "no test cases were registered\n");
    // Exit status 1 on any failed check, or when nothing was registered.
    return failures() == 0 && !cases().empty() ? 0 : 1;
}

// Whether the arguments ask for the baseline, which is then forced.
inline bool baseline_argument(int argc, char** argv) {
    // Every argument is scanned for the flag. CHECK_MAIN calls this before run_all, so the
    // baseline is in force before any case runs.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--baseline") == 0) {
            tolva::cpu::force_baseline();
            return true;
        }
    }
    return false;
}

}  // namespace check

// The two-level paste lets __LINE__ expand to its number before ## joins it to the prefix.
#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// __LINE__ makes the function and registrar names unique, so two TEST_CASEs on one line would
// clash. The last declaration takes the braces written after the macro as its body.
#define TEST_CASE(name)                                                                             \
    static void CHECK_CAT(check_case_, __LINE__)();                                                 \
    static check::Register CHECK_CAT(check_reg_, __LINE__)(name, CHECK_CAT(check_case_, __LINE__)); \
    static void CHECK_CAT(check_case_, __LINE__)()

// do/while(0) makes the macro a single statement, so it can follow an unbraced if.
#define CHECK(cond)                                          \
    do {                                                     \
        if (!(cond)) check::fail(__FILE__, __LINE__, #cond); \
    } while (0)
// On failure both operands are evaluated again for the message, so they should have no side
// effects and must be types std::to_string accepts.
#define CHECK_EQ(a, b)                                                                                          \
    do {                                                                                                        \
        if (!((a) == (b)))                                                                                      \
            check::fail(__FILE__, __LINE__,                                                                     \
                        std::string(#a " == " #b " (") + std::to_string(a) + " vs " + std::to_string(b) + ")"); \
    } while (0)
// b is the reference value: the relative tolerance scales with |b| (see near).
#define CHECK_NEAR(a, b, rtol, atol)                                                                           \
    do {                                                                                                       \
        if (!check::near((a), (b), (rtol), (atol)))                                                            \
            check::fail(__FILE__, __LINE__,                                                                    \
                        std::string(#a " ~ " #b " (") + std::to_string(a) + " vs " + std::to_string(b) + ")"); \
    } while (0)
// Checks that stmt throws exactly type E with message msg.
#define CHECK_THROWS_MSG(E, msg, stmt)                                                 \
    do {                                                                               \
        bool thrown_ = false;                                                          \
        try {                                                                          \
            stmt;                                                                      \
        } catch (const E& e_) {                                                        \
            thrown_ = true;                                                            \
            if (std::string(e_.what()) != std::string(msg))                            \
                check::fail(__FILE__, __LINE__, std::string("message: ") + e_.what()); \
        } catch (...) {                                                                \
            check::fail(__FILE__, __LINE__, "wrong exception type from " #stmt);       \
            thrown_ = true;                                                            \
        }                                                                              \
        if (!thrown_) check::fail(__FILE__, __LINE__, "no exception from " #stmt);     \
    } while (0)

// The result of baseline_argument is discarded; the flag only changes which code paths the cases
// run.
#define CHECK_MAIN()                          \
    int main(int argc, char** argv) {         \
        check::baseline_argument(argc, argv); \
        return check::run_all();              \
    }
