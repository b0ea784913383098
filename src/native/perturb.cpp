#include "perturb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "row_split.h"

namespace kavrin {
namespace {

constexpr std::size_t kLookupBatch = 256;

std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// SplitMix64 stream of one row, started from the seed and the row's index.
class RowStream {
public:
    RowStream(std::uint64_t seed, std::uint64_t row) : state_(mix64(seed ^ mix64(row + 0x9E3779B97F4A7C15ULL))) {}

    std::uint64_t next() { return mix64(state_ += 0x9E3779B97F4A7C15ULL); }

    std::uint32_t next32() {
        if (has_half_) {
            has_half_ = false;
            return half_;
        }
        const std::uint64_t bits = next();
        half_ = static_cast<std::uint32_t>(bits >> 32);
        has_half_ = true;
        return static_cast<std::uint32_t>(bits);
    }

    // Uniform on (0, 1): never 0, so that its logarithm is finite.
    double open_uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
    // Uniform on [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

private:
    std::uint64_t state_;
    std::uint32_t half_ = 0;
    bool has_half_ = false;
};

// Tables of the 128-layer ziggurat for the standard normal (Marsaglia and Tsang, 2000).
struct Ziggurat {
    std::uint32_t kn[128];
    double wn[128];
    double fn[128];

    Ziggurat() {
        const double m1 = 2147483648.0;
        const double vn = 9.91256303526217e-3;
        double dn = 3.442619855899, tn = dn;
        const double q = vn / std::exp(-0.5 * dn * dn);
        kn[0] = static_cast<std::uint32_t>((dn / q) * m1);
        kn[1] = 0;
        wn[0] = q / m1;
        wn[127] = dn / m1;
        fn[0] = 1.0;
        fn[127] = std::exp(-0.5 * dn * dn);
        for (int i = 126; i >= 1; --i) {
            dn = std::sqrt(-2.0 * std::log(vn / dn + std::exp(-0.5 * dn * dn)));
            kn[i + 1] = static_cast<std::uint32_t>((dn / tn) * m1);
            tn = dn;
            fn[i] = std::exp(-0.5 * dn * dn);
            wn[i] = dn / m1;
        }
    }

    double normal(RowStream& stream) const {
        constexpr double r = 3.442620;
        std::int32_t hz = static_cast<std::int32_t>(stream.next32());
        std::uint32_t iz = static_cast<std::uint32_t>(hz) & 127u;
        for (;;) {
            const std::int64_t magnitude = hz < 0 ? -static_cast<std::int64_t>(hz) : hz;
            if (magnitude < static_cast<std::int64_t>(kn[iz])) return hz * wn[iz];
            const double x = hz * wn[iz];
            if (iz == 0) {
                // The tail beyond r.
                double tail, y;
                do {
                    tail = -std::log(stream.open_uniform()) / r;
                    y = -std::log(stream.open_uniform());
                } while (y + y < tail * tail);
                return hz > 0 ? r + tail : -r - tail;
            }
            if (fn[iz] + stream.uniform() * (fn[iz - 1] - fn[iz]) < std::exp(-0.5 * x * x)) return x;
            hz = static_cast<std::int32_t>(stream.next32());
            iz = static_cast<std::uint32_t>(hz) & 127u;
        }
    }
};

// An unsigned key of a double (not NaN) that orders like the value: positive values get the
// sign bit set, negative ones have every bit flipped. The key maps back to the exact value.
std::uint64_t key_of_value(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

double value_of_key(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) ? key & ~(std::uint64_t{1} << 63) : ~key;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Sorts (value, row) pairs by value: a least-significant-digit radix sort on the values' keys,
// a byte at a time, skipping the bytes every key shares. Linear in the pairs, so a column of
// 100k values sorts several times faster than by comparisons. Buffers are kept between columns.
class RadixSorter {
public:
    struct Pair {
        std::uint64_t key;
        std::size_t row;
    };

    void clear() { pairs_.clear(); }
    void add(double value, std::size_t row) { pairs_.push_back({key_of_value(value), row}); }
    std::size_t size() const { return pairs_.size(); }
    const Pair* pairs() const { return pairs_.data(); }

    void sort() {
        const std::size_t count = pairs_.size();
        if (count < 2) return;
        // One byte per pass keeps the 256 places being written to within the first-level cache.
        constexpr int passes = 8;
        constexpr std::size_t buckets = 256;
        counts_.assign(passes * buckets, 0);
        for (const Pair& pair : pairs_) {
            for (int pass = 0; pass < passes; ++pass) ++counts_[pass * buckets + ((pair.key >> (8 * pass)) & 255)];
        }
        spare_.resize(count);
        for (int pass = 0; pass < passes; ++pass) {
            std::size_t* count_of = counts_.data() + pass * buckets;
            const int shift = 8 * pass;
            // A byte all keys share leaves the order as it is.
            if (count_of[(pairs_[0].key >> shift) & 255] == count) continue;
            std::size_t start = 0;
            for (std::size_t b = 0; b < buckets; ++b) {
                const std::size_t here = count_of[b];
                count_of[b] = start;
                start += here;
            }
            for (const Pair& pair : pairs_) spare_[count_of[(pair.key >> shift) & 255]++] = pair;
            pairs_.swap(spare_);
        }
    }

private:
    std::vector<Pair> pairs_, spare_;
    std::vector<std::size_t> counts_;
};

}  // namespace

void perturb_normal(const double* x, std::size_t n, std::size_t p, const std::int64_t* columns, std::size_t k,
                    const double* scale, std::uint64_t seed, double* out, int n_threads) {
    const Ziggurat ziggurat;
    split_rows(n, worker_count(n_threads, n), [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double* row = x + i * p;
            double* target = out + i * p;
            if (target != row) std::memcpy(target, row, p * sizeof(double));
            RowStream stream(seed, i);
            for (std::size_t j = 0; j < k; ++j) {
                target[columns[j]] += scale[j] * ziggurat.normal(stream);
            }
        }
    });
}

void perturb_quantile(const double* x, std::size_t n, std::size_t p, const std::int64_t* columns, std::size_t k,
                      const double* quantile, const double* sorted, const std::int64_t* offsets, double noise,
                      std::uint64_t seed, double* out, int n_threads) {
    split_rows(n, worker_count(n_threads, n), [&](std::size_t, std::size_t begin, std::size_t end) {
        const std::size_t rows = end - begin;
        // Column by column, so that one column's sorted values stay in cache while the rows
        // look them up; the moved values are gathered per column (NaN: keep the original)
        // and written into the rows in one pass afterwards.
        // Every entry is written below: no need to fill it first.
        const std::unique_ptr<double[]> moved(new double[k * rows]);
        std::int64_t lowers[kLookupBatch];
        double fractions[kLookupBatch];
        for (std::size_t j = 0; j < k; ++j) {
            double* target = moved.get() + j * rows;
            const std::size_t count = static_cast<std::size_t>(offsets[j + 1] - offsets[j]);
            if (count < 2) {
                std::fill(target, target + rows, std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            const double* values = sorted + offsets[j];
            const double* column_quantile = quantile + j * n;
            // Each cell draws its own shift from the seed and its position.
            const std::uint64_t column_key = mix64(seed ^ mix64(j + 0x9E3779B97F4A7C15ULL));
            const double last = static_cast<double>(count - 1);
            const std::int64_t last_lower = static_cast<std::int64_t>(count) - 2;
            // The sorted values are looked up at random places: a batch of rows computes its
            // places (and asks the cache for them) before reading any, so that the lookups
            // overlap instead of each waiting for the memory in turn.
            for (std::size_t first = begin; first < end; first += kLookupBatch) {
                const std::size_t stop = std::min(end, first + kLookupBatch);
                for (std::size_t i = first; i < stop; ++i) {
                    const double u = column_quantile[i];
                    const bool present = u == u;  // false for a missing value
                    // 53 random bits, converted through a signed integer (the fast conversion).
                    const std::int64_t bits =
                        static_cast<std::int64_t>(mix64(column_key + i * 0x9E3779B97F4A7C15ULL) >> 11);
                    const double shift = noise * (2.0 * (static_cast<double>(bits) * 0x1.0p-53) - 1.0);
                    double position = (present ? u : 0.0) + shift;
                    position = (position < 0.0 ? 0.0 : (position > 1.0 ? 1.0 : position)) * last;
                    std::int64_t lower = static_cast<std::int64_t>(position);
                    lower = lower > last_lower ? last_lower : lower;
                    __builtin_prefetch(values + lower);
                    lowers[i - first] = lower;
                    // A missing value's NaN fraction makes its moved value NaN: keep the original.
                    fractions[i - first] =
                        present ? position - static_cast<double>(lower) : std::numeric_limits<double>::quiet_NaN();
                }
                for (std::size_t i = first; i < stop; ++i) {
                    const std::int64_t lower = lowers[i - first];
                    target[i - begin] = values[lower] + fractions[i - first] * (values[lower + 1] - values[lower]);
                }
            }
        }
        for (std::size_t i = begin; i < end; ++i) {
            double* row = out + i * p;
            if (out != x) std::memcpy(row, x + i * p, p * sizeof(double));
            for (std::size_t j = 0; j < k; ++j) {
                const double value = moved[j * rows + (i - begin)];
                if (value == value) row[columns[j]] = value;
            }
        }
    });
}

void column_quantiles(const double* x, std::size_t n, std::size_t p, const std::int64_t* columns, std::size_t k,
                      const std::int64_t* offsets, double* sorted, double* quantile, int n_threads) {
    split_rows(k, worker_count(n_threads, k), [&](std::size_t, std::size_t begin, std::size_t end) {
        RadixSorter sorter;
        for (std::size_t j = begin; j < end; ++j) {
            const std::size_t column = static_cast<std::size_t>(columns[j]);
            double* ranks = quantile + j * n;
            sorter.clear();
            for (std::size_t i = 0; i < n; ++i) {
                const double value = x[i * p + column];
                if (std::isnan(value)) {
                    ranks[i] = std::numeric_limits<double>::quiet_NaN();
                } else {
                    sorter.add(value, i);
                }
            }
            const std::size_t count = sorter.size();
            if (static_cast<std::int64_t>(count) != offsets[j + 1] - offsets[j]) {
                throw std::invalid_argument("offsets do not match the number of non-missing values of a column.");
            }
            sorter.sort();
            double* values = sorted + offsets[j];
            const RadixSorter::Pair* pairs = sorter.pairs();
            for (std::size_t r = 0; r < count; ++r) values[r] = value_of_key(pairs[r].key);
            for (std::size_t first = 0; first < count;) {
                std::size_t after = first + 1;
                // -0.0 and 0.0 sort next to each other and tie here.
                while (after < count && values[after] == values[first]) ++after;
                // Mid rank of the tie group, as (first + last) / 2, scaled to [0, 1].
                const double mid = static_cast<double>(first + after - 1) / 2.0;
                const double value = count > 1 ? mid / static_cast<double>(count - 1) : 0.0;
                for (std::size_t r = first; r < after; ++r) ranks[pairs[r].row] = value;
                first = after;
            }
        }
    });
}

}  // namespace kavrin
