"""Notebook HTML: inert option JSON, unique ids, scripts from packages and no network."""

from __future__ import annotations

import html.parser
import json

import pytest

import vizorane as vz
from vizorane.render import utils as render_utils

HOSTILE = "</script><img src=x onerror=alert(1)> \"quotes\" & 'apostrophes' \u2028line<!--"


class _Page(html.parser.HTMLParser):
    """Collects elements, their attributes and the text of script elements."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.tags, self.scripts, self._in_script = [], [], None

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "script":
            self._in_script = dict(attrs)
            self.scripts.append([dict(attrs), ""])

    def handle_endtag(self, tag):
        if tag == "script":
            self._in_script = None

    def handle_data(self, data):
        if self._in_script is not None:
            self.scripts[-1][1] += data


def _parse(text):
    page = _Page()
    page.feed(text)
    page.close()
    return page


def _options_in(page):
    return [json.loads(body) for attrs, body in page.scripts if attrs.get("type") == "application/json"]


@pytest.fixture
def hostile_chart():
    chart = vz.barplot(x=[HOSTILE, "b"], y=[1, 2], label=HOSTILE)
    chart.set_title(HOSTILE).set_xaxis(axis_name=HOSTILE).set_legend()
    return chart


@pytest.fixture
def in_cell(monkeypatch):
    """Pretend to run inside notebook cell number ``in_cell.count``."""

    class Cell:
        count = 1

    monkeypatch.setattr(render_utils, "_execution_key", lambda: ("shell", Cell.count))
    monkeypatch.setattr(render_utils, "_SENT", {"library": None, "gl": None})
    return Cell


def test_hostile_text_stays_data(hostile_chart):
    option = hostile_chart.render()
    text = vz.vizorane_plot(option, return_html=True, silent=True)
    page = _parse(text)
    assert [tag for tag, _ in page.tags if tag not in ("div", "script")] == []
    assert "onerror" not in "".join(attrs.get("src", "") for _, attrs in page.tags)
    assert "\u2028" not in text
    assert _options_in(page) == [option]


def test_html_has_no_network_reference(hostile_chart):
    page = _parse(vz.vizorane_plot(hostile_chart, return_html=True, silent=True))
    assert all("src" not in attrs and "href" not in attrs for _, attrs in page.tags)
    code = "".join(body for attrs, body in page.scripts if "type" not in attrs).lower()
    assert all(host not in code for host in ("cdn.", "jsdelivr", "unpkg", "fetch(", "xmlhttprequest"))


def test_every_call_gets_new_element_ids():
    option = vz.lineplot([0, 1], [0, 1]).render()
    first, second = (_parse(vz.vizorane_plot(option, return_html=True, silent=True)) for _ in range(2))
    ids = [attrs["id"] for page in (first, second) for _, attrs in page.tags if "id" in attrs]
    assert len(ids) == len(set(ids)) == 4


def test_scripts_are_included_once_per_cell(in_cell):
    flat = vz.lineplot([0, 1], [0, 1]).render()
    solid = vz.scatter3Dplot(x=[0, 1], y=[0, 1], z=[0, 1]).render()
    outputs = [vz.vizorane_plot(option, return_html=True, silent=True) for option in (flat, solid, flat, solid)]
    in_cell.count = 2
    outputs.append(vz.vizorane_plot(solid, return_html=True, silent=True))
    has_library = ["!window.echarts){" in text for text in outputs]
    has_gl = ["__vizoraneGL){" in text for text in outputs]
    assert has_library == [True, False, False, False, True]
    assert has_gl == [False, True, False, False, True]
    assert sum(text.count("!window.echarts){") for text in outputs) == 2


def test_display_forms(monkeypatch):
    shown = []
    monkeypatch.setattr(render_utils, "_display", shown.append)
    option = vz.barplot(x=["a"], y=[1]).render()
    assert vz.vizorane_plot(option) is None and len(shown) == 1
    returned = vz.render.utils.vizorane_plot(option, return_html=True, silent=False)
    assert returned == shown[1]
    assert vz.vizorane_plot(option, return_html=True, silent=True).startswith("<div") and len(shown) == 2


def test_foreign_options_and_chart_objects_are_accepted():
    foreign = {"chart_id": None, "series": [{"type": "line", "data": [[0, 1]]}], "link_id": "area-1",
               "parallelAxis": [{"name": "a", "min": None, "max": None}], "figsize": {"height": 300, "width": "99%"}}
    page = _parse(vz.vizorane_plot(foreign, return_html=True, silent=True))
    assert _options_in(page) == [foreign]
    chart = vz.barplot(x=["a"], y=[1])
    assert _options_in(_parse(vz.vizorane_plot(chart, return_html=True, silent=True)))[0]["chart_id"] == chart.chart_id
    with pytest.raises(TypeError, match="chart options"):
        vz.vizorane_plot(["not", "options"], return_html=True, silent=True)


def test_placeholder_area_has_the_figure_id(monkeypatch):
    shown = []
    monkeypatch.setattr(render_utils, "_display", shown.append)
    vz.Figure(chart_id='area"><script>', figsize=(8, 6)).show()
    page = _parse(shown[0])
    assert page.tags == [("div", {"id": 'area"><script>', "class": "vizorane-area",
                                  "style": "width:800px;max-width:100%;height:600px;"})]
