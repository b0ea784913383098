"""Benchmark: the tuners' overhead beyond scikit-learn's own search of the same candidates.

Each tuner's ``run`` (argument checks, the search, the leaderboard, the box plots and the
parallel chart) is timed beside a plain ``GridSearchCV`` that cross-validates exactly the
candidates the tuner evaluated (the same settings, folds, scorers and model, one worker
each), and the ratio tuner / scikit-learn is printed. A prediction-function model that trains
the same model is tuned too: alone, holding a 200 MB table, and made of functions of a module
that name a 200 MB table of its own. Its search also copies the whole model, with what its
functions name, and asks it to predict a few hundred rows before and after. A ratio of at most 1.10 means an
overhead of at most 10%. The two sides alternate and the best of several runs counts, since
the fits dominate and a shared machine's load moves them; the time of the tuners' own
ending (leaderboard and charts) is printed as well. Run: ``python bench/bench_tuning.py``.
"""

from __future__ import annotations

import logging
import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.model_selection import GridSearchCV

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.models import KvXGBRegressor  # noqa: E402
from kavrin.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch  # noqa: E402
from kavrin.models.tune.optuna import ModelTuneOptuna  # noqa: E402
from kavrin.models.tune.pso import ModelTunePSO  # noqa: E402
from kavrin.models.tune.utils import METRIC_DICT, tuning_result  # noqa: E402
from kavrin.models.wrappers.api import kavrin_arbitrary_regressor  # noqa: E402

N_ROWS, REPEATS, CV = 3000, 5, 3
METRICS = ["MSE", "R2"]


def make_dataset(n_rows=N_ROWS, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, 8))
    frame = pd.DataFrame(X, columns=["x%d" % i for i in range(8)])
    frame["y"] = X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + 0.1 * rng.normal(size=n_rows)
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.2, random_state=0)
    return dataset


def model():
    # One thread on both sides.
    return KvXGBRegressor(n_estimators=30, max_depth=3, name="xgb", n_jobs=1, tree_method="hist")


def plain_search(dataset, candidates):
    X, y, w = dataset.get_X_y_data(dataset="train")
    grid = [{name: [value] for name, value in setting.items()} for setting in candidates]
    search = GridSearchCV(model(), grid, scoring={m: METRIC_DICT[m] for m in METRICS}, cv=CV, refit=False,
                          n_jobs=1)
    search.fit(X, y.ravel(), sample_weight=w)


def function_model(held_mb=0):
    """A prediction-function model training the same XGBoost model into a closure (which a search
    fits one fit at a time in this process, on a copy of the whole model), holding a table of
    ``held_mb`` megabytes besides."""
    import xgboost

    kept = {"table": np.zeros(held_mb * 2 ** 17)}

    def fit(X, y, sample_weight, **params):
        kept["xgb"] = xgboost.XGBRegressor(n_estimators=30, n_jobs=1, tree_method="hist", **params).fit(
            X, y, sample_weight=sample_weight)

    return kavrin_arbitrary_regressor(lambda X, **params: kept["xgb"].predict(X), fit, name="fn", max_depth=3)


# A notebook's objects, which the functions below name: a search copies them with the model.
NAMED = {}


def named_fit(X, y, sample_weight, **params):
    import xgboost

    NAMED["xgb"] = xgboost.XGBRegressor(n_estimators=30, n_jobs=1, tree_method="hist", **params).fit(
        X, y, sample_weight=sample_weight)


def named_predict(X, **params):
    return NAMED["xgb"].predict(X)


def naming_model(named_mb):
    """A prediction-function model of this module's functions, which train the same XGBoost model
    into a dictionary of the module holding a table of ``named_mb`` megabytes."""
    NAMED.clear()
    NAMED["table"] = np.zeros(named_mb * 2 ** 17)
    return kavrin_arbitrary_regressor(named_predict, named_fit, name="fn", max_depth=3)


GRID = {"max_depth": [2, 3, 4, 5], "learning_rate": [0.05, 0.1, 0.3], "subsample": [0.7, 1.0]}

TUNERS = {
    "grid (24 candidates)": lambda ds: ModelTuneGridSearch(ds, model()).run(
        {"max_depth": [2, 3, 4, 5], "learning_rate": [0.05, 0.1, 0.3], "subsample": [0.7, 1.0]},
        metric=METRICS, cv=CV, n_jobs=1),
    "random (24 candidates)": lambda ds: ModelTuneRandomSearch(ds, model()).run(
        {"max_depth": [2, 3, 4, 5], "learning_rate": stats.uniform(0.01, 0.3), "subsample": [0.7, 1.0]},
        n_iter=24, metric=METRICS, cv=CV, n_jobs=1),
    "pso (5 x 4 x 2 candidates)": lambda ds: ModelTunePSO(ds, model()).run(
        {"max_depth": [2, 6], "learning_rate": [0.01, 0.3]}, {"max_depth": "int"}, n_iter=5, n_particles=4,
        metric=METRICS, cv=CV, n_jobs=1),
    "grid, function model": lambda ds: ModelTuneGridSearch(ds, function_model()).run(
        GRID, metric=METRICS, cv=CV, n_jobs=1),
    "grid, function, 200 MB": lambda ds: ModelTuneGridSearch(ds, function_model(200)).run(
        GRID, metric=METRICS, cv=CV, n_jobs=1),
    "grid, naming 200 MB": lambda ds: ModelTuneGridSearch(ds, naming_model(200)).run(
        GRID, metric=METRICS, cv=CV, n_jobs=1),
    "optuna tpe (24 trials)": lambda ds: ModelTuneOptuna(ds, model()).run(
        {"max_depth": stats.randint(2, 6), "learning_rate": stats.uniform(0.01, 0.3), "subsample": [0.7, 1.0]},
        n_iter=24, sampler_args={"seed": 0}, metric=METRICS, cv=CV, n_jobs=1),
}


def timed(function):
    start = time.perf_counter()
    value = function()
    return time.perf_counter() - start, value


def ending_seconds(result, dataset):
    """Time of the tuners' common ending alone, rebuilt from a result."""
    scoring = {m: METRIC_DICT[m] for m in METRICS}
    names = [key[len("param_"):] for key in result.value if key.startswith("param_")]
    seconds, _ = timed(lambda: tuning_result(
        key=result.key, title="HPO", search_result=result.value, param_names=names, metric_list=METRICS,
        scoring=scoring, space={}, inputs=result.inputs, dataset=dataset, model=model()))
    return seconds


def main():
    import optuna

    warnings.simplefilter("ignore")
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    logging.getLogger("optuna").setLevel(logging.WARNING)
    dataset = make_dataset()
    print("%-28s %10s %10s %8s %10s" % ("tuner", "tuner s", "sklearn s", "ratio", "ending ms"))
    for name, run in TUNERS.items():
        tuner_times, plain_times = [], []
        for _ in range(REPEATS):
            seconds, result = timed(lambda: run(dataset))
            tuner_times.append(seconds)
            plain_times.append(timed(lambda: plain_search(dataset, result.value["params"]))[0])
        tuner, plain = min(tuner_times), min(plain_times)
        print("%-28s %10.3f %10.3f %8.3f %10.1f" % (name, tuner, plain, tuner / plain,
                                                     1000 * ending_seconds(result, dataset)))


if __name__ == "__main__":
    main()
