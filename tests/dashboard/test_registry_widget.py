"""The registry widget: what it sends to the browser and which handler each click reaches."""

from __future__ import annotations

import pytest
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.custom_widgets import RegistryWidget

HEADERS = [{"text": "Name", "align": "start", "sortable": False, "value": "name"},
           {"text": "Detail", "value": "view_detail"}, {"text": "Processing", "value": "view_processing"},
           {"text": "Model", "value": "view_model"}, {"text": "Testsuite", "value": "view_testsuite"},
           {"text": "Delete", "value": "delete"}]
ACTIONS = [("view_detail", "handle_view_detail_item", "disable_detail"),
           ("view_processing", "handle_view_processing_item", "disable_processing"),
           ("view_model", "handle_view_model_item", "disable_model"),
           ("view_testsuite", "handle_view_testsuite_item", "disable_testsuite"),
           ("delete", "handle_delete_item", "disable_delete")]


@pytest.fixture
def widget(calls):
    built = RegistryWidget()
    built.headers = HEADERS
    built.items = [{"name": "first", "nested": {"tags": "{}"}}, {"name": "second", "disable_model": True,
                                                                 "disable_delete": False}]
    for _, handler, _ in ACTIONS:
        setattr(built, handler, lambda item, handler=handler: calls.record(handler, item))
    built.handle_go_back = lambda text: calls.record("go_back", text)
    return built


def test_rows_carry_their_position_and_action_columns_their_captions(widget):
    assert widget.rows == [{"name": "first", "nested": {"tags": "{}"}, "__row": 0},
                           {"name": "second", "disable_model": True, "disable_delete": False, "__row": 1}]
    assert widget.captions == {"view_detail": "Detail", "view_processing": "Processing", "view_model": "Model",
                               "view_testsuite": "Testsuite", "delete": "Delete"}
    assert "__row" not in widget.items[0]


def test_action_columns_are_drawn_without_sorting(widget):
    widget.headers = HEADERS + [{"text": "Update Time", "value": "update_time"}]
    assert [column.get("sortable") for column in widget.columns] == [False] * 6 + [None]
    assert [column["text"] for column in widget.columns] == [header["text"] for header in widget.headers]
    assert "sortable" not in widget.headers[1]


@pytest.mark.parametrize("action, handler, flag", ACTIONS)
def test_an_action_hands_the_row_dictionary_itself_to_its_handler(widget, calls, action, handler, flag):
    browser_event(widget, "click_action", {"action": action, "row": 0})
    assert calls == [(handler, widget.items[0])] and calls[0][1] is widget.items[0]


@pytest.mark.parametrize("data", [
    {"action": "view_model", "row": 1},  # disabled by the row's flag
    {"action": "view_detail", "row": 7},  # no such row (the page changed meanwhile)
    {"action": "rename", "row": 0},
    {"action": "view_detail", "row": "0"},
])
def test_clicks_that_no_enabled_button_can_make_reach_nothing(widget, calls, data):
    browser_event(widget, "click_action", data)
    assert calls == []


def test_enabled_crumbs_go_back_with_their_text(widget, calls):
    widget.breadcrumbs = [{"text": "All", "disabled": False, "href": "all"},
                          {"text": "E", "disabled": True, "href": "E"}]
    browser_event(widget, "go_back", "E")
    browser_event(widget, "go_back", "Elsewhere")
    browser_event(widget, "go_back", "All")
    assert calls == [("go_back", "All")]


def test_a_guard_wraps_every_handler_call(widget):
    seen = []

    def guard(handler):
        def run(argument):
            seen.append(argument)
            return "guarded"
        return run

    widget.guard = guard
    assert widget.vue_click_action({"action": "delete", "row": 1}) == "guarded"
    assert seen == [widget.items[1]]


def test_the_template_draws_values_by_interpolation_only(widget):
    assert "v-html" not in widget.template
    assert all("item.%s" % flag in widget.template for _, _, flag in ACTIONS)
