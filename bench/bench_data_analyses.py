"""Benchmark: the data summary, the outlier detectors and the drift test on 100k rows x 30 features.

Each kavrin analysis runs from the data set (``ds.summary()``, ``ds.detect_outlier_*()``,
``ds.data_drift_test()``) and is timed against the library calls it stands on, timed alone
on the same data:

- summary: pandas ``DataFrame.describe(include="all")`` plus ``value_counts`` of every
  column of the same frame (the usual quick profile);
- CBLOF: scikit-learn ``KMeans(n_clusters=10).fit`` and ``predict`` on the preprocessed matrix;
- PCA (Mahalanobis): ``PCA().fit_transform`` and ``transform`` on the preprocessed matrix;
- isolation forest: ``IsolationForest(100).fit`` and ``decision_function``;
- drift test: scipy ``ks_2samp`` per column on its present values (metric "KS"; categories as
  the integer positions of their sorted texts), and for "PSI" a direct NumPy PSI per column on the same bins
  (``histogram`` of both samples over equal-width edges; ``bincount`` of the categories).

The table has 25 numerical columns (some with missing values), 4 categorical ones and a
numerical target; the split is 70/30. It runs twice: categories as text (the feature matrix is
then an array of objects) and as integer codes. Both sides run in this process with one thread
(``threadpool_limits(1)``); the ratio is kavrin / library (best of ``REPEATS``).
Last, the compiled column standardisation behind the detectors' preprocessing is timed against
the NumPy steps it replaces (``nanmean``, ``nanstd``, the z-scores). Run:
``python bench/bench_data_analyses.py`` (or with names: ``summary CBLOF PCA isolation drift
standardise``).
"""

from __future__ import annotations

import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.ensemble import IsolationForest
from threadpoolctl import threadpool_limits

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin import _native  # noqa: E402
from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.data.utils.preprocess import preprocess_data  # noqa: E402

N_ROWS, REPEATS = 100_000, 5


def make_table(n_rows=N_ROWS, seed=0, text=True):
    rng = np.random.RandomState(seed)
    columns = {}
    latent = rng.normal(size=(n_rows, 5))
    loadings = rng.normal(size=(5, 25))
    numbers = latent @ loadings + rng.normal(size=(n_rows, 25))
    for i in range(25):
        values = numbers[:, i]
        if i % 6 == 0:
            values[rng.rand(n_rows) < 0.01] = np.nan
        columns["num%d" % i] = values
    for i in range(4):
        codes = rng.randint(0, 8, n_rows)
        columns["cat%d" % i] = np.array(["c%02d" % k for k in range(8)], dtype=object)[codes] if text else codes
    columns["target"] = numbers[:, 0] + rng.normal(size=n_rows)
    return pd.DataFrame(columns)


def best_of(function, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def reference_profile(frame):
    frame.describe(include="all")
    for column in frame.columns:
        frame[column].value_counts()


def reference_kmeans(Z):
    model = KMeans(n_clusters=10, random_state=0).fit(Z)
    model.predict(Z)


def reference_pca(Z):
    model = PCA(random_state=0)
    model.fit_transform(Z)
    model.transform(Z)


def reference_forest(Z):
    np.random.seed(0)
    model = IsolationForest(n_estimators=100).fit(Z)
    model.decision_function(Z)


def reference_ks(samples):
    for a, b in samples:
        stats.ks_2samp(a, b)


def reference_psi(samples, bins=10):
    for a, b in samples:
        if a.dtype.kind == "f":
            edges = np.linspace(min(a.min(), b.min()), max(a.max(), b.max()), bins + 1)
            p, q = np.histogram(a, edges)[0] / a.size, np.histogram(b, edges)[0] / b.size
        else:
            size = max(a.max(), b.max()) + 1
            p, q = np.bincount(a, minlength=size) / a.size, np.bincount(b, minlength=size) / b.size
        p, q = np.clip(p, 1e-4, None), np.clip(q, 1e-4, None)
        np.sum((q - p) * np.log(q / p))


def drift_samples(ds):
    """Each model column of "train" and "test" as the library calls receive it: numbers as
    floats, categories as integer codes (positions of their sorted texts)."""
    train_X, train_y, _ = ds.get_X_y_data("train")
    test_X, test_y, _ = ds.get_X_y_data("test")
    samples = []
    for j, kind in enumerate(ds.feature_types + ["numerical"]):
        a = (train_X[:, j] if j < train_X.shape[1] else train_y[:, 0])
        b = (test_X[:, j] if j < test_X.shape[1] else test_y[:, 0])
        if kind == "numerical":
            # Missing values are left out before the test, as the analysis does (scipy would
            # return NaN at once for a sample holding one).
            a, b = a.astype(float), b.astype(float)
            samples.append((a[~np.isnan(a)], b[~np.isnan(b)]))
        else:
            categories = sorted(set(map(str, a)) | set(map(str, b)))
            index = pd.Index(categories)
            samples.append((index.get_indexer(a.astype(str)), index.get_indexer(b.astype(str))))
    return samples


def run(text, only):
    frame = make_table(text=text)
    ds = LocalDataSet(name="bench")
    ds.load_dataframe(frame)
    for i in range(4):
        ds.set_feature_type("cat%d" % i, "categorical")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    X = ds.get_X_y_data("main")[0]
    Z, _ = preprocess_data(X, feature_types=ds.feature_types)
    samples = drift_samples(ds)
    rows = [
        ("summary", lambda: ds.summary(), lambda: reference_profile(frame)),
        ("CBLOF (k-means)", lambda: ds.detect_outlier_cblof(), lambda: reference_kmeans(Z)),
        ("PCA (Mahalanobis)", lambda: ds.detect_outlier_pca(), lambda: reference_pca(Z)),
        ("isolation forest", lambda: (np.random.seed(0), ds.detect_outlier_isolation_forest()),
         lambda: reference_forest(Z)),
        ("drift KS", lambda: ds.data_drift_test(distance_metric="KS"), lambda: reference_ks(samples)),
        ("drift PSI", lambda: ds.data_drift_test(), lambda: reference_psi(samples)),
    ]
    print("\n%d rows x %d columns, categories as %s, one thread, best of %d"
          % (frame.shape[0], frame.shape[1], "text" if text else "integer codes", REPEATS))
    print("%-20s %10s %12s %8s" % ("analysis", "kavrin s", "library s", "ratio"))
    with threadpool_limits(1):
        for name, ours, reference in rows:
            if only and name.split()[0] not in only:
                continue
            mine, theirs = best_of(ours), best_of(reference)
            print("%-20s %10.3f %12.3f %8.2f" % (name, mine, theirs, mine / theirs), flush=True)


def standardisation(only):
    """The compiled column standardisation against the NumPy steps it replaces."""
    if only and "standardise" not in only:
        return
    rng = np.random.RandomState(0)
    block = np.asfortranarray(rng.normal(size=(N_ROWS, 25)))  # as a data frame's columns give it
    block[rng.rand(*block.shape) < 0.01] = np.nan
    out = np.zeros((N_ROWS, 33))

    def kernel():
        mean, scale, _ = _native.column_moments(block, 1)
        _native.standardize_into(block, mean, np.where(scale > 0, scale, 1.0), out, 1)

    def numpy_steps():
        mean, scale = np.nanmean(block, axis=0), np.nanstd(block, axis=0)
        z = (block - mean) / np.where(scale > 0, scale, 1.0)
        z[~np.isfinite(z)] = 0.0
        out[:, :25] = z

    mine, theirs = best_of(kernel), best_of(numpy_steps)
    print("\n%-20s %10.3f %12.3f %8.2f   (NumPy as the reference)" % ("standardise 100k x 25", mine, theirs,
                                                                       mine / theirs))


def main():
    warnings.simplefilter("ignore")
    only = set(sys.argv[1:])
    for text in (True, False):
        run(text, only)
    with threadpool_limits(1):
        standardisation(only)


if __name__ == "__main__":
    main()
