// The extension kavrin._native: thin bindings of the C++ kernels.
//
// Each kernel family keeps its bindings in one delimited block below and registers them from
// NB_MODULE at the end of the file. Arrays arrive as read-only C-contiguous views (outputs as
// writable views the caller allocated, or NumPy arrays that own what a kernel returns), shapes
// are checked here, and the GIL is released while a kernel runs.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "binning.h"
#include "distances.h"
#include "fanova.h"
#include "kmedoids.h"
#include "perturb.h"
#include "relu_patterns.h"
#include "row_split.h"
#include "standardize.h"

namespace nb = nanobind;

namespace {

// For these element types nanobind accepts read-only arrays because T is const. Unless an argument
// is marked noconvert, an array of another dtype or layout may be converted into a temporary that
// lives as long as the call. The c_contig constraint is what lets the bindings below hand a kernel
// a bare pointer and a shape, without strides.
template <typename T>
using In1D = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <typename T>
using In2D = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
// The element type is not const, so nanobind turns away read-only arrays. Results reach the caller
// only through the memory of the array that was passed in, which is why bindings that mark such an
// argument noconvert insist on the exact dtype and on C order.
template <typename T>
using Out1D = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <typename T>
using Out2D = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
// NumPy arrays that own what a kernel computed.
using Owned1D = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using Owned2D = nb::ndarray<nb::numpy, double, nb::ndim<2>>;

// A NumPy array that owns a vector moved into it.
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> to_numpy(std::vector<T>&& values) {
    // Moving the vector to the heap hands over its buffer without copying elements, and gives it
    // an address that outlives this call. The capsule becomes the array's owner and deletes the
    // vector once the last NumPy reference is gone. Both the capsule and the array are Python
    // objects, so callers must hold the GIL here, which is why every kernel block closes before
    // its results are converted.
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), {owned->size()}, owner);
}

}  // namespace

// ==== functional-ANOVA effect engine (fanova.h): begin ====
namespace {

using kavrin::fanova::Leaves;
using kavrin::fanova::Rows;

// `missing` (per condition, whether the box holds its feature's missing cell) is absent
// for a model that routes no missing value.
Leaves leaves_of(const In1D<int64_t>& offsets, const In1D<int64_t>& feature, const In1D<double>& lower,
                 const In1D<double>& upper, const In1D<double>& value, const std::optional<In1D<uint8_t>>& missing) {
    // The leaf count comes from value and the other arrays are measured against it. Offsets
    // delimit the conditions of each leaf: three leaves with 2, 0 and 1 conditions have offsets 0,
    // 2, 2, 3 and three entries each in feature, lower and upper.
    const size_t n_leaves = value.shape(0);
    if (offsets.shape(0) != n_leaves + 1)
        throw nb::value_error("offsets must hold one entry more than the leaf values");
    const size_t n_conditions = feature.shape(0);
    if (lower.shape(0) != n_conditions || upper.shape(0) != n_conditions)
        throw nb::value_error("feature, lower and upper must have one entry per condition");
    // This reads entry n_leaves, so it has to come after the length check above, which guarantees
    // that the entry exists even when there are no leaves.
    if (offsets.data()[n_leaves] != static_cast<int64_t>(n_conditions))
        throw nb::value_error("the last offset must equal the number of conditions");
    if (missing && missing->shape(0) != n_conditions)
        throw nb::value_error("missing must have one entry per condition");
    // The result only borrows the arrays' memory, so the caller must keep them alive until the
    // kernel returns. The bindings do so by holding them as arguments for the whole call. A null
    // last pointer stands for a model without missing-value routing.
    return Leaves{offsets.data(), feature.data(), lower.data(), upper.data(), value.data(),
                  static_cast<int64_t>(n_leaves), missing ? missing->data() : nullptr};
}

// Borrows X without a copy. Only the two dimensions are passed on, which suffices because In2D
// guarantees row-major storage without gaps.
Rows rows_of(const In2D<double>& X) {
    return Rows{X.data(), static_cast<int64_t>(X.shape(0)), static_cast<int64_t>(X.shape(1))};
}

nb::dict fanova_build(const In1D<int64_t>& offsets, const In1D<int64_t>& feature, const In1D<double>& lower,
                      const In1D<double>& upper, const In1D<double>& value, int64_t n_features, double intercept,
                      std::optional<In1D<int64_t>> cut_ptr, std::optional<In1D<double>> cuts,
                      std::optional<In1D<int64_t>> counts, std::optional<In2D<double>> sample, bool right_include,
                      bool purify, double tolerance, int64_t max_sweeps, int64_t max_cells,
                      std::optional<In1D<uint8_t>> missing, std::optional<In1D<int64_t>> missing_counts,
                      double missing_value) {
    // All validation happens before the GIL is released, and a failed check leaves as a Python
    // ValueError before any kernel work starts.
    Leaves leaves = leaves_of(offsets, feature, lower, upper, value, missing);
    kavrin::fanova::BuildOptions options;
    options.right_include = right_include;
    options.purify = purify;
    options.tolerance = tolerance;
    options.max_sweeps = max_sweeps;
    options.max_cells = max_cells;
    options.missing_value = missing_value;
    // Comparing cuts and counts each with cut_ptr is enough to enforce all or none of the three.
    // The later code can therefore test cut_ptr alone and dereference the other two.
    if (cut_ptr.has_value() != cuts.has_value() || cut_ptr.has_value() != counts.has_value())
        throw nb::value_error("the marginal counts take cut_ptr, cuts and counts together");
    kavrin::fanova::Marginals marginals{0, nullptr, nullptr, nullptr};
    if (cut_ptr) {
        const int64_t n_ptr = static_cast<int64_t>(cut_ptr->shape(0));
        // The length test must stay first, since the next two conditions read the first and last
        // entries. With the single entry 0 there are no features, and cuts must then be empty.
        if (n_ptr < 1 || cut_ptr->data()[0] != 0 || cut_ptr->data()[n_ptr - 1] != static_cast<int64_t>(cuts->shape(0)))
            throw nb::value_error("cut_ptr must run from 0 to the number of cuts");
        // A feature with c cuts has c + 1 cells. For cut_ptr 0, 2, 3 there are two features with 2
        // and 1 cuts, hence 3 + 2 = 5 cells, which matches 3 cuts plus n_ptr - 1 = 2.
        if (static_cast<int64_t>(counts->shape(0)) != static_cast<int64_t>(cuts->shape(0)) + n_ptr - 1)
            throw nb::value_error("counts must hold one entry per cell: the cuts plus one per feature");
        marginals = {n_ptr - 1, cut_ptr->data(), cuts->data(), counts->data()};
        // Missing values are counted per feature and not per cell, so this array has n_ptr - 1
        // entries. It stays optional even when the other marginal arrays are given.
        if (missing_counts) {
            if (static_cast<int64_t>(missing_counts->shape(0)) != n_ptr - 1)
                throw nb::value_error("missing_counts must hold one entry per feature");
            marginals.missing = missing_counts->data();
        }
    } else if (missing_counts) {
        // Missing counts without cells to go with them are refused, so that a caller does not
        // believe they were used when they would have been ignored.
        throw nb::value_error("missing_counts come with the marginal counts");
    }
    // The zero-row placeholder never reaches the kernel: without a sample, build gets a null
    // pointer instead of an empty view, so an absent sample stays distinct from one with no rows.
    Rows rows{nullptr, 0, 0};
    if (sample) rows = rows_of(*sample);
    kavrin::fanova::Effects effects;
    {
        // The inner scope ends the release before the dict is built, because creating Python
        // objects needs the GIL. Effects is declared outside the scope so that the result survives
        // it, and the arrays behind leaves, marginals and rows stay referenced by this function's
        // parameters meanwhile.
        nb::gil_scoped_release release;
        effects = kavrin::fanova::build(leaves, n_features, intercept, cut_ptr ? &marginals : nullptr,
                                        sample ? &rows : nullptr, options);
    }
    nb::dict out;
    // Each vector is moved into its array, so no table is copied and effects must not be read for
    // these members afterwards. The scalar members further down are converted by value.
    out["feature0"] = to_numpy(std::move(effects.feature0));
    out["feature1"] = to_numpy(std::move(effects.feature1));
    out["axis_cut_ptr"] = to_numpy(std::move(effects.axis_cut_ptr));
    out["cuts"] = to_numpy(std::move(effects.cuts));
    out["table_ptr"] = to_numpy(std::move(effects.table_ptr));
    out["tables"] = to_numpy(std::move(effects.tables));
    out["feature_cut_ptr"] = to_numpy(std::move(effects.feature_cut_ptr));
    out["feature_cuts"] = to_numpy(std::move(effects.feature_cuts));
    out["axis_map_ptr"] = to_numpy(std::move(effects.axis_map_ptr));
    out["axis_maps"] = to_numpy(std::move(effects.axis_maps));
    out["intercept"] = effects.intercept;
    out["explained_share"] = effects.explained_share;
    out["explained_share_rows"] = effects.explained_share_rows;
    out["n_decomposed_leaves"] = effects.n_decomposed_leaves;
    out["purification_sweeps"] = effects.purification_sweeps;
    out["purified"] = effects.purified;
    return out;
}

// The counts per cell and the counts of missing values per feature.
nb::tuple fanova_count_marginals(const In1D<int64_t>& cut_ptr, const In1D<double>& cuts,
                                 const nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>& X, bool right_include,
                                 double missing_value, int n_threads) {
    // The feature count is taken from X, and cut_ptr must agree with it. The length check comes
    // before the reads of the first and last entries below.
    const int64_t n_features = static_cast<int64_t>(X.shape(1));
    if (static_cast<int64_t>(cut_ptr.shape(0)) != n_features + 1)
        throw nb::value_error("cut_ptr must hold one entry more than X has columns");
    const int64_t* ptr = cut_ptr.data();
    if (ptr[0] != 0 || ptr[n_features] != static_cast<int64_t>(cuts.shape(0)))
        throw nb::value_error("cut_ptr must run from 0 to the number of cuts");
    for (int64_t f = 0; f < n_features; ++f) {
        if (ptr[f + 1] < ptr[f]) throw nb::value_error("cut_ptr must not decrease");
        // The comparison is negated so that a NaN on either side fails as well as an equal or
        // smaller cut: 1, 1 and 1, NaN are both refused. Cuts are compared only within a feature,
        // so the next feature may start lower than the previous one ended.
        for (int64_t c = ptr[f] + 1; c < ptr[f + 1]; ++c)
            if (!(cuts.data()[c - 1] < cuts.data()[c])) throw nb::value_error("each feature's cuts must increase");
    }
    // One slot per cell: each feature has one cell more than it has cuts, which adds n_features to
    // the total number of cuts. For cut_ptr 0, 2, 3 that gives 3 + 2 = 5. The vector constructor
    // sets all counts to zero.
    std::vector<int64_t> counts(static_cast<size_t>(ptr[n_features] + n_features));
    std::vector<int64_t> missing(static_cast<size_t>(n_features));
    // Any layout: a data frame's columns are counted where they lie, without a copy by rows.
    kavrin::fanova::StridedRows rows{X.data(), static_cast<int64_t>(X.shape(0)), n_features,
                                     static_cast<int64_t>(X.stride(0)), static_cast<int64_t>(X.stride(1))};
    {
        nb::gil_scoped_release release;
        kavrin::fanova::count_marginals(ptr, cuts.data(), rows, right_include, missing_value,
                                        n_threads < 1 ? 1 : n_threads, counts.data(), missing.data());
    }
    return nb::make_tuple(to_numpy(std::move(counts)), to_numpy(std::move(missing)));
}

Owned2D fanova_evaluate(const In2D<double>& X, int64_t n_features, const In1D<int64_t>& feature0,
                     const In1D<int64_t>& feature1, const In1D<int64_t>& axis_cut_ptr, const In1D<int64_t>& table_ptr,
                     const In1D<double>& tables, const In1D<int64_t>& feature_cut_ptr, const In1D<double>& feature_cuts,
                     const In1D<int64_t>& axis_map_ptr, const In1D<int32_t>& axis_maps, const In1D<int64_t>& selected,
                     bool right_include, double missing_value, int n_threads) {
    // feature0 fixes the number of effects, and the other arrays must follow. The axis arrays
    // reserve two slots per effect, whether it uses one feature or two, plus the closing offset: 3
    // effects need 7 entries in axis_cut_ptr and axis_map_ptr but 4 in table_ptr.
    const int64_t n_effects = static_cast<int64_t>(feature0.shape(0));
    if (static_cast<int64_t>(X.shape(1)) != n_features)
        throw nb::value_error("X must have one column per feature of the model");
    if (feature1.shape(0) != static_cast<size_t>(n_effects) ||
        axis_cut_ptr.shape(0) != static_cast<size_t>(2 * n_effects + 1) ||
        table_ptr.shape(0) != static_cast<size_t>(n_effects + 1) ||
        axis_map_ptr.shape(0) != static_cast<size_t>(2 * n_effects + 1) ||
        feature_cut_ptr.shape(0) != static_cast<size_t>(n_features + 1))
        throw nb::value_error("the effect arrays do not fit together");
    const int64_t n_selected = static_cast<int64_t>(selected.shape(0));
    // The kernel receives these indices as raw numbers, so each is checked against the effect
    // count first. Repeats are allowed and give repeated columns, and an empty selection gives a
    // result with no columns.
    for (int64_t s = 0; s < n_selected; ++s)
        if (selected.data()[s] < 0 || selected.data()[s] >= n_effects)
            throw nb::index_error("selected effect out of range");
    // The view is filled by position. Several neighbouring members are pointers to int64_t, so
    // swapping two arguments would still compile and silently mix up offsets; keep this list in
    // step with the declaration of EffectsView.
    kavrin::fanova::EffectsView view{n_effects,          n_features,          feature0.data(),
                                     feature1.data(),    axis_cut_ptr.data(), table_ptr.data(),
                                     tables.data(),      feature_cut_ptr.data(), feature_cuts.data(),
                                     axis_map_ptr.data(), axis_maps.data()};
    const size_t n_rows = X.shape(0);
    // Left uninitialised, so that the worker threads touch their own rows first. (Huge
    // pages were tried: their first touch can stall on memory compaction on a busy machine.)
    double* values = new double[n_rows * static_cast<size_t>(n_selected) + 1];
    // Ownership passes to the capsule before the kernel runs, so the buffer is freed even if
    // evaluate throws. The deleter uses delete[] to match new[], and the capsule must be created
    // while the GIL is still held.
    nb::capsule owner(values, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    Rows rows = rows_of(X);
    {
        nb::gil_scoped_release release;
        kavrin::fanova::evaluate(view, rows, selected.data(), n_selected, right_include, missing_value,
                                 n_threads < 1 ? 1 : n_threads, values);
    }
    return Owned2D(values, {n_rows, static_cast<size_t>(n_selected)}, owner);
}

Owned1D fanova_ensemble_output(const In1D<int64_t>& offsets, const In1D<int64_t>& feature, const In1D<double>& lower,
                            const In1D<double>& upper, const In1D<double>& value, double intercept,
                            const In2D<double>& X, bool right_include, int n_threads,
                            std::optional<In1D<uint8_t>> missing, double missing_value) {
    Leaves leaves = leaves_of(offsets, feature, lower, upper, value, missing);
    // Unlike the buffer in fanova_evaluate, this vector is filled with zeros by the calling thread
    // before the workers start.
    std::vector<double> out(X.shape(0));
    Rows rows = rows_of(X);
    {
        nb::gil_scoped_release release;
        kavrin::fanova::ensemble_output(leaves, intercept, rows, right_include, missing_value,
                                        n_threads < 1 ? 1 : n_threads, out.data());
    }
    return to_numpy(std::move(out));
}

void bind_fanova(nb::module_& m) {
    // The names in nb::arg bind to the C++ parameters by position, so both lists must change
    // together. The marginal arrays and sample accept None but have no default, so callers must
    // pass them explicitly, whereas missing and missing_counts may be left out. The default
    // missing_value is NaN.
    m.def("fanova_build", &fanova_build, nb::arg("offsets"), nb::arg("feature"), nb::arg("lower"), nb::arg("upper"),
          nb::arg("value"), nb::arg("n_features"), nb::arg("intercept"), nb::arg("cut_ptr").none(),
          nb::arg("cuts").none(), nb::arg("counts").none(), nb::arg("sample").none(), nb::arg("right_include"),
          nb::arg("purify"), nb::arg("tolerance"), nb::arg("max_sweeps"), nb::arg("max_cells"),
          nb::arg("missing").none() = nb::none(), nb::arg("missing_counts").none() = nb::none(),
          nb::arg("missing_value") = std::nan(""),
          "Build the main effects and pairwise interactions of constant-leaf tree leaves.");
    m.def("fanova_count_marginals", &fanova_count_marginals, nb::arg("cut_ptr"), nb::arg("cuts"), nb::arg("X"),
          nb::arg("right_include"), nb::arg("missing_value"), nb::arg("n_threads"),
          "Count the rows of X in every cell of each feature's cuts, and those that miss each feature.");
    m.def("fanova_evaluate", &fanova_evaluate, nb::arg("X"), nb::arg("n_features"), nb::arg("feature0"),
          nb::arg("feature1"), nb::arg("axis_cut_ptr"), nb::arg("table_ptr"), nb::arg("tables"),
          nb::arg("feature_cut_ptr"), nb::arg("feature_cuts"), nb::arg("axis_map_ptr"), nb::arg("axis_maps"),
          nb::arg("selected"), nb::arg("right_include"), nb::arg("missing_value"), nb::arg("n_threads"),
          "Evaluate the selected effects for every row of X (rows x selected).");
    m.def("fanova_ensemble_output", &fanova_ensemble_output, nb::arg("offsets"), nb::arg("feature"),
          nb::arg("lower"), nb::arg("upper"), nb::arg("value"), nb::arg("intercept"), nb::arg("X"),
          nb::arg("right_include"), nb::arg("n_threads"), nb::arg("missing").none() = nb::none(),
          nb::arg("missing_value") = std::nan(""),
          "The ensemble's output for every row of X, summed straight from its leaves.");
}

}  // namespace
// ==== functional-ANOVA effect engine (fanova.h): end ====

// ==== sample binning (binning.h): begin ====
namespace {

using Counts = nb::ndarray<nb::numpy, int64_t, nb::ndim<1>>;

// Rejects NaN and infinite edges, and any edge below its predecessor. Equal neighbours pass: 1, 1,
// 2 is accepted and 2, 1 is not. The b > 0 test comes before the read of edges[b - 1]. Without
// inner edges there is a single bin that spans everything.
Counts counts_by_edges(const In1D<double>& values, const In1D<double>& inner) {
    const int64_t n_inner = static_cast<int64_t>(inner.shape(0));
    const double* edges = inner.data();
    for (int64_t b = 0; b < n_inner; ++b)
        if (!std::isfinite(edges[b]) || (b > 0 && edges[b] < edges[b - 1]))
            throw nb::value_error("inner must hold finite edges in increasing order");
    std::vector<int64_t> counts(static_cast<size_t>(n_inner + 1));
    {
        nb::gil_scoped_release release;
        kavrin::binning::counts_by_edges(values.data(), static_cast<int64_t>(values.shape(0)), edges, n_inner,
                                         counts.data());
    }
    return to_numpy(std::move(counts));
}

Counts counts_by_width(const In1D<double>& values, int64_t every, double low, double step, int64_t n_bins) {
    // An every below 1 would give a stride that never advances through the values, and n_bins must
    // leave at least the one bin that takes everything above.
    if (every < 1) throw nb::value_error("every must be at least 1");
    if (n_bins < 1) throw nb::value_error("n_bins must be at least 1");
    // Writing the test as !(step > 0.0) also catches NaN, for which step <= 0.0 would be false.
    // Infinity passes that test and is caught by isfinite.
    if (!(step > 0.0) || !std::isfinite(step) || !std::isfinite(low))
        throw nb::value_error("low must be finite and step finite and positive");
    std::vector<int64_t> counts(static_cast<size_t>(n_bins));
    {
        nb::gil_scoped_release release;
        kavrin::binning::counts_by_width(values.data(), static_cast<int64_t>(values.shape(0)), every, low, step, n_bins,
                                         counts.data());
    }
    return to_numpy(std::move(counts));
}

void bind_binning(nb::module_& m) {
    m.def("counts_by_edges", &counts_by_edges, nb::arg("values"), nb::arg("inner"),
          "Counts of the values in the len(inner) + 1 bins between the sorted inner edges (as numpy.digitize).");
    m.def("counts_by_width", &counts_by_width, nb::arg("values"), nb::arg("every"), nb::arg("low"), nb::arg("step"),
          nb::arg("n_bins"),
          "Counts of values[::every] in n_bins bins of width step from low (the last bin takes all above).");
}

}  // namespace
// ==== sample binning (binning.h): end ====

// ==== column standardisation (standardize.h): begin ====
namespace {

using kavrin::standardize::Columns;

// Read in place whatever the layout: a data frame's float columns arrive column-major.
using AnyMatrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
// Separate columns, such as the columns of a data frame, each read where it lies.
using ColumnList = std::vector<In1D<double>>;

Columns columns_of(const AnyMatrix& X) {
    // A nanobind stride counts elements, not bytes, so it can be added to the data pointer
    // directly. A column-major matrix of 1000 rows and 3 columns has strides 1 and 1000: its
    // columns start at 0, 1000 and 2000 and advance by 1. In row-major order they start at 0, 1
    // and 2 and advance by 3.
    Columns view{{}, static_cast<int64_t>(X.shape(0)), static_cast<int64_t>(X.stride(0))};
    for (size_t j = 0; j < X.shape(1); ++j) view.columns.push_back(X.data() + static_cast<int64_t>(j) * X.stride(1));
    return view;
}

Columns columns_of(const ColumnList& X) {
    // The row count is read from the first column, so an empty list has none to offer and must be
    // refused before X[0] is touched. The matrix overload needs no such check, because its shape
    // gives the row count even without columns.
    if (X.empty()) throw nb::value_error("give at least one column");
    // The step between rows is 1 because each In1D column is contiguous. The columns may lie
    // anywhere relative to each other, since only their start pointers are kept, and these remain
    // valid as long as X does.
    Columns view{{}, static_cast<int64_t>(X[0].shape(0)), 1};
    for (const auto& column : X) {
        if (static_cast<int64_t>(column.shape(0)) != view.n_rows)
            throw nb::value_error("the columns must have the same length");
        view.columns.push_back(column.data());
    }
    return view;
}

template <class Input>
nb::tuple column_moments(const Input& X, int n_threads) {
    // Overload resolution on Input picks the matching columns_of, so one body serves matrices and
    // lists of columns. The view borrows from X, which the caller holds until this function
    // returns.
    auto view = columns_of(X);
    const size_t n_cols = view.columns.size();
    // The local variable std does not hide the namespace: a name in front of :: is looked up only
    // among namespaces, types and templates, so std::vector and std::move still resolve below this
    // line.
    std::vector<double> mean(n_cols), std(n_cols);
    std::vector<int64_t> count(n_cols);
    {
        nb::gil_scoped_release release;
        kavrin::standardize::finite_moments(view, mean.data(), std.data(), count.data(), n_threads < 1 ? 1 : n_threads);
    }
    return nb::make_tuple(to_numpy(std::move(mean)), to_numpy(std::move(std)), to_numpy(std::move(count)));
}

template <class Input>
void standardize_into(const Input& X, const In1D<double>& mean, const In1D<double>& scale, Out2D<double> out,
                      int n_threads, int64_t first, std::optional<Out1D<uint8_t>> infinite) {
    // A column list of unequal lengths is refused inside columns_of, so the checks that follow can
    // rely on view.n_rows for every column.
    auto view = columns_of(X);
    const size_t n_cols = view.columns.size();
    if (mean.shape(0) != n_cols || scale.shape(0) != n_cols)
        throw nb::value_error("mean and scale need one entry per column of X");
    // Out may be wider than X, which lets separate calls fill neighbouring blocks of one matrix.
    // With first = 2 and 3 columns in X, the call writes columns 2 to 4 and out needs at least 5.
    if (static_cast<int64_t>(out.shape(0)) != view.n_rows || first < 0 ||
        static_cast<int64_t>(out.shape(1)) < first + static_cast<int64_t>(n_cols))
        throw nb::value_error("out must have the rows of X and its columns from column first on");
    if (infinite && static_cast<int64_t>(infinite->shape(0)) != view.n_rows)
        throw nb::value_error("infinite must have one entry per row of X");
    // A null pointer tells the kernel that the caller did not ask for the infinity flags.
    uint8_t* flags = infinite ? infinite->data() : nullptr;
    {
        nb::gil_scoped_release release;
        // The full width of out is passed as the distance between its rows, because the block
        // being written may be narrower than the matrix. This holds only because Out2D is
        // C-contiguous.
        kavrin::standardize::standardize(view, mean.data(), scale.data(), out.data(), static_cast<int64_t>(out.shape(1)),
                                         first, flags, n_threads < 1 ? 1 : n_threads);
    }
}

void set_ones_into(const In1D<int64_t>& positions, Out2D<double> out, int64_t first, int64_t width, int n_threads) {
    const int64_t n_rows = static_cast<int64_t>(positions.shape(0));
    if (static_cast<int64_t>(out.shape(0)) != n_rows)
        throw nb::value_error("out must have one row per position");
    // Together with the position check below this bounds every write: with 6 columns, first = 2
    // and width = 3, the allowed positions 0 to 2 land in columns 2 to 4. The kernel is not given
    // width, so the limit is enforced here alone.
    if (first < 0 || width < 0 || first + width > static_cast<int64_t>(out.shape(1)))
        throw nb::value_error("the columns first to first + width must lie within out");
    const int64_t* p = positions.data();
    for (int64_t i = 0; i < n_rows; ++i)
        if (p[i] >= width) throw nb::value_error("a position is not below width");
    {
        nb::gil_scoped_release release;
        kavrin::standardize::set_ones(p, n_rows, out.data(), static_cast<int64_t>(out.shape(1)), first,
                                      n_threads < 1 ? 1 : n_threads);
    }
}

Owned1D weighted_square_sums(const AnyMatrix& X, const In1D<double>& weight, int n_threads) {
    auto view = columns_of(X);
    // The view yields the column count whatever the memory layout of X, and the weights are paired
    // with its columns by index.
    if (weight.shape(0) != view.columns.size())
        throw nb::value_error("weight needs one entry per column of X");
    std::vector<double> out(static_cast<size_t>(view.n_rows));
    {
        nb::gil_scoped_release release;
        kavrin::standardize::weighted_square_sums(view, weight.data(), out.data(), n_threads < 1 ? 1 : n_threads);
    }
    return to_numpy(std::move(out));
}

void bind_standardize(nb::module_& m) {
    const char* moments = "Mean, population standard deviation and count of the finite values of each column of X "
                          "(a 2-D array, or a list of 1-D arrays of one length).";
    // Both instantiations share one Python name, and nanobind chooses between them by the
    // argument: a 2-D array matches AnyMatrix, a list of 1-D arrays ColumnList. The argument names
    // and defaults should stay the same in both, so that callers need not care which one runs.
    m.def("column_moments", &column_moments<AnyMatrix>, nb::arg("X"), nb::arg("n_threads"), moments);
    m.def("column_moments", &column_moments<ColumnList>, nb::arg("X"), nb::arg("n_threads"), moments);
    const char* standardize = "Write (X - mean) / scale into the columns of out from column first on; non-finite "
                              "results become 0. X is a 2-D array or a list of 1-D arrays of one length. When given, "
                              "infinite (uint8, one entry per row) gets 1 where the row of X holds an infinity, else 0.";
    // With noconvert, an out or infinite array of the wrong dtype or layout raises a TypeError. A
    // conversion would make the kernel write into a temporary copy, and the caller's array would
    // stay unchanged without any error.
    m.def("standardize_into", &standardize_into<AnyMatrix>, nb::arg("X"), nb::arg("mean"), nb::arg("scale"),
          nb::arg("out").noconvert(), nb::arg("n_threads"), nb::arg("first") = 0,
          nb::arg("infinite").noconvert().none() = nb::none(), standardize);
    m.def("standardize_into", &standardize_into<ColumnList>, nb::arg("X"), nb::arg("mean"), nb::arg("scale"),
          nb::arg("out").noconvert(), nb::arg("n_threads"), nb::arg("first") = 0,
          nb::arg("infinite").noconvert().none() = nb::none(), standardize);
    m.def("set_ones_into", &set_ones_into, nb::arg("positions"), nb::arg("out").noconvert(), nb::arg("first"),
          nb::arg("width"), nb::arg("n_threads"),
          "Write 1 into out[i, first + positions[i]] for every row with a position of at least 0 (each below width).");
    m.def("weighted_square_sums", &weighted_square_sums, nb::arg("X"), nb::arg("weight"), nb::arg("n_threads"),
          "The sum over the columns, in order, of X[i, j] ** 2 * weight[j] for every row i.");
}

}  // namespace
// ==== column standardisation (standardize.h): end ====
namespace {

// ---------------------------------------------------------------------------------------------
// Distances and k-medoids (residual clustering)
// ---------------------------------------------------------------------------------------------

template <typename Code>
void bind_leaf_hamming(nb::module_& m) {
    // The same Python name is registered once per code width, and the dtype of a and b selects the
    // instantiation. A row pair that differs in 2 of 5 columns gets 2 / 5 = 0.4.
    m.def(
        "leaf_hamming",
        [](In2D<Code> a, In2D<Code> b, Out2D<double> out, int n_threads) {
            if (a.shape(1) != b.shape(1)) {
                throw nb::value_error("a and b must have the same number of columns (one code per tree).");
            }
            if (out.shape(0) != a.shape(0) || out.shape(1) != b.shape(0)) {
                throw nb::value_error("out must have one row per row of a and one column per row of b.");
            }
            // The guard lasts to the end of the lambda, which needs no inner scope because nothing
            // after the kernel touches Python. The arrays are parameters and outlive this local,
            // so their references are dropped with the GIL held again. Here n_threads is passed on
            // as given, including the default 0, whose meaning is left to the kernel.
            nb::gil_scoped_release unlocked;
            kavrin::leaf_hamming(a.data(), a.shape(0), b.data(), b.shape(0), a.shape(1), out.data(), n_threads);
        },
        nb::arg("a"), nb::arg("b"), nb::arg("out"), nb::arg("n_threads") = 0,
        "Fill out[i, j] with the share of columns in which rows a[i] and b[j] differ.");
}

void check_square(const In2D<double>& dist) {
    // The kernels receive only shape(0) as the size and take it for both dimensions, so a
    // rectangular matrix would be read with the wrong row length.
    if (dist.shape(0) != dist.shape(1)) throw nb::value_error("dist must be a square distance matrix.");
}

void check_medoids(const In2D<double>& dist, const Out1D<std::int64_t>& medoids, bool given) {
    const std::size_t m = dist.shape(0), k = medoids.shape(0);
    // The length of medoids is itself the requested number of clusters. An empty distance matrix
    // is refused here too, since no number is both at least 1 and at most 0.
    if (k < 1 || k > m) {
        // value_error takes a C string. The temporary std::string lives until the end of the throw
        // expression, and the exception, which derives from std::runtime_error, keeps its own copy
        // of the text.
        throw nb::value_error(("the number of medoids must lie between 1 and the number of points (" +
                               std::to_string(m) + ").").c_str());
    }
    // For kmedoids_build the array is pure output and may hold arbitrary values, so its contents
    // are examined only when they are the starting medoids of an improvement step.
    if (!given) return;
    for (std::size_t p = 0; p < k; ++p) {
        const std::int64_t index = medoids.data()[p];
        if (index < 0 || static_cast<std::size_t>(index) >= m) throw nb::value_error("medoid index out of range.");
    }
}

void bind_distances_and_kmedoids(nb::module_& m) {
    // One registration per unsigned width. nanobind first tries all overloads without conversion,
    // so when a and b already share one of these dtypes, their codes are read in place by the
    // matching instantiation.
    bind_leaf_hamming<std::uint8_t>(m);
    bind_leaf_hamming<std::uint16_t>(m);
    bind_leaf_hamming<std::uint32_t>(m);

    m.def(
        "kmedoids_build",
        [](In2D<double> dist, Out1D<std::int64_t> medoids, int n_threads) {
            // Squareness is checked first because check_medoids takes the number of points from
            // shape(0) alone.
            check_square(dist);
            check_medoids(dist, medoids, false);
            nb::gil_scoped_release unlocked;
            kavrin::kmedoids_build(dist.data(), dist.shape(0), medoids.shape(0), medoids.data(), n_threads);
        },
        nb::arg("dist"), nb::arg("medoids"), nb::arg("n_threads") = 0,
        "Write the BUILD initial medoids (as many as medoids has room for) into medoids.");

    m.def(
        "kmedoids_pam",
        [](In2D<double> dist, Out1D<std::int64_t> medoids, std::size_t max_iter, int n_threads) {
            check_square(dist);
            // Passing true makes the current contents count as input: medoids must already hold
            // valid row indices, for example those written by kmedoids_build, and the same array
            // is then overwritten with the improved ones.
            check_medoids(dist, medoids, true);
            nb::gil_scoped_release unlocked;
            // The count is returned as a plain C++ integer. The guard is destroyed on leaving the
            // lambda, so the GIL is back by the time nanobind turns the number into a Python
            // object.
            return kavrin::kmedoids_pam(dist.data(), dist.shape(0), medoids.shape(0), medoids.data(), max_iter,
                                        n_threads);
        },
        nb::arg("dist"), nb::arg("medoids"), nb::arg("max_iter"), nb::arg("n_threads") = 0,
        "Improve the medoids in place by PAM swaps; return the number of swaps.");

    m.def(
        "kmedoids_alternate",
        [](In2D<double> dist, Out1D<std::int64_t> medoids, std::size_t max_iter, int n_threads) {
            check_square(dist);
            check_medoids(dist, medoids, true);
            nb::gil_scoped_release unlocked;
            return kavrin::kmedoids_alternate(dist.data(), dist.shape(0), medoids.shape(0), medoids.data(),
                                              max_iter, n_threads);
        },
        nb::arg("dist"), nb::arg("medoids"), nb::arg("max_iter"), nb::arg("n_threads") = 0,
        "Improve the medoids in place by alternating updates; return the number of rounds.");
}

// ---------------------------------------------------------------------------------------------
// Perturbation of feature columns (robustness)
// ---------------------------------------------------------------------------------------------

void check_perturbed(const In2D<double>& x, const In1D<std::int64_t>& columns, const Out2D<double>& out) {
    // The kernels get a single row count and a single column count for both matrices, so out has
    // to match x in both dimensions even if only a few columns are perturbed.
    if (out.shape(0) != x.shape(0) || out.shape(1) != x.shape(1)) throw nb::value_error("out must have the shape of x.");
    for (std::size_t j = 0; j < columns.shape(0); ++j) {
        const std::int64_t column = columns.data()[j];
        // The sign is tested before the cast to an unsigned type, so that a negative index is
        // recognised as such and not compared as a huge number.
        if (column < 0 || static_cast<std::size_t>(column) >= x.shape(1)) {
            throw nb::value_error("column index out of range.");
        }
    }
}

void bind_perturbation(nb::module_& m) {
    m.def(
        "perturb_normal",
        [](In2D<double> x, In1D<std::int64_t> columns, In1D<double> scale, std::uint64_t seed, Out2D<double> out,
           int n_threads) {
            check_perturbed(x, columns, out);
            // The entries of scale follow the order of columns, not the columns of x: with columns
            // 5, 2 the first scale belongs to column 5.
            if (scale.shape(0) != columns.shape(0)) throw nb::value_error("scale needs one entry per column.");
            nb::gil_scoped_release unlocked;
            kavrin::perturb_normal(x.data(), x.shape(0), x.shape(1), columns.data(), columns.shape(0), scale.data(),
                                   seed, out.data(), n_threads);
        },
        nb::arg("x"), nb::arg("columns"), nb::arg("scale"), nb::arg("seed"), nb::arg("out"), nb::arg("n_threads") = 0,
        "Fill out with x plus Gaussian noise of standard deviation scale[j] in column columns[j].");

    m.def(
        "perturb_quantile",
        [](In2D<double> x, In1D<std::int64_t> columns, In2D<double> quantile, In1D<double> sorted,
           In1D<std::int64_t> offsets, double noise, std::uint64_t seed, Out2D<double> out, int n_threads) {
            check_perturbed(x, columns, out);
            const std::size_t k = columns.shape(0);
            // The layout is transposed relative to x, with the quantiles of one column stored side
            // by side. For x with 100 rows and two listed columns, quantile is 2 x 100.
            if (quantile.shape(0) != k || quantile.shape(1) != x.shape(0)) {
                throw nb::value_error("quantile needs one row per perturbed column and one column per row of x.");
            }
            // The length test guards the two reads after it. Offsets split sorted into one stretch
            // per listed column: 0, 90, 190 gives the first column 90 values and the second 100.
            // With no listed columns, offsets is the single entry 0 and sorted must be empty.
            if (offsets.shape(0) != k + 1 || offsets.data()[0] != 0 ||
                static_cast<std::size_t>(offsets.data()[k]) != sorted.shape(0)) {
                throw nb::value_error("offsets must run from 0 to the number of sorted values, one step per column.");
            }
            // Since the offsets start at 0 and end at the length of sorted, ruling out a decrease
            // is enough to place every stretch inside sorted.
            for (std::size_t j = 0; j < k; ++j) {
                if (offsets.data()[j + 1] < offsets.data()[j]) throw nb::value_error("offsets must not decrease.");
            }
            nb::gil_scoped_release unlocked;
            kavrin::perturb_quantile(x.data(), x.shape(0), x.shape(1), columns.data(), k, quantile.data(),
                                     sorted.data(), offsets.data(), noise, seed, out.data(), n_threads);
        },
        nb::arg("x"), nb::arg("columns"), nb::arg("quantile"), nb::arg("sorted"), nb::arg("offsets"), nb::arg("noise"),
        nb::arg("seed"), nb::arg("out"), nb::arg("n_threads") = 0,
        "Fill out with x whose listed columns are moved by up to noise in quantile space.");

    m.def(
        "column_quantiles",
        [](In2D<double> x, In1D<std::int64_t> columns, In1D<std::int64_t> offsets, Out1D<double> sorted,
           Out2D<double> quantile, int n_threads) {
            const std::size_t k = columns.shape(0);
            // The index check is repeated here because check_perturbed also demands an output
            // shaped like x, which this function does not have.
            for (std::size_t j = 0; j < k; ++j) {
                const std::int64_t column = columns.data()[j];
                if (column < 0 || static_cast<std::size_t>(column) >= x.shape(1)) {
                    throw nb::value_error("column index out of range.");
                }
            }
            // Offsets is input although sorted is output: the caller decides beforehand how many
            // values each listed column contributes. The resulting offsets, sorted and quantile
            // have the shapes that perturb_quantile expects for the same columns and rows.
            if (offsets.shape(0) != k + 1 || offsets.data()[0] != 0 ||
                static_cast<std::size_t>(offsets.data()[k]) != sorted.shape(0)) {
                throw nb::value_error("offsets must run from 0 to the length of sorted, one step per column.");
            }
            if (quantile.shape(0) != k || quantile.shape(1) != x.shape(0)) {
                throw nb::value_error("quantile needs one row per listed column and one column per row of x.");
            }
            nb::gil_scoped_release unlocked;
            kavrin::column_quantiles(x.data(), x.shape(0), x.shape(1), columns.data(), k, offsets.data(),
                                     sorted.data(), quantile.data(), n_threads);
        },
        nb::arg("x"), nb::arg("columns"), nb::arg("offsets"), nb::arg("sorted"), nb::arg("quantile"),
        nb::arg("n_threads") = 0,
        "Fill sorted and quantile with the sorted values and mid-rank quantiles of the listed columns.");
}

// ---------------------------------------------------------------------------------------------

}  // namespace

// ==== ReLU activation patterns (relu_patterns.h): begin ====
namespace {

nb::dict relu_group_patterns(const nb::list& layers, int n_threads) {
    // This vector keeps every layer's array alive until the function returns. The views below hold
    // bare pointers, and a cast may have produced a converted float32 copy that nothing else
    // refers to.
    std::vector<In2D<float>> arrays;
    std::vector<kavrin::relu::Layer> views;
    // The value -1 means that no layer has been seen yet. Zero would not do, as it is a legitimate
    // row count: a list of matrices without rows passes, while an empty list is refused after the
    // loop.
    int64_t n_rows = -1;
    for (nb::handle item : layers) {
        arrays.push_back(nb::cast<In2D<float>>(item));
        const In2D<float>& array = arrays.back();
        // Layers may differ in width but not in rows: 100 x 64 followed by 100 x 32 is accepted,
        // 100 x 64 followed by 99 x 32 is not. The reference to arrays.back() is used only within
        // this iteration, because the next push_back may move the elements.
        if (n_rows >= 0 && static_cast<int64_t>(array.shape(0)) != n_rows)
            throw nb::value_error("every layer must hold one row per sample");
        n_rows = static_cast<int64_t>(array.shape(0));
    }
    if (n_rows < 0) throw nb::value_error("at least one hidden layer is needed");
    for (const In2D<float>& array : arrays)
        views.push_back(kavrin::relu::Layer{array.data(), static_cast<int64_t>(array.shape(1))});
    kavrin::relu::Groups groups;
    {
        nb::gil_scoped_release release;
        groups = kavrin::relu::group_patterns(views, n_rows, n_threads < 1 ? 1 : n_threads);
    }
    nb::dict out;
    // If four rows show the patterns A, B, A, C, then group is 0, 1, 0, 2, first_row is 0, 1, 3
    // and count is 2, 1, 1. The first array has one entry per row, the other two one per group.
    out["group"] = to_numpy(std::move(groups.group));
    out["first_row"] = to_numpy(std::move(groups.first_row));
    out["count"] = to_numpy(std::move(groups.count));
    return out;
}

void bind_relu(nb::module_& m) {
    m.def("relu_group_patterns", &relu_group_patterns, nb::arg("layers"), nb::arg("n_threads"),
          "Group rows by the pattern of active units of float32 hidden-layer inputs (one matrix per layer): "
          "a dict of 'group' (per row, groups numbered by first appearance), 'first_row' and 'count'.");
}

}  // namespace
// ==== ReLU activation patterns (relu_patterns.h): end ====

// ==== the row split of every kernel (row_split.h), for the tests: begin ====
namespace {

// Writes each row's worker into out, as split_rows splits n rows over n_workers, the
// refused-th thread start (1 for the first thread started) failing as on a machine out of
// threads; 0 refuses none.
void split_rows_refusing_thread(const Out1D<int64_t>& out, int64_t n_workers, int64_t refused) {
    if (n_workers < 1) throw nb::value_error("n_workers must be at least 1");
    // The pointer is fetched up front so that the worker lambda captures plain memory and touches
    // no Python object while the GIL is released.
    int64_t* rows = out.data();
    const std::size_t n = out.shape(0);
    nb::gil_scoped_release release;
    kavrin::split_rows_started_by(
        n, static_cast<std::size_t>(n_workers),
        [rows](std::size_t worker, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) rows[i] = static_cast<int64_t>(worker);
        },
        [started = int64_t{0}, refused](auto task) mutable {
            // The counter lives in the mutable closure and is raised before the comparison, so the
            // first start is number 1 and refused = 0 never matches. Just one start fails: with
            // refused = 2 the first succeeds, the second throws, and any later one succeeds again.
            // The error is the one std::thread itself reports when the system cannot start a
            // thread.
            if (++started == refused)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(task));
        });
}

void bind_row_split(nb::module_& m) {
    // noconvert matters for the test, because the worker numbers have to arrive in the caller's
    // own int64 array and not in a converted copy.
    m.def("_split_rows_refusing_thread", &split_rows_refusing_thread, nb::arg("out").noconvert(),
          nb::arg("n_workers"), nb::arg("refused"),
          "Internal, for the tests of the row split: out[i] = the worker of row i over n_workers workers, the "
          "refused-th thread start failing as on a machine out of threads (0: none fails).");
}

}  // namespace
// ==== the row split of every kernel (row_split.h), for the tests: end ====

NB_MODULE(_native, m) {
    // The name given to NB_MODULE determines the init function Python looks up, so it must match
    // the file name of the extension. The bind calls use distinct Python names and do not depend
    // on each other's order; a new kernel family has to be added here to become visible.
    m.doc() = "Compiled kernels of kavrin.";
    bind_fanova(m);
    bind_standardize(m);
    bind_binning(m);
    bind_distances_and_kmedoids(m);
    bind_perturbation(m);
    bind_relu(m);
    bind_row_split(m);
}
