"""Benchmark: the robustness test on 100k rows x 30 features with 10 repeats.

The whole ``RobustnessTest.run`` (fetching the partition, the unperturbed prediction, ten
perturbed copies with their predictions and scores, the worst samples, the chart) is timed
beside the model's own work it cannot avoid: predicting ten copies of the partition that were
perturbed beforehand. The ratio shows what the test adds, the perturbation above all; it is
reported for both perturbation methods and for a gradient-boosted model and a linear one (whose
predictions cost next to nothing, so that the perturbation itself is laid bare).

Run: ``python bench/bench_robustness.py [--threads N] [--repeats R]``.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from sklearn.linear_model import LinearRegression  # noqa: E402

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.models import KvXGBRegressor  # noqa: E402
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor  # noqa: E402
from kavrin.testsuite.diagnose.robustness import RobustnessTest  # noqa: E402

N_ROWS, N_FEATURES, N_REPEATS, SEED = 100_000, 30, 10, 0


def make_case(threads):
    rng = np.random.default_rng(SEED)
    X = rng.normal(size=(N_ROWS + 20_000, N_FEATURES))
    y = X[:, :5] @ np.array([2.0, -1.0, 0.5, 1.5, -0.5]) + X[:, 5] * X[:, 6] + rng.normal(size=len(X))
    frame = pd.DataFrame(X[:N_ROWS], columns=["x%02d" % i for i in range(N_FEATURES)])
    frame["y"] = y[:N_ROWS]
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    dataset.set_task_type("Regression")
    boosted = KvXGBRegressor(n_estimators=300, max_depth=6, n_jobs=threads, name="xgb")
    linear = KvSKLearnRegressor(LinearRegression(), name="linear")
    return dataset, [model.fit(X[N_ROWS:], y[N_ROWS:]) for model in (boosted, linear)]


def best_of(repeats, function):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    dataset, models = make_case(args.threads)
    X, _, _ = dataset.get_X_y_data(dataset="main")
    rng = np.random.default_rng(SEED)
    copies = [X + rng.normal(size=X.shape) * 0.1 * X.std(axis=0) for _ in range(N_REPEATS)]
    print("%d rows x %d features, %d repeats, model threads %d" % (N_ROWS, N_FEATURES, N_REPEATS, args.threads))
    for model in models:
        sides = {
            "predictions": lambda: [model.predict(copy) for copy in copies],
            "normal": lambda: RobustnessTest(dataset, model).run(dataset="main", n_repeats=N_REPEATS,
                                                                 perturb_method="normal", noise_levels=0.1),
            "quantile": lambda: RobustnessTest(dataset, model).run(dataset="main", n_repeats=N_REPEATS,
                                                                   perturb_method="quantile", noise_levels=0.1),
        }
        # The sides take turns, so that a change of the machine's load hits all of them.
        best = {name: np.inf for name in sides}
        for _ in range(args.repeats):
            for name, side in sides.items():
                best[name] = min(best[name], best_of(1, side))
        print("%s: predicting %d perturbed copies %8.3f s" % (model.name, N_REPEATS, best["predictions"]))
        for method in ("normal", "quantile"):
            print("  run, %-8s                      %8.3f s   ratio run / predictions %6.2f   (target <= 1.2)"
                  % (method, best[method], best[method] / best["predictions"]))


if __name__ == "__main__":
    main()
