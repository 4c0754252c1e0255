#include "check.hpp"
#include "trajectory_follow.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

using tolva::detail::find_partner;
using tolva::detail::find_partner_near;
using tolva::detail::gauss_legendre_32;
using tolva::detail::partner_search_key;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The reference: scan times_b from index 0 while entries stay <= target.
std::int64_t scan_partner(const std::vector<double>& times_b, std::size_t n, double target) {
    std::size_t k = 0;
    while (k < n && times_b[k] <= target) ++k;
    return static_cast<std::int64_t>(k) - 1;
}

std::int64_t bisect_partner(const std::vector<double>& times_b, std::size_t n, double target) {
    const arma::vec key = partner_search_key(tolva::view_of(arma::vec(times_b)), n);
    return find_partner(key, target);
}

}  // namespace

// Runs first, so that the threads below race for the first build of the rule.
// Each thread copies the rule it is handed and integrates with it at once; a
// thread that reads a rule still being built sees other nodes or weights than
// the rule that stands afterwards, and ThreadSanitizer (scripts/tsan.sh)
// reports the unsynchronised read even when the values happen to agree.
TEST_CASE("concurrent first calls all get the finished rule") {
    const arma::vec ax = {0.0, 1.0, 2.0}, ay = {1.0, -1.0};
    std::vector<arma::vec> nodes(8), weights(8);
    std::vector<double> integrals(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto& rule = gauss_legendre_32();
            nodes[i] = rule.nodes;
            weights[i] = rule.weights;
            integrals[i] = tolva::integrated_distance(tolva::view_of(ax), tolva::view_of(ay), tolva::view_of(ay),
                                                      tolva::view_of(ax), 0.0, 1.0);
        });
    }
    for (std::thread& t : threads) t.join();
    const auto& rule = gauss_legendre_32();
    const double later = tolva::integrated_distance(tolva::view_of(ax), tolva::view_of(ay), tolva::view_of(ay),
                                                    tolva::view_of(ax), 0.0, 1.0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        CHECK(nodes[i].n_elem == 32 && std::memcmp(nodes[i].memptr(), rule.nodes.memptr(), 32 * sizeof(double)) == 0);
        CHECK(weights[i].n_elem == 32 &&
              std::memcmp(weights[i].memptr(), rule.weights.memptr(), 32 * sizeof(double)) == 0);
        CHECK(std::memcmp(&integrals[i], &later, sizeof later) == 0);
    }
}

TEST_CASE("gauss-legendre rule: reference values, symmetry, weights") {
    const auto& rule = gauss_legendre_32();
    CHECK_EQ(rule.nodes.n_elem, arma::uword{32});
    CHECK_EQ(rule.weights.n_elem, arma::uword{32});
    // numpy.polynomial.legendre.leggauss(32): x[-1], w[-1], x[16], w[16].
    // Weights taken from eigenvector components carry relative errors of
    // about 1e-13; the nodes are good to the last bits.
    CHECK_NEAR(rule.nodes(31), 0.9972638618494816, 0.0, 1e-15);
    CHECK_NEAR(rule.weights(31), 0.007018610009470506, 2e-13, 0.0);
    CHECK_NEAR(rule.nodes(16), 0.048307665687738324, 1e-14, 0.0);
    CHECK_NEAR(rule.weights(16), 0.09654008851472766, 2e-13, 0.0);
    for (arma::uword i = 0; i < 32; ++i) {
        if (i > 0) CHECK(rule.nodes(i) > rule.nodes(i - 1));
        CHECK(rule.weights(i) > 0.0);
        CHECK_NEAR(rule.nodes(i), -rule.nodes(31 - i), 0.0, 1e-15);
        CHECK_NEAR(rule.weights(i), rule.weights(31 - i), 2e-13, 0.0);
    }
    CHECK_NEAR(arma::accu(rule.weights), 2.0, 1e-14, 0.0);
}

TEST_CASE("gauss-legendre rule integrates monomials to degree 63") {
    const auto& rule = gauss_legendre_32();
    auto integrate_power = [&rule](int k) {
        double s = 0.0;
        for (arma::uword i = 0; i < 32; ++i) s += std::pow(rule.nodes(i), k) * rule.weights(i);
        return s;
    };
    for (int k = 0; k <= 63; ++k) {
        const double exact = k % 2 == 0 ? 2.0 / (k + 1) : 0.0;
        CHECK_NEAR(integrate_power(k), exact, 1e-13, 1e-15);
    }
}

TEST_CASE("partner search: worked cases") {
    const std::vector<double> sorted = {0, 1, 2, 3};
    CHECK_EQ(bisect_partner(sorted, 4, 0.0 - 1), std::int64_t{-1});
    CHECK_EQ(bisect_partner(sorted, 4, 1.0 - 1), std::int64_t{0});
    CHECK_EQ(bisect_partner(sorted, 4, 3.0 + 1), std::int64_t{3});
    CHECK_EQ(bisect_partner(sorted, 4, 2.5), std::int64_t{2});
    // Unsorted: the scan stops at 5, so the partner of 2 is index 0, not 2.
    CHECK_EQ(bisect_partner({0, 5, 1}, 3, 2.0), std::int64_t{0});
    // A NaN ends the scan; a NaN target has no partner.
    CHECK_EQ(bisect_partner({0, 1, kNaN, 2}, 4, 10.0), std::int64_t{1});
    CHECK_EQ(bisect_partner({kNaN, 0, 1}, 3, 10.0), std::int64_t{-1});
    CHECK_EQ(bisect_partner(sorted, 4, kNaN), std::int64_t{-1});
    // Entries beyond n are not part of B.
    CHECK_EQ(bisect_partner({0, 1, 2, 3}, 2, 10.0), std::int64_t{1});
    CHECK_EQ(bisect_partner({}, 0, 10.0), std::int64_t{-1});
}

TEST_CASE("partner search finds the linear scan's partner on random times") {
    std::mt19937_64 gen(20261214);
    std::uniform_int_distribution<int> small(-3, 12);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 400; ++trial) {
        const std::size_t n = static_cast<std::size_t>(trial % 23);
        const int kind = trial % 4;              // sorted, unsorted, with NaN, with infinities
        std::vector<double> times(n + 2);        // two trailing entries that must be ignored
        for (double& t : times) t = small(gen);  // integer times: targets hit entries exactly
        if (kind == 0) std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
        if (kind == 2 && n > 0) times[static_cast<std::size_t>(gen() % n)] = kNaN;
        if (kind == 3 && n > 0) times[static_cast<std::size_t>(gen() % n)] = unit(gen) < 0.5 ? kInf : -kInf;
        const arma::vec key = partner_search_key(tolva::view_of(arma::vec(times)), n);
        for (int target = -5; target <= 14; ++target) {
            const double t = target;
            CHECK_EQ(find_partner(key, t), scan_partner(times, n, t));
            CHECK_EQ(find_partner(key, t + 0.5), scan_partner(times, n, t + 0.5));
        }
        for (double t : {kInf, -kInf, kNaN}) CHECK_EQ(find_partner(key, t), scan_partner(times, n, t));
    }
}

TEST_CASE("partner search from any hint finds the linear scan's partner") {
    std::mt19937_64 gen(20260301);
    std::uniform_int_distribution<int> small(-3, 40);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t n = static_cast<std::size_t>(trial % 61);
        const int kind = trial % 5;  // sorted, unsorted, with NaN, with infinities, with runs of ties
        std::vector<double> times(n);
        for (double& t : times) t = small(gen);
        if (kind == 0 || kind == 4) std::sort(times.begin(), times.end());
        if (kind == 4)
            for (double& t : times) t = std::floor(t / 8.0);  // long runs of equal times
        if (kind == 2 && n > 0) times[static_cast<std::size_t>(gen() % n)] = kNaN;
        if (kind == 3 && n > 0) times[static_cast<std::size_t>(gen() % n)] = gen() % 2 ? kInf : -kInf;
        const arma::vec key = partner_search_key(tolva::view_of(arma::vec(times)), n);
        const std::int64_t size = static_cast<std::int64_t>(n);
        for (double target : {-5.0, -3.0, 0.0, 0.5, 4.0, 17.0, 17.5, 40.0, 41.0, kInf, -kInf, kNaN}) {
            const std::int64_t want = scan_partner(times, n, target);
            for (std::int64_t hint = -1; hint < size; ++hint)
                CHECK_EQ(find_partner_near(key.memptr(), size, hint, target), want);
        }
    }
}

CHECK_MAIN()
