// Random perturbation of feature columns: copies of a matrix with noise in chosen columns.
//
// The noise of a cell depends only on the seed and the cell's position (rows, or cells, draw
// from counter-seeded streams), so a result does not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrin {

// out = x with Gaussian noise in the listed columns: out[i, c_j] = x[i, c_j] + scale[j] * z,
// z standard normal. Missing values (NaN) stay missing.
//   x, out  : n x p, row-major
//   columns : k column indices (each < p); scale: k noise standard deviations
void perturb_normal(const double* x, std::size_t n, std::size_t p, const std::int64_t* columns, std::size_t k,
                    const double* scale, std::uint64_t seed, double* out, int n_threads);

// out = x with the listed columns moved in quantile space: a value at quantile u (given,
// NaN for a missing value) becomes Q(clip(u + noise * v, 0, 1)), v uniform on [-1, 1) and Q the
// column's empirical quantile function, linear between its sorted values.
//   quantile : k x n, row-major (one row per listed column), the values' quantiles (0 to 1)
//   sorted   : the sorted non-missing values of the listed columns, one after another;
//              column j's values are sorted[offsets[j] .. offsets[j + 1])
// A column with fewer than two values, and a missing value, are copied unchanged.
void perturb_quantile(const double* x, std::size_t n, std::size_t p, const std::int64_t* columns, std::size_t k,
                      const double* quantile, const double* sorted, const std::int64_t* offsets, double noise,
                      std::uint64_t seed, double* out, int n_threads);

// The empirical distribution of the listed columns, as perturb_quantile takes it: for column j,
// its sorted non-missing values in sorted[offsets[j] .. offsets[j + 1]) and, in row j of the
// k x n matrix `quantile`, each value's rank among them from 0 (ties at their mid rank) divided
// by (count - 1); 0 for a column of one value, NaN for a missing value. offsets[j + 1] -
// offsets[j] must be the number of non-missing values of column j (std::invalid_argument if not).
void column_quantiles(const double* x, std::size_t n, std::size_t p, const std::int64_t* columns, std::size_t k,
                      const std::int64_t* offsets, double* sorted, double* quantile, int n_threads);

}  // namespace kavrin
