"""Panel container: traits, the two handler attributes and widget references."""

from __future__ import annotations

import ipyvuetify as v
import pytest
import traitlets
from tests.dashboard.widget_helpers import browser_event, declared_traits

from kavrin.dashboard.custom_widgets.panel_container import PanelContainerWidget

DEFAULTS = {
    "title": "Panel", "menus": [], "settings": [], "active_menu": 0, "navigator_height": "600px",
    "open_snackbar": False, "status": "init", "show_dataset_selection": True, "datasets": [],
    "selected_dataset": None, "disable_dataset_selection": False, "right_widget": None,
    "logo_widget": None,
}


def test_the_container_declares_thirteen_synchronised_traits_with_their_defaults():
    assert PanelContainerWidget.__bases__ == (v.VuetifyTemplate,)
    assert declared_traits(PanelContainerWidget) == list(DEFAULTS)
    container = PanelContainerWidget()
    for trait, default in DEFAULTS.items():
        assert PanelContainerWidget.class_traits()[trait].metadata.get("sync") is True
        assert getattr(container, trait) == default, trait
    assert container.handle_switch_tab is None and container.handle_select_dataset_func is None
    assert "v-html" not in container.template


@pytest.mark.parametrize(
    "fragments",
    [
        ['width="21%"', "marginLeft: '21%'", ':height="navigator_height"', 'color="#F4F4F4"'],
        ['v-if="show_dataset_selection"', ':items="datasets"', 'v-model="selected_dataset"',
         '@change="select_dataset(selected_dataset)"', ':disabled="disable_dataset_selection"'],
        ['v-if="menus.length"', 'v-model="active_menu"', '@click="click_menu(idx)"', "menu.icon",
         "menu.text"],
        ['v-if="settings.length"', "mdi-check", ">title<"],
        [':widget="logo_widget"', ':widget="right_widget"', "{{ title }}"],
    ],
)
def test_the_template_lays_out_drawer_select_menu_settings_and_content(fragments):
    template = PanelContainerWidget().template
    for fragment in fragments:
        assert fragment in template, fragment


def test_menu_clicks_and_data_set_choices_reach_the_owner_callables(calls):
    container = PanelContainerWidget(menus=[{"icon": "mdi-table", "text": "Summary"}] * 3)
    with pytest.raises(TypeError):
        browser_event(container, "click_menu", 2)
    container.handle_switch_tab = calls.record
    container.handle_select_dataset_func = lambda value: calls.append(("dataset", value))
    browser_event(container, "click_menu", 2)
    browser_event(container, "click_menu", 2)
    browser_event(container, "select_dataset", "Demo-TwCredit")
    assert container.vue_select_dataset() is None
    assert calls == [(2,), (2,), ("dataset", "Demo-TwCredit"), ("dataset", None)]


def test_kernel_side_changes_call_no_handler(calls):
    container = PanelContainerWidget(datasets=["a", "b"])
    container.handle_switch_tab = calls.record
    container.handle_select_dataset_func = calls.record
    container.selected_dataset = "b"
    container.active_menu = 1
    container.menus = []
    assert calls == []


@pytest.mark.parametrize(
    "trait, value", [("selected_dataset", ["a"]), ("menus", 3), ("menus", None),
                     ("active_menu", "1")]
)
def test_a_wrongly_typed_trait_is_refused_and_keeps_its_value(trait, value):
    container = PanelContainerWidget()
    before = getattr(container, trait)
    with pytest.raises(traitlets.TraitError):
        setattr(container, trait, value)
    assert getattr(container, trait) == before


def test_logo_and_content_widgets_travel_as_widget_references():
    logo, content = v.Icon(children=["mdi-chart-bar"]), v.Html(tag="div", children=["body"])
    container = PanelContainerWidget(logo_widget=logo, right_widget=content)
    state = container.get_state(["logo_widget", "right_widget"])
    assert state == {"logo_widget": "IPY_MODEL_" + logo.model_id,
                     "right_widget": "IPY_MODEL_" + content.model_id}
    replacement = v.Html(tag="div", children=["other"])
    container.set_state({"right_widget": "IPY_MODEL_" + replacement.model_id})
    assert container.right_widget is replacement and container.logo_widget is logo
