/*
 * Binds two row-norm rescalings of a matrix; each allocates an output of the input's shape and
 * lets the library fill it. Inside each lambda, m is the input array, shadowing the module
 * parameter.
 */
#include "arrays.hpp"
#include "normalization.hpp"
#include "register.hpp"

namespace tolva::bindings {

void register_normalization(nb::module_ m) {
    m.def(
        "normalize_networks",
        [](const Array2D& m) {
            MatResult out(m.shape(0), m.shape(1));
            tolva::normalize_networks(view(m), out.data());
            return out.release();
        },
        nb::arg("m"),
        "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged.");

    m.def(
        "scale_networks",
        [](const Array2D& m) {
            // Rows with norms 3 and 5 are both divided by 5.
            MatResult out(m.shape(0), m.shape(1));
            tolva::scale_networks(view(m), out.data());
            return out.release();
        },
        nb::arg("m"), "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}

}  // namespace tolva::bindings
