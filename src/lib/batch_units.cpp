/*
 * Holds the shared slicing and argument checks of the batch kernels. rows_of narrows a view to one
 * unit's rows without copying. The check functions throw std::invalid_argument with the calling
 * function's name at the start of the message.
 */
#include "batch_units.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tolva::batch {

View rows_of(const View& v, arma::uword lo, arma::uword hi) {
    // The copy keeps the column count and steps of v; only the start pointer and the row count
    // change. Nothing here checks that lo <= hi or that hi <= v.rows.
    View r = v;
    r.data = v.data + static_cast<std::ptrdiff_t>(lo) * v.row_step;
    r.rows = hi - lo;
    return r;
}

void check_offsets(const char* function, const std::int64_t* offsets, arma::uword n_units, arma::uword n_rows) {
    if (n_units > 0 && offsets == nullptr) throw std::invalid_argument(std::string(function) + ": no offsets given");
    // With no units, offsets is never read, so a null pointer is accepted.
    if (n_units == 0) return;
    if (offsets[0] != 0) {
        throw std::invalid_argument(std::string(function) + ": offsets must start at 0, got " +
                                    std::to_string(offsets[0]));
    }
    // This reads all n_units + 1 values, offsets[0] through offsets[n_units].
    for (arma::uword u = 0; u < n_units; ++u) {
        if (offsets[u + 1] < offsets[u]) {
            throw std::invalid_argument(std::string(function) + ": offsets must not decrease, but unit " +
                                        std::to_string(u) + " runs from " + std::to_string(offsets[u]) + " to " +
                                        std::to_string(offsets[u + 1]));
        }
    }
    // offsets[0] is 0 and the values never decrease, so offsets[n_units] >= 0 and the unsigned
    // cast keeps its value.
    if (static_cast<std::uint64_t>(offsets[n_units]) > n_rows) {
        throw std::invalid_argument(std::string(function) + ": offsets end at " + std::to_string(offsets[n_units]) +
                                    " but there are only " + std::to_string(n_rows) + " rows");
    }
}

void check_pairs(const char* function, const std::int64_t* pairs, arma::uword n_pairs, arma::uword n_units) {
    // pairs holds 2 * n_pairs indices. k / 2 names the pair, so index 5 belongs to pair 2.
    for (arma::uword k = 0; k < 2 * n_pairs; ++k) {
        // The sign is tested before the unsigned cast, so a negative index cannot wrap into range.
        if (pairs[k] < 0 || static_cast<std::uint64_t>(pairs[k]) >= n_units) {
            throw std::invalid_argument(std::string(function) + ": pair " + std::to_string(k / 2) + " names unit " +
                                        std::to_string(pairs[k]) + ", but there are " + std::to_string(n_units) +
                                        " units");
        }
    }
}

void check_one_per_row(const char* function, const char* name, const View& t, const View& points) {
    // Only row counts are compared; the columns of t are not checked.
    if (t.rows != points.rows) {
        throw std::invalid_argument(std::string(function) + ": " + name + " has " + std::to_string(t.rows) +
                                    " values but points has " + std::to_string(points.rows) +
                                    " rows; each row needs one");
    }
}

}  // namespace tolva::batch
