"""Panel components: the handler guard, the widget factories and the model parameter table."""

from __future__ import annotations

import inspect

import ipyvuetify as v
import numpy as np
import pandas as pd
import pytest

import kavrin.models as models
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels.config import MODEL_PARAM_DICT
from kavrin.models.wrappers.builtin.linear import KvElasticNet, KvLogisticRegression


def test_a_guarded_handler_shows_its_error_and_finishes(calls):
    def fail(widget, event, data):
        raise ValueError("bad " + data)

    run = component.guarded(fail, show_error=lambda error: calls.record("shown", str(error)),
                            finish=lambda: calls.record("finished"))
    assert run(None, "change", "input") is None
    assert calls == [("shown", "bad input"), ("finished",)]


def test_only_the_outermost_guard_catches(calls):
    inner = component.guarded(lambda: 1 / 0, show_error=lambda error: calls.record("inner"))
    outer = component.guarded(lambda: inner(), show_error=lambda error: calls.record("outer", type(error)))
    outer()
    assert calls == [("outer", ZeroDivisionError)]


def test_only_the_outermost_success_is_reported(calls):
    inner = component.guarded(lambda: calls.record("inner ran"), show_error=lambda error: None,
                              succeeded=lambda: calls.record("inner succeeded"))
    outer = component.guarded(lambda: (inner(), component.in_guarded_call()), show_error=lambda error: None,
                              succeeded=lambda: calls.record("outer succeeded"), finish=lambda: calls.record("end"))
    assert outer()[1] is True and not component.in_guarded_call()
    assert calls == [("inner ran",), ("outer succeeded",), ("end",)]
    calls.clear()
    component.guarded(lambda: 1 / 0, show_error=lambda error: None, succeeded=lambda: calls.record("succeeded"))()
    assert calls == []


def test_a_guard_can_let_the_error_through():
    run = component.guarded(lambda: 1 / 0, show_error=lambda error: None, reraise=lambda: True)
    with pytest.raises(ZeroDivisionError):
        run()


def test_interruptions_are_not_caught(calls):
    def stop():
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        component.guarded(stop, show_error=lambda error: calls.record("shown"))()
    assert calls == []


@pytest.mark.parametrize("error, text", [
    (ValueError("plain message"), "plain message"), (KeyError("feature"), "Missing entry: feature"),
    (RuntimeError(), "RuntimeError"),
])
def test_error_texts(error, text):
    assert component.error_text(error) == text
    assert component.error_alert(error).children == [text]


def test_widgets_of_the_base_guard_the_handlers_registered_on_them(calls):
    select = component.PanelSelect(items=["a"])
    select.guard = lambda handler: (lambda *args: calls.record("guarded", handler(*args)))
    select.on_event("change", lambda widget, event, data: data.upper())
    select.fire_event("change", "a")
    assert calls == [("guarded", "A")]


@pytest.mark.parametrize("kwargs, kind, value", [
    ({"type": str, "info": ["a", "b"], "default": "b"}, component.PanelSelect, "b"),
    ({"type": int, "info": {"min": 1, "max": 9, "step": 1}, "default": "3"}, component.PanelNumberField, "3"),
    ({"type": float, "info": None, "default": 0.5}, component.PanelTextField, "0.5"),
    ({"type": list, "info": ["x1", "x2"], "default": ["x2"]}, component.PanelSelect, ["x2"]),
    ({"type": list, "info": ["x1"], "default": "None"}, component.PanelSelect, []),
])
def test_parameter_widgets_by_type(kwargs, kind, value):
    widget = component.get_param_widget(label="Setting", **kwargs)
    assert type(widget) is kind and widget.v_model == value and widget.label == "Setting"
    widget.hide()
    assert widget.class_.endswith(" d-none")
    widget.show()
    assert widget.class_ == "my-2"
    if kwargs["type"] is list:
        assert widget.multiple


def test_snackbars_start_hidden_with_replaceable_content():
    bar = component.custom_snackbar("Data Registered", color="error", absolute=True)
    assert bar.v_model is False and bar.children == ["Data Registered"] and bar.color == "error"
    assert component.custom_widgets_container([bar]).children == [bar]


def test_the_register_popup_calls_the_registration_and_reports_it(calls):
    outcomes = iter([None, ValueError("nothing to register")])

    def register():
        calls.record("register")
        outcome = next(outcomes)
        if outcome is not None:
            raise outcome

    dialog = component.register_btn_popup(experiment="<b>E</b>", register_func=register)
    assert "<b>E</b>" in dialog.children[0].children[1].children[0]
    dialog.confirm.fire_event("click", {})
    assert dialog.status.children[0].children == ["Result registered"]
    dialog.confirm.fire_event("click", {})
    assert dialog.status.children[0].children == ["nothing to register"] and len(calls) == 2


def test_json_safe_records():
    frame = pd.DataFrame({"n": [1, 2], "f": [np.nan, np.inf], "t": [pd.Timestamp("2024-01-02"), pd.NaT],
                          "o": ["a", None]})
    assert component.json_safe_records(frame) == [{"n": 1, "f": None, "t": "2024-01-02 00:00:00", "o": "a"},
                                                 {"n": 2, "f": None, "t": None, "o": None}]


MODEL_CLASSES = {name: getattr(models, name) for name in models.__all__ if name != "base"}
MODEL_CLASSES.update(KvElasticNet=KvElasticNet, KvLogisticRegression=KvLogisticRegression)
MONOTONE = {"KvXGBRegressor", "KvXGBClassifier", "KvLGBMRegressor", "KvLGBMClassifier", "KvMoERegressor",
            "KvMoEClassifier"}


@pytest.mark.parametrize("class_name", sorted(MODEL_CLASSES))
def test_every_built_in_model_has_a_parameter_table_its_constructor_takes(class_name):
    table = MODEL_PARAM_DICT[class_name]
    model = MODEL_CLASSES[class_name]()
    shown = [name for name in table if not name.startswith("mono_")]
    assert set(shown) <= set(model.get_params(deep=False)), "not reported by get_params"
    for name, entry in table.items():
        assert {"default", "type", "info", "label"} <= set(entry)
        assert entry["type"] in (int, float, str, list)
    lists = [name for name, entry in table.items() if entry["type"] is list]
    assert lists == (["mono_increasing_list", "mono_decreasing_list"] if class_name in MONOTONE else [])
    if lists:
        assert list(table)[-2:] == lists
    defaults = {name: p.default for name, p in inspect.signature(MODEL_CLASSES[class_name]).parameters.items()}
    for name in shown:
        if name in defaults:
            assert table[name]["default"] == defaults[name]


def test_the_regressor_and_classifier_tables_are_separate_objects():
    MODEL_PARAM_DICT["KvXGBRegressor"]["mono_increasing_list"]["info"] = ["x1"]
    try:
        assert MODEL_PARAM_DICT["KvXGBClassifier"]["mono_increasing_list"]["info"] == []
    finally:
        MODEL_PARAM_DICT["KvXGBRegressor"]["mono_increasing_list"]["info"] = []


def test_guarded_widget_classes_keep_their_bases():
    assert issubclass(component.PanelSelect, v.Select) and issubclass(component.PanelTabs, v.ListItemGroup)


@pytest.fixture
def sent(monkeypatch):
    """The JSON size of every message the widgets made from now on send to the page, by kind."""
    import json

    import comm
    from comm.base_comm import BaseComm

    messages = []

    class Recording(BaseComm):
        kernel = "recording"

        def publish_msg(self, msg_type, data=None, metadata=None, buffers=None, **keys):
            messages.append((msg_type, len(json.dumps(data, default=str))))

    monkeypatch.setattr(comm, "create_comm", Recording)
    return messages


def test_a_chart_update_sends_its_options_and_a_few_kilobytes(sent):
    import ipywidgets

    import vizorane as vz
    from vizorane.render._html import option_json

    names = ["feature_%d" % number for number in range(22)]
    out = ipywidgets.Output()
    component.show_outputs(out, vz.barplot(x=names, y=list(range(22))).render())
    # Whatever the first chart of the session sent (the charting library, once), the next
    # one replaces it by one message: the area's outputs, which hold the options.
    before = len(sent)
    options = vz.barplot(x=names, y=list(range(22, 0, -1))).render()
    component.show_outputs(out, options)
    [(kind, size)] = sent[before:]
    assert kind == "comm_msg" and size <= len(option_json(options)) + 3000
    assert option_json(options) in out.outputs[0]["data"]["text/html"]


def _importance_link():
    from tests.dashboard.test_explainability_adapter import StandInSuite

    from kavrin.dashboard.utils.explainability import Explainability

    suite = StandInSuite()
    event = Explainability(suite).explain_global_fi("area").options["event"]
    return event["event_id"], "b", lambda: suite.answers["explain_pdp"].options


def _distances_link():
    from tests.dashboard.test_distribution_shift import PAIR, payload, shift

    view, _ = shift()
    event = view.distribution_shift(data_info=dict(PAIR), link_id="area-1", additional_info=payload()).options["event"]
    return event["event_id"], "f2", lambda: view.options_all["density"]["f2"]


@pytest.mark.parametrize("link", [_importance_link, _distances_link])
def test_a_click_answer_sends_its_chart_options_without_the_charting_library(sent, monkeypatch, link):
    from vizorane.render import _html
    from vizorane.render.local_server.channel import ClickChannel

    def library():
        raise AssertionError("a click answer built the charting library")

    # The clicked page runs the library already: the answer is the chart's options alone.
    monkeypatch.setattr(_html, "library_block", library)
    event_id, feature, drawn = link()
    channel = ClickChannel()
    answers = []
    send = channel.send
    monkeypatch.setattr(channel, "send", lambda content: answers.append(content) or send(content))
    before = len(sent)
    channel.vue_click({"event_id": event_id, "selected": feature})
    [(kind, size)] = sent[before:]
    [message] = answers
    [answer] = message["args"]
    options = _html.option_json(drawn())
    assert answer["error"] is None and options in answer["html"]
    assert kind == "comm_msg" and size <= len(options) + 3000
