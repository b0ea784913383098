"""Benchmark: LightGBM linear trees rearranged into effects, against LightGBM's own predict.

A 500-tree LightGBM model with linear trees (``max_depth=2``) on 30 features; in one run:

- extracting its effects (the booster's dump, the leaf table and the rearrangement into main
  effects and interactions, no purification) against ``predict`` on 100k rows (target: at
  most 1.0); the rearrangement alone is shown beside;
- counting every feature's marginal shares over all the rows (one pass a feature), and the
  purification under them, against the same ``predict``;
- the effects' rebuild of the raw output, as a check.

Our side runs on one thread; LightGBM predicts with the thread count given (default 1, the
same). Run: ``python bench/bench_linear_trees.py [threads]``. The machine is shared: read the
ratios, not the absolute times.
"""

from __future__ import annotations

import sys

import numpy as np

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

import lightgbm  # noqa: E402
from bench_fanova import paired_best  # noqa: E402

from kavrin.testsuite.interpret.fanova.tree_linear.extractor.lgbm_linear_trees import InterpretLGBMLinear  # noqa: E402

N_ROWS, N_FEATURES, N_TREES = 100_000, 30, 500


def main(threads):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    y = (X[:, 0] * X[:, 1] + np.abs(X[:, 2]) + X[:, 3] * (X[:, 4] > 0) + X[:, 5:].sum(axis=1) * 0.1
         + 0.1 * rng.normal(size=N_ROWS))
    model = lightgbm.LGBMRegressor(linear_tree=True, n_estimators=N_TREES, max_depth=2, num_leaves=4,
                                   learning_rate=0.1, n_jobs=threads, verbose=-1).fit(X, y)
    names = ["x%d" % index for index in range(N_FEATURES)]
    print("LightGBM linear trees: %d trees of depth 2, %d features; predict on %d rows, %d thread(s)"
          % (N_TREES, N_FEATURES, N_ROWS, threads))

    def extract():
        return InterpretLGBMLinear(model, names, None, purification=False)

    predict_time, extract_time = paired_best(lambda: model.predict(X, num_threads=threads), extract)
    extractor = extract()

    def rearrange():
        extractor._leaf_rearrangement()

    rearrange_time = paired_best(rearrange, rearrange)[0]
    count_time = paired_best(lambda: extractor.count_marginals(X), rearrange, repeats=3)[0]
    marginals = extractor.count_marginals(X)
    purify_time = paired_best(lambda: InterpretLGBMLinear(model, names, None).set_data(X[:1], marginals=marginals),
                              extract, repeats=3)[0] - extract_time
    raw = model.predict(X, raw_score=True)
    error = np.max(np.abs(extractor.predict_from_effects(X) - raw)) / np.ptp(raw)
    effects = extractor.effects_
    print("  %d leaves -> %d main effects, %d interactions" % (
        len(extractor.leaf_nodes_), len(effects["main_effect"]), len(effects["interaction"])))
    print("  extract (dump + leaf table + rearrangement): %8.4f s" % extract_time)
    print("    of which the rearrangement:                 %8.4f s" % rearrange_time)
    print("  marginal shares counted over %d rows:      %8.4f s" % (N_ROWS, count_time))
    print("  purification under them, besides:            %8.4f s" % purify_time)
    print("  lightgbm predict:                             %8.4f s" % predict_time)
    print("  ratio extract / predict: %.3f (target <= 1.0)" % (extract_time / predict_time))
    print("  ratio rearrangement / predict: %.3f" % (rearrange_time / predict_time))
    print("  ratio counting / predict: %.3f; purification / predict: %.3f"
          % (count_time / predict_time, purify_time / predict_time))
    print("  largest |intercept + effects - raw score| / raw-score spread: %.2e" % error)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
