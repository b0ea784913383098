#include "standardize.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "row_split.h"

namespace kavrin::standardize {
namespace {

constexpr int64_t kTile = 256;

// Rows over plain threads (a worker for every 4096 rows at most); body(worker, begin, end).
// Returns the number of workers used.
template <class Body>
int64_t over_rows(int64_t n_rows, int n_threads, Body body) {
    const auto n = static_cast<std::size_t>(n_rows);
    const std::size_t workers = kavrin::worker_count(n_threads, n, 4096);
    kavrin::split_rows(n, workers, [&](std::size_t worker, std::size_t begin, std::size_t end) {
        body(static_cast<int64_t>(worker), static_cast<int64_t>(begin), static_cast<int64_t>(end));
    });
    return static_cast<int64_t>(workers);
}

// Finite without a branch: x - x is 0 for a finite x and NaN for NaN and the infinities.
inline bool finite(double x) { return x - x == 0.0; }

// Rows [begin, end) in tiles, column by column within a tile: each column is read along its
// values, and a row-major input from cache. body(j, column pointer, tile start, tile stop) runs
// one column of one tile, so it can keep its sums in registers.
template <class Body>
void for_each_column_tile(const Columns& X, int64_t begin, int64_t end, Body body) {
    const int64_t n_cols = static_cast<int64_t>(X.columns.size());
    for (int64_t start = begin; start < end; start += kTile) {
        int64_t stop = std::min(end, start + kTile);
        for (int64_t j = 0; j < n_cols; ++j) body(j, X.columns[static_cast<size_t>(j)], start, stop);
    }
}

// The sum of the finite values column[i * rs], i in [start, stop), in four running sums (the
// additions of one do not wait for the others), and their count.
template <bool kContiguous>
inline double finite_sum(const double* column, int64_t rs, int64_t start, int64_t stop, int64_t& n) {
    // The counts run in doubles beside the sums (exact far beyond any row count), so that
    // the compiler keeps both in vector registers.
    double sum[4] = {0.0, 0.0, 0.0, 0.0}, found[4] = {0.0, 0.0, 0.0, 0.0};
    int64_t i = start;
    for (; i + 4 <= stop; i += 4)
        for (int u = 0; u < 4; ++u) {
            double v = column[(i + u) * (kContiguous ? 1 : rs)];
            bool ok = finite(v);
            sum[u] += ok ? v : 0.0;
            found[u] += ok ? 1.0 : 0.0;
        }
    for (; i < stop; ++i) {
        double v = column[i * (kContiguous ? 1 : rs)];
        bool ok = finite(v);
        sum[0] += ok ? v : 0.0;
        found[0] += ok ? 1.0 : 0.0;
    }
    n += static_cast<int64_t>((found[0] + found[1]) + (found[2] + found[3]));
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

template <bool kContiguous>
inline double squared_deviations(const double* column, int64_t rs, int64_t start, int64_t stop, double centre) {
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    int64_t i = start;
    for (; i + 4 <= stop; i += 4)
        for (int u = 0; u < 4; ++u) {
            double v = column[(i + u) * (kContiguous ? 1 : rs)];
            double d = finite(v) ? v - centre : 0.0;
            sum[u] += d * d;
        }
    for (; i < stop; ++i) {
        double v = column[i * (kContiguous ? 1 : rs)];
        double d = finite(v) ? v - centre : 0.0;
        sum[0] += d * d;
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

}  // namespace

void finite_moments(const Columns& X, double* mean, double* std, int64_t* count, int n_threads) {
    const size_t k = X.columns.size();
    const size_t max_workers = static_cast<size_t>(std::max(1, n_threads));
    const int64_t rs = X.row_stride;
    // Per-worker partial sums, combined in worker order so the result does not depend on timing.
    std::vector<double> sums(max_workers * k, 0.0);
    std::vector<int64_t> counts(max_workers * k, 0);
    int64_t workers = over_rows(X.n_rows, n_threads, [&](int64_t w, int64_t begin, int64_t end) {
        double* s = sums.data() + static_cast<size_t>(w) * k;
        int64_t* c = counts.data() + static_cast<size_t>(w) * k;
        for_each_column_tile(X, begin, end, [&](int64_t j, const double* column, int64_t start, int64_t stop) {
            int64_t n = 0;
            s[j] += rs == 1 ? finite_sum<true>(column, rs, start, stop, n)
                            : finite_sum<false>(column, rs, start, stop, n);
            c[j] += n;
        });
    });
    for (size_t j = 0; j < k; ++j) {
        double total = 0.0;
        int64_t n = 0;
        for (int64_t w = 0; w < workers; ++w) {
            total += sums[static_cast<size_t>(w) * k + j];
            n += counts[static_cast<size_t>(w) * k + j];
        }
        count[j] = n;
        mean[j] = n > 0 ? total / static_cast<double>(n) : 0.0;
    }
    // A second pass over the deviations: steadier than a sum of squares for large offsets.
    std::fill(sums.begin(), sums.end(), 0.0);
    over_rows(X.n_rows, n_threads, [&](int64_t w, int64_t begin, int64_t end) {
        double* s = sums.data() + static_cast<size_t>(w) * k;
        for_each_column_tile(X, begin, end, [&](int64_t j, const double* column, int64_t start, int64_t stop) {
            s[j] += rs == 1 ? squared_deviations<true>(column, rs, start, stop, mean[j])
                            : squared_deviations<false>(column, rs, start, stop, mean[j]);
        });
    });
    for (size_t j = 0; j < k; ++j) {
        double total = 0.0;
        for (int64_t w = 0; w < workers; ++w) total += sums[static_cast<size_t>(w) * k + j];
        std[j] = count[j] > 0 ? std::sqrt(total / static_cast<double>(count[j])) : 0.0;
    }
}

void standardize(const Columns& X, const double* mean, const double* scale, double* out, int64_t out_stride,
                 int64_t first, uint8_t* infinite, int n_threads) {
    const size_t k = X.columns.size();
    std::vector<double> inverse(k);
    for (size_t j = 0; j < k; ++j) inverse[j] = 1.0 / scale[j];
    const int64_t rs = X.row_stride;
    over_rows(X.n_rows, n_threads, [&](int64_t, int64_t begin, int64_t end) {
        // Row by row: each output row is written whole, from one value of every column.
        for (int64_t i = begin; i < end; ++i) {
            double* row = out + i * out_stride + first;
            bool any_infinite = false;
            for (size_t j = 0; j < k; ++j) {
                double x = X.columns[j][i * rs];
                double z = (x - mean[j]) * inverse[j];
                row[j] = finite(z) ? z : 0.0;
                // Not finite, yet equal to itself: an infinity, not a NaN.
                any_infinite |= !finite(x) && x == x;
            }
            if (infinite != nullptr) infinite[i] = any_infinite ? 1 : 0;
        }
    });
}

void set_ones(const int64_t* positions, int64_t n_rows, double* out, int64_t out_stride, int64_t first,
              int n_threads) {
    over_rows(n_rows, n_threads, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i)
            if (positions[i] >= 0) out[i * out_stride + first + positions[i]] = 1.0;
    });
}

void weighted_square_sums(const Columns& X, const double* weight, double* out, int n_threads) {
    const size_t k = X.columns.size();
    const int64_t rs = X.row_stride;
    over_rows(X.n_rows, n_threads, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            double total = 0.0;
            for (size_t j = 0; j < k; ++j) {
                double v = X.columns[j][i * rs];
                total = v * v * weight[j] + total;
            }
            out[i] = total;
        }
    });
}

}  // namespace kavrin::standardize
