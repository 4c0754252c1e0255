/*
 * Binds nesting_candidates and the result class it returns. The library computes co-occurrence
 * counts, candidate pairs, containment ratios and duplicate pairs. The binding turns the three
 * integer matrices into integer arrays and the ratios into a float array, and stores them in a
 * PyNestingCandidates. Each is exposed through a read-only property that returns the stored
 * object.
 */
#include <nanobind/stl/string.h>

#include <string>

#include "arrays.hpp"
#include "nesting.hpp"
#include "register.hpp"

namespace tolva::bindings {

namespace {

// The arrays behind a NestingCandidatesResult. Each property hands out the
// stored object itself, so a caller's edits stay visible on the instance.
struct PyNestingCandidates {
    // n_codes × n_codes; its diagonal holds each code's own line count, the divisor of
    // containment.
    nb::object cooccurrence;
    nb::object pairs;
    nb::object containment;
    nb::object duplicates;
};

}  // namespace

void register_nesting(nb::module_ m) {
    // Each property is a getter over a stored object; with no setter, assigning to one raises
    // AttributeError.
    nb::class_<PyNestingCandidates>(
        m, "NestingCandidatesResult",
        "Nested-code candidates returned by nesting_candidates().\n"
        "\n"
        "Attributes\n"
        "----------\n"
        "cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,\n"
        "               (i, j) = lines with both\n"
        "pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent\n"
        "containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
        "duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested")
        // Named so that Python's own messages (assigning to a property without
        // a setter) say which property was meant.
        .def_prop_ro(
            "cooccurrence", [](const PyNestingCandidates& r) { return r.cooccurrence; }, nb::name("cooccurrence"))
        .def_prop_ro(
            "pairs", [](const PyNestingCandidates& r) { return r.pairs; }, nb::name("pairs"))
        .def_prop_ro(
            "containment", [](const PyNestingCandidates& r) { return r.containment; }, nb::name("containment"))
        .def_prop_ro(
            "duplicates", [](const PyNestingCandidates& r) { return r.duplicates; }, nb::name("duplicates"))
        .def("__repr__", [](const PyNestingCandidates& r) {
            // nb::len of a 2-D array is its row count, so three pairs and no duplicates print as
            // <NestingCandidatesResult pairs=3 duplicates=0>.
            return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(r.pairs)) +
                   " duplicates=" + std::to_string(nb::len(r.duplicates)) + ">";
        });

    m.def(
        "nesting_candidates",
        [](Array2D codes, double threshold, int min_rows) {
            // threshold and min_rows go to the library unchecked. The braces below fill fields in
            // declaration order (cooccurrence, pairs, containment, duplicates), so reordering the
            // struct's fields would silently swap the arrays.
            NestingCandidates found = tolva::nesting_candidates(view(codes), threshold, min_rows);
            return PyNestingCandidates{
                nb::cast(int_ndarray_from_mat(found.cooccurrence)), nb::cast(int_ndarray_from_mat(found.pairs)),
                nb::cast(ndarray_from_vec(found.containment)), nb::cast(int_ndarray_from_mat(found.duplicates))};
        },
        nb::arg("codes"), nb::arg("threshold") = 0.95, nb::arg("min_rows") = 5,
        "Pairs of codes where one is (nearly) always coded with another.\n"
        "\n"
        "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
        "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
        "at least `threshold` of them also carry the parent, and the parent occurs\n"
        "on more lines than the two share. Codes with identical presence are\n"
        "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
        "signal is shared by every model; codebook and name signals are the caller's.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "codes     : ndarray (lines × codes)  — 0/1 or counts\n"
        "threshold : float in (0, 1], default 0.95\n"
        "min_rows  : int, default 5\n"
        "\n"
        "Returns NestingCandidatesResult.");
}

}  // namespace tolva::bindings
