// Activation patterns of ReLU networks: which hidden units of every row are active.
//
// A ReLU network is linear wherever its pattern of active units stays the same, so rows
// that share a pattern share one local linear model. The pattern of a row is packed into
// bits (unit u of the concatenated hidden layers at bit u % 64 of word u / 64, set where
// the unit's input to its ReLU is above zero), and rows with equal packed patterns are
// grouped in one pass over a hash table: time and memory linear in the rows.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin {
namespace relu {

// One hidden layer's inputs to its ReLUs: row-major, n_rows x n_units.
struct Layer {
    const float* values;
    int64_t n_units;
};

struct Groups {
    std::vector<int64_t> group;      // per row: its group, numbered by first appearance
    std::vector<int64_t> first_row;  // per group: the first row that has its pattern
    std::vector<int64_t> count;      // per group: its number of rows
};

// Groups the n_rows rows of `layers` (each with n_rows rows) by activation pattern, packing
// on n_threads threads (a static split of rows). A NaN input counts as inactive.
Groups group_patterns(const std::vector<Layer>& layers, int64_t n_rows, int n_threads);

}  // namespace relu
}  // namespace kavrin
