"""The processing widgets: their labels, their selection modes and what they hand their owner."""

from __future__ import annotations

import pytest
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.custom_widgets.data_process import (
    BinningWidget,
    DataProcessWidget,
    EncodingWidget,
    ImputationWidget,
    ScalingWidget,
    SplitAndSampleWidget,
)

FEATURES = [{"name": "a", "type": "numerical"}, {"name": "b", "type": "categorical"},
            {"name": "c", "type": "numerical"}]


@pytest.fixture
def owner():
    class Owner(list):
        def __call__(self, *args):
            # The very dictionary, as it stands at the call.
            self.append((args[0], args[1], dict(args[1])))

    return Owner()


def card(cls, owner, **traits):
    widget = cls(features=list(FEATURES), disabled=False, **traits)
    widget.parent_set_func = owner
    return widget


@pytest.mark.parametrize("cls, traits, expected", [
    (ImputationWidget, {"impute_method": "Mean"}, "Mean"),
    (ImputationWidget, {"impute_method": "Most frequent"}, "Most frequent"),
    (ImputationWidget, {"impute_method": "Constant", "const_val": "0"}, "Constant: 0"),
    (ImputationWidget, {"impute_method": "Constant", "const_val": "n/a: x y"}, "Constant: n/a: x y"),
    (ImputationWidget, {"impute_method": "None"}, "-"),
    (EncodingWidget, {"encoding_method": "Onehot"}, "Onehot"),
    (EncodingWidget, {"encoding_method": "None"}, "-"),
    (ScalingWidget, {}, "Standardize"),
    (ScalingWidget, {"scaling_method": "Minmax"}, "Minmax: [0, 1]"),
    (ScalingWidget, {"scaling_method": "Minmax", "scale_min": -1, "scale_max": 5}, "Minmax: [-1, 5]"),
    (ScalingWidget, {"scaling_method": "None"}, "-"),
    (BinningWidget, {}, "Uniform: 10"),
    (BinningWidget, {"binning_method": "Quantile", "number_bins": "4"}, "Quantile: 4"),
    (BinningWidget, {"binning_method": "Quantile", "number_bins": " 100 "}, "Quantile: 100"),
    (BinningWidget, {"binning_method": "None", "number_bins": "x"}, "-"),
    (BinningWidget, {"binning_method": "None"}, "-"),
])
def test_set_labels_the_named_features(owner, cls, traits, expected):
    widget = card(cls, owner, **traits)
    names = "impute_features" if cls is ImputationWidget else "selected_features"
    setattr(widget, names, ["a", "typed-in"])
    widget.show = True
    browser_event(widget, "set", None)
    step = {ImputationWidget: "imputation", EncodingWidget: "encoding", ScalingWidget: "scaling",
            BinningWidget: "binning"}[cls]
    assert owner == [(step, widget.settings, {"a": expected, "typed-in": expected})]
    assert widget.show is False and getattr(widget, names) == []


@pytest.mark.parametrize("low, high, expected", [("-1", "5", "Minmax: [-1, 5]"), ("2.0", 7, "Minmax: [2, 7]")])
def test_the_scaling_range_is_taken_as_typed(owner, low, high, expected):
    widget = card(ScalingWidget, owner, scaling_method="Minmax", selected_features=["a"])
    widget.set_state({"scale_min": low, "scale_max": high})
    browser_event(widget, "set", None)
    assert owner[0][2] == {"a": expected}


@pytest.mark.parametrize("low, high, message", [
    ("0.5", "1", "Min must be a whole number; got 0.5."),
    ("", "1", "Min must be a whole number; got an empty field."),
    ("None", "1", "Min must be a whole number; got 'None'."),
    ("0", "None", "Max must be a whole number; got 'None'."),
    ("0", "", "Max must be a whole number; got an empty field."),
    ("0", "2.5", "Max must be a whole number; got 2.5."),
    ("3", "3", "Max must be a whole number greater than Min (3); got 3."),
    ("3", "-1", "Max must be a whole number greater than Min (3); got -1."),
])
def test_a_scaling_range_it_cannot_take_is_refused_labelling_nothing(owner, low, high, message):
    refused = []
    widget = card(ScalingWidget, owner, scaling_method="Minmax", selected_features=["a"], show=True)
    widget.guard = lambda handler: lambda *args: _shown(refused, handler, *args)
    widget.set_state({"scale_min": low, "scale_max": high})
    browser_event(widget, "set", None)
    assert refused == [message] and owner == [] and widget.settings == {}
    assert widget.show is True and widget.selected_features == ["a"]
    assert (widget.scale_min, widget.scale_max) == (low, high)


@pytest.mark.parametrize("bins, message", [
    ("x", "Bins must be a whole number from 1 to 100; got 'x'."),
    ("", "Bins must be a whole number from 1 to 100; got an empty field."),
    ("0", "Bins must be a whole number from 1 to 100; got 0."),
])
def test_bins_it_cannot_take_are_refused_labelling_nothing(owner, bins, message):
    refused = []
    widget = card(BinningWidget, owner, number_bins=bins, selected_features=["a"], show=True)
    widget.guard = lambda handler: lambda *args: _shown(refused, handler, *args)
    browser_event(widget, "set", None)
    assert refused == [message] and owner == [] and widget.settings == {}
    assert widget.show is True and widget.selected_features == ["a"] and widget.number_bins == bins


def _shown(refused, handler, *args):
    try:
        return handler(*args)
    except ValueError as error:
        refused.append(str(error))


@pytest.mark.parametrize("cls, flag, expected", [
    (ImputationWidget, "all", ["a", "b", "c"]),
    (ImputationWidget, "numerical_only", ["a", "c"]),
    (ImputationWidget, "categorical_only", ["b"]),
    (EncodingWidget, "all", ["b"]),
    (ScalingWidget, "all", ["a", "b", "c"]),
    (ScalingWidget, "numerical_only", ["a", "c"]),
    (BinningWidget, "all", ["a", "c"]),
])
def test_the_boxes_choose_features_by_type(owner, cls, flag, expected):
    widget = card(cls, owner, **{flag: True})
    widget.vue_set()
    assert list(owner[0][2]) == expected


@pytest.mark.parametrize("cls, flag, expected", [
    (ImputationWidget, "all", ["a", "b"]),
    (ImputationWidget, "numerical_only", ["a"]),
    (EncodingWidget, "all", ["b"]),
    (ScalingWidget, "all", ["a", "b"]),
    (ScalingWidget, "numerical_only", ["a"]),
    (BinningWidget, "all", ["a"]),
])
def test_no_box_reaches_the_target(owner, cls, flag, expected):
    widget = card(cls, owner, **{flag: True})
    widget.target = "c"
    widget.vue_set()
    assert list(owner[0][2]) == expected
    # By name the target can still be chosen.
    names = "impute_features" if cls is ImputationWidget else "selected_features"
    setattr(widget, names, ["c"])
    setattr(widget, flag, False)
    widget.vue_set()
    assert "c" in owner[1][2]


def test_the_categorical_target_is_left_out_of_all_categorical_features(owner):
    widget = card(EncodingWidget, owner, all=True)
    widget.target = "b"
    widget.vue_set()
    imputation = card(ImputationWidget, owner, categorical_only=True, impute_method="Most frequent")
    imputation.target = "b"
    imputation.vue_set()
    assert [call[2] for call in owner] == [{}, {}]


def test_labels_accumulate_and_a_later_label_replaces_one(owner):
    widget = card(ImputationWidget, owner, impute_method="Mean", impute_features=["a"])
    widget.vue_set()
    widget.impute_method, widget.const_val, widget.impute_features = "Constant", "7", ["b"]
    widget.vue_set()
    widget.impute_method, widget.impute_features = "None", ["a"]
    widget.vue_set()
    assert [call[2] for call in owner] == [{"a": "Mean"}, {"a": "Mean", "b": "Constant: 7"},
                                           {"a": "-", "b": "Constant: 7"}]
    assert owner[0][1] is owner[2][1] is widget.settings
    # A completed "Set" clears the constant: the next one needs a new value.
    assert widget.const_val is None


def test_each_selection_mode_clears_the_others():
    imputation = ImputationWidget(features=list(FEATURES), all=True, impute_features=["a"], const_val="3")
    browser_event(imputation, "select_numerical_features", True)
    assert (imputation.all, imputation.impute_features) == (False, [])
    imputation.categorical_only = True
    browser_event(imputation, "select_impute_method", "Median")
    assert not (imputation.numerical_only or imputation.categorical_only) and imputation.const_val == "3"
    scaling = ScalingWidget(features=list(FEATURES), numerical_only=True, all=True, selected_features=["a"])
    browser_event(scaling, "select_method", "Minmax")
    # The numerical box survives a change of method and a "Set", and wins over named features.
    assert (scaling.all, scaling.selected_features, scaling.numerical_only) == (False, [], True)
    browser_event(scaling, "select_all_features", True)
    assert scaling.numerical_only is False


@pytest.mark.parametrize("cls, event", [(ImputationWidget, "vue_select_impute_method"),
                                        (EncodingWidget, "vue_select_method")])
def test_a_method_that_is_no_text_is_refused(cls, event):
    widget = cls(features=list(FEATURES), all=True)
    with pytest.raises(TypeError, match="method"):
        getattr(widget, event)(3)
    assert widget.all is True


def test_a_failing_owner_keeps_the_labels_and_the_card_open():
    widget = ImputationWidget(features=list(FEATURES), impute_features=["a"], show=True)

    def refuse(step, settings):
        raise RuntimeError("owner down")

    widget.parent_set_func = refuse
    with pytest.raises(RuntimeError):
        widget.vue_set()
    assert widget.settings == {"a": "Mean"} and widget.show is True and widget.impute_features == ["a"]


@pytest.mark.parametrize("traits, expected", [
    ({}, {"split": {"ratio": "0.2", "random_state": "0"}, "register": {"name": "data_pq"}}),
    ({"split": False}, {"register": {"name": "data_pq"}}),
    ({"sample": True, "sample_ratio": "0.5", "split_ratio": "x"},
     {"split": {"ratio": "x", "random_state": "0"}, "sample": {"method": "Random", "ratio": "0.5", "random_state": "0"},
      "register": {"name": "data_pq"}}),
])
def test_run_hands_the_settings_as_typed_and_closes_the_dialog(traits, expected):
    widget = SplitAndSampleWidget(register_name="data_pq", dialog=True, **traits)
    received = []
    widget.parent_split_func = received.append
    browser_event(widget, "split_func", {"clientX": 3})
    assert received == [expected] and list(received[0]) == list(expected) and widget.dialog is False


def test_the_task_setting_follows_the_target_and_the_weight():
    rows = [{"name": "a", "type": "numerical"}, {"name": "b", "type": "categorical"},
            {"name": "y", "type": "numerical"}]
    refreshed = []
    widget = DataProcessWidget(rows=rows, target_features=["a", "b", "y"], task_type="Regression", sample_weight="a")
    widget.update_table_func = lambda: refreshed.append(widget.sample_weight)
    browser_event(widget, "set_target", "b")
    assert widget.task_type == "Classification" and widget.sample_weights == ["a", "y"]
    assert widget.settings == {"target_feature": "b", "task_type": "Classification", "sample_weight": "a"}
    browser_event(widget, "set_target", "unknown")
    assert widget.task_type == "Classification" and widget.settings["target_feature"] == "unknown"
    browser_event(widget, "set_sample_weight", {})
    assert widget.sample_weight is None and widget.settings["sample_weight"] is None
    assert refreshed == ["a", "a", None]


def test_table_events_reach_the_owner_unchanged():
    widget = DataProcessWidget()
    calls = []
    widget.handle_select_feature_func = lambda rows: calls.append(("select", rows))
    widget.handle_change_feature_type = lambda row, kind: calls.append(("type", row, kind))
    browser_event(widget, "select_features", [])
    browser_event(widget, "change_to_categorical", {"name": "a"})
    browser_event(widget, "change_to_numerical", {"name": "b"})
    assert calls == [("select", []), ("type", {"name": "a"}, "categorical"), ("type", {"name": "b"}, "numerical")]


def test_the_header_box_ticks_every_row_of_every_page():
    rows = [{"name": "f%02d" % i, "type": "numerical"} for i in range(24)]
    widget = DataProcessWidget(rows=rows, used_rows=rows, selected=rows[:5])
    calls = []
    widget.handle_select_feature_func = calls.append
    browser_event(widget, "select_all", True)
    assert widget.selected == rows and calls == [rows]
    browser_event(widget, "select_all", False)
    assert widget.selected == [] and calls[-1] == []
    # The table draws the box itself, with a state for every row, not for the page shown.
    assert 'v-slot:header.data-table-select' in widget.template and 'select_all($event)' in widget.template
