"""Notebook HTML: inert option JSON, unique ids, scripts from packages and no network."""

from __future__ import annotations

import html.parser
import json
import re

import pytest

import vizorane as vz
from vizorane.render import utils as render_utils
from vizorane.render._assets import frontend_source
from vizorane.render.utils import join_outputs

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


def _copies(text):
    """How many copies of ECharts and of ECharts GL a text carries."""
    return [text.count('data-vizorane-script="%s"' % name) for name in ("echarts", "echarts-gl")]


FLAT = vz.lineplot([0, 1], [0, 1]).render()
SOLID = vz.scatter3Dplot(x=[0, 1], y=[0, 1], z=[0, 1]).render()


def test_every_output_carries_the_scripts_it_needs_whatever_came_before(monkeypatch):
    shown = []
    monkeypatch.setattr(render_utils, "_display", shown.append)
    # Outputs built and never shown must not leave later ones without the libraries.
    returned = [vz.vizorane_plot(option, return_html=True, silent=silent)
                for option, silent in [(FLAT, True), (SOLID, True), (FLAT, False), (SOLID, False), (FLAT, True)]]
    assert shown == returned[2:4]
    assert [_copies(text) for text in returned] == [[1, 0], [1, 1], [1, 0], [1, 1], [1, 0]]
    assert all(text.count(frontend_source()[:200]) == 1 for text in returned)


def test_joined_outputs_carry_each_script_once_ahead_of_the_charts_that_need_it():
    texts = [vz.vizorane_plot(option, return_html=True, silent=True) for option in (FLAT, SOLID, FLAT, SOLID)]
    joined = join_outputs(texts)
    assert _copies(joined) == [1, 1] and joined.count(frontend_source()[:200]) == 1
    draws = [joined.index(call) for call in re.findall(r'window\.vizorane\.draw\("vz-[0-9a-f]+"\)', joined)]
    assert len(draws) == 4
    library, gl = ('data-vizorane-script="%s"' % name for name in ("echarts", "echarts-gl"))
    assert joined.index(library) < draws[0] and joined.index(frontend_source()[:200]) < draws[0]
    assert draws[0] < joined.index(gl) < draws[1]
    # Every chart's own part comes through as it was.
    assert [_options_in(_parse(text)) for text in texts] == [[FLAT], [SOLID], [FLAT], [SOLID]]
    assert _options_in(_parse(joined)) == [FLAT, SOLID, FLAT, SOLID]
    assert join_outputs(texts[:1]) == texts[0] and join_outputs([]) == ""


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


# ---------------------------------------------------------------- outputs of widget output areas


def _library_of(record):
    from ipywidgets.widgets.widget import _instances

    return _instances[record["data"]["application/vnd.jupyter.widget-view+json"]["model_id"]]


def test_chart_outputs_carry_options_and_the_shared_library_widget():
    from vizorane.render._assets import echarts_gl_source, echarts_source
    from vizorane.render._library import ChartLibrary

    hostile = vz.barplot(x=[HOSTILE], y=[1]).render()
    html_record, view = render_utils.chart_outputs([FLAT, hostile])
    second = render_utils.chart_outputs([FLAT])
    text = html_record["data"]["text/html"]
    # The options of both charts, as inert data, and no script copy.
    assert _options_in(_parse(text)) == [FLAT, hostile]
    assert _copies(text) == [0, 0] and frontend_source()[:200] not in text
    assert len(re.findall(r'window\.vizorane\.draw\("vz-[0-9a-f]+"\)', text)) == 2
    # Every output shows the one library widget, which holds the scripts once.
    library = _library_of(view)
    assert isinstance(library, ChartLibrary) and _library_of(second[1]) is library
    assert view["data"]["text/plain"] == "" and html_record["data"]["text/plain"] == "<chart>"
    assert (library.frontend, library.echarts) == (frontend_source(), echarts_source())
    assert render_utils.chart_outputs([]) == []

    # ECharts GL joins the library when a 3-D chart is first shown; a closed library is made anew.
    if not library.echarts_gl:
        render_utils.chart_outputs([FLAT])
        assert library.echarts_gl == ""
    render_utils.chart_outputs([SOLID])
    assert library.echarts_gl == echarts_gl_source()
    library.close()
    fresh = _library_of(render_utils.chart_outputs([FLAT])[1])
    assert fresh is not library and fresh.comm is not None and fresh.echarts_gl == ""
