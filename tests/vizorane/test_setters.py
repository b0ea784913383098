"""Setters, axis and series editing, layering and panel layout."""

from __future__ import annotations

import numpy as np
import pytest

import vizorane as vz
from vizorane.render.local_server.utils import get_resource, handle_click

NAN = float("nan")


@pytest.fixture
def bars():
    return vz.barplot(x=["a", "b", "c"], y=[1.0, 2.0, 3.0])


def test_axis_setters_write_their_keys(bars):
    bars.set_xaxis("Steps")
    bars.set_xaxis(lim=(-0.05, 1.05), axis_label_rotate=20, show=False)
    bars.set_xaxis(axis_name="Feature")  # omitting show never unhides
    bars.set_yaxis(axis_name=None, split_number=2, axis_type="value", name_location="end", name_gap=5)
    x_axis, y_axis = bars.render()["xAxis"][0], bars.render()["yAxis"][0]
    assert x_axis["name"] == "Feature" and x_axis["show"] is False
    assert (x_axis["min"], x_axis["max"]) == (-0.05, 1.05)
    assert x_axis["axisLabel"] == {"rotate": 20, "interval": 0}  # a named axis draws every name
    assert y_axis["splitNumber"] == 2 and y_axis["nameLocation"] == "end" and y_axis["nameGap"] == 5
    assert "name" not in y_axis


def test_axis_attributes_assigned_by_callers_are_rendered(bars):
    bars.xAxis[0].show = False
    bars.yAxis[0].axisLine = {"show": False}
    bars.xAxis[0].splitNumber = 3
    option = bars.render()
    assert option["xAxis"][0]["show"] is False and option["xAxis"][0]["splitNumber"] == 3
    assert option["yAxis"][0]["axisLine"] == {"show": False}


def test_bar_items_edited_before_render_are_kept(bars):
    bars.series[0].data[0]["itemStyle"]["color"] = "#ff7f0e"
    assert bars.render()["series"][0]["data"][0]["itemStyle"] == {"color": "#ff7f0e"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.set_xaxis(axis_type="polar"), "axis_type"),
        (lambda c: c.set_yaxis(name_location="left"), "name_location"),
        (lambda c: c.set_xaxis(lim=[1]), "lim"),
        (lambda c: c.set_zaxis(axis_name="z"), "no z axis"),
        (lambda c: c.set_tooltip(precision=1.5), "precision"),
        (lambda c: c.set_visualmap(calculable=True), "colour"),
        (lambda c: c.set_visualmap(orient="diagonal"), "orient"),
        (lambda c: c.set_figsize((6,)), "figsize"),
        (lambda c: c.set_event(type_="hover"), "click"),
        (lambda c: c.add(c), "itself"),
        (lambda c: c.add(vz.barplot(x=["a"], y=[1]), yaxis_idx=5), "yaxis_idx"),
    ],
)
def test_bad_settings_raise_and_change_nothing(bars, call, message):
    before = bars.render()
    with pytest.raises(ValueError, match=message):
        call(bars)
    after = bars.render()
    assert after == before


def test_tooltip_precision_is_kept_per_panel_and_overridden_by_the_figure():
    scores = vz.barplot(x=["a", "b"], y=[0.123456, 0.5]).set_tooltip(precision=4)
    counts = vz.barplot(x=["a", "b"], y=[10, 20]).set_tooltip(precision=0)
    figure = vz.SubPlots([scores, counts], subplots_grid=[10, 10],
                         subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    assert [s["tooltip"]["precision"] for s in figure.render()["series"]] == [4, 0]
    figure.set_tooltip(precision=2)
    option = figure.render()
    assert [s["tooltip"]["precision"] for s in option["series"]] == [2, 2]
    assert option["tooltip"] == {"show": True, "trigger": "item", "precision": 2}


def test_legend_lists_named_series_once(bars):
    chart = vz.lineplot([0, 1, 2, 3], [1, 2, 3, 4], label=["a", "b", "a", "b"])
    assert chart.render()["legend"] == {"show": False, "data": ["a", "b"]}
    chart.set_legend(title="Group")
    assert chart.render()["legend"] == {"show": True, "data": ["a", "b"], "title": "Group"}


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({"calculable": True, "map_range": None}, (0.0, 3.0)),
        ({"map_range": [5, -1]}, (-1.0, 5.0)),
        ({"map_range": [NAN, 2]}, (0.0, 3.0)),
        ({"map_min": -2, "map_max": 9, "precision": 1, "title": "Importance"}, (-2.0, 9.0)),
    ],
)
def test_visual_map_forms(settings, expected):
    chart = vz.Figure().add(vz.heatmap(data=np.array([[0.0, 1.0], [NAN, 3.0]])))
    chart.set_visualmap(**settings)
    visualmap = chart.render()["visualMap"]
    assert (visualmap["min"], visualmap["max"]) == expected
    assert visualmap["show"] is True and visualmap["seriesIndex"] == [0]


def test_visual_map_colours_of_a_layer_merge_with_the_figure_range():
    layer = vz.heatmap(data=np.eye(2))
    layer.set_visualmap(color=vz.plot.config.DEFAULT_SQUENCIAL_PALETTE + ["#eeeeee"], calculable=True)
    figure = vz.Figure().add(layer).set_visualmap(calculable=True, map_range=[0.5, 0.25])
    visualmap = figure.render()["visualMap"]
    assert visualmap["inRange"]["color"][-1] == "#eeeeee"
    assert (visualmap["min"], visualmap["max"]) == (0.25, 0.5)


def test_scatter_visual_map_targets_the_colour_column():
    chart = vz.scatterplot(x=[1, 2, 3], y=[1, 2, 3], samples_color=[10, 20, 30], allow_large=False)
    chart.set_visualmap(title="col", map_min=10, map_max=30, calculable=True, precision=0)
    visualmap = chart.render()["visualMap"]
    assert visualmap["dimension"] == 2 and visualmap["text"] == ["col", ""] and visualmap["calculable"] is True


@pytest.mark.parametrize(
    "figsize, expected",
    [((6, 6), {"width": 600, "height": 600}), ((6.5, 4), {"width": 650.0, "height": 400}),
     (("99%", 5), {"width": "99%", "height": 500})],
)
def test_figure_sizes_are_inches(figsize, expected):
    assert vz.barplot(x=["a"], y=[1]).set_figsize(figsize).render()["figsize"] == expected
    assert vz.Figure(chart_id="area", figsize=figsize).render()["figsize"] == expected


def test_toolbox_and_grid_settings():
    panels = [vz.barplot(x=["a"], y=[1]), vz.barplot(x=["a"], y=[2])]
    figure = vz.SubPlots(panels, [10, 10], [[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]])
    figure.set_grid(contain_label=False, right="20%").set_toolbox(tool_list=["saveAsImage"])
    option = figure.render()
    assert all(grid["containLabel"] is False and grid["right"] == "20%" for grid in option["grid"])
    assert option["toolbox"] == {"show": True, "feature": {"saveAsImage": {}}, "popup": True}


@pytest.mark.parametrize(
    "draw, key, value",
    [
        (lambda c: c.add_hline(y=0.5), "yAxis", 0.5),
        (lambda c: c.add_hline(0), "yAxis", 0),
        (lambda c: c.add_vline(np.float64(2.5), line_type="dashed", color="red"), "xAxis", 2.5),
    ],
)
def test_reference_lines(draw, key, value):
    chart = vz.histplot(np.arange(10.0))
    draw(chart)
    lines = chart.render()["series"][0]["markLine"]["data"]
    assert lines == [{key: value, "lineStyle": {"type": "dashed", "color": "red"}}]


def test_reference_line_on_an_empty_chart_and_at_nan():
    chart = vz.barplot(x=[], y=[], orient="horizontal")
    chart.add_vline(NAN)
    assert "markLine" not in chart.render()["series"][0]
    chart.add_vline(1.0)
    assert chart.render()["series"][0]["markLine"]["data"][0]["xAxis"] == 1.0


def test_second_y_axis_takes_the_layer_name_and_type():
    line = vz.lineplot(x=[1, 2, 3], y=[0.1, 0.2, 0.3], label="AUC", symbol="circle")
    other = vz.lineplot(x=[1, 2, 3], y=[10, 20, 30], label="Size", symbol="circle")
    other.set_yaxis(axis_name="Count", axis_type="value")
    line.add(other, yaxis_idx=1).set_legend()
    option = line.render()
    assert option["yAxis"][1]["name"] == "Count" and option["yAxis"][1]["type"] == "value"
    assert option["series"][1]["yAxisIndex"] == 1
    assert option["legend"]["data"] == ["AUC", "Size"]


def test_trimmed_horizontal_bars_keep_their_own_values():
    option = vz.barplot(x=["f1", "f2", "f3", "f4"], y=[0.1, 0.2, 0.3, 0.4], orient="horizontal").render()
    for axis in option["yAxis"]:
        if axis["type"] == "category":
            axis["data"] = axis["data"][-2:]
    kept = {item["value"][1]: item["value"][0] for item in option["series"][0]["data"]
            if item["value"][1] in option["yAxis"][0]["data"]}
    assert kept == {"f3": 0.3, "f4": 0.4}


def test_stem_positions_may_be_replaced_by_labels():
    chart = vz.barstemplot(x=np.array(["a", "b", "c"]), y=[3.0, -5.0, 1.0], value=[1, 2, 3],
                           stem_value=[0.5, 0.6, 0.7])
    labels = None
    for series in chart.series:
        if series.type == "bar":
            labels = series.x_value
        elif series.type == "line":
            for point in series.data[:2]:
                point[1] = labels[int(point[1])]
    option = chart.render()
    assert [s["data"][1] for s in option["series"][1:]] == [[0.5, "a"], [0.6, "b"], [0.7, "c"]]
    chart.set_title("Predicted: 2.5000 | Actual: 3.0000")
    assert chart.render()["title"]["text"] == "Predicted: 2.5000 | Actual: 3.0000"


@pytest.mark.parametrize(
    "grid, positions, expected_left, expected_top",
    [
        ([10, 10], [[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]], ["10%", "10%"], ["2%", "69.2%"]),
        ([1, 10], [[[0, 1], [0, 7]], [[0, 1], [8, 10]]], ["0%", "0%"], ["2%", "78.8%"]),
    ],
)
def test_subplot_panels_follow_the_grid(grid, positions, expected_left, expected_top):
    panels = [vz.lineplot([0, 1], [0, 1]), vz.kdeplot([1.0, 2.0, 3.0])]
    option = vz.SubPlots(panels, subplots_grid=grid, subplots_position=positions).render()
    assert [g["left"] for g in option["grid"]] == expected_left
    assert [g["top"] for g in option["grid"]] == expected_top
    assert [a["gridIndex"] for a in option["xAxis"]] == [0, 1]


def test_subplot_axes_follow_panel_order_and_share_rows():
    first = vz.barplot(["f1", "f2"], [1, 2], orient="horizontal").set_xaxis(axis_name="AUC")
    second = vz.barplot(["f1", "f2"], [3, 4], orient="horizontal").set_xaxis(axis_name="Gap")
    figure = vz.SubPlots([first, second], subplots_grid=[10, 10],
                         subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]], sharey="row")
    figure.set_yaxis(axis_name="Feature", name_location="end", name_gap=5).set_title("Group")
    option = figure.render()
    assert option["xAxis"][1]["name"] == "Gap"
    assert option["yAxis"][0]["data"] == option["yAxis"][1]["data"] == ["f1", "f2"]
    assert option["yAxis"][1]["axisLabel"]["show"] is False and option["yAxis"][0]["name"] == "Feature"


def test_subplots_carry_the_heat_map_visual_map():
    scree = vz.barplot(x=["PC1", "PC2"], y=[0.7, 0.3])
    loadings = vz.heatmap(np.array([[0.1, -0.2], [0.3, 0.4]]), row_names=["PC1", "PC2"], col_names=["a", "b"])
    figure = vz.SubPlots([scree, loadings], [10, 10], [[[1, 10], [7, 10]], [[1, 10], [0, 6]]])
    figure.set_visualmap(calculable=True)
    visualmap = figure.render()["visualMap"]
    assert visualmap["seriesIndex"] == [1] and visualmap["calculable"] is True


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"top": 60, "bottom": "20%", "height": 400}, 260),
        ({"top": "10%", "bottom": "20%", "height": 400, "with_title": True}, 250),
        ({"top": "90px", "height": 100}, 20),
    ],
)
def test_get_itemheight(kwargs, expected):
    assert vz.plot.utils.get_itemheight(**kwargs) == expected


@pytest.mark.parametrize(
    "values, expected",
    [([0.0, 100.0], 0), ([0.0, 1.0], 2), ([0.001, 0.002], 5), ([3.0, 3.0], 2), ([], 0), ([NAN, np.inf], 0),
     (np.array(["a", "b"], dtype=object), 0)],
)
def test_auto_round_num(values, expected):
    result = vz.plot.utils.auto_round_num(values)
    assert result == expected and type(result) is int


def test_click_links_through_set_event():
    seen = []
    chart = vz.barplot(x=["f1", "f2"], y=[1, 2])
    chart.set_event(type_="click", func=lambda js, py: seen.append((js, py)) or "<b>chart</b>", link_id="area",
                    additional_info={"ts": 1})
    event = chart.render()["event"]
    assert event["type_"] == "click" and event["link_id"] == "area" and event["task"] == "singleselect"
    assert get_resource(event["event_id"]) == {}
    reply = handle_click(event["event_id"], {"selected": "f2"})
    assert reply == {"link_id": "area", "content": "<b>chart</b>", "error": None}
    assert seen == [({"selected": "f2"}, {"ts": 1})]
    handle_click(event["event_id"], {"selected": "f1"})
    assert get_resource(event["event_id"]) == {"selected": "f1"}


def test_click_links_through_shared_data_survive_a_failing_handler():
    def failing(js_input, py_input):
        raise RuntimeError("no model")

    data = {"func": failing, "link_id": "area", "figsize": (6, 4)}
    vz.add_share_data(id="1700000000.5", data=data)
    reply = handle_click("1700000000.5", {"selected": "f1"})
    assert reply["error"] == "RuntimeError: no model" and reply["content"] is None
    assert get_resource("1700000000.5") == {"selected": "f1"}
    assert handle_click("unknown id", {"selected": "x"}) is None and get_resource("unknown id") == {}


def test_the_click_channel_runs_the_handler_and_sends_its_reply_to_the_page():
    from vizorane.render.local_server.channel import ClickChannel

    chart = vz.barplot(x=["f1", "f2"], y=[1, 2])
    chart.set_event(type_="click", func=lambda js, py: "<b>%s</b>" % js["selected"], link_id="area")
    event_id = chart.render()["event"]["event_id"]
    channel = ClickChannel()
    sent = []
    channel.send = sent.append
    channel._handle_event(None, {"event": "click", "data": {"event_id": event_id, "link_id": "area",
                                                            "selected": "f2"}}, [])
    # Only the charting layer's own chart HTML is drawn as HTML; any other answer is text.
    assert sent == [{"method": "show", "args": [{"link_id": "area", "html": None, "text": "<b>f2</b>", "error": None}]}]
    assert get_resource(event_id) == {"selected": "f2"}
    for stray in ({"event_id": "unknown", "selected": "f1"}, {"selected": "f1"}, "f1"):
        channel._handle_event(None, {"event": "click", "data": stray}, [])
    assert len(sent) == 1
