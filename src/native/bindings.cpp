// Python bindings of the kernels: the extension module kavrin._native.
//
// Each kernel family keeps its bindings in one delimited block below and registers them
// from NB_MODULE at the end of the file.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "fanova.h"

namespace nb = nanobind;

namespace {

template <class T>
using In1 = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using In2 = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Out1 = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using Out2 = nb::ndarray<nb::numpy, double, nb::ndim<2>>;

// A NumPy array that owns a vector moved into it.
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> to_numpy(std::vector<T>&& values) {
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), {owned->size()}, owner);
}

}  // namespace

// ==== functional-ANOVA effect engine (fanova.h): begin ====
namespace {

using kavrin::fanova::Leaves;
using kavrin::fanova::Rows;

Leaves leaves_of(const In1<int64_t>& offsets, const In1<int64_t>& feature, const In1<double>& lower,
                 const In1<double>& upper, const In1<double>& value) {
    const size_t n_leaves = value.shape(0);
    if (offsets.shape(0) != n_leaves + 1)
        throw nb::value_error("offsets must hold one entry more than the leaf values");
    const size_t n_conditions = feature.shape(0);
    if (lower.shape(0) != n_conditions || upper.shape(0) != n_conditions)
        throw nb::value_error("feature, lower and upper must have one entry per condition");
    if (offsets.data()[n_leaves] != static_cast<int64_t>(n_conditions))
        throw nb::value_error("the last offset must equal the number of conditions");
    return Leaves{offsets.data(), feature.data(), lower.data(), upper.data(), value.data(),
                  static_cast<int64_t>(n_leaves)};
}

Rows rows_of(const In2<double>& X) {
    return Rows{X.data(), static_cast<int64_t>(X.shape(0)), static_cast<int64_t>(X.shape(1))};
}

nb::dict fanova_build(const In1<int64_t>& offsets, const In1<int64_t>& feature, const In1<double>& lower,
                      const In1<double>& upper, const In1<double>& value, int64_t n_features, double intercept,
                      std::optional<In2<double>> sample, bool right_include, bool purify, double tolerance,
                      int64_t max_sweeps, int64_t max_cells) {
    Leaves leaves = leaves_of(offsets, feature, lower, upper, value);
    kavrin::fanova::BuildOptions options;
    options.right_include = right_include;
    options.purify = purify;
    options.tolerance = tolerance;
    options.max_sweeps = max_sweeps;
    options.max_cells = max_cells;
    Rows rows{nullptr, 0, 0};
    if (sample) rows = rows_of(*sample);
    kavrin::fanova::Effects effects;
    {
        nb::gil_scoped_release release;
        effects = kavrin::fanova::build(leaves, n_features, intercept, sample ? &rows : nullptr, options);
    }
    nb::dict out;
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
    out["n_decomposed_leaves"] = effects.n_decomposed_leaves;
    out["purification_sweeps"] = effects.purification_sweeps;
    out["purified"] = effects.purified;
    return out;
}

Out2 fanova_evaluate(const In2<double>& X, int64_t n_features, const In1<int64_t>& feature0,
                     const In1<int64_t>& feature1, const In1<int64_t>& axis_cut_ptr, const In1<int64_t>& table_ptr,
                     const In1<double>& tables, const In1<int64_t>& feature_cut_ptr, const In1<double>& feature_cuts,
                     const In1<int64_t>& axis_map_ptr, const In1<int32_t>& axis_maps, const In1<int64_t>& selected,
                     bool right_include, int n_threads) {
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
    for (int64_t s = 0; s < n_selected; ++s)
        if (selected.data()[s] < 0 || selected.data()[s] >= n_effects)
            throw nb::index_error("selected effect out of range");
    kavrin::fanova::EffectsView view{n_effects,          n_features,          feature0.data(),
                                     feature1.data(),    axis_cut_ptr.data(), table_ptr.data(),
                                     tables.data(),      feature_cut_ptr.data(), feature_cuts.data(),
                                     axis_map_ptr.data(), axis_maps.data()};
    const size_t n_rows = X.shape(0);
    // Left uninitialised, so that the worker threads touch their own rows first. (Huge
    // pages were tried: their first touch can stall on memory compaction on a busy machine.)
    double* values = new double[n_rows * static_cast<size_t>(n_selected) + 1];
    nb::capsule owner(values, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    Rows rows = rows_of(X);
    {
        nb::gil_scoped_release release;
        kavrin::fanova::evaluate(view, rows, selected.data(), n_selected, right_include, n_threads < 1 ? 1 : n_threads,
                                 values);
    }
    return Out2(values, {n_rows, static_cast<size_t>(n_selected)}, owner);
}

Out1 fanova_ensemble_output(const In1<int64_t>& offsets, const In1<int64_t>& feature, const In1<double>& lower,
                            const In1<double>& upper, const In1<double>& value, double intercept,
                            const In2<double>& X, bool right_include, int n_threads) {
    Leaves leaves = leaves_of(offsets, feature, lower, upper, value);
    std::vector<double> out(X.shape(0));
    Rows rows = rows_of(X);
    {
        nb::gil_scoped_release release;
        kavrin::fanova::ensemble_output(leaves, intercept, rows, right_include, n_threads < 1 ? 1 : n_threads,
                                        out.data());
    }
    return to_numpy(std::move(out));
}

void bind_fanova(nb::module_& m) {
    m.def("fanova_build", &fanova_build, nb::arg("offsets"), nb::arg("feature"), nb::arg("lower"), nb::arg("upper"),
          nb::arg("value"), nb::arg("n_features"), nb::arg("intercept"), nb::arg("sample").none(),
          nb::arg("right_include"), nb::arg("purify"), nb::arg("tolerance"), nb::arg("max_sweeps"),
          nb::arg("max_cells"),
          "Build the main effects and pairwise interactions of constant-leaf tree leaves.");
    m.def("fanova_evaluate", &fanova_evaluate, nb::arg("X"), nb::arg("n_features"), nb::arg("feature0"),
          nb::arg("feature1"), nb::arg("axis_cut_ptr"), nb::arg("table_ptr"), nb::arg("tables"),
          nb::arg("feature_cut_ptr"), nb::arg("feature_cuts"), nb::arg("axis_map_ptr"), nb::arg("axis_maps"),
          nb::arg("selected"), nb::arg("right_include"), nb::arg("n_threads"),
          "Evaluate the selected effects for every row of X (rows x selected).");
    m.def("fanova_ensemble_output", &fanova_ensemble_output, nb::arg("offsets"), nb::arg("feature"),
          nb::arg("lower"), nb::arg("upper"), nb::arg("value"), nb::arg("intercept"), nb::arg("X"),
          nb::arg("right_include"), nb::arg("n_threads"),
          "The ensemble's output for every row of X, summed straight from its leaves.");
}

}  // namespace
// ==== functional-ANOVA effect engine (fanova.h): end ====

NB_MODULE(_native, m) {
    m.doc() = "Compiled kernels of kavrin.";
    bind_fanova(m);
}
