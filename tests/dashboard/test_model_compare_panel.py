"""The model comparison panel, driven as the browser drives it, against the suite's own comparisons."""

from __future__ import annotations

import pytest
from tests.dashboard.dashboard_helpers import (alert_texts, choose, drawn_charts, experiment_with_models, panel_content,
                                               spy)
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import ModelComparePanel
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

TABS = ["performance", "reliability", "robustness", "resilience"]


@pytest.fixture
def experiment(demo_store):
    return experiment_with_models()


@pytest.fixture
def panel(experiment):
    built = ModelComparePanel(experiment)
    built.raise_errors = True
    built.show_panel()
    choose_models(built, ["credit-lr", "ridge"])
    return built


def choose_models(panel, names):
    panel.model_select.v_models = names
    browser_event(panel.model_select, "change_func", names)


def open_tab(panel, key):
    panel.selected_item.fire_event("change", TABS.index(key))
    return panel.switch_dict[key]["latest_result"]


def test_construction_compares_the_first_model_with_task_settings(experiment, monkeypatch):
    built = spy(monkeypatch, LocalTestSuite, "__init__")
    panel = ModelComparePanel(experiment)
    assert panel.model_select.v_models == ["credit-lr"] and [m.name for m in panel.models] == ["credit-lr"]
    assert built[0][0] == {"models": panel.models} and panel.ts.get_dataset() is panel.ds
    settings = panel.param_dict
    assert list(settings) == TABS
    assert all(settings[tab]["metric"]["info"] is REGRESSION_METRICS for tab in ("performance", "robustness",
                                                                                "resilience"))
    assert settings["reliability"]["alpha"]["disabled"] is False and settings["reliability"]["alpha"]["default"] == "0.9"
    assert settings["robustness"]["perturb_features"]["info"] == ["All Features", "x1", "x2"]
    assert [settings["robustness"][key]["default"] for key in ("noise_levels", "random_state")] == ["0.1", "0"]
    assert all(panel.switch_dict[key]["output_area"] == [] for key in TABS)


def test_settings_passed_in_are_used_unchanged(experiment, monkeypatch):
    asked = spy(monkeypatch, Experiment, "get_dataset_info")
    panel = ModelComparePanel(experiment, param_dict={})
    assert panel.param_dict == {} and asked == [] and panel.ts is not None


@pytest.mark.parametrize("settings", [[], type("Settings", (dict,), {})()])
def test_settings_of_another_type_are_refused(experiment, settings):
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        ModelComparePanel(experiment, param_dict=settings)


def test_choosing_models_loads_them_under_their_registered_names(panel):
    assert [model.name for model in panel.models] == ["credit-lr", "ridge"]
    assert panel.ts is not None and panel.switch_dict["performance"]["latest_result"].model == ["credit-lr", "ridge"]


def test_performance_draws_the_chosen_metric_of_the_suite_comparison(panel, monkeypatch):
    compared = spy(monkeypatch, LocalTestSuite, "compare_accuracy_table")
    widget = panel.whole_panel.children[0].children[panel.param_loc].children[0]
    widget.fire_event("change", "MAE")
    assert [call[0] for call in compared] == [{"test_dataset": "test"}]
    result = compared[0][1]
    assert panel.switch_dict["performance"]["latest_result"] is result
    [chart] = drawn_charts(panel.performance_output)
    assert chart == result.options["MAE"]
    assert chart["figsize"] == {"height": panel.flex_height(), "width": panel.flex_width()}


def test_reliability_gets_the_exact_miscoverage_on_one_partition_and_draws_both_charts(panel, monkeypatch):
    compared = spy(monkeypatch, LocalTestSuite, "compare_reliability")
    choose(panel.data_select, "train")
    panel.param_dict["reliability"]["alpha"]["output"] = 0.95
    result = open_tab(panel, "reliability")
    assert [call[0] for call in compared] == [{"train_dataset": "train", "test_dataset": "train", "alpha": 0.05}]
    assert result is compared[0][1]
    width, coverage = drawn_charts(panel.reliability_output)[0], drawn_charts(panel.reliability_output2)[0]
    assert (width, coverage) == (result.options["width"], result.options["coverage"])
    for chart in (width, coverage):
        assert chart["figsize"] == {"height": panel.flex_height(cols=2), "width": panel.flex_width(cols=2)}
        assert chart["xAxis"][0]["axisLabel"]["rotate"] == 45 and chart["legend"]["show"] is False


def test_robustness_gets_four_exact_noise_levels(panel, monkeypatch):
    compared = spy(monkeypatch, LocalTestSuite, "compare_robustness")
    panel.param_dict["robustness"]["noise_levels"]["output"] = 0.1
    result = open_tab(panel, "robustness")
    assert [call[0] for call in compared] == [{"dataset": "test", "perturb_features": "All Features",
                                               "perturb_method": "quantile", "noise_levels": (0.1, 0.2, 0.3, 0.4),
                                               "metric": "MSE", "random_state": 0}]
    assert result is compared[0][1] and drawn_charts(panel.robustness_output) == [result.options]


def test_resilience_compares_with_the_chosen_method(panel, monkeypatch):
    compared = spy(monkeypatch, LocalTestSuite, "compare_resilience")
    panel.param_dict["resilience"]["method"]["output"] = "worst-cluster"
    result = open_tab(panel, "resilience")
    assert [call[0] for call in compared] == [{"dataset": "test", "method": "worst-cluster", "metric": "MSE"}]
    assert result is compared[0][1] and drawn_charts(panel.resilience_output)[0]["figsize"]["width"] == \
        panel.flex_width()


def test_registering_stores_the_shown_comparison(panel, experiment):
    open_tab(panel, "robustness")
    panel.register_test_general()
    listing = experiment.list_testsuite()
    assert list(listing["Name"]) == ["compare_robustness"]
    assert listing["Tags"].iloc[0]["model"] == "['credit-lr', 'ridge']"


def test_a_failing_comparison_draws_nothing_of_an_earlier_run(panel, monkeypatch):
    open_tab(panel, "reliability")
    assert drawn_charts(panel.reliability_output2)
    panel.raise_errors = False

    def broken(self, **kwargs):
        raise ValueError("The comparison failed")

    monkeypatch.setattr(LocalTestSuite, "compare_reliability", broken)
    choose(panel.data_select, "train")
    assert alert_texts(panel) == ["The comparison failed"]
    assert drawn_charts(panel.reliability_output) == drawn_charts(panel.reliability_output2) == []
    assert panel.switch_dict["reliability"]["latest_result"] is None


def test_no_chosen_model_is_reported(panel):
    panel.raise_errors = False
    choose_models(panel, [])
    assert panel.models == [] and alert_texts(panel) == ["Choose the models to compare"]


def test_a_model_that_fails_to_load_changes_nothing(panel, monkeypatch):
    panel.raise_errors = False
    models, suite = panel.models, panel.ts

    def broken(name, version):
        raise ValueError("Cannot find registered model " + name + ".")

    monkeypatch.setattr(panel, "load_related_model", broken)
    choose_models(panel, ["ridge"])
    assert (panel.models, panel.ts) == (models, suite)
    assert panel.model_select.v_models == ["credit-lr", "ridge"]
    assert alert_texts(panel) == ["Cannot find registered model ridge."]


def test_changing_the_data_set_follows_its_task_and_models(panel):
    open_tab(panel, "reliability")
    choose(panel.dataset_select, "gamma")
    settings = panel.param_dict
    assert panel.ds.name == "gamma" and [model.name for model in panel.models] == ["logit"]
    assert panel.model_select.items == ["logit"] and panel.model_select.v_models == ["logit"]
    assert settings["reliability"]["alpha"]["disabled"] is True
    assert settings["resilience"]["metric"]["info"] is CLASSIFICATION_METRICS
    assert settings["resilience"]["metric"]["output"] == CLASSIFICATION_METRICS[0]
    assert settings["robustness"]["noise_levels"]["default"] == "0.1"
    assert panel.switch_dict["reliability"]["latest_result"].data == "gamma"


def test_a_data_set_that_fails_to_load_changes_nothing(panel, monkeypatch):
    panel.raise_errors = False
    before = (panel.ds, panel.models, panel.ts, panel.model_select.items, list(panel.model_select.v_models),
              panel.param_dict["performance"]["metric"]["info"])
    shown = list(panel_content(panel))

    def broken(name):
        raise ValueError("No registered dataset " + name)

    monkeypatch.setattr(panel, "read_registered_data", broken)
    choose(panel.dataset_select, "gamma")
    after = (panel.ds, panel.models, panel.ts, panel.model_select.items, list(panel.model_select.v_models),
             panel.param_dict["performance"]["metric"]["info"])
    assert after == before and panel.dataset_select.v_model == "alpha"
    assert alert_texts(panel) == ["No registered dataset gamma"] and panel_content(panel)[1:] == shown


def test_the_experiment_launcher_opens_the_panel(experiment):
    tree = experiment.model_compare()
    navigation = tree.children[0]
    assert navigation.children[0].children == ["Model Comparison"]
    assert [select.label for select in navigation.children[1].children] == ["Dataset", "Data", "Models"]
