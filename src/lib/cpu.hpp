// Where the processor's wider registers are used, and how to turn them off.
//
// The library is built for the baseline x86-64 (SSE2). Kernels that gain from
// wider registers are written once and compiled once more for AVX2 by
// run_wide(): the copy is the same source with everything it calls inlined
// (flatten), so it performs the same operations in the same order, a lane
// for each element; no code here is built with contraction into fused
// multiply-adds or with fast-math, so every lane rounds as the scalar code
// does and both copies give the same bits. dispatch() picks the copy once per
// call from wide().
//
// TOLVA_BASELINE: when this environment variable is set to anything but ""
// or "0" at the first call of the process, wide() and the other checks say no
// and every kernel runs its baseline code, as on a processor without the
// extensions. The test command runs the whole suite once more that way, so
// that the narrow paths are tested on machines that have the wide ones.
#pragma once

#include <utility>

namespace tolva::cpu {

// The processor runs AVX2 and popcnt (every processor with AVX2 has it), and
// the baseline is not forced.
bool wide();
// TOLVA_BASELINE was set when the library first looked.
bool baseline_forced();

#if defined(__x86_64__) && defined(__GNUC__)
#define TOLVA_WIDE_TARGET 1
// f() compiled for AVX2 and popcnt, with everything it calls inlined into that copy.
template <class F>
__attribute__((target("avx2,popcnt"), flatten)) auto run_wide(F& f) -> decltype(f()) {
    return f();
}
#endif

// f() from the AVX2 copy where wide(), else from the baseline one.
template <class F>
auto dispatch(F&& f) -> decltype(f()) {
#if defined(TOLVA_WIDE_TARGET)
    if (wide()) return run_wide(f);
#endif
    return f();
}

// The same with a separate baseline: wide_f() from the AVX2 copy where wide(),
// else base_f(), for kernels whose two copies are one template instantiated
// for two register widths.
template <class W, class B>
auto dispatch(W&& wide_f, B&& base_f) -> decltype(base_f()) {
#if defined(TOLVA_WIDE_TARGET)
    if (wide()) return run_wide(wide_f);
#else
    (void)wide_f;
#endif
    return base_f();
}

}  // namespace tolva::cpu
