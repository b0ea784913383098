"""The panel base, through a small panel built on it the way the dashboard's panels are."""

from __future__ import annotations

import gc
import weakref

import ipyvuetify as v
import ipywidgets
import pytest
from tests.dashboard.dashboard_helpers import choose, small_dataset, trained_zoo
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import CREATION_TAGS, Experiment
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels.base import BasePanel, convert_setting
from kavrin.utils.registry import OWNER_TAG
from kavrin.utils.results import ValidationResult


class ColumnPanel(BasePanel):
    """Two tabs over the chosen partition: one column's summary, and the row count.

    The pattern of every panel: settings in ``param_dict``, tabs in ``switch_dict`` whose
    builder lays the tab out once and computes, an update that keeps its result only when it
    succeeded, and handlers registered on the base's widgets (which guard them).
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        names = self.experiment.get_dataset_info()["all_feature_names"]
        if param_dict is None:
            self.param_dict = {
                "column": {
                    "feature": {"default": names[0], "type": str, "info": names, "label": "Feature"},
                    "digits": {"default": "3", "type": int, "info": {"min": 0, "max": 8, "step": 1},
                               "label": "Digits"},
                },
                "rows": {
                    "sample": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling",
                               "control": {"share": ["Random"]}},
                    "share": {"default": "0.5", "type": float, "info": {"min": 0, "max": 1, "step": 0.1},
                              "label": "Share"},
                    "secret": {"default": "1", "type": int, "info": ["1", "2"], "label": "Hidden", "hide": True},
                },
                "empty": {},
            }
        self.switch_dict = {
            "column": {"panel_func": self._column_panel, "update_func": self._update_column, "icon": "mdi-table",
                       "display_name": "Column", "output_area": [], "latest_result": None},
            "rows": {"panel_func": self._rows_panel, "update_func": self._update_rows, "icon": "mdi-counter",
                     "display_name": "Rows", "output_area": [], "latest_result": None},
            "empty": {"panel_func": self._empty_panel, "update_func": None, "display_name": "Notes",
                      "output_area": [], "latest_result": None},
        }
        self.sort_out_param()
        self.column_out = ipywidgets.Output()
        self.rows_out = ipywidgets.Output()
        self.computed = []
        self.fail_next_update = False

    def _column_panel(self):
        tab = self.switch_dict["column"]
        if tab["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.column_out, lg=12, padding_x=True)])
        self._update_column()
        tab["output_area"] = [row]

    def _rows_panel(self):
        tab = self.switch_dict["rows"]
        if tab["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.rows_out), self.display_card(v.Html(tag="div"))])
        self._update_rows()
        tab["output_area"] = [row]

    def _empty_panel(self):
        if not self.switch_dict["empty"]["output_area"]:
            self.switch_dict["empty"]["output_area"] = [v.TextField(label="Notes", v_model="")]

    def _update_column(self):
        tab = self.switch_dict["column"]
        tab["latest_result"] = None  # a failed update leaves no result to register
        settings = self.param_dict["column"]
        partition = self.data_select.v_model
        self.computed.append(("column", self.ds.name, partition, settings["feature"]["output"]))
        if self.fail_next_update:
            self.fail_next_update = False
            raise ValueError("the summary failed")
        values = self.ds.get_frame(partition)[settings["feature"]["output"]]
        mean = round(float(values.mean()), settings["digits"]["output"])
        # Replaces what the area showed (append_display_data would make a global IPython shell).
        self.column_out.outputs = ({"output_type": "display_data", "metadata": {},
                                    "data": {"text/plain": "mean %s" % mean}},)
        tab["latest_result"] = ValidationResult(
            key="data_column_mean", data=self.ds.name, inputs={"dataset": partition,
                                                               "feature": settings["feature"]["output"]},
            value={"mean": mean})

    def _update_rows(self):
        self.computed.append(("rows", self.ds.name, self.data_select.v_model, self.param_dict["rows"]["share"]["output"]))
        self.switch_dict["rows"]["latest_result"] = None

    def show_panel(self):
        register = component.register_btn_popup(experiment=self.experiment.name,
                                                register_func=self.register_test_general)
        navigation = self.navigator(title="Columns", tab_area=True, select_list=[self.dataset_select, self.data_select],
                                    custom_widgets=[component.custom_widgets_container([register])])
        self.panel_template(navigation)
        self.initialize_panel()

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is not None:
                self.load_experiment_data(name=name)
            self.data_select.items = self.ds.get_data_list()
            self.data_select.v_model = "test"
            self.initialize_panel()

        def connect_data(widget, event, data):
            self.initialize_panel()

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel


@pytest.fixture
def experiment(demo_store):
    experiment = Experiment("E")
    experiment.data_load(small_dataset("alpha", rows=40))
    small_dataset("beta", rows=20).register()
    return experiment


@pytest.fixture
def panel(experiment):
    built = ColumnPanel(experiment)
    built.raise_errors = True
    built.show_panel()
    return built


def content(panel):
    return panel.whole_panel.children[1].children[0].children


def settings_row(panel):
    return panel.whole_panel.children[0].children[panel.param_loc]


def change(widget, value):
    """A value change as the browser reports it, through the widget's registered handler."""
    if isinstance(widget, component.PanelNumberField):
        browser_event(widget, "change_func", value)
    else:
        widget.fire_event("change", value)


# -- frame and tabs --------------------------------------------------------------------------------


def test_the_frame_keeps_its_pinned_positions(panel):
    navigation = panel.whole_panel.children[0]
    assert navigation.children[0].children == ["Columns"]
    assert navigation.children[1].children == [panel.dataset_select, panel.data_select]
    assert navigation.children[2].children == [panel.selected_item]
    custom = navigation.children[-1].children[0]
    assert isinstance(custom.children[0], v.Dialog)
    assert [type(w) for w in settings_row(panel).children] == [component.PanelSelect, component.PanelNumberField]
    assert all(hasattr(w, "show") and hasattr(w, "hide") for w in settings_row(panel).children)
    assert content(panel) == panel.switch_dict["column"]["output_area"]
    titles = [item.children[-1].children[0].children[0] for item in panel.selected_item.children]
    assert titles == ["Column", "Rows", "Notes"]
    assert panel.selected_item.children[2].children[0].__class__ is v.ListItemContent  # no icon, no icon slot


def test_opening_computes_the_first_tab_once(panel):
    assert panel.computed == [("column", "alpha", "test", "x1")]
    assert panel.current_tab == "column" and panel.switch_dict["column"]["latest_result"] is not None


def test_a_change_recomputes_the_shown_tab_now_and_the_others_when_opened(panel):
    panel.selected_item.fire_event("change", 1)
    panel.selected_item.fire_event("change", 0)
    assert [entry[0] for entry in panel.computed] == ["column", "rows"]

    choose(panel.data_select, "train")
    assert panel.computed[-1] == ("column", "alpha", "train", "x1")
    computed = len(panel.computed)
    panel.selected_item.fire_event("change", 1)
    panel.selected_item.fire_event("change", 1)
    panel.selected_item.fire_event("change", 0)
    assert panel.computed[computed:] == [("rows", "alpha", "train", 0.5)]


def test_a_tab_nobody_opens_is_never_computed(panel):
    for _ in range(3):
        panel.data_select.fire_event("change", "test")
    assert {entry[0] for entry in panel.computed} == {"column"}


def test_the_first_tab_stands_for_an_empty_change(panel):
    panel.selected_item.fire_event("change", 2)
    assert panel.current_tab == "empty"
    panel.switch_tab_general({})
    assert panel.current_tab == "column" and panel.selected_item.v_model == 0


def test_a_tab_without_update_keeps_what_a_person_entered(panel):
    panel.selected_item.fire_event("change", 2)
    notes = panel.switch_dict["empty"]["output_area"][0]
    notes.v_model = "keep me"
    panel.initialize_panel()
    assert panel.switch_dict["empty"]["output_area"] == [notes] and notes.v_model == "keep me"
    assert content(panel) == [notes]


def test_initialize_panel_can_show_another_tab(panel):
    panel.initialize_panel(initial_tab_idx=1)
    assert panel.current_tab == "rows" and content(panel) == panel.switch_dict["rows"]["output_area"]


# -- settings ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("value, type_, expected", [
    ("None", str, None), (None, int, None), ("5", int, 5), ("5.0", int, 5), ("0.25", float, 0.25), ("x", str, "x"),
    (["a", "b"], list, ["a", "b"]), ("a", list, ["a"]), (3, None, 3),
])
def test_setting_values_are_converted_to_their_type(value, type_, expected):
    assert convert_setting(value, type_) == expected


def test_a_fractional_number_is_no_whole_number():
    with pytest.raises(ValueError, match="whole number"):
        convert_setting("2.5", int)


def test_outputs_hold_the_defaults_converted(panel):
    column, rows = panel.param_dict["column"], panel.param_dict["rows"]
    assert column["feature"]["output"] == "x1" and column["digits"]["output"] == 3
    assert rows["share"]["output"] == 0.5 and rows["secret"]["output"] == 1


def test_changing_a_setting_converts_it_and_recomputes_the_shown_tab(panel):
    feature, digits = settings_row(panel).children
    change(feature, "x2")
    change(digits, "1")
    assert panel.param_dict["column"]["feature"]["output"] == "x2"
    assert panel.param_dict["column"]["digits"]["output"] == 1
    assert panel.computed[-2:] == [("column", "alpha", "test", "x2")] * 2


@pytest.mark.parametrize("tab, position, typed, message", [
    (0, 1, "two", "Digits must be a whole number from 0 to 8; got 'two'."),
    (0, 1, "", "Digits must be a whole number from 0 to 8; got an empty field."),
    (0, 1, "-1", "Digits must be a whole number from 0 to 8; got -1."),
    (0, 1, "2.5", "Digits must be a whole number from 0 to 8; got 2.5."),
    (1, 1, "abc", "Share must be a number of at least 0; got 'abc'."),
    (1, 1, "-0.5", "Share must be a number of at least 0; got -0.5."),
])
def test_a_refused_setting_is_named_and_leaves_nothing_computed_before_it(panel, tab, position, typed, message):
    panel.raise_errors = False
    key = list(panel.switch_dict)[tab]
    panel.selected_item.fire_event("change", tab)
    field = settings_row(panel).children[position]
    setting = panel.param_dict[key][list(panel.param_dict[key])[position]]
    before, output = len(panel.computed), setting["output"]
    change(field, typed)
    assert [alert.children[0] for alert in content(panel)] == [message]
    assert panel.switch_dict[key]["latest_result"] is None and len(panel.computed) == before
    assert setting["output"] == output
    # A value it takes computes the tab again, and the alert goes.
    change(field, "1")
    assert content(panel) == panel.switch_dict[key]["output_area"] and len(panel.computed) == before + 1
    assert setting["output"] == 1


def test_a_tab_shown_with_a_refused_setting_opens_emptied_and_names_it(panel):
    panel.raise_errors = False
    digits = settings_row(panel).children[1]
    change(digits, "-3")
    panel.selected_item.fire_event("change", 1)
    computed = len(panel.computed)
    panel.selected_item.fire_event("change", 0)
    assert panel.current_tab == "column" and panel.selected_item.v_model == 0
    assert settings_row(panel).children[1] is digits and len(panel.computed) == computed
    assert [alert.children[0] for alert in content(panel)] == ["Digits must be a whole number from 0 to 8; got -3."]
    change(digits, "2")
    assert panel.computed[-1] == ("column", "alpha", "test", "x1") and panel.switch_dict["column"]["latest_result"]
    assert content(panel) == panel.switch_dict["column"]["output_area"]


def test_a_hidden_setting_is_not_held_against_its_tab(panel):
    panel.raise_errors = False
    panel.selected_item.fire_event("change", 1)
    sample, share, _ = settings_row(panel).children
    change(share, "abc")
    change(sample, "None")
    assert content(panel) == panel.switch_dict["rows"]["output_area"]
    assert panel.param_dict["rows"]["share"]["output"] == 0.5


def test_controls_hide_and_disable_follow_the_settings(panel):
    panel.param_dict["rows"]["share"]["disabled"] = True
    panel.selected_item.fire_event("change", 1)
    sample, share, secret = settings_row(panel).children
    assert " d-none" not in share.class_ and " d-none" in secret.class_ and share.disabled
    change(sample, "None")
    assert panel.param_dict["rows"]["sample"]["output"] is None
    assert " d-none" in share.class_
    change(sample, "Random")
    assert " d-none" not in share.class_


def test_sorting_keeps_a_chosen_value_while_it_is_still_offered(panel):
    feature = settings_row(panel).children[0]
    change(feature, "x2")
    panel.sort_out_param()
    assert panel.param_dict["column"]["feature"]["output"] == "x2"
    panel.param_dict["column"]["feature"]["info"] = ["x1"]
    panel.sort_out_param()
    assert panel.param_dict["column"]["feature"]["output"] == "x1"


def test_refreshing_rebuilds_the_widgets_from_the_defaults(panel):
    old = settings_row(panel).children[0]
    watch = weakref.ref(old)
    change(old, "x2")
    panel.param_dict["column"]["feature"].update(default="y", info=["y", "x1"])
    panel.refresh_setting_widgets("column")
    new = settings_row(panel).children[0]
    assert new is not old and new.v_model == "y" and new.items == ["y", "x1"]
    assert panel.param_dict["column"]["feature"]["output"] == "y"
    del old
    gc.collect()
    assert watch() is None or watch().comm is None


def test_render_param_gives_a_descriptor_its_output(panel):
    assert panel.render_param("None", int) is None and panel.render_param(100, int) == 100
    assert panel.render_param([], list) == []


def test_settings_of_an_unknown_type_are_refused(experiment):
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type"):
        ColumnPanel(experiment, param_dict=[])


# -- data selection -----------------------------------------------------------------------------------


def test_the_experiment_dataset_comes_first_and_is_the_panel_own_copy(panel, experiment):
    assert panel.dataset_list == ["alpha", "beta"]  # split data sets only: not the demonstration data
    assert panel.dataset_select.v_model == "alpha" and not panel.dataset_select.disabled
    assert panel.ds.name == "alpha" and panel.ds is not experiment.ds
    panel.ds.set_feature_type("x1", "categorical")
    assert experiment.ds.all_feature_types[0] == "numerical"


def test_a_single_dataset_experiment_offers_only_its_own(experiment):
    panel = ColumnPanel(experiment, data_select_disable=True)
    assert panel.dataset_list == ["alpha"] and panel.dataset_select.disabled


def test_changing_the_dataset_reloads_and_recomputes(panel):
    choose(panel.dataset_select, "beta")
    assert panel.ds.name == "beta" and panel.computed[-1] == ("column", "beta", "test", "x1")
    before = panel.ds
    panel.dataset_select.fire_event("change", "unknown")  # no registered data set: nothing is loaded
    assert panel.ds is before


def test_a_failed_load_keeps_the_panel_on_what_it_showed(panel):
    panel.raise_errors = False
    shown, before = list(content(panel)), panel.ds
    panel.dataset_list.append("vanished")
    panel.dataset_select.fire_event("change", "vanished")
    assert panel.ds is before
    assert isinstance(content(panel)[0], v.Alert) and "vanished" in content(panel)[0].children[0]
    assert content(panel)[1:] == shown


def test_a_failing_update_leaves_no_result_and_is_shown(panel):
    panel.raise_errors = False
    panel.fail_next_update = True
    choose(panel.data_select, "train")
    assert panel.switch_dict["column"]["latest_result"] is None
    assert content(panel)[0].children == ["the summary failed"]


def test_errors_reach_the_caller_when_asked_for(panel):
    panel.fail_next_update = True
    with pytest.raises(ValueError, match="the summary failed"):
        choose(panel.data_select, "train")


def test_a_tab_that_fails_to_open_leaves_the_previous_tab_shown(panel):
    panel.raise_errors = False

    def broken():
        raise RuntimeError("cannot build")

    panel.switch_dict["rows"]["panel_func"] = broken
    panel.selected_item.fire_event("change", 1)
    assert panel.current_tab == "column" and panel.selected_item.v_model == 0
    assert content(panel)[1:] == panel.switch_dict["column"]["output_area"]


def test_a_nested_handler_failure_ends_the_outer_action(panel):
    shown = []
    inner = panel.guard(lambda: (_ for _ in ()).throw(KeyError("feature")))

    def outer():
        inner()
        shown.append("after")

    panel.raise_errors = False
    panel.guard(outer)()
    assert shown == [] and content(panel)[0].children == ["Missing entry: feature"]


def test_loading_errors(experiment):
    experiment.clear()
    lonely = ColumnPanel(experiment, data_select_disable=True)
    errors = lonely.get_loading_error()
    assert len(errors) == 1 and "has no dataset" in errors[0].children[0] and lonely.error_list == errors
    panel = ColumnPanel(experiment)
    assert panel.get_loading_error() == []
    assert "no protected features" in panel.get_loading_error(require_protected=True)[0].children[0]


# -- models ---------------------------------------------------------------------------------------------


def test_the_model_select_offers_the_models_registered_on_a_dataset(panel):
    zoo = trained_zoo("alpha", "first-model", "second", dataset=panel.ds)
    for name in ("first-model", "second", "first-model"):
        zoo.register(name)
    trained_zoo("beta", "other").register("other")

    select = panel.get_model_select(relate_data="alpha")
    assert panel.model_list == ["first-model", "second"]
    assert panel.related_models == {"first-model": 2, "second": 1}
    assert select.v_models == ["first-model"] and [m.name for m in panel.models] == ["first-model"]

    single = panel.get_model_select(relate_data="alpha", multiple_select=False)
    assert single.v_model == "first-model" and panel.model.name == "first-model"
    assert panel.get_model_select(relate_data="").items == [] and panel.models == []


def test_models_of_other_experiments_are_offered_under_names_that_tell_them_apart(panel, experiment, monkeypatch):
    # Stored under a name that the rule of registered names does not take as it is.
    experiment.mlflow_client.create_experiment("B/2", tags=dict(CREATION_TAGS))
    other = Experiment("B/2")
    zoo = trained_zoo("alpha", "m", "m (B_2)", dataset=panel.ds)
    experiment.register_model("m", modelzoo=zoo)  # version 1, the experiment's
    other.register_model("m", modelzoo=zoo)  # version 2
    zoo.register("m", tags={OWNER_TAG: ""})  # version 3, nobody's
    other.register_model("m", modelzoo=zoo)  # version 4
    zoo.register("m (B_2)")  # nobody's, under the name B's version 4 would be offered under

    panel.get_model_select(relate_data="alpha")
    assert panel.related_models == {"m": 1, "m (version 3)": 3, "m (B_2) #2": 4, "m (B_2)": 1}
    assert [panel.related_models[name].registered_name for name in panel.model_list] == ["m", "m", "m", "m (B_2)"]
    assert [model.name for model in panel.models] == ["m"]
    loads = []
    load = panel.model_zoo.load_registered_model
    monkeypatch.setattr(panel.model_zoo, "load_registered_model",
                        lambda name, version=None: loads.append((name, version)) or load(name, version=version))
    assert [model.name for model in panel.read_models(["m (B_2) #2", "m (B_2)"])] == ["m (B_2) #2", "m (B_2)"]
    assert loads == [("m", 4), ("m (B_2)", 1)]


def test_a_model_that_cannot_be_loaded_is_reported(panel, monkeypatch):
    zoo = trained_zoo("alpha", "lr", dataset=panel.ds)
    zoo.register("lr")

    def broken(name, version=None):
        raise ValueError("Cannot find registered model " + name + ".")

    monkeypatch.setattr(panel.model_zoo, "load_registered_model", broken)
    panel.get_model_select(relate_data="alpha")
    assert panel.models == []
    errors = panel.get_loading_error(model_selected=["lr"])
    assert [e.children[0] for e in errors] == ["Model lr cannot be loaded: Cannot find registered model lr."]
    assert panel.get_loading_error(model_selected="alpha") == []


# -- registration -------------------------------------------------------------------------------------


def test_registering_stores_the_shown_tab_result_with_its_run_tags(panel, experiment):
    panel.register_test_general()
    listing = experiment.list_testsuite()
    assert list(listing["Name"]) == ["data_column_mean"]
    assert listing["Tags"].iloc[0] == {"dataset": "alpha", "model": "None",
                                       "inputs": "{'dataset': 'test', 'feature': 'x1'}"}


def test_the_register_button_reports_a_tab_without_result(panel, experiment):
    dialog = panel.whole_panel.children[0].children[-1].children[0].children[0]
    panel.selected_item.fire_event("change", 1)
    dialog.confirm.fire_event("click", {})
    assert "no result to register" in dialog.status.children[0].children[0]
    panel.selected_item.fire_event("change", 0)
    dialog.confirm.fire_event("click", {})
    assert dialog.status.children[0].children == ["Result registered"]
    assert len(experiment.list_testsuite()) == 1


# -- layout helpers --------------------------------------------------------------------------------------


def test_cards_and_chart_sizes(panel):
    wide, half = panel.display_card(panel.column_out, lg=12, padding_x=True), panel.display_card(panel.rows_out)
    assert (wide.lg, half.lg, half.md) == (12, 6, 6)
    assert "px-4" in wide.children[0].class_ and wide.children[0].children == [panel.column_out]
    assert panel.flex_width(cols=2) < panel.flex_width() and isinstance(panel.flex_width(), int)
    assert panel.flex_height(cols=2, rows=2, ratio=0.3) <= panel.fixed_height / 2
    assert isinstance(panel.flex_height(), int) and panel.flex_height(cols=2) < panel.flex_height()
    assert isinstance(panel.circular_progress, v.ProgressCircular)


def test_the_model_select_is_refilled_in_place(panel):
    trained_zoo("beta", "only-beta").register("only-beta")
    select = panel.get_model_select(relate_data="alpha")
    chosen = []
    select.on_event("change", lambda widget, event, data: chosen.append(data))
    again = panel.get_model_select(relate_data="beta")
    assert again is select and select.items == ["only-beta"] and select.v_models == ["only-beta"]
    browser_event(select, "change_func", ["only-beta"])
    assert chosen == [["only-beta"]]


def test_a_replaced_error_alert_is_closed(panel):
    panel.raise_errors = False
    panel.guard(lambda: 1 / 0)()
    first = content(panel)[0]
    panel.guard(lambda: 1 / 0)()
    assert content(panel)[0] is not first and first.comm is None
    second = content(panel)[0]
    panel.selected_item.fire_event("change", 0)
    assert second.comm is None and second not in content(panel)


# -- one alert at a time ------------------------------------------------------------------------------


def alerts(panel):
    return [child for child in content(panel) if isinstance(child, v.Alert)]


@pytest.mark.parametrize("succeed", [
    lambda panel: choose(panel.data_select, "train"),
    lambda panel: change(settings_row(panel).children[0], "x2"),
    lambda panel: panel.guard(lambda: None)(),
])
def test_an_alert_goes_when_the_next_action_on_the_panel_succeeds(panel, succeed):
    panel.raise_errors = False
    panel.guard(lambda: 1 / 0)()
    failed = alerts(panel)
    assert [alert.children[0] for alert in failed] == ["division by zero"]
    succeed(panel)
    assert alerts(panel) == [] and failed[0].comm is None
    assert content(panel) == panel.switch_dict["column"]["output_area"]


def test_a_failing_action_replaces_the_alert(panel):
    panel.raise_errors = False
    panel.guard(lambda: 1 / 0)()
    panel.guard(lambda: {}["feature"])()
    assert [alert.children[0] for alert in alerts(panel)] == ["Missing entry: feature"]


def test_a_note_shown_by_a_successful_action_stays_until_the_next_one(panel):
    def note():
        panel.show_error("The mean of x1 is undefined: the partition has no rows.", type="warning")

    panel.guard(note)()
    (shown,) = alerts(panel)
    assert shown.type == "warning" and content(panel)[1:] == panel.switch_dict["column"]["output_area"]
    panel.guard(lambda: None)()
    assert alerts(panel) == []


def test_a_note_of_the_tab_just_shown_stays(panel):
    build = panel.switch_dict["rows"]["panel_func"]

    def build_with_note():
        build()
        panel.show_error("No rows to count", type="info")

    panel.switch_dict["rows"]["panel_func"] = build_with_note
    panel.selected_item.fire_event("change", 1)
    assert [alert.children[0] for alert in alerts(panel)] == ["No rows to count"]
    assert content(panel)[1:] == panel.switch_dict["rows"]["output_area"]


def test_a_long_message_wraps_inside_its_alert():
    alert = component.error_alert("x" * 500)
    assert alert.dismissible and "overflow-wrap: anywhere" in alert.style_
