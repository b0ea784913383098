"""Benchmark: weak-segment slicing of 100k rows against a pandas groupby reference.

One-feature slicing of 30 features (25 numerical cut into 10 uniform bins, 5 categorical with
8 categories; the feature matrix is an object array, as a data set with text columns gives it)
and two-feature grids of 10 feature pairs, with the metrics MSE and AUC.

- "slices": the bins are given (the slicing tests make them once per run and slice every
  feature, group and model with them). kavrin runs ``SlicingTestBase._run`` per feature or pair:
  segment codes, rows, scores, records, weak flags, segment table and charts. The reference
  turns the same edges into codes (``np.digitize``; categories as they are) and computes the
  same per-segment sizes and scores with ``DataFrame.groupby`` (``size`` and ``apply``),
  calling the same scorer per segment.
- "with bins": the same, plus making the bins: ``get_slicing_bins`` (edges, categories and
  per-bin counts) against the edges from each column's minimum and maximum.

Both sides run in this process with one thread; the ratio is kavrin / reference (best of 5).
Run: ``python bench/bench_slicing.py``.
"""

from __future__ import annotations

import sys
import time

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin.testsuite.utils.metrics import get_scorer_funcs  # noqa: E402
from kavrin.testsuite.utils.slicing_base import SlicingTestBase  # noqa: E402
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins  # noqa: E402
from kavrin.utils.constants import CATEGORICAL, NUMERICAL  # noqa: E402

N_ROWS, N_NUMERICAL, N_CATEGORICAL, N_BINS, REPEATS = 100_000, 25, 5, 10, 5
PAIRS = [(0, 1), (2, 3), (4, 5), (6, 7), (8, 9), (25, 10), (26, 11), (27, 28), (12, 29), (13, 14)]


class Schema:
    def __init__(self, names, types):
        self.all_feature_names, self.all_feature_types = names, types


class Slicer(SlicingTestBase):
    def __init__(self, dataset):
        super().__init__(dataset=dataset, model=None)
        self.name = "Slicing"


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = np.empty((N_ROWS, N_NUMERICAL + N_CATEGORICAL), dtype=object)
    numbers = rng.normal(size=(N_ROWS, N_NUMERICAL))
    X[:, :N_NUMERICAL] = numbers
    words = np.array(["level_%d" % k for k in range(8)], dtype=object)
    for j in range(N_CATEGORICAL):
        X[:, N_NUMERICAL + j] = words[rng.integers(0, 8, N_ROWS)]
    names = ["num%d" % j for j in range(N_NUMERICAL)] + ["cat%d" % j for j in range(N_CATEGORICAL)]
    types = [NUMERICAL] * N_NUMERICAL + [CATEGORICAL] * N_CATEGORICAL
    signal = numbers[:, 0] - 0.5 * numbers[:, 1]
    y_reg = signal + rng.normal(size=N_ROWS)
    prediction = signal + 0.3 * rng.normal(size=N_ROWS)
    y_cls = (rng.random(N_ROWS) < 1 / (1 + np.exp(-signal))).astype(float)
    probability = 1 / (1 + np.exp(-(signal + 0.5 * rng.normal(size=N_ROWS))))
    weight = rng.uniform(0.5, 1.5, N_ROWS)
    return X, names, types, {"MSE": (y_reg, prediction), "AUC": (y_cls, probability)}, weight


class Scorer:
    """A segment score function as the slicing tests build it: the metric on the segment's rows."""

    def __init__(self, metric):
        self.sign, self.scorer, _ = get_scorer_funcs(_Model(), metric)

    def __call__(self, sample_idx, y, prediction, sample_weight):
        return self.scorer(y=y[sample_idx], prediction=prediction[sample_idx], sample_weight=sample_weight[sample_idx])


class _Model:
    """Only its prediction methods are looked up; the predictions are given."""

    def predict(self, X):
        raise NotImplementedError

    def predict_proba(self, X):
        raise NotImplementedError


def kavrin_bins(X, names, types):
    return get_slicing_bins(X=X, feature_names=names, feature_types=types, method="uniform", bins=N_BINS)[0]


def ours(X, names, types, metric, y, prediction, weight, features, bins=None):
    scorer = Scorer(metric)
    if bins is None:
        bins = kavrin_bins(X, names, types)
    slicer = Slicer(Schema(names, types))
    for request in features:
        slicer._run(X=X, dataset="test", features=list(request), bins_dict=bins, metric=metric, threshold=None,
                    score_sign=scorer.sign, score_func=scorer, y=y, prediction=prediction, sample_weight=weight)


def reference_edges(X, types):
    edges = {}
    for j, kind in enumerate(types):
        if kind == NUMERICAL:
            values = X[:, j].astype(float)
            edges[j] = np.linspace(values.min(), values.max(), N_BINS + 1)
    return edges


def reference(X, names, types, metric, y, prediction, weight, features, edges=None):
    scorer = Scorer(metric).scorer
    if edges is None:
        edges = reference_edges(X, types)
    frame = pd.DataFrame({"y": y, "p": prediction, "w": weight})
    for request in features:
        keys = []
        for name in request:
            j = names.index(name)
            column = X[:, j]
            keys.append(pd.Series(column if types[j] == CATEGORICAL
                                  else np.digitize(column.astype(float), edges[j][1:-1])))
        groups = frame.groupby(keys if len(keys) > 1 else keys[0], sort=True)
        groups.size()
        groups.apply(lambda part: scorer(y=part["y"].to_numpy(), prediction=part["p"].to_numpy(),
                                         sample_weight=part["w"].to_numpy()), include_groups=False)


def paired_best(first, second, *args_pairs):
    """Best times of two functions, run alternately so that a change of load hits both."""
    times = ([], [])
    for _ in range(REPEATS):
        for function, args, bucket in ((first, args_pairs[0], times[0]), (second, args_pairs[1], times[1])):
            start = time.perf_counter()
            function(*args)
            bucket.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def main():
    X, names, types, targets, weight = make_data()
    one = [(name,) for name in names]
    two = [(names[a], names[b]) for a, b in PAIRS]
    print("rows %d, features %d, bins %d, pairs %d; one thread each side" % (N_ROWS, len(names), N_BINS, len(PAIRS)))
    print("%-36s %10s %10s %8s" % ("case", "kavrin s", "pandas s", "ratio"))
    with threadpool_limits(limits=1):
        bins, edges = kavrin_bins(X, names, types), reference_edges(X, types)
        for label, features in (("one-feature", one), ("two-feature grid", two)):
            for metric, (y, prediction) in targets.items():
                for mode in ("slices", "with bins"):
                    given = mode == "slices"
                    common = (X, names, types, metric, y, prediction, weight, features)
                    ours_time, reference_time = paired_best(ours, reference, common + (bins if given else None,),
                                                            common + (edges if given else None,))
                    print("%-36s %10.3f %10.3f %8.2f" % ("%s, %s, %s" % (label, metric, mode), ours_time,
                                                         reference_time, ours_time / reference_time))


if __name__ == "__main__":
    main()
