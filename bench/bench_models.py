"""Timings of the built-in linear models, main effects, zoo scoring, stored predictions, telling
whether a model predicts, and predictions of a model that names its features.

Each line compares kavrin with the reference a user would otherwise run, as a ratio
(kavrin time / reference time; below 1 is faster). Run: python bench/bench_models.py [rows]
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "src"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "models"))

from conftest import StandInDataSet  # noqa: E402

from kavrin.models.wrappers.builtin.linear import KvElasticNet, wrapper_func  # noqa: E402
from kavrin.models.wrappers.scored import KvScoredClassifier  # noqa: E402
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier  # noqa: E402
from kavrin.testsuite.utils.metrics import get_scorer_funcs  # noqa: E402
from kavrin.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS  # noqa: E402

N_NUMERIC, N_CATEGORICAL, N_LEVELS = 20, 10, 6


def best_of(func, repeat=3):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def report(label, kavrin_seconds, reference_seconds, reference_label):
    print("%-44s kavrin %8.3f s   %-28s %8.3f s   ratio %5.2f"
          % (label, kavrin_seconds, reference_label, reference_seconds, kavrin_seconds / reference_seconds))


def make_data(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    numeric = rng.normal(size=(n_rows, N_NUMERIC))
    categorical = rng.integers(0, N_LEVELS, size=(n_rows, N_CATEGORICAL)).astype(str).astype(object)
    X = np.column_stack([numeric, categorical]).astype(object)
    names = ["n%d" % i for i in range(N_NUMERIC)] + ["c%d" % i for i in range(N_CATEGORICAL)]
    types = ["numerical"] * N_NUMERIC + ["categorical"] * N_CATEGORICAL
    y = numeric @ rng.normal(size=N_NUMERIC) + (categorical == "3").sum(axis=1) + rng.normal(size=n_rows)
    return X, y, names, types


def bench_linear_fit_predict(X, y, names, types):
    model = KvElasticNet(feature_names=names, feature_types=types, alpha=0.01)
    frame = pd.DataFrame(X, columns=names)
    categorical = [name for name, kind in zip(names, types) if kind == "categorical"]
    numeric = [name for name in names if name not in categorical]
    pipeline = make_pipeline(
        ColumnTransformer([("num", "passthrough", numeric),
                           ("cat", OneHotEncoder(handle_unknown="ignore"), categorical)]),
        ElasticNet(alpha=0.01),
    )
    report("elastic net fit, one-hot encoded", best_of(lambda: model.fit(X, y)),
           best_of(lambda: pipeline.fit(frame, y)), "sklearn pipeline fit")
    report("elastic net predict", best_of(lambda: model.predict(X)),
           best_of(lambda: pipeline.predict(frame)), "sklearn pipeline predict")
    return model


def _effect_through_full_design(model, fidx, X):
    # The reference: zero every other column, encode the whole matrix, multiply by coef_.
    masked = np.zeros_like(X)
    masked[:, fidx] = X[:, fidx]
    return wrapper_func(model.encoders_)(masked).to_numpy(dtype=float) @ model.coef_


def bench_main_effects(model, X):
    def reference():
        return [np.mean(_effect_through_full_design(model, fidx, X)) for fidx in range(X.shape[1])]

    report("main effects of all features", best_of(lambda: model.extract_model_info(X), repeat=1),
           best_of(reference, repeat=1), "encode full matrix per feature")


def bench_zoo_scoring(n_rows):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(n_rows, 30))
    y = (X[:, 0] + rng.normal(size=n_rows) > 0).astype(float).reshape(-1, 1)
    model = KvSKLearnClassifier(LogisticRegression(max_iter=200)).fit(X, y.ravel())

    from kavrin.models.zoo import _MemoizedPredictions

    def per_metric():
        for metric in CLASSIFICATION_METRICS:
            _, scorer, predict = get_scorer_funcs(model, metric)
            scorer(y=y, prediction=predict(X), sample_weight=None)

    def memoized():
        answers = _MemoizedPredictions(model)
        for metric in CLASSIFICATION_METRICS:
            _, scorer, predict = get_scorer_funcs(answers, metric)
            scorer(y=y, prediction=predict(X), sample_weight=None)

    report("zoo scoring, 5 classification metrics", best_of(memoized), best_of(per_metric),
           "one prediction per metric")


def bench_stored_predictions(n_rows):
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(n_rows, 30)), columns=["x%d" % i for i in range(30)])
    frame["proba"] = rng.uniform(size=n_rows)
    frame["y"] = (frame["proba"] > 0.5).astype(float)
    split = int(n_rows * 0.8)
    dataset = StandInDataSet(frame, target="y", task_type=CLASSIFICATION, prediction_proba="proba",
                             train_idx=np.arange(split), test_idx=np.arange(split, n_rows))
    model = KvScoredClassifier(dataset)
    test_x = dataset.get_X_y_data(dataset="test")[0]
    column = dataset.all_feature_names.index("proba")

    def direct():
        p = dataset.get_data(dataset="test")[:, [column]].astype(float)
        return np.hstack([1 - p, p])

    report("stored probabilities of the test partition", best_of(lambda: model.predict_proba(test_x)),
           best_of(direct), "read the column directly")


def bench_acceptance(n_trees=2000, n_calls=200):
    """What telling whether a model can predict costs: the cheap check of a large forest against
    scikit-learn's own, the suite's question (a prediction of a few rows) against the forest's
    own prediction of them, and a pipeline of the user's around the wrapper, predicting again
    and again, against the same pipeline around the forest itself."""
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.preprocessing import StandardScaler
    from sklearn.utils.validation import check_is_fitted

    from kavrin.models.base import can_predict, prediction_refusal, rows_to_ask

    rng = np.random.default_rng(0)
    X = rng.normal(size=(2000, 10))
    y = (X[:, 0] + rng.normal(size=2000) > 0).astype(int)
    forest = RandomForestClassifier(n_estimators=n_trees, max_depth=3, random_state=0).fit(X, y)
    model = KvSKLearnClassifier(forest, name="forest")
    report("can_predict, %d-tree forest" % n_trees, best_of(lambda: can_predict(model)),
           best_of(lambda: check_is_fitted(forest)), "scikit-learn's check_is_fitted")
    rows = rows_to_ask(X)
    report("asked to predict a few rows", best_of(lambda: prediction_refusal(model, rows, False)),
           best_of(lambda: forest.predict_proba(rows)), "the forest's predict_proba")
    around_wrapper = make_pipeline(StandardScaler(), KvSKLearnClassifier(
        RandomForestClassifier(n_estimators=n_trees, max_depth=3, random_state=0))).fit(X, y)
    around_forest = make_pipeline(StandardScaler(), RandomForestClassifier(
        n_estimators=n_trees, max_depth=3, random_state=0)).fit(X, y)
    few = X[:10]
    # Rounds of each in turn, the fastest of each kept: the two are measured under the same load.
    rounds = {id(around_wrapper): [], id(around_forest): []}
    for _ in range(10):
        for pipeline in (around_wrapper, around_forest):
            rounds[id(pipeline)].append(best_of(lambda: [pipeline.predict_proba(few) for _ in range(n_calls // 10)],
                                                repeat=1))
    report("%d predictions, a pipeline around the wrapper" % (n_calls // 10), min(rounds[id(around_wrapper)]),
           min(rounds[id(around_forest)]), "the pipeline around the forest")


def bench_named_features(n_rows):
    """What giving a model its features by name costs: the wrapper's probabilities for the data
    set's matrix, of a logistic regression and of an XGBoost model fitted on a data frame of the
    features in the data set's order and in another, against the estimator given the frame in its
    own order itself; and of the same models fitted on the matrix, against the estimator."""
    from xgboost import XGBClassifier

    from kavrin.exceptions import values_named_by

    rng = np.random.default_rng(3)
    names = ["x%02d" % i for i in range(30)]
    X = np.asfortranarray(rng.normal(size=(n_rows, 30)))
    y = (X[:, 0] - X[:, 1] + rng.normal(size=n_rows) > 0).astype(int)
    for label, make in (("logit", lambda: LogisticRegression(max_iter=200)),
                        ("xgboost", lambda: XGBClassifier(n_estimators=50, max_depth=4, n_jobs=1))):
        for order in ("matrix", "own order", "another order"):
            columns = names[::-1] if order == "another order" else names
            frame = pd.DataFrame(X, columns=names)[columns]
            estimator = make().fit(X if order == "matrix" else frame, y)
            model = KvSKLearnClassifier(estimator, name=label)

            def through_wrapper():
                with values_named_by(names):
                    model.predict_proba(X)

            report("%s fitted on %s, %d rows" % (label, "a matrix" if order == "matrix" else "names in " + order,
                                                   n_rows),
                   best_of(through_wrapper), best_of(lambda: estimator.predict_proba(X if order == "matrix"
                                                                                      else frame)),
                   "the estimator on its own rows")


def bench_positions_and_categories(n_rows):
    """What the other forms cost: a logistic regression fitted on other names (given the data
    set's features by position), a LightGBM model fitted on pandas categories (given the data
    set's text as its categories) and a pipeline picking columns by name fitted through the
    wrapper on the data set's matrix, each against the estimator given its own frame."""
    from lightgbm import LGBMClassifier

    from kavrin.exceptions import values_named_by

    rng = np.random.default_rng(4)
    names = ["x%02d" % i for i in range(20)] + ["c0", "c1"]
    numbers = rng.normal(size=(n_rows, 20))
    text = rng.choice(["a", "b", "c", "d"], size=(n_rows, 2)).astype(object)
    X = np.column_stack([numbers.astype(object), text])
    y = (numbers[:, 0] - numbers[:, 1] + (text[:, 0] == "b") + rng.normal(size=n_rows) > 0).astype(int)
    frame = pd.DataFrame(X, columns=names).infer_objects()
    numeric_X = numbers
    renamed = pd.DataFrame(numbers, columns=["r%02d" % i for i in range(20)])
    categories = frame.astype({"c0": "category", "c1": "category"})
    cases = [("logit fitted on other names", LogisticRegression(max_iter=200).fit(renamed, y), numeric_X, renamed,
              names[:20]),
             ("lightgbm fitted on categories", LGBMClassifier(n_estimators=50, verbose=-1, n_jobs=1).fit(categories, y),
              X, categories, names)]
    for label, estimator, rows, own_rows, given in cases:
        model = KvSKLearnClassifier(estimator, name="m")

        def through_wrapper():
            with values_named_by(given):
                model.predict_proba(rows)
        try:
            through_wrapper()
        except Exception as error:  # noqa: BLE001 - a version that refuses the model
            print("%-44s refused: %s" % (label + ", %d rows" % n_rows, type(error).__name__))
            continue
        report(label + ", %d rows" % n_rows, best_of(through_wrapper),
               best_of(lambda: estimator.predict_proba(own_rows)), "the estimator on its own rows")
    pipeline = make_pipeline(ColumnTransformer([("cat", OneHotEncoder(), ["c0", "c1"])], remainder="passthrough"),
                             LogisticRegression(max_iter=200))
    model = KvSKLearnClassifier(make_pipeline(ColumnTransformer([("cat", OneHotEncoder(), ["c0", "c1"])],
                                                                remainder="passthrough"),
                                              LogisticRegression(max_iter=200)), name="p")

    def fit_through_wrapper():
        with values_named_by(names):
            model.fit(X, y)
    try:
        fit_through_wrapper()
    except Exception as error:  # noqa: BLE001 - a version that cannot fit it
        print("%-44s refused: %s" % ("pipeline by name fitted, %d rows" % n_rows, type(error).__name__))
        return
    report("pipeline by name fitted, %d rows" % n_rows, best_of(fit_through_wrapper),
           best_of(lambda: pipeline.fit(frame, y)), "the pipeline on the frame")


def main():
    n_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print("rows: %d, features: %d numerical + %d categorical (%d levels)"
          % (n_rows, N_NUMERIC, N_CATEGORICAL, N_LEVELS))
    X, y, names, types = make_data(n_rows)
    with warnings.catch_warnings(), tempfile.TemporaryDirectory() as home:
        warnings.simplefilter("ignore")
        os.environ["MLFLOW_HOME"] = home
        model = bench_linear_fit_predict(X, y, names, types)
        bench_main_effects(model, X)
        bench_zoo_scoring(n_rows)
        bench_stored_predictions(n_rows)
        bench_acceptance()
        bench_named_features(n_rows)
        bench_positions_and_categories(n_rows)


if __name__ == "__main__":
    main()
