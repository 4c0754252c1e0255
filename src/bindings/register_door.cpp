/*
 * Binds the two temporal smoothing passes over a block of connection counts. Each allocates an
 * output of block's shape and passes block, the settings and the segment ids to the library, which
 * writes into that output. It then returns the output via release(). An omitted segment_ids
 * arrives as an empty vector.
 */
#include <nanobind/stl/vector.h>

#include <vector>

#include "arrays.hpp"
#include "door.hpp"
#include "register.hpp"

namespace tolva::bindings {

void register_door(nb::module_ m) {
    m.def(
        "lookback_block",
        [](Array2D block, int lookback_size, bool aggregate_mean, bool weighting_linear,
           const std::vector<int>& segment_ids) {
            MatResult out(block.shape(0), block.shape(1));
            tolva::lookback_block(view(block), lookback_size, aggregate_mean, weighting_linear, segment_ids,
                                  out.data());
            return out.release();
        },
        nb::arg("block"), nb::arg("lookback_size") = 20, nb::arg("aggregate_mean") = false,
        nb::arg("weighting_linear") = false, nb::arg("segment_ids") = std::vector<int>{},
        "Apply sliding lookback window pool over a block of connection counts.");

    m.def(
        "ema_block",
        [](Array2D block, double alpha, const std::vector<int>& segment_ids) {
            MatResult out(block.shape(0), block.shape(1));
            // alpha defaults to 0.1 and reaches the library unchanged; this binding checks no
            // range.
            tolva::ema_block(view(block), alpha, segment_ids, out.data());
            return out.release();
        },
        nb::arg("block"), nb::arg("alpha") = 0.1, nb::arg("segment_ids") = std::vector<int>{},
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}

}  // namespace tolva::bindings
