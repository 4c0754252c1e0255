// The table of contents of the Python API: the module docstring and the six
// submodules, in order, each filled by its registration function.
#include "register.hpp"

namespace tb = tolva::bindings;

NB_MODULE(_tolva, m) {
    m.doc() = "tolva — Python bindings for libtolva numerics";
    tb::register_adjacency(
        m.def_submodule("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers"));
    tb::register_normalization(m.def_submodule("normalization", "Row-wise L2 normalization"));
    tb::register_modeling(m.def_submodule("modeling", "Centering, confidence intervals and two-group statistics"));
    tb::register_door(m.def_submodule("door", "Door temporal pooling and EMA smoothing"));
    tb::register_trajectory(
        m.def_submodule("trajectory", "Parametric curve fitting, derivatives, distance, and following"));
    tb::register_nesting(
        m.def_submodule("nesting", "Nested-code candidates: which codes are coded on lines that also carry another"));
}
