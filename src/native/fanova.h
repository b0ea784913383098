// Functional-ANOVA effect engine for constant-leaf tree ensembles.
//
// A fitted ensemble's raw output is F(x) = c + sum_l v_l * 1[x in B_l], where the box B_l
// bounds a few features (those on the leaf's path) by one interval each. The engine groups
// the leaves by the features they bound and adds them up into main effects (one feature)
// and pairwise interactions (two features), each a piecewise-constant table on the sorted
// cut points of its own leaves.
//
// One measure serves the whole decomposition: the product of the features' marginal
// shares, each counted over all the rows given (`count_marginals`, one pass over the rows
// on every feature's cut points), not over a sample, so that the effects depend neither on
// a seed nor on the order of the rows. Leaves bounding three or more features are
// decomposed in closed form under it; the part of order three and more is left out, and
// its share of the output's variance is measured over a sample of rows, the one thing
// that needs whole rows. Purification moves every interaction's weighted row and column
// means into the main effects and every main effect's weighted mean into the intercept,
// under the same measure: as the measure is a product, one pass settles an interaction,
// and every row and column has a mean, even one that no row falls in. A main effect is
// then the model's partial dependence under the measure, centred, at any depth.
//
// Values are located as the fitted models see them: rounded to float32. Intervals hold
// their upper end when `right_include` is true ((lower, upper], scikit-learn and CatBoost)
// and their lower end otherwise ([lower, upper), XGBoost).
//
// A missing value (NaN, or the model's own number for missing, `missing_value`) is one more
// cell of its feature, apart from the ordered cells between cuts, with its own share of
// the rows; every formula above runs over it as over any other cell. A leaf's box holds a
// feature's missing cell when every split on that feature along its path sends missing
// values its way. On rows that miss no value the missing cells have share 0 and change no
// other cell. A model that routes no missing value (its leaves carry no route) has no
// missing cell: a missing value then counts towards no share and its effects are NaN.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kavrin {
namespace fanova {

// Leaves in compressed form: leaf l bounds feature[c] by (lower[c], upper[c]) for the
// conditions c in [offsets[l], offsets[l+1]). Bounds are +-inf where the path sets none.
struct Leaves {
    const int64_t* offsets;  // n_leaves + 1
    const int64_t* feature;  // per condition, in [0, n_features)
    const double* lower;     // per condition
    const double* upper;     // per condition
    const double* value;     // per leaf: its contribution to the output
    int64_t n_leaves;
    // Per condition, whether the box holds the feature's missing cell (nonzero); null when
    // the model routes no missing value.
    const uint8_t* missing = nullptr;
};

// A row-major matrix of raw feature values (n_rows x n_cols); NaN marks a missing value.
struct Rows {
    const double* data;
    int64_t n_rows;
    int64_t n_cols;
};

// A matrix of raw feature values in any layout: value (i, j) at data[i * row_step + j * col_step].
struct StridedRows {
    const double* data;
    int64_t n_rows;
    int64_t n_cols;
    int64_t row_step;
    int64_t col_step;
};

// Each feature's marginal counts on a grid of cut points. Feature f has the sorted cuts
// cuts[cut_ptr[f] .. cut_ptr[f+1]); its n_f cuts make n_f + 1 cells, whose counts are
// counts[cut_ptr[f] + f ..] (the rows whose value falls in the cell), and missing[f] rows
// miss it. A feature's share of a cell is its count over all the rows counted, missing
// ones included.
struct Marginals {
    int64_t n_features;
    const int64_t* cut_ptr;  // n_features + 1
    const double* cuts;
    const int64_t* counts;   // cut_ptr[n_features] + n_features
    const int64_t* missing = nullptr;  // n_features; null: no row missed a value
};

// The effects and what evaluates them. Effect e has features feature0[e] and feature1[e]
// (-1 for a main effect). Axis q = 2e + a has the cut points cuts[axis_cut_ptr[q] ..
// axis_cut_ptr[q+1]); its n_q cuts make n_q + 1 ordered cells and the missing cell n_q + 1,
// n_q + 2 cells in all. The table of e is row-major with (n_{2e} + 2) x (n_{2e+1} + 2) cells
// (x 1 for a main effect), at tables[table_ptr[e] ..]. A model that routes no missing value
// has NaN in its missing cells.
//
// For evaluation, feature f has the union of the cuts of every effect on it,
// feature_cuts[feature_cut_ptr[f] .. feature_cut_ptr[f+1]); axis q maps a cell of that
// union grid, its missing cell (the last) included, to its own cell through
// axis_maps[axis_map_ptr[q] ..] (empty for the absent second axis of a main effect).
struct Effects {
    int64_t n_features = 0;
    std::vector<int64_t> feature0, feature1;
    std::vector<int64_t> axis_cut_ptr{0};
    std::vector<double> cuts;
    std::vector<int64_t> table_ptr{0};
    std::vector<double> tables;
    std::vector<int64_t> feature_cut_ptr;
    std::vector<double> feature_cuts;
    std::vector<int64_t> axis_map_ptr{0};
    std::vector<int32_t> axis_maps;
    double intercept = 0.0;          // the output that no effect carries
    double explained_share = 1.0;    // 1 - var(left-out part) / var(F - c) over the sample
    int64_t explained_share_rows = 0; // rows of the sample it was measured on (0: not measured)
    int64_t n_decomposed_leaves = 0; // leaves on three or more features
    int64_t purification_sweeps = 0; // largest number of sweeps an interaction needed (one, but for rounding)
    bool purified = false;
};

// Read-only view of the evaluation members of Effects (what `evaluate` reads).
struct EffectsView {
    int64_t n_effects;
    int64_t n_features;
    const int64_t* feature0;
    const int64_t* feature1;
    const int64_t* axis_cut_ptr;     // 2 * n_effects + 1
    const int64_t* table_ptr;
    const double* tables;
    const int64_t* feature_cut_ptr;  // n_features + 1
    const double* feature_cuts;
    const int64_t* axis_map_ptr;     // 2 * n_effects + 1
    const int32_t* axis_maps;
};

EffectsView view_of(const Effects& effects);

struct BuildOptions {
    bool right_include = false;
    bool purify = false;
    double tolerance = 1e-3;   // relative to each table's spread: what rounding may leave of a mean
    int64_t max_sweeps = 10000;
    int64_t max_cells = int64_t(1) << 28;  // refuse tables larger than this in total
    double missing_value = std::numeric_limits<double>::quiet_NaN();  // the model's number for missing, if any
};

// Counts, on the grid of `cut_ptr` and `cuts` (n_features = X.n_cols), the rows of X whose
// value of each feature falls in each cell, into counts (cut_ptr[n_features] + n_features
// entries, overwritten), and those that miss it (NaN or `missing_value`) into missing
// (n_features entries, overwritten). One pass over the rows, split over n_threads threads,
// each with counts of its own: memory grows with the grid, not with the rows.
void count_marginals(const int64_t* cut_ptr, const double* cuts, const StridedRows& X, bool right_include,
                     double missing_value, int n_threads, int64_t* counts, int64_t* missing);

// Builds the effects of `leaves`. `marginals` may be null when no leaf bounds three or
// more features and no purification is asked; otherwise its grid must hold every finite
// bound of every leaf. `sample` (at least one row) is needed only when a leaf bounds three
// or more features, for the explained share, measured on all its rows (those missing
// values included, unless the leaves route none). Throws std::invalid_argument on bad input (a
// feature out of range, a NaN bound, missing marginals or sample, marginals counted on
// another grid, tables too large).
Effects build(const Leaves& leaves, int64_t n_features, double base_intercept, const Marginals* marginals,
              const Rows* sample, const BuildOptions& options);

// Evaluates the effects selected[0..n_selected) for every row of X into out
// (n_rows x n_selected, row-major). A missing value (NaN or `missing_value`) reads its
// feature's missing cell. Runs on n_threads threads with a static split of rows.
void evaluate(const EffectsView& effects, const Rows& X, const int64_t* selected, int64_t n_selected,
              bool right_include, double missing_value, int n_threads, double* out);

// The ensemble's output c + sum_l v_l 1[x in B_l] for every row of X, straight from the
// leaves, a missing value (NaN or `missing_value`) following the leaves' routes (NaN for a
// row missing a value that a leaf tests when they carry none): the reference the effects
// rebuild.
void ensemble_output(const Leaves& leaves, double intercept, const Rows& X, bool right_include,
                     double missing_value, int n_threads, double* out);

}  // namespace fanova
}  // namespace kavrin
