"""The data processing panel: choosing a data set, the feature table, and the run that processes,
samples, splits and registers a copy of it."""

from __future__ import annotations

import io
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from mlflow.tracking import MlflowClient
from tests.conftest import reset_mlflow_state
from tests.dashboard import processing_child
from tests.dashboard.conftest import _use_store_copy
from tests.dashboard.dashboard_helpers import (owned_as_the_previous_version_wrote_it, result, small_dataset,
                                              trained_zoo)
from tests.dashboard.widget_helpers import browser_event
from tests.target_cases import MISSING, MISSING_AMOUNTS, TARGET_CASES, column_of, way_on

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import DataProcessingPanel, ModelLeaderboardPanel
from kavrin.dashboard.panels.data_processing import step_call
from kavrin.dashboard.panels.registry import RegistryPanel
from kavrin.dashboard.utils.tag_record import tag_pieces
from kavrin.data import _registration
from kavrin.data.dataset import LocalDataSet
from kavrin.models.zoo import LocalModelZoo
from kavrin.utils import store
from kavrin.utils.registry import OWNER_TAG

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "processing_child.py")


def source_frame(rows=40):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.choice(["x", "y", "z"], rows),
                          "when": pd.date_range("2020-01-01", periods=rows, freq="D"),
                          "w": rng.uniform(1, 2, rows), "y": rng.normal(size=rows)})
    frame.loc[::7, "a"] = np.nan
    return frame


def source_dataset(name="src", frame=None):
    dataset = LocalDataSet(name=name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the date column's format is guessed
        dataset.load_dataframe(source_frame() if frame is None else frame)
    return dataset


@pytest.fixture
def experiment(demo_store):
    experiment = Experiment("E")
    experiment.data_load(source_dataset())
    return experiment


@pytest.fixture
def panel(experiment):
    built = DataProcessingPanel(experiment)
    built.raise_errors = True
    built.show_panel()
    return built


def panel_on(dataset, experiment_name):
    """The processing panel of a new experiment ``experiment_name`` whose raw data set is ``dataset``."""
    experiment = Experiment(experiment_name)
    experiment.data_load(dataset)
    panel = DataProcessingPanel(experiment)
    panel.show_panel()
    return panel


def rows_by_name(panel):
    return {row["name"]: row for row in panel.dp.used_rows}


def tick(panel, *names):
    rows = rows_by_name(panel)
    panel.dp.vue_select_features([rows[name] for name in names])


def run(panel, **other_settings):
    settings = {"register": {"name": panel.dp.other_setting_widget.register_name}}
    settings.update(other_settings)
    panel.dp.other_setting_widget.parent_split_func(settings)
    return settings


def registered(name):
    dataset = LocalDataSet()
    dataset.load_registered_data(name)
    return dataset


# -- labels to data-set calls ----------------------------------------------------------------------


@pytest.mark.parametrize("column, label, expected", [
    ("imputation", "-", None),
    ("imputation", "Mean", ("impute_missing", {"method": "mean", "fill_value": None})),
    ("imputation", "Most frequent", ("impute_missing", {"method": "most frequent", "fill_value": None})),
    ("imputation", "Constant: 0", ("impute_missing", {"method": "constant", "fill_value": "0"})),
    ("imputation", "Constant: two words", ("impute_missing", {"method": "constant", "fill_value": "twowords"})),
    ("imputation", "Constant: a:b", ("impute_missing", {"method": "constant", "fill_value": "a"})),
    ("imputation", "Constant: ", ("impute_missing", {"method": "constant", "fill_value": ""})),
    ("binning", "Uniform: 10", ("bin_numerical", {"method": "uniform", "bins": 10})),
    ("binning", "Quantile: 4", ("bin_numerical", {"method": "quantile", "bins": 4})),
    ("encoding", "Onehot", ("encode_categorical", {"method": "onehot"})),
    ("encoding", "Ordinal: x", ("encode_categorical", {"method": "ordinal"})),
    ("scaling", "Standardize", ("scale_numerical", {"method": "standardize", "minmax_range": None})),
    ("scaling", "Minmax: [0, 1]", ("scale_numerical", {"method": "minmax", "minmax_range": (0, 1)})),
    ("scaling", "Minmax: [-1, 3]", ("scale_numerical", {"method": "minmax", "minmax_range": (-1, 3)})),
])
def test_a_step_label_is_the_data_set_call_it_stands_for(column, label, expected):
    call = step_call(column, label, "f")
    if expected is None:
        assert call is None
    else:
        assert call == (expected[0], {"features": ["f"], **expected[1]})


@pytest.mark.parametrize("column, label, message", [
    ("binning", "Uniform: x", "Bins of feature f must be a whole number from 1 to 100; got 'x'."),
    ("binning", "Uniform: ", "Bins of feature f must be"),
    ("binning", "Uniform: 101", "Bins of feature f must be a whole number from 1 to 100; got 101."),
    ("binning", "Uniform", "Bins of feature f must be"),
    ("scaling", "Minmax: [0]", "needs two bounds"),
    ("scaling", "Minmax: [0, 1.5]", "range bound of feature f"),
])
def test_a_label_that_reads_wrong_is_a_clear_error(column, label, message):
    with pytest.raises(ValueError, match=message):
        step_call(column, label, "f")


# -- data set, table and features ------------------------------------------------------------------


def test_choosing_a_data_set_fills_the_task_setting_and_the_table(panel):
    dp = panel.dp
    assert (dp.target_feature, dp.task_type, dp.sample_weight) == ("y", "Regression", None)
    assert dp.target_features == ["a", "b", "w", "y"] and dp.sample_weights == ["a", "b", "w"]
    assert [row["name"] for row in dp.rows] == [row["name"] for row in dp.used_rows] == ["a", "b", "w", "y"]
    assert rows_by_name(panel)["a"] == {"name": "a", "missing": 6, "unique": 34, "type": "numerical",
                                        "imputation": "-", "binning": "-", "encoding": "-", "scaling": "-"}
    assert dp.settings == {"target_feature": "y", "task_type": "Regression", "sample_weight": None}
    assert dp.other_setting_widget.register_name == "src_pq" and dp.other_setting_widget.disabled
    # The date column has no row and the panel says why.
    assert "when" in panel.notice.children[0] and "d-none" not in panel.notice.class_
    assert panel.whole_panel.children[1].children[0].children == [panel.notice, dp]


def test_a_sample_weight_leaves_the_shown_table(panel):
    panel.dp.vue_set_sample_weight("w")
    assert [row["name"] for row in panel.dp.used_rows] == ["a", "b", "y"]
    assert [row["name"] for row in panel.dp.rows] == ["a", "b", "w", "y"]
    assert panel.dp.settings["sample_weight"] == "w"


def test_ticked_features_become_active_in_order_with_the_target_and_the_weight(panel):
    panel.dp.vue_set_sample_weight("w")
    tick(panel, "b", "a", "y")
    dp = panel.dp
    assert panel.active_features == ["b", "a", "y", "w"]
    assert [row["name"] for row in dp.impute_widget.features] == ["b", "a", "y"]
    assert [row["name"] for row in dp.binning_widget.features] == ["a", "y"]
    assert [row["name"] for row in dp.encoding_widget.features] == ["b"]
    assert dp.other_setting_widget.disabled is False
    tick(panel)
    assert panel.active_features == ["y", "w"] and dp.other_setting_widget.disabled is True


def test_labels_reach_the_table_and_a_categorical_target_takes_no_onehot_nor_scaling(panel):
    panel.dp.vue_set_target("b")
    assert panel.dp.task_type == "Classification"
    panel._set_preprocess_("encoding", {"b": "Onehot", "nobody": "Onehot"})
    panel._set_preprocess_("scaling", {"b": "Standardize", "a": "Minmax: [0, 1]"})
    panel._set_preprocess_("imputation", {"b": "Most frequent"})
    rows = rows_by_name(panel)
    assert (rows["b"]["encoding"], rows["b"]["scaling"], rows["b"]["imputation"]) == ("-", "-", "Most frequent")
    assert rows["a"]["scaling"] == "Minmax: [0, 1]"
    panel._set_preprocess_("encoding", {"b": "Ordinal"})
    assert rows_by_name(panel)["b"]["encoding"] == "Ordinal"
    panel.dp.vue_set_target("y")
    panel._set_preprocess_("scaling", {"y": "Standardize"})
    assert rows_by_name(panel)["y"]["scaling"] == "Standardize"


def errors(panel):
    content = panel.whole_panel.children[1].children[0].children
    return [child.children[0] for child in content if getattr(child, "type", None) == "error"]


@pytest.mark.parametrize("low, high, message", [
    ("0.5", "1", "Min must be a whole number; got 0.5."),
    ("0", "", "Max must be a whole number; got an empty field."),
])
def test_a_scaling_range_it_cannot_take_is_the_panel_alert_and_labels_nothing(panel, low, high, message):
    panel.raise_errors = False
    tick(panel, "a", "y")
    scaling = panel.dp.scaling_widget
    scaling.scaling_method = "Minmax"
    scaling.selected_features = ["a"]
    scaling.set_state({"scale_min": low, "scale_max": high})
    browser_event(scaling, "set", None)
    assert errors(panel) == [message] and rows_by_name(panel)["a"]["scaling"] == "-"
    scaling.set_state({"scale_min": "-1", "scale_max": "2"})
    browser_event(scaling, "set", None)
    assert rows_by_name(panel)["a"]["scaling"] == "Minmax: [-1, 2]" and errors(panel) == []


def test_a_type_change_rebuilds_the_table(panel):
    panel._set_preprocess_("imputation", {"a": "Mean"})
    panel.dp.vue_change_to_categorical(rows_by_name(panel)["a"])
    assert rows_by_name(panel)["a"]["type"] == "categorical" and rows_by_name(panel)["a"]["imputation"] == "-"
    assert panel.ds.all_feature_types[0] == "categorical"


def test_one_summary_per_table_state(panel, monkeypatch):
    calls = []
    original = LocalDataSet.summary

    def counted(self, *args, **kwargs):
        calls.append(kwargs)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(LocalDataSet, "summary", counted)
    panel.dp.vue_set_target("a")
    panel.dp.vue_set_sample_weight("w")
    assert calls == []
    panel.dp.vue_change_to_categorical(rows_by_name(panel)["a"])
    assert len(calls) == 1


def test_without_data_the_panel_shows_the_loading_error(demo_store):
    experiment = Experiment("Empty")
    panel = DataProcessingPanel(experiment, data_select_disable=True)
    tree = panel.show_panel()
    shown = tree.children[1].children[0].children
    assert shown == panel.error_list and "has no dataset" in shown[0].children[0]


# -- the run ---------------------------------------------------------------------------------------


def test_a_run_processes_samples_splits_and_registers_into_the_store(panel, experiment, monkeypatch):
    calls = []
    for method in ("impute_missing", "bin_numerical", "encode_categorical", "scale_numerical"):
        original = getattr(LocalDataSet, method)

        def recorded(self, *args, _method=method, _original=original, **kwargs):
            calls.append((_method, kwargs["features"][0]))
            return _original(self, *args, **kwargs)

        monkeypatch.setattr(LocalDataSet, method, recorded)
    dp = panel.dp
    dp.vue_set_sample_weight("w")
    tick(panel, "a", "b")
    panel._set_preprocess_("scaling", {"a": "Minmax: [0, 1]"})
    panel._set_preprocess_("encoding", {"b": "Onehot"})
    panel._set_preprocess_("imputation", {"a": "Mean"})
    panel._set_preprocess_("binning", {"y": "Quantile: 3"})
    dp.other_setting_widget.dialog = True
    settings = run(panel, sample={"method": "Random", "ratio": "0.5", "random_state": "0"},
                   split={"ratio": "0.25", "random_state": "1"})
    assert (dp.status, dp.msg) == ("success", "Registered as src_pq_E, keeping 2 of 2 features.")
    assert dp.other_setting_widget.dialog is False
    # Feature by feature, and for one feature imputation, binning, encoding, scaling.
    assert calls == [("impute_missing", "a"), ("scale_numerical", "a"), ("encode_categorical", "b"),
                     ("bin_numerical", "y")]
    processed = registered("src_pq_E")
    assert processed.get_data_list() == ["main", "train", "test"]
    assert processed.get_data("main").shape[0] == 20 and processed.get_data("test").shape[0] == 5
    assert (processed.target_feature_name, processed.sample_weight_name, processed.task_type) == ("y", "w", "Regression")
    assert not processed.to_df(raw_data=False)["a"].isna().any()
    tags = processed.meta_info.tags["preprocessing"]
    assert [feature["name"] for feature in tags["features"]] == ["a", "b", "y", "w"]
    assert tags["features"][-1] == {"name": "w", "missing": 0, "unique": 20, "type": "numerical", "imputation": "-",
                                    "binning": "-", "encoding": "-", "scaling": "-"}
    assert tags["global_settings"] == {
        "sample": {"method": "Random", "ratio": "0.5", "random_state": "0"},
        "split": {"ratio": "0.25", "random_state": "1"}, "register": {"name": "src_pq"}, "target_feature": "y",
        "task_type": "Regression", "sample_weight": "w", "active": ["a", "b", "y", "w"]}
    assert settings["active"] == ["a", "b", "y", "w"]
    assert experiment.get_mlflow_experiment().tags["pq_datasets"] == "src_pq_E"
    # The panel's data set and the experiment's stay as loaded.
    for dataset in (panel.ds, experiment.ds):
        assert dataset.get_data_list() == ["main"] and dataset.get_data("main").shape[0] == 40
        assert dataset.data is dataset.raw_data


def test_two_runs_in_a_row_start_from_the_data_set_as_loaded(panel):
    tick(panel, "a", "b")
    run(panel, sample={"method": "Random", "ratio": "0.5", "random_state": "0"},
        split={"ratio": "0.2", "random_state": "0"})
    first = registered("src_pq_E")
    assert first.get_data("main").shape[0] == 20
    run(panel, sample={"method": "Random", "ratio": "0.5", "random_state": "3"})
    second = registered("src_pq_E")
    # Half of the 40 rows, not of the first run's 20, and no split left from the first run.
    assert second.get_data("main").shape[0] == 20 and second.get_data_list() == ["main"]
    run(panel)
    third = registered("src_pq_E")
    assert third.get_data("main").shape[0] == 40 and third.get_data_list() == ["main"]


def test_a_sample_takes_rows_among_the_active_ones(demo_store):
    frame = source_frame().drop(columns=["when"])
    frame["row"] = np.arange(len(frame), dtype=float)
    dataset = source_dataset(name="sampled", frame=frame[["row", "a", "b", "w", "y"]])
    dataset.set_active_samples(sample_idx=list(range(20, 40)))
    dataset.register()
    experiment = Experiment("S")
    experiment.data_load("sampled")
    panel = DataProcessingPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    tick(panel, "row", "a")
    run(panel, sample={"method": "Random", "ratio": "0.5", "random_state": "0"})
    kept = registered("sampled_pq_S").get_frame("main")["row"]
    assert len(kept) == 10 and kept.min() >= 20


def test_the_task_type_chosen_holds_and_is_recorded(demo_store):
    frame = source_frame().drop(columns=["when"])
    frame["y"] = (frame["y"] > 0).astype(float)
    dataset = source_dataset(name="binary", frame=frame)
    experiment = Experiment("T")
    experiment.data_load(dataset)
    panel = DataProcessingPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    tick(panel, "a")
    panel.dp.vue_set_target("y")
    panel.dp.task_type = "Classification"  # the task-type select writes the trait only
    run(panel)
    processed = registered("binary_pq_T")
    assert processed.task_type == "Classification"
    assert processed.meta_info.tags["preprocessing"]["global_settings"]["task_type"] == "Classification"


@pytest.mark.parametrize("labels, settings, message", [
    ({"binning": {"a": "Uniform: x"}}, {}, "Bins of feature a"),
    ({}, {"split": {"ratio": "0.2", "random_state": "zero"}},
     "Random State of the Train-Test Split must be a whole number from 0 to 4294967295; got 'zero'."),
    ({}, {"split": {"ratio": "1.5", "random_state": "0"}}, "Test Ratio must be a number greater than 0 and less than 1; "
                                                           "got 1.5."),
    ({}, {"sample": {"method": "Random", "ratio": "1.5", "random_state": "0"}},
     "Sample Ratio must be a number greater than 0 and less than 1; got 1.5."),
])
def test_a_failing_run_ends_in_fail_with_its_message(panel, labels, settings, message):
    panel.raise_errors = False
    tick(panel, "a")
    for step, chosen in labels.items():
        panel._set_preprocess_(step, chosen)
    panel.dp.other_setting_widget.dialog = True
    run(panel, **settings)
    dp = panel.dp
    assert dp.status == "fail" and message in dp.msg and dp.other_setting_widget.dialog is False
    assert LocalDataSet().list_registered_data("src_pq_E").empty
    # One message: the widget's, no second alert above the panel.
    assert panel.whole_panel.children[1].children[0].children == [panel.notice, dp]


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("owner, method", [(LocalDataSet, "preprocess"), (store, "mark_complete")])
def test_an_interrupted_run_ends_as_failed_and_the_interrupt_reaches_the_notebook(panel, experiment, monkeypatch,
                                                                                   owner, method):
    tags = experiment.get_mlflow_experiment().tags
    tick(panel, "a")
    with monkeypatch.context() as patched:
        patched.setattr(owner, method, interrupt)
        with pytest.raises(KeyboardInterrupt):
            run(panel)
    dp = panel.dp
    assert (dp.status, dp.msg, dp.other_setting_widget.dialog) == ("fail", "The run was interrupted.", False)
    assert LocalDataSet().list_registered_data("src_pq_E").empty and experiment.get_mlflow_experiment().tags == tags
    run(panel)
    assert dp.status == "success" and dp.msg.startswith("Registered as src_pq_E")


def test_sixty_features_register_and_the_registry_reads_their_steps(demo_store):
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.normal(size=(30, 61)), columns=["feature_%02d" % i for i in range(60)] + ["y"])
    experiment = Experiment("Wide")
    experiment.data_load(source_dataset(name="wide", frame=frame))
    panel = DataProcessingPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    panel.dp.vue_select_features(panel.dp.used_rows[:-1])
    panel._set_preprocess_("imputation", {name: "Constant: 0" for name in frame.columns[:-1]})
    panel._set_preprocess_("scaling", {name: "Minmax: [0, 1]" for name in frame.columns[:-1]})
    run(panel, split={"ratio": "0.2", "random_state": "0"})
    assert panel.dp.status == "success"
    hub = RegistryPanel()
    steps = hub._get_process_steps({"dataset": "wide", "name": "Wide"})
    assert len(steps) == 61 and steps[0]["imputation"] == "Constant: 0" and steps[0]["active"] == "Yes"


# -- what a run registers reads back -----------------------------------------------------------------


def error_shown(panel):
    """The text of the error alert above the panel's content, or None."""
    first = panel.whole_panel.children[1].children[0].children[0]
    return first.children[0] if first is not panel.notice else None


def test_a_type_the_column_cannot_take_changes_nothing(panel):
    panel.raise_errors = False
    panel._set_preprocess_("imputation", {"b": "Most frequent"})
    panel.dp.vue_change_to_numerical(rows_by_name(panel)["b"])
    assert re.search(r"Feature 'b' cannot be numerical: it holds the value '[xyz]', which is not a number",
                     error_shown(panel))
    assert rows_by_name(panel)["b"]["type"] == "categorical" and rows_by_name(panel)["b"]["imputation"] == "Most frequent"
    assert panel.ds.all_feature_types[1] == "categorical"
    tick(panel, "a", "b")
    run(panel)
    assert panel.dp.status == "success"
    registered("src_pq_E").summary()


@pytest.mark.parametrize("choice, message", [
    ({"impute_features": ["a"], "const_val": "abc"},
     "The constant 'abc' does not fit the numerical feature a: a constant for a numerical feature must be a finite "
     "number."),
    # "Apply to all": the categorical feature would take the text, the numerical ones are named.
    ({"all": True, "const_val": "n/a"}, "The constant 'n/a' does not fit the numerical features a, w"),
    ({"numerical_only": True, "const_val": "inf"}, "The constant 'inf' does not fit the numerical features a, w"),
])
def test_a_constant_that_does_not_fit_its_feature_is_refused_when_set(panel, choice, message):
    panel.raise_errors = False
    tick(panel, "a", "b", "w")
    card = panel.dp.impute_widget
    card.impute_method, card.impute_features = "Median", ["a"]
    card.vue_set()
    card.impute_method = "Constant"
    for trait, value in choice.items():
        setattr(card, trait, value)
    card.vue_set()
    assert message in error_shown(panel)
    rows = rows_by_name(panel)
    assert [rows[name]["imputation"] for name in ("a", "b", "w")] == ["Median", "-", "-"]
    # The card's record goes back to the table's labels, so the next "Set" does not carry the refused ones.
    assert set(card.settings.values()) <= {"Median", "-"} and card.settings["a"] == "Median"
    card.impute_method, card.const_val, card.categorical_only = "Constant", "n/a", True
    card.vue_set()
    rows = rows_by_name(panel)
    assert [rows[name]["imputation"] for name in ("a", "b", "w")] == ["Median", "Constant: n/a", "-"]


def test_a_constant_that_reads_as_a_number_fits_a_numerical_feature(panel):
    panel._set_preprocess_("imputation", {"a": "Constant: -1.5"})
    tick(panel, "a")
    run(panel)
    assert registered("src_pq_E").get_frame("main")["a"].tolist()[0] == -1.5


def test_a_constant_is_checked_again_when_the_run_starts(panel):
    panel.raise_errors = False
    panel.dp.vue_change_to_categorical(rows_by_name(panel)["a"])
    # A categorical feature of numbers takes numbers too: a text would leave numbers beside text.
    with pytest.raises(ValueError, match="^The constant 'none' does not fit the categorical feature a, which holds "
                                         "numbers: a constant for a feature holding numbers must be a finite number"):
        panel._set_preprocess_("imputation", {"a": "Constant: none"})
    assert rows_by_name(panel)["a"]["imputation"] == "-"
    tick(panel, "a", "b")
    # A label that the table holds unchecked, and a type changed since without the table being rebuilt.
    table = panel.summary_table
    table.loc[table["name"] == "a", "imputation"] = "Constant: none"
    panel.ds.set_feature_type("a", "numerical")
    run(panel)
    assert (panel.dp.status, panel.dp.msg) == ("fail", "The constant 'none' does not fit the numerical feature a: a "
                                                       "constant for a numerical feature must be a finite number.")
    assert LocalDataSet().list_registered_data("src_pq_E").empty


@pytest.mark.parametrize("label", ["Mean", "Median", "Most frequent"])
@pytest.mark.parametrize("empty", [np.nan, None], ids=["numerical", "categorical"])
def test_an_all_missing_column_is_not_imputed_from_its_values(demo_store, label, empty):
    frame = source_frame().drop(columns=["when"])
    frame["e"] = pd.Series([empty] * len(frame), dtype=float if empty is np.nan else object)
    experiment = Experiment("E")
    experiment.data_load(source_dataset(frame=frame[["a", "e", "b", "w", "y"]]))
    panel = DataProcessingPanel(experiment)
    panel.show_panel()
    tick(panel, "a", "e")
    panel._set_preprocess_("imputation", {"a": label, "e": label})
    run(panel)
    assert panel.dp.status == "fail"
    assert "Feature 'e' cannot be imputed with its" in panel.dp.msg and "every value of it is missing" in panel.dp.msg
    assert LocalDataSet().list_registered_data("src_pq_E").empty


def test_a_target_the_table_cannot_hold_is_named_by_the_run(demo_store):
    frame = source_frame().drop(columns=["when"])
    frame["p"] = np.where(np.arange(len(frame)) % 2, "m", "f")
    frame["y"] = frame["y"].astype(object)
    frame.loc[3, "y"] = None  # numbers and None: a mixed feature
    dataset = source_dataset(frame=frame[["a", "b", "w", "p", "y"]])
    dataset.set_protected_features(["p"])
    panel = panel_on(dataset, "E")
    dp = panel.dp
    # The data set's own target, shown although it has no row; the protected "p" takes no role.
    assert dp.target_feature == "y" and dp.target_features == ["a", "b", "w", "y"]
    assert dp.sample_weights == ["a", "b", "w"] and "y" in panel.notice.children[0]
    tick(panel, "a", "b")
    run(panel)
    assert dp.status == "fail" and dp.msg.startswith("The target 'y' is a mixed feature")
    assert "'p'" not in dp.msg and LocalDataSet().list_registered_data("src_pq_E").empty
    # Another target runs.
    dp.vue_set_target("w")
    tick(panel, "a", "b")
    run(panel)
    assert dp.status == "success" and registered("src_pq_E").target_feature_name == "w"


def notice_lines(panel):
    return [child for child in panel.notice.children if isinstance(child, str)]


@pytest.mark.parametrize("values, refusal", TARGET_CASES)
def test_a_target_the_run_cannot_take_is_noted_when_set_and_refused_until_the_way_named_is_taken(demo_store, values,
                                                                                                refusal):
    frame = source_frame().drop(columns=["when"])
    frame.insert(3, "t", column_of(values, len(frame)))
    panel = panel_on(source_dataset(frame=frame), "E")
    dp = panel.dp
    assert dp.target_feature == "y" and notice_lines(panel) == []
    browser_event(dp, "set_target", "t")
    dp.set_state({"task_type": "Classification"})  # a column of 0, 1 and NaN reads as numerical
    # The note tells what the target lacks as it stands.
    assert [line[:len(refusal)] for line in notice_lines(panel)] == ([refusal] if refusal else [])
    assert ("d-none" in panel.notice.class_) == (refusal is None)
    tick(panel, "a", "b")
    run(panel)
    while refusal is not None:
        assert dp.status == "fail" and dp.msg.startswith(refusal)
        assert LocalDataSet().list_registered_data("src_pq_E").empty
        # As the note says: the target imputed, encoded (to 0 and 1) or taken as a count, the run registers it.
        way = way_on(refusal)
        if way is None:
            return
        if way == "regression":
            dp.set_state({"task_type": "Regression"})
        else:
            panel._set_preprocess_(*{"drop or impute": ("imputation", {"t": "Most frequent"}),
                                     "encode": ("encoding", {"t": "Ordinal"})}[way])
        run(panel)
        refusal = dp.msg if dp.status == "fail" else None
    assert dp.status == "success"
    target = registered("src_pq_E").get_frame("main")["t"]
    assert target.notna().all() and set(target) == ({0, 1, 2} if dp.task_type == "Regression" else {0, 1})
    # Another target takes the note down.
    browser_event(dp, "set_target", "y")
    assert notice_lines(panel) == [] and "d-none" in panel.notice.class_


@pytest.mark.parametrize("task_type", ["Classification", "Regression"])
def test_the_data_sets_own_target_opens_with_the_data_sets_task_type(demo_store, task_type):
    """A classification target held as floats (0, 1 and gaps) is typed numerical; the panel shows the data set's
    task, and a classification is offered the imputation that keeps its classes."""
    frame = source_frame().drop(columns=["when"])
    frame.insert(3, "t", column_of([0, 1, np.nan], len(frame)))
    dataset = source_dataset(frame=frame)
    dataset.set_target("t")
    dataset.set_task_type(task_type)
    panel = panel_on(dataset, "E")
    dp = panel.dp
    assert (dp.target_feature, dp.task_type) == ("t", task_type)
    assert notice_lines(panel) == [MISSING if task_type == "Classification" else MISSING_AMOUNTS]
    tick(panel, "a", "b")
    panel._set_preprocess_("imputation", {"t": "Most frequent"})
    run(panel)
    assert dp.status == "success"
    processed = registered("src_pq_E")
    assert processed.task_type == task_type and set(processed.get_frame("main")["t"]) == {0, 1}
    assert processed.feature_names == ["a", "b"], processed.feature_names


def test_select_all_keeps_every_feature_and_the_run_says_how_many(demo_store):
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(30, 25)), columns=["f%02d" % i for i in range(24)] + ["y"])
    frame["f03"] = rng.choice(["u", "v"], 30)
    experiment = Experiment("Wide")
    experiment.data_load(source_dataset(name="wide", frame=frame))
    panel = DataProcessingPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    dp = panel.dp
    dp.vue_select_features(dp.used_rows[:5])  # the rows of the first page
    dp.vue_select_all(True)
    assert len(dp.selected) == 25 and len(panel.active_features) == 25
    run(panel)
    assert dp.msg == "Registered as wide_pq_Wide, keeping 24 of 24 features."
    assert registered("wide_pq_Wide").feature_names == ["f%02d" % i for i in range(24)]
    dp.vue_select_all(False)
    dp.vue_select_features(dp.used_rows[:5])
    run(panel)
    assert dp.msg == "Registered as wide_pq_Wide, keeping 5 of 24 features."


def test_protected_features_are_marked_and_take_no_tick_nor_role(demo_store):
    frame = source_frame().drop(columns=["when"])
    frame.insert(2, "grp", np.random.default_rng(3).choice(["f", "m"], len(frame)))
    dataset = source_dataset(name="prot", frame=frame)
    dataset.set_protected_features(["grp"])
    panel = panel_on(dataset, "P")
    dp = panel.dp
    rows = rows_by_name(panel)
    assert rows["grp"]["protected"] is True and rows["grp"]["isSelectable"] is False
    assert "protected" not in rows["a"] and "grp" not in dp.target_features + dp.sample_weights
    dp.vue_select_all(True)
    assert [row["name"] for row in dp.selected] == ["a", "b", "w", "y"] and "grp" not in panel.active_features
    run(panel)
    assert (dp.status, dp.msg) == ("success", "Registered as prot_pq_P, keeping 3 of 3 features.")
    # A tick of it, as a table drawn before would send, is refused naming it, and changes nothing.
    active = list(panel.active_features)
    browser_event(dp, "select_features", [rows["a"], rows["grp"]])
    assert errors(panel) == ["Protected features cannot be active features; they are kept apart for the fairness "
                             "tests: grp."]
    assert panel.active_features == active


def test_no_all_choice_of_the_panel_reaches_the_target(panel):
    dp = panel.dp
    dp.vue_set_target("b")
    dp.vue_select_all(True)
    dp.encoding_widget.all = True
    dp.encoding_widget.encoding_method = "Onehot"
    dp.encoding_widget.vue_set()
    dp.impute_widget.all, dp.impute_widget.impute_method = True, "Most frequent"
    dp.impute_widget.vue_set()
    rows = rows_by_name(panel)
    assert rows["b"]["encoding"] == rows["b"]["imputation"] == "-"
    assert rows["a"]["imputation"] == rows["y"]["imputation"] == "Most frequent"
    # After a change of target the former one is a feature like the others.
    dp.vue_set_target("y")
    dp.scaling_widget.numerical_only = True
    dp.scaling_widget.vue_set()
    rows = rows_by_name(panel)
    assert rows["y"]["scaling"] == "-" and rows["a"]["scaling"] == rows["w"]["scaling"] == "Standardize"


def fail_writing(*args, **kwargs):
    raise OSError("Cannot write into the tracking store: the tracking store's disk is full.")


@pytest.mark.parametrize("owner, method", [(MlflowClient, "set_experiment_tag"), (store, "mark_complete")])
def test_a_store_error_while_registering_and_linking_leaves_the_store_as_it_was(panel, experiment, monkeypatch,
                                                                                owner, method):
    tick(panel, "a", "b")
    run(panel, split={"ratio": "0.25", "random_state": "1"})
    tags_before = experiment.get_mlflow_experiment().tags
    monkeypatch.setattr(owner, method, fail_writing)
    panel.raise_errors = False
    tick(panel, "a")
    # A name the experiment does not link yet: neither registered nor linked.
    panel.dp.other_setting_widget.register_name = "other"
    run(panel)
    assert panel.dp.status == "fail" and "disk is full" in panel.dp.msg
    assert "other_E" not in LocalDataSet().list_registered_data()["Name"].tolist()
    assert experiment.get_mlflow_experiment().tags == tags_before
    # The name registered before: it is linked already, so only its registration can fail.
    panel.dp.other_setting_widget.register_name = "src_pq"
    run(panel)
    kept = registered("src_pq_E")
    active = kept.meta_info.tags["preprocessing"]["global_settings"]["active"]
    if method == "mark_complete":
        assert panel.dp.status == "fail" and "disk is full" in panel.dp.msg
        # The data set registered before, with its split and its two features.
        assert kept.get_data_list() == ["main", "train", "test"] and active == ["a", "b", "y"]
    else:
        assert panel.dp.status == "success" and active == ["a", "y"]
    assert LocalDataSet().list_registered_data()["Name"].tolist().count("src_pq_E") == 1
    assert experiment.get_mlflow_experiment().tags == tags_before


def stored_runs(name):
    """The complete registrations under ``name`` that the store holds, listed or not."""
    client = LocalDataSet().mlflow_client
    return _registration.runs_named(client, _registration.dataset_experiment_id(client, create=False), name)


def test_a_store_error_removing_the_replaced_registration_is_told_and_leaves_one(panel, monkeypatch):
    tick(panel, "a", "b")
    run(panel, split={"ratio": "0.25", "random_state": "1"})
    panel.raise_errors = False
    tick(panel, "a")
    with monkeypatch.context() as patched:
        patched.setattr(store, "discard_run", fail_writing)
        run(panel)
    dp = panel.dp
    assert dp.status == "success" and dp.msg.startswith("Registered as src_pq_E, keeping 1 of 3 features. ")
    assert "the registration it replaces could not be removed" in dp.msg and "disk is full" in dp.msg
    assert "no longer listed or loaded, and the next registration into the store removes it" in dp.msg
    # The new registration is the one listed and loaded.
    assert LocalDataSet().list_registered_data()["Name"].tolist().count("src_pq_E") == 1
    assert registered("src_pq_E").get_data_list() == ["main"]
    # The next registration into the store, of any name, removes the replaced one.
    source_dataset(name="later").register()
    assert len(stored_runs("src_pq_E")) == 1 and registered("src_pq_E").get_data_list() == ["main"]


def linked_models(experiment):
    """The models the experiment reaches on its processed data set: the leaderboard's rows and
    those of ``get_models()``."""
    board = ModelLeaderboardPanel(experiment)
    board.raise_errors = True
    board.show_panel()
    return sorted(row["Model"] for row in board.leaderboard_out.items), sorted(experiment.get_models().models)


BOTH_MODELS = (["lr", "old"], ["lr", "old"])


def test_a_rerun_keeps_the_experiment_s_links_and_its_record_of_models(demo_store):
    experiment = processing_child.build_experiment()
    assert linked_models(experiment) == BOTH_MODELS
    _, panel = processing_child.open_panel()
    assert processing_child.run_processing(panel).status == "success"
    tags = experiment.get_mlflow_experiment().tags
    assert tags["pq_datasets"] == "src_pq_E" and sorted(tag_pieces(tags["models"])) == ["src_pq_E:lr", "src_pq_E:old"]
    assert linked_models(experiment) == BOTH_MODELS


# Kill point, register name, and whether the run gets there: a run under the name linked
# already writes no experiment tag.
KILLED_RUNS = [("tag", "src_pq", False), ("complete", "src_pq", True), ("replace", "src_pq", True),
               ("tag", "other", True)]
# A reset of the experiment of ``build_experiment`` writes into the store nine times: its
# mark, the two models it gives up, the four tags of its record, the deletion of its one
# result and, last, the removal of its mark, after which it is done.
RESET_WRITES = 9
RESET_KILLS = ["write%d" % count for count in range(1, RESET_WRITES)]
# Each job: kill point, register name (or a reset), and the store it runs on: "built" by
# ``build_experiment`` (with a registered result), or "raw", where E has its raw data only.
KILL_JOBS = ([(point, name, "built") for point, name, _ in KILLED_RUNS]
             + [(point, processing_child.RESET, "built") for point in RESET_KILLS]
             + [("write%d" % (RESET_WRITES + 1), processing_child.RESET, "built"), ("tag", "src_pq", "raw")])


@pytest.fixture(scope="module")
def killed_runs(tmp_path_factory, _demo_store_template):
    """For each of ``KILL_JOBS``, a copy of its store in which a process running the
    processing panel again, or resetting the experiment, was killed at that point; with the
    exit codes."""
    monkeypatch = pytest.MonkeyPatch()
    try:
        built = _use_store_copy(_demo_store_template, tmp_path_factory.mktemp("built"), monkeypatch)
        processing_child.build_experiment().register_testsuite("accuracy", result())
        raw = _use_store_copy(_demo_store_template, tmp_path_factory.mktemp("raw"), monkeypatch)
        Experiment(processing_child.EXPERIMENT).data_load(processing_child.source_dataset())
        templates = {"built": built, "raw": raw}
        homes = {job: _use_store_copy(templates[job[2]], tmp_path_factory.mktemp("-".join(job)), monkeypatch)
                 for job in KILL_JOBS}
    finally:
        monkeypatch.undo()
        reset_mlflow_state()
    jobs = ["%s,%s,%s" % (point, name, home) for (point, name, _), home in homes.items()]
    done = subprocess.run([sys.executable, CHILD, *jobs], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    codes = dict(line.rsplit(" ", 1) for line in done.stdout.splitlines())
    return {key: (home, int(codes[job]), done.stderr) for (key, home), job in zip(homes.items(), jobs)}


def reopened(killed_runs, monkeypatch, job, killed=True):
    """Experiment "E" opened on the store that ``job`` of ``KILL_JOBS`` left."""
    home, code, stderr = killed_runs[job]
    assert code == (processing_child.KILLED if killed else 0), stderr
    monkeypatch.setenv("MLFLOW_HOME", home)
    reset_mlflow_state()
    return Experiment("E")


@pytest.mark.parametrize("point, name, killed", KILLED_RUNS)
def test_a_run_killed_on_the_way_leaves_the_links_and_one_registration(killed_runs, monkeypatch, point, name, killed):
    experiment = reopened(killed_runs, monkeypatch, (point, name, "built"), killed)
    tags = experiment.get_mlflow_experiment().tags
    # A link to a name whose first registration was killed is dropped.
    assert tag_pieces(tags["pq_datasets"]) == ["src_pq_E"]
    assert sorted(tag_pieces(tags["models"])) == ["src_pq_E:lr", "src_pq_E:old"]
    assert linked_models(experiment) == BOTH_MODELS
    listed = LocalDataSet().list_registered_data()["Name"].tolist()
    assert listed.count("src_pq_E") == 1 and "other_E" not in listed
    assert registered("src_pq_E").get_data_list() == ["main", "train", "test"]
    # Running again leaves one registration of the name in the store, and every link.
    _, panel = processing_child.open_panel()
    assert processing_child.run_processing(panel).status == "success"
    assert len(stored_runs("src_pq_E")) == 1 and linked_models(experiment) == BOTH_MODELS


def test_a_first_run_killed_after_its_link_leaves_nothing_that_breaks_the_experiment(killed_runs, monkeypatch):
    home = killed_runs[("tag", "src_pq", "raw")][0]
    left = MlflowClient(tracking_uri="sqlite:///" + home + "/kavrin.db").get_experiment_by_name("E").tags
    assert left["pq_datasets"] == "src_pq_E" and "src_pq_E" not in registered_in(home)
    experiment = reopened(killed_runs, monkeypatch, ("tag", "src_pq", "raw"))
    assert tag_pieces(experiment.get_mlflow_experiment().tags["pq_datasets"]) == []
    with pytest.raises(ValueError, match="No processed dataset is linked to experiment E"):
        experiment.get_models()
    _, panel = processing_child.open_panel()
    assert processing_child.run_processing(panel).status == "success"
    assert experiment.get_dataset(processed=True).name == "src_pq_E" and linked_models(experiment) == ([], [])


def registered_in(home):
    """The names of the data sets completely registered in the store at ``home``."""
    return _registration.registered_names(MlflowClient(tracking_uri="sqlite:///" + home + "/kavrin.db"))


@pytest.mark.parametrize("point", RESET_KILLS)
def test_a_reset_killed_after_any_of_its_writes_is_finished_when_the_experiment_opens(killed_runs, monkeypatch,
                                                                                      point):
    experiment = reopened(killed_runs, monkeypatch, (point, processing_child.RESET, "built"))
    assert experiment.get_mlflow_experiment().tags == {"pq_datasets": "", "raw_dataset": "", "models": "",
                                                        "single_dataset": "True"}
    assert experiment.list_testsuite().empty
    # Its models stay registered; given up by the reset, none is shown against the data
    # processed anew under the same name.
    zoo = LocalModelZoo(dataset=LocalDataSet())
    assert sorted(zoo.list_registered_models()["Name"]) == ["lr", "old"]
    experiment.data_load("src")
    _, panel = processing_child.open_panel()
    assert processing_child.run_processing(panel).status == "success"
    assert len(stored_runs("src_pq_E")) == 1 and linked_models(experiment) == ([], [])


def test_a_reset_makes_no_store_write_besides_those_killed_above(killed_runs):
    assert killed_runs[("write%d" % (RESET_WRITES + 1), processing_child.RESET, "built")][1] == 0


def hub_upload(name, rows):
    """Register a table of ``rows`` rows under ``name`` as the registry hub's Upload does."""
    content = source_frame(rows).to_csv(index=False).encode("utf-8")
    hub = RegistryPanel()
    hub.show_panel()
    hub._datasets_panel()
    hub.file_input_wid.get_files = lambda timeout=None: [{"name": name + ".csv", "file_obj": io.BytesIO(content)}]
    hub._observe_upload(hub.file_input_wid, "change", [{"name": name + ".csv", "size": len(content)}])
    hub.register_btn.fire_event("click", {})
    assert hub.snackbar.v_model, hub.error_snackbar.children


NOT_OURS = ("is registered, and not by this experiment (it was registered outside this experiment's processing); "
            "registering the processed dataset under that name would replace it. Choose another name, or delete")


@pytest.mark.parametrize("register_name, message", [
    ("a,b", "holds ','"),
    # The processed name "theirs_E" is a data set that experiment "F" links.
    ("theirs", "A dataset named 'theirs_E' is registered and linked to experiment 'F'"),
    # A hold-out set registered by hand, with tags, under the name the run would register.
    ("holdout", "A dataset named 'holdout_E' " + NOT_OURS + " 'holdout_E' in the registry hub"),
    # An upload on the hub named like the experiment's default processed data set.
    ("src_pq", "A dataset named 'src_pq_E' " + NOT_OURS + " 'src_pq_E' in the registry hub"),
])
def test_a_name_an_experiment_cannot_link_is_refused_before_anything_is_done(panel, experiment, monkeypatch,
                                                                             register_name, message):
    source_dataset(name="theirs_E").register()
    Experiment("F").link_dataset("theirs_E", pq=True)
    source_dataset(name="holdout_E", frame=source_frame(77)).register(tags={"purpose": "hold-out"})
    hub_upload("src_pq_E", 33)
    listed, tags = LocalDataSet().list_registered_data(), experiment.get_mlflow_experiment().tags
    panel.raise_errors = False
    tick(panel, "a")
    panel.dp.other_setting_widget.register_name = register_name
    preprocessed = []
    monkeypatch.setattr(LocalDataSet, "preprocess", lambda self: preprocessed.append(self))
    run(panel)
    assert panel.dp.status == "fail" and message in panel.dp.msg and preprocessed == []
    assert (registered("holdout_E").shape[0], registered("src_pq_E").shape[0]) == (77, 33)
    assert LocalDataSet().list_registered_data().equals(listed) and experiment.get_mlflow_experiment().tags == tags


def test_after_the_hub_resets_an_experiment_its_board_shows_none_of_the_models_of_the_dropped_data(demo_store):
    processing_child.build_experiment()
    RegistryPanel()._delete_dataset_({"Name": "src"})
    # New raw data under the same name, processed under the same name.
    experiment = Experiment("E")
    experiment.data_load(processing_child.source_dataset())
    _, panel = processing_child.open_panel()
    assert processing_child.run_processing(panel).status == "success"
    assert linked_models(experiment) == ([], [])
    # The models stay stored, and the hub lists them with the experiment's.
    hub = RegistryPanel()
    hub.raise_errors = True
    e = next(item for item in hub.exps if item["name"] == "E")
    assert not e["disable_model"]
    widget = hub.exp_registry_widget
    browser_event(widget, "click_action", {"action": "view_model", "row": hub.exps.index(e)})
    names = [item["Name"] for item in widget.items]
    assert sorted(names) == ["lr", "old"]
    # Where they can be deleted.
    browser_event(widget, "click_action", {"action": "delete", "row": names.index("lr")})
    assert [item["Name"] for item in widget.items] == ["old"]


# -- whose a registered data set is ---------------------------------------------------------------


def owner_of(name):
    return _registration.registration_owner(MlflowClient(), name)


def registered_by_the_user(name, rows):
    source_dataset(name=name, frame=source_frame(rows)).register(override=True)


def linked_there(experiment, name):
    registered_by_the_user(name, 77)
    experiment.link_dataset(name, pq=True)  # to see it in the experiment's panels


def linked_and_unlinked(experiment, name):
    linked_there(experiment, name)
    experiment.unlink_dataset(name, pq=True)


def linked_reset_by_the_hub_and_registered_again(experiment, name):
    linked_there(experiment, name)
    RegistryPanel()._delete_dataset_({"Name": "src"})
    registered_by_the_user(name, 55)
    experiment.data_load(source_dataset())


@pytest.mark.parametrize("experiment_name, path, rows", [
    ("E", linked_there, 77),
    ("G", linked_and_unlinked, 77),
    ("H", linked_reset_by_the_hub_and_registered_again, 55),
], ids=["linked", "linked and unlinked", "reset by the hub, registered again"])
def test_no_link_unlink_or_reset_makes_a_user_s_dataset_an_experiment_s_to_replace(demo_store, experiment_name,
                                                                                  path, rows):
    experiment = Experiment(experiment_name)
    experiment.data_load(source_dataset())
    name = "src_pq_" + experiment_name
    path(experiment, name)
    panel = DataProcessingPanel(experiment)
    panel.show_panel()
    tick(panel, "a")
    panel.dp.other_setting_widget.register_name = "src_pq"
    run(panel)
    assert panel.dp.status == "fail"
    assert ("A dataset named %r is registered, and not by this experiment (it was registered outside this "
            "experiment's processing)" % name) in panel.dp.msg
    assert registered(name).shape[0] == rows and owner_of(name) == (True, "", False)


def trained_on(name, model="lr"):
    return trained_zoo(name, model, dataset=registered(name))


def processed_by_the_previous_version(experiment):
    """E's processing registered "src_pq_E" and E registered "lr" on it; then, as the version
    before registrations named their owner left it: no owner on the registration, and E's
    reset dropped every link and wrote none."""
    _, panel = processing_child.open_panel()
    assert processing_child.run_processing(panel).status == "success"
    experiment.register_model("lr", modelzoo=trained_on("src_pq_E"))
    client = MlflowClient()
    run_id = _registration.runs_named(client, _registration.dataset_experiment_id(client, create=False),
                                      "src_pq_E")[0].info.run_id
    client.delete_tag(run_id, OWNER_TAG)
    for key in ("pq_datasets", "raw_dataset", "models"):
        client.set_experiment_tag(experiment.experiment_id, key, "")
    experiment.data_load("src")


def trained_on_by_a_user_too(experiment):
    processed_by_the_previous_version(experiment)
    trained_on("src_pq_E", "theirs").register("theirs")


def a_user_s_older_registration_linked_and_trained_on(experiment):
    # Registered as before registrations named their owner.
    with small_dataset("src_pq_E", rows=77).registering(tags={"purpose": "hold-out"}):
        pass
    experiment.link_dataset("src_pq_E", pq=True)
    experiment.register_model("lr", modelzoo=trained_on("src_pq_E"))


def processed_by_the_previous_version_naming_its_owner(experiment):
    _, panel = processing_child.open_panel()
    assert processing_child.run_processing(panel).status == "success"
    owned_as_the_previous_version_wrote_it(experiment, "src_pq_E")


def a_user_s_the_previous_version_wrote_the_experiment_on(experiment):
    with small_dataset("src_pq_E", rows=77).registering(tags={"purpose": "hold-out"}):
        pass
    experiment.link_dataset("src_pq_E", pq=True)
    owned_as_the_previous_version_wrote_it(experiment, "src_pq_E")
    experiment.unlink_dataset("src_pq_E", pq=True)


UNRECORDED = ("A dataset named 'src_pq_E' is registered, and the store does not show that this experiment's "
              "processing registered it; registering the processed dataset under that name would replace it. Choose "
              "another name, or, if it is no longer needed, delete %s'src_pq_E' in the registry hub")
VERSIONS = ("the model versions registered on it, %s, with LocalModelZoo(LocalDataSet())"
            ".delete_registered_model(<model>, 'src_pq_E'), and then ")


@pytest.mark.parametrize("left, refusal", [
    (processed_by_the_previous_version, None),
    (trained_on_by_a_user_too,
     UNRECORDED % VERSIONS % "version 1 of lr (experiment 'E'), version 1 of theirs (no dashboard experiment)"),
    (a_user_s_older_registration_linked_and_trained_on, UNRECORDED % VERSIONS % "version 1 of lr (experiment 'E')"),
    (processed_by_the_previous_version_naming_its_owner, None),
    (a_user_s_the_previous_version_wrote_the_experiment_on, UNRECORDED % ""),
], ids=["its processing's", "its processing's, a user's model on it", "a user's, linked and trained on",
        "its processing's, owned as the version before wrote it", "a user's, owned as the version before wrote it"])
def test_a_registration_without_owner_is_the_experiment_s_only_on_the_store_s_evidence(demo_store, left, refusal):
    experiment = Experiment(processing_child.EXPERIMENT)
    experiment.data_load(processing_child.source_dataset())
    left(experiment)
    before, owner = registered("src_pq_E").shape[0], owner_of("src_pq_E")
    _, panel = processing_child.open_panel()
    panel.raise_errors = False
    dp = processing_child.run_processing(panel)
    if refusal is None:
        assert dp.status == "success" and owner_of("src_pq_E") == (True, experiment.experiment_id, True)
        assert experiment.get_dataset(processed=True).name == "src_pq_E"
    else:
        assert dp.status == "fail" and refusal in dp.msg, dp.msg
        assert owner_of("src_pq_E") == owner and registered("src_pq_E").shape[0] == before
