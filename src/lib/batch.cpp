#include "batch.hpp"

#include "cpu.hpp"
#include "door.hpp"
#include "normalization.hpp"
#include "trajectory_fit.hpp"
#include "trajectory_follow.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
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

// Every unit named by the pairs is one of the n_units.
void check_pairs(const char* function, const std::int64_t* pairs, arma::uword n_pairs, arma::uword n_units) {
    for (arma::uword k = 0; k < 2 * n_pairs; ++k) {
        if (pairs[k] < 0 || static_cast<std::uint64_t>(pairs[k]) >= n_units) {
            throw std::invalid_argument(std::string(function) + ": pair " + std::to_string(k / 2) + " names unit " +
                                        std::to_string(pairs[k]) + ", but there are " + std::to_string(n_units) +
                                        " units");
        }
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
// inner loop runs over contiguous codes a < b. With Add, each is added to
// what out holds (a unit's running sum) instead of stored.
template <bool Add = false>
inline void line_connections(const double* x, const double* w, arma::uword n, bool weighted, double* out) {
    for (arma::uword b = 1; b < n; ++b) {
        const double xb = x[b], wb = w[b];
        for (arma::uword a = 0; a < b; ++a) {
            double c = x[a] * wb;
            c = c + xb * w[a];
            c = c - x[a] * xb;
            c = weighted || !(c > 1.0) ? c : 1.0;
            if constexpr (Add) {
                out[a] = out[a] + c;
            } else {
                out[a] = c;
            }
        }
        out += b;
    }
}

arma::uword connection_count(arma::uword n) { return n * (n > 0 ? n - 1 : 0) / 2; }

void check_same_shape(const char* function, const View& x, const View& w) {
    if (x.rows != w.rows || x.cols != w.cols) {
        throw std::invalid_argument(std::string(function) + ": x is " + std::to_string(x.rows) + " x " +
                                    std::to_string(x.cols) + " but w is " + std::to_string(w.rows) + " x " +
                                    std::to_string(w.cols) + "; they must have the same shape");
    }
}

// Rows of states a unit's smoothing carries at a time: three buffers of this
// many rows of connections are all the memory a call of unit_states takes.
constexpr arma::uword kStateBlock = 256;

// The first degree + 1 coefficients of row u of c, as a vector view.
View curve_of(const View& c, std::int64_t u, std::int64_t degree) {
    View r;
    r.data = c.data + static_cast<std::ptrdiff_t>(u) * c.row_step;
    r.rows = static_cast<arma::uword>(degree) + 1;
    r.cols = 1;
    r.row_step = c.col_step;
    r.col_step = 1;
    return r;
}

void check_per_pair(const char* function, const char* name, const View& v, arma::uword n_pairs) {
    if (v.rows != n_pairs) {
        throw std::invalid_argument(std::string(function) + ": " + name + " has " + std::to_string(v.rows) +
                                    " values but there are " + std::to_string(n_pairs) + " pairs; each pair needs one");
    }
}

void check_curves(const char* function, const CurvesIn& c, const std::int64_t* pairs, arma::uword n_pairs) {
    const std::string fn(function);
    if (c.coeffs_x.rows != c.coeffs_y.rows || c.coeffs_x.cols != c.coeffs_y.cols) {
        throw std::invalid_argument(fn + ": coeffs_x is " + std::to_string(c.coeffs_x.rows) + " x " +
                                    std::to_string(c.coeffs_x.cols) + " but coeffs_y is " +
                                    std::to_string(c.coeffs_y.rows) + " x " + std::to_string(c.coeffs_y.cols) +
                                    "; they must have the same shape");
    }
    const arma::uword n_units = c.coeffs_x.rows, p = c.coeffs_x.cols;
    if (c.n_degree != n_units) {
        throw std::invalid_argument(fn + ": degree has " + std::to_string(c.n_degree) + " values but coeffs_x has " +
                                    std::to_string(n_units) + " rows; each unit needs one");
    }
    for (arma::uword u = 0; u < n_units; ++u) {
        const std::int64_t d = c.degree[u];
        if (d < 0 || static_cast<std::uint64_t>(d) >= p) {
            throw std::invalid_argument(fn + ": unit " + std::to_string(u) + " has degree " + std::to_string(d) +
                                        ", but coeffs_x has " + std::to_string(p) +
                                        " columns; a degree must be from 0 to one less than that");
        }
    }
    check_pairs(function, pairs, n_pairs, n_units);
    for (arma::uword k = 0; k < 2 * n_pairs; ++k) {
        if (c.degree[pairs[k]] == 0) {
            throw std::invalid_argument(fn + ": pair " + std::to_string(k / 2) + " names unit " +
                                        std::to_string(pairs[k]) + ", which is not fitted (degree 0)");
        }
    }
}

// ema_block clamps such weights to its range; here they are a caller's mistake.
void check_alpha(const char* function, double alpha) {
    if (!(alpha > 0.0 && alpha <= 1.0)) {
        std::ostringstream a;
        a << alpha;
        throw std::invalid_argument(std::string(function) + ": alpha must be in (0, 1], got " + a.str());
    }
}

// xy of each of n rows of k normalised values (C order): sum over j in order
// of (row[j] - mean[j]) * axis[j]. Four rows go through the loop side by side,
// each still summed in its own fixed order, so that their additions overlap
// instead of each waiting on the one before.
void place_rows(const double* rows, arma::uword n, arma::uword k, const double* mean, const double* axis0,
                const double* axis1, double* xy) {
    arma::uword i = 0;
    for (; i + 4 <= n; i += 4) {
        const double* r = rows + i * k;
        double x0 = 0.0, x1 = 0.0, x2 = 0.0, x3 = 0.0, y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
        for (arma::uword j = 0; j < k; ++j) {
            const double m = mean[j], a0 = axis0[j], a1 = axis1[j];
            const double c0 = r[j] - m, c1 = r[k + j] - m, c2 = r[2 * k + j] - m, c3 = r[3 * k + j] - m;
            x0 += c0 * a0;
            y0 += c0 * a1;
            x1 += c1 * a0;
            y1 += c1 * a1;
            x2 += c2 * a0;
            y2 += c2 * a1;
            x3 += c3 * a0;
            y3 += c3 * a1;
        }
        double* o = xy + 2 * i;
        o[0] = x0, o[1] = y0, o[2] = x1, o[3] = y1, o[4] = x2, o[5] = y2, o[6] = x3, o[7] = y3;
    }
    for (; i < n; ++i) {
        const double* r = rows + i * k;
        double x = 0.0, y = 0.0;
        for (arma::uword j = 0; j < k; ++j) {
            const double c = r[j] - mean[j];
            x += c * axis0[j];
            y += c * axis1[j];
        }
        xy[2 * i] = x;
        xy[2 * i + 1] = y;
    }
}

// The states of unit_states for rows of k connections that rows(b0, b1, buffer)
// gives a block at a time: a view of rows b0 ... b1-1, either of memory of
// its own or of `buffer` (room for b1 - b0 rows of k, C order), which it
// then fills.
template <class Rows>
void place_states(Rows&& rows, arma::uword n_rows, arma::uword k, const std::int64_t* offsets, arma::uword n_units,
                  double alpha, const View& column_means, const View& axes, double* out) {
    const arma::uword end = n_units > 0 ? static_cast<arma::uword>(offsets[n_units]) : 0;
    for (arma::uword i = 2 * end; i < 2 * n_rows; ++i) out[i] = kNaN;

    std::vector<double> mean(k), axis0(k), axis1(k);
    for (arma::uword j = 0; j < k; ++j) {
        mean[j] = column_means[j];
        axis0[j] = axes(j, 0);
        axis1[j] = axes(j, 1);
    }
    // Row 0 of `carried` is the last state of the block before; ema_block
    // copies it unchanged and goes on from it, as if the unit were one block.
    const std::vector<int> one_segment;
    std::vector<double> carried((kStateBlock + 1) * k), states((kStateBlock + 1) * k), unit_length(kStateBlock * k);
    double* const fresh = carried.data() + k;  // where a block's rows go after the carried state
    for (arma::uword u = 0; u < n_units; ++u) {
        const arma::uword lo = static_cast<arma::uword>(offsets[u]), hi = static_cast<arma::uword>(offsets[u + 1]);
        arma::uword last = 0;  // row of `states` that holds the latest state
        for (arma::uword b0 = lo; b0 < hi;) {
            const arma::uword b1 = std::min(hi, b0 + kStateBlock), n = b1 - b0;
            const View block = rows(b0, b1, fresh);
            arma::uword first = 0;
            if (b0 == lo) {
                ema_block(block, alpha, one_segment, states.data());
            } else {
                std::copy(states.data() + last * k, states.data() + (last + 1) * k, carried.data());
                if (block.data != fresh) {
                    for (arma::uword i = 0; i < n; ++i)
                        for (arma::uword j = 0; j < k; ++j) fresh[i * k + j] = block(i, j);
                }
                ema_block(View{carried.data(), n + 1, k, static_cast<std::ptrdiff_t>(k), 1}, alpha, one_segment,
                          states.data());
                first = 1;
            }
            const double* s = states.data() + first * k;
            normalize_networks(View{s, n, k, static_cast<std::ptrdiff_t>(k), 1}, unit_length.data());
            place_rows(unit_length.data(), n, k, mean.data(), axis0.data(), axis1.data(), out + 2 * b0);
            for (arma::uword i = 0; i < n; ++i) {
                const double* si = s + i * k;
                if (std::all_of(si, si + k, [](double v) { return v == 0.0; }))
                    out[2 * (b0 + i)] = out[2 * (b0 + i) + 1] = kNaN;
            }
            last = first + n - 1;
            b0 = b1;
        }
    }
}

}  // namespace

void unit_states(const View& connections, const std::int64_t* offsets, arma::uword n_units, double alpha,
                 const View& column_means, const View& axes, double* out) {
    const char* const fn = "unit_states";
    check_offsets(fn, offsets, n_units, connections.rows);
    const arma::uword k = connections.cols;
    if (column_means.rows != k) {
        throw std::invalid_argument("unit_states: column_means has " + std::to_string(column_means.rows) +
                                    " values but connections has " + std::to_string(k) +
                                    " columns; each column needs one");
    }
    if (axes.rows != k || axes.cols != 2) {
        throw std::invalid_argument("unit_states: axes is " + std::to_string(axes.rows) + " x " +
                                    std::to_string(axes.cols) + " but must be " + std::to_string(k) +
                                    " x 2, a row for each column of connections");
    }
    check_alpha(fn, alpha);
    place_states([&](arma::uword b0, arma::uword b1, double*) { return rows_of(connections, b0, b1); },
                 connections.rows, k, offsets, n_units, alpha, column_means, axes, out);
}

namespace {

// Above this many connections a line's state is carried by the connections
// its line makes: a line of three codes in a window of a dozen makes some
// thirty of 11,175 (150 codes), and the dense smoothing's passes over every
// connection of every line took most of an analysis at many codes. At or
// below it the dense form keeps its bits.
constexpr arma::uword kSparseStates = 1024;

// window_states from each line's nonzero connections. A unit's state after
// its t-th line, s_t = a c_t + (1 - a) s_{t-1} (s_0 = c_0), is kept as
// s_t = (1 - a)^t r_t with r_t = r_{t-1} + (a / (1 - a)^t) c_t, so that a
// line only touches its own connections; the point (s_t / |s_t| - mean) A
// needs only r_t A and |r_t|^2, carried along as the line's connections are
// added (every connection is >= 0, so r only grows and neither sum cancels).
// The weight of the newest line grows without bound: it, r and the sums are
// scaled by 2^-200 (exactly) when it passes 2^200.
void sparse_window_states(const View& x, const View& w, const std::int64_t* offsets, arma::uword n_units, bool weighted,
                          double alpha, const View& column_means, const View& axes, double* out) {
    const arma::uword n = x.cols, k = connection_count(n);
    const arma::uword end = n_units > 0 ? static_cast<arma::uword>(offsets[n_units]) : 0;
    for (arma::uword i = 2 * end; i < 2 * x.rows; ++i) out[i] = kNaN;
    std::vector<double> axis0(k), axis1(k);
    double mean0 = 0.0, mean1 = 0.0;  // the point of the means
    for (arma::uword j = 0; j < k; ++j) {
        axis0[j] = axes(j, 0);
        axis1[j] = axes(j, 1);
        mean0 += column_means[j] * axis0[j];
        mean1 += column_means[j] * axis1[j];
    }
    // ema_block's clamps
    double a = alpha < 1.0 ? alpha : 1.0;
    if (!(a > 1e-6)) a = 1e-6;
    const double keep = 1.0 - a;
    const double huge = std::ldexp(1.0, 200);
    std::vector<double> r(k, 0.0);
    std::vector<arma::uword> touched, present;
    for (arma::uword u = 0; u < n_units; ++u) {
        const arma::uword lo = static_cast<arma::uword>(offsets[u]), hi = static_cast<arma::uword>(offsets[u + 1]);
        double weight = 1.0, p0 = 0.0, p1 = 0.0, q = 0.0;
        for (arma::uword i = lo; i < hi; ++i) {
            if (i > lo && keep == 0.0) {  // the state is the line's connections alone
                for (const arma::uword j : touched) r[j] = 0.0;
                touched.clear();
                p0 = p1 = q = 0.0;
            } else if (i > lo) {
                weight = (i == lo + 1 ? a : weight) / keep;
                if (weight > huge) {
                    for (const arma::uword j : touched) r[j] = std::ldexp(r[j], -200);
                    p0 = std::ldexp(p0, -200);
                    p1 = std::ldexp(p1, -200);
                    q = std::ldexp(q, -400);
                    weight = std::ldexp(weight, -200);
                }
            }
            const double* xi = x.row(i);
            const double* wi = w.row(i);
            // A connection is nonzero only between two codes of the window
            // (w >= x > 0 for a code of the line itself), one of them on the line.
            present.clear();
            for (arma::uword b = 0; b < n; ++b)
                if (wi[b] != 0.0) present.push_back(b);
            for (arma::uword bi = 1; bi < present.size(); ++bi) {
                const arma::uword b = present[bi];
                const double xb = xi[b], wb = wi[b];
                const arma::uword column = b * (b - 1) / 2;
                for (arma::uword ai = 0; ai < bi; ++ai) {
                    const arma::uword a_ = present[ai];
                    const double xa = xi[a_];
                    if (xa == 0.0 && xb == 0.0) continue;
                    double c = xa * wb;
                    c = c + xb * wi[a_];
                    c = c - xa * xb;
                    c = weighted || !(c > 1.0) ? c : 1.0;
                    if (c == 0.0) continue;
                    const arma::uword j = column + a_;
                    const double old = r[j], add = weight * c, now = old + add;
                    if (old == 0.0) touched.push_back(j);
                    r[j] = now;
                    q += (now - old) * (now + old);
                    p0 += add * axis0[j];
                    p1 += add * axis1[j];
                }
            }
            if (q > 0.0) {
                const double length = std::sqrt(q);
                out[2 * i] = p0 / length - mean0;
                out[2 * i + 1] = p1 / length - mean1;
            } else {
                out[2 * i] = out[2 * i + 1] = kNaN;
            }
        }
        for (const arma::uword j : touched) r[j] = 0.0;
        touched.clear();
    }
}

}  // namespace

void window_states(const View& x_in, const View& w_in, const std::int64_t* offsets, arma::uword n_units, bool weighted,
                   double alpha, const View& column_means, const View& axes, double* out) {
    const char* const fn = "window_states";
    check_same_shape(fn, x_in, w_in);
    check_offsets(fn, offsets, n_units, x_in.rows);
    const arma::uword n = x_in.cols, k = connection_count(n);
    if (column_means.rows != k) {
        throw std::invalid_argument("window_states: column_means has " + std::to_string(column_means.rows) +
                                    " values but " + std::to_string(n) + " codes make " + std::to_string(k) +
                                    " connections; each connection needs one");
    }
    if (axes.rows != k || axes.cols != 2) {
        throw std::invalid_argument("window_states: axes is " + std::to_string(axes.rows) + " x " +
                                    std::to_string(axes.cols) + " but must be " + std::to_string(k) +
                                    " x 2, a row for each of the " + std::to_string(k) + " connections of " +
                                    std::to_string(n) + " codes");
    }
    check_alpha(fn, alpha);
    std::vector<double> xb, wb;
    const View x = packed_rows(x_in, xb), w = packed_rows(w_in, wb);
    if (k > kSparseStates) {
        sparse_window_states(x, w, offsets, n_units, weighted, alpha, column_means, axes, out);
        return;
    }
    const auto rows = [&](arma::uword b0, arma::uword b1, double* buffer) {
        cpu::dispatch([&] {
            for (arma::uword i = b0; i < b1; ++i)
                line_connections(x.row(i), w.row(i), n, weighted, buffer + (i - b0) * k);
        });
        return View{buffer, b1 - b0, k, static_cast<std::ptrdiff_t>(k), 1};
    };
    place_states(rows, x.rows, k, offsets, n_units, alpha, column_means, axes, out);
}

void unit_networks(const View& x_in, const View& w_in, const std::int64_t* offsets, arma::uword n_units, bool weighted,
                   double* out) {
    const char* const fn = "unit_networks";
    check_same_shape(fn, x_in, w_in);
    check_offsets(fn, offsets, n_units, x_in.rows);
    const arma::uword n = x_in.cols, k = connection_count(n);
    if (k == 0 || n_units == 0) return;
    std::vector<double> xb, wb;
    const View x = packed_rows(x_in, xb), w = packed_rows(w_in, wb);
    cpu::dispatch([&] {
        for (arma::uword u = 0; u < n_units; ++u) {
            const arma::uword lo = static_cast<arma::uword>(offsets[u]), hi = static_cast<arma::uword>(offsets[u + 1]);
            double* sum = out + u * k;
            if (lo == hi) {
                std::fill(sum, sum + k, 0.0);
                continue;
            }
            line_connections(x.row(lo), w.row(lo), n, weighted, sum);
            for (arma::uword i = lo + 1; i < hi; ++i) line_connections<true>(x.row(i), w.row(i), n, weighted, sum);
        }
    });
}

void window_connections(const View& x_in, const View& w_in, bool weighted, double* out) {
    check_same_shape("window_connections", x_in, w_in);
    const arma::uword n = x_in.cols, lines = x_in.rows;
    const arma::uword k = connection_count(n);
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
    check_pairs(fn, pairs, n_pairs, n_units);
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

void integrated_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lo,
                          const View& hi, double* out) {
    const char* const fn = "integrated_distances";
    check_per_pair(fn, "lo", lo, n_pairs);
    check_per_pair(fn, "hi", hi, n_pairs);
    check_curves(fn, curves, pairs, n_pairs);
    const std::int64_t* d = curves.degree;
    for (arma::uword k = 0; k < n_pairs; ++k) {
        const std::int64_t a = pairs[2 * k], b = pairs[2 * k + 1];
        out[k] =
            integrated_distance(curve_of(curves.coeffs_x, a, d[a]), curve_of(curves.coeffs_y, a, d[a]),
                                curve_of(curves.coeffs_x, b, d[b]), curve_of(curves.coeffs_y, b, d[b]), lo[k], hi[k]);
    }
}

void lagged_distances(const CurvesIn& curves, const std::int64_t* pairs, arma::uword n_pairs, const View& lag_t,
                      double* out) {
    const char* const fn = "lagged_distances";
    check_per_pair(fn, "lag_t", lag_t, n_pairs);
    check_curves(fn, curves, pairs, n_pairs);
    const std::int64_t* d = curves.degree;
    for (arma::uword k = 0; k < n_pairs; ++k) {
        const std::int64_t f = pairs[2 * k], l = pairs[2 * k + 1];
        out[k] = lagged_distance(curve_of(curves.coeffs_x, f, d[f]), curve_of(curves.coeffs_y, f, d[f]),
                                 curve_of(curves.coeffs_x, l, d[l]), curve_of(curves.coeffs_y, l, d[l]), lag_t[k]);
    }
}

}  // namespace tolva::batch
