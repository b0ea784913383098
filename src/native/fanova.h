// Functional-ANOVA effect engine for constant-leaf tree ensembles.
//
// A fitted ensemble's raw output is F(x) = c + sum_l v_l * 1[x in B_l], where the box B_l
// bounds a few features (those on the leaf's path) by one interval each. The engine groups
// the leaves by the features they bound and adds them up into main effects (one feature)
// and pairwise interactions (two features), each a piecewise-constant table on the sorted
// cut points of its own leaves. Leaves bounding three or more features are decomposed
// under the product of the sampled marginals; the part of order three and more is left
// out and its share measured. Purification moves mass from interactions into main
// effects, and from main effects into the intercept, until every effect has zero
// weighted mean along each of its axes over a data sample (a row or column of an
// interaction that no sampled row falls in: over the other feature's sampled spread).
//
// Values are located as the fitted models see them: rounded to float32. Intervals hold
// their upper end when `right_include` is true ((lower, upper], scikit-learn and CatBoost)
// and their lower end otherwise ([lower, upper), XGBoost).
#pragma once

#include <cstdint>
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
};

// A row-major matrix of raw feature values (n_rows x n_cols); NaN marks a missing value.
struct Rows {
    const double* data;
    int64_t n_rows;
    int64_t n_cols;
};

// The effects and what evaluates them. Effect e has features feature0[e] and feature1[e]
// (-1 for a main effect). Axis q = 2e + a has the cut points cuts[axis_cut_ptr[q] ..
// axis_cut_ptr[q+1]); its n_q cuts make n_q + 1 cells. The table of e is row-major with
// (n_{2e} + 1) x (n_{2e+1} + 1) cells, at tables[table_ptr[e] ..].
//
// For evaluation, feature f has the union of the cuts of every effect on it,
// feature_cuts[feature_cut_ptr[f] .. feature_cut_ptr[f+1]); axis q maps a cell of that
// union grid to its own cell through axis_maps[axis_map_ptr[q] ..] (empty for the absent
// second axis of a main effect).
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
    int64_t n_decomposed_leaves = 0; // leaves on three or more features
    int64_t purification_sweeps = 0; // largest number of sweeps an interaction needed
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
    double tolerance = 1e-3;   // relative to each table's spread
    int64_t max_sweeps = 10000;
    int64_t max_cells = int64_t(1) << 28;  // refuse tables larger than this in total
};

// Builds the effects of `leaves`. `sample` may be null when no leaf bounds three or more
// features and no purification is asked; otherwise it must hold at least one row.
// Throws std::invalid_argument on bad input (a feature out of range, a NaN bound, a
// missing sample, tables too large).
Effects build(const Leaves& leaves, int64_t n_features, double base_intercept, const Rows* sample,
              const BuildOptions& options);

// Evaluates the effects selected[0..n_selected) for every row of X into out
// (n_rows x n_selected, row-major). A row whose value of an effect's feature is missing
// gets NaN for that effect. Runs on n_threads threads with a static split of rows.
void evaluate(const EffectsView& effects, const Rows& X, const int64_t* selected, int64_t n_selected,
              bool right_include, int n_threads, double* out);

// The ensemble's output c + sum_l v_l 1[x in B_l] for every row of X (NaN for a row missing
// a value that a leaf tests), straight from the leaves: the reference the effects rebuild.
void ensemble_output(const Leaves& leaves, double intercept, const Rows& X, bool right_include,
                     int n_threads, double* out);

}  // namespace fanova
}  // namespace kavrin
