"""Dashboard style sheet: one style element with its rules in order."""

from __future__ import annotations

import re

from IPython.display import HTML

from kavrin.dashboard.panels import style

RULES = [
    (".title", ["height: 10px", "padding: 0px"]),
    (".hidden", ["overflow: hidden"]),
    (".height-space", ["height:10px"]),
    (".width-space", ["width:20px"]),
    (".v-snack__wrapper", ["min-width: 20% !important"]),
    (".input-card", ["margin-bottom: 10px", "box-shadow: black", "overflow: hidden"]),
    (".textinput", ["width: 180px", "text-align: center"]),
    (".btn", ["margin: 10px"]),
    (".setting-btn", ["width: 50px", "height: 50px", "padding: 10px"]),
    (".select", ["width: 200px"]),
    (".progress", ["overflow: hidden"]),
    (".vuetify-styles", ["overflow: hidden !important"]),
    (".selected", ["background-color: #bbb"]),
    (".card", [
        "position: relative", "margin: 0.5rem 0.1rem 1rem 0.2rem", "background-color: #fff",
        "-webkit-transition: -webkit-box-shadow .25s", "transition: -webkit-box-shadow .25s",
        "transition: box-shadow .25s", "transition: box-shadow .25s, -webkit-box-shadow .25s",
        "border-radius: 2px",
        "box-shadow: 0 2px 2px 0 rgb(0 0 0 / 14%), 0 3px 1px -2px rgb(0 0 0 / 12%), "
        "0 1px 5px 0 rgb(0 0 0 / 20%)",
        "padding: 24px", "color: white", "overflow: hidden",
    ]),
    (".v-input--radio-group__input", ["flex-direction: row !important"]),
    (".kavrin-settings .v-select__selection--comma", ["white-space: normal"]),
    (".kavrin-panel .v-list-item__title", ["white-space: normal"]),
]


def _parse(text):
    match = re.fullmatch(r"\s*<style>(.*)</style>\s*", text, flags=re.S)
    assert match, "one style element and nothing else"
    rules = re.findall(r"([^{}]+)\{([^{}]*)\}", match.group(1))
    return [
        (selector.strip(), [d.strip() for d in body.split(";") if d.strip()])
        for selector, body in rules
    ]


def test_the_sheet_holds_its_rules_in_order():
    assert _parse(style.load_css().data) == RULES


def test_each_load_builds_a_new_object_with_equal_content():
    first, second = style.load_css(), style.load_css()
    assert isinstance(first, HTML) and first is not second and first.data == second.data


def test_apply_displays_the_sheet_each_time(monkeypatch):
    shown = []
    monkeypatch.setattr(style, "display", shown.append)
    assert style.apply_css() is None
    style.apply_css()
    assert [obj.data for obj in shown] == [style.load_css().data] * 2
