// Distances between rows of small integer codes (the leaves a forest sends each row to).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavrin {

// Hamming distance between every row of `a` and every row of `b`: the share of the
// `n_codes` columns (one per tree) in which the two rows hold different codes.
//
//   a    : n_a x n_codes, row-major
//   b    : n_b x n_codes, row-major
//   out  : n_a x n_b, row-major; out[i * n_b + j] = mismatches(a_i, b_j) / n_codes
//
// With n_codes == 0 every distance is 0. `n_threads` <= 0 uses every hardware thread.
// Extra memory: n_b * n_codes codes plus one counter row per thread.
void leaf_hamming(const std::uint8_t* a, std::size_t n_a, const std::uint8_t* b, std::size_t n_b,
                  std::size_t n_codes, double* out, int n_threads);
void leaf_hamming(const std::uint16_t* a, std::size_t n_a, const std::uint16_t* b, std::size_t n_b,
                  std::size_t n_codes, double* out, int n_threads);
void leaf_hamming(const std::uint32_t* a, std::size_t n_a, const std::uint32_t* b, std::size_t n_b,
                  std::size_t n_codes, double* out, int n_threads);

}  // namespace kavrin
