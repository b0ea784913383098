"""Benchmark: k-medoids with BUILD and PAM swaps against the kmedoids package.

2000 points (the residual-cluster test's default subsample) in a few dimensions give a
precomputed Euclidean distance matrix without tied distances. kavrin's ``KMedoids(method="pam",
init="build")`` is compared with the package's textbook ``pam`` (its final cost: kavrin's must
not be higher) and with its ``fastpam1`` (its time: kavrin's at most the same), both started from
BUILD, all single-threaded. The alternating method is timed beside for reference.

Run: ``python bench/bench_kmedoids.py [--points N] [--clusters K ...] [--repeats R]``.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

import kmedoids  # noqa: E402
from sklearn.metrics import pairwise_distances  # noqa: E402

from kavrin.utils.kmedoids import KMedoids  # noqa: E402


def best_of(repeats, function):
    best, result = np.inf, None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=2000)
    parser.add_argument("--clusters", type=int, nargs="+", default=[10, 30])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    centres = rng.normal(scale=4.0, size=(12, 5))
    points = centres[rng.integers(0, 12, args.points)] + rng.normal(size=(args.points, 5))
    dist = np.ascontiguousarray(pairwise_distances(points))
    upper = dist[np.triu_indices(args.points, 1)]
    assert np.unique(upper).size == upper.size, "tied distances"
    print("%d points, precomputed Euclidean distances, one thread each" % args.points)
    for k in args.clusters:
        ours_time, ours = best_of(args.repeats, lambda: KMedoids(
            k, metric="precomputed", method="pam", init="build", n_jobs=1).fit(dist))
        fast_time, fast = best_of(args.repeats, lambda: kmedoids.fastpam1(dist, k, init="build", max_iter=1000))
        pam_time, pam = best_of(1, lambda: kmedoids.pam(dist, k, init="build", max_iter=1000))
        alt_time, alternate = best_of(args.repeats, lambda: KMedoids(
            k, metric="precomputed", method="alternate", init="build", n_jobs=1).fit(dist))
        print("k = %d" % k)
        print("  kavrin pam (build)       cost %12.4f  time %7.4f s  swaps %d" % (ours.inertia_, ours_time, ours.n_iter_))
        print("  kmedoids.pam (build)     cost %12.4f  time %7.4f s" % (pam.loss, pam_time))
        print("  kmedoids.fastpam1        cost %12.4f  time %7.4f s" % (fast.loss, fast_time))
        print("  kavrin alternate         cost %12.4f  time %7.4f s" % (alternate.inertia_, alt_time))
        print("  cost ratio kavrin / pam          %8.6f   (target <= 1)" % (ours.inertia_ / pam.loss))
        print("  time ratio kavrin / fastpam1     %8.3f   (target <= 1)" % (ours_time / fast_time))


if __name__ == "__main__":
    main()
