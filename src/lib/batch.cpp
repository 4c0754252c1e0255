#include "batch.hpp"

#include "cpu.hpp"
#include "trajectory_fit.hpp"
#include "trajectory_follow.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva::batch {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows lo ... hi-1 of v, as a view of the same memory.
View rows_of(const View& v, arma::uword lo, arma::uword hi) {
    View r = v;
    r.data = v.data + static_cast<std::ptrdiff_t>(lo) * v.row_step;
    r.rows = hi - lo;
    return r;
}

void check_offsets(const char* function, const std::int64_t* offsets, arma::uword n_units, arma::uword n_rows) {
    if (n_units > 0 && offsets == nullptr) throw std::invalid_argument(std::string(function) + ": no offsets given");
    if (n_units == 0) return;
    if (offsets[0] != 0) {
        throw std::invalid_argument(std::string(function) + ": offsets must start at 0, got " +
                                    std::to_string(offsets[0]));
    }
    for (arma::uword u = 0; u < n_units; ++u) {
        if (offsets[u + 1] < offsets[u]) {
            throw std::invalid_argument(std::string(function) + ": offsets must not decrease, but unit " +
                                        std::to_string(u) + " runs from " + std::to_string(offsets[u]) + " to " +
                                        std::to_string(offsets[u + 1]));
        }
    }
    if (static_cast<std::uint64_t>(offsets[n_units]) > n_rows) {
        throw std::invalid_argument(std::string(function) + ": offsets end at " + std::to_string(offsets[n_units]) +
                                    " but there are only " + std::to_string(n_rows) + " rows");
    }
}

void check_one_per_row(const char* function, const char* name, const View& t, const View& points) {
    if (t.rows != points.rows) {
        throw std::invalid_argument(std::string(function) + ": " + name + " has " + std::to_string(t.rows) +
                                    " values but points has " + std::to_string(points.rows) +
                                    " rows; each row needs one");
    }
}

// numpy.linspace(start, stop, n): i * step + start with step (stop - start) /
// (n - 1), or (i / (n - 1)) * delta + start where the step underflows to 0,
// and the last value exactly stop.
void linspace(double start, double stop, arma::uword n, double* out) {
    if (n == 0) return;
    if (n == 1) {
        out[0] = start;
        return;
    }
    const double div = static_cast<double>(n - 1);
    const double delta = stop - start;
    const double step = delta / div;
    for (arma::uword i = 0; i < n; ++i) {
        const double y = step == 0.0 ? (static_cast<double>(i) / div) * delta : static_cast<double>(i) * step;
        out[i] = y + start;
    }
    out[n - 1] = stop;
}

// The window products of one line: x and w its n values, contiguous.
// Connections come column by column of the upper triangle, so that the
// inner loop runs over contiguous codes a < b.
inline void line_connections(const double* x, const double* w, arma::uword n, bool weighted, double* out) {
    for (arma::uword b = 1; b < n; ++b) {
        const double xb = x[b], wb = w[b];
        for (arma::uword a = 0; a < b; ++a) {
            double c = x[a] * wb;
            c = c + xb * w[a];
            c = c - x[a] * xb;
            out[a] = weighted || !(c > 1.0) ? c : 1.0;
        }
        out += b;
    }
}

}  // namespace

void window_connections(const View& x_in, const View& w_in, bool weighted, double* out) {
    if (x_in.rows != w_in.rows || x_in.cols != w_in.cols) {
        throw std::invalid_argument("window_connections: x is " + std::to_string(x_in.rows) + " x " +
                                    std::to_string(x_in.cols) + " but w is " + std::to_string(w_in.rows) + " x " +
                                    std::to_string(w_in.cols) + "; they must have the same shape");
    }
    const arma::uword n = x_in.cols, lines = x_in.rows;
    const arma::uword k = n * (n > 0 ? n - 1 : 0) / 2;
    if (k == 0 || lines == 0) return;
    std::vector<double> xb, wb;
    const View x = packed_rows(x_in, xb), w = packed_rows(w_in, wb);
    cpu::dispatch([&] {
        for (arma::uword i = 0; i < lines; ++i) line_connections(x.row(i), w.row(i), n, weighted, out + i * k);
    });
}

void fit_trajectories(const View& points, const View& t, const std::int64_t* offsets, arma::uword n_units,
                      int max_degree, int min_points, arma::uword samples, const TrajectoryFitsOut& out) {
    const char* const fn = "fit_trajectories";
    check_offsets(fn, offsets, n_units, points.rows);
    check_one_per_row(fn, "t", t, points);
    if (points.cols < 2) throw std::invalid_argument("fit_trajectories: points must have at least 2 columns");
    if (max_degree < 1 || max_degree > 30) {
        throw std::invalid_argument("fit_trajectories: max_degree must be from 1 to 30, got " +
                                    std::to_string(max_degree));
    }
    if (min_points < 2) {
        throw std::invalid_argument("fit_trajectories: min_points must be at least 2, got " +
                                    std::to_string(min_points));
    }
    const arma::uword p = static_cast<arma::uword>(max_degree) + 1;
    std::vector<double> grid(samples);
    arma::vec no_coeffs;
    for (arma::uword u = 0; u < n_units; ++u) {
        const arma::uword lo = static_cast<arma::uword>(offsets[u]), hi = static_cast<arma::uword>(offsets[u + 1]);
        double* cx = out.coeffs_x + u * p;
        double* cy = out.coeffs_y + u * p;
        double* speed = out.speed + u * samples;
        double* curvature = out.abs_curvature + u * samples;
        for (arma::uword j = 0; j < p; ++j) cx[j] = cy[j] = 0.0;
        out.degree[u] = 0;
        out.cv_error[u] = out.aic[u] = kNaN;
        for (arma::uword s = 0; s < samples; ++s) speed[s] = curvature[s] = kNaN;
        if (hi - lo < static_cast<arma::uword>(min_points)) continue;

        const View tu = rows_of(t, lo, hi);
        PolyFit fit;
        try {
            fit = fit_poly_loocv2d(rows_of(points, lo, hi), tu, max_degree, 0, "loocv", "orthogonal");
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("fit_trajectories: unit " + std::to_string(u) + ": " + e.what());
        }
        out.degree[u] = fit.degree;
        for (arma::uword j = 0; j < fit.coeffs_x.n_elem; ++j) cx[j] = fit.coeffs_x[j];
        for (arma::uword j = 0; j < fit.coeffs_y.n_elem; ++j) cy[j] = fit.coeffs_y[j];
        out.cv_error[u] = fit.cv_error;
        out.aic[u] = fit.aic;
        if (samples == 0) continue;

        linspace(tu[0], tu[hi - lo - 1], samples, grid.data());
        const View grid_view{grid.data(), samples, 1, 1, 0};
        const CurveDerivatives d = eval_derivatives(view_of(fit.coeffs_x), view_of(fit.coeffs_y), grid_view);
        for (arma::uword s = 0; s < samples; ++s) {
            speed[s] = d.speed[s];
            curvature[s] = std::fabs(d.curvature[s]);
        }
    }
}

arma::uword sweep_lag_count(int max_lag) {
    if (max_lag >= (1 << 30)) {
        throw std::overflow_error(
            "sweep_signed_turn_lags: max_lag must be less than 2^30 = 1073741824 so that the "
            "2*max_lag+1 lags fit a 32-bit integer, got " +
            std::to_string(max_lag));
    }
    return 2 * static_cast<arma::uword>(max_lag > 1 ? max_lag : 1) + 1;
}

void sweep_pairs(const View& points, const View& times, const std::int64_t* offsets, arma::uword n_units,
                 const std::int64_t* pairs, arma::uword n_pairs, int max_lag, const PairSweepsOut& out) {
    const char* const fn = "sweep_pairs";
    check_offsets(fn, offsets, n_units, points.rows);
    check_one_per_row(fn, "times", times, points);
    const arma::uword n_lags = sweep_lag_count(max_lag);
    for (arma::uword k = 0; k < 2 * n_pairs; ++k) {
        if (pairs[k] < 0 || static_cast<std::uint64_t>(pairs[k]) >= n_units) {
            throw std::invalid_argument("sweep_pairs: pair " + std::to_string(k / 2) + " names unit " +
                                        std::to_string(pairs[k]) + ", but there are " + std::to_string(n_units) +
                                        " units");
        }
    }
    const auto unit_rows = [&](std::int64_t u, const View& v) {
        const std::size_t su = static_cast<std::size_t>(u);
        return rows_of(v, static_cast<arma::uword>(offsets[su]), static_cast<arma::uword>(offsets[su + 1]));
    };
    const auto store = [&](const SignedTurnLagSweep& r, double* mean, std::int64_t* count) {
        for (arma::uword i = 0; i < n_lags; ++i) {
            mean[i] = r.mean_distances[i];
            count[i] = r.valid_counts[i];
        }
    };
    for (arma::uword k = 0; k < n_pairs; ++k) {
        const std::int64_t a = pairs[2 * k], b = pairs[2 * k + 1];
        const View pa = unit_rows(a, points), pb = unit_rows(b, points);
        const View ta = unit_rows(a, times), tb = unit_rows(b, times);
        store(sweep_signed_turn_lags(pa, pb, ta, tb, max_lag), out.mean_ab + k * n_lags, out.count_ab + k * n_lags);
        store(sweep_signed_turn_lags(pb, pa, tb, ta, max_lag), out.mean_ba + k * n_lags, out.count_ba + k * n_lags);
    }
}

}  // namespace tolva::batch
