#include "cpu.hpp"

#include <cstdlib>
#include <cstring>

namespace tolva::cpu {

namespace {

bool read_baseline() {
    const char* value = std::getenv("TOLVA_BASELINE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Each answer is found once per process (a function-local static is
// initialised once, also when threads ask together) and only read after.
struct Features {
    bool baseline, wide;
};

const Features& features() {
    static const Features f = [] {
        Features x{read_baseline(), false};
#if defined(__x86_64__) && defined(__GNUC__)
        __builtin_cpu_init();
        x.wide = !x.baseline && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif
        return x;
    }();
    return f;
}

}  // namespace

bool wide() { return features().wide; }
bool baseline_forced() { return features().baseline; }

}  // namespace tolva::cpu
