#include "cpu.hpp"

#include <atomic>

#if !defined(TOLVA_FORCE_BASELINE)
#define TOLVA_FORCE_BASELINE 0
#endif

namespace tolva::cpu {

namespace {

// What the processor offers is found once per process (a function-local
// static is initialised once, also when threads ask together) and only read
// after; whether to use it may change once, to no, at force_baseline().
bool processor_is_wide() {
    static const bool wide = [] {
#if defined(__x86_64__) && defined(__GNUC__)
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
        return false;
#endif
    }();
    return wide;
}

std::atomic<bool> forced{TOLVA_FORCE_BASELINE != 0};

}  // namespace

bool wide() { return !forced.load(std::memory_order_relaxed) && processor_is_wide(); }
bool baseline_forced() { return forced.load(std::memory_order_relaxed); }
void force_baseline() { forced.store(true, std::memory_order_relaxed); }

}  // namespace tolva::cpu
