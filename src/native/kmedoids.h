// k-medoids clustering on a precomputed, symmetric distance matrix.
//
// Every function takes the m x m matrix `dist` row-major, with dist[i * m + j] the distance
// between points i and j (symmetric, so a row holds the distances from one point to all).
// Medoids are point indices; a point's cluster is its nearest medoid, ties going to the
// medoid listed first. `n_threads` <= 0 uses every hardware thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrin {

// BUILD initialisation: the point with the smallest distance sum first, then k - 1 times
// the point that lowers the total distance to the nearest medoid most (ties: lowest index).
// Writes k indices to `medoids`. Requires 1 <= k <= m.
void kmedoids_build(const double* dist, std::size_t m, std::size_t k, std::int64_t* medoids, int n_threads);

// PAM swap phase with the FastPAM1 evaluation of all k swaps of one candidate in one pass:
// repeats the single swap (medoid, non-medoid) that lowers the total cost most until no swap
// lowers it (by more than a relative 1e-12) or `max_iter` swaps were made. `medoids` holds
// the k starting medoids and receives the result. Returns the number of swaps made.
std::size_t kmedoids_pam(const double* dist, std::size_t m, std::size_t k, std::int64_t* medoids,
                         std::size_t max_iter, int n_threads);

// Alternating (Voronoi iteration) updates: assign every point to its nearest medoid, then
// move each medoid to the member with the smallest distance sum to its cluster (keeping
// the medoid on ties), until nothing moves or `max_iter` rounds ran. Returns the rounds run.
std::size_t kmedoids_alternate(const double* dist, std::size_t m, std::size_t k, std::int64_t* medoids,
                               std::size_t max_iter, int n_threads);

}  // namespace kavrin
