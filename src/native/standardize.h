// Preprocessing of a feature matrix for distance- and variance-based models: the moments of
// each column over its finite values, the standardised columns and the one-hot columns
// written into a row-major matrix, and weighted sums of squares of the rows of a matrix.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin::standardize {

// Read-only columns: value i of column j is columns[j][i * row_stride] (stride in elements), so
// the columns of a row-major or column-major array and separate column arrays are read in place.
struct Columns {
    std::vector<const double*> columns;
    int64_t n_rows;
    int64_t row_stride;
};

// For each column j, over its finite values only: mean[j], the population standard deviation
// std[j] (divisor: the count) and count[j]. A column without a finite value gets 0, 0 and 0.
void finite_moments(const Columns& X, double* mean, double* std, int64_t* count, int n_threads);

// out[i * out_stride + first + j] = (X(i, j) - mean[j]) / scale[j] for every column j of X, and 0
// where that is not finite (a missing or infinite value). Other columns of out are not touched.
// When `infinite` is given, infinite[i] = 1 where a value of row i of X is +-inf, else 0.
void standardize(const Columns& X, const double* mean, const double* scale, double* out, int64_t out_stride,
                 int64_t first, uint8_t* infinite, int n_threads);

// out[i * out_stride + first + positions[i]] = 1 for every row i with positions[i] >= 0; nothing
// else is written. Each position must be below `width` (checked by the caller).
void set_ones(const int64_t* positions, int64_t n_rows, double* out, int64_t out_stride, int64_t first,
              int n_threads);

// out[i] = sum over j < n_cols, in order, of (X(i, j) * X(i, j)) * weight[j], accumulated from 0:
// the squared Mahalanobis distance of row i when the weights are inverse variances.
void weighted_square_sums(const Columns& X, const double* weight, double* out, int n_threads);

}  // namespace kavrin::standardize
