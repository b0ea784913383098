"""The model test panel, driven as the browser drives it, against the suite's own results."""

from __future__ import annotations

import numpy as np
import pytest
from tests.dashboard.dashboard_helpers import alert_texts, choose, drawn_charts, experiment_with_models, panel_content, spy
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import ModelTestPanel
from kavrin.dashboard.panels import model_test as model_test_module
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from vizorane.render.local_server.utils import handle_click

TABS = ["performance", "reliability", "robustness", "resilience"]


@pytest.fixture
def experiment(demo_store):
    return experiment_with_models()


@pytest.fixture
def panel(experiment):
    built = ModelTestPanel(experiment)
    built.raise_errors = True
    built.show_panel()
    return built


def change_setting(widget, value):
    """A value typed into a number field, as the browser reports it."""
    browser_event(widget, "change_func", value)


def open_tab(panel, key):
    panel.selected_item.fire_event("change", TABS.index(key))
    return panel.switch_dict[key]["latest_result"]


# -- construction -------------------------------------------------------------------------------


def test_the_first_registered_model_is_tested_under_its_registered_name(experiment):
    panel = ModelTestPanel(experiment)
    assert panel.dataset_list[0] == "alpha" and panel.model_list == ["credit-lr", "ridge"]
    assert panel.target_model_select.v_model == "credit-lr" and panel.target_model_select.items == ["credit-lr", "ridge"]
    assert panel.target_model.name == "credit-lr"
    assert panel.ts.get_model() is panel.target_model and panel.ts.get_dataset() is panel.ds
    assert [panel.switch_dict[key]["latest_result"] for key in TABS] == [None] * 4
    areas = [panel.switch_dict[key]["output_area"] for key in TABS]
    assert areas == [[]] * 4 and len({id(area) for area in areas}) == 4
    assert (panel.reliability_event_id, panel.robustness_event_id, panel.resilience_event_id) == (None,) * 3


def test_default_settings_follow_the_experiment_data(experiment):
    settings = ModelTestPanel(experiment).param_dict
    assert list(settings) == TABS
    assert settings["performance"]["metric"]["info"] is REGRESSION_METRICS
    assert settings["performance"]["residual_feature"]["info"] == ["y", "x1", "x2"]
    assert settings["performance"]["residual_feature"]["output"] == "y"
    assert settings["reliability"]["alpha"] == {"default": "0.9", "type": float,
                                                "info": {"step": 0.1, "min": 0, "max": 1, "bounds": "open"},
                                                "label": "Expected Coverage", "disabled": False, "output": 0.9}
    assert settings["robustness"]["perturb_features"]["info"] == ["All Features", "x1", "x2"]
    assert settings["robustness"]["random_state"]["default"] == "0"
    assert settings["robustness"]["random_state"]["output"] == 0
    assert settings["resilience"]["alpha"]["info"] == ["0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8",
                                                       "0.9"]
    assert [settings[tab]["metric"]["output"] for tab in ("performance", "robustness", "resilience")] == ["MSE"] * 3


def test_settings_passed_in_are_used_unchanged(experiment, monkeypatch):
    asked = spy(monkeypatch, Experiment, "get_dataset_info")
    given = {}
    assert ModelTestPanel(experiment, param_dict=given).param_dict is given and given == {} and asked == []


class Settings(dict):
    pass


@pytest.mark.parametrize("settings, got", [([], "list"), (Settings(), "Settings")])
def test_settings_of_another_type_are_refused(experiment, settings, got):
    with pytest.raises(TypeError, match=r"Argument 'param_dict' has incorrect type \(expected dict, got %s\)" % got):
        ModelTestPanel(experiment, param_dict=settings)


# -- the four tests ---------------------------------------------------------------------------------


def test_performance_shows_the_suite_accuracy_table_and_residuals(experiment, monkeypatch):
    accuracy = spy(monkeypatch, LocalTestSuite, "diagnose_accuracy_table")
    residual = spy(monkeypatch, LocalTestSuite, "diagnose_residual_analysis")
    panel = ModelTestPanel(experiment)
    panel.show_panel()
    assert [call[0] for call in accuracy] == [{"test_dataset": "test"}]
    assert [call[0] for call in residual] == [{"features": "y", "dataset": "test"}]
    table = accuracy[0][1].table
    assert panel.performance_table.headers == ["", "MSE", "MAE", "R2"]
    assert panel.performance_table.desserts == [[label] + [round(value, 6) for value in row]
                                                for label, row in zip(table.index, table.to_numpy().tolist())]
    result = panel.switch_dict["performance"]["latest_result"]
    assert result.key == "diagnose_residual" and result is not residual[0][1]
    assert list(result.table.iloc[:, 0]) == ["train", "test", "GAP"]
    assert np.array_equal(result.table.iloc[:, 1:].to_numpy(), table.to_numpy())  # full precision
    charts = drawn_charts(panel.performance_output)
    assert len(charts) == 1 and charts[0]["title"]["text"] == "Residual Plot"
    assert charts[0]["figsize"] == {"height": panel.flex_height(cols=2, rows=2), "width": panel.flex_width()}


def test_reliability_gets_the_exact_miscoverage_and_shifts_its_unreliable_samples(panel, monkeypatch):
    tested = spy(monkeypatch, LocalTestSuite, "diagnose_reliability")
    drifts = spy(monkeypatch, type(panel.ds), "data_drift_test")
    result = open_tab(panel, "reliability")
    assert tested[0][0] == {"train_dataset": "test", "test_dataset": "test", "width_threshold": 0.1, "alpha": 0.1}
    suite_result = tested[0][1]
    record = suite_result.value["data_info"]
    assert drifts[0][0] == dict(record, name1="Worst", name2="Base", distance_metric="PSI")
    assert list(result.options) == ["summary", "distance", "distribution_shift"]
    assert result.value is suite_result.value and result.table is suite_result.table
    first_feature = list(drifts[0][1].value["Distance_Scores"])[0]
    assert result.options["distribution_shift"] is panel.reliability_dist_shift.options_all["density"][first_feature]
    assert result.options["summary"]["figsize"] == {"height": panel.flex_height(cols=2, rows=2),
                                                    "width": panel.flex_width()}
    assert result.options["distance"]["event"]["event_id"] == panel.reliability_event_id
    shown = [drawn_charts(area) for area in (panel.reliability_output, panel.reliability_output2,
                                             panel.reliability_output3)]
    assert [charts[0]["title"]["text"] for charts in shown] == [
        "PSI (Worst vs. Base)", result.options["distribution_shift"]["title"]["text"], "Reliability Test"]
    assert shown[1][0]["link_id"] == result.options["distance"]["event"]["link_id"]


def test_reliability_on_the_training_partition_calibrates_and_evaluates_there(panel, monkeypatch):
    tested = spy(monkeypatch, LocalTestSuite, "diagnose_reliability")
    open_tab(panel, "reliability")
    choose(panel.data_select, "train")
    assert tested[1][0]["train_dataset"] == tested[1][0]["test_dataset"] == "train"


def test_robustness_gets_four_exact_noise_levels_and_shifts_the_first(panel, monkeypatch):
    tested = spy(monkeypatch, LocalTestSuite, "diagnose_robustness")
    drifts = spy(monkeypatch, type(panel.ds), "data_drift_test")
    panel.param_dict["robustness"]["noise_levels"]["output"] = 0.7
    open_tab(panel, "robustness")
    assert tested[0][0] == {"dataset": "test", "threshold": 0.1, "perturb_features": "All Features",
                            "perturb_method": "quantile", "noise_levels": (0.7, 1.4, 2.1, 2.8), "metric": "MSE",
                            "random_state": 0}
    first = tested[0][1].value[0.7]["data_info"]
    assert drifts[0][0]["sample_idx1"] is not None
    assert np.array_equal(drifts[0][0]["sample_idx1"], first["sample_idx1"])


@pytest.mark.parametrize("ratio", ["0.1", "0.3", "0.9"])
def test_resilience_shifts_the_chosen_worst_ratio(panel, monkeypatch, ratio):
    tested = spy(monkeypatch, LocalTestSuite, "diagnose_resilience")
    drifts = spy(monkeypatch, type(panel.ds), "data_drift_test")
    panel.param_dict["resilience"]["alpha"]["output"] = ratio
    open_tab(panel, "resilience")
    assert tested[0][0] == {"dataset": "test", "method": "worst-sample", "metric": "MSE"}
    record = tested[0][1].value[float(ratio)]["data_info"]
    assert np.array_equal(drifts[0][0]["sample_idx1"], record["sample_idx1"])


def test_each_tab_is_computed_once_per_showing_and_recomputed_after_a_change(panel, monkeypatch):
    tested = spy(monkeypatch, LocalTestSuite, "diagnose_resilience")
    open_tab(panel, "resilience")
    open_tab(panel, "performance")
    open_tab(panel, "resilience")
    assert len(tested) == 1
    choose(panel.data_select, "train")
    assert [call[0]["dataset"] for call in tested] == ["test", "train"]


# -- registration -----------------------------------------------------------------------------------


def registered(experiment):
    listing = experiment.list_testsuite()
    return [(name, tags) for name, tags in zip(listing["Name"], listing["Tags"])]


def test_registering_without_a_click_stores_the_result_as_shown(panel, experiment):
    result = open_tab(panel, "reliability")
    panel.register_test()
    assert panel.switch_dict["reliability"]["latest_result"] is result
    [(name, tags)] = registered(experiment)
    assert name == "diagnose_reliability" and tags["model"] == "credit-lr" and "feature" not in tags["inputs"]


def test_registering_after_a_click_stores_the_clicked_feature_and_its_densities(panel, experiment):
    shown = open_tab(panel, "robustness")
    features = list(panel.robustness_dist_shift.options_all["density"])
    handle_click(panel.robustness_event_id, {"selected": features[-1]})
    panel.register_test()
    registered_result = panel.switch_dict["robustness"]["latest_result"]
    assert registered_result is not shown and "feature" not in shown.inputs
    assert registered_result.inputs["feature"] == features[-1]
    assert registered_result.options["distribution_shift"] is panel.robustness_dist_shift.options_all[
        "density"][features[-1]]
    assert registered_result.options["summary"] is shown.options["summary"]
    assert "'feature': '%s'" % features[-1] in registered(experiment)[0][1]["inputs"]
    # The distances are stored as they show after the click: that feature's bar highlighted.
    def highlighted(options):
        return [bar["value"][0] for bar in options["distance"]["series"][0]["data"] if bar.get("selected")]
    drawn = [bar["value"][0] for bar in shown.options["distance"]["series"][0]["data"]]
    assert highlighted(registered_result.options) == [name for name in drawn if name == features[-1]]
    assert highlighted(shown.options) == drawn[:1]
    # A second click and registration replace the feature.
    handle_click(panel.robustness_event_id, {"selected": features[0]})
    panel.register_test()
    assert panel.switch_dict["robustness"]["latest_result"].inputs["feature"] == features[0]


def test_a_click_in_one_tab_never_reaches_another(panel):
    reliability = open_tab(panel, "reliability")
    open_tab(panel, "robustness")
    handle_click(panel.robustness_event_id, {"selected": "x2"})
    panel.register_test()
    assert panel.switch_dict["reliability"]["latest_result"] is reliability
    assert panel.switch_dict["robustness"]["latest_result"].inputs["feature"] == "x2"


def test_the_performance_result_is_registered_as_it_is(panel, experiment):
    result = panel.switch_dict["performance"]["latest_result"]
    panel.register_test()
    assert panel.switch_dict["performance"]["latest_result"] is result
    assert registered(experiment)[0][0] == "diagnose_residual"


def test_a_click_on_an_earlier_run_is_not_written_into_a_later_result(panel):
    open_tab(panel, "reliability")
    earlier_event = panel.reliability_event_id
    handle_click(earlier_event, {"selected": "x2"})
    choose(panel.data_select, "train")
    assert panel.reliability_event_id != earlier_event
    panel.register_test()
    assert "feature" not in panel.switch_dict["reliability"]["latest_result"].inputs


# -- selections -------------------------------------------------------------------------------------


def test_changing_the_model_tests_the_new_one_under_its_registered_name(panel):
    choose(panel.target_model_select, "ridge")
    assert panel.target_model.name == "ridge" and panel.ts.get_model() is panel.target_model
    assert panel.switch_dict["performance"]["latest_result"].model == "ridge"


def test_changing_the_split_keeps_model_suite_and_settings(panel):
    model, suite, settings = panel.target_model, panel.ts, panel.param_dict
    choose(panel.data_select, "train")
    assert (panel.target_model, panel.ts, panel.param_dict) == (model, suite, settings)
    assert panel.switch_dict["performance"]["latest_result"].inputs["dataset"] == "train"


def test_changing_to_a_classification_data_set_follows_its_task(panel):
    open_tab(panel, "reliability")
    choose(panel.dataset_select, "gamma")
    settings = panel.param_dict
    assert panel.ds.name == "gamma" and panel.target_model.name == "logit"
    assert panel.target_model_select.items == ["logit"] and panel.ts.get_dataset() is panel.ds
    assert settings["reliability"]["alpha"]["disabled"] is True
    assert all(settings[tab]["metric"]["info"] is CLASSIFICATION_METRICS for tab in ("performance", "robustness",
                                                                                    "resilience"))
    assert settings["robustness"]["metric"]["output"] == CLASSIFICATION_METRICS[0]
    assert settings["performance"]["residual_feature"]["info"][0] == "y"
    # The shown tab is tested again on the new data; the disabled coverage still gives alpha 0.1.
    assert panel.switch_dict["reliability"]["latest_result"].data == "gamma"
    assert panel.switch_dict["reliability"]["latest_result"].inputs["alpha"] == 0.1


def test_a_data_set_without_a_model_drops_the_model_and_refuses_to_register(panel):
    panel.raise_errors = False
    choose(panel.dataset_select, "beta")
    assert panel.ds.name == "beta" and panel.target_model is None and panel.ts is None
    assert panel.target_model_select.items == [] and panel.target_model_select.v_model is None
    # The experiment's own data set that has models is named, with how to choose it.
    assert alert_texts(panel) == ["There is no model registered on dataset beta: train and register one in the "
                                  "model zoo panel. The experiment's dataset alpha has registered models: choose "
                                  "it in the Dataset select."]
    assert panel.switch_dict["performance"]["latest_result"] is None
    with pytest.raises(ValueError, match="no result to register"):
        panel.register_test()


def test_a_panel_without_a_model_opens_and_says_so(experiment):
    other = Experiment("F")
    other.data_load("beta")
    panel = ModelTestPanel(other)
    panel.show_panel()
    assert panel.target_model is None and panel.ts is None
    # Experiment F has no other data set to name.
    assert alert_texts(panel) == ["There is no model registered on dataset beta: train and register one in the "
                                  "model zoo panel"]


def test_a_first_model_that_fails_to_load_is_reported_in_the_open_panel(experiment, monkeypatch):
    def broken(self, name, version=None):
        raise ValueError("Cannot find registered model " + name + ".")

    monkeypatch.setattr(LocalModelZoo, "load_registered_model", broken)
    panel = ModelTestPanel(experiment)
    panel.show_panel()
    assert panel.target_model is None and panel.ts is None
    assert alert_texts(panel) == ["Model credit-lr cannot be loaded: Cannot find registered model credit-lr."]
    monkeypatch.undo()
    choose(panel.target_model_select, "ridge")
    assert alert_texts(panel) == [] and panel.switch_dict["performance"]["latest_result"].model == "ridge"


@pytest.mark.parametrize("failing", ["read_registered_data"])
def test_a_data_set_that_fails_to_load_changes_nothing(panel, monkeypatch, failing):
    panel.raise_errors = False
    before = (panel.ds, panel.target_model, panel.ts, panel.model_list, dict(panel.related_models),
              panel.param_dict["performance"]["metric"]["info"], panel.target_model_select.items)
    shown = list(panel_content(panel))

    def broken(*args, **kwargs):
        raise ValueError("Cannot find registered model logit.")

    monkeypatch.setattr(panel, failing, broken)
    choose(panel.dataset_select, "gamma")
    after = (panel.ds, panel.target_model, panel.ts, panel.model_list, dict(panel.related_models),
             panel.param_dict["performance"]["metric"]["info"], panel.target_model_select.items)
    assert after == before and panel.dataset_select.v_model == "alpha"
    assert panel.target_model_select.v_model == "credit-lr"
    assert alert_texts(panel) == ["Cannot find registered model logit."] and panel_content(panel)[1:] == shown


def test_a_data_set_whose_first_model_fails_to_load_is_taken_with_the_model_named(panel, monkeypatch):
    panel.raise_errors = False
    load = panel.load_related_model

    def broken(name, version=None):
        if name == "logit":
            raise ValueError("Cannot find registered model logit.")
        return load(name, version)

    monkeypatch.setattr(panel, "load_related_model", broken)
    choose(panel.dataset_select, "gamma")
    # As the panel opens on gamma: its models offered, the one that failed named, nothing of alpha left.
    assert panel.ds.name == "gamma" and panel.dataset_select.v_model == "gamma"
    assert panel.model_list == ["logit"] and panel.target_model_select.items == ["logit"]
    assert panel.target_model_select.v_model == "logit" and (panel.target_model, panel.ts) == (None, None)
    assert panel.param_dict["performance"]["metric"]["info"] is CLASSIFICATION_METRICS
    assert panel.param_dict["performance"]["residual_feature"]["info"] == ["y", "x1", "x2"]
    assert alert_texts(panel) == ["Model logit cannot be loaded: Cannot find registered model logit."]
    assert all(panel.switch_dict[key]["latest_result"] is None for key in TABS)
    with pytest.raises(ValueError, match="no result to register"):
        panel.register_test()
    monkeypatch.undo()
    choose(panel.target_model_select, "logit")
    result = panel.switch_dict["performance"]["latest_result"]
    assert alert_texts(panel) == [] and (result.data, result.model) == ("gamma", "logit")


def test_a_model_that_fails_to_load_changes_nothing(panel, monkeypatch):
    panel.raise_errors = False
    model, suite = panel.target_model, panel.ts

    def broken(name, version):
        raise ValueError("Cannot find registered model " + name + ".")

    monkeypatch.setattr(panel, "load_related_model", broken)
    choose(panel.target_model_select, "ridge")
    assert (panel.target_model, panel.ts) == (model, suite) and panel.target_model_select.v_model == "credit-lr"
    assert alert_texts(panel) == ["Cannot find registered model ridge."]


# -- failing updates --------------------------------------------------------------------------------


def test_a_failing_residual_analysis_shows_its_own_error_and_leaves_nothing_to_register(panel):
    panel.raise_errors = False
    assert drawn_charts(panel.performance_output)
    panel.param_dict["performance"]["residual_feature"]["output"] = "unknown"
    choose(panel.data_select, "train")
    # The analysis's own complaint, not the interpreter's about an unassigned result.
    [alert] = alert_texts(panel)
    assert alert.startswith("Invalid argument for features") and "'unknown'" in alert
    assert panel.switch_dict["performance"]["latest_result"] is None
    assert drawn_charts(panel.performance_output) == [] and panel.performance_table.desserts == []


@pytest.mark.parametrize("tab", ["reliability", "robustness", "resilience"])
def test_a_failing_shift_leaves_no_click_state_and_no_result(panel, monkeypatch, tab):
    open_tab(panel, tab)
    assert getattr(panel, tab + "_event_id") is not None
    panel.raise_errors = False

    def broken(self, **kwargs):
        raise ValueError("The drift test failed")

    monkeypatch.setattr(model_test_module.DistributionShift, "distribution_shift", broken)
    choose(panel.data_select, "train")
    assert alert_texts(panel) == ["The drift test failed"]
    assert panel.switch_dict[tab]["latest_result"] is None
    assert getattr(panel, tab + "_event_id") is None and getattr(panel, tab + "_dist_shift") is None
    assert all(drawn_charts(area) == [] for area in panel._shift_outputs(tab))


def test_a_shift_tab_leaves_numpy_error_handling_as_it_was(panel):
    before = np.geterr()
    for tab in ("reliability", "robustness", "resilience"):
        open_tab(panel, tab)
    assert np.geterr() == before


@pytest.mark.parametrize("tab, key, value, message", [
    ("reliability", "alpha", "ninety", "Expected Coverage must be a number"),
    ("robustness", "noise_levels", "lots", "Noise Level must be a number"),
])
def test_a_setting_that_spells_no_number_is_reported(panel, tab, key, value, message):
    panel.raise_errors = False
    open_tab(panel, tab)
    panel.param_dict[tab][key]["output"] = value
    choose(panel.data_select, "train")
    assert alert_texts(panel) == [message + ", got %r." % value]


def setting_widget(panel, key):
    """The setting widget ``key`` of the shown tab."""
    row = panel.whole_panel.children[0].children[panel.param_loc]
    return dict(zip(panel.param_dict[panel.current_tab], row.children))[key]


@pytest.mark.parametrize("tab, key, typed, message, good", [
    ("reliability", "alpha", "1.5", "Expected Coverage must be a number greater than 0 and less than 1; got 1.5.",
     "0.8"),
    ("reliability", "alpha", "1", "Expected Coverage must be a number greater than 0 and less than 1; got 1.", "0.8"),
    ("reliability", "alpha", "0", "Expected Coverage must be a number greater than 0 and less than 1; got 0.", "0.8"),
    ("reliability", "alpha", "abc", "Expected Coverage must be a number greater than 0 and less than 1; got 'abc'.",
     "0.8"),
    ("reliability", "threshold", "", "Worst Ratio must be a number of at least 0; got an empty field.", "0.2"),
    ("robustness", "threshold", "1.5", "Worst Ratio must be a number from 0 to 1; got 1.5.", "0.2"),
    ("robustness", "noise_levels", "-0.1", "Noise Level must be a number of at least 0; got -0.1.", "0.2"),
    ("robustness", "random_state", "2.5", "Random State must be a whole number from 0 to 4294967295; got 2.5.", "3"),
])
def test_a_refused_setting_is_named_and_leaves_nothing_shown_or_registrable(panel, tab, key, typed, message, good):
    panel.raise_errors = False
    open_tab(panel, tab)
    change_setting(setting_widget(panel, key), typed)
    assert alert_texts(panel) == [message] and len(panel_content(panel)) == 1
    assert panel.switch_dict[tab]["latest_result"] is None
    with pytest.raises(ValueError, match="no result to register"):
        panel.register_test()
    change_setting(setting_widget(panel, key), good)
    assert alert_texts(panel) == [] and panel_content(panel) == panel.switch_dict[tab]["output_area"]
    assert panel.switch_dict[tab]["latest_result"] is not None


# -- launcher -----------------------------------------------------------------------------------------


def test_the_experiment_launcher_opens_the_panel(experiment):
    tree = experiment.model_test()
    navigation = tree.children[0]
    assert navigation.children[0].children == ["Model Test"]
    assert [select.label for select in navigation.children[1].children] == ["Dataset", "Data", "Select Model"]
    assert navigation.children[1].children[0].disabled  # a single-data-set experiment
