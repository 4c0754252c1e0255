#include "door.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolva {

namespace {

// Pools columns c .. c+K-1 of the block into out. Each column keeps its own
// accumulators in the order of the window's rows; taking K columns together
// only gives the processor K independent chains of additions to overlap.
template <arma::uword K>
void pool_columns(const arma::mat& block, arma::mat& out, arma::uword c,
                  const std::vector<arma::uword>& first, bool aggregate_mean,
                  bool weighting_linear) {
    const arma::uword n_rows = block.n_rows;
    const double* x[K];
    double* y[K];
    for (arma::uword k = 0; k < K; ++k) {
        x[k] = block.colptr(c + k);
        y[k] = out.colptr(c + k);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (arma::uword i = 0; i < n_rows; ++i) {
        const arma::uword s = first[i];
        double sum[K], weight[K];
        for (arma::uword k = 0; k < K; ++k) sum[k] = weight[k] = 0.0;
        for (arma::uword j = s; j <= i; ++j) {
            const double w = weighting_linear ? static_cast<double>(j - s + 1) : 1.0;
            for (arma::uword k = 0; k < K; ++k) {
                const double v = x[k][j];
                if (std::isnan(v)) continue;  // a missing value adds neither value nor weight
                sum[k] = v * w + sum[k];
                weight[k] = w + weight[k];
            }
        }
        for (arma::uword k = 0; k < K; ++k) {
            if (aggregate_mean) sum[k] = weight[k] > 0.0 ? sum[k] / weight[k] : nan;
            y[k][i] = sum[k];
        }
    }
}

}  // namespace

namespace detail {

std::vector<arma::uword> segment_starts(const std::vector<int>& segment_ids, arma::uword n_rows) {
    std::vector<arma::uword> starts(n_rows, 0);
    // A list too short to label every row is ignored rather than refused:
    // callers pass the empty default when they have no segments.
    if (segment_ids.size() < n_rows) return starts;
    for (arma::uword r = 1; r < n_rows; ++r)
        starts[r] = segment_ids[r] == segment_ids[r - 1] ? starts[r - 1] : r;
    return starts;
}

}  // namespace detail

arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids) {
    const arma::uword n_rows = block.n_rows, n_cols = block.n_cols;
    arma::mat out(n_rows, n_cols, arma::fill::zeros);
    if (n_rows == 0 || n_cols == 0) return out;

    const arma::uword span = lookback_size > 1 ? static_cast<arma::uword>(lookback_size) : 1;
    // First row of each row's window: the lookback limit, pulled forward to the
    // start of the row's segment. Shared by every column.
    std::vector<arma::uword> first = detail::segment_starts(segment_ids, n_rows);
    for (arma::uword i = 0; i < n_rows; ++i)
        first[i] = std::max(first[i], i + 1 > span ? i + 1 - span : arma::uword{0});

    // Every window is summed afresh, oldest row first: a running sum carried
    // from row to row would round differently and would turn one +-inf into NaN
    // for every later window.
    arma::uword c = 0;
    for (; c + 4 <= n_cols; c += 4)
        pool_columns<4>(block, out, c, first, aggregate_mean, weighting_linear);
    for (; c < n_cols; ++c) pool_columns<1>(block, out, c, first, aggregate_mean, weighting_linear);
    return out;
}

arma::mat ema_block(const arma::mat& block, double alpha, const std::vector<int>& segment_ids) {
    const arma::uword n_rows = block.n_rows, n_cols = block.n_cols;
    arma::mat out(n_rows, n_cols, arma::fill::zeros);
    if (n_rows == 0 || n_cols == 0) return out;

    // Clamped, never refused: alpha >= 1 (or NaN) copies the data through, and
    // the floor keeps the average moving for alpha <= 0.
    double a = alpha < 1.0 ? alpha : 1.0;
    if (!(a > 1e-6)) a = 1e-6;
    const double keep = 1.0 - a;

    const std::vector<arma::uword> starts = detail::segment_starts(segment_ids, n_rows);
    for (arma::uword c = 0; c < n_cols; ++c) {
        const double* x = block.colptr(c);
        double* y = out.colptr(c);
        y[0] = x[0];
        for (arma::uword i = 1; i < n_rows; ++i) {
            if (starts[i] == i) {
                y[i] = x[i];
                continue;
            }
            const double prev = y[i - 1];
            // A missing value carries the previous average forward.
            const double v = std::isnan(x[i]) ? prev : x[i];
            y[i] = keep * prev + a * v;
        }
    }
    return out;
}

}  // namespace tolva
