#include "binning.h"

#include <algorithm>
#include <cmath>

namespace kavrin::binning {

namespace {

// Whether the edges are (up to rounding) equally spaced, so that a value's bin can be guessed
// from its distance to the first edge.
bool evenly_spaced(const double* inner, int64_t n_inner) {
    if (n_inner < 3) return false;
    const double span = inner[n_inner - 1] - inner[0];
    // Edges further apart than the largest double have no usable step.
    if (!(span > 0.0) || !std::isfinite(span)) return false;
    const double step = span / static_cast<double>(n_inner - 1);
    for (int64_t b = 1; b < n_inner - 1; ++b)
        if (std::abs(inner[b] - (inner[0] + static_cast<double>(b) * step)) > 1e-9 * span) return false;
    return true;
}

}  // namespace

void counts_by_edges(const double* values, int64_t n_values, const double* inner, int64_t n_inner, int64_t* counts) {
    std::fill(counts, counts + n_inner + 1, 0);
    const double* end = inner + n_inner;
    if (!evenly_spaced(inner, n_inner)) {
        // A binary search is branchy, hence the guess below wherever the edges allow one.
        for (int64_t i = 0; i < n_values; ++i) counts[std::upper_bound(inner, end, values[i]) - inner] += 1;
        return;
    }
    const double first = inner[0];
    const double per_step = static_cast<double>(n_inner - 1) / (inner[n_inner - 1] - first);
    const double top = static_cast<double>(n_inner);
    for (int64_t i = 0; i < n_values; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {  // after every edge, as in a sorted search
            counts[n_inner] += 1;
            continue;
        }
        // The guess is off by rounding at most; the edges themselves decide.
        const double q = (v - first) * per_step + 1.0;
        // A guess that is not a number starts from the first bin; the walk below corrects it.
        int64_t b = !(q > 0.0) ? 0 : (q >= top ? n_inner : static_cast<int64_t>(q));
        while (b > 0 && v < inner[b - 1]) --b;
        while (b < n_inner && v >= inner[b]) ++b;
        counts[b] += 1;
    }
}

void counts_by_width(const double* values, int64_t n_values, int64_t every, double low, double step, int64_t n_bins,
                     int64_t* counts) {
    std::fill(counts, counts + n_bins, 0);
    const double top = static_cast<double>(n_bins - 1);
    for (int64_t i = 0; i < n_values; i += every) {
        double q = (values[i] - low) / step;
        if (!(q >= 0.0) || !std::isfinite(q)) continue;
        // Capped before the conversion, so that it never overflows; truncation as NumPy's cast.
        counts[q >= top ? n_bins - 1 : static_cast<int64_t>(q)] += 1;
    }
}

}  // namespace kavrin::binning
