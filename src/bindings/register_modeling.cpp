/*
 * Binds the modeling statistics: column centering, per-dimension mean and outlier intervals, and a
 * two-group comparison. center_points writes into an output of its input's shape. mean_ci and
 * outlier_ci return whatever matrix the library builds, so their shapes are set there. group_stats
 * converts the library's GroupStats once, through to_python, and returns it as the
 * GroupStatsResult class registered just before it.
 */
#include <string>
#include <utility>

#include <nanobind/stl/string.h>

#include "arrays.hpp"
#include "modeling.hpp"
#include "register.hpp"

namespace tolva::bindings {

namespace {

// The arrays behind a GroupStatsResult. They are made once, when the result
// is built, so every property access hands out the same object and writes
// through it stay visible on the instance.
struct PyGroupStats {
    // Sample sizes, copied as plain ints; __repr__ prints them.
    int n1 = 0;
    int n2 = 0;
    // Held as Python objects rather than C++ vectors, so reading an attribute does no conversion.
    nb::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

// Per-dimension results become 1-D arrays through ndarray_from_vec; means, sds and medians, two
// rows by n_dims, go through ndarray_from_mat. The whole conversion cost falls on the group_stats
// call, not on attribute reads.
PyGroupStats to_python(const tolva::GroupStats& s) {
    PyGroupStats out;
    out.n1 = s.n1;
    out.n2 = s.n2;
    out.t = nb::cast(ndarray_from_vec(s.t));
    out.df = nb::cast(ndarray_from_vec(s.df));
    out.pvalue_t = nb::cast(ndarray_from_vec(s.pvalue_t));
    out.cohens_d = nb::cast(ndarray_from_vec(s.cohens_d));
    out.means = nb::cast(ndarray_from_mat(s.means));
    out.sds = nb::cast(ndarray_from_mat(s.sds));
    out.U = nb::cast(ndarray_from_vec(s.U));
    out.pvalue_u = nb::cast(ndarray_from_vec(s.pvalue_u));
    out.effect_r = nb::cast(ndarray_from_vec(s.effect_r));
    out.medians = nb::cast(ndarray_from_mat(s.medians));
    return out;
}

}  // namespace

void register_modeling(nb::module_ m) {
    m.def(
        "center_points",
        [](const Array2D& values) {
            // The output matches values' shape: a 10×3 input gives a 10×3 result, each column
            // shifted by its own mean.
            MatResult out(values.shape(0), values.shape(1));
            tolva::center_points(view(values), out.data());
            return out.release();
        },
        nb::arg("values"), "Subtract column means (center each column to zero).");

    m.def(
        "mean_ci",
        [](const Array2D& points, double conf_level) {
            // No output is preallocated here: the library returns the interval matrix, and it is
            // converted whole.
            return ndarray_from_mat(tolva::mean_ci(view(points), conf_level));
        },
        nb::arg("points"), nb::arg("conf_level") = 0.95,
        "t-based confidence interval for the mean of a group of MERIX unit points.\n"
        "\n"
        "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n"
        "where α = 1 - conf_level.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points     : ndarray (n_units × n_dims)  — one row per unit in the group\n"
        "conf_level : float  confidence level, e.g. 0.95 (default)\n"
        "\n"
        "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
        "When n_units == 1 the CI bounds are ±inf.");

    m.def(
        "outlier_ci",
        [](const Array2D& points, double iqr_factor) {
            // As with mean_ci the library builds the matrix; iqr_factor is passed as given, so a
            // factor of 3.0 with an IQR of 2.0 gives the fences [-6, 6].
            return ndarray_from_mat(tolva::outlier_ci(view(points), iqr_factor));
        },
        nb::arg("points"), nb::arg("iqr_factor") = 1.5,
        "Outlier interval based on IQR (Tukey fence) for a group of MERIX unit points.\n"
        "\n"
        "For each dimension d:\n"
        "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
        "  upper[d] = +iqr_factor * IQR(points[:, d])\n"
        "\n"
        "  oi = IQR(each dim) * iqr_factor\n"
        "  result = matrix([[−oi], [+oi]])\n"
        "\n"
        "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
        "identical to numpy's percentile(method='linear')).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points     : ndarray (n_units × n_dims)  — one row per unit\n"
        "iqr_factor : float  multiplier applied to IQR (default 1.5)\n"
        "\n"
        "Returns (n_dims × 2) array: columns are [lower, upper].\n"
        "All entries are NaN when n_units == 0.");

    // def_ro lets Python read but not rebind each field; the attribute names, U included, are the
    // Python spellings.
    nb::class_<PyGroupStats>(m, "GroupStatsResult",
                             "Two-group comparison statistics returned by group_stats().\n"
                             "\n"
                             "Attributes\n"
                             "----------\n"
                             "n1, n2       : int  — sample sizes\n"
                             "Parametric (Welch t-test):\n"
                             "  t          : ndarray (n_dims,)  — t-statistics\n"
                             "  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom\n"
                             "  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values\n"
                             "  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)\n"
                             "  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2\n"
                             "  sds        : ndarray (2 × n_dims)  — sample standard deviations\n"
                             "Non-parametric (Wilcoxon rank-sum):\n"
                             "  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)\n"
                             "  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)\n"
                             "  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)\n"
                             "  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2")
        .def_ro("n1", &PyGroupStats::n1)
        .def_ro("n2", &PyGroupStats::n2)
        .def_ro("t", &PyGroupStats::t)
        .def_ro("df", &PyGroupStats::df)
        .def_ro("pvalue_t", &PyGroupStats::pvalue_t)
        .def_ro("cohens_d", &PyGroupStats::cohens_d)
        .def_ro("means", &PyGroupStats::means)
        .def_ro("sds", &PyGroupStats::sds)
        .def_ro("U", &PyGroupStats::U)
        .def_ro("pvalue_u", &PyGroupStats::pvalue_u)
        .def_ro("effect_r", &PyGroupStats::effect_r)
        .def_ro("medians", &PyGroupStats::medians)
        .def("__repr__", [](const PyGroupStats& s) {
            // With n1 = 5 and n2 = 7 this gives <GroupStatsResult n1=5 n2=7>; the arrays are left
            // out.
            return "<GroupStatsResult n1=" + std::to_string(s.n1) + " n2=" + std::to_string(s.n2) + ">";
        });

    // The library result is converted at once, so the C++ GroupStats ends with this call and only
    // the Python arrays live on.
    m.def(
        "group_stats",
        [](const Array2D& g1, const Array2D& g2) { return to_python(tolva::group_stats(view(g1), view(g2))); },
        nb::arg("g1"), nb::arg("g2"),
        "Per-dimension two-group comparison statistics.\n"
        "\n"
        "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
        "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
        "for each dimension independently.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "g1 : ndarray (n1 × n_dims)  — unit points for group 1\n"
        "g2 : ndarray (n2 × n_dims)  — unit points for group 2\n"
        "\n"
        "Returns GroupStatsResult.\n"
        "\n"
        "Notes\n"
        "-----\n"
        "Parametric entries are NaN when n < 2 for either group.\n"
        "Wilcoxon p-values use the normal approximation (tie + continuity\n"
        "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).");
}

}  // namespace tolva::bindings
