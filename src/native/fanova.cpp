// Functional-ANOVA effect engine: counting marginal shares, building, purifying and evaluating effect tables.
#include "fanova.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "row_split.h"

namespace kavrin {
namespace fanova {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Halfway between FLT_MAX and 2^128: magnitudes from here on round to infinity in float32.
constexpr double kFloatOverflow = 3.4028235677973366e38;

// The value a model that compares float32 numbers sees for x, NaN for a missing value:
// NaN itself, or the model's number for missing as the model sees it (`missing`; NaN
// when the model has none, which no value equals). The model compares in float32, so a
// value that rounds to its number for missing is missing too.
inline double seen(double x, double missing) {
    if (std::isnan(x)) return x;
    double value;
    if (x >= kFloatOverflow)
        value = kInf;
    else if (x <= -kFloatOverflow)
        value = -kInf;
    else
        value = static_cast<double>(static_cast<float>(x));
    return value == missing ? kNaN : value;
}

// The model's number for missing as the model sees it (NaN when it has none).
inline double seen_missing(double missing_value) { return seen(missing_value, kNaN); }

// The cells of a block of values on a grid of sorted cuts: for each value, the number of
// cuts below it (intervals holding their upper end) or at most it (intervals holding their
// lower end); the missing cell, n_cuts + 1, for a missing value. The binary searches of
// all values advance step by step together: every row takes the same number of steps,
// and independent searches keep the processor busy where one search would wait on each load.
template <bool RightInclude>
inline void locate_block(const double* cuts, int64_t n_cuts, const double* values, int64_t rows, int64_t* cells) {
    if (n_cuts == 0) {
        for (int64_t r = 0; r < rows; ++r) cells[r] = std::isnan(values[r]) ? 1 : 0;
        return;
    }
    for (int64_t r = 0; r < rows; ++r) cells[r] = 0;
    for (int64_t n = n_cuts; n > 1;) {
        const int64_t half = n / 2;
        for (int64_t r = 0; r < rows; ++r) {
            const double cut = cuts[cells[r] + half - 1];
            cells[r] += (RightInclude ? cut < values[r] : cut <= values[r]) ? half : 0;
        }
        n -= half;
    }
    for (int64_t r = 0; r < rows; ++r) {
        const double cut = cuts[cells[r]];
        cells[r] += (RightInclude ? cut < values[r] : cut <= values[r]) ? 1 : 0;
        if (std::isnan(values[r])) cells[r] = n_cuts + 1;
    }
}

// The first cell after a bound: an interval (lower, upper) covers the cells
// [bound_cell(lower), bound_cell(upper)) of a grid that holds its finite bounds.
inline int64_t bound_cell(const double* cuts, int64_t n_cuts, double bound) {
    if (bound == -kInf) return 0;
    if (bound == kInf) return n_cuts + 1;
    return static_cast<int64_t>(std::lower_bound(cuts, cuts + n_cuts, bound) - cuts) + 1;
}

inline int64_t bound_cell(const std::vector<double>& cuts, double bound) {
    return bound_cell(cuts.data(), static_cast<int64_t>(cuts.size()), bound);
}

void add_finite(std::vector<double>& into, double a, double b) {
    if (std::isfinite(a)) into.push_back(a);
    if (std::isfinite(b)) into.push_back(b);
}

void sort_unique(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A box's part on one feature (main) or two (pair): an interval per feature and whether
// the box holds the feature's missing cell.
struct MainPart {
    int64_t f;
    double lo, up;
    bool miss;
    double v;
};

struct PairPart {
    int64_t f, g;  // f < g
    double flo, fup, glo, gup;
    bool fmiss, gmiss;
    double v;
};

// An effect while it is being built: cuts per axis and its table. An axis has its ordered
// cells (one more than its cuts) and then the missing cell.
struct Table {
    int64_t f = -1, g = -1;
    std::vector<double> cuts0, cuts1;
    std::vector<double> values;  // (cuts0 + 2) x (cuts1 + 2), row-major; (cuts0 + 2) x 1 for a main effect
    int64_t stride() const { return g < 0 ? 1 : static_cast<int64_t>(cuts1.size()) + 2; }
};

// Whether condition c of the leaves holds its feature's missing cell.
inline bool holds_missing(const Leaves& leaves, int64_t c) {
    return leaves.missing != nullptr && leaves.missing[c] != 0;
}

// Map from the cells of a fine grid to the cells of a coarser grid whose cuts it holds.
std::vector<int64_t> cell_map(const std::vector<double>& fine, const std::vector<double>& coarse) {
    std::vector<int64_t> map(fine.size() + 1);
    map[0] = 0;
    for (size_t u = 1; u <= fine.size(); ++u) {
        map[u] = static_cast<int64_t>(std::upper_bound(coarse.begin(), coarse.end(), fine[u - 1]) - coarse.begin());
    }
    return map;
}

// One feature's marginal counts (a view into Marginals) and what the engine reads of them.
struct Marginal {
    const double* cuts = nullptr;
    int64_t n_cuts = 0;
    std::vector<double> prefix;  // prefix[c] = rows in the ordered cells before c; prefix[n_cuts + 1] = all of them
    double missing = 0.0;        // rows missing the feature
    double total() const { return prefix.back() + missing; }
    // Share of the rows in the ordered cells [first, stop) of this grid.
    double share(int64_t first, int64_t stop) const {
        return total() > 0.0 && stop > first ? (prefix[stop] - prefix[first]) / total() : 0.0;
    }
    double missing_share() const { return total() > 0.0 ? missing / total() : 0.0; }
    bool holds(double bound) const {
        return !std::isfinite(bound) || std::binary_search(cuts, cuts + n_cuts, bound);
    }
    // Shares of the ordered cells of a coarser grid whose cuts this one holds.
    std::vector<double> shares_on(const std::vector<double>& coarse) const {
        std::vector<double> out(coarse.size() + 1, 0.0);
        if (total() <= 0.0) return out;
        const std::vector<double> fine(cuts, cuts + n_cuts);
        const std::vector<int64_t> map = cell_map(fine, coarse);
        for (size_t u = 0; u < map.size(); ++u) out[map[u]] += (prefix[u + 1] - prefix[u]) / total();
        return out;
    }
};

// With `routed` false (a model that routes no missing value) the rows missing a feature
// count towards no share of it.
std::vector<Marginal> read_marginals(const Marginals& m, bool routed) {
    std::vector<Marginal> out(static_cast<size_t>(m.n_features));
    for (int64_t f = 0; f < m.n_features; ++f) {
        Marginal& g = out[f];
        g.cuts = m.cuts + m.cut_ptr[f];
        g.n_cuts = m.cut_ptr[f + 1] - m.cut_ptr[f];
        if (g.n_cuts < 0) throw std::invalid_argument("the marginal counts' cut pointers must not decrease");
        for (int64_t c = 1; c < g.n_cuts; ++c)
            if (!(g.cuts[c - 1] < g.cuts[c]))
                throw std::invalid_argument("the marginal counts' cuts of feature " + std::to_string(f) +
                                            " must increase");
        const int64_t* counts = m.counts + m.cut_ptr[f] + f;
        g.prefix.assign(static_cast<size_t>(g.n_cuts) + 2, 0.0);
        for (int64_t c = 0; c <= g.n_cuts; ++c) {
            if (counts[c] < 0) throw std::invalid_argument("the marginal counts must not be negative");
            g.prefix[c + 1] = g.prefix[c] + static_cast<double>(counts[c]);
        }
        if (m.missing != nullptr) {
            if (m.missing[f] < 0) throw std::invalid_argument("the marginal counts must not be negative");
            if (routed) g.missing = static_cast<double>(m.missing[f]);
        }
    }
    return out;
}

inline bool inside(double v, double lo, double up, bool right_include) {
    return right_include ? (lo < v && v <= up) : (lo <= v && v < up);
}

void check_leaves(const Leaves& leaves, int64_t n_features) {
    if (n_features < 0) throw std::invalid_argument("n_features must not be negative");
    if (leaves.n_leaves > 0 && leaves.offsets[0] != 0)
        throw std::invalid_argument("leaf offsets must start at 0");
    for (int64_t l = 0; l < leaves.n_leaves; ++l) {
        if (leaves.offsets[l + 1] < leaves.offsets[l])
            throw std::invalid_argument("leaf offsets must not decrease");
        if (std::isnan(leaves.value[l]))
            throw std::invalid_argument("leaf " + std::to_string(l) + " has a missing value");
        for (int64_t c = leaves.offsets[l]; c < leaves.offsets[l + 1]; ++c) {
            int64_t f = leaves.feature[c];
            if (f < 0 || f >= n_features)
                throw std::invalid_argument("leaf " + std::to_string(l) + " splits on feature " + std::to_string(f) +
                                            ", outside the model's " + std::to_string(n_features) + " features");
            if (std::isnan(leaves.lower[c]) || std::isnan(leaves.upper[c]))
                throw std::invalid_argument("leaf " + std::to_string(l) + " has a missing bound on feature " +
                                            std::to_string(f) + " (categorical splits are not supported)");
            for (int64_t d = leaves.offsets[l]; d < c; ++d) {
                if (leaves.feature[d] == f)
                    throw std::invalid_argument("leaf " + std::to_string(l) + " bounds feature " + std::to_string(f) +
                                                " twice");
            }
        }
    }
}

// Sum over leaves of v_l 1[x in B_l] for one row of seen values: a missing value (NaN)
// lies in the boxes that hold its feature's missing cell, in none when the leaves carry no
// route for missing values.
double leaf_sum(const Leaves& leaves, const double* row, bool right_include) {
    double total = 0.0;
    for (int64_t l = 0; l < leaves.n_leaves; ++l) {
        bool in = true;
        for (int64_t c = leaves.offsets[l]; c < leaves.offsets[l + 1] && in; ++c) {
            const double x = row[leaves.feature[c]];
            in = std::isnan(x) ? holds_missing(leaves, c) : inside(x, leaves.lower[c], leaves.upper[c], right_include);
        }
        if (in) total += leaves.value[l];
    }
    return total;
}

// Which features the leaves test.
std::vector<char> tested_features(const Leaves& leaves, int64_t n_features) {
    std::vector<char> tested(static_cast<size_t>(n_features), 0);
    for (int64_t c = 0; c < leaves.offsets[leaves.n_leaves]; ++c) tested[leaves.feature[c]] = 1;
    return tested;
}

bool complete(const double* row, const std::vector<char>& tested) {
    for (size_t f = 0; f < tested.size(); ++f)
        if (tested[f] && std::isnan(row[f])) return false;
    return true;
}

double variance(const std::vector<double>& x) {
    if (x.empty()) return kNaN;
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    return ss / static_cast<double>(x.size());
}

// Rows over plain threads, a worker for every 256 rows at most.
template <class Body>
void parallel_rows(int64_t n_rows, int n_threads, Body body) {
    const auto n = static_cast<std::size_t>(n_rows);
    kavrin::split_rows(n, kavrin::worker_count(n_threads, n, 256), [&](std::size_t, std::size_t begin, std::size_t end) {
        body(static_cast<int64_t>(begin), static_cast<int64_t>(end));
    });
}

// Turns the main and pair contributions into tables by difference arrays: the ordered cells
// of an axis by a difference array over them, its missing cell by the sum of the parts that
// hold it.
void build_tables(std::vector<MainPart>& mains, std::vector<PairPart>& pairs, int64_t max_cells,
                  std::vector<Table>& main_tables, std::vector<Table>& pair_tables) {
    std::stable_sort(mains.begin(), mains.end(), [](const MainPart& a, const MainPart& b) { return a.f < b.f; });
    std::stable_sort(pairs.begin(), pairs.end(), [](const PairPart& a, const PairPart& b) {
        return a.f != b.f ? a.f < b.f : a.g < b.g;
    });
    int64_t cells = 0;
    for (size_t start = 0; start < mains.size();) {
        size_t stop = start;
        Table t;
        t.f = mains[start].f;
        while (stop < mains.size() && mains[stop].f == t.f) {
            add_finite(t.cuts0, mains[stop].lo, mains[stop].up);
            ++stop;
        }
        sort_unique(t.cuts0);
        int64_t n = static_cast<int64_t>(t.cuts0.size()) + 1;  // ordered cells
        cells += n + 1;
        if (cells > max_cells) throw std::invalid_argument("the effect tables would need more than the allowed cells");
        std::vector<double> diff(static_cast<size_t>(n + 1), 0.0);
        double on_missing = 0.0;
        for (size_t i = start; i < stop; ++i) {
            if (mains[i].miss) on_missing += mains[i].v;
            int64_t a = bound_cell(t.cuts0, mains[i].lo), b = bound_cell(t.cuts0, mains[i].up);
            if (b <= a) continue;
            diff[a] += mains[i].v;
            diff[b] -= mains[i].v;
        }
        t.values.assign(static_cast<size_t>(n + 1), 0.0);
        double running = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            running += diff[i];
            t.values[i] = running;
        }
        t.values[n] = on_missing;
        main_tables.push_back(std::move(t));
        start = stop;
    }
    for (size_t start = 0; start < pairs.size();) {
        size_t stop = start;
        Table t;
        t.f = pairs[start].f;
        t.g = pairs[start].g;
        while (stop < pairs.size() && pairs[stop].f == t.f && pairs[stop].g == t.g) {
            add_finite(t.cuts0, pairs[stop].flo, pairs[stop].fup);
            add_finite(t.cuts1, pairs[stop].glo, pairs[stop].gup);
            ++stop;
        }
        sort_unique(t.cuts0);
        sort_unique(t.cuts1);
        // n0 x n1 ordered cells, then the missing row (first feature missing) and column.
        int64_t n0 = static_cast<int64_t>(t.cuts0.size()) + 1, n1 = static_cast<int64_t>(t.cuts1.size()) + 1;
        cells += (n0 + 1) * (n1 + 1);
        if (cells > max_cells) throw std::invalid_argument("the effect tables would need more than the allowed cells");
        int64_t w = n1 + 1;
        std::vector<double> diff(static_cast<size_t>((n0 + 1) * w), 0.0);
        std::vector<double> on_missing_column(static_cast<size_t>(n0 + 1), 0.0);  // along the first axis
        std::vector<double> on_missing_row(static_cast<size_t>(n1 + 1), 0.0);     // along the second axis
        double on_both_missing = 0.0;
        for (size_t i = start; i < stop; ++i) {
            const PairPart& p = pairs[i];
            int64_t a0 = bound_cell(t.cuts0, p.flo), b0 = bound_cell(t.cuts0, p.fup);
            int64_t a1 = bound_cell(t.cuts1, p.glo), b1 = bound_cell(t.cuts1, p.gup);
            const bool rows = b0 > a0, columns = b1 > a1;
            if (p.fmiss && p.gmiss) on_both_missing += p.v;
            if (p.gmiss && rows) {
                on_missing_column[a0] += p.v;
                on_missing_column[b0] -= p.v;
            }
            if (p.fmiss && columns) {
                on_missing_row[a1] += p.v;
                on_missing_row[b1] -= p.v;
            }
            if (!rows || !columns) continue;
            diff[a0 * w + a1] += p.v;
            diff[b0 * w + a1] -= p.v;
            diff[a0 * w + b1] -= p.v;
            diff[b0 * w + b1] += p.v;
        }
        // Prefix sums along each axis turn the corner marks into boxes.
        for (int64_t i = 0; i <= n0; ++i)
            for (int64_t j = 1; j <= n1; ++j) diff[i * w + j] += diff[i * w + j - 1];
        for (int64_t i = 1; i <= n0; ++i)
            for (int64_t j = 0; j <= n1; ++j) diff[i * w + j] += diff[(i - 1) * w + j];
        const int64_t stride = n1 + 1;
        t.values.assign(static_cast<size_t>((n0 + 1) * stride), 0.0);
        for (int64_t i = 0; i < n0; ++i)
            for (int64_t j = 0; j < n1; ++j) t.values[i * stride + j] = diff[i * w + j];
        double running = 0.0;
        for (int64_t i = 0; i < n0; ++i) {
            running += on_missing_column[i];
            t.values[i * stride + n1] = running;
        }
        running = 0.0;
        for (int64_t j = 0; j < n1; ++j) {
            running += on_missing_row[j];
            t.values[n0 * stride + j] = running;
        }
        t.values[n0 * stride + n1] = on_both_missing;
        pair_tables.push_back(std::move(t));
        start = stop;
    }
}

// Moves a pair table's weighted row means into the main effect of its first feature and
// then its weighted column means into that of its second (on their finer grids), the
// weights being each feature's marginal shares on the table's axes, the missing cells'
// shares (w0_missing, w1_missing) with them. The missing row and column have means too,
// which go to the main effects' missing cells. Under such a product measure one sweep
// leaves every row and column with zero mean; a further sweep runs only while rounding
// leaves a mean above the threshold. A missing cell of share 0 adds nothing to any mean:
// on rows that miss no value the ordered cells come out as if it were not there. Returns
// the number of sweeps.
int64_t purify_pair(Table& pair, const std::vector<int64_t>& map0, const std::vector<int64_t>& map1,
                    const std::vector<double>& w0, double w0_missing, const std::vector<double>& w1,
                    double w1_missing, std::vector<double>& main0, std::vector<double>& main1, double tolerance,
                    int64_t max_sweeps) {
    // n0 x n1 ordered cells; row n0 and column n1 are the missing ones.
    const int64_t n0 = static_cast<int64_t>(pair.cuts0.size()) + 1, n1 = static_cast<int64_t>(pair.cuts1.size()) + 1;
    const int64_t stride = pair.stride();
    std::vector<double>& t = pair.values;
    double lo = kInf, hi = -kInf, largest = 0.0;
    for (double v : t) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        largest = std::max(largest, std::fabs(v));
    }
    const double scale = hi - lo > 0.0 ? hi - lo : largest;
    double total0 = 0.0, total1 = 0.0;
    for (double w : w0) total0 += w;
    for (double w : w1) total1 += w;
    total0 += w0_missing;
    total1 += w1_missing;
    // A feature without a value in the rows gives no measure to take means under.
    if (scale == 0.0 || total0 <= 0.0 || total1 <= 0.0) return 0;
    const double threshold = tolerance * scale;
    std::vector<double> means0(static_cast<size_t>(n0 + 1)), means1(static_cast<size_t>(n1 + 1));
    auto row_means = [&]() {
        double worst = 0.0;
        for (int64_t i = 0; i <= n0; ++i) {
            const double* row = t.data() + i * stride;
            double s = 0.0;
            for (int64_t j = 0; j < n1; ++j) s += w1[j] * row[j];
            if (w1_missing > 0.0) s += w1_missing * row[n1];
            means0[i] = s / total1;
            worst = std::max(worst, std::fabs(means0[i]));
        }
        return worst;
    };
    auto column_means = [&]() {
        double worst = 0.0;
        std::fill(means1.begin(), means1.end(), 0.0);
        for (int64_t i = 0; i < n0; ++i)
            for (int64_t j = 0; j <= n1; ++j) means1[j] += w0[i] * t[i * stride + j];
        if (w0_missing > 0.0)
            for (int64_t j = 0; j <= n1; ++j) means1[j] += w0_missing * t[n0 * stride + j];
        for (double& m : means1) {
            m /= total0;
            worst = std::max(worst, std::fabs(m));
        }
        return worst;
    };
    int64_t sweeps = 0;
    for (;;) {
        ++sweeps;
        row_means();
        for (int64_t i = 0; i <= n0; ++i)
            for (int64_t j = 0; j <= n1; ++j) t[i * stride + j] -= means0[i];
        for (size_t u = 0; u < map0.size(); ++u) main0[u] += means0[map0[u]];
        main0.back() += means0[n0];
        column_means();
        for (int64_t i = 0; i <= n0; ++i)
            for (int64_t j = 0; j <= n1; ++j) t[i * stride + j] -= means1[j];
        for (size_t u = 0; u < map1.size(); ++u) main1[u] += means1[map1[u]];
        main1.back() += means1[n1];
        if (std::max(row_means(), column_means()) <= threshold) return sweeps;
        if (sweeps == max_sweeps)
            throw std::runtime_error("purification of the interaction of features " + std::to_string(pair.f) +
                                     " and " + std::to_string(pair.g) + " did not reach the tolerance in " +
                                     std::to_string(max_sweeps) + " sweeps; use a larger tolerance");
    }
}

// Union grids per feature and the maps from them (their missing cell included) to every
// axis, for evaluation.
void index_effects(Effects& e) {
    const int64_t n_effects = static_cast<int64_t>(e.feature0.size());
    std::vector<std::vector<double>> grids(static_cast<size_t>(e.n_features));
    for (int64_t k = 0; k < n_effects; ++k) {
        for (int a = 0; a < 2; ++a) {
            int64_t f = a == 0 ? e.feature0[k] : e.feature1[k];
            if (f < 0) continue;
            auto& g = grids[f];
            g.insert(g.end(), e.cuts.begin() + e.axis_cut_ptr[2 * k + a], e.cuts.begin() + e.axis_cut_ptr[2 * k + a + 1]);
        }
    }
    e.feature_cut_ptr.assign(static_cast<size_t>(e.n_features) + 1, 0);
    e.feature_cuts.clear();
    for (int64_t f = 0; f < e.n_features; ++f) {
        sort_unique(grids[f]);
        e.feature_cuts.insert(e.feature_cuts.end(), grids[f].begin(), grids[f].end());
        e.feature_cut_ptr[f + 1] = static_cast<int64_t>(e.feature_cuts.size());
    }
    e.axis_map_ptr.assign(1, 0);
    e.axis_maps.clear();
    for (int64_t k = 0; k < n_effects; ++k) {
        for (int a = 0; a < 2; ++a) {
            int64_t f = a == 0 ? e.feature0[k] : e.feature1[k];
            if (f >= 0) {
                std::vector<double> own(e.cuts.begin() + e.axis_cut_ptr[2 * k + a],
                                        e.cuts.begin() + e.axis_cut_ptr[2 * k + a + 1]);
                for (int64_t cell : cell_map(grids[f], own)) e.axis_maps.push_back(static_cast<int32_t>(cell));
                // The union grid's missing cell is the axis's own.
                e.axis_maps.push_back(static_cast<int32_t>(own.size() + 1));
            }
            e.axis_map_ptr.push_back(static_cast<int64_t>(e.axis_maps.size()));
        }
    }
}

}  // namespace

EffectsView view_of(const Effects& e) {
    return EffectsView{static_cast<int64_t>(e.feature0.size()),
                       e.n_features,
                       e.feature0.data(),
                       e.feature1.data(),
                       e.axis_cut_ptr.data(),
                       e.table_ptr.data(),
                       e.tables.data(),
                       e.feature_cut_ptr.data(),
                       e.feature_cuts.data(),
                       e.axis_map_ptr.data(),
                       e.axis_maps.data()};
}

Effects build(const Leaves& leaves, int64_t n_features, double base_intercept, const Marginals* marginals,
              const Rows* sample, const BuildOptions& options) {
    check_leaves(leaves, n_features);
    const bool right = options.right_include;
    // Leaves without routes for missing values give the effects no missing cell.
    const bool routed = leaves.missing != nullptr;
    const double sentinel = seen_missing(options.missing_value);
    Effects out;
    out.n_features = n_features;
    out.intercept = base_intercept;

    bool has_deep = false;
    for (int64_t l = 0; l < leaves.n_leaves; ++l)
        if (leaves.offsets[l + 1] - leaves.offsets[l] >= 3) has_deep = true;
    if ((has_deep || options.purify) && marginals == nullptr)
        throw std::invalid_argument(has_deep ? "leaves on three or more features are decomposed under the features' "
                                               "marginal shares, and none were given"
                                             : "purification needs the features' marginal shares, and none were given");
    const bool have_sample = sample != nullptr && sample->n_rows > 0;
    if (has_deep && !have_sample)
        throw std::invalid_argument("the share of the output explained needs a sample of rows, and none was given");
    if (have_sample && sample->n_cols != n_features)
        throw std::invalid_argument("the sample has " + std::to_string(sample->n_cols) + " columns, the model " +
                                    std::to_string(n_features) + " features");
    std::vector<Marginal> shares;
    if (marginals != nullptr) {
        if (marginals->n_features != n_features)
            throw std::invalid_argument("the marginal shares are of " + std::to_string(marginals->n_features) +
                                        " features, the model has " + std::to_string(n_features));
        shares = read_marginals(*marginals, routed);
        for (int64_t c = 0; c < leaves.offsets[leaves.n_leaves]; ++c) {
            const Marginal& m = shares[leaves.feature[c]];
            if (!m.holds(leaves.lower[c]) || !m.holds(leaves.upper[c]))
                throw std::invalid_argument("the marginal shares of feature " + std::to_string(leaves.feature[c]) +
                                            " were counted on other cut points than the model's: count them for "
                                            "this model");
        }
    }

    std::vector<MainPart> mains;
    std::vector<PairPart> pairs;
    std::vector<double> p, prefix, suffix;
    for (int64_t l = 0; l < leaves.n_leaves; ++l) {
        const int64_t c0 = leaves.offsets[l], s = leaves.offsets[l + 1] - c0;
        const double v = leaves.value[l];
        if (s == 0) {
            out.intercept += v;
        } else if (s == 1) {
            mains.push_back({leaves.feature[c0], leaves.lower[c0], leaves.upper[c0], holds_missing(leaves, c0), v});
        } else if (s == 2) {
            int64_t a = c0, b = c0 + 1;
            if (leaves.feature[a] > leaves.feature[b]) std::swap(a, b);
            pairs.push_back({leaves.feature[a], leaves.feature[b], leaves.lower[a], leaves.upper[a], leaves.lower[b],
                             leaves.upper[b], holds_missing(leaves, a), holds_missing(leaves, b), v});
        } else {
            // 1[x in B] = prod_j (p_j + h_j(x_j)), h_j = 1[x_j in I_j] - p_j; the terms on at
            // most two features, written back on indicators: a pair (j, k) gets the box
            // with weight prod_{t != j,k} p_t, a feature j its interval with weight
            // (2 - s) prod_{t != j} p_t, the intercept prod_t p_t (1 - s + s(s-1)/2). p_j
            // counts the missing cell's share when the box holds it.
            ++out.n_decomposed_leaves;
            p.resize(static_cast<size_t>(s));
            for (int64_t t = 0; t < s; ++t) {
                const Marginal& m = shares[leaves.feature[c0 + t]];
                p[t] = m.share(bound_cell(m.cuts, m.n_cuts, leaves.lower[c0 + t]),
                               bound_cell(m.cuts, m.n_cuts, leaves.upper[c0 + t]));
                if (holds_missing(leaves, c0 + t)) p[t] += m.missing_share();
            }
            prefix.assign(static_cast<size_t>(s) + 1, 1.0);
            suffix.assign(static_cast<size_t>(s) + 1, 1.0);
            for (int64_t t = 0; t < s; ++t) prefix[t + 1] = prefix[t] * p[t];
            for (int64_t t = s - 1; t >= 0; --t) suffix[t] = suffix[t + 1] * p[t];
            const double ds = static_cast<double>(s);
            out.intercept += v * prefix[s] * (1.0 - ds + ds * (ds - 1.0) / 2.0);
            for (int64_t i = 0; i < s; ++i) {
                const int64_t ci = c0 + i;
                mains.push_back({leaves.feature[ci], leaves.lower[ci], leaves.upper[ci], holds_missing(leaves, ci),
                                 v * (2.0 - ds) * prefix[i] * suffix[i + 1]});
                double middle = 1.0;
                for (int64_t j = i + 1; j < s; ++j) {
                    const int64_t cj = c0 + j;
                    double w = v * prefix[i] * middle * suffix[j + 1];
                    middle *= p[j];
                    int64_t a = ci, b = cj;
                    if (leaves.feature[a] > leaves.feature[b]) std::swap(a, b);
                    pairs.push_back({leaves.feature[a], leaves.feature[b], leaves.lower[a], leaves.upper[a],
                                     leaves.lower[b], leaves.upper[b], holds_missing(leaves, a),
                                     holds_missing(leaves, b), w});
                }
            }
        }
    }

    std::vector<Table> main_tables, pair_tables;
    build_tables(mains, pairs, options.max_cells, main_tables, pair_tables);

    if (options.purify) {
        // Every feature of an interaction gets a main effect on the union of the cuts of
        // all effects on it, so that interactions can hand their means over.
        std::vector<std::vector<double>> grids(static_cast<size_t>(n_features));
        std::vector<char> used(static_cast<size_t>(n_features), 0);
        for (const auto& t : main_tables) {
            used[t.f] = 1;
            grids[t.f].insert(grids[t.f].end(), t.cuts0.begin(), t.cuts0.end());
        }
        for (const auto& t : pair_tables) {
            used[t.f] = used[t.g] = 1;
            grids[t.f].insert(grids[t.f].end(), t.cuts0.begin(), t.cuts0.end());
            grids[t.g].insert(grids[t.g].end(), t.cuts1.begin(), t.cuts1.end());
        }
        std::vector<int64_t> main_of(static_cast<size_t>(n_features), -1);
        for (size_t k = 0; k < main_tables.size(); ++k) main_of[main_tables[k].f] = static_cast<int64_t>(k);
        std::vector<Table> refined;
        std::vector<int64_t> refined_of(static_cast<size_t>(n_features), -1);
        int64_t cells = 0;
        for (const auto& t : pair_tables) cells += static_cast<int64_t>(t.values.size());
        for (int64_t f = 0; f < n_features; ++f) {
            if (!used[f]) continue;
            sort_unique(grids[f]);
            cells += static_cast<int64_t>(grids[f].size()) + 2;
            if (cells > options.max_cells)
                throw std::invalid_argument("the effect tables would need more than the allowed cells");
            Table t;
            t.f = f;
            t.cuts0 = grids[f];
            t.values.assign(grids[f].size() + 2, 0.0);
            if (main_of[f] >= 0) {
                const Table& old = main_tables[main_of[f]];
                auto map = cell_map(t.cuts0, old.cuts0);
                for (size_t u = 0; u < map.size(); ++u) t.values[u] = old.values[map[u]];
                t.values.back() = old.values.back();
            }
            refined_of[f] = static_cast<int64_t>(refined.size());
            refined.push_back(std::move(t));
        }
        main_tables = std::move(refined);

        // Each feature's shares on its main effect's grid, which holds the cuts of every
        // interaction on it: an interaction's shares on its own axes follow by the cell maps.
        // The missing cell's share is the feature's on every grid.
        std::vector<std::vector<double>> weights(main_tables.size());
        std::vector<double> missing_weights(main_tables.size());
        for (size_t k = 0; k < main_tables.size(); ++k) {
            weights[k] = shares[main_tables[k].f].shares_on(main_tables[k].cuts0);
            missing_weights[k] = shares[main_tables[k].f].missing_share();
        }
        for (auto& t : pair_tables) {
            const int64_t k0 = refined_of[t.f], k1 = refined_of[t.g];
            Table& m0 = main_tables[k0];
            Table& m1 = main_tables[k1];
            auto map0 = cell_map(m0.cuts0, t.cuts0), map1 = cell_map(m1.cuts0, t.cuts1);
            std::vector<double> w0(t.cuts0.size() + 1, 0.0), w1(t.cuts1.size() + 1, 0.0);
            for (size_t u = 0; u < map0.size(); ++u) w0[map0[u]] += weights[k0][u];
            for (size_t u = 0; u < map1.size(); ++u) w1[map1[u]] += weights[k1][u];
            int64_t sweeps = purify_pair(t, map0, map1, w0, missing_weights[k0], w1, missing_weights[k1], m0.values,
                                         m1.values, options.tolerance, options.max_sweeps);
            out.purification_sweeps = std::max(out.purification_sweeps, sweeps);
        }
        for (size_t k = 0; k < main_tables.size(); ++k) {
            Table& t = main_tables[k];
            double total = 0.0, weight = 0.0;
            for (size_t u = 0; u < weights[k].size(); ++u) {
                total += weights[k][u] * t.values[u];
                weight += weights[k][u];
            }
            if (missing_weights[k] > 0.0) {
                total += missing_weights[k] * t.values.back();
                weight += missing_weights[k];
            }
            if (weight > 0.0) {
                double mean = total / weight;
                for (double& v : t.values) v -= mean;
                out.intercept += mean;
            }
        }
        out.purified = true;
    }
    if (!routed) {
        // No route: a missing value has no cell to read.
        for (auto* group : {&main_tables, &pair_tables}) {
            for (auto& t : *group) {
                const int64_t n0 = static_cast<int64_t>(t.cuts0.size()) + 1, stride = t.stride();
                for (int64_t j = 0; j < stride; ++j) t.values[n0 * stride + j] = kNaN;
                if (t.g >= 0)
                    for (int64_t i = 0; i < n0; ++i) t.values[i * stride + stride - 1] = kNaN;
            }
        }
    }

    for (const auto* group : {&main_tables, &pair_tables}) {
        for (const auto& t : *group) {
            out.feature0.push_back(t.f);
            out.feature1.push_back(t.g);
            out.cuts.insert(out.cuts.end(), t.cuts0.begin(), t.cuts0.end());
            out.axis_cut_ptr.push_back(static_cast<int64_t>(out.cuts.size()));
            out.cuts.insert(out.cuts.end(), t.cuts1.begin(), t.cuts1.end());
            out.axis_cut_ptr.push_back(static_cast<int64_t>(out.cuts.size()));
            out.tables.insert(out.tables.end(), t.values.begin(), t.values.end());
            out.table_ptr.push_back(static_cast<int64_t>(out.tables.size()));
        }
    }
    index_effects(out);

    if (out.n_decomposed_leaves > 0) {
        // Share of the output's variance over the sample that the kept effects explain, over
        // every row of it, those with missing values included; only a model that routes no
        // missing value leaves out the rows missing a value of a feature it splits on.
        const std::vector<char> tested = tested_features(leaves, n_features);
        const EffectsView view = view_of(out);
        std::vector<int64_t> all(static_cast<size_t>(view.n_effects));
        for (int64_t k = 0; k < view.n_effects; ++k) all[k] = k;
        std::vector<double> kept(static_cast<size_t>(sample->n_rows * view.n_effects));
        evaluate(view, *sample, all.data(), view.n_effects, right, options.missing_value, 1, kept.data());
        std::vector<double> output, left_out, row(static_cast<size_t>(n_features));
        for (int64_t i = 0; i < sample->n_rows; ++i) {
            for (int64_t f = 0; f < n_features; ++f) row[f] = seen(sample->data[i * n_features + f], sentinel);
            if (!routed && !complete(row.data(), tested)) continue;
            double f_value = leaf_sum(leaves, row.data(), right), g_value = 0.0;
            for (int64_t k = 0; k < view.n_effects; ++k) g_value += kept[i * view.n_effects + k];
            output.push_back(f_value);
            left_out.push_back(f_value - g_value);
        }
        double total = variance(output), rest = variance(left_out);
        out.explained_share_rows = static_cast<int64_t>(output.size());
        if (output.empty())
            out.explained_share = kNaN;
        else if (total > 0.0)
            out.explained_share = 1.0 - rest / total;
        else
            out.explained_share = rest <= 0.0 ? 1.0 : kNaN;
    }
    return out;
}

namespace {

template <bool RightInclude>
void evaluate_rows(const EffectsView& e, const Rows& X, const int64_t* selected, int64_t n_selected, double sentinel,
                   int n_threads, double* out) {
    // What one selected effect reads, gathered so that the row loop follows no pointers
    // through the effect arrays.
    struct Slot {
        int64_t f0, f1, stride;
        const int32_t* map0;
        const int32_t* map1;
        const double* table;
    };
    std::vector<Slot> slots(static_cast<size_t>(n_selected));
    std::vector<int64_t> used;
    std::vector<char> mark(static_cast<size_t>(e.n_features), 0);
    for (int64_t s = 0; s < n_selected; ++s) {
        const int64_t k = selected[s];
        Slot& slot = slots[s];
        slot.f0 = e.feature0[k];
        slot.f1 = e.feature1[k];
        slot.stride = e.axis_cut_ptr[2 * k + 2] - e.axis_cut_ptr[2 * k + 1] + 2;
        slot.map0 = e.axis_maps + e.axis_map_ptr[2 * k];
        slot.map1 = e.axis_maps + e.axis_map_ptr[2 * k + 1];
        slot.table = e.tables + e.table_ptr[k];
        for (int64_t f : {slot.f0, slot.f1})
            if (f >= 0 && !mark[f]) {
                mark[f] = 1;
                used.push_back(f);
            }
    }
    const int64_t p = X.n_cols;
    // Rows go in blocks: each effect is evaluated for the whole block while its maps and
    // table stay in the first-level cache, into a block of results that stays in the
    // second level and is copied out once complete.
    constexpr int64_t kBlock = 32;
    parallel_rows(X.n_rows, n_threads, [&](int64_t begin, int64_t end) {
        std::vector<int64_t> cells(static_cast<size_t>(e.n_features * kBlock), 0);  // [feature][row]
        std::vector<double> results(static_cast<size_t>(kBlock * n_selected));       // [row][effect]
        double values[kBlock];
        for (int64_t first = begin; first < end; first += kBlock) {
            const int64_t rows = std::min(kBlock, end - first);
            for (int64_t f : used) {
                const double* cuts = e.feature_cuts + e.feature_cut_ptr[f];
                const int64_t n_cuts = e.feature_cut_ptr[f + 1] - e.feature_cut_ptr[f];
                int64_t* column = cells.data() + f * kBlock;
                for (int64_t r = 0; r < rows; ++r) values[r] = seen(X.data[(first + r) * p + f], sentinel);
                locate_block<RightInclude>(cuts, n_cuts, values, rows, column);
            }
            for (int64_t s = 0; s < n_selected; ++s) {
                const Slot& slot = slots[s];
                const int64_t* first_cells = cells.data() + slot.f0 * kBlock;
                double* o = results.data() + s;
                if (slot.f1 < 0) {
                    for (int64_t r = 0; r < rows; ++r) o[r * n_selected] = slot.table[slot.map0[first_cells[r]]];
                } else {
                    const int64_t* second_cells = cells.data() + slot.f1 * kBlock;
                    for (int64_t r = 0; r < rows; ++r) {
                        const int64_t cell = slot.map0[first_cells[r]] * slot.stride + slot.map1[second_cells[r]];
                        o[r * n_selected] = slot.table[cell];
                    }
                }
            }
            // With no effect selected the block is empty and results.data() may be null.
            if (n_selected > 0)
                std::memcpy(out + first * n_selected, results.data(),
                            static_cast<size_t>(rows * n_selected) * sizeof(double));
        }
    });
}

}  // namespace

void count_marginals(const int64_t* cut_ptr, const double* cuts, const StridedRows& X, bool right_include,
                     double missing_value, int n_threads, int64_t* counts, int64_t* missing) {
    const int64_t n_features = X.n_cols;
    const double sentinel = seen_missing(missing_value);
    // Each worker counts feature f's n_f + 2 cells (the missing one last) from cut_ptr[f] + 2f.
    const int64_t n_cells = cut_ptr[n_features] + 2 * n_features;
    std::fill(counts, counts + cut_ptr[n_features] + n_features, int64_t(0));
    std::fill(missing, missing + n_features, int64_t(0));
    const auto n = static_cast<std::size_t>(X.n_rows);
    // A worker is worth its start and its own counts only for a good many rows.
    const std::size_t n_workers = kavrin::worker_count(n_threads, n, 16384);
    std::vector<std::vector<int64_t>> own(n_workers);
    constexpr int64_t kBlock = 64;
    kavrin::split_rows(n, n_workers, [&](std::size_t worker, std::size_t begin, std::size_t end) {
        std::vector<int64_t>& mine = own[worker];
        mine.assign(static_cast<size_t>(n_cells), 0);
        double values[kBlock];
        int64_t cells[kBlock];
        // Rows go in blocks, every feature of a block in turn: a block's values stay in the
        // cache whether the matrix is stored by rows or by columns.
        for (auto first = static_cast<int64_t>(begin); first < static_cast<int64_t>(end); first += kBlock) {
            const int64_t rows = std::min(kBlock, static_cast<int64_t>(end) - first);
            for (int64_t f = 0; f < n_features; ++f) {
                const double* column = X.data + f * X.col_step + first * X.row_step;
                for (int64_t r = 0; r < rows; ++r) values[r] = seen(column[r * X.row_step], sentinel);
                const int64_t n_cuts = cut_ptr[f + 1] - cut_ptr[f];
                if (right_include)
                    locate_block<true>(cuts + cut_ptr[f], n_cuts, values, rows, cells);
                else
                    locate_block<false>(cuts + cut_ptr[f], n_cuts, values, rows, cells);
                int64_t* feature_counts = mine.data() + cut_ptr[f] + 2 * f;
                for (int64_t r = 0; r < rows; ++r) ++feature_counts[cells[r]];
            }
        }
    });
    for (const auto& mine : own) {
        for (int64_t f = 0; f < n_features; ++f) {
            const int64_t n_cuts = cut_ptr[f + 1] - cut_ptr[f];
            const int64_t* feature_counts = mine.data() + cut_ptr[f] + 2 * f;
            for (int64_t c = 0; c <= n_cuts; ++c) counts[cut_ptr[f] + f + c] += feature_counts[c];
            missing[f] += feature_counts[n_cuts + 1];
        }
    }
}

void evaluate(const EffectsView& e, const Rows& X, const int64_t* selected, int64_t n_selected, bool right_include,
              double missing_value, int n_threads, double* out) {
    const double sentinel = seen_missing(missing_value);
    if (right_include)
        evaluate_rows<true>(e, X, selected, n_selected, sentinel, n_threads, out);
    else
        evaluate_rows<false>(e, X, selected, n_selected, sentinel, n_threads, out);
}

void ensemble_output(const Leaves& leaves, double intercept, const Rows& X, bool right_include, double missing_value,
                     int n_threads, double* out) {
    check_leaves(leaves, X.n_cols);
    const std::vector<char> tested = tested_features(leaves, X.n_cols);
    const bool routed = leaves.missing != nullptr;
    const double sentinel = seen_missing(missing_value);
    parallel_rows(X.n_rows, n_threads, [&](int64_t begin, int64_t end) {
        std::vector<double> row(static_cast<size_t>(X.n_cols));
        for (int64_t i = begin; i < end; ++i) {
            for (int64_t f = 0; f < X.n_cols; ++f) row[f] = seen(X.data[i * X.n_cols + f], sentinel);
            out[i] = routed || complete(row.data(), tested) ? intercept + leaf_sum(leaves, row.data(), right_include)
                                                            : kNaN;
        }
    });
}

}  // namespace fanova
}  // namespace kavrin
