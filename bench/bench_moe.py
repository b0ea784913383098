"""Benchmark: gating-weighted average effects of a mixture of experts against the model's own prediction.

``run_effects_moe_average`` of one pair of gated features on a 5000-row sample evaluates the
gates on every (grid cell, sample row); the model's ``predict`` on those same rows (the
sample with the pair set to each cell's values) runs the gates and every expert on them.
Target: the average effects take at most 2.0 times that prediction. A main effect on the
default grid of 100 points is timed the same way.

The mixture is the default ``KvMoERegressor`` (3 clusters on every feature, depth-2 experts
of 100 trees) fitted on 20k rows of 6 features; both sides run with the same thread count,
timed in turn. The interpreter (the experts' effect extraction) is built before timing.

Run: ``python bench/bench_moe.py [threads]`` (default 1). The machine is shared: read the
ratios, not the absolute times.
"""

from __future__ import annotations

import sys

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")
from temporary_store import temporary_store  # noqa: E402  (the script's folder is on the path)
temporary_store("bench_moe_")

from bench_fanova import paired_best  # noqa: E402  (the script's folder is on the path)
from threadpoolctl import threadpool_limits  # noqa: E402

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.models import KvMoERegressor  # noqa: E402
from kavrin.testsuite.interpret.moe import InterpretMoeFANOVA  # noqa: E402

N_ROWS, N_FEATURES, SAMPLE_SIZE = 20_000, 6, 5000


def evaluated_rows(X, features_idx, grids, sample_size, random_state=0):
    """The rows the average effects evaluate: the sample, with the features set to each grid point."""
    np.random.seed(random_state)
    sample = X[np.random.choice(len(X), sample_size, replace=False)]
    blocks = []
    for point in np.ndindex(*[len(grid) for grid in grids]):
        block = sample.copy()
        for axis, column in enumerate(features_idx):
            block[:, column] = grids[axis][point[axis]]
        blocks.append(block)
    return np.vstack(blocks)


def main(threads):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    y = (np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + X[:, 3] * X[:, 4] + 0.1 * rng.normal(size=N_ROWS))
    frame = pd.DataFrame(X, columns=["x%d" % i for i in range(N_FEATURES)])
    frame["y"] = y
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=0.5, random_state=0)
    train_x, train_y, _ = dataset.get_X_y_data(dataset="train")
    test_x = dataset.get_X_y_data(dataset="test")[0]
    with threadpool_limits(limits=threads):
        model = KvMoERegressor(n_jobs=threads, name="moe").fit(train_x, train_y)
        host = InterpretMoeFANOVA(dataset, model)
        print("KvMoERegressor (3 clusters, 100 depth-2 trees per expert), %d test rows, sample %d, %d thread(s)"
              % (len(test_x), SAMPLE_SIZE, threads))
        for features, grid_size in ((("x0", "x1"), 20), (("x0",), 100)):
            result = host.run_effects_moe_average(features, grid_size=grid_size, sample_size=SAMPLE_SIZE)
            grids = [result.value["Value"]] if len(features) == 1 else list(result.value["Value"])
            features_idx = [dataset.feature_names.index(name) for name in features]
            rows = evaluated_rows(test_x, features_idx, grids, SAMPLE_SIZE)
            average, predict = paired_best(
                lambda: host.run_effects_moe_average(features, grid_size=grid_size, sample_size=SAMPLE_SIZE),
                lambda: model.predict(rows))
            print("  %-10s grid %3d: %9d rows  average effects %.3f s, model prediction %.3f s, ratio %.2f "
                  "(target <= 2.0)" % (" & ".join(features), grid_size, len(rows), average, predict,
                                       average / predict))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
