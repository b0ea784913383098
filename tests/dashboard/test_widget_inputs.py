"""Input widgets: traits, the change-callback states and visibility."""

from __future__ import annotations

import ipyvuetify as v
import pytest
import traitlets
from tests.dashboard.widget_helpers import browser_event, declared_traits

from kavrin.dashboard.custom_widgets import inputs

TRAITS = {
    "KavrinNumberField": {
        "label": "", "v_model": "", "min": None, "max": None, "step": 0.1, "outlined": True,
        "dense": True, "hide_details": True, "class_": "", "style_": "", "disabled": False,
    },
    "KavrinRangeSlider": {
        "label": "", "v_model": [], "min": 0.0, "max": 1.0, "step": 0.1, "hide_details": True,
        "dense": True, "class_": "", "style_": "", "disabled": False,
    },
    "KavrinChipSelect": {
        "label": "", "v_model": None, "items": [], "max_display": 6, "hide_details": True,
        "dense": True, "outlined": True, "class_": "", "style_": "", "disabled": False,
    },
    "KavrinMultiSelect": {
        "label": "", "v_models": None, "items": [], "max_display": 6, "hide_details": True,
        "max_text_length": 8, "dense": True, "outlined": True, "clearable": True, "placeholder": "",
        "class_": "", "style_": "", "disabled": False,
    },
}

# The value each template sends with its change event, as the browser would.
CHANGE = {
    "KavrinNumberField": ("change_func(v_model)", "3.5"),
    "KavrinRangeSlider": ("change_func(v_model)", [0.2, 0.8]),
    "KavrinChipSelect": ("change_func(v_model)", ["a", "b"]),
    "KavrinMultiSelect": ("change_func(v_models)", ["model-a"]),
}


@pytest.mark.parametrize("name", TRAITS)
def test_each_input_declares_its_synchronised_traits_in_order_with_their_defaults(name):
    cls = getattr(inputs, name)
    assert issubclass(cls, v.VuetifyTemplate)
    assert declared_traits(cls) == list(TRAITS[name])
    widget = cls()
    for trait, default in TRAITS[name].items():
        assert cls.class_traits()[trait].metadata.get("sync") is True, trait
        assert getattr(widget, trait) == default, trait
    assert widget.template == cls._template(widget)
    assert CHANGE[name][0] in widget.template
    assert "v-html" not in widget.template


@pytest.mark.parametrize(
    "name, trait, value",
    [
        ("KavrinNumberField", "v_model", 3.5),
        ("KavrinNumberField", "step", None),
        ("KavrinRangeSlider", "v_model", None),
        ("KavrinRangeSlider", "min", "low"),
        ("KavrinChipSelect", "max_display", "6"),
        ("KavrinChipSelect", "items", None),
        ("KavrinMultiSelect", "clearable", None),
        ("KavrinMultiSelect", "label", None),
    ],
)
def test_a_wrongly_typed_value_is_refused_and_the_trait_keeps_its_value(name, trait, value):
    widget = getattr(inputs, name)()
    before = getattr(widget, trait)
    with pytest.raises(traitlets.TraitError):
        setattr(widget, trait, value)
    assert getattr(widget, trait) == before


def test_float_traits_take_integers_and_any_traits_take_none():
    slider = inputs.KavrinRangeSlider(min=2, max=10)
    assert slider.min == 2.0 and isinstance(slider.min, float)
    field = inputs.KavrinNumberField(min=0, max=None)
    assert field.min == 0 and field.max is None


@pytest.mark.parametrize("name", TRAITS)
def test_change_callbacks_move_through_initial_registered_and_cleared_states(name, calls):
    widget = getattr(inputs, name)()
    data = CHANGE[name][1]
    browser_event(widget, "change_func", data)  # initial: nothing registered, nothing happens

    first = []
    assert widget.on_event("change", lambda *args: first.append(args)) is None
    widget.on_event(event="change", func=calls.record)
    browser_event(widget, "change_func", data)
    assert first == [] and calls == [(widget, "change", data)]

    assert widget.clean_event() is None
    browser_event(widget, "change_func", data)
    assert len(calls) == 1

    widget.on_event("change", calls.record)
    browser_event(widget, "change_func", data)
    assert calls[-1] == (widget, "change", data) and len(calls) == 2
    # The callback's result is dropped.
    assert widget.vue_change_func(data) is None


def test_a_callback_that_raises_stays_registered_for_the_next_change():
    widget = inputs.KavrinNumberField()
    seen = []

    def flaky(widget, event, data):
        seen.append(data)
        if len(seen) == 1:
            raise ValueError("not a number")

    widget.on_event("change", flaky)
    with pytest.raises(ValueError, match="not a number"):
        browser_event(widget, "change_func", "x")
    browser_event(widget, "change_func", "4")
    assert seen == ["x", "4"]


def test_an_event_other_than_change_is_refused_and_keeps_the_callback(calls):
    widget = inputs.KavrinChipSelect()
    widget.on_event("change", calls.record)
    with pytest.raises(ValueError, match="'click'"):
        widget.on_event("click", print)
    browser_event(widget, "change_func", ["a"])
    assert calls == [(widget, "change", ["a"])]


@pytest.mark.parametrize("method, args", [("on_event", ("change",)), ("clean_event", (1,)),
                                          ("hide", (1,)), ("show", (1,))])
def test_methods_take_exactly_their_arguments(method, args):
    with pytest.raises(TypeError, match=method):
        getattr(inputs.KavrinRangeSlider(), method)(*args)


@pytest.mark.parametrize("name", TRAITS)
@pytest.mark.parametrize(
    "start, hidden, shown",
    [("", " d-none", ""), ("mt-2", "mt-2 d-none", "mt-2"), ("d-none", "d-none d-none", "d-none"),
     (" d-none mt-2 d-none", " d-none mt-2 d-none", " mt-2")],
)
def test_hide_and_show_keep_value_and_callback(name, start, hidden, shown, calls):
    widget = getattr(inputs, name)(class_=start)
    widget.on_event("change", calls.record)
    widget.hide()
    widget.hide()
    assert widget.class_ == hidden
    widget.show()
    assert widget.class_ == shown
    browser_event(widget, "change_func", CHANGE[name][1])
    assert len(calls) == 1


@pytest.mark.parametrize(
    "name, fragments",
    [
        ("KavrinNumberField", ['type="number"', ':min="min"', ':max="max"', ':step="step"']),
        ("KavrinRangeSlider", ['v-model="v_model[0]"', 'v-model="v_model[1]"', "v-slot:prepend",
                               "v-slot:append"]),
        ("KavrinChipSelect", ["index < max_display", "(+{{v_model.length - max_display }} others)",
                              "multiple", "chips"]),
        ("KavrinMultiSelect", ["max_text_length", "(+{{v_models.length - max_display }})",
                               ':clearable="clearable"', ':placeholder="placeholder"', "..."]),
    ],
)
def test_each_template_carries_its_value_display(name, fragments):
    template = getattr(inputs, name)().template
    for fragment in fragments:
        assert fragment in template, fragment
