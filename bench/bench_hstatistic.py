"""Benchmark: the H-statistic of every feature pair with its defaults, on the README's set-up.

The built-in TaiwanCredit data set (protected "SEX", a 70/30 split) and a depth-2 XGBoost
classifier of 200 trees; ``explain_hstatistic()`` with its defaults: 22 features, 231 pairs, a
10-value grid, the 3000 rows of the test partition.

Two sides, timed in turn on the same suite:
- kavrin: ``ts.explain_hstatistic()``;
- reference: the same H matrix from scikit-learn's two-way ``partial_dependence`` called once per
  pair, which predicts the sample once per grid cell (100 model calls of 3000 rows per pair).
Printed: best-of-N seconds of each side, the ratio reference / kavrin, the largest difference
between the two matrices, and the time of the model's own predictions of the stacked rows
(the part no H-statistic can avoid).

Run: ``python bench/bench_hstatistic.py [--repeats R] [--features N]``; N takes the first N features
only (fewer pairs, for a quick run on a busy machine).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")
from temporary_store import temporary_store  # noqa: E402  (the script's folder is on the path)
if "MLFLOW_HOME" not in os.environ:
    temporary_store("kavrin_bench_")

from sklearn.inspection import partial_dependence  # noqa: E402

from kavrin import DataSet, TestSuite  # noqa: E402
from kavrin.models import KvXGBClassifier  # noqa: E402
from kavrin.testsuite.explain.utils import present_value_grids, sample_rows  # noqa: E402


def readme_suite():
    ds = DataSet(name="TaiwanCredit")
    ds.load("TaiwanCredit")
    ds.set_protected_features(["SEX"])
    ds.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = KvXGBClassifier(n_estimators=200, max_depth=2, name="xgb2")
    model.fit(X, np.ravel(y))
    return ds, model, TestSuite(dataset=ds, model=model, name="bench-hstatistic")


def reference_matrix(ds, model, n, sample_size=5000, grid_resolution=10, random_state=0):
    """The H matrix of the first ``n`` features with one two-way partial-dependence call per pair."""
    X = ds.get_X_y_data(dataset="test")[0]
    X = X[sample_rows(X.shape[0], sample_size, random_state)]
    mu = float(np.mean(model.predict_proba(X)[:, 1]))

    def dependence(columns):
        # AGE misses values: both sides build its grid from the values present.
        grids = present_value_grids(X, columns, columns, (0, 1), grid_resolution)
        return partial_dependence(model, X=X, features=columns, grid_resolution=grid_resolution,
                                  percentiles=(0, 1), method="brute", kind="average",
                                  custom_values=grids)["average"][0] - mu

    one_way = [dependence([j]) for j in range(n)]
    matrix = np.full((n, n), np.nan)
    for i in range(n):
        for j in range(i + 1, n):
            joint = dependence([i, j])
            pure = joint - one_way[i][:, None] - one_way[j][None, :]
            matrix[i, j] = matrix[j, i] = np.sum(pure ** 2) / np.sum(joint ** 2)
    return matrix


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--features", type=int, default=None)
    args = parser.parse_args()
    ds, model, ts = readme_suite()
    n = len(ds.feature_names) if args.features is None else args.features
    features = None if args.features is None else ds.feature_names[:n]
    kavrin_times, reference_times = [], []
    for _ in range(args.repeats):
        start = time.perf_counter()
        ours = ts.explain_hstatistic(features=features).table.to_numpy()
        kavrin_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        theirs = reference_matrix(ds, model, n)
        reference_times.append(time.perf_counter() - start)
    X = ds.get_X_y_data(dataset="test")[0]
    stacked = np.tile(X, (10, 1))
    n_pairs = n * (n - 1) // 2
    start = time.perf_counter()
    for _ in range(10):
        model.predict_proba(stacked)
    predict_all = (time.perf_counter() - start) / 10 * 10 * n_pairs
    print("features %d, pairs %d, rows %d" % (n, n_pairs, X.shape[0]))
    print("kavrin     %.2f s (best of %d)" % (min(kavrin_times), args.repeats))
    print("reference  %.2f s (best of %d)" % (min(reference_times), args.repeats))
    print("ratio reference / kavrin: %.2f" % (min(reference_times) / min(kavrin_times)))
    print("largest difference of the matrices: %.3g" % np.nanmax(np.abs(ours - theirs)))
    print("the model's predictions of every stacked row, timed alone: %.2f s" % predict_all)


if __name__ == "__main__":
    main()
