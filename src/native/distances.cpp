#include "distances.h"

#include <algorithm>
#include <vector>

#include "row_split.h"

// The comparison loop is compiled once more for AVX2 and picked at load time where the
// processor has it; the portable build remains the fallback.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define KAVRIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KAVRIN_VECTOR_CLONES
#endif

namespace kavrin {
namespace {

// Rows of b are handled in groups of kLanes: the codes of one group are stored tree by
// tree next to each other ([group][tree][lane]), so that for one row of a the match counts
// of a whole group stay in registers while the trees stream past.
constexpr std::size_t kLanes = 64;
// Matches are counted in bytes, 255 trees at a time, which keeps the inner loop at one
// byte per lane; the byte counts are then added to the full counts.
constexpr std::size_t kByteTrees = 255;

template <typename Code>
std::vector<Code> lane_groups(const Code* b, std::size_t n_b, std::size_t n_codes) {
    const std::size_t groups = (n_b + kLanes - 1) / kLanes;
    // Lanes past the last row of b hold code 0; their counts are never written out.
    std::vector<Code> packed(groups * n_codes * kLanes, Code{0});
    for (std::size_t j = 0; j < n_b; ++j) {
        Code* lane = packed.data() + (j / kLanes) * n_codes * kLanes + (j % kLanes);
        const Code* codes = b + j * n_codes;
        for (std::size_t t = 0; t < n_codes; ++t) lane[t * kLanes] = codes[t];
    }
    return packed;
}

template <typename Code>
inline __attribute__((always_inline)) void hamming_rows(const Code* a, std::size_t a_begin, std::size_t a_end,
                                                        const Code* packed, std::size_t n_b, std::size_t n_codes,
                                                        double* out) {
    const std::size_t groups = (n_b + kLanes - 1) / kLanes;
    const double divisor = static_cast<double>(n_codes);
    // The row's codes, each repeated across the lanes, so that the inner loop compares two
    // loaded vectors instead of broadcasting a code on every step.
    std::vector<Code> spread(n_codes * kLanes);
    for (std::size_t i = a_begin; i < a_end; ++i) {
        const Code* row = a + i * n_codes;
        for (std::size_t t = 0; t < n_codes; ++t) std::fill_n(spread.data() + t * kLanes, kLanes, row[t]);
        double* target = out + i * n_b;
        for (std::size_t g = 0; g < groups; ++g) {
            const Code* group = packed + g * n_codes * kLanes;
            std::uint32_t matches[kLanes] = {};
            for (std::size_t t0 = 0; t0 < n_codes; t0 += kByteTrees) {
                const std::size_t t1 = std::min(n_codes, t0 + kByteTrees);
                std::uint8_t byte_matches[kLanes] = {};
                for (std::size_t t = t0; t < t1; ++t) {
                    const Code* lanes = group + t * kLanes;
                    const Code* codes = spread.data() + t * kLanes;
                    for (std::size_t l = 0; l < kLanes; ++l) {
                        byte_matches[l] = static_cast<std::uint8_t>(byte_matches[l] + (lanes[l] == codes[l]));
                    }
                }
                for (std::size_t l = 0; l < kLanes; ++l) matches[l] += byte_matches[l];
            }
            const std::size_t width = std::min(kLanes, n_b - g * kLanes);
            double* cell = target + g * kLanes;
            // A division, not a product with 1 / n, so that a distance equals mismatches / n exactly.
            for (std::size_t l = 0; l < width; ++l) {
                cell[l] = n_codes > 0 ? static_cast<double>(n_codes - matches[l]) / divisor : 0.0;
            }
        }
    }
}

KAVRIN_VECTOR_CLONES void rows_u8(const std::uint8_t* a, std::size_t begin, std::size_t end,
                                  const std::uint8_t* packed, std::size_t n_b, std::size_t n_codes, double* out) {
    hamming_rows(a, begin, end, packed, n_b, n_codes, out);
}

KAVRIN_VECTOR_CLONES void rows_u16(const std::uint16_t* a, std::size_t begin, std::size_t end,
                                   const std::uint16_t* packed, std::size_t n_b, std::size_t n_codes, double* out) {
    hamming_rows(a, begin, end, packed, n_b, n_codes, out);
}

KAVRIN_VECTOR_CLONES void rows_u32(const std::uint32_t* a, std::size_t begin, std::size_t end,
                                   const std::uint32_t* packed, std::size_t n_b, std::size_t n_codes, double* out) {
    hamming_rows(a, begin, end, packed, n_b, n_codes, out);
}

template <typename Code, typename Rows>
void hamming(const Code* a, std::size_t n_a, const Code* b, std::size_t n_b, std::size_t n_codes, double* out,
             int n_threads, Rows rows) {
    if (n_a == 0 || n_b == 0) return;
    const std::vector<Code> packed = lane_groups(b, n_b, n_codes);
    split_rows(n_a, worker_count(n_threads, n_a), [&](std::size_t, std::size_t begin, std::size_t end) {
        rows(a, begin, end, packed.data(), n_b, n_codes, out);
    });
}

}  // namespace

void leaf_hamming(const std::uint8_t* a, std::size_t n_a, const std::uint8_t* b, std::size_t n_b,
                  std::size_t n_codes, double* out, int n_threads) {
    hamming(a, n_a, b, n_b, n_codes, out, n_threads, rows_u8);
}

void leaf_hamming(const std::uint16_t* a, std::size_t n_a, const std::uint16_t* b, std::size_t n_b,
                  std::size_t n_codes, double* out, int n_threads) {
    hamming(a, n_a, b, n_b, n_codes, out, n_threads, rows_u16);
}

void leaf_hamming(const std::uint32_t* a, std::size_t n_a, const std::uint32_t* b, std::size_t n_b,
                  std::size_t n_codes, double* out, int n_threads) {
    hamming(a, n_a, b, n_b, n_codes, out, n_threads, rows_u32);
}

}  // namespace kavrin
