"""What a search leaves of the model it tunes: a model whose training function trains what its
prediction function reads outside the model is fitted only on whole copies in worker processes, so
that it, and everything its functions share, predicts exactly as before any search, and each
candidate is scored on its own fit."""

from __future__ import annotations

import functools
import importlib.util
import sys
import threading
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kavrin.data.dataset import LocalDataSet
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
    assert said == []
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
    assert said == []
    np.testing.assert_array_equal(answers(model, data), before)
    now = state_of(shared)
    assert now.keys() == state.keys() and all(now[key] is value for key, value in state.items())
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
def test_folds_fitted_at_once_in_threads_are_each_scored_on_their_own_fit(kind):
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
    assert said == [] and store == {}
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
    assert said == []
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


@pytest.mark.parametrize("held, holder", [(False, "its"), (True, "it holds a model whose")])
def test_a_model_that_cannot_be_pickled_is_refused_by_name_before_any_fit(held, holder):
    data = dataset("classification", weighted=False)
    fits = []
    lock = threading.Lock()

    def fit(X, y, sample_weight, max_depth=None):
        with lock:
            fits.append(len(X))

    model = kavrin_arbitrary_classifier(lambda X: np.full((len(X), 2), 0.5), fit, name="locked", max_depth=3)
    name = "max_depth"
    if held:
        model, name = kavrin_sklearn_classifier(Pipeline([("fn", model)]), name="locked"), "fn__max_depth"
    with pytest.raises(ValueError) as refused:
        ModelTuneGridSearch(data, model).run({name: [1, 5]}, cv=3)
    assert str(refused.value) == (
        "The model 'locked' cannot be tuned: " + holder + " training function (fit_function) may train what its "
        "prediction function reads outside the model, so each fit of the search runs in a worker process on a whole "
        "copy of it, and it cannot be pickled to be sent there (TypeError: cannot pickle '_thread.lock' object). "
        "Make everything its functions use picklable (no open files, locks or connections held), then tune it again.")
    assert fits == []


def test_a_model_whose_functions_a_worker_cannot_import_is_named_before_its_first_fit(tmp_path, monkeypatch):
    # Functions of a module that only this process has loaded, from a folder the workers do not search.
    source = tmp_path / "kavrin_cells_of_this_session.py"
    source.write_text("KEPT = {}\n\n"
                      "def fit(X, y, sample_weight, max_depth=None):\n"
                      "    from sklearn.tree import DecisionTreeClassifier\n"
                      "    KEPT['tree'] = DecisionTreeClassifier(max_depth=max_depth).fit(X, y)\n\n"
                      "def proba(X):\n"
                      "    return KEPT['tree'].predict_proba(X)\n")
    found = importlib.util.spec_from_file_location("kavrin_cells_of_this_session", source)
    cells = importlib.util.module_from_spec(found)
    found.loader.exec_module(cells)
    monkeypatch.setitem(sys.modules, "kavrin_cells_of_this_session", cells)
    model = kavrin_arbitrary_classifier(cells.proba, cells.fit, name="cells", max_depth=3)
    with pytest.raises(ValueError, match=r"^The model 'cells' cannot be loaded in a worker process "
                                         r"\(ModuleNotFoundError: No module named 'kavrin_cells_of_this_session'\)"):
        ModelTuneGridSearch(dataset("classification"), model).run({"max_depth": [1, 5]}, cv=3)
    assert cells.KEPT == {}
