"""What a search leaves of the model it tunes: a model whose training function trains what its
prediction function reads outside the model is fitted in the process tuning it, one fit at a time,
on fresh copies of it and of what its code names, so that each candidate is scored on its own fit as
the session has it, and the model, with everything its functions share, predicts as before the
search; a model the search changed anyway (through a file) is taken as not trained."""

from __future__ import annotations

import functools
import importlib
import logging
import os
import pickle
import sqlite3
import sys
import threading
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor
from threadpoolctl import threadpool_info, threadpool_limits

from kavrin.data.dataset import LocalDataSet
from kavrin.models.base import refuse_unable, refused_fit_text
from kavrin.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from kavrin.models.tune.optuna import ModelTuneOptuna
from kavrin.models.tune.pso import ModelTunePSO
from kavrin.models.wrappers.api import (kavrin_arbitrary_classifier, kavrin_arbitrary_regressor,
                                        kavrin_sklearn_classifier, kavrin_sklearn_regressor)
from kavrin.models.zoo import LocalModelZoo

pytestmark = pytest.mark.usefixtures("mlflow_home")

TREES = {"classification": DecisionTreeClassifier, "regression": DecisionTreeRegressor}


@functools.lru_cache(maxsize=None)
def dataset(task, weighted=True):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(150, 3)), columns=["x0", "x1", "x2"])
    signal = frame["x0"] - np.sin(2 * frame["x1"]) + 0.8 * rng.normal(size=150)
    frame["y"] = (signal > 0).astype(int) if task == "classification" else signal
    frame["w"] = rng.uniform(0.1, 3.0, size=150)
    data = LocalDataSet(name=task)
    data.load_dataframe(frame if weighted else frame.drop(columns="w"))
    data.set_target("y")
    if task == "classification":
        data.set_task_type("Classification")
    if weighted:
        data.set_sample_weight("w")
    data.set_random_split(test_ratio=0.25, random_state=0)
    return data


def kept_tree(task, on_fit=None, max_depth=3):
    """A model whose training function keeps its tree in a closure that its prediction function
    reads, as a prediction-function model is trained; ``on_fit(X)`` is told of every fit."""
    kept = {}

    def fit(X, y, sample_weight, max_depth=None):
        if on_fit is not None:
            on_fit(X)
        kept["tree"] = TREES[task](max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)

    if task == "classification":
        return kavrin_arbitrary_classifier(lambda X: kept["tree"].predict_proba(X), fit, name="kept",
                                           max_depth=max_depth)
    return kavrin_arbitrary_regressor(lambda X, max_depth=None: kept["tree"].predict(X), fit, name="kept",
                                      max_depth=max_depth)


# -- the ways a prediction-function model is written ---------------------------------------------

# A tree kept by a module's functions, in a module's dictionary.
KEPT = {}


def fit_module_tree(X, y, sample_weight, max_depth=None):
    KEPT["tree"] = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)


def module_tree_proba(X):
    return KEPT["tree"].predict_proba(X)


def fit_into(store, X, y, sample_weight, max_depth=None):
    store["tree"] = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)


def proba_from(store, X):
    return store["tree"].predict_proba(X)


class TreeFunctions:
    """A training and a probability function bound to one object, which keeps the tree."""

    def fit(self, X, y, sample_weight, max_depth=None):
        self.tree = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)

    def predict_proba(self, X):
        return self.tree.predict_proba(X)


class Trainer:
    """A training function given as a callable object, which keeps the tree in a dictionary."""

    def __init__(self, store):
        self.store = store

    def __call__(self, X, y, sample_weight, max_depth=None):
        fit_into(self.store, X, y, sample_weight, max_depth=max_depth)


class OwnFunctionModel(ClassifierMixin, BaseEstimator):
    """A prediction-function model class of the user's own: its training function trains what its
    probability function reads."""

    def __init__(self, predict_proba_function=None, fit_function=None, max_depth=3):
        self.predict_proba_function = predict_proba_function
        self.fit_function = fit_function
        self.max_depth = max_depth

    def fit(self, X, y, sample_weight=None):
        self.fit_function(X, y, sample_weight, max_depth=self.max_depth)
        self.classes_ = np.unique(y)
        return self

    def predict_proba(self, X):
        return self.predict_proba_function(X)


def closure():
    store = {}

    def fit(X, y, sample_weight, max_depth=None):
        fit_into(store, X, y, sample_weight, max_depth=max_depth)

    return kavrin_arbitrary_classifier(lambda X: store["tree"].predict_proba(X), fit, name="kept", max_depth=3), store


def module_functions():
    return kavrin_arbitrary_classifier(module_tree_proba, fit_module_tree, name="kept", max_depth=3), KEPT


def methods_of_an_object():
    functions = TreeFunctions()
    return kavrin_arbitrary_classifier(functions.predict_proba, functions.fit, name="kept", max_depth=3), functions


def partial_trainer():
    store = {}
    return kavrin_arbitrary_classifier(lambda X: proba_from(store, X), functools.partial(fit_into, store),
                                       name="kept", max_depth=3), store


def partials():
    store = {}
    return kavrin_arbitrary_classifier(functools.partial(proba_from, store), functools.partial(fit_into, store),
                                       name="kept", max_depth=3), store


def callable_object():
    store = {}
    return kavrin_arbitrary_classifier(lambda X: proba_from(store, X), Trainer(store), name="kept", max_depth=3), store


def bound_methods_of_an_estimator():
    # The probability function is the user's estimator's own method; a lambda trains that estimator.
    estimator = LogisticRegression()
    model = kavrin_arbitrary_classifier(
        estimator.predict_proba, lambda X, y, sample_weight, C=1.0: estimator.set_params(C=C).fit(
            X, y, sample_weight=sample_weight), name="kept", C=1.0)
    return model, estimator


def own_class():
    store = {}
    model = OwnFunctionModel(lambda X: proba_from(store, X), lambda X, y, w, max_depth=None: fit_into(
        store, X, y, w, max_depth=max_depth))
    return kavrin_sklearn_classifier(model, name="kept"), store


def pipeline_step():
    model, store = closure()
    return kavrin_sklearn_classifier(Pipeline([("scale", StandardScaler()), ("fn", model)]), name="kept"), store


def tree(max_depth):
    return DecisionTreeClassifier(max_depth=max_depth, random_state=0)


# Each way: how it is made (the model and what its functions share), the parameter tuned, its
# values, what a hand cross-validation fits for a value, and whether it takes sample weights.
FORMS = {
    "closure": (closure, "max_depth", [1, 5], tree, True),
    "module's functions": (module_functions, "max_depth", [1, 5], tree, True),
    "methods of an object": (methods_of_an_object, "max_depth", [1, 5], tree, True),
    "partial trainer": (partial_trainer, "max_depth", [1, 5], tree, True),
    "partials": (partials, "max_depth", [1, 5], tree, True),
    "callable object": (callable_object, "max_depth", [1, 5], tree, True),
    "bound methods of an estimator, lambda trainer": (bound_methods_of_an_estimator, "C", [0.01, 1.0],
                                                      lambda C: LogisticRegression(C=C), True),
    "class of the user's own": (own_class, "max_depth", [1, 5], tree, True),
    # A pipeline takes no sample weights.
    "pipeline step in a wrapper": (pipeline_step, "fn__max_depth", [1, 5],
                                   lambda max_depth: Pipeline([("scale", StandardScaler()), ("fn", tree(max_depth))]),
                                   False),
}

# The forms whose training function is held by what is tuned.
HELD_FORMS = {"class of the user's own", "pipeline step in a wrapper"}

TUNERS = {
    "grid": lambda data, model, name, values, **kw: ModelTuneGridSearch(data, model).run({name: values}, **kw),
    "random": lambda data, model, name, values, **kw: ModelTuneRandomSearch(data, model).run(
        {name: values}, n_iter=2, **kw),
    "optuna": lambda data, model, name, values, **kw: ModelTuneOptuna(data, model).run(
        {name: values}, n_iter=2, sampler="random", sampler_args={"seed": 0}, **kw),
    "swarm": lambda data, model, name, values, **kw: ModelTunePSO(data, model).run(
        {name: values}, {name: "float" if isinstance(values[0], float) else "int"}, n_iter=1, n_particles=2, **kw),
}

WORKERS = [("loky", 1), ("loky", 2), ("threading", 1), ("threading", 2)]


def folds(n_rows):
    positions = np.arange(n_rows)
    return [(positions[positions % 3 != k], positions[positions % 3 == k]) for k in range(3)]


def answers(model, data, partition="test"):
    X = data.get_X_y_data(partition)[0]
    return model.predict_proba(X) if data.task_type == "Classification" else model.predict(X)


def zoo_trained(model, data):
    zoo = LocalModelZoo(data)
    zoo.add_model(model, name="kept")
    zoo.train("kept")
    return answers(model, data)


def hand_trained(model, data):
    """Trained on every row, with the hyper-parameters it has."""
    X, y, w = data.get_X_y_data("main")
    model.fit(X, y.ravel(), sample_weight=w)
    return answers(model, data)


def split_scores(result):
    record = result.value
    splits = sorted(key for key in record if key.startswith("split") and "_test_" in key)
    return list(record["params"]), np.array([record[key] for key in splits])


def hand_split_aucs(data, make, value):
    """The AUC of each fold of ``folds`` of ``make(value)`` fitted on the fold's training rows, each
    weighed by its own rows' weights."""
    X, y, w = data.get_X_y_data("train")
    y = y.ravel()
    scores = []
    for train, test in folds(len(y)):
        learner = make(value)
        if w is None:
            learner.fit(X[train], y[train])
        else:
            learner.fit(X[train], y[train], sample_weight=w[train])
        held = None if w is None else w[test]
        scores.append(roc_auc_score(y[test], learner.predict_proba(X[test])[:, 1], sample_weight=held))
    return scores


def state_of(shared):
    """What the model's functions share, as objects: a search must leave every one of them."""
    return dict(shared) if isinstance(shared, dict) else dict(vars(shared))


ONE_AT_A_TIME = ("The model 'kept' is tuned one fit at a time in this process, not %d at once: %s, so each fold is "
                 "fitted and then scored before the next fit starts. Pass n_jobs=1 to tune it without this warning.")
# Why a model is tuned one fit at a time, by what it is or holds.
REASONS = {
    "its": "its training function (fit_function) may train what its prediction function reads outside the model",
    "it holds a model whose": ("it holds a model whose training function (fit_function) may train what its prediction "
                               "function reads outside the model"),
    "own class": ("its estimator is of a class of your own (OwnFunctionModel), which is not known to keep what it "
                  "learns in itself"),
}


CHANGED = ("The model 'kept' does not predict after the search as it did before it: the search's fits changed what "
           "%s reads that no copy holds (a file, a database, a library's or a class's state), so the candidates' "
           "scores may also carry that state from fit to fit. It is taken as not trained: train it again before using "
           "it, for example with a model zoo (zoo.train('kept')) or with its own fit(X, y).")
TRAINED_BY_A_SEARCH = ("a search that tuned it changed what its prediction function reads that no copy holds (a file, "
                       "a database); train it again")


def changed(whose="its prediction function"):
    """What a search says of the model 'kept' that predicts otherwise after it."""
    return CHANGED % whose


def one_at_a_time(n_jobs, holder="its"):
    """What a search of ``n_jobs`` workers says of the model 'kept', which it fits one at a time for the
    reason of ``REASONS[holder]``."""
    return [] if n_jobs in (None, 1) else [ONE_AT_A_TIME % (n_jobs, REASONS[holder])]


def tuned(tuner, data, model, name, values, backend="loky", n_jobs=None, **settings):
    with warnings.catch_warnings(record=True) as caught, joblib.parallel_config(backend=backend):
        warnings.simplefilter("always")
        result = TUNERS[tuner](data, model, name, values, n_jobs=n_jobs, **settings)
    return result, [str(warning.message) for warning in caught if "'kept'" in str(warning.message)]


@functools.lru_cache(maxsize=None)
def tree_scores(tuner, task, weighted):
    """The same search of a scikit-learn tree, which keeps what it learns."""
    wrap = kavrin_sklearn_classifier if task == "classification" else kavrin_sklearn_regressor
    model = wrap(TREES[task](max_depth=3, random_state=0), name="tree")
    return split_scores(TUNERS[tuner](dataset(task, weighted), model, "max_depth", [1, 5], cv=3))


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("task, weighted", [("classification", True), ("classification", False),
                                            ("regression", True), ("regression", False)])
def test_a_model_the_zoo_trained_predicts_as_before_the_search(tuner, backend, n_jobs, task, weighted):
    data = dataset(task, weighted)
    model = kept_tree(task)
    before = zoo_trained(model, data)
    attributes = dict(vars(model))
    result, said = tuned(tuner, data, model, "max_depth", [1, 5], backend=backend, n_jobs=n_jobs, cv=3)
    assert said == one_at_a_time(n_jobs)
    np.testing.assert_array_equal(answers(model, data), before)
    # The model itself was never fitted: its attributes are the very objects the zoo's training left.
    assert vars(model).keys() == attributes.keys()
    assert all(vars(model)[key] is value for key, value in attributes.items())
    # And the search scored every fold with the fold's own fit.
    params, scores = split_scores(result)
    expected_params, expected = tree_scores(tuner, task, weighted)
    assert params == expected_params
    np.testing.assert_array_equal(scores, expected)


def check_form(form, tuner, backend, n_jobs, trained):
    make, name, values, learner, takes_weights = FORMS[form]
    data = dataset("classification", weighted=takes_weights)
    model, shared = make()
    before = trained(model, data)
    state = state_of(shared)
    n_rows = len(data.get_X_y_data("train")[1])
    result, said = tuned(tuner, data, model, name, values, backend=backend, n_jobs=n_jobs, metric="AUC",
                         cv=folds(n_rows))
    holder = "own class" if form == "class of the user's own" else "it holds a model whose" if form in HELD_FORMS \
        else "its"
    # What the functions share, a module's dictionary too, is left as it was: the fits wrote copies.
    assert said == one_at_a_time(n_jobs, holder)
    np.testing.assert_array_equal(answers(model, data), before)
    now = state_of(shared)
    assert now.keys() == state.keys() and all(now[key] is value for key, value in state.items())
    assert refused_fit_text(model) is None
    params, scores = split_scores(result)
    expected = np.array([hand_split_aucs(data, learner, setting[name]) for setting in params])
    np.testing.assert_allclose(scores, expected.T, rtol=1e-12)
    # Each candidate is scored on its own fit.
    assert len({tuple(column) for column in scores.T}) == len({setting[name] for setting in params})


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
def test_every_way_of_writing_the_model_predicts_as_before_and_each_candidate_scores_its_own_fit(
        form, backend, n_jobs):
    check_form(form, "grid", backend, n_jobs, zoo_trained)


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("tuner", ["random", "optuna", "swarm"])
def test_every_tuner_leaves_every_way_of_writing_the_model_as_it_was(form, tuner):
    check_form(form, tuner, "threading", 2, zoo_trained)


# Two fits running at once in threads of one process both get past it before either is scored.
BOTH_FITTED = threading.Barrier(2)


def fit_then_wait_for_the_other(store, X, y, sample_weight, max_depth=None):
    fit_into(store, X, y, sample_weight, max_depth=max_depth)
    try:
        BOTH_FITTED.wait(timeout=1)
    except threading.BrokenBarrierError:
        pass  # alone in its process


@pytest.mark.parametrize("kind", ["prediction function", "class of the user's own"])
def test_folds_asked_to_fit_at_once_in_threads_are_each_scored_on_their_own_fit(kind):
    data = dataset("classification")
    store = {}
    fit = functools.partial(fit_then_wait_for_the_other, store)
    if kind == "prediction function":
        model = kavrin_arbitrary_classifier(lambda X: proba_from(store, X), fit, name="kept", max_depth=3)
    else:
        model = kavrin_sklearn_classifier(OwnFunctionModel(lambda X: proba_from(store, X), fit), name="kept")
    n_rows = len(data.get_X_y_data("train")[1])
    result, said = tuned("grid", data, model, "max_depth", [1, 5], backend="threading", n_jobs=2, metric="AUC",
                         cv=folds(n_rows))
    assert said == one_at_a_time(2, "its" if kind == "prediction function" else "own class")
    assert store == {}
    params, scores = split_scores(result)
    expected = np.array([hand_split_aucs(data, tree, setting["max_depth"]) for setting in params])
    np.testing.assert_allclose(scores, expected.T, rtol=1e-12)


def nearest_neighbour():
    # Trained on every row, it reproduces them: a search that retrained it would show.
    store = {}

    def fit(X, y, sample_weight, n_neighbors=1):
        store["knn"] = KNeighborsClassifier(n_neighbors=n_neighbors).fit(X, y)

    return kavrin_arbitrary_classifier(lambda X: store["knn"].predict_proba(X), fit, name="kept", n_neighbors=1), \
        "n_neighbors", [1, 7]


def full_tree():
    # An unseeded full-depth tree: each fit may split otherwise.
    store = {}

    def fit(X, y, sample_weight, max_depth=None):
        store["tree"] = DecisionTreeClassifier(max_depth=max_depth).fit(X, y, sample_weight=sample_weight)

    return kavrin_arbitrary_classifier(lambda X: store["tree"].predict_proba(X), fit, name="kept"), \
        "max_depth", [None, 2]


def hand_pipeline():
    model, _ = pipeline_step()
    return model, "fn__max_depth", [1, 5]


@pytest.mark.parametrize("make", [nearest_neighbour, full_tree, hand_pipeline])
@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("backend, n_jobs", [("loky", 1), ("threading", 2)])
def test_a_model_trained_by_hand_predicts_as_before_the_search(make, tuner, backend, n_jobs):
    data = dataset("classification", weighted=False)
    model, name, values = make()
    before = hand_trained(model, data)
    if tuner == "swarm" and values[0] is None:
        values = [1, 8]
    _, said = tuned(tuner, data, model, name, values, backend=backend, n_jobs=n_jobs, cv=3)
    assert said == one_at_a_time(n_jobs, "it holds a model whose" if make is hand_pipeline else "its")
    np.testing.assert_array_equal(answers(model, data), before)


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("cv, refused", [
    (1, "The 'cv' parameter of .* must be an int in the range \\[2, inf\\)"),
    (200, "Cannot have number of splits n_splits=200 greater than the number of samples: n_samples=112"),
])
def test_a_search_refused_before_any_fit_leaves_the_model_as_it_was(tuner, cv, refused):
    data = dataset("classification")
    fits = []
    model = kept_tree("classification", on_fit=fits.append)
    before = zoo_trained(model, data)
    with pytest.raises(ValueError, match=refused):
        tuned(tuner, data, model, "max_depth", [1, 5], cv=cv)
    assert len(fits) == 1  # the zoo's
    np.testing.assert_array_equal(answers(model, data), before)


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("backend, n_jobs", [("loky", 1), ("threading", 2), ("loky", 2)])
def test_a_search_that_fails_leaves_the_model_predicting_as_before(tuner, backend, n_jobs):
    data = dataset("classification")
    n_train = len(data.get_X_y_data("train")[1])
    store = {}

    def fit(X, y, sample_weight, max_depth=None):
        if max_depth >= 2 and len(X) < n_train:  # a candidate's fold, not the zoo's training
            raise RuntimeError("stopped")
        store["tree"] = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y)

    model = kavrin_arbitrary_classifier(lambda X: store["tree"].predict_proba(X), fit, name="kept", max_depth=3)
    before = zoo_trained(model, data)
    trained = store["tree"]
    with pytest.raises(RuntimeError, match="^stopped$"):
        tuned(tuner, data, model, "max_depth", [1, 5], backend=backend, n_jobs=n_jobs, cv=3, error_score="raise")
    assert store == {"tree": trained}
    np.testing.assert_array_equal(answers(model, data), before)



# -- the session the search runs in -------------------------------------------------------------

# A helper module of the user's, written by a test into its own folder: its functions train a
# logistic regression of the columns the module names (its global, or an environment variable
# read when it fits) into a store; "module_fit" and "module_proba" keep theirs in the module.
HELPER = """
import os

from sklearn.linear_model import LogisticRegression

COLUMNS = [0]
FLIP = {flip}
STATE = {{}}


def columns():
    named = os.environ.get("KAVRIN_HELPER_COLUMNS")
    return [int(column) for column in named.split(",")] if named else COLUMNS


def fit_into(store, X, y, sample_weight, C=1.0):
    store["columns"] = columns()
    store["logit"] = LogisticRegression(C=C).fit(X[:, store["columns"]], y, sample_weight=sample_weight)


def proba_from(store, X):
    proba = store["logit"].predict_proba(X[:, store["columns"]])
    return proba[:, ::-1] if FLIP else proba


def module_fit(X, y, sample_weight, C=1.0):
    fit_into(STATE, X, y, sample_weight, C=C)


def module_proba(X):
    return proba_from(STATE, X)
"""


class OnColumns:
    """A logistic regression of some columns, as a hand cross-validation fits it."""

    def __init__(self, columns, C, flip=False):
        self.columns, self.C, self.flip = columns, C, flip

    def fit(self, X, y, sample_weight=None):
        self.logit = LogisticRegression(C=self.C).fit(X[:, self.columns], y, sample_weight=sample_weight)
        return self

    def predict_proba(self, X):
        proba = self.logit.predict_proba(X[:, self.columns])
        return proba[:, ::-1] if self.flip else proba


@pytest.fixture
def helper(tmp_path, monkeypatch):
    """``helper(name)`` writes the helper module ``name`` in a folder of the test, adds the folder
    to ``sys.path`` and imports it; ``helper.setenv`` sets an environment variable. Every module,
    folder and variable goes afterwards."""
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    monkeypatch.delenv("KAVRIN_HELPER_COLUMNS", raising=False)
    names = []

    def write(name, flip=False):
        (tmp_path / (name + ".py")).write_text(HELPER.format(flip=flip))
        monkeypatch.syspath_prepend(str(tmp_path))
        names.append(name)
        return importlib.import_module(name)

    helper = write
    helper.folder = tmp_path
    helper.setenv = monkeypatch.setenv
    yield helper
    for name in names:
        sys.modules.pop(name, None)


def partial_model(module, C=1.0):
    """A model of the helper module's functions, keeping what they train in a store of its own."""
    store = {}
    return kavrin_arbitrary_classifier(functools.partial(module.proba_from, store),
                                       functools.partial(module.fit_into, store), name="kept", C=C)


def a_first_search(data):
    """A search run before the session changes (processes it started would be alive after it)."""
    model, _ = closure()
    ModelTuneGridSearch(data, model).run({"max_depth": [1, 2]}, cv=2)


def helper_columns_set_at_run_time(helper, data):
    module = helper("kavrin_helper_columns")
    module.COLUMNS = [1, 2]
    return partial_model(module), lambda C: OnColumns([1, 2], C), None


def helper_module_state(helper, data):
    module = helper("kavrin_helper_state")
    return kavrin_arbitrary_classifier(module.module_proba, module.module_fit, name="kept", C=1.0), \
        lambda C: OnColumns([0], C), None


def helper_reloaded(helper, data):
    module = helper("kavrin_helper_reloaded")
    ModelTuneGridSearch(data, partial_model(module)).run({"C": [0.01, 1.0]}, cv=2)
    (helper.folder / "kavrin_helper_reloaded.py").write_text(HELPER.format(flip=True))
    module = importlib.reload(module)
    return partial_model(module), lambda C: OnColumns([0], C, flip=True), None


def helper_on_a_path_added_later(helper, data):
    a_first_search(data)
    module = helper("kavrin_helper_later")
    return partial_model(module), lambda C: OnColumns([0], C), None


def helper_reading_a_variable_set_later(helper, data):
    module = helper("kavrin_helper_variable")
    a_first_search(data)
    helper.setenv("KAVRIN_HELPER_COLUMNS", "2")
    return partial_model(module), lambda C: OnColumns([2], C), None


def kept_in_a_file(helper, data):
    path = helper.folder / "logit.pickle"

    def fit(X, y, sample_weight, C=1.0):
        path.write_bytes(pickle.dumps(LogisticRegression(C=C).fit(X, y, sample_weight=sample_weight)))

    def proba(X):
        return pickle.loads(path.read_bytes()).predict_proba(X)

    return kavrin_arbitrary_classifier(proba, fit, name="kept", C=1.0), lambda C: OnColumns([0, 1, 2], C), "file"


def holding(make_held):
    """A model whose functions share a store and hold what ``make_held(folder)`` makes, which no
    copy can be made of, so that every copy shares it as the session does."""

    def make(helper, data):
        held, store = make_held(helper.folder), {}

        def fit(X, y, sample_weight, C=1.0):
            touch(held)
            store["logit"] = LogisticRegression(C=C).fit(X, y, sample_weight=sample_weight)

        return (kavrin_arbitrary_classifier(lambda X: store["logit"].predict_proba(X), fit, name="kept", C=1.0),
                lambda C: OnColumns([0, 1, 2], C), held)

    return make


def touch(held):
    if isinstance(held, sqlite3.Connection):
        held.execute("insert into fits values (1)")
    elif hasattr(held, "write"):
        held.write("fitted\n")
    elif hasattr(held, "acquire"):
        with held:
            pass
    else:
        next(held)


def a_connection(folder):
    connection = sqlite3.connect(str(folder / "fits.db"), check_same_thread=False)
    connection.execute("create table fits (fit integer)")
    return connection


SESSIONS = {
    "module global set at run time": helper_columns_set_at_run_time,
    "module's state": helper_module_state,
    "reloaded module": helper_reloaded,
    "module on a path added after a search": helper_on_a_path_added_later,
    "environment variable set after a search": helper_reading_a_variable_set_later,
    "file": kept_in_a_file,
    "lock": holding(lambda folder: threading.Lock()),
    "open log file": holding(lambda folder: open(folder / "fits.log", "w")),
    "generator": holding(lambda folder: (n for n in range(10 ** 6))),
    "sqlite3 connection": holding(a_connection),
}

def uses(held, folder):
    """How many times the fits used ``held`` (a lock keeps no count)."""
    if isinstance(held, sqlite3.Connection):
        return held.execute("select count(*) from fits").fetchone()[0]
    if hasattr(held, "write"):
        held.flush()
        return (folder / "fits.log").read_text().count("fitted")
    if hasattr(held, "acquire"):
        return None
    return next(held)


def check_session(session, helper, tuner, backend, n_jobs, weighted):
    data = dataset("classification", weighted)
    model, learner, held = SESSIONS[session](helper, data)
    before = zoo_trained(model, data)
    params_before = model.get_params()
    n_rows = len(data.get_X_y_data("train")[1])
    try:
        result, said = tuned(tuner, data, model, "C", [0.01, 1.0], backend=backend, n_jobs=n_jobs, metric="AUC",
                             cv=folds(n_rows))
        used = None if held in (None, "file") else uses(held, helper.folder)
    finally:
        if hasattr(held, "close"):
            held.close()
    # Every fold is scored as a hand cross-validation of this session's model scores it.
    params, scores = split_scores(result)
    expected = np.array([hand_split_aucs(data, learner, setting["C"]) for setting in params])
    np.testing.assert_allclose(scores, expected.T, rtol=1e-12)
    # The model itself has its own parameters: only copies of it were fitted.
    assert model.get_params().keys() == params_before.keys()
    assert all(model.get_params()[key] is value or model.get_params()[key] == value
               for key, value in params_before.items())
    if held != "file":
        # What no copy can be made of was shared by every fit, the zoo's first; all the rest was copied.
        assert used in (None, 1 + 3 * len(params))
        assert said == one_at_a_time(n_jobs)
        np.testing.assert_array_equal(answers(model, data), before)
        assert refused_fit_text(model) is None
        return
    # The fits trained what the model predicts with, outside memory: it is named and taken as not
    # trained by every entry, until it is trained again.
    assert said == one_at_a_time(n_jobs) + [changed()]
    with pytest.raises(NotFittedError) as refused:
        refuse_unable([model], data)
    assert str(refused.value) == ("Model 'kept' is not trained: " + TRAINED_BY_A_SEARCH + ", for example with a "
                                  "model zoo (zoo.train('kept')) or with its own fit(X, y).")
    np.testing.assert_array_equal(zoo_trained(model, data), before)
    assert refused_fit_text(model) is None


@pytest.mark.parametrize("session", list(SESSIONS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
def test_a_search_scores_the_model_as_the_session_has_it_and_names_one_it_changed(helper, session, backend, n_jobs):
    check_session(session, helper, "grid", backend, n_jobs, weighted=True)


@pytest.mark.parametrize("session", list(SESSIONS))
@pytest.mark.parametrize("tuner, weighted", [("random", True), ("optuna", False), ("swarm", True),
                                             ("grid", False)])
def test_every_tuner_scores_the_model_as_the_session_has_it(helper, session, tuner, weighted):
    check_session(session, helper, tuner, "threading", 2, weighted)


def draws(source):
    """A model whose training draws from the process-wide generator of ``source`` (noise added to
    its rows), which the caller seeds."""
    store = {}

    def fit(X, y, sample_weight, C=1.0):
        if source == "numpy":
            noise = np.random.normal(size=X.shape)
        else:
            noise = torch.randn(*X.shape, dtype=torch.float64).numpy()
        store["logit"] = LogisticRegression(C=C).fit(X + noise, y, sample_weight=sample_weight)

    return kavrin_arbitrary_classifier(lambda X: store["logit"].predict_proba(X), fit, name="kept", C=1.0)


@pytest.mark.parametrize("source", ["numpy", "torch"])
@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
def test_a_search_seeded_by_the_caller_repeats(source, tuner, backend, n_jobs):
    data = dataset("classification")
    seed = np.random.seed if source == "numpy" else torch.manual_seed
    runs = []
    for _ in range(2):
        seed(7)
        result, _ = tuned(tuner, data, draws(source), "C", [0.01, 1.0], backend=backend, n_jobs=n_jobs, cv=3)
        runs.append(split_scores(result))
    assert runs[0][0] == runs[1][0]
    np.testing.assert_array_equal(runs[0][1], runs[1][1])


def tell_where_fitted():
    # Printed, since what the fits write in memory goes to copies.
    print("fitted in", [os.getpid(), torch.get_num_threads(), sorted({pool["num_threads"] for pool in threadpool_info()})])


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
def test_the_fits_run_in_the_callers_process_with_its_thread_limits_and_reach_its_output(capsys, caplog, tuner,
                                                                                          backend, n_jobs):
    data = dataset("classification")
    store = {}

    def fit(X, y, sample_weight, C=1.0):
        tell_where_fitted()
        print("fitted with C=%s" % C)
        logging.getLogger("kavrin_user_code").warning("fitted with C=%s", C)
        store["logit"] = LogisticRegression(C=C).fit(X, y, sample_weight=sample_weight)

    model = kavrin_arbitrary_classifier(lambda X: store["logit"].predict_proba(X), fit, name="kept", C=1.0)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with threadpool_limits(limits=1), caplog.at_level(logging.WARNING, logger="kavrin_user_code"):
            result, _ = tuned(tuner, data, model, "C", [0.01, 1.0], backend=backend, n_jobs=n_jobs, cv=3)
    finally:
        torch.set_num_threads(threads)
    n_fits = len(result.value["params"]) * 3
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if line.startswith("fitted in")] == ["fitted in [%d, 1, [1]]" % os.getpid()] * n_fits
    assert len([line for line in out if line.startswith("fitted with")]) == n_fits
    assert len([record for record in caplog.records if record.name == "kavrin_user_code"]) == n_fits
