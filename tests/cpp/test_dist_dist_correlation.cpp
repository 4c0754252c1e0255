#include "check.hpp"
#include "dist_dist_correlation.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The correlation of many shapes, as hexadecimal bits, one per line: row
// counts of every remainder modulo the chunk sizes and column counts from one
// to many, so that every loop tail is taken, each in column-major, C and
// strided layout (which must agree).
std::vector<std::string> correlation_bits() {
    arma::arma_rng::set_seed(77);
    std::vector<std::string> lines;
    for (arma::uword n : {3u, 4u, 5u, 9u, 17u, 18u, 33u, 40u, 131u}) {
        for (arma::uword p : {1u, 2u, 3u, 7u, 20u}) {
            const arma::mat X = arma::randn(n, p);
            const arma::mat Y = arma::round(5.0 * arma::randu(n, 3 + p % 2));
            const arma::mat X_t = X.t();
            const arma::mat Y2 = arma::repmat(Y, 2, 1);  // Y at every other row
            const tolva::View y_strided{Y2.memptr(), n, Y.n_cols, 1, static_cast<std::ptrdiff_t>(2 * n)};
            const double values[] = {tolva::dist_dist_correlation(tolva::view_of(X), tolva::view_of(Y)),
                                     tolva::dist_dist_correlation(tolva::c_order_view(X_t), y_strided)};
            for (const double r : values) {
                std::uint64_t bits;
                std::memcpy(&bits, &r, sizeof bits);
                char text[32];
                std::snprintf(text, sizeof text, "%016" PRIx64 "\n", bits);
                lines.emplace_back(text);
            }
            CHECK(lines[lines.size() - 1] == lines[lines.size() - 2]);
            CHECK(std::isfinite(values[0]));
        }
    }
    return lines;
}

}  // namespace

TEST_CASE("the same bits with every vector width and every layout") {
    // This process runs the widest kernels the processor has (unless this is
    // the run with the baseline forced); a second run of this program with
    // the baseline forced prints its own bits to compare.
    const std::vector<std::string> here = correlation_bits();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    FILE* child = popen(("'" + self + "' --baseline --print-bits").c_str(), "r");
    CHECK(child != nullptr);
    if (child == nullptr) return;
    std::vector<std::string> baseline;
    char line[64];
    while (std::fgets(line, sizeof line, child) != nullptr) baseline.emplace_back(line);
    CHECK_EQ(pclose(child), 0);
    CHECK(here == baseline);
}

TEST_CASE("distance-distance correlation agrees with centring at the overall mean") {
    arma::arma_rng::set_seed(78);
    for (arma::uword n : {3u, 10u, 57u, 240u}) {
        // A large offset in X's distances makes any loss in the centring show.
        const arma::mat X = arma::join_rows(arma::randu(n, 1) + 1e4 * arma::regspace(0, n - 1), arma::randn(n, 1));
        const arma::mat Y = arma::randn(n, 4);
        // The reference: all distances in long double, centred at their mean.
        std::vector<long double> dx, dy;
        for (arma::uword i = 0; i < n; ++i) {
            for (arma::uword j = i + 1; j < n; ++j) {
                dx.push_back(std::sqrt(static_cast<long double>(arma::accu(arma::square(X.row(j) - X.row(i))))));
                dy.push_back(std::sqrt(static_cast<long double>(arma::accu(arma::square(Y.row(j) - Y.row(i))))));
            }
        }
        long double mx = 0, my = 0;
        for (std::size_t k = 0; k < dx.size(); ++k) {
            mx += dx[k];
            my += dy[k];
        }
        mx /= static_cast<long double>(dx.size());
        my /= static_cast<long double>(dy.size());
        long double sxx = 0, syy = 0, sxy = 0;
        for (std::size_t k = 0; k < dx.size(); ++k) {
            sxx += (dx[k] - mx) * (dx[k] - mx);
            syy += (dy[k] - my) * (dy[k] - my);
            sxy += (dx[k] - mx) * (dy[k] - my);
        }
        const double want = static_cast<double>(sxy / std::sqrt(sxx * syy));
        CHECK_NEAR(tolva::dist_dist_correlation(tolva::view_of(X), tolva::view_of(Y)), want, 1e-13, 1e-15);
    }
}

int main(int argc, char** argv) {
    const bool baseline = check::baseline_argument(argc, argv);
    if (argc == 3 && baseline && std::string(argv[2]) == "--print-bits") {
        // Only the baseline is left: a wide copy answering here would compare
        // the wide kernels with themselves.
        if (tolva::cpu::wide()) return 1;
        for (const std::string& line : correlation_bits()) std::fputs(line.c_str(), stdout);
        return check::failures() == 0 ? 0 : 1;
    }
    return check::run_all();
}
