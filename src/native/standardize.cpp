#include "standardize.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace kavrin::standardize {
namespace {

constexpr int64_t kTile = 256;

// Static split of the rows over plain threads (no spin-waiting); body(worker, begin, end).
// Returns the number of workers used.
template <class Body>
int64_t split_rows(int64_t n_rows, int n_threads, Body body) {
    int64_t workers = std::max<int64_t>(1, std::min<int64_t>(n_threads, n_rows / 4096 + 1));
    int64_t chunk = (n_rows + workers - 1) / workers;
    if (workers == 1) {
        body(0, 0, n_rows);
        return 1;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int64_t w = 0; w < workers; ++w) {
        int64_t begin = std::min(n_rows, w * chunk), end = std::min(n_rows, begin + chunk);
        pool.emplace_back([=, &body]() { body(w, begin, end); });
    }
    for (auto& t : pool) t.join();
    return workers;
}

// Finite without a branch: x - x is 0 for a finite x and NaN for NaN and the infinities.
inline bool finite(double x) { return x - x == 0.0; }

// Rows [begin, end) in tiles, column by column within a tile: a column-major input is read
// along its columns, a row-major one from cache. body(j, column pointer, tile start, tile
// stop) runs one column of one tile, so it can keep its sums in registers.
template <class Body>
void for_each_column_tile(const Matrix& X, int64_t begin, int64_t end, Body body) {
    for (int64_t start = begin; start < end; start += kTile) {
        int64_t stop = std::min(end, start + kTile);
        for (int64_t j = 0; j < X.n_cols; ++j) body(j, X.data + j * X.col_stride, start, stop);
    }
}

}  // namespace

void finite_moments(const Matrix& X, double* mean, double* std, int64_t* count, int n_threads) {
    const size_t k = static_cast<size_t>(X.n_cols);
    const size_t max_workers = static_cast<size_t>(std::max(1, n_threads));
    // Per-worker partial sums, combined in worker order so the result does not depend on timing.
    std::vector<double> sums(max_workers * k, 0.0);
    std::vector<int64_t> counts(max_workers * k, 0);
    int64_t workers = split_rows(X.n_rows, n_threads, [&](int64_t w, int64_t begin, int64_t end) {
        double* s = sums.data() + static_cast<size_t>(w) * k;
        int64_t* c = counts.data() + static_cast<size_t>(w) * k;
        const int64_t rs = X.row_stride;
        for_each_column_tile(X, begin, end, [&](int64_t j, const double* column, int64_t start, int64_t stop) {
            // Four running sums: the additions of one do not wait for the others.
            double sum[4] = {0.0, 0.0, 0.0, 0.0};
            int64_t n = 0;
            int64_t i = start;
            for (; i + 4 <= stop; i += 4)
                for (int u = 0; u < 4; ++u) {
                    double v = column[(i + u) * rs];
                    bool ok = finite(v);
                    sum[u] += ok ? v : 0.0;
                    n += ok;
                }
            for (; i < stop; ++i) {
                double v = column[i * rs];
                bool ok = finite(v);
                sum[0] += ok ? v : 0.0;
                n += ok;
            }
            s[j] += (sum[0] + sum[1]) + (sum[2] + sum[3]);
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
    split_rows(X.n_rows, n_threads, [&](int64_t w, int64_t begin, int64_t end) {
        double* s = sums.data() + static_cast<size_t>(w) * k;
        const int64_t rs = X.row_stride;
        for_each_column_tile(X, begin, end, [&](int64_t j, const double* column, int64_t start, int64_t stop) {
            const double centre = mean[j];
            double sum[4] = {0.0, 0.0, 0.0, 0.0};
            int64_t i = start;
            for (; i + 4 <= stop; i += 4)
                for (int u = 0; u < 4; ++u) {
                    double v = column[(i + u) * rs];
                    double d = finite(v) ? v - centre : 0.0;
                    sum[u] += d * d;
                }
            for (; i < stop; ++i) {
                double v = column[i * rs];
                double d = finite(v) ? v - centre : 0.0;
                sum[0] += d * d;
            }
            s[j] += (sum[0] + sum[1]) + (sum[2] + sum[3]);
        });
    });
    for (size_t j = 0; j < k; ++j) {
        double total = 0.0;
        for (int64_t w = 0; w < workers; ++w) total += sums[static_cast<size_t>(w) * k + j];
        std[j] = count[j] > 0 ? std::sqrt(total / static_cast<double>(count[j])) : 0.0;
    }
}

void standardize(const Matrix& X, const double* mean, const double* scale, double* out, int64_t out_stride,
                 int n_threads) {
    std::vector<double> inverse(static_cast<size_t>(X.n_cols));
    for (int64_t j = 0; j < X.n_cols; ++j) inverse[static_cast<size_t>(j)] = 1.0 / scale[j];
    split_rows(X.n_rows, n_threads, [&](int64_t, int64_t begin, int64_t end) {
        const int64_t rs = X.row_stride;
        for_each_column_tile(X, begin, end, [&](int64_t j, const double* column, int64_t start, int64_t stop) {
            const double centre = mean[j], factor = inverse[static_cast<size_t>(j)];
            for (int64_t i = start; i < stop; ++i) {
                double z = (column[i * rs] - centre) * factor;
                out[i * out_stride + j] = finite(z) ? z : 0.0;
            }
        });
    });
}

}  // namespace kavrin::standardize
