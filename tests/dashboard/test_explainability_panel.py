"""The explainability panel, driven by its handlers on registered models of a small credit data set."""

from __future__ import annotations

import gc
import weakref

import ipyvuetify as v
import pytest
from tests.dashboard.dashboard_helpers import choose, drawn_charts, fail_loading
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import ExplainabilityPanel, component
from kavrin.dashboard.panels.base import registered_model_name
from kavrin.dashboard.panels.explainability import INHERENT, POST_HOC, default_settings
from kavrin.dashboard.utils.explainability import Explainability
from vizorane.render.local_server.channel import ClickChannel
from vizorane.render.local_server.utils import handle_click


@pytest.fixture
def experiment(model_store):
    return Experiment("E")


@pytest.fixture
def panel(experiment):
    built = ExplainabilityPanel(experiment)
    built.raise_errors = True
    built.show_panel()
    return built


def content(panel):
    return panel.whole_panel.children[1].children[0].children


def setting(panel, key):
    """The setting widget ``key`` of the shown tab."""
    row = panel.whole_panel.children[0].children[panel.param_loc]
    return dict(zip(panel.param_dict[panel.current_tab], row.children))[key]


def change(widget, value):
    if isinstance(widget, component.PanelNumberField):
        browser_event(widget, "change_func", value)
    else:
        widget.v_model = value
        widget.fire_event("change", value)


def bar_values(options):
    return [bar["value"] for bar in options["series"][0]["data"]]


def register(panel):
    """Confirm the register dialog; returns what its status shows."""
    dialog = panel.whole_panel.children[0].children[-1].children[0].children[0]
    dialog.confirm.fire_event("click", {})
    return dialog.status.children[0].children[0]


# -- construction and frame ---------------------------------------------------------------------------


def test_construction_builds_settings_tabs_and_the_adapter_of_the_first_model(experiment):
    panel = ExplainabilityPanel(experiment)
    expected = default_settings()
    assert {tab: {key: {name: value for name, value in entry.items() if name != "output"}
                  for key, entry in settings.items()} for tab, settings in panel.param_dict.items()} == expected
    assert panel.param_dict["local"]["sample_idx"]["default"] == "0"
    assert panel.param_dict["local"]["sample_idx"]["output"] == 0
    assert panel.param_dict["global"]["method"] is not panel.param_dict["local"]["method"]
    assert [(key, tab["display_name"], tab["output_area"], tab["latest_result"])
            for key, tab in panel.switch_dict.items()] == [("global", "Global", [], None), ("local", "Local", [], None)]
    assert panel.model_list == ["moe", "tree", "xgb"] and panel.model.name == "moe"
    assert panel.explainability_obj.model_name == "KvMoEClassifier"
    assert panel.explainability_obj.ts.get_model() is panel.model and panel.event_id is None


def test_given_settings_are_kept_as_they_are(experiment):
    given = {"global": {"method": {"default": POST_HOC, "type": str, "info": [POST_HOC], "label": "Method"}}}
    assert ExplainabilityPanel(experiment, param_dict=given).param_dict is given and "output" not in given["global"]
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        ExplainabilityPanel(experiment, param_dict=[])


def test_the_frame_shows_the_global_tab_of_the_first_model(panel):
    navigation = panel.whole_panel.children[0]
    assert navigation.children[0].children == ["Model Explainability"]
    assert navigation.children[1].children == [panel.dataset_select, panel.data_select, panel.model_select]
    assert isinstance(navigation.children[-2].children[0], ClickChannel)
    assert content(panel) == [panel.global_output_widgets]
    assert len(panel.global_output_widgets.children) == 2 and len(drawn_charts(panel.global_out)) == 1
    assert panel.switch_dict["global"]["latest_result"].model == "moe"


# -- global tab -----------------------------------------------------------------------------------------


def test_the_global_tab_shows_what_the_interpretation_computed(panel):
    choose(panel.model_select, "xgb")
    result = panel.switch_dict["global"]["latest_result"]
    own = panel.ts.interpret_fi().options
    feature = own["series"][0]["x_value"][-1]
    assert (result.key, result.data, result.model, result.inputs) == \
        ("explain_global", "credit", "xgb", {"dataset": "test", "feature": feature})
    importance, effect = result.options["result1"], result.options["result2"]
    assert bar_values(importance) == bar_values(own) and importance["event"]["event_id"] == panel.event_id
    # Stored, it stands for itself: no bar highlighted, none coloured.
    assert not any(bar["selected"] or "color" in bar["itemStyle"] for bar in importance["series"][0]["data"])
    assert effect["chart_id"] is None and effect["link_id"] is None
    assert effect["series"] == panel.ts.interpret_effects(features=feature).options["series"]
    assert [len(drawn_charts(panel.global_out)), len(drawn_charts(panel.global_out2))] == [1, 1]


@pytest.mark.parametrize("method", [INHERENT, POST_HOC])
def test_registration_takes_the_feature_last_clicked(panel, experiment, method):
    choose(panel.model_select, "xgb")
    change(setting(panel, "method"), method)
    shown = panel.switch_dict["global"]["latest_result"]
    other = [name for name in panel.ds.feature_names if name != shown.inputs["feature"]][0]
    handle_click(panel.event_id, {"selected": other})
    assert register(panel) == "Result registered"
    result = panel.switch_dict["global"]["latest_result"]
    assert result.inputs["feature"] == other and result.options["result1"] is shown.options["result1"]
    effect = result.options["result2"]
    if method == INHERENT:
        assert effect["series"] == panel.ts.interpret_effects(features=other).options["series"]
    else:
        assert effect["series"] == panel.ts.explain_pdp(features=other).options["series"]
        assert effect["chart_id"] is None
    assert effect["link_id"] is None
    tags = experiment.list_testsuite()["Tags"].iloc[0]
    assert tags["model"] == "xgb" and ("'feature': '%s'" % other) in tags["inputs"]


def test_a_mixture_of_experts_is_explained_and_registered_expert_by_expert(panel):
    assert [panel.param_dict[tab]["model_idx"]["info"] for tab in ("global", "local")] == [["0", "1", "2"]] * 2
    change(setting(panel, "model_idx"), "2")
    shown = panel.switch_dict["global"]["latest_result"]
    suite = panel.explainability_obj.ts
    assert bar_values(shown.options["result1"]) == bar_values(suite.interpret_fi().options["2"])
    feature = panel.ds.feature_names[0]
    handle_click(panel.event_id, {"selected": feature})
    panel.register_test()
    effects = suite.interpret_effects(features=feature).options
    registered = panel.switch_dict["global"]["latest_result"].options["result2"]
    assert effects["2"]["series"] != effects["0"]["series"]
    assert registered["series"] == effects["2"]["series"]


def test_changing_the_model_takes_the_expert_choice_away(panel):
    choose(panel.model_select, "xgb")
    assert "model_idx" not in panel.param_dict["global"] and "model_idx" not in panel.param_dict["local"]
    assert panel.explainability_obj.model_name == "KvXGBClassifier"


def test_a_tree_view_leaves_no_click_of_an_earlier_chart_to_register(panel):
    choose(panel.model_select, "tree")
    change(setting(panel, "method"), POST_HOC)
    handle_click(panel.event_id, {"selected": "x2"})
    change(setting(panel, "method"), INHERENT)
    assert panel.event_id is None and [w.lg for w in panel.global_output_widgets.children] == [12]
    panel.register_test()
    result = panel.switch_dict["global"]["latest_result"]
    assert result.inputs == {"dataset": "test"} and result.options["result2"] is None
    assert result.options["result1"]["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height()}


def test_a_failed_first_update_leaves_nothing_to_register(panel, monkeypatch):
    panel.raise_errors = False

    def failing(self, **arguments):
        raise RuntimeError("the effect of x1 failed")

    monkeypatch.setattr(Explainability, "interpret_global_effect", failing)
    choose(panel.model_select, "xgb")
    assert content(panel)[0].children == ["the effect of x1 failed"]
    assert panel.switch_dict["global"]["latest_result"] is None and panel.event_id is None
    assert panel.global_output_widgets.children == []
    assert "no result to register" in register(panel)


def test_an_interpretation_that_fails_is_shown_in_the_tab(panel, monkeypatch):
    def failing(self, **arguments):
        raise ValueError("this model cannot be interpreted")

    monkeypatch.setattr(Explainability, "interpret_global_fi", failing)
    choose(panel.model_select, "xgb")
    (column,) = panel.global_output_widgets.children
    assert isinstance(column, v.Col) and column.children[0].children == ["this model cannot be interpreted"]
    assert panel.switch_dict["global"]["latest_result"] is None


# -- local tab ------------------------------------------------------------------------------------------


def test_the_local_tab_explains_the_chosen_sample(panel):
    choose(panel.model_select, "xgb")
    panel.selected_item.fire_event("change", 1)
    change(setting(panel, "sample_idx"), "7")
    result = panel.switch_dict["local"]["latest_result"]
    assert (result.key, result.inputs) == ("explain_local", {"dataset": "test", "sample_idx": 7})
    own = panel.ts.interpret_local_fi(sample_index=7).options
    assert result.options["result1"]["title"]["text"] == own["title"]["text"] + " (FI)"
    assert result.options["result2"]["title"]["text"].endswith(" (EI)")
    change(setting(panel, "method"), POST_HOC)
    titles = [panel.switch_dict["local"]["latest_result"].options[key]["title"]["text"] for key in ("result1", "result2")]
    assert titles == ["LIME", "SHAP"]


def alert_texts(panel):
    return [child.children[0] for child in content(panel) if isinstance(child, v.Alert)]


def shown_cards(panel):
    """The cards the content area shows below its alert."""
    return [card for child in content(panel) if not isinstance(child, v.Alert) for card in child.children]


@pytest.mark.parametrize("method, typed, message", [
    (INHERENT, "-1", "Sample Index must be a whole number of at least 0; got -1."),
    (INHERENT, "-3000", "Sample Index must be a whole number of at least 0; got -3000."),
    (INHERENT, "120", "Sample Index must be a whole number from 0 to 119 (partition test has 120 rows); got 120."),
    (POST_HOC, "5000", "Sample Index must be a whole number from 0 to 119 (partition test has 120 rows); got 5000."),
    (INHERENT, "abc", "Sample Index must be a whole number of at least 0; got 'abc'."),
    (INHERENT, "", "Sample Index must be a whole number of at least 0; got an empty field."),
    (POST_HOC, "2.5", "Sample Index must be a whole number of at least 0; got 2.5."),
])
def test_a_sample_index_outside_the_partition_is_refused_naming_it(panel, method, typed, message):
    panel.raise_errors = False
    choose(panel.model_select, "xgb")
    panel.selected_item.fire_event("change", 1)
    change(setting(panel, "method"), method)
    assert panel.switch_dict["local"]["latest_result"] is not None
    change(setting(panel, "sample_idx"), typed)
    assert alert_texts(panel) == [message]
    assert panel.switch_dict["local"]["latest_result"] is None and shown_cards(panel) == []
    assert register(panel) == "There is no result to register on this tab yet."
    change(setting(panel, "sample_idx"), "119")
    assert alert_texts(panel) == [] and panel.switch_dict["local"]["latest_result"].inputs["sample_idx"] == 119
    assert len(shown_cards(panel)) == 2


def test_a_partition_too_small_for_the_sample_index_names_it_until_another_is_chosen(panel):
    panel.raise_errors = False
    choose(panel.model_select, "xgb")
    panel.selected_item.fire_event("change", 1)
    choose(panel.data_select, "train")
    change(setting(panel, "sample_idx"), "200")
    assert panel.switch_dict["local"]["latest_result"].inputs == {"dataset": "train", "sample_idx": 200}
    choose(panel.data_select, "test")
    assert alert_texts(panel) == [
        "Sample Index must be a whole number from 0 to 119 (partition test has 120 rows); got 200."]
    assert panel.switch_dict["local"]["latest_result"] is None and shown_cards(panel) == []
    choose(panel.data_select, "train")
    assert alert_texts(panel) == [] and panel.switch_dict["local"]["latest_result"].inputs["sample_idx"] == 200
    assert len(shown_cards(panel)) == 2


def test_a_decision_tree_explains_a_sample_in_one_wide_card(panel):
    choose(panel.model_select, "tree")
    panel.selected_item.fire_event("change", 1)
    result = panel.switch_dict["local"]["latest_result"]
    assert [w.lg for w in panel.local_output_widgets.children] == [12] and result.options["result2"] is None


# -- selection ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("failure", ["loading", "loading check"])
def test_a_model_that_fails_to_load_leaves_the_panel_as_it_was(panel, monkeypatch, failure):
    panel.raise_errors = False
    before = (panel.model, panel.explainability_obj, panel.switch_dict["global"]["latest_result"])
    message = fail_loading(panel, monkeypatch, failure, "xgb")
    choose(panel.model_select, "xgb")
    assert content(panel)[0].children == [message]
    assert (panel.model, panel.explainability_obj, panel.switch_dict["global"]["latest_result"]) == before
    assert panel.model.name == "moe" and "model_idx" in panel.param_dict["global"]
    assert panel.model_select.v_model == "moe"


def test_a_new_partition_recomputes_with_a_new_suite_and_releases_the_old_one(panel):
    choose(panel.model_select, "xgb")
    old_suite = weakref.ref(panel.explainability_obj.ts)
    old_event = panel.event_id
    choose(panel.data_select, "train")
    assert panel.switch_dict["global"]["latest_result"].inputs["dataset"] == "train"
    assert handle_click(old_event, {"selected": "x1"}) is None
    gc.collect()
    assert old_suite() is None


def test_another_data_set_brings_its_own_models(panel):
    choose(panel.dataset_select, "housing")
    assert panel.ds.name == "housing" and panel.model_select.items == ["xgb-reg"]
    assert panel.model.name == "xgb-reg" and panel.switch_dict["global"]["latest_result"].data == "housing"


def test_a_data_set_whose_model_fails_is_taken_with_the_model_named(panel, monkeypatch):
    panel.raise_errors = False
    old_suite = weakref.ref(panel.explainability_obj.ts)
    message = fail_loading(panel, monkeypatch, "loading", "xgb-reg")
    choose(panel.dataset_select, "housing")
    # As the panel opens on housing: its model offered and named, nothing of credit or moe left.
    assert panel.ds.name == "housing" and panel.dataset_select.v_model == "housing"
    assert panel.model_select.items == ["xgb-reg"] and panel.model_select.v_model == "xgb-reg"
    assert panel.model is None and panel.explainability_obj.ts.get_dataset() is panel.ds
    assert "model_idx" not in panel.param_dict["global"]
    assert content(panel)[0].children == ["Model xgb-reg cannot be loaded: " + message]
    (column,) = panel.global_output_widgets.children
    assert column.children[0].children == ["No model to explain: choose a model registered on data set housing."]
    assert panel.switch_dict["global"]["latest_result"] is None
    gc.collect()
    assert old_suite() is None
    monkeypatch.undo()
    choose(panel.model_select, "xgb-reg")
    result = panel.switch_dict["global"]["latest_result"]
    assert content(panel)[0] is panel.global_output_widgets and (result.data, result.model) == ("housing", "xgb-reg")


def test_the_experiment_opens_the_panel(experiment):
    tree = experiment.test_explainability()
    assert tree.children[0].children[0].children == ["Model Explainability"]


@pytest.mark.parametrize("loaded, registered", [("a-b-3", "a-b"), ("xgb-12", "xgb")])
def test_a_loaded_model_takes_back_its_registered_name(loaded, registered):
    assert registered_model_name(loaded) == registered


def test_a_model_that_is_not_offered_is_named(panel):
    panel.raise_errors = False
    panel.model_select.fire_event("change", "typed-in")
    assert content(panel)[0].children == ["Model typed-in is not registered on data set credit."]
    assert panel.model.name == "moe"


def test_a_first_model_that_cannot_be_loaded_is_reported_when_shown(experiment, monkeypatch):
    from kavrin.models.zoo import LocalModelZoo

    def broken(self, name, version=None):
        raise ValueError("the pickle of " + name + " is damaged")

    monkeypatch.setattr(LocalModelZoo, "load_registered_model", broken)
    panel = ExplainabilityPanel(experiment)
    panel.show_panel()
    assert content(panel)[0].children == ["Model moe cannot be loaded: the pickle of moe is damaged"]
    (column,) = panel.global_output_widgets.children
    assert column.children[0].children == ["No model to explain: choose a model registered on data set credit."]
    # Once it loads, the failure at opening no longer refuses it.
    monkeypatch.undo()
    choose(panel.model_select, "xgb")
    choose(panel.model_select, "moe")
    assert panel.model.name == "moe" and content(panel)[0] is panel.global_output_widgets


@pytest.mark.parametrize("panel_class", ["ExplainabilityPanel", "FairnessPanel"])
def test_an_experiment_without_data_opens_its_panels_with_the_reason(model_store, panel_class):
    from kavrin.dashboard import panels

    panel = getattr(panels, panel_class)(Experiment("Empty"), data_select_disable=True)
    panel.show_panel()
    assert "has no dataset" in content(panel)[0].children[0]
