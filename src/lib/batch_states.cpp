#include "batch_states.hpp"

#include "batch_windows.hpp"
#include "cpu.hpp"
#include "door.hpp"
#include "normalization.hpp"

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

// Rows of states a unit's smoothing carries at a time: three buffers of this
// many rows of connections are all the memory a call of unit_states takes.
constexpr arma::uword kStateBlock = 256;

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

}  // namespace tolva::batch
