#include "arrays.hpp"
#include "register.hpp"

namespace tolva::bindings {

void register_door(nb::module_ m) {
    (void)m;
}

}  // namespace tolva::bindings
