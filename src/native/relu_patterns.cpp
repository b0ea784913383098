/*
 * Turns each row's positive ReLU inputs into a bit key and gives rows with equal keys the same
 * group number. Keys and hashes are built in parallel, with each row owning its words and its hash
 * slot. Grouping then runs on the calling thread in row order, since group numbers follow first
 * appearance. It uses an open-addressing table that stores group numbers and finds a group's key
 * through its first row.
 */
#include "relu_patterns.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "row_split.h"

namespace kavrin {
namespace relu {

namespace {

uint64_t mix(uint64_t h) {
    // The finaliser of splitmix64: every input bit reaches every output bit.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h;
}

// Sets the bits of the units of one layer's row whose value is above zero, starting at bit
// `bit` of `key`. A NaN compares false: inactive.
void pack_row(const float* values, int64_t n_units, int64_t bit, uint64_t* key) {
    // Bits are ORed in, so the key's words must be zero beforehand.
    int64_t unit = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps();
    for (; unit + 4 <= n_units; unit += 4, bit += 4) {
        const uint64_t bits = static_cast<uint64_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(values + unit), zero)));
        const int64_t offset = bit & 63;
        key[bit >> 6] |= bits << offset;
        // Four bits starting above offset 60 straddle two words: at offset 62, two go into this
        // word and two into the next. The test also avoids an undefined shift by 64 at offset 0.
        if (offset > 60) key[(bit >> 6) + 1] |= bits >> (64 - offset);
    }
#endif
    for (; unit < n_units; ++unit, ++bit)
        key[bit >> 6] |= static_cast<uint64_t>(values[unit] > 0.0f) << (bit & 63);
}


}  // namespace

Groups group_patterns(const std::vector<Layer>& layers, int64_t n_rows, int n_threads) {
    int64_t n_units = 0;
    for (const Layer& layer : layers) n_units += layer.n_units;
    // Rounds up, so 130 units take 3 words. The minimum of one word gives rows without units a key
    // as well, and they all share one group.
    const int64_t n_words = std::max<int64_t>(1, (n_units + 63) / 64);
    std::vector<uint64_t> keys(static_cast<size_t>(n_rows * n_words), 0);
    std::vector<uint64_t> hashes(static_cast<size_t>(n_rows));

    const auto n = static_cast<std::size_t>(n_rows);
    kavrin::split_rows(n, kavrin::worker_count(n_threads, n, 4096), [&](std::size_t, std::size_t begin_at,
                                                                        std::size_t end_at) {
        const auto begin = static_cast<int64_t>(begin_at), end = static_cast<int64_t>(end_at);
        for (int64_t row = begin; row < end; ++row) {
            uint64_t* key = keys.data() + row * n_words;
            int64_t bit = 0;
            for (const Layer& layer : layers) {
                pack_row(layer.values + row * layer.n_units, layer.n_units, bit, key);
                // Layers follow one another without padding: after a layer of 3 units the next
                // starts at bit 3.
                bit += layer.n_units;
            }
            uint64_t h = 0x9e3779b97f4a7c15ULL;
            for (int64_t word = 0; word < n_words; ++word) h = mix(h ^ key[word]);
            hashes[static_cast<size_t>(row)] = h;
        }
    });

    Groups groups;
    groups.group.resize(static_cast<size_t>(n_rows));
    size_t capacity = 16;
    while (capacity < static_cast<size_t>(2 * n_rows)) capacity <<= 1;
    // Capacity is a power of two, so the mask acts as a modulo. It is at least twice the rows (100
    // rows give 256 slots), so probing is sure to reach an empty slot.
    const size_t mask = capacity - 1;
    std::vector<int64_t> table(capacity, -1);  // slot -> group
    const size_t key_bytes = static_cast<size_t>(n_words) * sizeof(uint64_t);
    for (int64_t row = 0; row < n_rows; ++row) {
        const uint64_t* key = keys.data() + row * n_words;
        size_t slot = hashes[static_cast<size_t>(row)] & mask;
        while (true) {
            const int64_t found = table[slot];
            // Entries are not removed, so an empty slot on the probe path proves the pattern is
            // new.
            if (found < 0) {
                const int64_t id = static_cast<int64_t>(groups.first_row.size());
                table[slot] = id;
                groups.first_row.push_back(row);
                groups.count.push_back(1);
                groups.group[static_cast<size_t>(row)] = id;
                break;
            }
            const int64_t first = groups.first_row[static_cast<size_t>(found)];
            // The hash comparison is a cheap filter; the byte comparison decides, so colliding
            // patterns stay in separate groups.
            if (hashes[static_cast<size_t>(first)] == hashes[static_cast<size_t>(row)] &&
                std::memcmp(keys.data() + first * n_words, key, key_bytes) == 0) {
                ++groups.count[static_cast<size_t>(found)];
                groups.group[static_cast<size_t>(row)] = found;
                break;
            }
            slot = (slot + 1) & mask;
        }
    }
    return groups;
}

}  // namespace relu
}  // namespace kavrin
