"""Benchmark: the explainers on 100k rows x 30 features.

1. Accumulated local effects of one feature and of a pair, kavrin's ``ale`` against the PyALE
   package's ``ale`` on the same rows, grid size and prediction function, for two models: a
   linear model whose predictions cost almost nothing (the ALE computation itself is timed)
   and a histogram gradient-boosting model (a realistic model, whose predictions dominate).
   Printed: best-of-N seconds of each side (timed in turn), the ratio kavrin / PyALE, and the rows each side
   hands to the model.
2. The overhead of each explainer beyond the model and library calls it must make: the whole
   ``run`` on a data set of 100k rows (test partition 50k, default sample sizes), timed
   against the time spent inside the model's prediction methods and inside the library
   routines it calls (permutation importance, the SHAP kernel explainer, the LIME explainer,
   partial dependence). Nested calls count once. Printed: run time, model and library time,
   the time of the data set's partition read (``get_X_y_data``, the system's own data layer)
   and the overhead share beyond model, library and data read.

Run: ``python bench/bench_explain.py [--threads N] [--repeats R] [--skip-overhead]``. N (default
2) limits the OpenMP and BLAS pools of both sides alike.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import logging
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from PyALE import ale as pyale_ale  # noqa: E402
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor  # noqa: E402
from kavrin.testsuite.explain import ale as ale_module  # noqa: E402
from kavrin.testsuite.explain import hstatistic, lime_explainer, pdp, pfi, shap_explainer  # noqa: E402
from kavrin.testsuite.explain.PyALE import ale as kavrin_ale  # noqa: E402

N_ROWS, N_FEATURES, GRID, SEED = 100_000, 30, 20, 0
COLUMNS = ["x%02d" % i for i in range(N_FEATURES)]


def make_rows(n_rows, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, N_FEATURES))
    X[:, 1] = 0.6 * X[:, 0] + 0.8 * X[:, 1]  # correlated, as ALE is meant for
    signal = X[:, :5] @ np.array([2.0, -1.0, 0.5, 1.5, -0.5]) + X[:, 0] * X[:, 2]
    return X, signal


class Counted:
    """A model's ``predict`` that keeps the number of rows it was asked for."""

    def __init__(self, predict):
        self.predict_rows = predict
        self.rows = 0

    def predict(self, X):
        self.rows += len(X)
        return self.predict_rows(np.asarray(X, dtype=float))


def alternately(first, second, repeats):
    """Best-of-``repeats`` seconds of each function, the two timed in turn so that a change of
    load on the shared machine reaches both sides alike."""
    times = ([], [])
    for _ in range(repeats):
        for function, kept in zip((first, second), times):
            start = time.perf_counter()
            function()
            kept.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def ale_against_pyale(repeats):
    X, signal = make_rows(N_ROWS, SEED)
    frame = pd.DataFrame(X, columns=COLUMNS)
    coef = np.random.default_rng(1).normal(size=N_FEATURES)
    booster = HistGradientBoostingRegressor(max_iter=100, random_state=0).fit(X[:20_000], signal[:20_000])
    models = {"linear": lambda rows: rows @ coef, "gradient boosting": booster.predict}
    print("ALE on %d rows x %d features, grid %d: kavrin against PyALE (best of %d)" % (N_ROWS, N_FEATURES, GRID,
                                                                                        repeats))
    print("%-18s %-9s %10s %10s %8s %14s" % ("model", "features", "kavrin s", "PyALE s", "ratio", "rows k / P"))
    for model_name, predict in models.items():
        for feature in (["x00"], ["x00", "x01"]):
            ours, theirs = Counted(predict), Counted(predict)
            ours_time, theirs_time = alternately(
                lambda: kavrin_ale(X=frame, predict_func=ours.predict, feature=feature, grid_size=GRID),
                lambda: pyale_ale(X=frame, model=theirs, feature=feature, grid_size=GRID, include_CI=False,
                                  plot=False), repeats)
            print("%-18s %-9s %10.3f %10.3f %8.2f %14s" % (
                model_name, "+".join(feature), ours_time, theirs_time, ours_time / theirs_time,
                "%d / %d" % (ours.rows // repeats, theirs.rows // repeats)))


class Stopwatch:
    """Time spent inside wrapped callables; a call made inside another wrapped call counts once."""

    def __init__(self):
        self.inside = 0.0
        self._depth = 0

    def wrap(self, function):
        @functools.wraps(function)
        def timed(*args, **kwargs):
            self._depth += 1
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self._depth -= 1
                if self._depth == 0:
                    self.inside += time.perf_counter() - start

        return timed

    @contextlib.contextmanager
    def patched(self, owner, name):
        own = name in vars(owner)
        original = getattr(owner, name)
        setattr(owner, name, self.wrap(original))
        try:
            yield
        finally:
            if own:
                setattr(owner, name, original)
            else:
                delattr(owner, name)


def overhead_case(task):
    X, signal = make_rows(N_ROWS, SEED)
    frame = pd.DataFrame(X, columns=COLUMNS)
    if task == "regression":
        frame["y"] = signal
        estimator, wrapper = HistGradientBoostingRegressor(max_iter=100, random_state=0), KvSKLearnRegressor
    else:
        frame["y"] = (signal > 0).astype(int)
        estimator, wrapper = HistGradientBoostingClassifier(max_iter=100, random_state=0), KvSKLearnClassifier
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=0.5, random_state=0)
    X_train, y_train, _ = dataset.get_X_y_data(dataset="train")
    model = wrapper(estimator, name="hgb").fit(X_train, y_train.ravel())
    return dataset, model


def explainer_calls(dataset, model):
    """(name, run, library routines to time as (owner, attribute)) of each explainer."""
    import lime.lime_tabular
    import shap

    return [
        ("PFI", lambda: pfi.PFIExplainer(dataset, model).run(n_repeats=5), [(pfi, "permutation_importance")]),
        ("SHAP", lambda: shap_explainer.SHAPExplainer(dataset, model).run(baseline_sample_size=100),
         [(shap.KernelExplainer, "__init__"), (shap.KernelExplainer, "shap_values")]),
        ("LIME", lambda: lime_explainer.LIMEExplainer(dataset, model).run(),
         [(lime.lime_tabular.LimeTabularExplainer, "__init__"),
          (lime.lime_tabular.LimeTabularExplainer, "explain_instance")]),
        ("ALE 1D", lambda: ale_module.ALEExplainer(dataset, model).run("x00"), []),
        ("ALE 2D", lambda: ale_module.ALEExplainer(dataset, model).run(("x00", "x01")), []),
        ("ALE all", lambda: ale_module.ALEExplainer(dataset, model).run(None, sample_size=2000), []),
        ("H-statistic", lambda: hstatistic.HStatistics(dataset, model).run(features=COLUMNS[:4], sample_size=1000),
         [(hstatistic, "partial_dependence")]),
        ("PDP 1D", lambda: pdp.PDPExplainer(dataset, model).run("x00"), [(pdp, "partial_dependence")]),
        ("PDP 2D", lambda: pdp.PDPExplainer(dataset, model).run(("x00", "x01"), grid_resolution=10),
         [(pdp, "partial_dependence")]),
    ]


def explainer_overhead(repeats):
    print()
    print("Overhead of each explainer beyond its model and library calls (best of %d runs)" % repeats)
    print("%-15s %-12s %9s %10s %8s %9s" % ("task", "explainer", "run s", "inside s", "read s", "overhead"))
    for task in ("regression", "classification"):
        dataset, model = overhead_case(task)
        for name, run, routines in explainer_calls(dataset, model):
            best = None
            for _ in range(repeats):
                watch, read = Stopwatch(), Stopwatch()
                with contextlib.ExitStack() as stack:
                    for owner, attribute in routines + [(model, "predict"), (model, "predict_proba")]:
                        if hasattr(owner, attribute):
                            stack.enter_context(watch.patched(owner, attribute))
                    stack.enter_context(read.patched(dataset, "get_X_y_data"))
                    start = time.perf_counter()
                    run()
                    total = time.perf_counter() - start
                if best is None or total < best[0]:
                    best = (total, watch.inside, read.inside)
            total, inside, reading = best
            print("%-15s %-12s %9.3f %10.3f %8.3f %8.1f%%" % (task, name, total, inside, reading,
                                                             100 * (1 - (inside + reading) / total)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-overhead", action="store_true")
    arguments = parser.parse_args()
    logging.getLogger("PyALE").setLevel(logging.WARNING)
    logging.getLogger("PyALE._ALE_generic").setLevel(logging.WARNING)
    warnings.filterwarnings("ignore", category=UserWarning)
    with threadpool_limits(limits=arguments.threads):
        ale_against_pyale(arguments.repeats)
        if not arguments.skip_overhead:
            explainer_overhead(arguments.repeats)


if __name__ == "__main__":
    main()
