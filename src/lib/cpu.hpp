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
// Forcing the baseline. The library reads no environment. Built with
// TOLVA_FORCE_BASELINE defined (the CMake option of that name), wide() says
// no from the start and every kernel runs its baseline code, as on a
// processor without the extensions; force_baseline() does the same from the
// moment it is called, in the copy of the library that it is called in. The
// extension modules each link a copy of their own, so only the build option
// reaches both: the test command runs the Python suite once more against a
// build with it, and every C++ test once more with force_baseline(), so that
// the narrow paths are tested on machines that have the wide ones.
#pragma once

#include <utility>

namespace tolva::cpu {

// The processor runs AVX2 and popcnt (every processor with AVX2 has it), and
// the baseline is not forced.
bool wide();
// The baseline is forced, by the build or by force_baseline().
bool baseline_forced();
// From now on wide() says no (a kernel already running may finish on either
// code: the two give the same bits).
void force_baseline();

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
