"""Options a user sets together with a search: sample weights, parallel workers and their backends,
models of every kind the model zoo scores."""

from __future__ import annotations

import contextlib
import random
import threading
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
import torch
from catboost import CatBoostClassifier
from lightgbm import LGBMClassifier
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import BaggingClassifier, StackingClassifier, VotingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, roc_auc_score
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler
from sklearn.tree import DecisionTreeClassifier
from xgboost import XGBClassifier

from tests.models.conftest import SolverLogit, lbfgs

from kavrin.data.dataset import LocalDataSet
from kavrin.models.base import refused_fit_text
from kavrin.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from kavrin.models.tune.optuna import ModelTuneOptuna
from kavrin.models.tune.pso import ModelTunePSO
from kavrin.models import KvXGBClassifier
from kavrin.models.wrappers.api import kavrin_arbitrary_classifier, kavrin_sklearn_classifier
from kavrin.models.wrappers.builtin.moe import KvMoEClassifier
from kavrin.models.wrappers.builtin.neural_tree import KvNeuralTreeClassifier
from kavrin.models.wrappers.builtin.relu_dnn import KvReLUDNNClassifier, KvReLUDNNRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier

FEATURES = ["x0", "x1", "x2", "x3"]


def weighted_classification(weighted=True, rows=120, gaps=False):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(rows, 4)), columns=FEATURES)
    frame["y"] = (frame["x0"] - np.sin(2 * frame["x1"]) + 0.5 * rng.normal(size=rows) > 0).astype(int)
    frame["w"] = rng.uniform(0.1, 3.0, size=rows)
    if gaps:
        frame.loc[::5, "x1"] = np.nan
    dataset = LocalDataSet(name="weighted")
    dataset.load_dataframe(frame if weighted else frame.drop(columns="w"))
    dataset.set_target("y")
    dataset.set_task_type("Classification")
    if weighted:
        dataset.set_sample_weight("w")
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    return dataset


class OwnTree:
    """A classifier of the user's own: it keeps what it learns under a name without "_" and has
    no ``classes_``."""

    def __init__(self, max_depth=None):
        self.max_depth = max_depth

    def get_params(self, deep=True):
        return {"max_depth": self.max_depth}

    def set_params(self, **params):
        self.__dict__.update(params)
        return self

    def fit(self, X, y, sample_weight=None):
        self.tree = DecisionTreeClassifier(max_depth=self.max_depth, random_state=0)
        self.tree.fit(X, y, sample_weight=sample_weight)
        return self

    def predict_proba(self, X):
        return self.tree.predict_proba(X)


class FunctionsModel(ClassifierMixin, BaseEstimator):
    """A classifier of the user's own made of a probability function and a training function."""

    def __init__(self, predict_proba_function=None, fit_function=None, max_depth=None):
        self.predict_proba_function = predict_proba_function
        self.fit_function = fit_function
        self.max_depth = max_depth

    def fit(self, X, y, sample_weight=None):
        self.fit_function(X, y, sample_weight, max_depth=self.max_depth)
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, X):
        return self.predict_proba_function(X)


class TreeFunctions:
    """A training and a probability function bound to one tree, for a prediction-function model."""

    def fit(self, X, y, sample_weight, max_depth=None):
        self.tree = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)

    def predict_proba(self, X):
        return self.tree.predict_proba(X)


MODELS = {
    "scikit-learn": lambda: KvSKLearnClassifier(DecisionTreeClassifier(random_state=0), name="tree"),
    "own, no classes_": lambda: kavrin_sklearn_classifier(OwnTree(), name="own"),
    "prediction function": lambda: kavrin_arbitrary_classifier(TreeFunctions().predict_proba, TreeFunctions().fit,
                                                                name="fn"),
}


def _bound(model):
    if model.name == "fn":
        functions = TreeFunctions()
        model.set_params(predict_proba_function=functions.predict_proba, fit_function=functions.fit)
    return model


def folds(n_rows):
    positions = np.arange(n_rows)
    return [(positions[positions % 3 != k], positions[positions % 3 == k]) for k in range(3)]


def hand_scores(dataset, params, weighted):
    """The mean AUC and ACC over ``folds`` of a tree fitted with ``params`` on each fold's
    training rows, each fold weighed by its own rows' weights."""
    X, y, w = dataset.get_X_y_data("train")
    y = y.ravel()
    aucs, accs = [], []
    for train, test in folds(len(y)):
        tree = DecisionTreeClassifier(random_state=0, **params)
        tree.fit(X[train], y[train], sample_weight=w[train] if weighted else None)
        held = w[test] if weighted else None
        aucs.append(roc_auc_score(y[test], tree.predict_proba(X[test])[:, 1], sample_weight=held))
        accs.append(accuracy_score(y[test], tree.predict(X[test]), sample_weight=held))
    return np.mean(aucs), np.mean(accs)


TUNERS = {
    "grid": lambda dataset, model, **kw: ModelTuneGridSearch(dataset, model).run({"max_depth": [1, 3]}, **kw),
    "random": lambda dataset, model, **kw: ModelTuneRandomSearch(dataset, model).run(
        {"max_depth": [1, 2, 3]}, n_iter=2, **kw),
    "optuna": lambda dataset, model, **kw: ModelTuneOptuna(dataset, model).run(
        {"max_depth": [1, 2, 3]}, n_iter=3, sampler="random", sampler_args={"seed": 0}, **kw),
    "swarm": lambda dataset, model, **kw: ModelTunePSO(dataset, model).run(
        {"max_depth": [1, 3]}, {"max_depth": "int"}, n_iter=1, n_particles=2, **kw),
}


@pytest.fixture(scope="module")
def datasets():
    return {True: weighted_classification(True), False: weighted_classification(False)}


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("kind", list(MODELS))
@pytest.mark.parametrize("weighted", [True, False])
def test_every_tuner_scores_every_kind_of_model_as_a_hand_cross_validation(datasets, tuner, kind, weighted):
    dataset = datasets[weighted]
    model = _bound(MODELS[kind]())
    n_rows = len(dataset.get_X_y_data("train")[1])
    result = TUNERS[tuner](dataset, model, metric=["AUC", "ACC"], cv=folds(n_rows))
    record = result.value
    expected = np.array([hand_scores(dataset, params, weighted) for params in record["params"]])
    np.testing.assert_allclose(record["mean_test_AUC"], expected[:, 0], rtol=1e-12)
    np.testing.assert_allclose(record["mean_test_ACC"], expected[:, 1], rtol=1e-12)


def test_weights_change_the_scores_and_the_progress_bar_counts_every_fold(datasets, monkeypatch):
    from kavrin.models.tune import utils

    counts = []
    progress = utils.progress

    def counted(**settings):
        bar = progress(**settings)
        counts.append(bar)
        return bar

    monkeypatch.setattr(utils, "progress", counted)
    model = MODELS["scikit-learn"]()
    n_rows = len(datasets[True].get_X_y_data("train")[1])
    record = TUNERS["grid"](datasets[True], model, metric="AUC", cv=folds(n_rows)).value
    unweighted = TUNERS["grid"](datasets[False], model, metric="AUC", cv=folds(n_rows)).value
    assert not np.allclose(record["mean_test_AUC"], unweighted["mean_test_AUC"])
    assert [(bar.n, bar.total) for bar in counts] == [(6, 6), (6, 6)]


@pytest.mark.parametrize("make", [MODELS["scikit-learn"], lambda: kavrin_arbitrary_classifier(
    kept_tree_proba, fit_kept_tree, name="kept")], ids=["scikit-learn", "training outside itself"])
def test_the_progress_bar_moves_with_every_fold_scored(datasets, monkeypatch, make):
    from kavrin.models.tune import utils

    steps = []
    progress = utils.progress

    def counted(**settings):
        bar = progress(**settings)
        update = bar.update
        bar.update = lambda n=1: (steps.append(n), update(n))[1]
        return bar

    monkeypatch.setattr(utils, "progress", counted)
    n_rows = len(datasets[True].get_X_y_data("train")[1])
    TUNERS["grid"](datasets[True], make(), metric="AUC", cv=folds(n_rows), n_jobs=1)
    assert steps == [1] * 6


def moe_scores(dataset, tuner, chosen, n_jobs=None, backend="loky"):
    model = KvMoEClassifier(n_clusters=2, cluster_features=chosen, n_estimators=5)
    n_rows = len(dataset.get_X_y_data("train")[1])
    with joblib.parallel_config(backend=backend):
        record = TUNERS[tuner](dataset, model, metric="AUC", cv=folds(n_rows), n_jobs=n_jobs).value
    return dict(zip((params["max_depth"] for params in record["params"]), record["mean_test_AUC"]))


@pytest.mark.parametrize("tuner, backend", [("grid", "loky"), ("grid", "threading"), ("random", "threading"),
                                            ("optuna", "loky"), ("swarm", "loky")])
def test_a_mixture_named_by_its_features_tunes_alike_at_any_worker_count(datasets, tuner, backend):
    by_position = moe_scores(datasets[True], tuner, [2, 3])
    by_name = moe_scores(datasets[True], tuner, ["x2", "x3"], n_jobs=2, backend=backend)
    assert list(by_name) == list(by_position) and np.isfinite(list(by_position.values())).all()
    # Workers may run the experts on fewer threads, which can move the last digits of a sum.
    np.testing.assert_allclose(list(by_name.values()), list(by_position.values()), rtol=1e-9)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_candidate_refusing_missing_values_names_the_features_in_any_worker(n_jobs):
    from kavrin.models.wrappers.builtin.glm_tree import KvGLMTreeClassifier

    dataset = weighted_classification(gaps=True)
    X = dataset.get_X_y_data("train")[0]
    cv = folds(len(X))
    n_missing = int(np.isnan(X[cv[0][0], 1]).sum())  # in the first fold's training rows
    with pytest.raises(ValueError, match=r"All the 6 fits failed; .* %d rows have some, in x1\. Impute" % n_missing):
        ModelTuneGridSearch(dataset, KvGLMTreeClassifier()).run({"max_depth": [1, 2]}, cv=cv, n_jobs=n_jobs)


@pytest.mark.parametrize("backend", ["loky", "threading"])
@pytest.mark.parametrize("kind", ["own, no classes_", "prediction function"])
def test_models_of_the_users_own_score_alike_in_parallel_workers(datasets, kind, backend):
    dataset = datasets[True]
    n_rows = len(dataset.get_X_y_data("train")[1])
    with joblib.parallel_config(backend=backend):
        record = TUNERS["grid"](dataset, _bound(MODELS[kind]()), metric=["AUC", "ACC"], cv=folds(n_rows),
                                n_jobs=2).value
    expected = np.array([hand_scores(dataset, params, True) for params in record["params"]])
    np.testing.assert_allclose(record["mean_test_AUC"], expected[:, 0], rtol=1e-12)


# Networks whose fits draw their starting weights: wide layers make a fit spend long drawing
# them, so that fits running at once in threads draw at the same time.
NETWORKS = {
    "relu classifier": lambda: KvReLUDNNClassifier(hidden_layer_sizes=(256, 256, 256), epochs=1, name="relu"),
    "relu regressor": lambda: KvReLUDNNRegressor(hidden_layer_sizes=(256, 256, 256), epochs=1, name="relu"),
    "neural tree": lambda: KvNeuralTreeClassifier(n_estimators=3, epochs=2, batch_size=16, name="tree"),
}

SEED_TUNERS = {
    "grid": lambda dataset, model, **kw: ModelTuneGridSearch(dataset, model).run({"random_state": [0, 1, 2, 3]}, **kw),
    "random": lambda dataset, model, **kw: ModelTuneRandomSearch(dataset, model).run(
        {"random_state": [0, 1, 2, 3]}, n_iter=3, **kw),
    "optuna": lambda dataset, model, **kw: ModelTuneOptuna(dataset, model).run(
        {"random_state": [0, 1, 2, 3]}, n_iter=3, sampler="random", sampler_args={"seed": 0}, **kw),
    "swarm": lambda dataset, model, **kw: ModelTunePSO(dataset, model).run(
        {"random_state": [0, 9]}, {"random_state": "int"}, n_iter=1, n_particles=2, **kw),
}


def count_in_a_new_thread():
    counts = []
    thread = threading.Thread(target=lambda: counts.append(torch.get_num_threads()))
    thread.start()
    thread.join()
    return counts[0]


def seed_scores(dataset, tuner, network, n_jobs=1, backend="loky"):
    n_rows = len(dataset.get_X_y_data("train")[1])
    with joblib.parallel_config(backend=backend):
        record = SEED_TUNERS[tuner](dataset, NETWORKS[network](), cv=folds(n_rows), n_jobs=n_jobs).value
    splits = sorted(key for key in record if key.startswith("split") and "_test_" in key)
    return [params["random_state"] for params in record["params"]], np.array([record[key] for key in splits])


# Each fold's score at n_jobs=1 (AUC, or the negated MSE), as the package gave them before fits
# drew their starting weights from a generator of their own; rows the folds, columns the candidates.
@pytest.mark.parametrize("tuner, network, data, seeds, today", [
    ("grid", "relu classifier", "weighted", [0, 1, 2, 3],
     [[0.727258987805, 0.761447118089, 0.726421752996, 0.777068177138],
      [0.832965053931, 0.79501977177, 0.757010494134, 0.751741590669],
      [0.890907165871, 0.843006781007, 0.908514131789, 0.913690840686]]),
    ("random", "relu regressor", "regression", [2, 3, 1],
     [[-4.224784446751, -4.218517027568, -4.065293297575],
      [-4.108870473128, -4.070994593648, -3.969743134614],
      [-3.948309383012, -3.867765189984, -3.783316129063]]),
    ("optuna", "relu classifier", "unweighted", [1, 3, 0],
     [[0.791111111111, 0.853333333333, 0.791111111111],
      [0.823529411765, 0.737556561086, 0.755656108597],
      [0.857142857143, 0.892857142857, 0.870535714286]]),
    ("swarm", "relu regressor", "regression", [5, 6, 5, 6],
     [[-4.122815348146, -4.352541062988, -4.122815348146, -4.352541062988],
      [-4.050115027876, -4.203176848493, -4.050115027876, -4.203176848493],
      [-3.912471600122, -4.050411731717, -3.912471600122, -4.050411731717]]),
    ("grid", "neural tree", "weighted", [0, 1, 2, 3],
     [[0.825976527036, 0.819233201178, 0.821968175875, 0.821968175875],
      [0.86661283948, 0.878409709786, 0.861024565142, 0.865588514756],
      [0.924873666653, 0.915806551368, 0.92383252641, 0.922829467488]]),
])
def test_a_network_tunes_to_the_same_scores_at_any_worker_count_and_backend(datasets, regression_data, tuner,
                                                                             network, data, seeds, today):
    dataset = {"weighted": datasets[True], "unweighted": datasets[False], "regression": regression_data}[data]
    chosen, alone = seed_scores(dataset, tuner, network)
    assert chosen == seeds
    np.testing.assert_allclose(alone, today, rtol=1e-6)
    threads, state = torch.get_num_threads(), torch.random.get_rng_state()
    for backend in ("threading", "loky"):
        chosen_there, there = seed_scores(dataset, tuner, network, n_jobs=2, backend=backend)
        assert chosen_there == chosen
        np.testing.assert_array_equal(there, alone, err_msg=backend)
        # Fits in threads leave PyTorch's process-wide state as found: the global generator,
        # this thread's count and the count a thread started afterwards takes.
        assert torch.equal(torch.random.get_rng_state(), state), backend
        assert (torch.get_num_threads(), count_in_a_new_thread()) == (threads, threads), backend


# What a prediction-function model's training function trains, kept outside the model as its
# docstring has it, in a module's state: every copy of the model fitted in this process, whatever
# candidate or fold it is fitted for, trains and predicts with this one tree.
KEPT = {}


def fit_kept_tree(X, y, sample_weight, max_depth=None):
    KEPT["tree"] = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)


def kept_tree_proba(X):
    return KEPT["tree"].predict_proba(X)


def about(name, caught):
    return [str(warning.message) for warning in caught if repr(name) in str(warning.message)]


ONE_AT_A_TIME = ("The model 'kept' is tuned one fit at a time in this process, not %d at once: %s training function "
                 "(fit_function) may train what its prediction function reads outside the model, so each fold is "
                 "fitted and then scored before the next fit starts. Pass n_jobs=1 to tune it without this warning.")


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("configs, n_jobs, at_once", [
    ([{"backend": "threading"}], 2, 2),
    ([{"backend": "threading", "n_jobs": 3}], None, 3),  # the workers of joblib's configuration
    ([{"backend": "threading"}], 1, None),
    ([{"backend": "threading"}], None, None),  # joblib's threading backend runs one worker by default
    ([{"backend": "loky"}], 2, 2),
    ([{"backend": "loky"}], 1, None),
    ([{"backend": "sequential"}], None, None),
    # Nested configurations: the innermost one says how many fits would run at once.
    ([{"backend": "loky"}, {"backend": "threading"}], 2, 2),
    ([{"backend": "threading"}, {"backend": "loky"}], 2, 2),
    ([{"backend": "threading"}, {"n_jobs": 2}], None, 2),
    # Threads asked for without naming the backend.
    ([{"prefer": "threads"}], 2, 2),
    ([{"require": "sharedmem"}], 2, 2),
])
def test_a_model_training_outside_itself_scores_each_fold_with_its_own_fit(datasets, tuner, configs, n_jobs,
                                                                          at_once):
    dataset = datasets[True]
    n_rows = len(dataset.get_X_y_data("train")[1])
    model = kavrin_arbitrary_classifier(kept_tree_proba, fit_kept_tree, name="kept")
    KEPT.clear()  # the model cannot predict before the search
    with warnings.catch_warnings(record=True) as caught, contextlib.ExitStack() as configured:
        warnings.simplefilter("always")
        for config in configs:
            configured.enter_context(joblib.parallel_config(**config))
        record = TUNERS[tuner](dataset, model, metric=["AUC", "ACC"], cv=folds(n_rows), n_jobs=n_jobs).value
    # The fits ran in this process one at a time, each on a copy of the module's dictionary: the
    # module's own is left as it was, and the model as untrained as before.
    assert about("kept", caught) == ([] if at_once is None else [ONE_AT_A_TIME % (at_once, "its")])
    assert refused_fit_text(model) is None and KEPT == {}
    expected = np.array([hand_scores(dataset, params, True) for params in record["params"]])
    np.testing.assert_allclose(record["mean_test_AUC"], expected[:, 0], rtol=1e-12)
    np.testing.assert_allclose(record["mean_test_ACC"], expected[:, 1], rtol=1e-12)


def kept_tree_model(name=None):
    return kavrin_arbitrary_classifier(kept_tree_proba, fit_kept_tree, name=name)


# Where such a model may sit in what is tuned, and the name its depth is tuned by.
HOLDERS = {
    "pipeline step in a wrapper": (lambda: kavrin_sklearn_classifier(
        Pipeline([("keep", "passthrough"), ("fn", kept_tree_model())]), name="kept"), "fn__max_depth"),
    "estimator of a meta-estimator": (lambda: kavrin_sklearn_classifier(
        VotingClassifier([("fn", kept_tree_model())], voting="soft"), name="kept"), "fn__max_depth"),
}

DEPTH_TUNERS = {
    "grid": lambda dataset, model, name, **kw: ModelTuneGridSearch(dataset, model).run({name: [1, 3]}, **kw),
    "random": lambda dataset, model, name, **kw: ModelTuneRandomSearch(dataset, model).run(
        {name: [1, 2, 3]}, n_iter=2, **kw),
    "optuna": lambda dataset, model, name, **kw: ModelTuneOptuna(dataset, model).run(
        {name: [1, 2, 3]}, n_iter=2, sampler="random", sampler_args={"seed": 0}, **kw),
    "swarm": lambda dataset, model, name, **kw: ModelTunePSO(dataset, model).run(
        {name: [1, 3]}, {name: "int"}, n_iter=1, n_particles=2, **kw),
}


@pytest.mark.parametrize("tuner", list(DEPTH_TUNERS))
@pytest.mark.parametrize("holder", list(HOLDERS))
@pytest.mark.parametrize("backend, n_jobs", [("threading", 2), ("loky", 2), ("threading", 1)])
def test_a_model_training_outside_itself_within_what_is_tuned_scores_each_fold_with_its_own_fit(
        datasets, tuner, holder, backend, n_jobs):
    dataset = datasets[False]  # a pipeline takes no sample weights
    n_rows = len(dataset.get_X_y_data("train")[1])
    make, name = HOLDERS[holder]
    KEPT.clear()  # the model cannot predict before the search
    with warnings.catch_warnings(record=True) as caught, joblib.parallel_config(backend=backend):
        warnings.simplefilter("always")
        record = DEPTH_TUNERS[tuner](dataset, make(), name, metric="AUC", cv=folds(n_rows), n_jobs=n_jobs).value
    # The module's tree, which the pipeline of a step that needs no fit would predict with, is left as
    # it was: each fit trained a copy of it.
    assert about("kept", caught) == ([] if n_jobs == 1 else [ONE_AT_A_TIME % (n_jobs, "it holds a model whose")])
    assert KEPT == {}
    expected = [hand_scores(dataset, {"max_depth": params[name]}, False)[0] for params in record["params"]]
    np.testing.assert_allclose(record["mean_test_AUC"], expected, rtol=1e-12)


FUNCTION_REASON = "training function (fit_function) may train what its prediction function reads outside the model"


@pytest.mark.parametrize("model, reason", [
    # A prediction-function model with its training function, wherever it sits.
    pytest.param(lambda: kept_tree_model(), "its " + FUNCTION_REASON, id="alone"),
    pytest.param(lambda: make_pipeline(StandardScaler(), kept_tree_model()), "it holds a model whose " + FUNCTION_REASON,
                 id="pipeline step"),
    pytest.param(lambda: KvSKLearnClassifier(make_pipeline(StandardScaler(), kept_tree_model())),
                 "it holds a model whose " + FUNCTION_REASON, id="pipeline in a wrapper"),
    pytest.param(lambda: KvSKLearnClassifier(KvSKLearnClassifier(kept_tree_model())), "its " + FUNCTION_REASON,
                 id="wrapper in a wrapper"),
    pytest.param(lambda: make_pipeline(ColumnTransformer([("scaled", StandardScaler(), [0])], remainder="passthrough"),
                                       KvSKLearnClassifier(kept_tree_model())),
                 "it holds a model whose " + FUNCTION_REASON, id="after a column transformer"),
    pytest.param(lambda: StackingClassifier([("tree", DecisionTreeClassifier())], final_estimator=kept_tree_model()),
                 "it holds a model whose " + FUNCTION_REASON, id="final estimator"),
    pytest.param(lambda: BaggingClassifier(estimator=KvSKLearnClassifier(kept_tree_model())),
                 "it holds a model whose " + FUNCTION_REASON, id="bagged"),
    # Anything else of the user's: a class, a function, an object, wherever it sits.
    pytest.param(lambda: kavrin_arbitrary_classifier(kept_tree_proba),
                 "its predict_proba_function is a function of your own (kept_tree_proba)", id="no training function"),
    pytest.param(lambda: kavrin_sklearn_classifier(OwnTree()), "its estimator is of a class of your own (OwnTree)",
                 id="own estimator"),
    pytest.param(lambda: kavrin_sklearn_classifier(SolverLogit(fit_function="lbfgs")),
                 "its estimator is of a class of your own (SolverLogit)", id="solver's name"),
    pytest.param(lambda: make_pipeline(StandardScaler(), SolverLogit(fit_function=lbfgs)),
                 "its solverlogit is of a class of your own (SolverLogit)", id="own class in a pipeline"),
    pytest.param(lambda: FunctionsModel(kept_tree_proba, fit_kept_tree), "it is of a class of your own (FunctionsModel)",
                 id="a class made of functions"),
    pytest.param(lambda: KvSKLearnClassifier(make_pipeline(FunctionTransformer(np.log1p), FunctionTransformer(
        kept_tree_proba), DecisionTreeClassifier())),
                 "its estimator__functiontransformer-2__func is a function of your own (kept_tree_proba)", id="own function"),
    pytest.param(lambda: KvSKLearnClassifier(MLPClassifier(), name="m").set_params(random_state=OwnTree()),
                 "its estimator__random_state is of a class of your own (OwnTree)", id="own object as a setting"),
    # What keeps what it learns in itself, built of the known libraries' parts and settings alone.
    pytest.param(lambda: KvSKLearnClassifier(make_pipeline(StandardScaler(), DecisionTreeClassifier())), None,
                 id="scikit-learn pipeline"),
    pytest.param(lambda: KvSKLearnClassifier(make_pipeline(FunctionTransformer(np.log1p), ColumnTransformer(
        [("scaled", StandardScaler(), [0])], remainder="passthrough"), LogisticRegression(
            random_state=np.random.RandomState(0)))), None, id="numpy functions and generators"),
    pytest.param(lambda: KvSKLearnClassifier(StackingClassifier([("tree", DecisionTreeClassifier()), (
        "xgb", XGBClassifier(n_estimators=2)), ("lgbm", LGBMClassifier(n_estimators=2))],
        final_estimator=CatBoostClassifier(iterations=2, allow_writing_files=False)), name="stack"), None,
                 id="ensemble of the libraries"),
    pytest.param(lambda: KvXGBClassifier(n_estimators=2, name="xgb"), None, id="built-in model"),
    pytest.param(lambda: KvSKLearnClassifier(GridSearchCV(LogisticRegression(), {"C": [0.1, 1.0]}, cv=KFold(2)),
                                             name="searched"), None, id="search with a splitter"),
])
def test_only_models_known_to_keep_what_they_learn_are_searched_on_clones(model, reason):
    from kavrin.models.tune.one_at_a_time import why_one_at_a_time

    found = why_one_at_a_time(model())
    assert (found if found is None else found.reason) == (
        reason if reason is None or "fit_function" in reason
        else reason + ", which is not known to keep what it learns in itself")


def user_states():
    return (np.random.get_state(), random.getstate(), torch.random.get_rng_state(), torch.get_num_threads(),
            count_in_a_new_thread())


def assert_states_equal(found, now):
    (numpy_state, python_state, torch_state, threads, new_thread), (numpy_now, python_now, torch_now, *counts) = \
        found, now
    assert numpy_now[0] == numpy_state[0] and np.array_equal(numpy_now[1], numpy_state[1])
    assert numpy_now[2:] == numpy_state[2:]
    assert python_now == python_state and torch.equal(torch_now, torch_state)
    assert counts == [threads, new_thread]


@pytest.mark.parametrize("tuner", list(DEPTH_TUNERS))
@pytest.mark.parametrize("fails", [False, True])
def test_a_search_leaves_the_users_random_generators_and_threads_as_it_found_them(datasets, tuner, fails):
    dataset = datasets[True]
    n_rows = len(dataset.get_X_y_data("train")[1])
    np.random.seed(11)
    random.seed(11)
    np.random.uniform(size=3)  # a generator part way through its draws
    found = user_states()
    # A network draws nothing from the process-wide generators; a width of 0 fails every fit.
    model = KvReLUDNNClassifier(hidden_layer_sizes=0 if fails else (3,), epochs=1, name="relu")
    with contextlib.ExitStack() as stack:
        if fails:
            stack.enter_context(pytest.raises(ValueError, match="hidden_layer_sizes"))
        DEPTH_TUNERS[tuner](dataset, model, "epochs", cv=folds(n_rows), error_score="raise" if fails else np.nan)
    assert_states_equal(found, user_states())


UNTRAINABLE = ("Model %s is made of a prediction function and has no training function (fit_function), so the zoo "
               "cannot train it. It predicts as it is: put it under test directly, for example with "
               "LocalTestSuite(dataset=..., model=...); to train it in a zoo, give it a training function "
               "fit_function(X, y, sample_weight, **hyperparameters), for example with set_params(fit_function=...).")


@pytest.mark.parametrize("tuner", list(DEPTH_TUNERS))
@pytest.mark.parametrize("wrap, name", [(False, "fn"), (True, "wrapped")])
def test_a_prediction_function_without_training_function_is_refused_as_the_zoo_refuses_it(datasets, tuner, wrap,
                                                                                         name, monkeypatch):
    from kavrin.models.tune import utils

    model = kavrin_arbitrary_classifier(kept_tree_proba, name="fn")
    if wrap:
        model = kavrin_sklearn_classifier(model, name="wrapped")
    # Before any search starts: not even the data are read.
    monkeypatch.setattr(utils, "resolve_metrics", None)
    with pytest.raises(ValueError) as refused:
        DEPTH_TUNERS[tuner](datasets[True], model, "max_depth", cv=3)
    assert str(refused.value) == UNTRAINABLE % name


def c_scores(dataset, tuner, model, **settings):
    n_rows = len(dataset.get_X_y_data("train")[1])
    record = DEPTH_TUNERS[tuner](dataset, model, "C", metric=["AUC", "LogLoss"], cv=folds(n_rows), **settings).value
    splits = sorted(key for key in record if key.startswith("split") and "_test_" in key)
    return [params["C"] for params in record["params"]], np.array([record[key] for key in splits])


@pytest.mark.parametrize("tuner", list(DEPTH_TUNERS))
@pytest.mark.parametrize("solver", [None, "lbfgs", lbfgs], ids=["none", "text", "callable"])
def test_an_estimator_whose_parameter_fit_function_names_a_solver_tunes_as_one_without_it(datasets, tuner, solver):
    plain = c_scores(datasets[True], tuner, kavrin_sklearn_classifier(LogisticRegression(), name="plain"))
    own = c_scores(datasets[True], tuner, kavrin_sklearn_classifier(SolverLogit(fit_function=solver), name="own"))
    assert own[0] == plain[0]
    np.testing.assert_array_equal(own[1], plain[1])


@pytest.mark.parametrize("tuner", list(DEPTH_TUNERS))
@pytest.mark.parametrize("backend, n_jobs", [("loky", 1), ("loky", 2), ("threading", 1), ("threading", 2)])
def test_an_estimator_with_a_callable_solver_named_fit_function_fits_in_parallel_as_any_other(datasets, tuner,
                                                                                             backend, n_jobs):
    with joblib.parallel_config(backend=backend):
        plain = c_scores(datasets[True], tuner, kavrin_sklearn_classifier(LogisticRegression(), name="plain"),
                         n_jobs=n_jobs)
        with warnings.catch_warnings():
            # Taken for a prediction-function model, it was fitted one at a time in threads, saying so.
            warnings.filterwarnings("error", message=".*fit_function", category=UserWarning)
            own = c_scores(datasets[True], tuner, kavrin_sklearn_classifier(SolverLogit(fit_function=lbfgs),
                                                                            name="own"), n_jobs=n_jobs)
    assert own[0] == plain[0]
    np.testing.assert_array_equal(own[1], plain[1])


class Unanswering(ClassifierMixin, BaseEstimator):
    """A classifier of the user's own that trains but cannot answer."""

    def __init__(self, max_depth=1):
        self.max_depth = max_depth

    def fit(self, X, y, sample_weight=None):
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, X):
        raise RuntimeError("no answer")


def unanswering_function_model():
    kept = {}

    def fit(X, y, sample_weight, max_depth=None):
        kept["depth"] = max_depth

    def proba(X):
        raise RuntimeError("no answer")

    return kavrin_arbitrary_classifier(proba, fit, name="fn", max_depth=1)


@pytest.mark.parametrize("tuner", list(DEPTH_TUNERS))
@pytest.mark.parametrize("make", [lambda: kavrin_sklearn_classifier(Unanswering(), name="own"),
                                  unanswering_function_model], ids=["own", "prediction function"])
def test_a_search_whose_every_score_fails_keeps_its_error_scores_with_a_warning(datasets, tuner, make):
    dataset = datasets[True]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = DEPTH_TUNERS[tuner](dataset, make(), "max_depth", cv=3)
    assert len(result.table) and result.table["AUC"].isna().all() and result.table["AUC_rank"].isna().all()
    said = {str(warning.message).split(" Details")[0] for warning in caught}
    assert "Scoring failed. The score on this train-test partition for these parameters will be set to nan." in said
