#include "adjacency.hpp"
#include "arrays.hpp"
#include "register.hpp"

namespace tolva::bindings {

void register_adjacency(nb::module_ m) {
    m.def("choose_two", &tolva::choose_two, nb::arg("n"),
          "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

    m.def("n_connections", &tolva::n_connections, nb::arg("n"), nb::arg("diagonal") = false,
          "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");

    m.def(
        "connection_indices",
        [](int len, int row, bool diagonal) {
            return int_ndarray_from_mat(tolva::connection_indices(len, row, diagonal));
        },
        nb::arg("len"), nb::arg("row") = -1, nb::arg("diagonal") = false,
        "Upper-triangle index pairs for an len×len matrix.\n"
        "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
        "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...");
}

}  // namespace tolva::bindings
