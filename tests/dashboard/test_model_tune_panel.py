"""The model tuning panel: search-space values and rows, the tuning run, and registering a tuned model."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest
from tests.dashboard.model_panel_helpers import (
    alert_texts,
    choose,
    classification_dataset,
    click,
    content,
    experiment_with,
    regression,
)
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.panels import ModelTunePanel, component
from kavrin.dashboard.panels import model_tune as tune_module
from kavrin.dashboard.panels._model_support import is_hidden
from kavrin.dashboard.panels.model_tune import _decimals, search_space
from kavrin.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from vizorane.render._library import ChartLibrary

# -- search-space values --------------------------------------------------------------------------------


@pytest.mark.parametrize("arguments, expected", [
    (dict(min_=7.5, max_=2, grid_=1, integer=True), [8]),
    (dict(min_=100.0, max_=200.0, grid_=1, integer=True), [100]),
    (dict(min_=0.5, max_=2, grid_=1), [0.5]),
    (dict(min_=1, max_=10, grid_=5, integer=True), [1, 3, 5, 7, 9]),
    (dict(min_=1, max_=3, grid_=3, integer=True), [1, 2, 3]),
    (dict(min_=0, max_=1, grid_=5), [0.0, 0.25, 0.5, 0.75, 1.0]),
    (dict(min_=1, max_=10, grid_=5), [1.0, 3.25, 5.5, 7.75, 10.0]),
    (dict(min_=0.05, max_=1.05, grid_=3), [0.0, 0.6, 1.0]),
    (dict(min_=0.25, max_=0.25, grid_=3), [0.2, 0.2, 0.2]),
    (dict(min_=1, max_=100, grid_=3, transform="Logarithmic"), [1.0, 10.0, 100.0]),
    (dict(min_=0, max_=100, grid_=3, transform="Logarithmic", integer=True), [0, 0, 100]),
    (dict(min_=0, max_=1, grid_=3, transform="Exponential"), [0.0, math.log10(5.5), 1.0]),
    (dict(min_=0, max_=9.99, grid_=2, transform="Exponential"), [0.0, 9.99]),
])
def test_search_space_values(arguments, expected):
    values = search_space(**arguments)
    assert values == pytest.approx(expected) and type(values) is list
    assert all(type(value) is type(wanted) for value, wanted in zip(values, expected))


def test_a_random_search_without_a_count_draws_among_ten_thousand_values():
    values = search_space(min_=0, max_=1, grid_=None, method="Random")
    assert len(values) == 10000 and values[1] == round(1 / 9999, 20) and values[-1] == 1.0
    low = search_space(min_=0, max_=100, grid_=3, transform="Logarithmic")
    assert low[0] == pytest.approx(1e-16) and low[1] == pytest.approx(1e-7)


@pytest.mark.parametrize("arguments, message", [
    (dict(grid_=None, integer=True, method="Random"), "n_grid cannot be None when type is integer"),
    (dict(grid_=None), "n_grid cannot be None when method is grid"),
    (dict(grid_=0, min_=5), "n_grid must larger than 0"),
    (dict(grid_=-3), "n_grid must larger than 0"),
    (dict(min_=2, max_=1), "Min value cannot be larger than max value"),
    (dict(min_=2, max_=1, transform="Logarithmic"), "Min value cannot be larger than max value"),
    (dict(min_=1, max_=3, grid_=5, integer=True), r"n_grid of integer should be less than \(max-min\)"),
    (dict(min_=-0.5, transform="Logarithmic"), "Logarithm scale only allows value larger than 0"),
    (dict(max_=10, transform="Exponential"), r"Exponential scale only allows range \[0,10\)"),
    (dict(min_=-1, transform="Exponential"), r"Exponential scale only allows range \[0,10\)"),
    (dict(transform="linear"), "Unknown scale 'linear'"),
])
def test_search_space_refusals(arguments, message):
    settings = {"min_": 0, "max_": 1, "grid_": 5, **arguments}
    with pytest.raises(ValueError, match=message):
        search_space(**settings)


@pytest.mark.parametrize("step, decimals", [
    (0.25, 2), (2.25, 2), (3.0, 1), (0.0, 1), (1 / 3, 16), (0.1 + 0.2, 17), (0.00001, 5), (1e16, 16), (2.5e20, 19),
])
def test_linear_values_are_rounded_to_the_decimals_of_the_step(step, decimals):
    assert _decimals(step) == decimals


def test_tune_widgets_of_numbers_and_of_texts():
    scale, low, high, count = component.get_param_tune_widget(
        param_value=6, param_type=int, param_widget_info={"min": 1, "max": 10, "step": 1})
    assert scale.v_model == "Linear" and [item["value"] for item in scale.items] == ["Linear", "Logarithmic",
                                                                                     "Exponential"]
    assert (low.v_model, high.v_model, count.v_model) == ("6", "10", "5")
    widgets = component.get_param_tune_widget(param_value=0.1, param_type=float,
                                              param_widget_info={"min": 0, "max": 1, "step": 0.01})
    assert [w.v_model for w in widgets[1:]] == ["0.1", "0.2", "5"]
    values = component.get_param_tune_widget(param_value="gini", param_type=str, param_widget_info=["gini", "log"])
    assert values.v_model == ["gini"] and values.items == ["gini", "log"] and values.multiple


# -- the panel ------------------------------------------------------------------------------------------


@pytest.fixture
def experiment(demo_store):
    return experiment_with(regression("alpha", rows=80), classification_dataset("clf"))


def tune_panel(experiment, model="DecisionTree"):
    panel = ModelTunePanel(experiment=experiment)
    panel.raise_errors = True
    panel.show_panel()
    if model != "XGBoost":
        choose(panel.model_type_select, model)
    return panel


@pytest.fixture
def panel(experiment):
    return tune_panel(experiment)


def add_tuned(panel, name=None, *values):
    """Add a tuning row (on ``name``), with ``values`` typed into its value widgets."""
    click(panel.add_but)
    row = panel.area.children[-1]
    if name is not None:
        choose(row.children[0].children[0], name)
    for cell, value in zip(row.children[1:-1], values):
        cell.children[0].v_model = value
    return row


def add_fixed(panel, name, value):
    click(panel.second_add_but)
    row = panel.area2.children[-1]
    choose(row.children[0].children[0], name)
    row.children[1].children[0].v_model = value
    return row


def shown(panel):
    """The alerts the tuning tab's output area shows, as (text, classes)."""
    from ipywidgets.widgets.widget import _instances

    widgets = [_instances[output["data"]["application/vnd.jupyter.widget-view+json"]["model_id"]]
               for output in panel.tune_out.outputs if "application/vnd.jupyter.widget-view+json" in output["data"]]
    # The chart's output shows the charting library's hidden widget beside it.
    return [(widget.children[0], widget.class_) for widget in widgets if not isinstance(widget, ChartLibrary)]


def has_chart(panel):
    return any("text/html" in output["data"] for output in panel.tune_out.outputs)


def widths(row):
    return [cell.sm for cell in row.children]


def test_a_built_tab_starts_empty(panel):
    assert panel.fixed_height == 750 and panel.area.children == [] and panel.area2.children == []
    assert is_hidden(panel.model_train_progress) and is_hidden(panel.register_card)
    assert panel.new_model_name.v_model == "DecisionTree-Tuned" and panel.new_model_name.disabled
    assert list(panel.available_tuning_param) == ["max_depth", "min_samples_leaf"]
    assert panel.metric_select.items == REGRESSION_METRICS and panel.metric_select.v_model == ["MSE"]
    assert panel.grid_select.v_model == 5 and " d-none" in panel.grid_select.class_


def test_the_method_shows_the_iterations_and_leaves_built_rows(panel):
    choose(panel.model_type_select, "GLM")
    grid_row = add_tuned(panel)
    choose(panel.method_select, "Random")
    choose(panel.method_select, "Random")
    assert " d-none" not in panel.grid_select.class_
    random_row = add_tuned(panel)
    assert grid_row.children[4].children[0].v_model == "5" and random_row.children[4].children[0].v_model == ""
    choose(panel.method_select, "Grid")
    assert " d-none" in panel.grid_select.class_ and random_row.children[4].children[0].v_model == ""
    choose(panel.model_type_select, "DecisionTree")
    choose(panel.method_select, "Random")
    assert add_tuned(panel).children[4].children[0].v_model == "4"  # a whole number keeps its count


def test_tuning_rows_follow_their_parameter(panel):
    table = panel.model_param_dict["KvDecisionTreeRegressor"]
    table["criterion"] = {"default": "squared_error", "type": str, "info": ["squared_error", "friedman_mse"],
                          "label": "Criterion"}
    table["random_state"] = {"default": 0, "type": int, "info": {"min": 0, "max": 9}, "label": "Seed"}
    choose(panel.model_type_select, "GLM")
    choose(panel.model_type_select, "DecisionTree")  # the tab is built for the changed table
    row = add_tuned(panel)
    select, close = row.children[0].children[0], row.children[-1]
    assert select.items == ["max_depth", "min_samples_leaf", "criterion"] and select.label == "Parameter: Integer"
    # The select wide enough for its caption, the value widgets sharing the rest of the row.
    assert widths(row) == ["4", True, True, True, True, "auto"]
    choose(select, "criterion")
    assert widths(row) == ["4", True, "auto"] and select.label == "Parameter: Categorical"
    assert row.children[1].children[0].v_model == ["squared_error"]
    choose(select, "max_depth")
    assert len(row.children) == 6 and row.children[0].children[0] is select and row.children[-1] is close


def test_closing_rows(panel):
    first, second, third = add_tuned(panel), add_tuned(panel), add_tuned(panel)
    click(second.children[-1].children[0])
    assert panel.area.children == [first, third]
    fixed = add_fixed(panel, "max_depth", "4")
    click(fixed.children[-1].children[0])
    assert panel.area2.children == [fixed] and fixed.children == []


def test_fixed_rows_offer_every_parameter_and_replace_only_their_value(experiment):
    panel = tune_panel(experiment, model="XGBoost")
    click(panel.second_add_but)
    row = panel.area2.children[0]
    select, close = row.children[0].children[0], row.children[2]
    assert select.items == ["n_estimators", "max_depth", "mono_increasing_list", "mono_decreasing_list"]
    assert select.v_model == "n_estimators" and select.label == "Parameter: Integer"
    assert widths(row) == ["4", "4", "auto"]
    choose(select, "mono_increasing_list")
    value = row.children[1].children[0]
    assert select.label == "Parameter: List" and value.items == ["x1", "x2"] and value.v_model == []
    assert row.children[0].children[0] is select and row.children[2] is close


# -- the run ---------------------------------------------------------------------------------------------


def test_a_grid_search_on_a_hold_out_split(panel, monkeypatch):
    splits = []
    run = tune_module.ModelTuneGridSearch.run

    def recorded(tuner, **settings):
        splits.append([(len(train), len(valid)) for train, valid in settings["cv"]])
        return run(tuner, **settings)

    monkeypatch.setattr(tune_module.ModelTuneGridSearch, "run", recorded)
    drawn = []
    show = component.show_outputs
    monkeypatch.setattr(component, "show_outputs", lambda out, *items: drawn.append((out, items)) or show(out, *items))
    add_tuned(panel, "max_depth", "Linear", "1", "3", "3")
    add_fixed(panel, "min_samples_leaf", "2")
    panel.metric_select.v_model = ["MAE", "MSE"]
    click(panel.tune_btn)
    train_rows = panel.ds.train_x.shape[0]
    assert splits == [[(train_rows - math.ceil(train_rows * 0.2), math.ceil(train_rows * 0.2))]]
    table = panel.result_table
    assert [h["value"] for h in table.headers] == ["index", "max_depth", "min_samples_leaf", "MAE", "MSE", "register"]
    assert sorted(row["index"] for row in table.items) == [0, 1, 2]
    assert [row["max_depth"] for row in table.items] == [panel.new_search_result["params"][row["index"]]["max_depth"]
                                                         for row in table.items]
    assert table.sort_metric == "MAE" and table.sort_asc is False  # errors: the smallest first
    assert all(round(row["MSE"], 4) == row["MSE"] for row in table.items)
    result = panel.switch_dict["tune"]["latest_result"]
    assert result.key == "tune" and result.data == "alpha" and has_chart(panel) and shown(panel) == []
    axes = {axis["name"]: axis for axis in result.options["parallelAxis"]}
    assert axes["max_depth"]["min"] is None and axes["max_depth"]["max"] is None
    assert result.options["style"]["overflow"] == "hidden"
    # One axis per parameter and metric: the chart is given the whole row of its card.
    assert result.options["figsize"]["width"] == panel.flex_width()
    # The chart goes through the dashboard's one way of drawing, after the emptied area.
    assert drawn == [(panel.tune_out, ()), (panel.tune_out, (result.options,))]
    assert not panel.new_model_name.disabled and not is_hidden(panel.register_card)
    assert is_hidden(panel.model_train_progress) and not panel.tune_btn.disabled


def test_candidates_without_a_score_are_shown_empty_and_left_out_of_the_sort_direction(panel):
    table = pd.DataFrame({"max_depth": [3, 1, 2], "AUC": [0.9, 0.8, np.nan], "AUC_rank": pd.array([1, 2, None]),
                          "Time": [0.1, 0.1, 0.1]})
    panel._show_leaderboard(table, ["AUC"])
    shown_table = panel.result_table
    assert [row["AUC"] for row in shown_table.items] == [0.9, 0.8, None]
    assert shown_table.sort_metric == "AUC" and shown_table.sort_asc is True  # the largest first


def test_a_random_search_draws_the_iterations(panel):
    choose(panel.method_select, "Random")
    panel.grid_select.v_model = "2"
    add_tuned(panel, "max_depth", "Linear", "1", "5", "5")
    click(panel.tune_btn)
    assert len(panel.result_table.items) == 2 and len(panel.new_search_result["params"]) == 2


def test_a_weighted_dataset_is_tuned_with_its_weights(demo_store, monkeypatch):
    from sklearn.base import clone
    from sklearn.metrics import mean_squared_error

    from kavrin.data.dataset import LocalDataSet

    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x1": rng.normal(size=80), "x2": rng.normal(size=80), "w": rng.uniform(0.1, 3.0, size=80)})
    frame["y"] = 2 * frame["x1"] - frame["x2"] ** 2 + rng.normal(scale=0.3, size=80)
    dataset = LocalDataSet(name="weighted")
    dataset.load_dataframe(frame)
    dataset.set_sample_weight("w")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    splits = []
    run = tune_module.ModelTuneGridSearch.run

    def recorded(tuner, **settings):
        splits.extend(settings["cv"])
        return run(tuner, **settings)

    monkeypatch.setattr(tune_module.ModelTuneGridSearch, "run", recorded)
    # XGBoost fits alike every time; a decision tree breaks its ties at random.
    panel = tune_panel(experiment_with(dataset), model="XGBoost")
    add_tuned(panel, "max_depth", "Linear", "1", "3", "2")
    panel.metric_select.v_model = ["MSE"]
    click(panel.tune_btn)
    X, y, w = panel.ds.get_X_y_data(dataset="train")
    (train, valid), = splits
    shown_scores = {row["max_depth"]: row["MSE"] for row in panel.result_table.items}
    for depth, score in shown_scores.items():
        candidate = clone(panel.model).set_params(max_depth=depth)
        candidate.fit(X[train], y[train].ravel(), sample_weight=w[train])
        expected = mean_squared_error(y[valid].ravel(), candidate.predict(X[valid]), sample_weight=w[valid])
        assert score == pytest.approx(expected, abs=1e-4)  # the table shows four decimals
    assert sorted(shown_scores) == [1, 3]


@pytest.mark.parametrize("method", ["Grid", "Random"])
def test_one_point_of_a_whole_number_range_is_one_whole_candidate(experiment, method):
    panel = tune_panel(experiment, model="XGBoost")
    choose(panel.method_select, method)
    add_tuned(panel, "n_estimators", "Linear", "10", "20", "1")
    click(panel.tune_btn)
    (candidate,) = panel.new_search_result["params"]
    assert candidate["n_estimators"] == 10 and type(candidate["n_estimators"]) is int
    assert [row["n_estimators"] for row in panel.result_table.items] == [10]


@pytest.mark.parametrize("build, message", [
    (lambda p: None, "No parameter is set"),
    (lambda p: (add_tuned(p), add_tuned(p)), "Repeated tuning parameters are not allowed"),
    (lambda p: (add_tuned(p, "max_depth"), add_fixed(p, "max_depth", "2")),
     "Same parameter cannot be tuned and fixed at the same time"),
    (lambda p: (add_fixed(p, "max_depth", "2"), add_fixed(p, "max_depth", "3")),
     "Same parameter cannot be tuned and fixed at the same time"),
    (lambda p: add_tuned(p, "max_depth", "Linear", "5", "1"), "Min value cannot be larger than max value"),
    (lambda p: add_tuned(p, "max_depth", "Linear", "one"), "Min of max_depth must be a whole number from 1 to 20; "
                                                            "got 'one'."),
    (lambda p: add_tuned(p, "max_depth", "Linear", "0", "3"), "Min of max_depth must be a whole number from 1 to 20; "
                                                               "got 0."),
    (lambda p: add_tuned(p, "max_depth", "Linear", "1", ""), "Max of max_depth must be a whole number from 1 to 20; "
                                                              "got an empty field."),
    (lambda p: add_tuned(p, "max_depth", "Linear", "1", "3", "0"), "Points of max_depth must be a whole number from "
                                                                    "1 to 10000; got 0."),
    (lambda p: add_fixed(p, "min_samples_leaf", "0"), "Min Samples per Leaf must be a whole number from 1 to "
                                                       "10000; got 0."),
    (lambda p: (choose(p.model_type_select, "XGBoost"), add_fixed(p, "n_estimators", "-5")),
     "Number of Trees must be a whole number from 1 to 5000; got -5."),
    (lambda p: (add_tuned(p), choose(p.method_select, "Random"), setattr(p.grid_select, "v_model", "abc")),
     "Search Iterations must be a whole number from 1 to 1000; got 'abc'."),
    (lambda p: (add_tuned(p), setattr(p.metric_select, "v_model", [])), "No metric is selected"),
    (lambda p: (add_tuned(p, "max_depth", "Linear", "1", "20", "3"),
                add_tuned(p, "min_samples_leaf", "Linear", "1", "10000", "5000")),
     "The grid holds 15,000 candidates (3 values of max_depth x 5,000 values of min_samples_leaf), more than the "
     "10,000 a grid search takes: choose fewer Points or values, or the Search Method Random."),
])
def test_a_refused_search_space_shows_its_alert_and_no_leaderboard(panel, build, message):
    panel.raise_errors = False
    add_tuned(panel, "max_depth", "Linear", "1", "2", "2")
    click(panel.tune_btn)
    assert panel.result_table.items
    for row in list(panel.area.children):
        click(row.children[-1].children[0])
    build(panel)
    click(panel.tune_btn)
    assert alert_texts(content(panel)) == [message] and not has_chart(panel) and shown(panel) == []
    assert panel.result_table.items == [] and is_hidden(panel.register_card)
    assert panel.switch_dict["tune"]["latest_result"] is None and panel.new_search_result is None
    assert is_hidden(panel.model_train_progress) and not panel.tune_btn.disabled
    # The next action that succeeds takes the alert away.
    click(panel.add_but)
    assert alert_texts(content(panel)) == []


def test_a_failed_search_shows_why_and_no_leaderboard(panel, monkeypatch):
    panel.raise_errors = False
    add_tuned(panel, "max_depth", "Linear", "1", "2", "2")
    click(panel.tune_btn)

    def broken(model, *args, **kwargs):
        raise ValueError("Input X contains NaN.")

    monkeypatch.setattr(tune_module.MODEL_DICT["KvDecisionTreeRegressor"], "fit", broken)  # every fit fails
    click(panel.tune_btn)
    message = alert_texts(content(panel))[0]
    # The first fit's own words, without scikit-learn's tracebacks and the server's file paths.
    assert message.startswith("All the ") and "fits failed; the first one failed with: " in message
    assert "Input X contains NaN." in message and "Traceback" not in message and 'File "' not in message
    assert panel.result_table.items == [] and is_hidden(panel.register_card) and not has_chart(panel)
    assert panel.switch_dict["tune"]["latest_result"] is None
    assert is_hidden(panel.model_train_progress) and not panel.tune_btn.disabled


def test_a_run_belongs_to_its_model_type_and_dataset(panel):
    panel.raise_errors = False
    add_tuned(panel, "max_depth", "Linear", "1", "2", "2")
    click(panel.tune_btn)
    stale_row = panel.result_table.items[0]
    choose(panel.model_type_select, "GLM")
    assert panel.result_table.items == [] and panel.model is None and panel.new_search_result is None
    assert panel.area.children == [] and panel.new_model_name.v_model == "GLM-Tuned"
    browser_event(panel.result_table, "click_btn", stale_row)  # a click the browser sent before the change
    assert "no tuning result to register" in alert_texts(content(panel))[0]
    assert panel.model_zoo.list_model_names() == []

    choose(panel.dataset_select, "clf")
    assert panel.model_obj == "KvLogisticRegression" and panel.model_zoo.experiment_name == "clf:E"
    assert panel.metric_select.items == CLASSIFICATION_METRICS and panel.metric_select.v_model == ["ACC"]


# -- registering a tuned model ----------------------------------------------------------------------------


def test_each_registration_trains_its_own_candidate(panel, experiment):
    add_tuned(panel, "max_depth", "Linear", "1", "3", "3")
    click(panel.tune_btn)
    params = panel.new_search_result["params"]
    for index, name in ((0, "first"), (2, "second")):
        panel.new_model_name.v_model = name
        browser_event(panel.result_table, "click_btn", {"index": float(index)})
    first, second = panel.model_zoo.get_model("first"), panel.model_zoo.get_model("second")
    assert first is not second and first is not panel.model
    assert first.get_params()["max_depth"] == params[0]["max_depth"]
    assert second.get_params()["max_depth"] == params[2]["max_depth"]
    assert set(panel.model_zoo.run_logs) == {"first", "second"}
    assert experiment.get_mlflow_experiment().tags["models"] == "alpha:first,alpha:second"
    loaded = panel.model_zoo.load_registered_model("first")
    assert loaded.get_params()["max_depth"] == params[0]["max_depth"]
    assert panel.snackbar.v_model is True and panel.result_table.disable_btn is False
    assert is_hidden(panel.model_train_progress)


def test_a_tuned_model_keeps_the_fixed_monotone_constraints(experiment):
    panel = tune_panel(experiment, model="XGBoost")
    add_tuned(panel, "max_depth", "Linear", "1", "2", "2")
    add_fixed(panel, "n_estimators", "2")
    add_fixed(panel, "mono_decreasing_list", ["x2"])
    click(panel.tune_btn)
    assert panel.new_search_result["params"][0]["mono_decreasing_list"] == "['x2']"
    browser_event(panel.result_table, "click_btn", panel.result_table.items[0])
    model = panel.model_zoo.get_model("XGBoost-Tuned")
    assert model.get_params()["monotone_constraints"] == (0, -1) and "mono_decreasing_list" not in model.get_params()


@pytest.mark.parametrize("typed, message", [("my model", "There can not be space in model name"),
                                            ("", "a registered name cannot be empty")])
def test_a_name_that_cannot_be_registered_is_refused_above_the_chart(panel, typed, message):
    panel.raise_errors = False
    add_tuned(panel, "max_depth", "Linear", "1", "2", "2")
    click(panel.tune_btn)
    panel.new_model_name.v_model = typed
    for _ in range(2):
        browser_event(panel.result_table, "click_btn", panel.result_table.items[0])
    alerts = alert_texts(content(panel))
    assert has_chart(panel) and shown(panel) == [] and len(alerts) == 1 and message in alerts[0]
    assert panel.model_zoo.list_model_names() == [] and panel.model_zoo.list_registered_models().empty
    assert panel.result_table.disable_btn is False and is_hidden(panel.model_train_progress)


@pytest.mark.parametrize("failure", [RuntimeError("out of memory"), KeyboardInterrupt()], ids=type)
def test_a_failed_training_is_not_registered(panel, experiment, monkeypatch, failure):
    panel.raise_errors = False
    add_tuned(panel, "max_depth", "Linear", "1", "2", "2")
    click(panel.tune_btn)
    browser_event(panel.result_table, "click_btn", panel.result_table.items[0])
    kept = panel.model_zoo.get_model("DecisionTree-Tuned")

    def broken(name):
        raise failure

    monkeypatch.setattr(panel.model_zoo, "train", broken)
    if isinstance(failure, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):  # an interrupt is not turned into an alert
            browser_event(panel.result_table, "click_btn", panel.result_table.items[1])
    else:
        browser_event(panel.result_table, "click_btn", panel.result_table.items[1])
        assert alert_texts(content(panel)) == ["out of memory"]
    assert panel.model_zoo.get_model("DecisionTree-Tuned") is kept
    versions = panel.model_zoo.list_registered_models("DecisionTree-Tuned")
    assert len(versions) == 1 and panel.result_table.disable_btn is False
    assert is_hidden(panel.model_train_progress)


def test_two_rows_of_one_listed_parameter_are_refused_too(panel):
    panel.model_param_dict["KvDecisionTreeRegressor"]["criterion"] = {
        "default": "squared_error", "type": str, "info": ["squared_error", "friedman_mse"], "label": "Criterion"}
    choose(panel.model_type_select, "GLM")
    choose(panel.model_type_select, "DecisionTree")
    add_tuned(panel, "criterion")
    add_tuned(panel, "criterion")
    panel.raise_errors = False
    click(panel.tune_btn)
    assert alert_texts(content(panel)) == ["Repeated tuning parameters are not allowed"]


def test_a_linear_model_is_tuned_and_registered_with_the_dataset_feature_types(demo_store):
    mixed = classification_dataset("mixed", rows=120)
    frame = mixed.data.copy()
    frame.insert(0, "g", ["north", "south", "east"] * 40)
    mixed.load_dataframe(frame)
    mixed.set_random_split(test_ratio=0.3, random_state=0)
    panel = tune_panel(experiment_with(mixed), model="GLM")
    add_tuned(panel, "C", "Logarithmic", "0.1", "10", "3")
    click(panel.tune_btn)
    assert len(panel.result_table.items) == 3
    browser_event(panel.result_table, "click_btn", panel.result_table.items[0])
    model = panel.model_zoo.get_model("GLM-Tuned")
    assert model.feature_types == ["categorical", "numerical", "numerical", "numerical"]
