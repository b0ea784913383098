"""What the testing panels say when a model or a data set cannot serve them: each the same way,
through the panel's alert."""

from __future__ import annotations

import pytest
from tests.dashboard.dashboard_helpers import alert_texts, choose
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import ExplainabilityPanel, FairnessPanel, ModelComparePanel, WeaknessSlicingPanel
from kavrin.dashboard.panels.explainability import POST_HOC


@pytest.fixture
def without_probabilities(model_store):
    """The experiment "E" on the credit data set, where the model "sgd" (scikit-learn's
    SGDClassifier with its default loss, which gives no probabilities) is registered."""
    from sklearn.linear_model import SGDClassifier

    from kavrin.data.dataset import LocalDataSet
    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier
    from kavrin.models.zoo import LocalModelZoo

    credit = LocalDataSet()
    credit.load_registered_data("credit")
    zoo = LocalModelZoo(dataset=credit)
    model = KvSKLearnClassifier(SGDClassifier(random_state=0), name="sgd")
    X, y, _ = credit.get_X_y_data("train")
    model.fit(X, y.ravel())
    zoo.add_model(model)
    zoo.register("sgd")
    return Experiment("E")


def _fairness(panel):
    panel.model_select.v_models = ["sgd"]
    browser_event(panel.model_select, "change_func", ["sgd"])
    panel.add_but.fire_event("click", {})
    panel.selected_item.fire_event("change", 1)


def _compare(panel):
    panel.model_select.v_models = ["sgd"]
    browser_event(panel.model_select, "change_func", ["sgd"])


def _weakness(panel):
    choose(panel.target_model_select, "sgd")


def _explainability(panel):
    choose(panel.model_select, "sgd")
    row = panel.whole_panel.children[0].children[panel.param_loc]
    method = dict(zip(panel.param_dict["global"], row.children))["method"]
    choose(method, POST_HOC)


@pytest.mark.parametrize("panel_class, use, needed_by", [
    (FairnessPanel, _fairness, "diagnose_fairness"),
    (ModelComparePanel, _compare, "compare_accuracy_table"),
    (WeaknessSlicingPanel, _weakness, "diagnose_slicing_accuracy"),
    (ExplainabilityPanel, _explainability, "explain_pfi"),
])
def test_a_model_without_probabilities_is_named_with_what_needs_them(without_probabilities, panel_class, use,
                                                                     needed_by):
    panel = panel_class(without_probabilities)
    panel.show_panel()
    use(panel)
    assert alert_texts(panel)[-1] == (
        "Model sgd gives no class probabilities: its SGDClassifier has no predict_proba, and " + needed_by
        + " needs them. Use a classifier that gives probabilities.")
