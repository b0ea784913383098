// The extension kavrin._native: thin bindings of the C++ kernels.
//
// Each kernel family keeps its bindings in one delimited block below. Arrays arrive as
// read-only C-contiguous views (outputs as writable views the caller allocated), shapes
// are checked here, and the GIL is released while a kernel runs.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string>

#include "distances.h"
#include "kmedoids.h"
#include "perturb.h"

namespace nb = nanobind;

namespace {

template <typename T>
using In2D = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <typename T>
using In1D = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <typename T>
using Out2D = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <typename T>
using Out1D = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// ---------------------------------------------------------------------------------------------
// Distances and k-medoids (residual clustering)
// ---------------------------------------------------------------------------------------------

template <typename Code>
void bind_leaf_hamming(nb::module_& m) {
    m.def(
        "leaf_hamming",
        [](In2D<Code> a, In2D<Code> b, Out2D<double> out, int n_threads) {
            if (a.shape(1) != b.shape(1)) {
                throw nb::value_error("a and b must have the same number of columns (one code per tree).");
            }
            if (out.shape(0) != a.shape(0) || out.shape(1) != b.shape(0)) {
                throw nb::value_error("out must have one row per row of a and one column per row of b.");
            }
            nb::gil_scoped_release unlocked;
            kavrin::leaf_hamming(a.data(), a.shape(0), b.data(), b.shape(0), a.shape(1), out.data(), n_threads);
        },
        nb::arg("a"), nb::arg("b"), nb::arg("out"), nb::arg("n_threads") = 0,
        "Fill out[i, j] with the share of columns in which rows a[i] and b[j] differ.");
}

void check_square(const In2D<double>& dist) {
    if (dist.shape(0) != dist.shape(1)) throw nb::value_error("dist must be a square distance matrix.");
}

void check_medoids(const In2D<double>& dist, const Out1D<std::int64_t>& medoids, bool given) {
    const std::size_t m = dist.shape(0), k = medoids.shape(0);
    if (k < 1 || k > m) {
        throw nb::value_error(("the number of medoids must lie between 1 and the number of points (" +
                               std::to_string(m) + ").").c_str());
    }
    if (!given) return;
    for (std::size_t p = 0; p < k; ++p) {
        const std::int64_t index = medoids.data()[p];
        if (index < 0 || static_cast<std::size_t>(index) >= m) throw nb::value_error("medoid index out of range.");
    }
}

void bind_distances_and_kmedoids(nb::module_& m) {
    bind_leaf_hamming<std::uint8_t>(m);
    bind_leaf_hamming<std::uint16_t>(m);
    bind_leaf_hamming<std::uint32_t>(m);

    m.def(
        "kmedoids_build",
        [](In2D<double> dist, Out1D<std::int64_t> medoids, int n_threads) {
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
            check_medoids(dist, medoids, true);
            nb::gil_scoped_release unlocked;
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
    if (out.shape(0) != x.shape(0) || out.shape(1) != x.shape(1)) throw nb::value_error("out must have the shape of x.");
    for (std::size_t j = 0; j < columns.shape(0); ++j) {
        const std::int64_t column = columns.data()[j];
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
            if (quantile.shape(0) != k || quantile.shape(1) != x.shape(0)) {
                throw nb::value_error("quantile needs one row per perturbed column and one column per row of x.");
            }
            if (offsets.shape(0) != k + 1 || offsets.data()[0] != 0 ||
                static_cast<std::size_t>(offsets.data()[k]) != sorted.shape(0)) {
                throw nb::value_error("offsets must run from 0 to the number of sorted values, one step per column.");
            }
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
            for (std::size_t j = 0; j < k; ++j) {
                const std::int64_t column = columns.data()[j];
                if (column < 0 || static_cast<std::size_t>(column) >= x.shape(1)) {
                    throw nb::value_error("column index out of range.");
                }
            }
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

NB_MODULE(_native, m) {
    m.doc() = "Compiled kernels of kavrin.";
    bind_distances_and_kmedoids(m);
    bind_perturbation(m);
}
