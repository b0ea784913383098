/*
 * Picks k points as cluster centres from a distance matrix: one function makes a greedy start, and
 * two others improve a given list of centres in place. Both refiners rest on Assignment, which
 * rescans the medoid list and stores, per point, the nearest medoid's list position and the two
 * smallest distances. Work is split into index ranges whose workers write to separate slots, and
 * the calling thread merges the results and alone changes the medoid list. The refiners read their
 * starting medoids, so the list must hold k valid indices before they run.
 */
#include "kmedoids.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "row_split.h"

namespace kavrin {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Nearest and second-nearest medoid of every point, by position in the medoid list.
struct Assignment {
    std::vector<std::int64_t> nearest;
    std::vector<double> first;
    std::vector<double> second;

    explicit Assignment(std::size_t m) : nearest(m), first(m), second(m) {}

    // Rebuilds the three arrays from scratch and returns the sum of nearest distances. Workers
    // touch disjoint ranges of points, so they need no locking. The total is added up per worker
    // first, so its last digits can vary with the worker count.
    double assign(const double* dist, std::size_t m, const std::int64_t* medoids, std::size_t k,
                  std::size_t workers) {
        std::vector<double> partial(workers, 0.0);
        split_rows(m, workers, [&](std::size_t worker, std::size_t begin, std::size_t end) {
            std::fill(first.begin() + begin, first.begin() + end, kInf);
            std::fill(second.begin() + begin, second.begin() + end, kInf);
            std::fill(nearest.begin() + begin, nearest.begin() + end, std::int64_t{-1});
            for (std::size_t p = 0; p < k; ++p) {
                const double* row = dist + static_cast<std::size_t>(medoids[p]) * m;
                for (std::size_t o = begin; o < end; ++o) {
                    const double d = row[o];
                    // The second test accepts the first medoid whatever its distance, even an
                    // infinite one that fails the comparison. With k at least 1, no -1 is left in
                    // nearest, which callers use as an array index.
                    if (d < first[o] || nearest[o] < 0) {
                        // The old nearest must move down before it is overwritten. Distances 5, 3,
                        // 4 give first/second 5/inf, then 3/5, then 3/4.
                        second[o] = first[o];
                        first[o] = d;
                        nearest[o] = static_cast<std::int64_t>(p);
                    } else if (d < second[o]) {
                        second[o] = d;
                    }
                }
            }
            double sum = 0.0;
            for (std::size_t o = begin; o < end; ++o) sum += first[o];
            partial[worker] = sum;
        });
        double cost = 0.0;
        for (double value : partial) cost += value;
        return cost;
    }
};

// The infinite default marks "no swap found": any finite change beats it, and a slice made up of
// medoids alone hands it back untouched.
struct Swap {
    double change = kInf;
    std::size_t candidate = 0;
    std::size_t position = 0;
};

}  // namespace

void kmedoids_build(const double* dist, std::size_t m, std::size_t k, std::int64_t* medoids, int n_threads) {
    // The per-worker result arrays are sized with this count, so the same value must go to
    // split_rows.
    const std::size_t workers = worker_count(n_threads, m);
    std::vector<double> sums(m);
    split_rows(m, workers, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            const double* row = dist + c * m;
            double sum = 0.0;
            for (std::size_t o = 0; o < m; ++o) sum += row[o];
            sums[c] = sum;
        }
    });
    const std::size_t first = static_cast<std::size_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    medoids[0] = static_cast<std::int64_t>(first);
    std::vector<char> is_medoid(m, 0);
    is_medoid[first] = 1;
    // Distance from each point to its closest medoid so far, starting as the first medoid's row;
    // later gains are measured against it.
    std::vector<double> nearest(dist + first * m, dist + first * m + m);
    std::vector<double> best_gain(workers);
    std::vector<std::size_t> best_point(workers);
    for (std::size_t step = 1; step < k; ++step) {
        std::fill(best_gain.begin(), best_gain.end(), -1.0);
        split_rows(m, workers, [&](std::size_t worker, std::size_t begin, std::size_t end) {
            // Gains are sums of terms clipped at zero, so starting from -1 lets a candidate with
            // zero gain win. Duplicate points can therefore still fill up the k medoids.
            double top = -1.0;
            std::size_t top_point = m;
            for (std::size_t c = begin; c < end; ++c) {
                if (is_medoid[c]) continue;
                const double* row = dist + c * m;
                double gain = 0.0;
                for (std::size_t o = 0; o < m; ++o) gain += std::max(nearest[o] - row[o], 0.0);
                if (gain > top) {
                    top = gain;
                    top_point = c;
                }
            }
            best_gain[worker] = top;
            best_point[worker] = top_point;
        });
        double top = -1.0;
        std::size_t chosen = m;
        // Workers hold ascending slices, so a strict comparison keeps the lowest index on ties.
        for (std::size_t worker = 0; worker < workers; ++worker) {
            if (best_point[worker] < m && best_gain[worker] > top) {
                top = best_gain[worker];
                chosen = best_point[worker];
            }
        }
        medoids[step] = static_cast<std::int64_t>(chosen);
        is_medoid[chosen] = 1;
        const double* row = dist + chosen * m;
        for (std::size_t o = 0; o < m; ++o) nearest[o] = std::min(nearest[o], row[o]);
    }
}

// Each pass scores the possible swaps against the current assignment, applies the best one and
// reassigns the points. Scoring a candidate costs one scan of its row plus a loop over the k
// medoids, instead of one scan per medoid.
std::size_t kmedoids_pam(const double* dist, std::size_t m, std::size_t k, std::int64_t* medoids,
                         std::size_t max_iter, int n_threads) {
    const std::size_t workers = worker_count(n_threads, m);
    Assignment state(m);
    double cost = state.assign(dist, m, medoids, k, workers);
    std::vector<char> is_medoid(m, 0);
    for (std::size_t p = 0; p < k; ++p) is_medoid[static_cast<std::size_t>(medoids[p])] = 1;
    std::vector<Swap> best(workers);
    std::size_t swaps = 0;
    while (swaps < max_iter) {
        split_rows(m, workers, [&](std::size_t worker, std::size_t begin, std::size_t end) {
            Swap top;
            std::vector<double> removal(k);
            const std::int64_t* nearest = state.nearest.data();
            const double* first = state.first.data();
            const double* second = state.second.data();
            for (std::size_t c = begin; c < end; ++c) {
                if (is_medoid[c]) continue;
                const double* row = dist + c * m;
                // Change of the total cost when c replaces medoid p: a part shared by every p
                // (points that c pulls closer) plus what the points of p itself lose.
                double shared = 0.0;
                std::fill(removal.begin(), removal.end(), 0.0);
                for (std::size_t o = 0; o < m; ++o) {
                    const double d = row[o];
                    if (d < first[o]) {
                        shared += d - first[o];
                    } else {
                        // A point no closer to c is affected only if its own medoid leaves; it
                        // then goes to c or to its second choice. With first 2 and second 5, d = 3
                        // adds 1 and d = 7 adds 3, while d = 1 would have put -1 in shared. For k
                        // = 1 second is infinite, so d is taken.
                        removal[static_cast<std::size_t>(nearest[o])] += std::min(d, second[o]) - first[o];
                    }
                }
                for (std::size_t p = 0; p < k; ++p) {
                    const double change = shared + removal[p];
                    if (change < top.change) {
                        top.change = change;
                        top.candidate = c;
                        top.position = p;
                    }
                }
            }
            best[worker] = top;
        });
        Swap chosen;
        for (const Swap& swap : best) {
            if (swap.change < chosen.change) chosen = swap;
        }
        // Rounding can make a swap between equal-cost layouts look like a tiny gain; such a
        // swap must not count, or the search could cycle.
        const double tolerance = 1e-12 * std::max(cost, std::numeric_limits<double>::min());
        // At cost 200 the tolerance is 2e-10, so a change of -1e-11 ends the search. The negated
        // test also stops on a NaN change, and when k equals m, where no candidate exists and the
        // change is still infinite.
        if (!(chosen.change < -tolerance)) break;
        // The outgoing medoid's index is read from the list, so its flag has to be cleared before
        // the slot is overwritten.
        is_medoid[static_cast<std::size_t>(medoids[chosen.position])] = 0;
        medoids[chosen.position] = static_cast<std::int64_t>(chosen.candidate);
        is_medoid[chosen.candidate] = 1;
        // The next pass needs fresh nearest and second distances. Taking the cost from them,
        // rather than adding the change, keeps rounding errors from piling up.
        cost = state.assign(dist, m, medoids, k, workers);
        ++swaps;
    }
    return swaps;
}

// The round that finds nothing to move is counted too, so a start that is already stable returns 1
// if max_iter allows a round.
std::size_t kmedoids_alternate(const double* dist, std::size_t m, std::size_t k, std::int64_t* medoids,
                               std::size_t max_iter, int n_threads) {
    const std::size_t workers = worker_count(n_threads, m);
    Assignment state(m);
    std::vector<std::vector<std::size_t>> members(k);
    std::vector<std::int64_t> moved(k);
    std::size_t rounds = 0;
    while (rounds < max_iter) {
        ++rounds;
        state.assign(dist, m, medoids, k, workers);
        for (auto& cluster : members) cluster.clear();
        for (std::size_t o = 0; o < m; ++o) members[static_cast<std::size_t>(state.nearest[o])].push_back(o);
        // Clusters are split here, not points, and a worker writes moved only for its own
        // clusters. The medoid list stays unchanged meanwhile, so it can be compared with moved
        // afterwards.
        split_rows(k, worker_count(n_threads, k), [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const std::vector<std::size_t>& cluster = members[p];
                moved[p] = medoids[p];
                // A cluster can be empty when two medoids lie at distance 0 and ties go to the one
                // listed first. Its medoid was copied to moved just above and so stays.
                if (cluster.empty()) continue;
                auto spread = [&](std::size_t centre) {
                    const double* row = dist + centre * m;
                    double sum = 0.0;
                    for (std::size_t o : cluster) sum += row[o];
                    return sum;
                };
                double lowest = spread(static_cast<std::size_t>(medoids[p]));
                // Tries the members as centres, which is quadratic in the cluster size: 100
                // members cost 100 sums of 100 distances, plus the one for the current medoid.
                for (std::size_t c : cluster) {
                    const double sum = spread(c);
                    if (sum < lowest) {
                        lowest = sum;
                        moved[p] = static_cast<std::int64_t>(c);
                    }
                }
            }
        });
        if (std::equal(moved.begin(), moved.end(), medoids)) break;
        std::copy(moved.begin(), moved.end(), medoids);
    }
    return rounds;
}

}  // namespace kavrin
