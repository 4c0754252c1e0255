/*
 * Binds libtolva's adjacency helpers into the adjacency submodule. Each array-returning function
 * first calls the library's matching _size function, which checks the arguments and the memory
 * needed and gives the output length. It then allocates that result, lets the library fill it
 * through a raw pointer, and returns it via release(). connection_names instead gets one packed
 * text with end offsets and builds the list of str here.
 */
#include "adjacency.hpp"
#include "arrays.hpp"
#include "register.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <string>
#include <vector>

namespace tolva::bindings {

namespace {

// A list of str, one per label, made straight from the packed text (the
// labels are valid UTF-8: they are joined from Python strs). Plain ASCII, the
// usual case, is copied into each str without decoding.
nb::typed<nb::list, nb::str> str_list(const tolva::ConnectionNames& names) {
    const std::size_t k = names.ends.size();
    // The list starts with k empty slots and is owned by out at once, so a throw below frees it
    // along with the strs already placed; CPython's list deallocation skips slots still empty.
    nb::typed<nb::list, nb::str> out = nb::steal<nb::typed<nb::list, nb::str>>(PyList_New(static_cast<Py_ssize_t>(k)));
    if (!out.is_valid()) throw nb::python_error();
    std::size_t start = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const char* label = names.text.data() + start;
        // Label i runs from the previous end to ends[i]: for 'X & Y' and 'X & Z' the text is 'X &
        // YX & Z', ends are [5, 10], and label 1 is text[5, 10).
        const Py_ssize_t len = static_cast<Py_ssize_t>(names.ends[i] - start);
        PyObject* str;
        if (names.ascii) {
            // Maximum character 127 asks for a one-byte str whose data start unset; memcpy fills
            // exactly len bytes, and only if the allocation succeeded.
            str = PyUnicode_New(len, 127);
            if (str != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(str), label, static_cast<std::size_t>(len));
        } else {
            // A null error handler means strict decoding, so bytes that are not UTF-8 raise,
            // caught just below.
            str = PyUnicode_DecodeUTF8(label, len, nullptr);
        }
        if (str == nullptr) throw nb::python_error();
        // SET_ITEM takes over the new reference, so str is not released here; it only suits empty
        // slots of a fresh list.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), str);
        start = names.ends[i];
    }
    return out;
}

}  // namespace

void register_adjacency(nb::module_ m) {
    m.def("choose_two", &tolva::choose_two, nb::arg("n"),
          "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

    // With diagonal the count is n*(n+1)/2 (n = 4 gives 10, not 6); a count past a 32-bit int
    // raises instead of wrapping.
    m.def("n_connections", &tolva::n_connections, nb::arg("n"), nb::arg("diagonal") = false,
          "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");

    m.def(
        "connection_indices",
        [](int len, int row, bool diagonal) {
            // The size call rejects a negative len or a row outside -1..1 before anything is
            // allocated. For len = 3 the pairs are rows [0, 0, 1] over columns [1, 2, 2], written
            // as two runs of k.
            IntMatResult out(row == -1 ? 2 : 1, tolva::connection_indices_size(len, row, diagonal));
            tolva::connection_indices(len, row, diagonal, out.data());
            return out.release();
        },
        nb::arg("len"), nb::arg("row") = -1, nb::arg("diagonal") = false,
        "Upper-triangle index pairs for an len×len matrix.\n"
        "row=-1: 2×k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
        "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...");

    m.def(
        "code_connections",
        [](const Array1D& v) {
            // For v = [2, 3, 5] the output is [6, 10, 15]: pairs (0,1), (0,2), (1,2), column by
            // column.
            VecResult out(tolva::code_connections_size(v.shape(0)));
            tolva::code_connections(view(v), out.data());
            return out.release();
        },
        nb::arg("v"), "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

    m.def(
        "fold_directed_network",
        [](const Array1D& v, bool diagonal) {
            // v is read as a column-major n×n matrix, n the nearest integer to sqrt(len), padded
            // with zeros; v = [1, 2, 3, 4] gives [5], or [1, 5, 4] with diagonal.
            VecResult out(tolva::fold_directed_network_size(v.shape(0), diagonal));
            tolva::fold_directed_network(view(v), diagonal, out.data());
            return out.release();
        },
        nb::arg("v"), nb::arg("diagonal") = false,
        "Fold a directed n*n flat vector to upper-triangle by summing A→B + B→A.\n"
        "diagonal=True keeps each self-connection (A→A) once: A & A, A & B, B & B, ...");

    m.def(
        "network_to_vector",
        [](const Array2D& x, bool full, bool diagonal) {
            VecResult out(tolva::network_to_vector_size(x.shape(0), x.shape(1), full, diagonal));
            tolva::network_to_vector(view(x), full, diagonal, out.data());
            return out.release();
        },
        nb::arg("x"), nb::arg("full") = true, nb::arg("diagonal") = false,
        "Flatten an adjacency matrix to a vector.\n"
        "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A");

    m.def(
        "connection_names",
        [](const std::vector<std::string>& v, bool diagonal) { return str_list(tolva::connection_names(v, diagonal)); },
        nb::arg("v"), nb::arg("diagonal") = false,
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

}  // namespace tolva::bindings
