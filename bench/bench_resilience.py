"""Benchmark: the resilience test on 100k rows x 30 features, per ranking method.

Each method's whole ``ResilienceTest.run`` (fetching, predicting, ranking, ten default fractions
with their scores and sample lists, the chart) is timed beside a reference: the library work
that the ranking cannot avoid, done directly (the PCA fit and transform, the two XGBoost fits,
the k-means fit) plus a plain NumPy sort and ten scikit-learn scores. The ratio kavrin /
reference is kavrin's overhead. A last block times the NumPy steps a compiled kernel could
take over (per-cluster means, the ranking sort) against the whole run.

Run: ``python bench/bench_resilience.py [--threads N]`` (N threads on both sides; kavrin's default
thread count when omitted).
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from sklearn.cluster import KMeans  # noqa: E402
from sklearn.decomposition import PCA  # noqa: E402
from sklearn.linear_model import LinearRegression  # noqa: E402
from sklearn.metrics import mean_squared_error  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402
from xgboost import XGBClassifier, XGBRegressor  # noqa: E402

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.utils import parallel  # noqa: E402
from kavrin.testsuite.diagnose.resilience import ResilienceTest  # noqa: E402

N_ROWS, N_FEATURES, REPEATS, SEED = 100_000, 30, 2, 0
FRACTIONS = tuple(float(a) for a in np.round(0.1 * np.arange(1, 11), 1))


def make_case():
    rng = np.random.default_rng(SEED)
    X = rng.normal(size=(N_ROWS + 20_000, N_FEATURES))
    y = X[:, :5] @ np.array([2.0, -1.0, 0.5, 1.5, -0.5]) + rng.normal(size=len(X)) * (0.3 + np.abs(X[:, 5]))
    model = LinearRegression().fit(X[N_ROWS:], y[N_ROWS:])
    model.name = "LinearRegression"
    frame = pd.DataFrame(X[:N_ROWS], columns=["x%02d" % i for i in range(N_FEATURES)])
    frame["y"] = y[:N_ROWS]
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    return dataset, model, X[:N_ROWS], y[:N_ROWS]


def best_of(function):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def scored_fractions(worstness, y, prediction):
    order = np.argsort(worstness)[::-1]
    for alpha in FRACTIONS:
        worst = order[:int(len(order) * alpha)]
        mean_squared_error(y[worst], prediction[worst])


def references(X, y, model, threads):
    def worst_sample():
        prediction = model.predict(X)
        scored_fractions(np.abs(y - prediction), y, prediction)

    def outer_sample():
        prediction = model.predict(X)
        pca = PCA(random_state=0).fit(X)
        scored_fractions((pca.transform(X) ** 2 / pca.explained_variance_).sum(axis=1), y, prediction)

    def hard_sample():
        prediction = model.predict(X)
        X_a, X_b, y_a, y_b = train_test_split(X, y, test_size=0.5, random_state=SEED)
        regressor = XGBRegressor(n_estimators=100, max_depth=8, random_state=SEED, n_jobs=threads).fit(X_a, y_a)
        error = np.abs(y_b - regressor.predict(X_b))
        hard = np.zeros(len(y_b), dtype=int)
        hard[np.argsort(error)[::-1][:len(y_b) // 2]] = 1
        classifier = XGBClassifier(n_estimators=100, max_depth=8, random_state=SEED, n_jobs=threads).fit(X_b, hard)
        scored_fractions(classifier.predict_proba(X)[:, 1], y, prediction)

    def worst_cluster():
        prediction = model.predict(X)
        labels = KMeans(n_clusters=10, random_state=SEED).fit(X).labels_
        error = np.abs(y - prediction)
        scored_fractions(pd.Series(error).groupby(labels).transform("mean").to_numpy(), y, prediction)

    return {"worst-sample": worst_sample, "outer-sample": outer_sample, "hard-sample": hard_sample,
            "worst-cluster": worst_cluster}


def numpy_steps(y, prediction):
    rng = np.random.default_rng(SEED)
    labels = rng.integers(0, 10, size=len(y))
    error = np.abs(y - prediction)

    def cluster_means():
        totals = np.bincount(labels, weights=error, minlength=10)
        return (totals / np.bincount(labels, minlength=10))[labels]

    def ranking():
        return np.argsort(error)[::-1]

    def sample_lists():
        order = np.argsort(error)[::-1]
        for alpha in FRACTIONS:
            cut = int(len(order) * alpha)
            order[:cut].tolist(), order[cut:].tolist()

    return [("per-cluster mean residual (bincount)", best_of(cluster_means)),
            ("worst-first ranking (argsort)", best_of(ranking)),
            ("ten fractions' sample lists (tolist)", best_of(sample_lists))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None)
    # Both sides run the same thread count: kavrin's own fits by its default, the peer's
    # by the pool limit below.
    threads = parser.parse_args().threads or parallel.resolve_n_jobs()
    parallel.DEFAULT_N_JOBS = threads
    dataset, model, X, y = make_case()
    print("%d rows x %d features, ten default fractions, best of %d; threads: %s" % (
        N_ROWS, N_FEATURES, REPEATS, threads))
    print("%-16s %12s %14s %16s" % ("method", "kavrin s", "reference s", "kavrin / ref"))
    with threadpool_limits(limits=threads):
        for method, reference in references(X, y, model, threads).items():
            ours = best_of(lambda: ResilienceTest(dataset, model).run(dataset="main", method=method))
            theirs = best_of(reference)
            print("%-16s %12.3f %14.3f %16.2f" % (method, ours, theirs, ours / theirs))
        print("\nNumPy steps a kernel could replace (%d rows)" % N_ROWS)
        for name, seconds in numpy_steps(y, model.predict(X)):
            print("%-40s %9.4f s" % (name, seconds))


if __name__ == "__main__":
    main()
