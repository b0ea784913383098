"""Every count a panel takes ends where a machine can still compute it: a value beyond its maximum is
refused by name before the library is called, so nothing is allocated or trained for it."""

from __future__ import annotations

import pytest
from tests.dashboard.dashboard_helpers import choose, panel_content
from tests.dashboard.model_panel_helpers import click, set_form
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import (
    DataProcessingPanel,
    DataSummaryPanel,
    EDAMultivariatePanel,
    FairnessPanel,
    ModelComparePanel,
    ModelTestPanel,
    ModelTunePanel,
    ModelZooPanel,
    WeaknessSlicingPanel,
)
from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.data.dataset import LocalDataSet
from kavrin.data.exploration.eda_1d import EDA1D
from kavrin.data.exploration.eda_pca import EDAPCA
from kavrin.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite

BILLION = "1000000000"
SEED = "4294967296"  # 2 ** 32


def forbid(monkeypatch, *targets):
    """Make every call of the methods ``targets`` ((owner, name) pairs) fail the test."""
    def reached(*args, **kwargs):
        pytest.fail("A refused setting reached the library.")

    for owner, name in targets:
        monkeypatch.setattr(owner, name, reached)


def alert_texts(panel):
    """The texts of the alerts the panel's content shows (a notice without text is none)."""
    return [child.children[0] for child in panel_content(panel) if type(child).__name__ == "Alert" and child.children]


def opened(panel_class, experiment):
    panel = panel_class(experiment)
    panel.raise_errors = False
    panel.show_panel()
    return panel


def setting(panel_class, tab, key, *library, prepare=None):
    """Type a value into the setting ``key`` of ``tab``, as the browser sends a number field's change."""
    def typed(experiment, monkeypatch, value):
        panel = opened(panel_class, experiment)
        if prepare is not None:
            prepare(panel)
        if panel.current_tab != tab:
            panel.selected_item.fire_event("change", list(panel.switch_dict).index(tab))
        assert alert_texts(panel) == [] and panel.current_tab == tab
        forbid(monkeypatch, *library)
        row = panel.whole_panel.children[0].children[panel.param_loc]
        browser_event(dict(zip(panel.param_dict[tab], row.children))[key], "change_func", value)
        assert panel.switch_dict[tab]["latest_result"] is None
        return alert_texts(panel)

    return typed


def compared(panel):
    panel.model_select.v_models = ["tree"]
    browser_event(panel.model_select, "change_func", ["tree"])


def grouped(panel):
    panel.model_select.v_models = ["xgb"]
    browser_event(panel.model_select, "change_func", ["xgb"])
    choose(panel.select_feature, "Gender")
    panel.select_protected_category.v_model, panel.select_reference_category.v_model = "1", "0"
    panel.add_but.fire_event("click", {})


def zoo_form(model_type, key):
    def typed(experiment, monkeypatch, value):
        panel = opened(ModelZooPanel, experiment)
        choose(panel.model_type_select, model_type)
        forbid(monkeypatch, (LocalModelZoo, "train"))
        set_form(panel, **{key: value})
        click(panel.train_btn)
        assert panel.model_zoo.list_model_names() == []
        return alert_texts(panel)

    return typed


TUNERS = ((ModelTunePanel, "_get_search_space"), (ModelTuneGridSearch, "run"), (ModelTuneRandomSearch, "run"))


def tuning_row(model_type, name, position, method="Grid"):
    """A tuning row of ``name`` (Linear, Min 1, Max 2, Points 2) with the value typed at ``position``
    (1 Min, 2 Max, 3 Points), or, for ``position`` None, the value as "Search Iterations"."""
    def typed(experiment, monkeypatch, value):
        panel = opened(ModelTunePanel, experiment)
        choose(panel.model_type_select, model_type)
        choose(panel.method_select, method)
        click(panel.add_but)
        row = panel.area.children[-1]
        choose(row.children[0].children[0], name)
        for cell, text in zip(row.children[2:5], ["1", "2", "2"]):
            cell.children[0].v_model = text
        if position is None:
            panel.grid_select.v_model = value
        else:
            row.children[1 + position].children[0].v_model = value
        forbid(monkeypatch, *TUNERS)
        click(panel.tune_btn)
        assert panel.result_table.items == []
        return alert_texts(panel)

    return typed


def binning_card(experiment, monkeypatch, value):
    panel = opened(DataProcessingPanel, experiment)
    forbid(monkeypatch, (LocalDataSet, "bin_numerical"))
    panel.dp.vue_select_features([row for row in panel.dp.used_rows if row["name"] == "x1"])
    card = panel.dp.binning_widget
    card.selected_features = ["x1"]
    card.number_bins = value
    browser_event(card, "set", None)
    assert [row["binning"] for row in panel.dp.used_rows if row["name"] == "x1"] == ["-"]
    return alert_texts(panel)


def processing_run(part):
    """A run of the processing dialog whose ``part`` ("sample" or "split") has the Random State typed."""
    def typed(experiment, monkeypatch, value):
        panel = opened(DataProcessingPanel, experiment)
        panel.dp.vue_select_features([row for row in panel.dp.used_rows if row["name"] == "x1"])
        forbid(monkeypatch, (LocalDataSet, "raw_copy"), (LocalDataSet, "set_random_split"))
        settings = {"register": {"name": "limits"}, "split": {"ratio": "0.2", "random_state": "0"}}
        settings[part] = {"method": "Random", "ratio": "0.5", "random_state": value}
        panel.dp.other_setting_widget.parent_split_func(settings)
        assert panel.dp.status == "fail" and LocalDataSet().list_registered_data("limits_E").empty
        return [panel.dp.msg]

    return typed


CASES = [
    (setting(DataSummaryPanel, "numerical", "bins", (EDA1D, "run")), BILLION,
     "n_bins must be a whole number from 1 to 100; got 1000000000."),
    (setting(EDAMultivariatePanel, "pca", "n_components", (EDAPCA, "run")), "1e20",
     "Num of Components must be a whole number from 1 to 20; got 1e20."),
    (setting(WeaknessSlicingPanel, "diagnose", "n_bins", (WeaknessSlicing, "slicing_diagnose")), BILLION,
     "Max Num of Bins must be a whole number from 1 to 100; got 1000000000."),
    (setting(WeaknessSlicingPanel, "diagnose", "random_state", (WeaknessSlicing, "slicing_diagnose")), SEED,
     "Random State must be a whole number from 0 to 4294967295; got 4294967296."),
    (setting(ModelTestPanel, "robustness", "random_state", (LocalTestSuite, "diagnose_robustness")), SEED,
     "Random State must be a whole number from 0 to 4294967295; got 4294967296."),
    (setting(ModelComparePanel, "robustness", "random_state", (LocalTestSuite, "compare_robustness"),
             prepare=compared), SEED,
     "Random State must be a whole number from 0 to 4294967295; got 4294967296."),
    (setting(FairnessPanel, "diagnose", "bins", (LocalTestSuite, "diagnose_slicing_fairness"), prepare=grouped),
     "1e20", "Num of Bins must be a whole number from 1 to 30; got 1e20."),
    (setting(FairnessPanel, "binning", "bins", (LocalTestSuite, "diagnose_mitigate_unfair_binning"),
             prepare=grouped), "31", "Num of Bins must be a whole number from 1 to 30; got 31."),
    (zoo_form("XGBoost", "n_estimators"), "1e20", "Number of Trees must be a whole number from 1 to 5000; got 1e20."),
    (zoo_form("LightGBM", "num_leaves"), "1e20", "Number of Leaves must be a whole number from 2 to 1024; got 1e20."),
    (zoo_form("LightGBM", "max_depth"), "21", "Max Depth must be a whole number from 1 to 20; got 21."),
    (zoo_form("GLMTreeBoost", "n_estimators"), "5001",
     "Number of Trees must be a whole number from 1 to 5000; got 5001."),
    (zoo_form("MoE", "n_clusters"), "1e20", "Number of Experts must be a whole number from 1 to 20; got 1e20."),
    (zoo_form("NeuralTree", "n_estimators"), "1e20",
     "Number of Trees must be a whole number from 1 to 1000; got 1e20."),
    (zoo_form("ReLUDNN", "epochs"), BILLION, "Epochs must be a whole number from 1 to 1000; got 1000000000."),
    (tuning_row("XGBoost", "n_estimators", 3), BILLION,
     "Points of n_estimators must be a whole number from 1 to 10000; got 1000000000."),
    (tuning_row("XGBoost", "n_estimators", 2), BILLION,
     "Max of n_estimators must be a whole number from 1 to 5000; got 1000000000."),
    (tuning_row("XGBoost", "max_depth", None, method="Random"), BILLION,
     "Search Iterations must be a whole number from 1 to 1000; got 1000000000."),
    (binning_card, BILLION, "Bins must be a whole number from 1 to 100; got 1000000000."),
    (processing_run("sample"), SEED,
     "Random State of the Subsampling must be a whole number from 0 to 4294967295; got 4294967296."),
    (processing_run("split"), SEED,
     "Random State of the Train-Test Split must be a whole number from 0 to 4294967295; got 4294967296."),
]


@pytest.mark.parametrize("change, value, message", CASES, ids=[case[2].split(" must")[0] for case in CASES])
def test_a_count_beyond_its_maximum_is_refused_by_name_before_the_library_runs(model_store, monkeypatch, change,
                                                                               value, message):
    assert change(Experiment("E"), monkeypatch, value) == [message]
