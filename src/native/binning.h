// Counting the values of a sample into bins: bins between sorted edges, and equal-width bins.
#pragma once

#include <cstdint>

namespace kavrin::binning {

// counts[b] = the number of values with exactly b of the sorted `inner` edges at or below them
// (NumPy's digitize over the inner edges of n_inner + 1 bins): the first bin takes everything
// below inner[0], the last everything from inner[n_inner - 1] on. counts has n_inner + 1 entries.
void counts_by_edges(const double* values, int64_t n_values, const double* inner, int64_t n_inner, int64_t* counts);

// counts[b] for the values values[0], values[every], values[2 * every], ...: the bin of x is
// the integer part of (x - low) / step, capped at n_bins - 1; values whose quotient is below 0
// or not finite are not counted. counts has n_bins entries.
void counts_by_width(const double* values, int64_t n_values, int64_t every, double low, double step, int64_t n_bins,
                     int64_t* counts);

}  // namespace kavrin::binning
