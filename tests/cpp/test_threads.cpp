// The library may be called from any thread: several threads calling every
// kernel at the same time, on inputs they share read-only, get the results of
// serial calls to the last bit. The threads go first, in a fresh process, so
// that they also race for whatever a kernel builds on its first call; the
// serial results are taken afterwards.
//
// Equal results show that no call disturbed another this time; the same
// executable built with ThreadSanitizer (scripts/tsan.sh) also reports an
// unsynchronised access to shared state that happened to do no harm.
#include "adjacency.hpp"
#include "batch_distances.hpp"
#include "batch_states.hpp"
#include "batch_sweeps.hpp"
#include "batch_trajectories.hpp"
#include "batch_windows.hpp"
#include "check.hpp"
#include "dist_dist_correlation.hpp"
#include "door.hpp"
#include "modeling.hpp"
#include "nesting.hpp"
#include "normalization.hpp"
#include "trajectory_fit.hpp"
#include "trajectory_follow.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each of the four threads makes kRounds full passes over the kernel table.
constexpr int kThreads = 4;
constexpr int kRounds = 20;

// Inputs of every call: built before any thread starts, never written after.
struct Inputs {
    // Every _t member is the transpose of its partner, so that c_order_view of it presents the
    // same table in the C-ordered layout.
    arma::mat points, points_t, other, other_t, codes, codes_t, block, block_t, traj_a, traj_b, table, table_t;
    arma::vec v, square, times_a, times_b, t, coeffs_ax, coeffs_ay, coeffs_bx, coeffs_by;
    std::vector<int> segments;
    std::vector<std::string> names;
};

Inputs make_inputs() {
    // A fixed seed keeps the inputs, and any failure they produce, the same from one run to the
    // next.
    arma::arma_rng::set_seed(20261214);
    Inputs in;
    in.points = arma::randn(40, 3);
    // Scaling one column by 1e3 and planting an infinity mix magnitudes and a non-finite value
    // into the points.
    in.points.col(1) *= 1e3;
    in.points(5, 2) = std::numeric_limits<double>::infinity();
    in.points_t = in.points.t();
    in.other = arma::randn(33, 3) + 0.5;
    in.other_t = in.other.t();
    // Rounding uniform draws gives 0 or 1 in every entry of codes and table; block holds 0 to 4
    // with one NaN.
    in.codes = arma::round(arma::randu(60, 10));
    in.codes_t = in.codes.t();
    in.block = arma::round(4 * arma::randu(80, 6));
    in.block(7, 1) = std::numeric_limits<double>::quiet_NaN();
    in.block_t = in.block.t();
    in.segments.assign(80, 0);
    // Rows 0 to 29 stay in segment 0, rows 30 to 54 get 1, and rows 55 to 79 get 2.
    for (int i = 30; i < 80; ++i) in.segments[static_cast<std::size_t>(i)] = i < 55 ? 1 : 2;
    in.table = arma::round(arma::randu(50, 7));
    // % is Armadillo's element-wise product, so column 3 is 1 only on the lines where columns 1
    // and 2 both are.
    in.table.col(3) = in.table.col(1) % in.table.col(2);  // nested in both
    in.table.col(6) = in.table.col(0);                    // a duplicate
    in.table_t = in.table.t();
    in.v = arma::round(3 * arma::randu(12));
    // square holds 49 values so that network_to_vector can reshape them into a 7 by 7 matrix.
    in.square = arma::randn(49);
    in.t = arma::linspace(0, 1, 25);
    in.traj_a = arma::join_rows(in.t, arma::sin(3 * in.t));
    in.traj_b = arma::join_rows(in.t + 0.1, arma::cos(2 * in.t));
    in.times_a = arma::regspace(0, 24);
    // times_b lies half a step after times_a, so the two sampled trajectories never share a time.
    in.times_b = arma::regspace(0, 24) + 0.5;
    // The coefficient vectors have lengths 4, 3, 2 and 4, so curves of different degrees get
    // paired.
    in.coeffs_ax = {0.1, 1.0, -0.5, 0.25};
    in.coeffs_ay = {0.0, 2.0, 0.3};
    in.coeffs_bx = {1.0, -1.0};
    in.coeffs_by = {0.5, 0.0, 1.0, -2.0};
    in.names = {"Claim", "Evidence", "Question", "Data", "Agree", "Summary", "Recap"};
    return in;
}

// A result as bytes, so that "equal" means the same bits, NaN included.
struct Bytes {
    // Holds the bytes of every value added, in the order of the add calls.
    std::vector<unsigned char> data;
    template <typename T>
    Bytes& add(const T& x) {
        // Copies the object representation of a scalar; every add returns *this so that calls
        // chain.
        const auto* p = reinterpret_cast<const unsigned char*>(&x);
        data.insert(data.end(), p, p + sizeof x);
        return *this;
    }
    template <typename T>
    Bytes& add(const arma::Mat<T>& m) {
        // The dimensions go in first, so that two matrices with the same elements in different
        // shapes give different bytes.
        add(m.n_rows).add(m.n_cols);
        const auto* p = reinterpret_cast<const unsigned char*>(m.memptr());
        data.insert(data.end(), p, p + m.n_elem * sizeof(T));
        return *this;
    }
    template <typename T>
    Bytes& add(const arma::Col<T>& v) {
        // Without this overload a Col would bind to the generic const T& template, which the
        // language prefers over the derived-to-base conversion to Mat, and the Armadillo object
        // itself would be copied instead of its elements.
        return add(static_cast<const arma::Mat<T>&>(v));
    }
    template <typename T>
    Bytes& add(const std::vector<T>& v) {
        // The size prefix keeps concatenated vectors apart: {1, 2} followed by {3} differs from
        // {1} followed by {2, 3}.
        add(v.size());
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        data.insert(data.end(), p, p + v.size() * sizeof(T));
        return *this;
    }
    Bytes& add(const std::string& s) {
        add(s.size());
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    // Compares every byte, so NaNs with equal bits match, while 0.0 and -0.0 differ.
    bool operator==(const Bytes& o) const { return data == o.data; }
};

struct Kernel {
    // Named in the failure message when a threaded result differs from the serial one.
    const char* name;
    std::function<Bytes(const Inputs&)> call;
};

// A result of n values written by a kernel into memory the caller owns.
template <typename T = double, typename F>
std::vector<T> written(arma::uword n, F&& kernel) {
    // The vector starts zero-filled with n values; the kernel writes through the raw pointer, and
    // the vector is returned by value.
    std::vector<T> out(n);
    kernel(out.data());
    return out;
}

// Every kernel, reading its inputs in both the layout of a C-ordered array
// (as the Python module passes them) and column-major. This table is the one
// place that names the library's entry points.
const std::vector<Kernel>& kernels() {
    using namespace tolva;
    // A function-local static is built once, on the first call; the test calls kernels() before
    // any thread starts, so the threads only ever read the finished table.
    static const std::vector<Kernel> table = {
        {"choose_two", [](const Inputs&) { return Bytes().add(choose_two(4000)); }},
        {"n_connections", [](const Inputs&) { return Bytes().add(n_connections(300, true)); }},
        {"connection_indices",
         [](const Inputs&) {
             Bytes b;
             // Row -1 asks for twice connection_indices_size values and passes false as the third
             // argument; row 1 asks for the size itself and passes true.
             for (const int row : {-1, 1}) {
                 const arma::uword k = connection_indices_size(30, row, row == 1);
                 b.add(written<std::int64_t>(k * (row == -1 ? 2 : 1),
                                             [&](std::int64_t* out) { connection_indices(30, row, row == 1, out); }));
             }
             return b;
         }},
        {"code_connections",
         [](const Inputs& in) {
             return Bytes().add(written(code_connections_size(in.v.n_elem),
                                        [&](double* out) { code_connections(view_of(in.v), out); }));
         }},
        {"fold_directed_network",
         [](const Inputs& in) {
             Bytes b;
             // Both diagonal settings are folded, and their results are concatenated in that
             // order.
             for (const bool diagonal : {true, false})
                 b.add(written(fold_directed_network_size(in.square.n_elem, diagonal),
                               [&](double* out) { fold_directed_network(view_of(in.square), diagonal, out); }));
             return b;
         }},
        {"network_to_vector",
         [](const Inputs& in) {
             // x and its transpose let network_to_vector read the same 7 by 7 matrix column-major
             // and in C order.
             const arma::mat x = arma::reshape(in.square, 7, 7);
             const arma::mat x_t = x.t();
             Bytes b;
             // All four combinations of full and diagonal, each in both layouts, give eight
             // results.
             for (const bool full : {false, true})
                 for (const bool diagonal : {false, true})
                     for (const View& v : {view_of(x), c_order_view(x_t)})
                         b.add(written(network_to_vector_size(7, 7, full, diagonal),
                                       [&](double* out) { network_to_vector(v, full, diagonal, out); }));
             return b;
         }},
        {"connection_names",
         [](const Inputs& in) {
             const ConnectionNames l = connection_names(in.names, true);
             Bytes b;
             b.add(l.text).add(l.ascii);
             // Each end is added on its own through the scalar overload of add, as a size_t.
             for (std::size_t e : l.ends) b.add(e);
             return b;
         }},
        {"normalize_networks",
         [](const Inputs& in) {
             // The same codes are normalised from both layouts, and the two outputs are appended
             // one after the other.
             return Bytes()
                 .add(written(in.codes.n_elem, [&](double* out) { normalize_networks(view_of(in.codes), out); }))
                 .add(
                     written(in.codes.n_elem, [&](double* out) { normalize_networks(c_order_view(in.codes_t), out); }));
         }},
        {"scale_networks",
         [](const Inputs& in) {
             return Bytes()
                 .add(written(in.points.n_elem, [&](double* out) { scale_networks(view_of(in.points), out); }))
                 .add(written(in.points.n_elem, [&](double* out) { scale_networks(c_order_view(in.points_t), out); }));
         }},
        {"center_points",
         [](const Inputs& in) {
             return Bytes()
                 .add(written(in.points.n_elem, [&](double* out) { center_points(view_of(in.points), out); }))
                 .add(written(in.points.n_elem, [&](double* out) { center_points(c_order_view(in.points_t), out); }));
         }},
        {"mean_ci",
         [](const Inputs& in) {
             // The two layouts get different levels, 0.9 and 0.95, so each half is compared only
             // with its own serial counterpart.
             return Bytes().add(mean_ci(view_of(in.points), 0.9)).add(mean_ci(c_order_view(in.points_t), 0.95));
         }},
        {"outlier_ci",
         [](const Inputs& in) {
             return Bytes().add(outlier_ci(view_of(in.points), 1.5)).add(outlier_ci(c_order_view(in.points_t), 3.0));
         }},
        {"group_stats",
         [](const Inputs& in) {
             Bytes b;
             // group_stats runs on both layouts, and every field of each result is appended in a
             // fixed order.
             for (const bool c_order : {false, true}) {
                 const GroupStats r = c_order ? group_stats(c_order_view(in.points_t), c_order_view(in.other_t))
                                              : group_stats(view_of(in.points), view_of(in.other));
                 b.add(r.n1)
                     .add(r.n2)
                     .add(r.t)
                     .add(r.df)
                     .add(r.pvalue_t)
                     .add(r.cohens_d)
                     .add(r.means)
                     .add(r.sds)
                     .add(r.U)
                     .add(r.pvalue_u)
                     .add(r.effect_r)
                     .add(r.medians);
             }
             return b;
         }},
        {"lookback_block",
         [](const Inputs& in) {
             // Three calls vary the window, the two flags and the segments, one of them passing no
             // segments; the last one reads the C-ordered copy.
             const arma::uword n = in.block.n_elem;
             return Bytes()
                 .add(written(
                     n, [&](double* out) { lookback_block(view_of(in.block), 4, false, false, in.segments, out); }))
                 .add(written(n, [&](double* out) { lookback_block(view_of(in.block), 6, true, true, {}, out); }))
                 .add(written(n, [&](double* out) {
                     lookback_block(c_order_view(in.block_t), 5, true, false, in.segments, out);
                 }));
         }},
        {"ema_block",
         [](const Inputs& in) {
             const arma::uword n = in.block.n_elem;
             return Bytes()
                 .add(written(n, [&](double* out) { ema_block(view_of(in.block), 0.3, in.segments, out); }))
                 .add(written(n, [&](double* out) { ema_block(c_order_view(in.block_t), 0.5, {}, out); }));
         }},
        {"fit_poly_loocv2d",
         [](const Inputs& in) {
             Bytes b;
             // Every pairing of basis and criterion gives four fits, all of them on the
             // column-major trajectory.
             for (const char* basis : {"orthogonal", "raw"}) {
                 for (const char* criterion : {"loocv", "aic"}) {
                     const PolyFit f = fit_poly_loocv2d(view_of(in.traj_a), view_of(in.t), 5, 0, criterion, basis);
                     b.add(f.degree)
                         .add(f.coeffs_x)
                         .add(f.coeffs_y)
                         .add(f.basis_alpha)
                         .add(f.basis_norm2)
                         .add(f.cv_error)
                         .add(f.aic)
                         .add(f.fitted_points);
                 }
             }
             return b;
         }},
        {"eval_curve",
         [](const Inputs& in) {
             return Bytes().add(written(2 * in.t.n_elem, [&](double* out) {
                 eval_curve(view_of(in.coeffs_ax), view_of(in.coeffs_ay), view_of(in.t), out);
             }));
         }},
        {"eval_derivatives",
         [](const Inputs& in) {
             // Pairs the x coefficients of curve a with the y coefficients of curve b, which have
             // a different length.
             const CurveDerivatives d = eval_derivatives(view_of(in.coeffs_ax), view_of(in.coeffs_by), view_of(in.t));
             return Bytes().add(d.vx).add(d.vy).add(d.speed).add(d.ax).add(d.ay).add(d.heading_rate).add(d.curvature);
         }},
        {"integrated_distance",
         [](const Inputs& in) {
             return Bytes().add(integrated_distance(view_of(in.coeffs_ax), view_of(in.coeffs_ay), view_of(in.coeffs_bx),
                                                    view_of(in.coeffs_by), 0.0, 1.0));
         }},
        {"lagged_distance",
         [](const Inputs& in) {
             return Bytes().add(lagged_distance(view_of(in.coeffs_ax), view_of(in.coeffs_ay), view_of(in.coeffs_bx),
                                                view_of(in.coeffs_by), 0.2));
         }},
        {"signed_turn_lag",
         [](const Inputs& in) {
             const SignedTurnLag r =
                 signed_turn_lag(view_of(in.traj_a), view_of(in.traj_b), view_of(in.times_a), view_of(in.times_b), 2);
             return Bytes().add(r.mean_distance).add(r.valid_count);
         }},
        {"sweep_signed_turn_lags",
         [](const Inputs& in) {
             const SignedTurnLagSweep r = sweep_signed_turn_lags(view_of(in.traj_a), view_of(in.traj_b),
                                                                 view_of(in.times_a), view_of(in.times_b), 6);
             return Bytes()
                 .add(r.best_lag)
                 .add(r.min_mean_distance)
                 .add(r.lags)
                 .add(r.mean_distances)
                 .add(r.valid_counts);
         }},
        {"dist_dist_correlation",
         [](const Inputs& in) {
             // some holds the first five of the ten code columns.
             const arma::mat some = in.codes.cols(0, 4);
             return Bytes()
                 .add(dist_dist_correlation(view_of(in.codes), view_of(some)))
                 .add(dist_dist_correlation(c_order_view(in.codes_t), view_of(some)))
                 .add(dist_dist_correlation(view_of(in.traj_a), view_of(in.traj_b)));
         }},
        {"batch::window_connections",
         [](const Inputs& in) {
             // block has 6 columns, and 6 codes make 6 * 5 / 2 = 15 connections, so each row
             // yields 15 values.
             const arma::uword n = in.block.n_rows * 15;
             return Bytes()
                 .add(written(
                     n,
                     [&](double* out) { batch::window_connections(view_of(in.block), view_of(in.block), false, out); }))
                 .add(written(n, [&](double* out) {
                     batch::window_connections(c_order_view(in.block_t), view_of(in.block), true, out);
                 }));
         }},
        {"batch::fit_trajectories",
         [](const Inputs& in) {
             // The offsets split the 25 samples of traj_a into three units of 2, 8 and 15 rows; p
             // = 4 coefficients are stored per unit.
             const std::int64_t offsets[] = {0, 2, 10, 25};
             const arma::uword units = 3, samples = 16, p = 4;
             std::vector<std::int64_t> degree(units);
             std::vector<double> cx(units * p), cy(units * p), cv(units), aic(units), speed(units * samples),
                 curvature(units * samples);
             batch::fit_trajectories(
                 view_of(in.traj_a), view_of(in.t), offsets, units, 3, 3, samples,
                 {degree.data(), cx.data(), cy.data(), cv.data(), aic.data(), speed.data(), curvature.data()});
             return Bytes().add(degree).add(cx).add(cy).add(cv).add(aic).add(speed).add(curvature);
         }},
        {"batch::sweep_pairs",
         [](const Inputs& in) {
             // The offsets give two units, of 10 and 15 rows, and pairs lists three pairs as flat
             // index pairs: (0, 1), (1, 0) and (1, 1).
             const std::int64_t offsets[] = {0, 10, 25};
             const std::int64_t pairs[] = {0, 1, 1, 0, 1, 1};
             // Each pair gets sweep_lag_count(4) entries in each of the four outputs.
             const arma::uword n = 3 * batch::sweep_lag_count(4);
             std::vector<double> mean_ab(n), mean_ba(n);
             std::vector<std::int64_t> count_ab(n), count_ba(n);
             batch::sweep_pairs(view_of(in.traj_a), view_of(in.times_a), offsets, 2, pairs, 3, 4,
                                {mean_ab.data(), count_ab.data(), mean_ba.data(), count_ba.data()});
             return Bytes().add(mean_ab).add(count_ab).add(mean_ba).add(count_ba);
         }},
        {"batch::unit_states",
         [](const Inputs& in) {
             // The second unit starts and ends at 7, so it is empty.
             const std::int64_t offsets[] = {0, 7, 7, 60};
             // means holds the 6 column means of block as a column vector.
             const arma::vec means = arma::mean(in.block, 0).t();
             // axes is 6 by 6, built from block rows 0 to 5 transposed; axes_a takes its first two
             // columns and axes_b the next two.
             const arma::mat axes = in.block.rows(0, 5).t(), axes_a = axes.cols(0, 1), axes_b = axes.cols(2, 3);
             const arma::uword n = 2 * in.block.n_rows;
             return Bytes()
                 .add(written(n,
                              [&](double* out) {
                                  batch::unit_states(view_of(in.block), offsets, 3, 0.3, view_of(means),
                                                     view_of(axes_a), out);
                              }))
                 .add(written(n, [&](double* out) {
                     batch::unit_states(c_order_view(in.block_t), offsets, 3, 0.7, view_of(means), view_of(axes_b),
                                        out);
                 }));
         }},
        {"batch::unit_networks and window_states",
         [](const Inputs& in) {
             // 6 codes make 15 connections.
             const std::int64_t offsets[] = {0, 7, 7, 60};
             // The 15 means and the two 15-long columns of axes match the 15 connections of 6
             // codes.
             const arma::vec means = arma::linspace(0.0, 0.1, 15);
             const arma::mat axes = arma::join_rows(arma::linspace(-1.0, 1.0, 15), arma::linspace(1.0, 0.5, 15));
             return Bytes()
                 .add(written(3 * 15,
                              [&](double* out) {
                                  // The two block arguments come in different layouts here, and in
                                  // the same layout in the next call.
                                  batch::unit_networks(view_of(in.block), c_order_view(in.block_t), offsets, 3, true,
                                                       out);
                              }))
                 .add(written(3 * 15,
                              [&](double* out) {
                                  batch::unit_networks(view_of(in.block), view_of(in.block), offsets, 3, false, out);
                              }))
                 .add(written(2 * in.block.n_rows, [&](double* out) {
                     batch::window_states(view_of(in.block), c_order_view(in.block_t), offsets, 3, true, 0.3,
                                          view_of(means), view_of(axes), out);
                 }));
         }},
        {"batch::integrated_distances and lagged_distances",
         [](const Inputs& in) {
             // Units 0 and 1 are curves a and b, unit 2 a line, in rows of four coefficients.
             arma::mat cx(3, 4, arma::fill::zeros), cy(3, 4, arma::fill::zeros);
             // Each row holds one unit's coefficients, padded with zeros up to four.
             cx(0, arma::span(0, 3)) = in.coeffs_ax.t();
             cy(0, arma::span(0, 2)) = in.coeffs_ay.t();
             cx(1, arma::span(0, 1)) = in.coeffs_bx.t();
             cy(1, arma::span(0, 3)) = in.coeffs_by.t();
             // Unit 2 is the straight line x = t, y = t.
             cx(2, 1) = cy(2, 1) = 1.0;
             const std::int64_t degree[] = {3, 3, 1};
             // Four pairs are given as flat index pairs: (0, 1), (1, 0), (2, 0) and (1, 1).
             const std::int64_t pairs[] = {0, 1, 1, 0, 2, 0, 1, 1};
             // The last pair has an upper bound of 0.2, below its lower bound of 0.5.
             const arma::vec lo = {0.0, 0.1, -1.0, 0.5}, hi = {1.0, 0.9, 2.0, 0.2}, lag = {0.2, 0.0, 0.5, 0.998};
             const batch::CurvesIn curves{view_of(cx), view_of(cy), degree, 3};
             return Bytes()
                 .add(written(4,
                              [&](double* out) {
                                  batch::integrated_distances(curves, pairs, 4, view_of(lo), view_of(hi), out);
                              }))
                 .add(written(4, [&](double* out) { batch::lagged_distances(curves, pairs, 4, view_of(lag), out); }));
         }},
        {"nesting_candidates",
         [](const Inputs& in) {
             Bytes b;
             // The nesting table is read column-major and then in C order, and both results are
             // appended.
             for (const View& v : {view_of(in.table), c_order_view(in.table_t)}) {
                 const NestingCandidates r = nesting_candidates(v, 0.9, 3);
                 b.add(r.cooccurrence).add(r.pairs).add(r.containment).add(r.duplicates);
             }
             return b;
         }},
    };
    return table;
}

// Thread id takes the table in order from its own starting point, so that at
// any moment the threads are in different kernels; every round calls each.
std::size_t kernel_at(int id, std::size_t step, std::size_t n) {
    // The starting offset is id * n / kThreads; with 30 kernels the threads start at 0, 7, 15 and
    // 22, and every run of n steps visits each index exactly once.
    return (step + static_cast<std::size_t>(id) * n / kThreads) % n;
}

}  // namespace

TEST_CASE("every kernel from several threads at once gives the serial results") {
    // The inputs and the table are both complete before any thread exists, so the threads only
    // read them.
    const Inputs in = make_inputs();
    const std::vector<Kernel>& table = kernels();
    const std::size_t n = table.size();

    // Each thread keeps its own results, and all start together.
    std::vector<std::vector<Bytes>> got(kThreads, std::vector<Bytes>(n * kRounds));
    std::vector<std::string> errors(kThreads);
    // A start barrier: each thread counts itself in, then yields until the count reaches zero, so
    // all of them begin calling at nearly the same moment.
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            // An exception is kept as text because one escaping a std::thread calls
            // std::terminate; it also ends that thread's remaining steps.
            try {
                for (std::size_t step = 0; step < n * kRounds; ++step) {
                    const std::size_t k = kernel_at(id, step, n);
                    got[static_cast<std::size_t>(id)][step] = table[k].call(in);
                }
            } catch (const std::exception& e) {
                errors[static_cast<std::size_t>(id)] = e.what();
            }
        });
    }
    // Joining every thread makes its writes to got and errors visible before they are read.
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors) CHECK(e.empty());

    std::vector<Bytes> serial;
    // Holds one serial result per kernel, indexed like table.
    for (const Kernel& k : table) serial.push_back(k.call(in));
    for (int id = 0; id < kThreads; ++id) {
        for (std::size_t step = 0; step < n * kRounds; ++step) {
            // kernel_at is recomputed so that each stored result is matched with the kernel that
            // produced it.
            const std::size_t k = kernel_at(id, step, n);
            if (!(got[static_cast<std::size_t>(id)][step] == serial[k]))
                check::fail(__FILE__, __LINE__, std::string("thread result differs from serial: ") + table[k].name);
        }
    }
}

CHECK_MAIN()
