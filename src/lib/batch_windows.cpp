/*
 * Forms window products per line, and per-unit networks that sum them. Both functions check
 * shapes, and unit_networks also checks offsets. Each then gets row views through packed_rows and
 * runs line_connections on each row inside cpu::dispatch. window_connections stores one output row
 * per line. unit_networks keeps one running row per unit and adds that unit's lines into it in
 * order.
 */
#include "batch_windows.hpp"

#include "cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolva::batch {

void check_same_shape(const char* function, const View& x, const View& w) {
    if (x.rows != w.rows || x.cols != w.cols) {
        throw std::invalid_argument(std::string(function) + ": x is " + std::to_string(x.rows) + " x " +
                                    std::to_string(x.cols) + " but w is " + std::to_string(w.rows) + " x " +
                                    std::to_string(w.cols) + "; they must have the same shape");
    }
}

void unit_networks(const View& x_in, const View& w_in, const std::int64_t* offsets, arma::uword n_units, bool weighted,
                   double* out) {
    const char* const fn = "unit_networks";
    check_same_shape(fn, x_in, w_in);
    check_offsets(fn, offsets, n_units, x_in.rows);
    const arma::uword n = x_in.cols, k = connection_count(n);
    // With fewer than two codes K is 0, so there is nothing to write; out is not touched.
    if (k == 0 || n_units == 0) return;
    std::vector<double> xb, wb;
    // xb and wb are declared here so that they outlive every use of the views inside the dispatch
    // below.
    const View x = packed_rows(x_in, xb), w = packed_rows(w_in, wb);
    cpu::dispatch([&] {
        for (arma::uword u = 0; u < n_units; ++u) {
            const arma::uword lo = static_cast<arma::uword>(offsets[u]), hi = static_cast<arma::uword>(offsets[u + 1]);
            double* sum = out + u * k;
            // A unit without lines gets zeros, as the header promises.
            if (lo == hi) {
                std::fill(sum, sum + k, 0.0);
                continue;
            }
            // The first line is stored rather than added, so the row needs no zeroing first and a
            // one-line unit gets its c exactly.
            line_connections(x.row(lo), w.row(lo), n, weighted, sum);
            // Later lines are added in row order; this fixed order is what keeps the sums' bits
            // reproducible.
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
        // Line i's K connections go to row i of out, starting at element i * k.
        for (arma::uword i = 0; i < lines; ++i) line_connections(x.row(i), w.row(i), n, weighted, out + i * k);
    });
}

}  // namespace tolva::batch
