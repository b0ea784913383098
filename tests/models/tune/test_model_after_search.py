"""What a search leaves of the model it tunes: a prediction-function model whose training function
trains, outside the model, what its prediction function reads predicts as before the search."""

from __future__ import annotations

import functools
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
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
def dataset(task, weighted=True, split=True):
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
    if split:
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


# A tree kept by a module's functions, in a module's dictionary.
KEPT = {}


def fit_module_tree(X, y, sample_weight, max_depth=None):
    KEPT["tree"] = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)


def module_tree_proba(X):
    return KEPT["tree"].predict_proba(X)


class TreeFunctions:
    """A training and a probability function bound to one object, which keeps the tree: every copy
    of the model is bound to a copy of it, so a search's fits never reach the model's own tree."""

    def fit(self, X, y, sample_weight, max_depth=None):
        self.tree = DecisionTreeClassifier(max_depth=max_depth, random_state=0).fit(X, y, sample_weight=sample_weight)

    def predict_proba(self, X):
        return self.tree.predict_proba(X)


def bound_tree():
    functions = TreeFunctions()
    return kavrin_arbitrary_classifier(functions.predict_proba, functions.fit, name="kept", max_depth=3)


# Where the model keeps its tree, with the name its depth is tuned by.
KINDS = {
    "closure": (lambda: kept_tree("classification"), "max_depth"),
    "module's functions": (lambda: kavrin_arbitrary_classifier(module_tree_proba, fit_module_tree, name="kept",
                                                               max_depth=3), "max_depth"),
    "methods of an object": (bound_tree, "max_depth"),
    "pipeline step in a wrapper": (lambda: kavrin_sklearn_classifier(
        Pipeline([("keep", "passthrough"), ("fn", kept_tree("classification"))]), name="kept"), "fn__max_depth"),
}

TUNERS = {
    "grid": lambda data, model, name, **kw: ModelTuneGridSearch(data, model).run({name: [1, 5]}, cv=3, **kw),
    "random": lambda data, model, name, **kw: ModelTuneRandomSearch(data, model).run(
        {name: [1, 2, 5]}, n_iter=2, cv=3, **kw),
    "optuna": lambda data, model, name, **kw: ModelTuneOptuna(data, model).run(
        {name: [1, 2, 5]}, n_iter=2, sampler="random", sampler_args={"seed": 0}, cv=3, **kw),
    "swarm": lambda data, model, name, **kw: ModelTunePSO(data, model).run(
        {name: [1, 5]}, {name: "int"}, n_iter=1, n_particles=2, cv=3, **kw),
}

WORKERS = [("loky", 1), ("loky", 2), ("threading", 1), ("threading", 2)]

# The words of every warning about what such a model predicts after a search.
AFTER_SEARCH = "the search's fits retrain what its training function (fit_function) trains outside the model"


def answers(model, data, partition="test"):
    X = data.get_X_y_data(partition)[0]
    return model.predict_proba(X) if data.task_type == "Classification" else model.predict(X)


def zoo_trained(model, data):
    zoo = LocalModelZoo(data)
    zoo.add_model(model, name="kept")
    zoo.train("kept")
    return answers(model, data)


def split_scores(result):
    record = result.value
    splits = sorted(key for key in record if key.startswith("split") and "_test_" in key)
    return [params for params in record["params"]], np.array([record[key] for key in splits])


@functools.lru_cache(maxsize=None)
def tree_scores(tuner, task, weighted):
    """The same search of a scikit-learn tree, which keeps what it learns."""
    wrap = kavrin_sklearn_classifier if task == "classification" else kavrin_sklearn_regressor
    model = wrap(TREES[task](max_depth=3, random_state=0), name="tree")
    return split_scores(TUNERS[tuner](dataset(task, weighted), model, "max_depth"))


def tuned(tuner, data, model, name="max_depth", backend="loky", n_jobs=None, **settings):
    with warnings.catch_warnings(record=True) as caught, joblib.parallel_config(backend=backend):
        warnings.simplefilter("always")
        result = TUNERS[tuner](data, model, name, n_jobs=n_jobs, **settings)
    return result, [str(warning.message) for warning in caught if AFTER_SEARCH in str(warning.message)]


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
@pytest.mark.parametrize("task, weighted", [("classification", True), ("classification", False),
                                            ("regression", True), ("regression", False)])
def test_a_model_the_zoo_trained_predicts_as_before_the_search(tuner, backend, n_jobs, task, weighted):
    data = dataset(task, weighted)
    model = kept_tree(task)
    before = zoo_trained(model, data)
    attributes = dict(vars(model))
    result, said = tuned(tuner, data, model, backend=backend, n_jobs=n_jobs)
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


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("backend, n_jobs", WORKERS)
def test_a_model_predicts_as_before_the_search_wherever_it_keeps_what_it_trains(kind, backend, n_jobs):
    data = dataset("classification", weighted=False)  # a pipeline takes no sample weights
    make, name = KINDS[kind]
    model = make()
    before = zoo_trained(model, data)
    _, said = tuned("grid", data, model, name, backend=backend, n_jobs=n_jobs)
    assert said == []
    np.testing.assert_array_equal(answers(model, data), before)


def test_a_model_not_trained_is_said_to_be_so_before_the_search_and_is_left_as_the_zoo_trains_it():
    data = dataset("classification")
    told = []
    model = kept_tree("classification", on_fit=lambda X: told.append(len(caught)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ModelTuneGridSearch(data, model).run({"max_depth": [1, 5]}, cv=3)
    said = [str(warning.message) for warning in caught if AFTER_SEARCH in str(warning.message)]
    assert said == ["The model 'kept' does not predict before the search (KeyError: 'tree'), and " + AFTER_SEARCH
                    + ", which its prediction function reads: after the search its prediction function reads a "
                    "training on the data set's \"train\" rows, as the model zoo trains it, not what it read before."]
    assert told[0] == 1  # said before the first fit
    np.testing.assert_array_equal(answers(model, data), zoo_trained(kept_tree("classification"), data))


def test_a_data_set_without_training_rows_is_said_to_leave_the_model_as_the_last_fit_before_the_search():
    data = dataset("classification", split=False)
    told, caught = [], []
    model = kept_tree("classification", on_fit=lambda X: told.append(len(caught)))
    model.fit(*data.get_X_y_data("main")[:2], sample_weight=None)
    with warnings.catch_warnings(record=True) as recorded:
        warnings.simplefilter("always")
        caught = recorded
        ModelTuneGridSearch(data, model).run({"max_depth": [1, 5]}, dataset="main", cv=3)
    said = [str(warning.message) for warning in caught if AFTER_SEARCH in str(warning.message)]
    assert said == ["The model 'kept' will not predict as before the search but as its last fit: " + AFTER_SEARCH
                    + ", which its prediction function reads, and the data set's \"train\" rows, on which the model "
                    "zoo trains it, cannot be read (Dataset 'train' is not set. Split the data with set_random_split, "
                    "set_train_idx or set_test_idx first.). Train it again before using it; to tune it and leave it "
                    "as it is, tune it under joblib.parallel_config(backend=\"loky\") with n_jobs=2 or more, whose "
                    "workers are processes."]
    assert told[1] == 1  # said before the first fit of the search


OTHERWISE = ("The model 'kept' predicts otherwise after the search than before it: " + AFTER_SEARCH + ", which its "
             "prediction function reads, and training it again on the data set's \"train\" rows, as the model zoo "
             "trains it, did not give back its earlier predictions, so it had been trained otherwise (on other rows, "
             "with other hyper-parameters) or its training is not repeatable. It now predicts as the model zoo trains "
             "it; to tune it and leave it as it is, tune it under joblib.parallel_config(backend=\"loky\") with "
             "n_jobs=2 or more, whose workers are processes.")


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("backend, n_jobs, said_after", [("loky", 1, True), ("threading", 2, True),
                                                         ("loky", 2, False)])
def test_a_model_trained_otherwise_is_said_to_predict_otherwise_after_the_search(tuner, backend, n_jobs,
                                                                                   said_after):
    data = dataset("regression")
    model = kept_tree("regression")
    before = zoo_trained(model, data)
    model.set_params(max_depth=1)  # since its training
    _, said = tuned(tuner, data, model, backend=backend, n_jobs=n_jobs)
    if said_after:
        assert said == [OTHERWISE]
        np.testing.assert_array_equal(answers(model, data), zoo_trained(kept_tree("regression", max_depth=1), data))
    else:
        # Fits in worker processes never reach it: it is left as it was.
        assert said == []
        np.testing.assert_array_equal(answers(model, data), before)


@pytest.mark.parametrize("tuner", list(TUNERS))
def test_a_search_that_fails_leaves_the_model_predicting_as_before(tuner):
    data = dataset("classification")
    fits = []

    def on_fit(X):
        fits.append(len(X))
        if len(fits) == 5:  # the zoo's training, the first candidate's three folds, then a failure
            raise RuntimeError("stopped")

    model = kept_tree("classification", on_fit=on_fit)
    before = zoo_trained(model, data)
    with pytest.raises(RuntimeError, match="^stopped$"):
        tuned(tuner, data, model, error_score="raise")
    assert len(fits) == 6  # and one more training once the search stopped
    np.testing.assert_array_equal(answers(model, data), before)


def test_a_model_that_cannot_be_trained_again_is_said_to_be_so_and_the_search_keeps_its_result():
    data = dataset("classification")
    n_train = len(data.get_X_y_data("train")[1])
    trainings = []

    def on_fit(X):
        trainings.append(len(X))
        if len(X) == n_train and len(trainings) > 1:
            raise RuntimeError("out of memory")

    model = kept_tree("classification", on_fit=on_fit)
    zoo_trained(model, data)
    result, said = tuned("grid", data, model)
    assert len(result.value["params"]) == 2
    assert said == ["The model 'kept' may not predict as before the search: " + AFTER_SEARCH + ", which its prediction "
                    "function reads, and training it again on the data set's \"train\" rows, as the model zoo trains "
                    "it, failed (RuntimeError: out of memory). Train it again before using it."]
