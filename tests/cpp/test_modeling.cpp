// Distribution functions and sample statistics behind the modeling functions.
// Reference values of the t and normal distributions are those of
// scipy.stats.t and scipy.stats.norm (SciPy 1.18.1, printed with repr: every
// digit SciPy gives); closed forms of I_x(a, b) serve as independent checks of
// the continued fraction. Each table of reference values is announced by a
// comment "Rows {argument names..., SciPy call}", which
// tests/test_cpp_references.py reads to recompute every row with SciPy: keep
// the tables plain arrays of numeric literals under such a comment.
#include "check.hpp"
#include "modeling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace td = tolva::detail;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kEps = std::numeric_limits<double>::epsilon();

// The density of the t distribution, for the error bounds of its quantile.
double t_density(double t, double df) {
    return std::exp(std::lgamma((df + 1) / 2) - std::lgamma(df / 2) - 0.5 * std::log(df * M_PI) -
                    (df + 1) / 2 * std::log1p(t * t / df));
}

// Braced lists inside the check macros need parentheses around them.
arma::vec vec(std::initializer_list<double> values) { return arma::vec(values); }
}  // namespace

TEST_CASE("incomplete beta: endpoints, NaN and closed forms") {
    for (double a : {0.5, 1.0, 3.5, 40.0}) {
        for (double b : {0.5, 2.0, 17.0}) {
            CHECK_EQ(td::regularized_incomplete_beta(a, b, 0.0), 0.0);
            CHECK_EQ(td::regularized_incomplete_beta(a, b, -0.5), 0.0);
            CHECK_EQ(td::regularized_incomplete_beta(a, b, 1.0), 1.0);
            CHECK_EQ(td::regularized_incomplete_beta(a, b, 2.0), 1.0);
            CHECK(std::isnan(td::regularized_incomplete_beta(a, b, kNaN)));
            // Symmetry, and I_x(a, a) at 1/2; both sides of the branch point.
            for (double x : {0.01, 0.2, 0.5, 0.7, 0.999}) {
                CHECK_NEAR(td::regularized_incomplete_beta(a, b, x), 1 - td::regularized_incomplete_beta(b, a, 1 - x),
                           1e-12, 1e-14);
            }
        }
        CHECK_NEAR(td::regularized_incomplete_beta(a, a, 0.5), 0.5, 1e-13, 0);
    }
    for (double x : {1e-6, 0.03, 0.3, 0.5, 0.8, 0.99}) {
        CHECK_NEAR(td::regularized_incomplete_beta(1, 1, x), x, 1e-14, 0);
        CHECK_NEAR(td::regularized_incomplete_beta(3, 1, x), x * x * x, 1e-13, 0);  // x^a
        CHECK_NEAR(td::regularized_incomplete_beta(1, 4, x), -std::expm1(4 * std::log1p(-x)), 1e-13, 0);
        // I_x(1/2, 1/2) = (2/pi) asin(sqrt x), the arcsine law.
        CHECK_NEAR(td::regularized_incomplete_beta(0.5, 0.5, x), 2 / M_PI * std::asin(std::sqrt(x)), 1e-12, 0);
    }
}

TEST_CASE("t quantile against reference values") {
    struct Row {
        double p, df, expect;
    };
    // Rows {p, df, scipy.stats.t.ppf(p, df)}
    const Row rows[] = {
        {0.975, 1, 12.706204736174694},  {0.975, 2, 4.302652729749462},   {0.975, 4, 2.7764451051977934},
        {0.975, 9, 2.262157162798205},   {0.975, 29, 2.045229642132703},  {0.95, 10, 1.8124611228116756},
        {0.025, 9, -2.2621571627982053}, {0.975, 1e6, 1.959966356814107}, {0.995, 3, 5.840909309733355},
        {0.6, 5, 0.2671808657041451},    {1e-6, 7, -14.241469651981445},
    };
    for (const Row& r : rows) {
        // Three sources of error, relative to t. The iteration stops once its
        // step in x = df/(df + t^2) is below 1e-13 x, which leaves
        // t = sqrt(df (1 - x)/x) uncertain by about 1e-13 / (2 (1 - x)) =
        // 1e-13 (df + t^2) / (2 t^2): 5e-14 for few degrees of freedom,
        // 1.3e-8 at 1e6 (where the result is 8e-10 off). Below 1/2 the
        // quantile is sought at 1 - p, rounded by up to eps/4, an error in
        // probability that moves t by (eps/4) / f(t), f the t density: 8e-12
        // at p = 1e-6 (4e-12 measured). The rest is a few roundings in the
        // incomplete beta function.
        const double t = std::fabs(r.expect);
        const double t2 = t * t;
        const double step_limit = 1e-13 * (r.df + t2) / (2 * t2);
        const double reflection_limit = r.p < 0.5 ? kEps / 4 / (t * t_density(t, r.df)) : 0.0;
        CHECK_NEAR(td::student_t_quantile(r.p, r.df), r.expect, 8 * kEps + step_limit + reflection_limit, 0);
    }
}

TEST_CASE("t quantile guards, in their order") {
    for (double df : {1.0, 9.0, 0.0, -2.0, kNaN}) {
        CHECK_EQ(td::student_t_quantile(0.0, df), -kInf);
        CHECK_EQ(td::student_t_quantile(-0.1, df), -kInf);
        CHECK_EQ(td::student_t_quantile(1.0, df), kInf);
        CHECK_EQ(td::student_t_quantile(0.5, df), 0.0);
    }
    CHECK_EQ(td::student_t_quantile(0.975, 0), kInf);
    CHECK_EQ(td::student_t_quantile(0.1, -1), kInf);     // df guard wins whatever the side
    CHECK_EQ(td::student_t_quantile(kNaN, 0), kInf);     // ... and before p is looked at
    CHECK(std::isnan(td::student_t_quantile(kNaN, 5)));  // NaN past the guards
    CHECK(std::isnan(td::student_t_quantile(0.9, kNaN)));
}

TEST_CASE("two-sided t tail: values and guards") {
    struct Row {
        double t, df, expect;
    };
    // Rows {t, df, 2 * scipy.stats.t.sf(t, df)}
    const Row rows[] = {{2.0, 10, 0.07338803477074037}, {5.0, 8, 0.0010528257933665399}, {0.3, 3, 0.783763292039919}};
    // The continued fraction and its front factor: a few roundings.
    for (const Row& r : rows) {
        CHECK_NEAR(td::student_t_two_sided_p(r.t, r.df), r.expect, 8 * kEps, 0);
        CHECK_NEAR(td::student_t_two_sided_p(-r.t, r.df), r.expect, 8 * kEps, 0);
    }
    for (double df : {0.5, 1.0, 7.0, 1e5}) CHECK_EQ(td::student_t_two_sided_p(0.0, df), 1.0);
    CHECK(std::isnan(td::student_t_two_sided_p(kInf, 5)));
    CHECK(std::isnan(td::student_t_two_sided_p(-kInf, 5)));
    CHECK(std::isnan(td::student_t_two_sided_p(kNaN, 5)));
    CHECK(std::isnan(td::student_t_two_sided_p(1.0, 0)));
    CHECK(std::isnan(td::student_t_two_sided_p(1.0, -3)));
    CHECK_EQ(td::student_t_two_sided_p(1e200, 3), 0.0);  // t^2 overflows: x = 0
}

TEST_CASE("t quantile and tail round trip for df 1 to 100") {
    for (int df = 1; df <= 100; ++df) {
        const double t = td::student_t_quantile(0.975, df);
        CHECK_NEAR(td::student_t_two_sided_p(t, df), 0.05, 0, 1e-12);
        CHECK_NEAR(td::student_t_quantile(0.025, df), -t, 1e-13, 0);
        const double t99 = td::student_t_quantile(0.995, df);
        CHECK_NEAR(td::student_t_two_sided_p(t99, df), 0.01, 0, 1e-12);
    }
}

TEST_CASE("normal quantile and two-sided tail") {
    // The approximation's value, not the exact 1.959963984540054: its rational
    // function of the coefficients as the kernel holds them (doubles),
    // evaluated exactly (Python's fractions.Fraction, in
    // tests/test_cpp_references.py) at the double 0.975 - 0.5. Horner's rule
    // in doubles loses up to 2n u times the condition number
    // sum |c_i r^i| / |sum c_i r^i| of numerator and denominator (1.8e3 and
    // 3.5e3 here): 7e-12.
    CHECK_NEAR(td::normal_quantile(0.975), 1.9599639861204203, 7e-12, 0);
    CHECK_EQ(td::normal_quantile(0.5), 0.0);
    struct Row {
        double p, expect;
    };
    // Each region (lower, central, upper, and the lower bound of the central
    // one) against exact quantiles, within the approximation's relative error
    // (below 1.2e-9, as distributions.hpp says): the kernel is no closer to
    // them than that, whatever digits the exact values hold.
    // Rows {p, scipy.stats.norm.ppf(p)}
    const Row quantiles[] = {{0.001, -3.090232306167813},
                             {0.3, -0.5244005127080409},
                             {0.99, 2.3263478740408408},
                             {0.02425, -1.972961051311885}};
    for (const Row& r : quantiles) CHECK_NEAR(td::normal_quantile(r.p), r.expect, 1.2e-9, 0);
    for (double p : {0.0, -0.1, 1.0, 1.5, kNaN}) CHECK(std::isnan(td::normal_quantile(p)));

    CHECK_EQ(td::normal_two_sided_p(0), 1.0);
    // z / sqrt 2 is about one rounding, which the tail's steepness z phi(z) / Q(z)
    // (4.6 at z = 1.96) magnifies, plus erfc's own ulp or two: 8 eps.
    // Rows {z, 2 * scipy.stats.norm.sf(z)}
    const Row tails[] = {{1.959963984540054, 0.05}, {1.64805, 0.09934241133133889}};
    for (const Row& r : tails) CHECK_NEAR(td::normal_two_sided_p(r.p), r.expect, 8 * kEps, 0);
    CHECK_EQ(td::normal_two_sided_p(kInf), 0.0);
}

TEST_CASE("sample mean: overflow, non-finite values, empty input") {
    CHECK_EQ(td::sample_mean(vec({1.5e308, 1.5e308})), 1.5e308);
    CHECK_NEAR(td::sample_mean(vec({1.5e308, 1.0e308, -0.5e308})), 2.0 / 3 * 1e308, 1e-15, 0);
    CHECK_EQ(td::sample_mean(vec({kInf, 1.0})), kInf);  // the plain quotient stands
    CHECK_EQ(td::sample_mean(vec({-kInf, 1.0, 2.0})), -kInf);
    CHECK(std::isnan(td::sample_mean(vec({kInf, -kInf}))));
    CHECK(std::isnan(td::sample_mean(vec({1.0, kNaN}))));
    CHECK_EQ(td::sample_mean(vec({7.25})), 7.25);
    // x - m of the running mean overflows here; the scaled sum does not
    CHECK_NEAR(td::sample_mean(vec({1.5e308, 1.5e308, -1e308})), 2.0 / 3 * 1e308, 1e-15, 0);
    CHECK_THROWS_MSG(std::logic_error, "mean(): object has no elements", td::sample_mean(arma::vec()));
}

TEST_CASE("sample variance, standard deviation") {
    CHECK_EQ(td::sample_variance(vec({1, 2, 3, 4, 5})), 2.5);
    CHECK_EQ(td::sample_variance(vec({3.3, 3.3})), 0.0);
    CHECK_EQ(td::sample_variance(vec({4.0})), 0.0);
    CHECK(std::isnan(td::sample_variance(vec({1.0, kInf, 2.0}))));
    CHECK(std::isnan(td::sample_variance(vec({1.0, kNaN}))));
    // Squares of the deviations overflow in the sum but not one by one: the
    // running update recovers the finite variance 8/7 * 25e306.
    arma::vec big(8);
    for (arma::uword i = 0; i < 8; ++i) big[i] = i % 2 ? -5e153 : 5e153;
    CHECK_NEAR(td::sample_variance(big), 8.0 / 7.0 * 25e306, 1e-13, 0);
    CHECK_NEAR(td::sample_sd(vec({2, 4, 4, 4, 5, 5, 7, 9})), std::sqrt(32.0 / 7.0), 1e-15, 0);
    CHECK_THROWS_MSG(std::logic_error, "stddev(): object has no elements", td::sample_sd(arma::vec()));
}

TEST_CASE("mean and variance agree with the linear-algebra layer on finite data") {
    arma::arma_rng::set_seed(7);
    for (arma::uword n : {2u, 3u, 10u, 101u, 1000u}) {
        const arma::vec x = arma::randn(n) * 1e3 + 5e4;
        CHECK_NEAR(td::sample_mean(x), arma::mean(x), 1e-15, 0);
        CHECK_NEAR(td::sample_variance(x), arma::var(x), 1e-13, 0);
    }
}

TEST_CASE("sample median") {
    CHECK_EQ(td::sample_median(vec({3, 1, 2})), 2.0);
    CHECK_EQ(td::sample_median(vec({4, 1, 3, 2})), 2.5);
    CHECK_EQ(td::sample_median(vec({1, kInf})), kInf);
    CHECK_EQ(td::sample_median(vec({-kInf, -kInf, 0, 5})), -kInf);
    CHECK(std::isnan(td::sample_median(vec({-kInf, kInf}))));
    CHECK_NEAR(td::sample_median(vec({1.7e308, 1.6e308})), 1.65e308, 1e-15, 0);  // no overflow
    CHECK_EQ(td::sample_median(vec({-9e307, 9e307})), 0.0);                      // straddling zero, no overflow
    CHECK_EQ(td::sample_median(vec({-1.7e308, 1.7e308, 5.0, -5.0})), 0.0);
    const arma::vec x = vec({9, 2, 7, 4, 4, 1});
    const arma::vec before = x;
    CHECK_EQ(td::sample_median(x), 4.0);
    CHECK(arma::approx_equal(x, before, "absdiff", 0.0));  // the caller's order is kept
    CHECK_THROWS_MSG(std::logic_error, "median(): detected NaN", td::sample_median(vec({1, kNaN})));
    CHECK_THROWS_MSG(std::logic_error, "median(): object has no elements", td::sample_median(arma::vec()));
}

TEST_CASE("type-7 quantile") {
    CHECK(std::isnan(td::type7_quantile(arma::vec(), 0.5)));
    CHECK_EQ(td::type7_quantile(vec({3.5}), 0.25), 3.5);
    const arma::vec x = vec({1, 2, 3, 4});
    CHECK_EQ(td::type7_quantile(x, 0.25), 1.75);
    CHECK_EQ(td::type7_quantile(x, 0.75), 3.25);
    CHECK_EQ(td::type7_quantile(x, 0.0), 1.0);
    CHECK_EQ(td::type7_quantile(x, 1.0), 4.0);
}

TEST_CASE("outlier intervals: both layouts give the sorted quartiles") {
    arma::arma_rng::set_seed(11);
    for (arma::uword n : {5u, 4095u, 4096u, 70001u}) {
        arma::mat x(n, 4, arma::fill::randn);
        x.col(1) = arma::round(x.col(1) * 2);  // few values
        x.col(2) = 1 + x.col(2) * 1e-12;       // shared leading bits
        x.col(3).head(n / 3).fill(kInf);       // an infinite quartile
        const arma::mat x_t = x.t();
        const arma::mat by_column = tolva::outlier_ci(tolva::view_of(x), 1.5);
        const arma::mat by_unit = tolva::outlier_ci(tolva::c_order_view(x_t), 1.5);
        for (arma::uword d = 0; d < 4; ++d) {
            const arma::vec s = arma::sort(x.col(d));
            const double b = (td::type7_quantile(s, 0.75) - td::type7_quantile(s, 0.25)) * 1.5;
            for (const arma::mat* got : {&by_column, &by_unit}) {
                CHECK((std::isnan(b) && std::isnan((*got)(d, 1))) || (*got)(d, 1) == b);
                CHECK((std::isnan(b) && std::isnan((*got)(d, 0))) || (*got)(d, 0) == -b);
            }
        }
    }
}

TEST_CASE("mean intervals: both layouts give the same bits") {
    arma::arma_rng::set_seed(12);
    const auto same = [](const arma::mat& a, const arma::mat& b) {
        if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
        for (arma::uword k = 0; k < a.n_elem; ++k)
            if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return false;
        return true;
    };
    for (arma::uword n : {1u, 2u, 7u, 10u, 301u}) {
        arma::mat x(n, 6, arma::fill::randn);
        x.col(1) *= 1e307;  // sums that overflow
        x.col(2).fill(1.7e308);
        x(0, 3) = kNaN;
        x(n - 1, 4) = kInf;
        const arma::mat x_t = x.t();
        for (double level : {0.95, 0.5})
            CHECK(same(tolva::mean_ci(tolva::view_of(x), level), tolva::mean_ci(tolva::c_order_view(x_t), level)));
    }
}

TEST_CASE("two-group statistics: both layouts give the same bits and errors") {
    arma::arma_rng::set_seed(13);
    const auto same = [](const arma::mat& a, const arma::mat& b) {
        return a.n_elem == b.n_elem && std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0;
    };
    for (arma::uword n : {3u, 600u, 2000u}) {
        arma::mat g1 = arma::round(arma::randn(n, 7) * 4), g2 = arma::round(arma::randn(n + 5, 7) * 4) + 1;
        g1.col(6) *= -0.0;  // signed zeros in the middle
        const arma::mat g1_t = g1.t(), g2_t = g2.t();
        const tolva::GroupStats a = tolva::group_stats(tolva::view_of(g1), tolva::view_of(g2));
        const tolva::GroupStats b = tolva::group_stats(tolva::c_order_view(g1_t), tolva::c_order_view(g2_t));
        for (auto field :
             {&tolva::GroupStats::t, &tolva::GroupStats::df, &tolva::GroupStats::pvalue_t, &tolva::GroupStats::cohens_d,
              &tolva::GroupStats::U, &tolva::GroupStats::pvalue_u, &tolva::GroupStats::effect_r})
            CHECK(same(a.*field, b.*field));
        for (auto field : {&tolva::GroupStats::means, &tolva::GroupStats::sds, &tolva::GroupStats::medians})
            CHECK(same(a.*field, b.*field));
    }
    const arma::mat g1(10, 3, arma::fill::randn), g2(12, 2, arma::fill::randn);
    const arma::mat g1_t = g1.t(), g2_t = g2.t();
    CHECK_THROWS_MSG(std::out_of_range, "Mat::col(): index out of bounds",
                     tolva::group_stats(tolva::c_order_view(g1_t), tolva::c_order_view(g2_t)));
    arma::mat with_nan = g1;
    with_nan(4, 1) = kNaN;
    CHECK_THROWS_MSG(std::logic_error, "median(): detected NaN",
                     tolva::group_stats(tolva::view_of(with_nan), tolva::view_of(g1)));
}

TEST_CASE("centring: both layouts give the same bits and the same error") {
    arma::arma_rng::set_seed(14);
    for (arma::uword n : {1u, 2u, 9u, 300u}) {
        arma::mat x(n, 5, arma::fill::randn);
        x.col(1).fill(1.7e308);  // a sum that overflows
        x(0, 2) = kInf;
        x(n - 1, 3) = kNaN;
        const arma::mat x_t = x.t();
        arma::mat by_column(5, n), by_unit(5, n);  // results in C order: transposed
        tolva::center_points(tolva::view_of(x), by_column.memptr());
        tolva::center_points(tolva::c_order_view(x_t), by_unit.memptr());
        CHECK(std::memcmp(by_column.memptr(), by_unit.memptr(), by_unit.n_elem * sizeof(double)) == 0);
        // Each column centred: its mean, subtracted element by element.
        for (arma::uword d = 0; d < 5; ++d) {
            const double m = td::sample_mean(x.col(d));
            for (arma::uword i = 0; i < n; ++i) {
                const double want = x(i, d) - m;
                CHECK(std::memcmp(&by_column(d, i), &want, sizeof want) == 0);
            }
        }
    }
    double none[1];
    const arma::mat no_units(0, 3);
    CHECK_THROWS_MSG(std::logic_error, "each_row(): incompatible size; expected 1x3, got 0x3",
                     tolva::center_points(tolva::view_of(no_units), none));
}

CHECK_MAIN()
