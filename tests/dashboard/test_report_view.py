"""Report view: the card built from registered results, against a stand-in suite and chart layer."""

from __future__ import annotations

import copy
import sys
import types

import ipyvue
import ipyvuetify as v
import ipywidgets
import numpy as np
import pandas as pd
import pytest

from kavrin.dashboard import report as report_module
from kavrin.dashboard.custom_widgets.tables import KavrinSimpleTable
from kavrin.dashboard.report import ReportTemplate

INFO = "padding:0px; font-size:13px; font-family: Consolas,monospace;"


class StandInSuite:
    """A test suite's name and registry loader, serving copies of canned results."""

    def __init__(self, name="suite", results=None):
        self.name = name
        self.results = results or {}
        self.loads = []

    def load_registered_test(self, **kwargs):
        self.loads.append(kwargs)
        result = self.results.get(kwargs["name"])
        return copy.deepcopy(result) if result is not None else None


class StandInCharts:
    """The two calls the report makes to size and draw its charts, recorded."""

    def __init__(self):
        self.heights = []
        self.drawn = []
        self.plot = types.SimpleNamespace(utils=types.SimpleNamespace(get_itemheight=self._height))

    def _height(self, **kwargs):
        self.heights.append(kwargs)
        return 123

    def show_outputs(self, out, *items):
        assert isinstance(out, ipywidgets.Output) and len(items) == 1, "each chart has its own area"
        self.drawn.append(items[0])


@pytest.fixture
def charts(monkeypatch):
    stand_in = StandInCharts()
    monkeypatch.setattr(report_module, "vz", stand_in)
    monkeypatch.setattr(report_module, "show_outputs", stand_in.show_outputs)
    return stand_in


def result(table=None, options=None, data="credit", model="xgb", inputs=None):
    return {"data": data, "model": model, "inputs": inputs or {"dataset": "test"}, "table": table,
            "options": options}


def chart(chart_id="c", visual_map=None, **extra):
    return {"chart_id": chart_id, "visualMap": visual_map, "grid": {"top": "10%"},
            "figsize": {"width": 8, "height": 6}, **extra}


def area_of(card):
    return card.children[0].children[0].children[0].children[2]


def blocks(card):
    """The report area's children, cut into one list per entry (each ends with a divider)."""
    out, current = [], []
    for child in area_of(card).children:
        current.append(child)
        if isinstance(child, v.Divider):
            out.append(current)
            current = []
    return out


def text_of(widget):
    return widget.children[0]


def test_an_empty_report_is_the_titled_card(charts):
    suite = StandInSuite(name="credit-suite")
    report = ReportTemplate(ts=suite)
    assert (report.panel_height, report.overflow_y, report.whole_panel, report.flex_width) == (
        800, "scroll", None, "99%")
    card = report.show_panel([])
    assert report.whole_panel is card and isinstance(card, v.Card)
    assert card.style_ == "padding: 0px 20px;margin: 2px;max-height:815px"
    scrolling = card.children[0]
    assert (scrolling.tag, scrolling.class_) == ("div", "m-0 p-0")
    assert scrolling.style_ == "overflow-y: scroll; padding-left:2px"
    inner = scrolling.children[0]
    assert inner.style_ == "padding-top:0px; padding-bottom:0px; max-height:804px"
    title_row, divider_row, area = inner.children[0].children
    heading = title_row.children[0]
    assert (heading.tag, heading.style_) == ("h2", "margin-bottom: 10px;")
    assert heading.children == ["testsuite-generated Report: credit-suite"]
    assert divider_row.children[0].class_ == "my-4"
    assert (area.tag, area.children) == ("div", [])
    assert suite.loads == [] and charts.drawn == []


def test_height_and_overflow_are_read_when_the_card_is_built(charts):
    report = ReportTemplate(StandInSuite(), panel_height=500, overflow_y="auto")
    report.panel_height = 300
    card = report.show_panel([])
    assert card.style_.endswith("max-height:315px")
    assert card.children[0].style_ == "overflow-y: auto; padding-left:2px"
    assert card.children[0].children[0].style_.endswith("max-height:304px")


@pytest.mark.parametrize(
    "kwargs, argument, expected, received",
    [
        ({"panel_height": 800.0}, "panel_height", "int", "float"),
        ({"panel_height": True}, "panel_height", "int", "bool"),
        ({"overflow_y": None}, "overflow_y", "str", "NoneType"),
        ({"overflow_y": 1}, "overflow_y", "str", "int"),
    ],
)
def test_the_constructor_refuses_wrongly_typed_sizes(kwargs, argument, expected, received):
    message = "Argument '%s' has incorrect type (expected %s, got %s)" % (argument, expected, received)
    with pytest.raises(TypeError) as info:
        ReportTemplate(StandInSuite(), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "entry, load, title",
    [
        ("accuracy_table-credit-17", {"name": "accuracy_table-credit-17"}, "accuracy_table-credit"),
        ("pfi-17", {"name": "pfi-17"}, "pfi-17"),
        ("pfi", {"name": "pfi"}, "pfi"),
        ({"name": "a-b-c-d", "display_table": 1, "display_plot": 1}, {"name": "a-b-c-d", "run_id": None},
         "a-b-c"),
        ({"name": "pfi-1", "display_table": 1, "display_plot": 1, "run_id": "r1"},
         {"name": "pfi-1", "run_id": "r1"}, "pfi-1"),
    ],
)
def test_each_entry_is_loaded_by_its_full_name_and_titled_by_its_display_name(charts, entry, load,
                                                                              title):
    name = load["name"]
    suite = StandInSuite(results={name: result()})
    card = ReportTemplate(suite).show_panel([entry])
    assert suite.loads == [load]
    heading = blocks(card)[0][0].children[0]
    assert (heading.tag, heading.children) == ("h3", [title])


def test_the_information_rows_show_data_model_and_inputs_as_text(charts):
    registered = result(data="credit_pq_suite", model=["xgb", "glm"], inputs={"alpha": 0.1})
    card = ReportTemplate(StandInSuite(results={"r": registered})).show_panel(["r"])
    rows = blocks(card)[0][1:4]
    shown = []
    for row in rows:
        label, value = row.children
        assert (label.style_, label.cols, value.style_, value.cols) == (INFO, 1, INFO, 11)
        shown.append((text_of(label), text_of(value)))
    assert shown == [("Data:", "credit_pq"), ("Model:", "['xgb', 'glm']"),
                     ("Inputs:", "{'alpha': 0.1}")]


def test_markup_in_names_and_inputs_stays_text(charts):
    # Vue renders string children as text nodes; nothing here may be turned into markup.
    name = "<img src=x onerror=alert(1)>"
    suite = StandInSuite(name="<b>suite</b>", results={name: result(data="<script>x</script>")})
    card = ReportTemplate(suite).show_panel([name])
    heading = card.children[0].children[0].children[0].children[0].children[0]
    assert heading.children == ["testsuite-generated Report: <b>suite</b>"]
    assert text_of(blocks(card)[0][1].children[1]) == "<script>x</script>"


def test_both_flags_false_leave_title_information_an_empty_chart_row_and_divider(charts):
    frame = pd.DataFrame({"MSE": [0.5]})
    suite = StandInSuite(results={"r": result(table=frame, options=chart())})
    card = ReportTemplate(suite).show_panel([{"name": "r", "display_table": False,
                                              "display_plot": 0}])
    block = blocks(card)[0]
    assert len(block) == 6
    chart_row = block[4]
    assert (chart_row.align, chart_row.class_, chart_row.children) == ("center", "my-2", [])
    assert block[5].class_ == "my-4" and charts.drawn == []


def _table(card, entry=0, index=0):
    rows = [c for c in blocks(card)[entry] if isinstance(c, v.Row) and c.children
            and isinstance(c.children[0], KavrinSimpleTable)]
    return rows[index].children[0] if rows else None


@pytest.mark.parametrize(
    "frame, headers, rows",
    [
        (pd.DataFrame({"MSE": [0.1234567], "Model": ["xgb"]}), ["index", "MSE", "Model"],
         [[0, 0.123457, "xgb"]]),
        (pd.DataFrame({"count": [3]}, index=pd.Index(["a"], name="Feature")), ["Feature", "count"],
         [["a", 3]]),
        # A frame that already has a column "index" loses the inserted "level_0" column.
        (pd.DataFrame({"index": [7], "value": [1.0]}), ["index", "value"], [[7, 1.0]]),
        (pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y")]))
         , ["index", ("a", "x"), ("a", "y")], [[0, 1, 2]]),
    ],
)
def test_a_table_is_rounded_reset_and_laid_out_as_headers_and_rows(charts, frame, headers, rows):
    card = ReportTemplate(StandInSuite(results={"r": result(table=frame)})).show_panel(["r"])
    table = _table(card)
    assert table.headers == headers and table.desserts == rows
    assert (table.dense, table.style_) == (True, "width:100%;")
    row = next(c for c in blocks(card)[0] if isinstance(c, v.Row) and table in c.children)
    assert (row.align, row.class_) == ("center", "my-2")


@pytest.mark.parametrize(
    "table, flag, expected",
    [
        (None, True, 0),
        (pd.DataFrame({"a": [1]}), False, 0),
        ({}, True, 0),
        ({"train": pd.DataFrame({"a": [1]}), "test": pd.DataFrame({"b": [2.0]})}, True, 2),
    ],
)
def test_tables_shown_per_frame_only_when_asked(charts, table, flag, expected):
    suite = StandInSuite(results={"r": result(table=table)})
    card = ReportTemplate(suite).show_panel([{"name": "r", "display_table": flag,
                                              "display_plot": True}])
    tables = [c.children[0] for c in blocks(card)[0]
              if isinstance(c, v.Row) and c.children and isinstance(c.children[0], KavrinSimpleTable)]
    assert len(tables) == expected
    if expected == 2:
        assert [t.headers for t in tables] == [["index", "a"], ["index", "b"]]


@pytest.mark.parametrize(
    "options, drawn",
    [
        (None, []),
        ({}, []),
        (chart("one"), ["one"]),
        ({"x": chart("1"), "y": chart("2"), "z": chart("3")}, ["1", "2", "3"]),
        ({"g1": {"a": chart("1"), "b": chart("2")}, "solo": chart("3"), "g2": {}}, ["1", "2", "3"]),
    ],
)
def test_every_chart_is_drawn_in_its_own_column_in_stored_order(charts, options, drawn):
    card = ReportTemplate(StandInSuite(results={"r": result(options=options)})).show_panel(["r"])
    assert [option["chart_id"] for option in charts.drawn] == drawn
    chart_row = blocks(card)[0][-2]
    assert len(chart_row.children) == len(drawn)
    for column, option in zip(chart_row.children, charts.drawn):
        assert (column.class_, column.cols, column.sm) == ("d-flex py-0", "12", "6")
        holder = column.children[0]
        assert (holder.tag, holder.style_) == ("div", "width:100%")
        assert isinstance(holder.children[0], ipywidgets.Output)
        assert option["figsize"] == {"height": 400, "width": "99%"}
        assert option["style"] == {"overflow": "hidden"}


def test_a_single_chart_is_renamed_in_the_loaded_result(charts, monkeypatch):
    suite = StandInSuite(results={"r": result(options=chart("one"))})
    loaded = []
    original = suite.load_registered_test
    monkeypatch.setattr(suite, "load_registered_test",
                        lambda **kw: loaded.append(original(**kw)) or loaded[-1])
    ReportTemplate(suite).show_panel(["r"])
    assert list(loaded[0]["options"]) == ["tmp"] and loaded[0]["options"]["tmp"]["chart_id"] == "one"


@pytest.mark.parametrize(
    "option, call",
    [
        (chart(visual_map=None), None),
        (chart(visual_map={"show": False}), None),
        # Panels stacked in one chart: the scale keeps its own height, clear of the lower panels.
        (chart(visual_map={"show": True}, grid=[{"top": "10%"}, {"top": "70%"}]), None),
        (chart(visual_map={"show": True}), {"top": "10%", "with_title": False}),
        (chart(visual_map={"show": True}, text="title"), {"top": "10%", "with_title": True}),
        (chart(visual_map={"show": True}, grid3D={"top": 30}), {"top": 30, "with_title": True}),
    ],
)
def test_a_shown_visual_map_gets_its_item_height_before_drawing(charts, option, call):
    ReportTemplate(StandInSuite(results={"r": result(options=option)})).show_panel(["r"])
    if call is None:
        assert charts.heights == []
        assert "itemHeight" not in (charts.drawn[0]["visualMap"] or {})
    else:
        assert charts.heights == [{**call, "bottom": "20%", "height": 400}]
        assert charts.drawn[0]["visualMap"]["itemHeight"] == 123


def test_under_colab_a_hidden_span_is_displayed_and_charts_are_500_wide(charts, monkeypatch):
    shown = []
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    monkeypatch.setattr(report_module, "display", shown.append)
    report = ReportTemplate(StandInSuite(results={"r": result(options=chart())}))
    ReportTemplate(StandInSuite())
    assert report.flex_width == 500 and len(shown) == 2
    assert isinstance(shown[0], ipyvue.Html)
    assert (shown[0].tag, shown[0].style_) == ("span", "display: none")
    report.show_panel(["r"])
    assert charts.drawn[0]["figsize"] == {"height": 400, "width": 500}


def test_an_unregistered_result_stops_the_build_and_keeps_the_earlier_card(charts):
    suite = StandInSuite(results={"known-1": result()})
    report = ReportTemplate(suite)
    earlier = report.show_panel(["known-1"])
    with pytest.raises(ValueError, match="^No registered testsuite missing-a-1$"):
        report.show_panel(["known-1", {"name": "missing-a-1", "display_table": 1, "display_plot": 1}])
    with pytest.raises(ValueError, match="^No registered testsuite gone$"):
        report.show_panel(["gone"])
    assert report.whole_panel is earlier


@pytest.mark.parametrize("missing", ["name", "display_table", "display_plot"])
def test_an_entry_without_a_required_key_fails_before_it_is_loaded(charts, missing):
    entry = {"name": "r", "display_table": True, "display_plot": True}
    del entry[missing]
    suite = StandInSuite(results={"r": result()})
    with pytest.raises(KeyError, match=missing):
        ReportTemplate(suite).show_panel([entry])
    assert suite.loads == []


def test_a_chart_error_stays_in_its_area_when_the_output_area_handles_it(charts, monkeypatch):
    options = {"bad": {"chart_id": "bad"}, "good": chart("good")}
    suite = StandInSuite(results={"r": result(options=options)})
    with pytest.raises(KeyError, match="visualMap"):
        ReportTemplate(suite).show_panel(["r"])

    shown = []
    shell = types.SimpleNamespace(showtraceback=lambda exc_info, tb_offset: shown.append(exc_info[0]))
    monkeypatch.setattr(ipywidgets.widgets.widget_output, "get_ipython", lambda: shell)
    card = ReportTemplate(suite).show_panel(["r"])
    assert shown == [KeyError]
    assert len(blocks(card)[0][-2].children) == 2
    assert [option["chart_id"] for option in charts.drawn] == ["good"]


def test_each_call_rebuilds_from_fresh_loads(charts):
    frame = pd.DataFrame({"x": [np.pi]})
    suite = StandInSuite(results={"r": result(table=frame, options=chart())})
    report = ReportTemplate(suite)
    first, second = report.show_panel(["r"]), report.show_panel(["r"])
    assert first is not second and report.whole_panel is second
    assert len(suite.loads) == 2 and len(charts.drawn) == 2
    assert _table(second).desserts == [[0, 3.141593]]
