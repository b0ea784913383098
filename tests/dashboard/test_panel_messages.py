"""What the testing panels say when a model or a data set cannot serve them: each the same way,
through the panel's alert."""

from __future__ import annotations

import pytest
from tests.dashboard.dashboard_helpers import alert_texts, choose, panel_content
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import (ExplainabilityPanel, FairnessPanel, ModelComparePanel, ModelTestPanel,
                                     WeaknessSlicingPanel)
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


@pytest.fixture
def opened_on_the_wrong_data_set(model_store):
    """The experiment "W" on the split data set "plain" (no protected features, no model), with
    "credit" (protected features and models) linked as its processed data set, then "housing"."""
    from tests.dashboard.dashboard_helpers import small_dataset

    small_dataset("plain", rows=60).register()
    experiment = Experiment("W")
    experiment.data_load("plain")
    experiment.link_dataset("credit", pq=True)
    return experiment


def shown_alerts(panel):
    """The texts of every alert the panel's content shows, its own and those of its tabs."""
    import ipyvuetify as v

    found, pending = [], list(panel_content(panel))
    while pending:
        widget = pending.pop(0)
        if isinstance(widget, v.Alert):
            found.append(widget.children[0])
        else:
            pending.extend(child for child in getattr(widget, "children", None) or [] if hasattr(child, "children"))
    return found


NO_MODEL = "There is no model registered on dataset plain: train and register one in the model zoo panel. "
NO_EXPLAINED_MODEL = "No model to explain: choose a model registered on data set plain. "
NO_PROTECTED = "Dataset plain has no protected features; set them first. "


@pytest.mark.parametrize("panel_class, first, what", [
    (ModelTestPanel, NO_MODEL, "registered models"),
    (ModelComparePanel, NO_MODEL, "registered models"),
    (WeaknessSlicingPanel, NO_MODEL, "registered models"),
    (ExplainabilityPanel, NO_EXPLAINED_MODEL, "registered models"),
    (FairnessPanel, NO_PROTECTED, "protected features and registered models"),
])
def test_a_panel_opened_on_the_wrong_data_set_names_the_one_to_choose_and_how(opened_on_the_wrong_data_set,
                                                                               panel_class, first, what):
    experiment = opened_on_the_wrong_data_set
    panel = panel_class(experiment, data_select_disable=True)
    panel.show_panel()
    assert shown_alerts(panel)[-1] == (
        first + "The experiment's dataset credit has " + what + ": call support_multiple_datasets() of experiment W, "
        "then open the panel again and choose it in the Dataset select.")
    experiment.support_multiple_datasets()
    panel = panel_class(experiment, data_select_disable=False)
    panel.show_panel()
    assert shown_alerts(panel)[-1] == (
        first + "The experiment's dataset credit has " + what + ": choose it in the Dataset select.")
    panel.raise_errors = True
    choose(panel.dataset_select, "credit")
    assert panel.ds.name == "credit"


@pytest.fixture
def one_class_test_partition(demo_store):
    """The experiment "O" on "oneclass": a classification data set whose test partition is six
    rows of class 1, with the model "xgb" registered on it."""
    import numpy as np
    import pandas as pd

    from kavrin.data.dataset import LocalDataSet
    from kavrin.models import KvXGBClassifier
    from kavrin.models.zoo import LocalModelZoo

    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"a": rng.normal(size=80), "b": rng.normal(size=80)})
    frame["y"] = (frame["a"] > 0).astype(int)
    dataset = LocalDataSet(name="oneclass")
    dataset.load_dataframe(frame)
    dataset.set_task_type("Classification")
    positives = np.flatnonzero(frame["y"].to_numpy() == 1)[:6]
    dataset.set_test_idx(positives)
    dataset.set_train_idx(np.setdiff1d(np.arange(80), positives))
    experiment = Experiment("O")
    experiment.data_load(dataset)
    zoo = LocalModelZoo(dataset=experiment.get_dataset())
    zoo.add_model(KvXGBClassifier(n_estimators=5, max_depth=2), name="xgb")
    zoo.train("xgb")
    experiment.register_model("xgb", modelzoo=zoo)
    return experiment


def notes_of(area):
    return [line.children[0] for alert in area.children for line in alert.children]


ONE_CLASS = "AUC needs rows of both classes, and the test partition holds class 1 only."


def _zoo_notes(experiment):
    from tests.dashboard.model_panel_helpers import click

    from kavrin.dashboard.panels import ModelZooPanel

    panel = ModelZooPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    panel.name_wid.v_model = "tree"
    choose(panel.model_type_select, "DecisionTree")
    panel.name_wid.v_model = "tree"
    click(panel.train_btn)
    return notes_of(panel.trained_notes) + notes_of(panel.registered_notes)


def _leaderboard_notes(experiment):
    from kavrin.dashboard.panels import ModelLeaderboardPanel

    panel = ModelLeaderboardPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    return notes_of(panel.notes)


def _test_notes(experiment):
    panel = ModelTestPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    return notes_of(panel.performance_notes)




@pytest.mark.parametrize("show, expected", [
    (_zoo_notes, ["test AUC is empty for tree: " + ONE_CLASS, "test AUC is empty for xgb: " + ONE_CLASS]),
    (_leaderboard_notes, ["test AUC is empty for xgb: " + ONE_CLASS]),
    (_test_notes, ["AUC is empty for test: " + ONE_CLASS,
                   "AUC is empty for GAP: a gap needs both of its scores, and one of them is empty."]),
])
def test_every_empty_score_of_a_one_class_partition_comes_with_its_reason(one_class_test_partition, show, expected):
    assert show(one_class_test_partition) == expected


def test_each_weak_segment_without_a_score_comes_with_its_reason(one_class_test_partition):
    panel = WeaknessSlicingPanel(one_class_test_partition)
    panel.raise_errors = True
    panel.show_panel()
    # Accuracy: the uniform bins of six rows leave some segments without rows.
    (note,) = notes_of(panel.diagnose_notes)
    assert note.startswith("ACC is empty for ") and note.endswith(": the segment has no rows with a target.")
    row = panel.whole_panel.children[0].children[panel.param_loc]
    choose(row.children[list(panel.param_dict["diagnose"]).index("metric")], "AUC")
    # AUC: no segment of a partition of one class has one, and those without rows say so as before.
    holding, empty = notes_of(panel.diagnose_notes)
    assert holding.startswith("AUC is empty for ") and holding.endswith(
        ": AUC needs rows of both classes, and the segment holds class 1 only.")
    assert empty == "AUC" + note[3:]
