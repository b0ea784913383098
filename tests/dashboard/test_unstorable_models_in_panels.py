"""Registering, from the model zoo panel or an experiment, a model made of functions defined inside
another function is refused by name with the way on, and nothing is registered or linked; a model
of module functions is registered as before."""

from __future__ import annotations

import pickle

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from tests.dashboard.model_panel_helpers import alert_texts, content, experiment_with, regression
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.panels import ModelZooPanel
from kavrin.models.wrappers.arbitrary import KvRegressor

LEARNT = {}


def fit_linear(X, y, sample_weight):
    LEARNT["linear"] = LinearRegression().fit(X, y, sample_weight=sample_weight)


def predict_linear(X):
    return LEARNT["linear"].predict(X)


def _closures():
    learnt = {}

    def fit(X, y, sample_weight):
        learnt["linear"] = LinearRegression().fit(X, y, sample_weight=sample_weight)

    def predict(X):
        return learnt["linear"].predict(X)

    return KvRegressor(predict, fit_function=fit)


REFUSED = ("Model 'c' cannot be stored: its predict_function is the function predict defined inside the function "
           "_closures: pickle stores a function by the module and the name it is found under, and one defined inside "
           "another function is found under none, so the model could not be loaded back in another session. Define "
           "predict at the notebook's top level or in a module (with what it reads from the function _closures kept "
           "there too, or passed to it), and make the model of it again.")


@pytest.fixture
def experiment(demo_store):
    return experiment_with(regression("alpha"))


def _registered(zoo):
    return [model.name for model in zoo.mlflow_client.search_registered_models()]


@pytest.mark.parametrize("closures", [True, False], ids=["closures", "module functions"])
def test_the_zoo_panel_refuses_a_model_of_closures_by_name(experiment, closures):
    # The alert read pickle's "Can't pickle local object '_closures.<locals>.predict'".
    panel = ModelZooPanel(experiment=experiment)
    panel.show_panel()
    zoo = panel.model_zoo
    zoo.add_model(_closures() if closures else KvRegressor(predict_linear, fit_function=fit_linear), name="c")
    zoo.train("c")
    browser_event(panel.table_out, "click_btn", ["c"])
    if closures:
        assert alert_texts(content(panel)) == [REFUSED]
        assert panel.snackbar.v_model is False and "c" not in _registered(zoo)
        assert "alpha:c" not in (experiment.get_mlflow_experiment().tags.get("models") or "")
    else:
        assert alert_texts(content(panel)) == [] and panel.snackbar.v_model is True
        assert _registered(zoo) == ["c"]
        X = zoo.dataset.get_X_y_data("test")[0]
        np.testing.assert_array_equal(zoo.load_registered_model("c").predict(X), zoo.get_model("c").predict(X))
    assert panel.table_out.disable_click is False


def test_an_experiment_refuses_to_register_a_model_of_closures_by_name(experiment):
    zoo = ModelZooPanel(experiment=experiment).model_zoo
    zoo.add_model(_closures(), name="c")
    zoo.train("c")
    with pytest.raises(pickle.PicklingError) as refusal:
        experiment.register_model("c", modelzoo=zoo)
    assert str(refusal.value) == REFUSED
    assert "c" not in _registered(zoo)
