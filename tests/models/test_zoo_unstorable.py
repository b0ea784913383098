"""A model is stored as pickle stores it: its functions by the module and the name they are found
under. One made of functions defined inside another function (closures), or of a lambda, could
not be loaded back in another session, and one holding a lock cannot be pickled at all: each is
refused by name before anything is written, naming what it holds that cannot be stored, where,
and the way on. A model of module functions is stored and loads back as before."""

from __future__ import annotations

import functools
import os
import pickle
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression

from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.arbitrary import KvRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from tests.models.test_zoo_registry import store_is_empty

pytestmark = pytest.mark.usefixtures("mlflow_home")


@pytest.fixture
def dataset():
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x1": rng.normal(size=60), "x2": rng.normal(size=60)})
    frame["y"] = 2 * frame["x1"] - frame["x2"] + rng.normal(scale=0.1, size=60)
    data = LocalDataSet(name="stored")
    data.load_dataframe(frame)
    data.set_target("y")
    data.set_random_split(test_ratio=0.3, random_state=0)
    return data


def first_column(X, scale=1.0):
    return scale * np.asarray(X, dtype=float)[:, 0]


def _closure():
    # The notebook's form: a training and a prediction function sharing what they learn.
    learnt = {}

    def fit(X, y, sample_weight):
        learnt["linear"] = LinearRegression().fit(X, y, sample_weight=sample_weight)

    def predict(X):
        return learnt["linear"].predict(X)

    return KvRegressor(predict, fit_function=fit, name="m")


_LAMBDA = lambda X: np.asarray(X, dtype=float)[:, 0]  # noqa: E731 - a lambda at module level


def _no_training(X, y, sample_weight):
    pass


def _local_class():
    class Halved(RegressorMixin, BaseEstimator):
        def fit(self, X, y):
            self.mean_ = float(np.mean(y))
            return self

        def predict(self, X):
            return np.full(len(X), self.mean_ / 2)

    return KvSKLearnRegressor(Halved(), name="m")


class Locked(RegressorMixin, BaseEstimator):
    """Keeps a lock beside what it learns."""

    def fit(self, X, y):
        self.lock_ = threading.Lock()
        self.linear_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.linear_.predict(X)


UNSTORABLE = {
    "closure": (_closure, "its predict_function is the function predict defined inside the function _closure: pickle "
                "stores a function by the module and the name it is found under, and one defined inside another "
                "function is found under none, so the model could not be loaded back in another session. Define "
                "predict at the notebook's top level or in a module (with what it reads from the function _closure "
                "kept there too, or passed to it), and make the model of it again."),
    "partial of a closure": (
        lambda: KvRegressor(functools.partial(first_column), fit_function=functools.partial(_closure().fit_function),
                            name="m"),
        "its fit_function.func is the function fit defined inside the function _closure: pickle"),
    "lambda": (lambda: KvRegressor(_LAMBDA, fit_function=_no_training, name="m"),
               "its predict_function is a lambda of %s: pickle stores a function by the module and the name it is "
               "found under, which a lambda lacks, so the model could not be loaded back in another session. Define "
               "the function with def at the notebook's top level or in a module, and make the model of it again."
               % __name__),
    "class defined inside a function": (
        _local_class, "its estimator is an instance of the class Halved defined inside the function _local_class: "
                      "pickle stores a class by the module"),
    "lock": (lambda: KvSKLearnRegressor(Locked(), name="m"),
             "its estimator.lock_ is a _thread.lock, which pickle cannot store (TypeError: cannot pickle "
             "'_thread.lock' object). Leave it out of what the model keeps (make it where it is used), or give its "
             "class a __getstate__ that leaves it out."),
}


@pytest.mark.parametrize("case", list(UNSTORABLE))
def test_a_model_that_cannot_be_stored_is_refused_by_name_before_anything_is_written(dataset, case, tmp_path):
    # Pickle's own words were raised: "Can't pickle local object '_closure.<locals>.predict'".
    make, reason = UNSTORABLE[case]
    zoo = LocalModelZoo(dataset)
    model = make()
    zoo.add_model(model, name="registered")
    zoo.train("registered")
    with pytest.raises(pickle.PicklingError) as refusal:
        zoo.register("registered")
    assert str(refusal.value).startswith("Model 'registered' cannot be stored: " + reason)
    assert store_is_empty(zoo)
    # Saved by itself it is refused the same way, under its own name, and a file already there is kept.
    folder = tmp_path / "saved"
    folder.mkdir()
    path = folder / "m.pkl"
    path.write_bytes(b"earlier")
    with pytest.raises(pickle.PicklingError) as refusal:
        model.save(str(path))
    assert str(refusal.value).startswith("Model 'm' cannot be stored: " + reason)
    assert path.read_bytes() == b"earlier" and os.listdir(folder) == ["m.pkl"]


@pytest.mark.parametrize("make", [lambda: KvRegressor(first_column, fit_function=_no_training, name="m"),
                                  lambda: KvRegressor(functools.partial(first_column, scale=2.0),
                                                      fit_function=_no_training, name="m"),
                                  lambda: KvSKLearnRegressor(LinearRegression(), name="m")],
                         ids=["module function", "partial of a module function", "estimator"])
def test_a_model_of_module_functions_is_stored_and_loads_back(dataset, make, tmp_path):
    zoo = LocalModelZoo(dataset)
    model = make()
    zoo.add_model(model)
    zoo.train("m")
    zoo.register("m")
    X = dataset.get_X_y_data("test")[0]
    np.testing.assert_array_equal(zoo.load_registered_model("m").predict(X), model.predict(X))
    folder = tmp_path / "saved"
    folder.mkdir()
    model.save(str(folder / "m.pkl"))
    assert os.listdir(folder) == ["m.pkl"]
    with open(folder / "m.pkl", "rb") as handle:
        np.testing.assert_array_equal(pickle.load(handle).predict(X), model.predict(X))
