// Column standardisation of a matrix: the moments of each column over its finite values, and
// the standardised columns written into the first columns of a wider row-major matrix.
#pragma once

#include <cstdint>

namespace kavrin::standardize {

// A read-only matrix view: element (i, j) is data[i * row_stride + j * col_stride] (strides in
// elements), so row-major and column-major arrays are read in place.
struct Matrix {
    const double* data;
    int64_t n_rows;
    int64_t n_cols;
    int64_t row_stride;
    int64_t col_stride;
};

// For each column j, over its finite values only: mean[j], the population standard deviation
// std[j] (divisor: the count) and count[j]. A column without a finite value gets 0, 0 and 0.
void finite_moments(const Matrix& X, double* mean, double* std, int64_t* count, int n_threads);

// out[i * out_stride + j] = (X(i, j) - mean[j]) / scale[j] for j < X.n_cols, and 0 where that
// is not finite (a missing or infinite value). Other columns of out are not touched.
void standardize(const Matrix& X, const double* mean, const double* scale, double* out, int64_t out_stride,
                 int n_threads);

}  // namespace kavrin::standardize
