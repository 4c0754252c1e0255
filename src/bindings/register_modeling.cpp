#include "arrays.hpp"
#include "register.hpp"

namespace tolva::bindings {

void register_modeling(nb::module_ m) {
    (void)m;
}

}  // namespace tolva::bindings
