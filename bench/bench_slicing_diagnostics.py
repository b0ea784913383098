"""Benchmark: the slicing overfit test and the model comparisons against the runs they are made of.

Data: 100k training and 100k testing rows, 30 features (25 numerical model features and 5
categorical text columns that the models do not use, so the sliced table is an object array
as a data set with text columns gives it), a protected group column, and linear models.

- "overfit": ``SlicingOverfit.run`` over the 30 features, one after the other, against two
  ``SlicingAccuracy.run`` with the same arguments, one per partition. The overfit test makes
  its bins once and runs the slicing accuracy test on both partitions with them, then joins
  the two sides into gap records, a table and a chart per feature.
- "compare ...": each comparison of two models on one feature against the single-model tests
  it runs (one per model, on bins given as "precompute"); the comparison adds the first
  model's residuals, the bins, the joined table and the chart of both models.

Both sides run in this process with the same thread count, alternately, best of ``--repeats``;
the ratio is the first side over the second.
Run: ``python bench/bench_slicing_diagnostics.py [--threads 1] [--repeats 3] [--rows 100000]``.
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.testsuite.compare.robustness import CompareRobustness  # noqa: E402
from kavrin.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy  # noqa: E402
from kavrin.testsuite.compare.slicing_fairness import CompareSlicingFairness  # noqa: E402
from kavrin.testsuite.compare.slicing_overfit import CompareSlicingOverfit  # noqa: E402
from kavrin.testsuite.compare.slicing_reliability import CompareSlicingReliability  # noqa: E402
from kavrin.testsuite.compare.slicing_robustness import CompareSlicingRobustness  # noqa: E402
from kavrin.testsuite.diagnose.robustness import RobustnessTest  # noqa: E402
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy  # noqa: E402
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness  # noqa: E402
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit  # noqa: E402
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability  # noqa: E402
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness  # noqa: E402
from kavrin.testsuite.utils.slicing_steps import partition_bins, read_partition  # noqa: E402

N_NUMERICAL, N_CATEGORICAL, SEED = 25, 5, 0
GROUPS = {"G": {"feature": "group", "protected": "P", "reference": "R"}}


class LinearModel:
    """A fitted linear model of the numerical features."""

    def __init__(self, coef, name):
        self.coef, self.name = np.asarray(coef, dtype=float), name

    def predict(self, X):
        return np.asarray(X, dtype=float) @ self.coef


def make_case(n_rows):
    rng = np.random.default_rng(SEED)
    numbers = rng.normal(size=(2 * n_rows, N_NUMERICAL))
    frame = pd.DataFrame(numbers, columns=["num%02d" % j for j in range(N_NUMERICAL)])
    words = np.array(["level_%d" % k for k in range(8)], dtype=object)
    for j in range(N_CATEGORICAL):
        frame["cat%d" % j] = words[rng.integers(0, 8, 2 * n_rows)]
    frame["group"] = rng.choice(["P", "R"], 2 * n_rows)
    coef = np.zeros(N_NUMERICAL)
    coef[:5] = [2.0, -1.0, 0.5, 1.5, -0.5]
    frame["y"] = numbers @ coef + numbers[:, 5] * numbers[:, 6] + rng.normal(size=2 * n_rows)
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    dataset.set_task_type("Regression")
    dataset.set_protected_features(["group"])
    dataset.set_active_features(["num%02d" % j for j in range(N_NUMERICAL)])
    dataset.set_train_idx(np.arange(n_rows))
    dataset.set_test_idx(np.arange(n_rows, 2 * n_rows))
    models = [LinearModel(coef, "exact"), LinearModel(coef * 0.8 + 0.05, "shrunk")]
    return dataset, models


def paired_best(repeats, first, second):
    """Best times of two functions, run alternately so that a change of load hits both."""
    times = ([], [])
    for _ in range(repeats):
        for function, bucket in ((first, times[0]), (second, times[1])):
            start = time.perf_counter()
            function()
            bucket.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def comparison_cases(dataset, models):
    """(label, comparison, single test, arguments of both, partition of the bins)."""
    feature = "num00"
    return [
        ("compare slicing accuracy", CompareSlicingAccuracy, SlicingAccuracy, {}, "test"),
        ("compare slicing overfit", CompareSlicingOverfit, SlicingOverfit, {}, "train"),
        ("compare slicing reliability", CompareSlicingReliability, SlicingReliability,
         {"train_dataset": "train", "test_dataset": "test"}, "train"),
        ("compare slicing robustness", CompareSlicingRobustness, SlicingRobustness, {"n_repeats": 10}, "test"),
        ("compare slicing fairness", CompareSlicingFairness, SlicingFairness, {}, "test"),
    ], feature


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rows", type=int, default=100_000)
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    dataset, models = make_case(options.rows)
    print("train %d rows, test %d rows, %d features; %d thread(s) each side, best of %d"
          % (options.rows, options.rows, N_NUMERICAL + N_CATEGORICAL, options.threads, options.repeats))
    print("%-30s %12s %12s %8s" % ("case", "kavrin s", "runs s", "ratio"))
    with threadpool_limits(limits=options.threads):
        model = models[0]
        every = tuple((name,) for name in dataset.all_feature_names[:N_NUMERICAL + N_CATEGORICAL])
        overfit, accuracy = paired_best(
            options.repeats,
            lambda: SlicingOverfit(dataset, model).run(features=every),
            lambda: (SlicingAccuracy(dataset, model).run(features=every, dataset="train"),
                     SlicingAccuracy(dataset, model).run(features=every, dataset="test")))
        print("%-30s %12.3f %12.3f %8.2f" % ("overfit vs 2 slicing accuracy", overfit, accuracy, overfit / accuracy))

        cases, feature = comparison_cases(dataset, models)
        for label, comparison, single, arguments, partition in cases:
            group = (GROUPS,) if single is SlicingFairness else ()

            def compare():
                comparison(dataset, models).run(*group, feature, **arguments)

            def singles():
                test = comparison(dataset, models)
                bins = partition_bins(test, read_partition(test, models[0], partition), "uniform", 10, 1000)[0]
                singles.seconds = 0.0
                for one in models:
                    start = time.perf_counter()
                    single(dataset, one).run(*group, features=(feature,), method="precompute", bins=bins,
                                             **arguments)
                    singles.seconds += time.perf_counter() - start

            def timed_singles():
                singles()
                return singles.seconds

            compared, runs = [], []
            for _ in range(options.repeats):
                start = time.perf_counter()
                compare()
                compared.append(time.perf_counter() - start)
                runs.append(timed_singles())
            print("%-30s %12.3f %12.3f %8.2f" % (label, min(compared), min(runs), min(compared) / min(runs)))

        compared, runs = paired_best(
            options.repeats,
            lambda: CompareRobustness(dataset, models).run(noise_levels=(0.1, 0.2)),
            lambda: [RobustnessTest(dataset, one).run(noise_levels=[0.1, 0.2]) for one in models])
        print("%-30s %12.3f %12.3f %8.2f" % ("compare robustness", compared, runs, compared / runs))


if __name__ == "__main__":
    main()
