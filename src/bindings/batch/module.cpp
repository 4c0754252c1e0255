// tolva._batch: the batched kernels of batch_*.hpp, one call over many units
// or pairs, for the analysis steps of the tolva package. Arrays cross the
// boundary as in _tolva (arrays.hpp): float64 arguments are read in place in
// any layout, integer ones (offsets, pairs) as C-ordered int64, and every
// result is a fresh array the library writes into.
//
// Unlike _tolva's, these calls release the interpreter lock for the library's
// work, so that the parts of a table worked on by threads of one process
// compute at once. The arguments stay alive for the call (the casters hold
// them); the tolva package never writes an array while a call reads it.
#include "arrays.hpp"
#include "batch_distances.hpp"
#include "batch_states.hpp"
#include "batch_sweeps.hpp"
#include "batch_trajectories.hpp"
#include "batch_welch.hpp"
#include "batch_windows.hpp"
#include "cpu.hpp"
#include "csv_text.hpp"
#include "dist_dist_correlation.hpp"
#include "door.hpp"
#include "lead_test.hpp"
#include "nesting.hpp"
#include "normalization.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
namespace tb = tolva::bindings;

namespace {

using IntVec = nb::ndarray<const std::int64_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using ConstMatrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using Int32Vec = nb::ndarray<const std::int32_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using ByteVec = nb::ndarray<const std::uint8_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using IntPairs = nb::ndarray<const std::int64_t, nb::shape<-1, 2>, nb::c_contig, nb::device::cpu>;
using IntSquare = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// offsets of n_units + 1 values: n_units.
arma::uword units_of(const IntVec& offsets) {
    // An empty offsets array would make shape(0) - 1 wrap around, so it is rejected. One value (0)
    // means zero units, and [0, 3, 5] means two units: rows 0..2 and rows 3..4.
    if (offsets.shape(0) == 0) throw std::invalid_argument("offsets must hold at least one value (0)");
    return offsets.shape(0) - 1;
}

// Only pointers and views are bundled, not copies: they stay valid while the casters hold the
// argument arrays, which is the whole call.
tolva::batch::CurvesIn curves_of(const tb::Array2D& coeffs_x, const tb::Array2D& coeffs_y, const IntVec& degree) {
    return {tb::view(coeffs_x), tb::view(coeffs_y), degree.data(), degree.shape(0)};
}

}  // namespace

NB_MODULE(_batch, m) {
    m.doc() =
        "tolva._batch — one call over many units or pairs: window products, unit networks, unit states, trajectory "
        "fits, lag sweeps, curve distances, window sums, normalised networks, the distance-distance correlation, "
        "code co-occurrence, CSV rows, the lead test";

    // Each binding follows the same order. The Result objects are made while the lock is held,
    // because they create capsules, which are Python objects. The lock is released only around the
    // library call. It is taken back before release() builds the NumPy arrays.
    m.def(
        "window_connections",
        [](const tb::Array2D& x, const tb::Array2D& w, bool weighted) {
            const std::size_t n = x.shape(1);
            // One column per code pair a < b, n(n-1)/2 of them, e.g. 4 codes give 6 columns. The n
            // > 0 test keeps n - 1 from wrapping for zero codes, and one code gives zero columns.
            tb::MatResult out(x.shape(0), n * (n > 0 ? n - 1 : 0) / 2);
            {
                // Nothing inside this scope may touch Python objects. If the library throws, the
                // guard takes the lock back as the scope unwinds, and out's capsule then frees the
                // buffer.
                nb::gil_scoped_release unlocked;
                tolva::batch::window_connections(tb::view(x), tb::view(w), weighted, out.data());
            }
            return out.release();
        },
        nb::sig("def window_connections(x: numpy.typing.ArrayLike, w: numpy.typing.ArrayLike, weighted: bool) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        nb::arg("x"), nb::arg("w"), nb::arg("weighted"),
        "Connections c(a, b) = x[a] w[b] + x[b] w[a] - x[a] x[b] of every row (lines x codes), codes a < b in "
        "upper-triangle order; min(1, c) unless weighted.");

    m.def(
        "unit_networks",
        [](const tb::Array2D& x, const tb::Array2D& w, const IntVec& offsets, bool weighted) {
            // The offsets check runs before any output is allocated, so bad offsets raise before a
            // buffer is made.
            const arma::uword n_units = units_of(offsets);
            const std::size_t n = x.shape(1);
            tb::MatResult out(n_units, n * (n > 0 ? n - 1 : 0) / 2);
            {
                nb::gil_scoped_release unlocked;
                tolva::batch::unit_networks(tb::view(x), tb::view(w), offsets.data(), n_units, weighted, out.data());
            }
            return out.release();
        },
        nb::sig("def unit_networks(x: numpy.typing.ArrayLike, w: numpy.typing.ArrayLike, offsets: "
                "numpy.typing.ArrayLike, weighted: bool) -> numpy.typing.NDArray[numpy.float64]"),
        nb::arg("x"), nb::arg("w"), nb::arg("offsets"), nb::arg("weighted"),
        "Every unit's network: the sum of the window_connections of its rows (offsets[u] ... offsets[u+1]-1) of x "
        "and w, added row after row in order without forming the rows x connections array. Units x connections; "
        "zeros for a unit without rows.");

    m.def(
        "unit_states",
        [](const tb::Array2D& connections, const IntVec& offsets, double alpha, const tb::Array1D& column_means,
           const tb::Array2D& axes) {
            // One row per row of connections and two columns, the state's coordinates in the
            // plane.
            tb::MatResult out(connections.shape(0), 2);
            {
                nb::gil_scoped_release unlocked;
                // Here units_of runs after the lock is released. A throw from it takes the lock
                // back on unwind, and the result buffer is freed with out.
                tolva::batch::unit_states(tb::view(connections), offsets.data(), units_of(offsets), alpha,
                                          tb::view(column_means), tb::view(axes), out.data());
            }
            return out.release();
        },
        nb::sig("def unit_states(connections: numpy.typing.ArrayLike, offsets: numpy.typing.ArrayLike, alpha: float, "
                "column_means: numpy.typing.ArrayLike, axes: numpy.typing.ArrayLike) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        nb::arg("connections"), nb::arg("offsets"), nb::arg("alpha"), nb::arg("column_means"), nb::arg("axes"),
        "Every row's state in the plane: ema_block of its unit's rows (offsets[u] ... offsets[u+1]-1) with weight "
        "alpha, normalize_networks of each state, minus column_means, times axes (connections x 2), summed over the "
        "connections in order. Rows x 2; NaN for a state of zeros and for rows outside every unit.");

    m.def(
        "window_states",
        [](const tb::Array2D& x, const tb::Array2D& w, const IntVec& offsets, bool weighted, double alpha,
           const tb::Array1D& column_means, const tb::Array2D& axes) {
            // One state per line of x, not per unit, so rows outside every unit still get a row of
            // output.
            tb::MatResult out(x.shape(0), 2);
            {
                nb::gil_scoped_release unlocked;
                tolva::batch::window_states(tb::view(x), tb::view(w), offsets.data(), units_of(offsets), weighted,
                                            alpha, tb::view(column_means), tb::view(axes), out.data());
            }
            return out.release();
        },
        nb::sig("def window_states(x: numpy.typing.ArrayLike, w: numpy.typing.ArrayLike, offsets: "
                "numpy.typing.ArrayLike, weighted: bool, alpha: float, column_means: numpy.typing.ArrayLike, axes: "
                "numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
        nb::arg("x"), nb::arg("w"), nb::arg("offsets"), nb::arg("weighted"), nb::arg("alpha"), nb::arg("column_means"),
        nb::arg("axes"),
        "unit_states of window_connections(x, w, weighted), with each block of rows of connections formed where the "
        "smoothing reads it: no rows x connections array is made. The same bits up to 1,024 connections; above, "
        "each line adds only the connections it makes (equal to rounding), the work growing with those, not with "
        "every connection.");

    m.def(
        "fit_trajectories",
        [](const tb::Array2D& points, const tb::Array1D& t, const IntVec& offsets, int max_degree, int min_points,
           std::size_t samples) {
            const arma::uword n_units = units_of(offsets);
            // Room for max_degree + 1 coefficients per unit, e.g. 3 gives 4 columns. A max_degree
            // of 0 or below still gives one column.
            const std::size_t p = max_degree >= 1 ? static_cast<std::size_t>(max_degree) + 1 : 1;
            tb::IntMatResult degree(n_units, 1);
            tb::MatResult cx(n_units, p), cy(n_units, p), cv(n_units, 1), aic(n_units, 1);
            // With samples of 0 these are n_units x 0 arrays, but each still has its own buffer
            // because allocate_owned keeps at least one element.
            tb::MatResult speed(n_units, samples), curvature(n_units, samples);
            {
                nb::gil_scoped_release unlocked;
                // The output pointers are matched to the library's result record by position, so
                // their order must follow that record's fields.
                tolva::batch::fit_trajectories(
                    tb::view(points), tb::view(t), offsets.data(), n_units, max_degree, min_points, samples,
                    {degree.data(), cx.data(), cy.data(), cv.data(), aic.data(), speed.data(), curvature.data()});
            }
            // The dict is built after the guard's scope has ended, with the lock held again, as
            // Python objects require.
            nb::dict d;
            d["degree"] = degree.release();
            d["coeffs_x"] = cx.release();
            d["coeffs_y"] = cy.release();
            d["cv_error"] = cv.release();
            d["aic"] = aic.release();
            d["speed"] = speed.release();
            d["abs_curvature"] = curvature.release();
            return d;
        },
        nb::sig("def fit_trajectories(points: numpy.typing.ArrayLike, t: numpy.typing.ArrayLike, offsets: "
                "numpy.typing.ArrayLike, max_degree: int, min_points: int, samples: int) -> dict[str, "
                "numpy.typing.NDArray[typing.Any]]"),
        nb::arg("points"), nb::arg("t"), nb::arg("offsets"), nb::arg("max_degree"), nb::arg("min_points"),
        nb::arg("samples"),
        "Fit every unit's points (rows offsets[u] ... offsets[u+1]-1) with fit_poly(points, t, max_degree) where it "
        "has at least min_points rows, and sample the speed and |curvature| of each fit at `samples` times "
        "linspace(t_first, t_last). Returns a dict of n_units-row arrays (degree 0 and NaN where not fitted).");

    m.def(
        "sweep_pairs",
        [](const tb::Array2D& points, const tb::Array1D& times, const IntVec& offsets, const IntPairs& pairs,
           int max_lag) {
            const arma::uword n_units = units_of(offsets);
            // The number of lag columns comes from the library, so these arrays always match what
            // sweep_pairs writes.
            const arma::uword n_lags = tolva::batch::sweep_lag_count(max_lag);
            const std::size_t n_pairs = pairs.shape(0);
            tb::MatResult mean_ab(n_pairs, n_lags), mean_ba(n_pairs, n_lags);
            tb::IntMatResult count_ab(n_pairs, n_lags), count_ba(n_pairs, n_lags);
            {
                nb::gil_scoped_release unlocked;
                // As with fit_trajectories, the outputs are matched by position: mean_ab,
                // count_ab, mean_ba, count_ba.
                tolva::batch::sweep_pairs(tb::view(points), tb::view(times), offsets.data(), n_units, pairs.data(),
                                          n_pairs, max_lag,
                                          {mean_ab.data(), count_ab.data(), mean_ba.data(), count_ba.data()});
            }
            nb::dict d;
            d["mean_ab"] = mean_ab.release();
            d["count_ab"] = count_ab.release();
            d["mean_ba"] = mean_ba.release();
            d["count_ba"] = count_ba.release();
            return d;
        },
        nb::sig("def sweep_pairs(points: numpy.typing.ArrayLike, times: numpy.typing.ArrayLike, offsets: "
                "numpy.typing.ArrayLike, pairs: numpy.typing.ArrayLike, max_lag: int = 15) -> dict[str, "
                "numpy.typing.NDArray[typing.Any]]"),
        nb::arg("points"), nb::arg("times"), nb::arg("offsets"), nb::arg("pairs"), nb::arg("max_lag") = 15,
        "sweep_signed_turn_lags of every pair (a, b) of units both ways: rows of mean_ab, count_ab (a against b) "
        "and mean_ba, count_ba (b against a), lags -m ... m.");

    m.def(
        "integrated_distances",
        [](const tb::Array2D& coeffs_x, const tb::Array2D& coeffs_y, const IntVec& degree, const IntPairs& pairs,
           const tb::Array1D& lo, const tb::Array1D& hi) {
            // One distance per pair, written at the pair's index.
            tb::VecResult out(pairs.shape(0));
            {
                nb::gil_scoped_release unlocked;
                // curves_of only builds views and reads array metadata, so calling it while the
                // lock is released needs no Python.
                tolva::batch::integrated_distances(curves_of(coeffs_x, coeffs_y, degree), pairs.data(), pairs.shape(0),
                                                   tb::view(lo), tb::view(hi), out.data());
            }
            return out.release();
        },
        nb::sig("def integrated_distances(coeffs_x: numpy.typing.ArrayLike, coeffs_y: numpy.typing.ArrayLike, degree: "
                "numpy.typing.ArrayLike, pairs: numpy.typing.ArrayLike, lo: numpy.typing.ArrayLike, hi: "
                "numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
        nb::arg("coeffs_x"), nb::arg("coeffs_y"), nb::arg("degree"), nb::arg("pairs"), nb::arg("lo"), nb::arg("hi"),
        "integrated_distance of the curves of every pair (a, b) of units over [lo[k], hi[k]]; unit u's curve is its "
        "first degree[u] + 1 coefficients in coeffs_x and coeffs_y (units x p, as fit_trajectories returns them).");

    m.def(
        "welch_columns",
        [](std::int64_t n1, const tb::Array1D& mean1, const tb::Array1D& var1, std::int64_t n2,
           const tb::Array1D& mean2, const tb::Array1D& var2) {
            // The column count is taken from mean1 alone. The other arrays are passed as views
            // with their own lengths.
            const std::size_t k = mean1.shape(0);
            tb::VecResult t(k), df(k), p(k), d(k);
            {
                nb::gil_scoped_release unlocked;
                tolva::batch::welch_columns(n1, tb::view(mean1), tb::view(var1), n2, tb::view(mean2), tb::view(var2),
                                            {t.data(), df.data(), p.data(), d.data()});
            }
            // The tuple order is t, df, p, d, the same order in which the pointers went to the
            // library.
            return nb::make_tuple(t.release(), df.release(), p.release(), d.release());
        },
        nb::sig("def welch_columns(n1: int, mean1: numpy.typing.ArrayLike, var1: numpy.typing.ArrayLike, n2: int, "
                "mean2: numpy.typing.ArrayLike, var2: numpy.typing.ArrayLike) -> tuple[numpy.typing.NDArray["
                "numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], "
                "numpy.typing.NDArray[numpy.float64]]"),
        nb::arg("n1"), nb::arg("mean1"), nb::arg("var1"), nb::arg("n2"), nb::arg("mean2"), nb::arg("var2"),
        "Welch's t-test of every column from each group's count, means and variances (over n - 1): t, df, the "
        "two-sided p and Cohen's d (pooled), as modeling.group_stats computes them for one column.");

    m.def(
        "lookback_block",
        [](const tb::Array2D& block, int lookback_size, const Int32Vec& segment_ids) {
            // The window sums have block's shape, one value per cell.
            tb::MatResult out(block.shape(0), block.shape(1));
            {
                nb::gil_scoped_release unlocked;
                // The int32 ids are copied into a std::vector<int> after the lock is released.
                // Reading the array's memory needs no Python, and lookback_block takes a vector.
                const std::vector<int> ids(segment_ids.data(), segment_ids.data() + segment_ids.shape(0));
                tolva::lookback_block(tb::view(block), lookback_size, false, false, ids, out.data());
            }
            return out.release();
        },
        nb::sig("def lookback_block(block: numpy.typing.ArrayLike, lookback_size: int, segment_ids: "
                "numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
        nb::arg("block"), nb::arg("lookback_size"), nb::arg("segment_ids"),
        "door.lookback_block(block, lookback_size, segment_ids=segment_ids) (window sums, every row weighing 1), "
        "the same bits, with the segment ids as an int32 array and computed without holding the interpreter lock.");

    m.def(
        "dist_dist_correlation",
        [](const tb::Array2D& X, const tb::Array2D& Y) {
            // The guard spans the whole lambda. It ends before nanobind turns the returned double
            // into a Python float, so that conversion runs with the lock held.
            nb::gil_scoped_release unlocked;
            return tolva::dist_dist_correlation(tb::view(X), tb::view(Y));
        },
        nb::sig("def dist_dist_correlation(X: numpy.typing.ArrayLike, Y: numpy.typing.ArrayLike) -> float"),
        nb::arg("X"), nb::arg("Y"),
        "trajectory.dist_dist_correlation of the rows of X and Y, the same bits, computed without holding the "
        "interpreter lock, so that it runs beside the analysis's other steps.");

    m.def(
        "normalize_networks",
        [](const tb::Array2D& m) {
            // The normalised networks have the input's shape and are written into a fresh buffer;
            // m itself is only read.
            tb::MatResult out(m.shape(0), m.shape(1));
            {
                nb::gil_scoped_release unlocked;
                tolva::normalize_networks(tb::view(m), out.data());
            }
            return out.release();
        },
        nb::sig("def normalize_networks(m: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
        nb::arg("m"),
        "normalization.normalize_networks(m), the same bits, computed without holding the interpreter lock, so "
        "that blocks of units are normalised side by side.");

    m.def(
        "cooccurrence",
        [](const tb::Array2D& codes) {
            // counts is declared outside the unlocked scope so that it outlives it. Turning it
            // into a NumPy array needs the lock.
            tolva::IndexMat counts;
            {
                nb::gil_scoped_release unlocked;
                // The threshold of 1.0 and min_rows of 0 are passed only to satisfy the call,
                // since only the cooccurrence field is kept.
                counts = tolva::nesting_candidates(tb::view(codes), 1.0, 0).cooccurrence;
            }
            // The counts are copied into a fresh C-ordered int64 array; counts is freed when the
            // lambda returns.
            return tb::int_ndarray_from_mat(counts);
        },
        nb::sig("def cooccurrence(codes: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.int64]"),
        nb::arg("codes"),
        "nesting.nesting_candidates(codes, threshold, min_rows).cooccurrence (whatever the threshold and "
        "min_rows: codes x codes, (i, j) the lines with both present), computed without holding the interpreter "
        "lock, so that parts are built side by side.");

    m.def(
        "lagged_distances",
        [](const tb::Array2D& coeffs_x, const tb::Array2D& coeffs_y, const IntVec& degree, const IntPairs& pairs,
           const tb::Array1D& lag_t) {
            tb::VecResult out(pairs.shape(0));
            {
                nb::gil_scoped_release unlocked;
                tolva::batch::lagged_distances(curves_of(coeffs_x, coeffs_y, degree), pairs.data(), pairs.shape(0),
                                               tb::view(lag_t), out.data());
            }
            return out.release();
        },
        nb::sig("def lagged_distances(coeffs_x: numpy.typing.ArrayLike, coeffs_y: numpy.typing.ArrayLike, degree: "
                "numpy.typing.ArrayLike, pairs: numpy.typing.ArrayLike, lag_t: numpy.typing.ArrayLike) -> "
                "numpy.typing.NDArray[numpy.float64]"),
        nb::arg("coeffs_x"), nb::arg("coeffs_y"), nb::arg("degree"), nb::arg("pairs"), nb::arg("lag_t"),
        "lagged_distance of every pair (follower, leader) of units at lag lag_t[k]; curves as for "
        "integrated_distances.");

    m.def(
        "csv_rows",
        [](nb::bytes prefix, const ConstMatrix& values, const ByteVec& whole) {
            // Read-only arrays (a DataFrame's values) are taken as they are:
            // the text is all this call makes of them.
            if (reinterpret_cast<std::uintptr_t>(values.data()) % alignof(double) != 0) {
                // ConstMatrix takes read-only arrays of any layout as they are, with no aligned
                // copy as in the StridedArray caster. Misaligned data are therefore refused
                // instead of read.
                throw std::invalid_argument("csv_rows: values must start on an 8-byte boundary");
            }
            // One whole flag per column, e.g. a 10 x 3 values array needs a whole array of length
            // 3.
            if (whole.shape(0) != values.shape(1)) {
                throw std::invalid_argument("csv_rows: whole has " + std::to_string(whole.shape(0)) +
                                            " values but values has " + std::to_string(values.shape(1)) +
                                            " columns; each column needs one");
            }
            // prefix's bytes are viewed, not copied. The argument keeps the bytes object alive
            // while the view is read without the lock.
            const std::string_view lines(prefix.c_str(), prefix.size());
            std::string text;
            {
                nb::gil_scoped_release unlocked;
                // The View is built by hand from the array's own element strides, so transposed or
                // sliced frames are read in place.
                const tolva::View v{values.data(), values.shape(0), values.shape(1),
                                    static_cast<std::ptrdiff_t>(values.stride(0)),
                                    static_cast<std::ptrdiff_t>(values.stride(1))};
                text = tolva::csv::rows_text(lines, v, whole.data());
            }
            // The text is copied into a Python bytes object only after the lock has been taken
            // back.
            return nb::bytes(text.data(), text.size());
        },
        nb::sig("def csv_rows(prefix: bytes, values: numpy.typing.ArrayLike, whole: numpy.typing.ArrayLike) -> bytes"),
        nb::arg("prefix"), nb::arg("values"), nb::arg("whole"),
        "CSV text of the rows of values, each after its line of prefix (CSV text, one line per row, each ending "
        "with a line break): a comma and each value, columns where whole is nonzero as integers, the others in the "
        "shortest form that reads back as the same number.");

    m.def(
        "lead_test",
        [](const tb::Array2D& x, const IntVec& conversation_starts, const IntVec& line_unit,
           const IntVec& unit_conversation, const IntPairs& pairs, const IntVec& keys, int window, bool weighted,
           int lags, int block, int pilot, int stop_hits, std::int64_t max_surrogates, std::uint64_t seed, int threads,
           bool keep_pilot, int test_lags) {
            // conversation_starts gives n_conversations + 1 boundaries, like offsets, so an empty
            // array is refused before the count below is taken.
            if (conversation_starts.shape(0) == 0) {
                throw std::invalid_argument("lead_test: conversation_starts must hold at least one value (0)");
            }
            if (line_unit.shape(0) != x.shape(0)) {
                throw std::invalid_argument("lead_test: line_unit must hold one unit per line of x");
            }
            if (keys.shape(0) != pairs.shape(0)) {
                throw std::invalid_argument("lead_test: keys must hold one key per pair");
            }
            // These checks run before any buffer is allocated, so bad settings raise without
            // allocating.
            if (lags < 1 || pilot < 2)
                throw std::invalid_argument("lead_test: lags must be 1 or more, pilot 2 or more");
            const std::size_t n_pairs = pairs.shape(0), K = static_cast<std::size_t>(lags);
            const std::size_t P = static_cast<std::size_t>(pilot);
            // Without keep_pilot, pilot_curves has zero rows, yet the dict still carries it. Its
            // buffer is never written, because the library is given nullptr for it.
            tb::MatResult curve(n_pairs, K), scale(n_pairs, K), pilot_curves(keep_pilot ? n_pairs : 0, P * K);
            tb::VecResult statistic(n_pairs);
            tb::IntMatResult lag(n_pairs, 1), hits(n_pairs, 1), drawn(n_pairs, 1);
            {
                nb::gil_scoped_release unlocked;
                // Aggregate initialisation matches by position, so this list must follow
                // LeadTestIn's field order. The count of conversations is one less than the number
                // of boundaries.
                const tolva::lead::LeadTestIn in{tb::view(x),
                                                 conversation_starts.data(),
                                                 conversation_starts.shape(0) - 1,
                                                 line_unit.data(),
                                                 unit_conversation.data(),
                                                 unit_conversation.shape(0),
                                                 pairs.data(),
                                                 keys.data(),
                                                 n_pairs};
                // The settings are set one by one; any field not named keeps its default.
                tolva::lead::LeadTestSettings s;
                s.window = window;
                s.weighted = weighted;
                s.lags = lags;
                s.test_lags = test_lags;
                s.block = block;
                s.pilot = pilot;
                s.stop_hits = stop_hits;
                s.max_surrogates = max_surrogates;
                s.seed = seed;
                s.threads = threads;
                // The seven outputs are passed by position; the last is nullptr unless keep_pilot
                // is set.
                tolva::lead::lead_test(in, s,
                                       {curve.data(), scale.data(), statistic.data(), lag.data(), hits.data(),
                                        drawn.data(), keep_pilot ? pilot_curves.data() : nullptr});
            }
            nb::dict d;
            d["curve"] = curve.release();
            d["scale"] = scale.release();
            d["statistic"] = statistic.release();
            d["lag"] = lag.release();
            d["hits"] = hits.release();
            d["drawn"] = drawn.release();
            // Always present, so callers see the same keys whether or not keep_pilot was set.
            d["pilot_curves"] = pilot_curves.release();
            return d;
        },
        nb::sig("def lead_test(x: numpy.typing.ArrayLike, conversation_starts: numpy.typing.ArrayLike, line_unit: "
                "numpy.typing.ArrayLike, unit_conversation: numpy.typing.ArrayLike, pairs: numpy.typing.ArrayLike, "
                "keys: numpy.typing.ArrayLike, window: int, weighted: bool, lags: int, block: int, pilot: int, "
                "stop_hits: int, max_surrogates: int, seed: int, threads: int = 0, keep_pilot: bool = False, "
                "test_lags: int = 0) -> dict[str, numpy.typing.NDArray[typing.Any]]"),
        nb::arg("x"), nb::arg("conversation_starts"), nb::arg("line_unit"), nb::arg("unit_conversation"),
        nb::arg("pairs"), nb::arg("keys"), nb::arg("window"), nb::arg("weighted"), nb::arg("lags"), nb::arg("block"),
        nb::arg("pilot"), nb::arg("stop_hits"), nb::arg("max_surrogates"), nb::arg("seed"), nb::arg("threads") = 0,
        nb::arg("keep_pilot") = false, nb::arg("test_lags") = 0,
        "The lead test of lead_test.hpp for every pair (a, b) of units of one conversation: curve and scale "
        "(pairs x lags), statistic, and lag, hits and drawn (pairs x 1); pilot_curves (pairs x pilot*lags) with "
        "keep_pilot. The statistic takes lags 1 ... test_lags (0: all). Threads over pairs, the interpreter lock "
        "released; results do not depend on threads.");

    m.def(
        "nesting_from_counts",
        [](const IntSquare& cooccurrence, double threshold, int min_rows) {
            const std::size_t n = cooccurrence.shape(0);
            // Only squareness is checked; counts are taken as given.
            if (cooccurrence.shape(1) != n) {
                throw std::invalid_argument("nesting_from_counts: cooccurrence must be square");
            }
            // Unlike the other bindings, this one keeps the lock for its whole body, copy and
            // computation alike.
            tolva::IndexMat co(n, n);
            for (std::size_t i = 0; i < n; ++i) {
                // The input is C-ordered, so element (i, j) sits at i * n + j. Each one is copied
                // into the library's own matrix.
                for (std::size_t j = 0; j < n; ++j) co.at(i, j) = cooccurrence.data()[i * n + j];
            }
            const tolva::NestingCandidates r = tolva::nesting_from_counts(co, threshold, min_rows);
            nb::dict d;
            d["cooccurrence"] = tb::int_ndarray_from_mat(r.cooccurrence);
            d["pairs"] = tb::int_ndarray_from_mat(r.pairs);
            // containment is a vector, so the ndarray_from_vec overload chosen by its element type
            // makes it a 1-D float64 array.
            d["containment"] = tb::ndarray_from_vec(r.containment);
            d["duplicates"] = tb::int_ndarray_from_mat(r.duplicates);
            return d;
        },
        nb::sig("def nesting_from_counts(cooccurrence: numpy.typing.ArrayLike, threshold: float, min_rows: int) -> "
                "dict[str, numpy.typing.NDArray[typing.Any]]"),
        nb::arg("cooccurrence"), nb::arg("threshold"), nb::arg("min_rows"),
        "The nesting candidates of nesting.hpp from co-occurrence counts alone (n_codes x n_codes int64, as "
        "_tolva's nesting_candidates returns them or their sum over pieces of one table): cooccurrence, pairs, "
        "containment and duplicates, as the whole table gives them.");

    // The library function is bound directly, with no lambda; it takes no arrays and releases no
    // lock.
    m.def("baseline_forced", &tolva::cpu::baseline_forced,
          "Whether this build's kernels run their baseline code only (built with TOLVA_FORCE_BASELINE), whatever "
          "the processor offers.");
}
