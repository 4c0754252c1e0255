// One registration function per submodule of _tolva, each in its own
// register_<submodule>.cpp: a submodule's whole Python face is in one file.
#pragma once

#include <nanobind/nanobind.h>

namespace tolva::bindings {

namespace nb = nanobind;

void register_adjacency(nb::module_ m);
void register_normalization(nb::module_ m);
void register_modeling(nb::module_ m);
void register_door(nb::module_ m);
void register_trajectory(nb::module_ m);
void register_nesting(nb::module_ m);

}  // namespace tolva::bindings
