"""The weakness panel, driven as the browser drives it, against the weakness analysis it runs."""

from __future__ import annotations

import ipyvuetify as v
import numpy as np
import pytest
from tests.dashboard.dashboard_helpers import (alert_texts, choose, drawn_charts, experiment_with_models, panel_content,
                                               spy, trained_zoo)
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import WeaknessSlicingPanel
from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS


@pytest.fixture
def experiment(demo_store):
    return experiment_with_models()


@pytest.fixture
def panel(experiment):
    built = WeaknessSlicingPanel(experiment)
    built.raise_errors = True
    built.show_panel()
    return built


def choose_compared(panel, names):
    panel.model_select.v_models = names
    browser_event(panel.model_select, "change_func", names)


def change_setting(panel, key, value):
    row = panel.whole_panel.children[0].children[panel.param_loc]
    widget = row.children[list(panel.param_dict["diagnose"]).index(key)]
    if hasattr(widget, "fire_event"):
        widget.v_model = value
        widget.fire_event("change", value)
    else:
        browser_event(widget, "change_func", value)


def latest(panel):
    return panel.switch_dict["diagnose"]["latest_result"]


def test_construction_takes_the_first_model_as_target(experiment):
    panel = WeaknessSlicingPanel(experiment)
    assert panel.target_model_select.v_model == "credit-lr" and panel.target_model.name == "credit-lr"
    assert panel.target_model_select.label == "Select Target Model"
    assert panel.model_select.label == "Select Comparison Models"
    assert panel.model_select.items == ["ridge"] and panel.model_select.v_models == []
    assert panel.compared_model == [] and panel.models == []
    assert isinstance(panel.segmented_analysis, WeaknessSlicing)
    assert panel.segmented_analysis.model is panel.target_model and panel.segmented_analysis.dataset is panel.ds
    assert "main" not in panel.data_select.items and panel.data_select.v_model == "test"
    settings = panel.param_dict["diagnose"]
    assert list(settings) == ["weakness_type", "slice_method", "n_bins", "metric", "random_state"]
    assert settings["metric"]["info"] is REGRESSION_METRICS and settings["n_bins"]["default"] == "5"
    assert settings["n_bins"]["info"] == {"step": 1, "min": 1, "max": 100}
    assert "icon" not in panel.switch_dict["diagnose"]


def test_settings_passed_in_are_used_unchanged(experiment, monkeypatch):
    asked = spy(monkeypatch, Experiment, "get_dataset_info")
    given = {"diagnose": {}}
    assert WeaknessSlicingPanel(experiment, param_dict=given).param_dict is given and asked == []
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        WeaknessSlicingPanel(experiment, param_dict=[])


def test_a_run_slices_with_the_settings_and_shows_the_first_ten_segments(experiment, monkeypatch):
    runs = spy(monkeypatch, WeaknessSlicing, "slicing_diagnose")
    panel = WeaknessSlicingPanel(experiment)
    panel.raise_errors = True
    panel.param_dict["diagnose"]["n_bins"]["output"] = 7
    panel.param_dict["diagnose"]["slice_method"]["output"] = "Auto-XGB1"
    panel.param_dict["diagnose"]["metric"]["output"] = "MAE"
    panel.show_panel()
    assert [call[0] for call in runs] == [{"compared_models": [], "dataset": "test", "method": "auto-xgb1",
                                           "features": None, "bins": 7, "metric": "performance",
                                           "performance_metric": "MAE"}]
    table = runs[0][1].table
    grid = panel.data_grid
    assert panel.diagnose_out.children == [grid] and grid.selected_idx == 0
    assert grid.headers == list(table.columns)
    assert len(grid.desserts) == min(10, len(table))
    first = table.iloc[0]
    assert grid.desserts[0][:2] == [first["Feature"], first["Segment"]]
    assert grid.desserts[0][3] == round(first["MAE"], 4)
    assert latest(panel).inputs["segment"] == first["Segment"]


def test_a_long_table_shows_ten_rows_and_a_click_draws_that_segment(panel):
    change_setting(panel, "n_bins", "20")
    table = panel.segmented_analysis.result.table
    assert len(table) > 10 and len(panel.data_grid.desserts) == 10
    panel.data_grid.vue_click_row(4)
    label = table.index[4]
    assert panel.data_grid.selected_idx == 4
    record = latest(panel)
    assert record.inputs["feature"] == table.loc[label, "Feature"] and record.value["Segment"] == table.loc[
        label, "Segment"]
    assert drawn_charts(panel.diagnose_out2) == [record.options]
    assert record.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height(ratio=0.5)}


def test_segment_ids_go_to_the_analysis_as_labels_alone_and_as_integers_beside_other_models(panel, monkeypatch):
    alone = spy(monkeypatch, WeaknessSlicing, "plot_marginal")
    beside = spy(monkeypatch, WeaknessSlicing, "plot_compare_marginal")
    panel.data_grid.vue_click_row(1)
    label = panel.segmented_analysis.result.table.index[1]
    sent = alone[-1][0]["segment_id"]
    assert type(sent) is type(label) and sent == label and beside == []
    choose_compared(panel, ["ridge"])
    assert [model.name for model in panel.compared_model] == ["ridge"]
    panel.data_grid.vue_click_row(1)
    assert type(beside[-1][0]["segment_id"]) is int
    assert latest(panel).key == "compare_slicing_accuracy" and latest(panel).model == ["credit-lr", "ridge"]


@pytest.mark.parametrize("weakness", ["Overfit", "overfit", "OVERFIT"])
def test_overfit_on_the_training_partition_is_refused_and_leaves_nothing_to_register(panel, monkeypatch, weakness):
    runs = spy(monkeypatch, WeaknessSlicing, "slicing_diagnose")
    assert latest(panel) is not None
    choose(panel.data_select, "train")
    panel.param_dict["diagnose"]["weakness_type"]["output"] = weakness
    panel.initialize_panel()
    [alert] = panel.diagnose_out.children
    assert isinstance(alert, v.Alert) and alert.children == ['Overfit does not support data "train"']
    assert (alert.type, alert.dense, alert.dismissible) == ("error", True, True)
    assert drawn_charts(panel.diagnose_out2) == [] and latest(panel) is None
    assert [call[0]["dataset"] for call in runs] == ["train"]  # the performance run before the change
    with pytest.raises(ValueError, match="no result to register"):
        panel.register_test_general()


@pytest.mark.parametrize("weakness", ["Performance", "Reliability", "Robustness"])
def test_other_weaknesses_run_on_the_training_partition(panel, monkeypatch, weakness):
    runs = spy(monkeypatch, WeaknessSlicing, "slicing_diagnose")
    panel.param_dict["diagnose"]["weakness_type"]["output"] = weakness
    choose(panel.data_select, "train")
    assert runs[0][0]["dataset"] == "train" and runs[0][0]["metric"] == weakness.lower()
    assert latest(panel) is not None


def test_registering_stores_the_drilled_segment(panel, experiment):
    panel.data_grid.vue_click_row(2)
    panel.register_test_general()
    listing = experiment.list_testsuite()
    assert list(listing["Name"]) == ["diagnose_slicing_accuracy"]
    assert "'segment': '%s'" % latest(panel).inputs["segment"] in listing["Tags"].iloc[0]["inputs"]


def test_a_bin_count_of_zero_is_refused_clearly(panel):
    panel.raise_errors = False
    change_setting(panel, "n_bins", "0")
    assert alert_texts(panel) == ["Max Num of Bins must be a whole number from 1 to 100; got 0."]
    assert latest(panel) is None and len(panel_content(panel)) == 1


def test_a_data_set_without_models_shows_an_alert_and_the_panel_stays_usable(panel):
    panel.raise_errors = False
    choose(panel.dataset_select, "beta")
    assert panel.ds.name == "beta" and panel.target_model is None and panel.segmented_analysis is None
    assert panel.target_model_select.items == [] and panel.model_select.items == []
    # The experiment's own data set that has models is named, with how to choose it.
    assert alert_texts(panel) == ["There is no model registered on dataset beta: train and register one in the "
                                  "model zoo panel. The experiment's dataset alpha has registered models: choose "
                                  "it in the Dataset select."]
    choose(panel.dataset_select, "alpha")
    assert alert_texts(panel) == [] and latest(panel) is not None


def test_a_panel_opened_on_a_data_set_without_models_says_so(experiment):
    other = Experiment("F")
    other.data_load("beta")
    panel = WeaknessSlicingPanel(other)
    panel.show_panel()
    assert panel.data_grid is None and len(alert_texts(panel)) == 1


def test_changing_the_target_empties_the_comparison(panel):
    choose_compared(panel, ["ridge"])
    choose(panel.target_model_select, "ridge")
    assert panel.target_model.name == "ridge" and panel.segmented_analysis.model is panel.target_model
    assert panel.model_select.items == ["credit-lr"] and panel.model_select.v_models == []
    assert panel.compared_model == []
    assert latest(panel).model == "ridge"


def test_a_comparison_holding_the_target_leaves_it_out(panel):
    choose_compared(panel, ["ridge", "credit-lr"])
    assert [model.name for model in panel.models] == ["ridge", "credit-lr"]
    assert [model.name for model in panel.compared_model] == ["ridge"]


def register_more_logits(panel):
    """Register "logit-b", "logit-c" and "logit-d" on gamma, after its "logit"."""
    from sklearn.linear_model import LogisticRegression

    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier

    zoo = trained_zoo("gamma", dataset=panel.read_registered_data("gamma"))
    for name in ("logit-b", "logit-c", "logit-d"):
        zoo.add_model(KvSKLearnClassifier(LogisticRegression(C=0.5), name=name))
        zoo.train(name)
        zoo.register(name)


def test_changing_the_data_set_takes_its_first_model_and_the_next_two_for_comparison(panel, experiment):
    register_more_logits(panel)
    choose(panel.dataset_select, "gamma")
    assert panel.target_model.name == "logit"
    assert panel.model_select.items == ["logit-b", "logit-c", "logit-d"]
    assert panel.model_select.v_models == ["logit-b", "logit-c"]
    assert [model.name for model in panel.compared_model] == ["logit-b", "logit-c"]
    assert panel.param_dict["diagnose"]["metric"]["info"] is CLASSIFICATION_METRICS
    assert latest(panel).key == "compare_slicing_accuracy"


def cannot_load(name):
    return "Model " + name + " cannot be loaded: Cannot find registered model " + name + "."


@pytest.mark.parametrize("failing, target, compared", [
    (["logit-b"], "logit", ["logit-c"]),
    (["logit", "logit-c"], None, ["logit-b"]),
])
def test_a_data_set_whose_first_models_fail_to_load_is_taken_with_them_named(panel, monkeypatch, failing, target,
                                                                             compared):
    panel.raise_errors = False
    register_more_logits(panel)
    load = panel.load_related_model

    def broken(name, version=None):
        if name in failing:
            raise ValueError("Cannot find registered model " + name + ".")
        return load(name, version)

    monkeypatch.setattr(panel, "load_related_model", broken)
    choose(panel.dataset_select, "gamma")
    assert panel.ds.name == "gamma" and panel.dataset_select.v_model == "gamma"
    assert panel.target_model_select.items == ["logit", "logit-b", "logit-c", "logit-d"]
    assert panel.target_model_select.v_model == "logit"
    assert panel.model_select.items == ["logit-b", "logit-c", "logit-d"] and panel.model_select.v_models == compared
    assert (None if panel.target_model is None else panel.target_model.name) == target
    assert [model.name for model in panel.compared_model] == compared
    assert panel.param_dict["diagnose"]["metric"]["info"] is CLASSIFICATION_METRICS
    # One alert names every model that failed; a target that loaded is sliced beside it.
    assert alert_texts(panel) == [" ".join(cannot_load(name) for name in failing)]
    assert (latest(panel) is None) == (target is None)
    monkeypatch.undo()
    choose(panel.target_model_select, "logit-d")
    assert alert_texts(panel) == [] and (latest(panel).data, latest(panel).model) == ("gamma", "logit-d")


def test_a_selection_that_fails_to_load_changes_nothing(panel, monkeypatch):
    panel.raise_errors = False
    before = (panel.ds, panel.target_model, panel.segmented_analysis, panel.compared_model,
              panel.target_model_select.items, panel.model_select.items)
    shown = list(panel_content(panel))

    def broken(name, version):
        raise ValueError("Cannot find registered model " + name + ".")

    monkeypatch.setattr(panel, "load_related_model", broken)
    choose(panel.target_model_select, "ridge")
    choose_compared(panel, ["ridge"])
    after = (panel.ds, panel.target_model, panel.segmented_analysis, panel.compared_model,
             panel.target_model_select.items, panel.model_select.items)
    assert after == before and panel.dataset_select.v_model == "alpha"
    assert panel.target_model_select.v_model == "credit-lr" and panel.model_select.v_models == []
    assert alert_texts(panel) == ["Cannot find registered model ridge."] and panel_content(panel)[1:] == shown


def test_the_experiment_launcher_opens_the_panel(experiment):
    tree = experiment.test_weakness()
    navigation = tree.children[0]
    assert navigation.children[0].children == ["Model Weakness"]
    assert [select.label for select in navigation.children[1].children] == [
        "Dataset", "Data", "Select Target Model", "Select Comparison Models"]


def _fits_nothing(X, y, sample_weight):
    """The training function of a model whose prediction function is fixed."""


@pytest.mark.parametrize("weakness", ["Performance", "Overfit", "Robustness"])
def test_a_feature_of_far_dates_is_named_and_every_other_one_sliced(demo_store, weakness):
    """One far date (9999-12-31) in one model feature refused the whole data set."""
    from tests.dashboard.test_weakness_slicing import SLICED, _by_x1_and_x2, far_dataset

    from kavrin.models.wrappers.arbitrary import KvRegressor
    from kavrin.models.zoo import LocalModelZoo

    dataset = far_dataset("UTC at microseconds", far_rows=np.arange(200) % 7 == 3)
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvRegressor(_by_x1_and_x2, fit_function=_fits_nothing, name="by-hand"))
    zoo.train("by-hand")
    experiment = Experiment("F")
    experiment.data_load(dataset)
    experiment.register_model("by-hand", modelzoo=zoo)
    panel = WeaknessSlicingPanel(experiment)
    panel.raise_errors = True
    panel.param_dict["diagnose"]["weakness_type"]["output"] = weakness
    panel.param_dict["diagnose"]["metric"]["output"] = "MAE"
    panel.show_panel()
    with pytest.raises(ValueError) as refused:
        SLICED[weakness.lower()](panel.ds, panel.target_model, "End")
    [notes] = panel.diagnose_notes.children
    assert [line.children[0] for line in notes.children][0] == str(refused.value)
    assert {row[0] for row in panel.data_grid.desserts} == {"x1", "x2"}
    panel.data_grid.vue_click_row(1)
    panel.register_test_general()
    assert latest(panel).inputs["feature"] in ("x1", "x2")
