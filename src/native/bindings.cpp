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

namespace nb = nanobind;

namespace {

template <typename T>
using In2D = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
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

}  // namespace

NB_MODULE(_native, m) {
    m.doc() = "Compiled kernels of kavrin.";
    bind_distances_and_kmedoids(m);
}
