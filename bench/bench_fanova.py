"""Benchmark: functional-ANOVA effects of a depth-2 XGBoost model of 1000 trees on rows x 30 features.

Two comparisons, each side with the same number of threads, in one run:

- building and purifying every main effect and interaction (reading the booster's trees and
  counting every feature's marginal shares over all the rows included) against XGBoost's
  TreeSHAP, ``predict(pred_contribs=True)`` on the same rows (target: at most 0.2), on
  complete rows and on rows missing 30% of the values of a third of the features (each
  feature's missing cell then has its share, and every table its missing row and column);
- evaluating every main effect and interaction for the rows (at most 100k of them, so that
  the matrix of every effect stays in memory) against XGBoost's own ``predict`` on them
  (target: at most 1.0), and against a vectorised NumPy evaluation of the same tables
  (``np.searchsorted`` per effect, a missing value at its feature's missing cell).

Run: ``python bench/bench_fanova.py [threads] [--rows N]`` (default 4 threads, 100k rows). The
machine is shared: run it while nothing heavy runs, and read the ratios, not the absolute times.
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

import xgboost  # noqa: E402

from kavrin import _native  # noqa: E402
from kavrin.testsuite.interpret.fanova.tree_constant.base import _MAX_CELLS, _MAX_SWEEPS  # noqa: E402
from kavrin.testsuite.interpret.fanova.tree_constant.extractor.xgb_trees import InterpretXGBoot  # noqa: E402

N_ROWS, N_FEATURES, N_TREES, REPEATS = 100_000, 30, 1000, 3
# Rows of the evaluation comparison at most: a matrix of every effect for them (some 500 columns).
N_EVALUATED = 100_000
# The gappy case: this share of the values missing in every third feature.
MISSING_SHARE = 0.3


def best_of(function, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def paired_best(first, second, repeats=5):
    """Best times of two functions timed in turn, so that both meet the same machine load."""
    times = ([], [])
    for _ in range(repeats):
        for function, record in zip((first, second), times):
            start = time.perf_counter()
            function()
            record.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def numpy_effects(extractor, X):
    """Every effect for every row, located with np.searchsorted on the float32 values, a missing
    value at its feature's missing cell (the tables' last row and column)."""
    seen = X.astype(np.float32).astype(float)
    out = np.empty((len(X), len(extractor.effect_fidx_)))
    for position, fidx in enumerate(extractor.effect_fidx_):
        table = extractor._table(position)
        cells = []
        for axis, feature in enumerate(fidx):
            cuts = extractor._axis_cuts(position, axis)
            cells.append(np.where(np.isnan(seen[:, feature]), len(cuts) + 1,
                                  np.searchsorted(cuts, seen[:, feature], side="right")))
        out[:, position] = table[cells[0], cells[1] if len(cells) == 2 else 0]
    return out


def fitted(X, noise, threads):
    """The model of the rows (a missing value read as 0, and missing x0 adding 1)."""
    filled = np.nan_to_num(X)
    y = (filled[:, 0] * filled[:, 1] + np.sin(filled[:, 2]) + filled[:, 3] * (filled[:, 4] > 0)
         + filled[:, 5:].sum(axis=1) * 0.1 + noise + np.isnan(X[:, 0]))
    model = xgboost.XGBRegressor(n_estimators=N_TREES, max_depth=2, learning_rate=0.1, n_jobs=threads).fit(X, y)
    model.get_booster().set_param({"nthread": threads})
    return model


def build_comparison(label, X, noise, threads):
    """Building and purifying the effects against TreeSHAP on the same rows; returns the model,
    the extractor and the ratio."""
    model = fitted(X, noise, threads)
    booster = model.get_booster()
    matrix = xgboost.DMatrix(X, nthread=threads)
    names = ["x%d" % i for i in range(N_FEATURES)]
    types = ["numerical"] * N_FEATURES
    print("%s: %d rows, %.1f%% of the values missing" % (label, len(X), 100 * np.isnan(X).mean()))

    shap_time = best_of(lambda: booster.predict(matrix, pred_contribs=True), repeats=1)

    def build():
        return InterpretXGBoot(model, names, types, purification=True).set_data(X)

    build_time = best_of(build)
    extractor = build()
    leaves = extractor._leaves

    marginals = extractor.marginals_

    def engine_only():
        _native.fanova_build(leaves["offsets"], leaves["feature"], leaves["lower"], leaves["upper"],
                             leaves["value"], N_FEATURES, extractor._start, marginals["cut_ptr"], marginals["cuts"],
                             marginals["counts"], extractor.sample_, False, True, extractor.tolerance, _MAX_SWEEPS,
                             _MAX_CELLS, leaves["missing"], marginals["missing"], extractor.missing_value_)

    engine_time = best_of(engine_only)
    count_time = best_of(lambda: extractor.count_marginals(X))
    print("  %d effects (%d interactions); marginal shares over all %d rows" % (
        len(extractor.effect_fidx_), sum(len(f) == 2 for f in extractor.effect_fidx_), len(X)))
    print("  build + purify (reading the trees included): %8.3f s" % build_time)
    print("    of which counting the marginal shares:     %8.3f s" % count_time)
    print("    of which the C++ engine alone:             %8.3f s" % engine_time)
    print("  xgboost pred_contribs (TreeSHAP):            %8.3f s" % shap_time)
    print("  ratio build / pred_contribs: %.4f (target <= 0.2)" % (build_time / shap_time))
    return model, extractor, build_time / shap_time


def main(threads, n_rows):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n_rows, N_FEATURES))
    noise = 0.1 * rng.normal(size=n_rows)
    print("depth-2 XGBoost, %d trees, %d rows x %d features, %d threads" % (N_TREES, n_rows, N_FEATURES, threads))
    gappy = X.copy()
    for feature in range(0, N_FEATURES, 3):
        gappy[rng.random(n_rows) < MISSING_SHARE, feature] = np.nan
    _, _, gappy_ratio = build_comparison("rows missing values in a third of the features", gappy, noise, threads)
    del gappy
    model, extractor, ratio = build_comparison("complete rows", X, noise, threads)
    booster = model.get_booster()
    print("ratios build / pred_contribs: complete %.4f, missing values %.4f (target <= 0.2)" % (ratio, gappy_ratio))

    # In-place prediction on the NumPy rows, as the effects take them (DMatrix predictions
    # are cached by XGBoost after the first call).
    X = X[:N_EVALUATED]
    print("  evaluation on %d rows" % len(X))
    predict_time, evaluate_time = paired_best(lambda: booster.inplace_predict(X, predict_type="margin"),
                                              lambda: extractor.predict_effects(X, n_jobs=threads))
    numpy_time = best_of(lambda: numpy_effects(extractor, X), repeats=1)
    values = extractor.predict_effects(X, n_jobs=threads)
    assert np.array_equal(values, numpy_effects(extractor, X))
    margin = booster.inplace_predict(X, predict_type="margin")
    error = np.max(np.abs(extractor.intercept_ + values.sum(axis=1) - margin)) / np.ptp(margin)
    print("  evaluate every effect:                       %8.3f s" % evaluate_time)
    print("  xgboost predict:                             %8.3f s" % predict_time)
    print("  numpy evaluation of the same tables:         %8.3f s" % numpy_time)
    print("  ratio evaluate / xgboost predict: %.3f (target <= 1.0)" % (evaluate_time / predict_time))
    print("  ratio evaluate / numpy:           %.3f" % (evaluate_time / numpy_time))
    print("  largest |intercept + effects - margin| / margin spread: %.2e" % error)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("threads", nargs="?", type=int, default=4)
    parser.add_argument("--rows", type=int, default=N_ROWS)
    arguments = parser.parse_args()
    main(arguments.threads, arguments.rows)
