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
#include "check.hpp"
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

constexpr int kThreads = 4;
constexpr int kRounds = 20;

// Inputs of every call: built before any thread starts, never written after.
struct Inputs {
    arma::mat points, points_t, other, other_t, codes, codes_t, block, block_t, traj_a, traj_b, table, table_t;
    arma::vec v, square, times_a, times_b, t, coeffs_ax, coeffs_ay, coeffs_bx, coeffs_by;
    std::vector<int> segments;
    std::vector<std::string> names;
};

Inputs make_inputs() {
    arma::arma_rng::set_seed(20261214);
    Inputs in;
    in.points = arma::randn(40, 3);
    in.points.col(1) *= 1e3;
    in.points(5, 2) = std::numeric_limits<double>::infinity();
    in.points_t = in.points.t();
    in.other = arma::randn(33, 3) + 0.5;
    in.other_t = in.other.t();
    in.codes = arma::round(arma::randu(60, 10));
    in.codes_t = in.codes.t();
    in.block = arma::round(4 * arma::randu(80, 6));
    in.block(7, 1) = std::numeric_limits<double>::quiet_NaN();
    in.block_t = in.block.t();
    in.segments.assign(80, 0);
    for (int i = 30; i < 80; ++i) in.segments[static_cast<std::size_t>(i)] = i < 55 ? 1 : 2;
    in.table = arma::round(arma::randu(50, 7));
    in.table.col(3) = in.table.col(1) % in.table.col(2);  // nested in both
    in.table.col(6) = in.table.col(0);                    // a duplicate
    in.table_t = in.table.t();
    in.v = arma::round(3 * arma::randu(12));
    in.square = arma::randn(49);
    in.t = arma::linspace(0, 1, 25);
    in.traj_a = arma::join_rows(in.t, arma::sin(3 * in.t));
    in.traj_b = arma::join_rows(in.t + 0.1, arma::cos(2 * in.t));
    in.times_a = arma::regspace(0, 24);
    in.times_b = arma::regspace(0, 24) + 0.5;
    in.coeffs_ax = {0.1, 1.0, -0.5, 0.25};
    in.coeffs_ay = {0.0, 2.0, 0.3};
    in.coeffs_bx = {1.0, -1.0};
    in.coeffs_by = {0.5, 0.0, 1.0, -2.0};
    in.names = {"Claim", "Evidence", "Question", "Data", "Agree", "Summary", "Recap"};
    return in;
}

// A result as bytes, so that "equal" means the same bits, NaN included.
struct Bytes {
    std::vector<unsigned char> data;
    template <typename T>
    Bytes& add(const T& x) {
        const auto* p = reinterpret_cast<const unsigned char*>(&x);
        data.insert(data.end(), p, p + sizeof x);
        return *this;
    }
    template <typename T>
    Bytes& add(const arma::Mat<T>& m) {
        add(m.n_rows).add(m.n_cols);
        const auto* p = reinterpret_cast<const unsigned char*>(m.memptr());
        data.insert(data.end(), p, p + m.n_elem * sizeof(T));
        return *this;
    }
    template <typename T>
    Bytes& add(const arma::Col<T>& v) {
        return add(static_cast<const arma::Mat<T>&>(v));
    }
    Bytes& add(const std::string& s) {
        add(s.size());
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    bool operator==(const Bytes& o) const { return data == o.data; }
};

struct Kernel {
    const char* name;
    std::function<Bytes(const Inputs&)> call;
};

// Every kernel, in the forms the Python module calls and the plain forms.
// This table is the one place that names the library's entry points.
const std::vector<Kernel>& kernels() {
    using namespace tolva;
    static const std::vector<Kernel> table = {
        {"choose_two", [](const Inputs&) { return Bytes().add(choose_two(4000)); }},
        {"n_connections", [](const Inputs&) { return Bytes().add(n_connections(300, true)); }},
        {"connection_indices", [](const Inputs&) { return Bytes().add(connection_indices(30, -1, false)); }},
        {"connection_indices_into",
         [](const Inputs&) {
             const arma::uword k = connection_indices_length(30, 1, true);
             IndexMat out_t(k, 1);
             connection_indices_into(30, 1, true, out_t);
             return Bytes().add(out_t);
         }},
        {"code_connections", [](const Inputs& in) { return Bytes().add(code_connections(in.v)); }},
        {"code_connections_into",
         [](const Inputs& in) {
             arma::vec out(code_connections_length(in.v.n_elem));
             code_connections_into(in.v, out);
             return Bytes().add(out);
         }},
        {"fold_directed_network", [](const Inputs& in) { return Bytes().add(fold_directed_network(in.square, true)); }},
        {"fold_directed_network_into",
         [](const Inputs& in) {
             arma::vec out(fold_directed_network_length(in.square.n_elem, false));
             fold_directed_network_into(in.square, false, out);
             return Bytes().add(out);
         }},
        {"network_to_vector",
         [](const Inputs& in) {
             const arma::mat x = arma::reshape(in.square, 7, 7);
             return Bytes().add(network_to_vector(x, false, false)).add(network_to_vector(x, true, false));
         }},
        {"network_to_vector_into",
         [](const Inputs& in) {
             const arma::mat x = arma::reshape(in.square, 7, 7);
             arma::vec out(network_to_vector_length(7, 7, false, true));
             network_to_vector_into(x.t(), false, true, out);
             return Bytes().add(out);
         }},
        {"connection_names",
         [](const Inputs& in) {
             Bytes b;
             for (const std::string& s : connection_names(in.names, false)) b.add(s);
             return b;
         }},
        {"connection_name_list",
         [](const Inputs& in) {
             const ConnectionNameList l = connection_name_list(in.names, true);
             Bytes b;
             b.add(l.text).add(l.ascii);
             for (std::size_t e : l.ends) b.add(e);
             return b;
         }},
        {"normalize_networks", [](const Inputs& in) { return Bytes().add(normalize_networks(in.codes)); }},
        {"normalize_networks_into",
         [](const Inputs& in) {
             arma::mat out_t(arma::size(in.codes_t));
             normalize_networks_into(in.codes_t, out_t);
             return Bytes().add(out_t);
         }},
        {"scale_networks", [](const Inputs& in) { return Bytes().add(scale_networks(in.points)); }},
        {"scale_networks_into",
         [](const Inputs& in) {
             arma::mat out_t(arma::size(in.points_t));
             scale_networks_into(in.points_t, out_t);
             return Bytes().add(out_t);
         }},
        {"center_points", [](const Inputs& in) { return Bytes().add(center_points(in.points)); }},
        {"center_points_into",
         [](const Inputs& in) {
             arma::mat out_t(arma::size(in.points_t));
             center_points_into(in.points_t, out_t);
             return Bytes().add(out_t);
         }},
        {"mean_ci", [](const Inputs& in) { return Bytes().add(mean_ci(in.points, 0.9)); }},
        {"mean_ci_by_unit", [](const Inputs& in) { return Bytes().add(mean_ci_by_unit(in.points_t, 0.95)); }},
        {"outlier_ci", [](const Inputs& in) { return Bytes().add(outlier_ci(in.points, 1.5)); }},
        {"outlier_ci_by_unit", [](const Inputs& in) { return Bytes().add(outlier_ci_by_unit(in.points_t, 3.0)); }},
        {"group_stats",
         [](const Inputs& in) {
             const GroupStats r = group_stats(in.points, in.other);
             return Bytes().add(r.n1).add(r.n2).add(r.t).add(r.df).add(r.pvalue_t).add(r.cohens_d).add(r.means)
                 .add(r.sds).add(r.U).add(r.pvalue_u).add(r.effect_r).add(r.medians);
         }},
        {"group_stats_by_unit",
         [](const Inputs& in) {
             const GroupStats r = group_stats_by_unit(in.points_t, in.other_t);
             return Bytes().add(r.t).add(r.pvalue_t).add(r.U).add(r.pvalue_u).add(r.medians);
         }},
        {"lookback_block",
         [](const Inputs& in) {
             return Bytes().add(lookback_block(in.block, 4, false, false, in.segments))
                 .add(lookback_block(in.block, 6, true, true, {}));
         }},
        {"lookback_block_into",
         [](const Inputs& in) {
             arma::mat out_t(arma::size(in.block_t));
             lookback_block_into(in.block_t, 5, true, false, in.segments, out_t);
             return Bytes().add(out_t);
         }},
        {"ema_block", [](const Inputs& in) { return Bytes().add(ema_block(in.block, 0.3, in.segments)); }},
        {"ema_block_into",
         [](const Inputs& in) {
             arma::mat out_t(arma::size(in.block_t));
             ema_block_into(in.block_t, 0.5, {}, out_t);
             return Bytes().add(out_t);
         }},
        {"fit_poly_loocv2d",
         [](const Inputs& in) {
             Bytes b;
             for (const char* basis : {"orthogonal", "raw"}) {
                 for (const char* criterion : {"loocv", "aic"}) {
                     const PolyFit f = fit_poly_loocv2d(in.traj_a, in.t, 5, 0, criterion, basis);
                     b.add(f.degree).add(f.coeffs_x).add(f.coeffs_y).add(f.basis_alpha).add(f.basis_norm2)
                         .add(f.cv_error).add(f.aic).add(f.fitted_points);
                 }
             }
             return b;
         }},
        {"eval_curve",
         [](const Inputs& in) { return Bytes().add(eval_curve(in.coeffs_ax, in.coeffs_ay, in.t)); }},
        {"eval_derivatives",
         [](const Inputs& in) {
             const CurveDerivatives d = eval_derivatives(in.coeffs_ax, in.coeffs_by, in.t);
             return Bytes().add(d.vx).add(d.vy).add(d.speed).add(d.ax).add(d.ay).add(d.heading_rate).add(d.curvature);
         }},
        {"integrated_distance",
         [](const Inputs& in) {
             return Bytes().add(integrated_distance(in.coeffs_ax, in.coeffs_ay, in.coeffs_bx, in.coeffs_by, 0.0, 1.0));
         }},
        {"lagged_distance",
         [](const Inputs& in) {
             return Bytes().add(lagged_distance(in.coeffs_ax, in.coeffs_ay, in.coeffs_bx, in.coeffs_by, 0.2));
         }},
        {"signed_turn_lag",
         [](const Inputs& in) {
             const SignedTurnLag r = signed_turn_lag(in.traj_a, in.traj_b, in.times_a, in.times_b, 2);
             return Bytes().add(r.mean_distance).add(r.valid_count);
         }},
        {"sweep_signed_turn_lags",
         [](const Inputs& in) {
             const SignedTurnLagSweep r = sweep_signed_turn_lags(in.traj_a, in.traj_b, in.times_a, in.times_b, 6);
             return Bytes().add(r.best_lag).add(r.min_mean_distance).add(r.lags).add(r.mean_distances)
                 .add(r.valid_counts);
         }},
        {"dist_dist_correlation",
         [](const Inputs& in) {
             return Bytes().add(dist_dist_correlation(in.codes, in.codes.cols(0, 4)))
                 .add(dist_dist_correlation(in.traj_a, in.traj_b));
         }},
        {"nesting_candidates",
         [](const Inputs& in) {
             const NestingCandidates r = nesting_candidates(in.table, 0.9, 3);
             return Bytes().add(r.cooccurrence).add(r.pairs).add(r.containment).add(r.duplicates);
         }},
        {"nesting_candidates_by_line",
         [](const Inputs& in) {
             const NestingCandidates r = nesting_candidates_by_line(in.table_t, 0.9, 3);
             return Bytes().add(r.cooccurrence).add(r.pairs).add(r.containment).add(r.duplicates);
         }},
    };
    return table;
}

// Thread id takes the table in order from its own starting point, so that at
// any moment the threads are in different kernels; every round calls each.
std::size_t kernel_at(int id, std::size_t step, std::size_t n) {
    return (step + static_cast<std::size_t>(id) * n / kThreads) % n;
}

}  // namespace

TEST_CASE("every kernel from several threads at once gives the serial results") {
    const Inputs in = make_inputs();
    const std::vector<Kernel>& table = kernels();
    const std::size_t n = table.size();

    // Each thread keeps its own results, and all start together.
    std::vector<std::vector<Bytes>> got(kThreads, std::vector<Bytes>(n * kRounds));
    std::vector<std::string> errors(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&, id] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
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
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors) CHECK(e.empty());

    std::vector<Bytes> serial;
    for (const Kernel& k : table) serial.push_back(k.call(in));
    for (int id = 0; id < kThreads; ++id) {
        for (std::size_t step = 0; step < n * kRounds; ++step) {
            const std::size_t k = kernel_at(id, step, n);
            if (!(got[static_cast<std::size_t>(id)][step] == serial[k]))
                check::fail(__FILE__, __LINE__, std::string("thread result differs from serial: ") + table[k].name);
        }
    }
}

CHECK_MAIN()
