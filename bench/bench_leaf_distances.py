"""Benchmark: leaf-proximity distances of the residual-cluster test, and the memory of its run.

The first block times the full matrix that ``ResidualClusterTest.get_pairwise_distances`` returns, 100k
rows against a 2000-row subsample over the leaves of a 100-tree forest, beside scikit-learn's
``pairwise_distances(metric="hamming")`` on the same leaf indices, both with the same number of
threads; the two matrices must agree. The second block runs ``ResidualClusterTest.run`` (default
settings: 100 trees of depth 5, a 2000-row subsample, 10 clusters) at 100k and 200k rows, each
in a fresh process, and reports the peak resident memory above the data already loaded: it
grows linearly with the rows, far below the 1.6 GB (3.2 GB) of an n x 2000 float64 matrix.

Run: ``python bench/bench_leaf_distances.py [--threads N] [--repeats R] [--skip-memory]``.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

ROOT = __file__.rsplit("/bench/", 1)[0]
sys.path.insert(0, ROOT + "/src")

from sklearn.ensemble import RandomForestRegressor  # noqa: E402
from sklearn.metrics import pairwise_distances  # noqa: E402

from kavrin import _native  # noqa: E402
from kavrin.testsuite.diagnose.residual_cluster import leaf_codes  # noqa: E402

N_ROWS, N_FEATURES, N_TREES, N_SUBSAMPLE, SEED = 100_000, 30, 100, 2000, 0


def forest_leaves(threads):
    rng = np.random.default_rng(SEED)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    response = np.abs(X[:, 0] + 0.5 * X[:, 1] * X[:, 2] + rng.normal(size=N_ROWS))
    forest = RandomForestRegressor(n_estimators=N_TREES, max_depth=5, random_state=SEED, n_jobs=threads)
    leaves = forest.fit(X, response).apply(X)
    subsample = np.random.default_rng(SEED).choice(N_ROWS, N_SUBSAMPLE, replace=False)
    return leaves, subsample


def best_of(repeats, function):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def time_distances(threads, repeats):
    leaves, subsample = forest_leaves(threads)

    def ours():
        codes, reference = leaf_codes(leaves, leaves[subsample])
        out = np.empty((codes.shape[0], reference.shape[0]))
        _native.leaf_hamming(codes, reference, out, threads)
        return out

    def scikit_learn():
        return pairwise_distances(leaves, leaves[subsample], metric="hamming", n_jobs=threads)

    check = np.abs(ours()[:5000] - pairwise_distances(leaves[:5000], leaves[subsample], metric="hamming")).max()
    assert check == 0.0, check
    kavrin_time = best_of(repeats, ours)
    sklearn_time = best_of(repeats, scikit_learn)
    print("full %d x %d matrix over %d trees, %d threads:" % (N_ROWS, N_SUBSAMPLE, N_TREES, threads))
    print("  kavrin leaf_hamming             %8.3f s" % kavrin_time)
    print("  sklearn pairwise_distances      %8.3f s" % sklearn_time)
    print("  ratio kavrin / sklearn          %8.3f   (target <= 0.1)" % (kavrin_time / sklearn_time))


def resident_mb():
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class PeakSampler:
    """Samples the resident memory every millisecond while a block runs."""

    def __enter__(self):
        self.base = self.peak = resident_mb()
        self.running = True
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()
        return self

    def _sample(self):
        while self.running:
            self.peak = max(self.peak, resident_mb())
            time.sleep(0.001)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, resident_mb())


def measure_run(n_rows):
    """Peak resident memory of one ResidualClusterTest.run above the loaded data (child process)."""
    import pandas as pd

    from kavrin.data.dataset import LocalDataSet
    from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest

    class Linear:
        name = "linear"

        def predict(self, X):
            return X[:, 0] + 0.5 * X[:, 1]

    rng = np.random.default_rng(SEED)
    X = rng.normal(size=(n_rows, 10))
    frame = pd.DataFrame(X, columns=["x%d" % i for i in range(10)])
    frame["y"] = X[:, 0] + 0.5 * X[:, 1] * X[:, 2] + rng.normal(size=n_rows)
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    dataset.set_task_type("Regression")
    del X, frame
    start = time.perf_counter()
    with PeakSampler() as memory:
        result = ResidualClusterTest(dataset, Linear()).run(dataset="main")
    elapsed = time.perf_counter() - start
    print(json.dumps({"rows": n_rows, "extra_mb": memory.peak - memory.base, "seconds": elapsed,
                      "clusters": len(result.value["clusters"])}))


def memory_report():
    print("ResidualClusterTest.run peak memory above the loaded data (fresh process each):")
    extras = {}
    for n_rows in (100_000, 200_000):
        output = subprocess.run([sys.executable, __file__, "--measure-run", str(n_rows)], check=True,
                                capture_output=True, text=True).stdout.strip().splitlines()[-1]
        record = json.loads(output)
        extras[n_rows] = record["extra_mb"]
        matrix_mb = n_rows * N_SUBSAMPLE * 8 / 2**20
        print("  %7d rows: %8.1f MB (an n x 2000 float64 matrix alone: %6.0f MB), run %.1f s"
              % (n_rows, record["extra_mb"], matrix_mb, record["seconds"]))
    print("  growth 200k / 100k              %8.2f   (linear: about 2)" % (extras[200_000] / extras[100_000]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-memory", action="store_true")
    parser.add_argument("--measure-run", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure_run is not None:
        measure_run(args.measure_run)
        return
    time_distances(args.threads, args.repeats)
    if not args.skip_memory:
        memory_report()


if __name__ == "__main__":
    main()
