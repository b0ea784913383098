"""Table widgets: traits, defaults, click callbacks, handler attributes and visibility."""

from __future__ import annotations

import ipyvuetify as v
import pytest
import traitlets
from tests.dashboard.widget_helpers import browser_event, declared_traits

from kavrin.dashboard import custom_widgets
from kavrin.dashboard.custom_widgets import tables

SIMPLE = ["v_model", "selected", "headers", "desserts"]
DATA = ["headers", "items", "item", "title", "class_", "style_"]

TRAITS = {
    "KavrinSimpleTable": SIMPLE + ["dense", "class_", "style_"],
    "KavrinRowSelectableTable": SIMPLE + ["selected_idx", "class_", "style_"],
    "KavrinRegisterTable": SIMPLE + ["open_edit_dialog", "item_to_edit", "class_", "style_",
                                     "disable_click"],
    "KavrinRegisteredTable": SIMPLE + ["open_edit_dialog", "item_to_edit", "class_", "style_"],
    "KavrinSelectDatasetTable": DATA + ["selected"],
    "KavrinDatasetTable": DATA,
    "KavrinRegisterDataTable": DATA + ["sort_metric", "sort_asc", "disable_btn"],
    "KavrinRegisteredDataTable": DATA + ["sort_metric", "sort_asc", "disable_btn",
                                         "open_edit_dialog", "item_to_edit"],
}

DEFAULTS = {
    "v_model": [], "selected": [], "headers": [], "desserts": [], "items": None, "dense": False,
    "selected_idx": 0, "open_edit_dialog": False, "item_to_edit": {}, "class_": "", "style_": "",
    "disable_click": False, "item": None, "title": "Datasets", "sort_metric": "", "sort_asc": True,
    "disable_btn": False,
}

CLICKABLE = {
    "KavrinRowSelectableTable": ("click_row", 2),
    "KavrinRegisterTable": ("click_btn", ["model-a", 0.5]),
    "KavrinRegisteredTable": ("click_btn", ["model-a", 0.5]),
    "KavrinRegisterDataTable": ("click_btn", {"Model": "model-a", "MSE": 0.5}),
    "KavrinRegisteredDataTable": ("click_btn", {"Model": "model-a", "MSE": 0.5}),
}


def test_the_package_module_reexports_the_file_input_the_eight_tables_and_the_registry_widget():
    assert sorted(custom_widgets.__all__) == sorted(["KavrinFileInput", "RegistryWidget", *TRAITS])
    for name in TRAITS:
        assert getattr(custom_widgets, name) is getattr(tables, name)


@pytest.mark.parametrize("name", TRAITS)
def test_each_table_declares_its_synchronised_traits_in_order_with_their_defaults(name):
    cls = getattr(tables, name)
    assert cls.__bases__ == (v.VuetifyTemplate,)
    assert declared_traits(cls) == TRAITS[name]
    table = cls()
    for trait in TRAITS[name]:
        assert cls.class_traits()[trait].metadata.get("sync") is True, trait
        assert getattr(table, trait) == DEFAULTS[trait], trait
    # The template is the class's own fixed text, the same for every instance.
    assert table.template == cls()._template() == cls().template
    assert "v-html" not in table.template


@pytest.mark.parametrize("name", TRAITS)
def test_keywords_set_traits_and_unknown_keywords_are_ignored(name):
    cls = getattr(tables, name)
    table = cls(headers=["a"], no_such_trait=3)
    assert table.headers == ["a"]
    assert not hasattr(table, "no_such_trait")


def test_list_and_dictionary_defaults_belong_to_each_instance():
    first, second = tables.KavrinRegisterTable(), tables.KavrinRegisterTable()
    first.desserts = [["m", 1]]
    first.item_to_edit = {"m": {"headers": [], "desserts": []}}
    first.headers.append("leaked?")
    assert second.desserts == [] and second.item_to_edit == {} and second.headers == []


@pytest.mark.parametrize(
    "trait, value",
    [("headers", None), ("desserts", 5), ("selected_idx", "2"), ("item_to_edit", []),
     ("class_", None)],
)
def test_a_wrongly_typed_trait_is_refused_and_keeps_its_value(trait, value):
    cls = tables.KavrinRowSelectableTable if trait == "selected_idx" else tables.KavrinRegisterTable
    table = cls()
    before = getattr(table, trait)
    with pytest.raises(traitlets.TraitError):
        setattr(table, trait, value)
    assert getattr(table, trait) == before


@pytest.mark.parametrize("name", CLICKABLE)
def test_a_click_before_on_click_does_nothing(name):
    table = getattr(tables, name)(headers=["Model"], selected_idx=1) if name == "KavrinRowSelectableTable" \
        else getattr(tables, name)(headers=["Model"])
    event, data = CLICKABLE[name]
    before = {trait: getattr(table, trait) for trait in TRAITS[name]}
    assert getattr(table, "vue_" + event)(data) is None
    browser_event(table, event, data)
    assert {trait: getattr(table, trait) for trait in TRAITS[name]} == before


@pytest.mark.parametrize("name", CLICKABLE)
def test_the_latest_on_click_function_alone_receives_each_click(name, calls):
    table = getattr(tables, name)()
    event, data = CLICKABLE[name]
    first = []
    assert table.on_click(first.append) is None
    table.on_click(calls.record)
    browser_event(table, event, data)
    browser_event(table, event, data)
    assert first == []
    assert calls == [(data,), (data,)]
    # The callback's result is discarded.
    assert getattr(table, "vue_" + event)(data) is None


def test_a_row_click_moves_the_marking_only_when_the_owner_sets_it():
    table = tables.KavrinRowSelectableTable(headers=["f"], desserts=[["a"], ["b"], ["c"]])
    table.on_click(lambda index: None)
    browser_event(table, "click_row", 2)
    assert table.selected_idx == 0

    def select(index):
        table.selected_idx = index

    table.on_click(select)
    browser_event(table, "click_row", 2)
    assert table.selected_idx == 2


def test_a_failing_callback_reaches_the_widget_layer_and_leaves_traits_unchanged():
    table = tables.KavrinRegisterTable(desserts=[["m", 1]])

    def fail(row):
        raise RuntimeError("registration failed")

    table.on_click(fail)
    with pytest.raises(RuntimeError, match="registration failed"):
        browser_event(table, "click_btn", ["m", 1])
    assert table.desserts == [["m", 1]] and table.disable_click is False


@pytest.mark.parametrize("name", ["KavrinSelectDatasetTable", "KavrinDatasetTable"])
def test_the_delete_icon_calls_the_handler_assigned_on_the_instance(name, calls):
    cls = getattr(tables, name)
    assert cls.handle_delete_item is None
    table = cls(items=[{"name": "credit"}])
    with pytest.raises(TypeError):
        browser_event(table, "delete_item", {"name": "credit"})
    table.handle_delete_item = calls.record
    browser_event(table, "delete_item", {"name": "credit"})
    assert table.vue_delete_item() is None
    assert calls == [({"name": "credit"},), (None,)]
    assert cls().handle_delete_item is None


def test_selecting_and_unselecting_a_data_set_hands_the_event_to_the_owner(calls):
    table = tables.KavrinSelectDatasetTable(items=[{"name": "credit"}, {"name": "bikes"}])
    assert tables.KavrinSelectDatasetTable.handle_select_dataset_func is None
    table.handle_select_dataset_func = calls.record
    ticked = {"item": {"name": "bikes"}, "value": True}
    unticked = {"item": {"name": "bikes"}, "value": False}
    browser_event(table, "select_dataset", ticked)
    browser_event(table, "select_dataset", unticked)
    table.vue_select_dataset()
    assert calls == [(ticked,), (unticked,), (None,)]
    assert table.selected == []


HIDE_CASES = [
    ("", " d-none", ""),
    (" d-none", " d-none", ""),
    ("pa-2", "pa-2 d-none", "pa-2"),
    (" d-none pa-2 d-none", " d-none pa-2 d-none", " pa-2"),
    # Without the blank the front end's class is not recognised as the mark.
    ("d-none", "d-none d-none", "d-none"),
]


@pytest.mark.parametrize("name", ["KavrinRegisterTable", "KavrinRegisteredTable"])
@pytest.mark.parametrize("start, hidden, shown", HIDE_CASES)
def test_hide_and_show_edit_the_class_list(name, start, hidden, shown):
    table = getattr(tables, name)(class_=start)
    assert table.hide() is None
    assert table.class_ == hidden
    table.hide()
    assert table.class_ == hidden
    assert table.show() is None
    assert table.class_ == shown


@pytest.mark.parametrize(
    "name, fragments",
    [
        ("KavrinSimpleTable", [':dense="dense"', "desserts", "headers"]),
        ("KavrinRowSelectableTable", ["click_row(r)", "selected_idx", "'selected'", "simple-row"]),
        ("KavrinRegisterTable", ["click_btn(row)", ':disabled="disable_click"', "item_to_edit[row[0]]",
                                 "<th>Register</th>", "mdi-file-edit-outline"]),
        ("KavrinRegisteredTable", ["click_btn(row)", "item_to_edit[row[0]]", "<th>Delete</th>",
                                   "mdi-delete"]),
        ("KavrinSelectDatasetTable", ["select_dataset($event)", ":value=\"selected\"", "single-select",
                                      "delete_item(item)", 'item-key="name"']),
        ("KavrinDatasetTable", ["delete_item(item)", 'item-key="name"', ':items-per-page="5"']),
        ("KavrinRegisterDataTable", ["click_btn(item)", ':sort-desc="sort_asc"', "item.register",
                                     ':disabled="disable_btn"']),
        ("KavrinRegisteredDataTable", ["click_btn(item)", ':sort-by="sort_metric"', "item.param",
                                       "item_to_edit[item['Model']]", "item.delete"]),
    ],
)
def test_each_template_binds_its_traits_and_raises_its_events(name, fragments):
    template = getattr(tables, name)().template
    for fragment in fragments:
        assert fragment in template, fragment
