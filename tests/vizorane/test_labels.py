"""Axis labels that read: every name of a named category axis against its own bar, in a window
that scrolls, and set axis ends written at the ticks' precision."""

from __future__ import annotations

import re

import numpy as np
import pytest

import vizorane as vz
from vizorane.render.export import render_svg

NAMES = ["feature_%02d" % index for index in range(40)]


def _drawn_texts(option):
    """The texts the image export draws for ``option`` (the front end's own layout)."""
    return re.findall(r"<text[^>]*>([^<]*)</text>", render_svg(option))


def _zooms(option, key, kind="slider"):
    return [zoom for zoom in option.get("dataZoom", []) if zoom["type"] == kind and key + "Index" in zoom]


NAMED = {
    "upright bars": (lambda names: vz.barplot(x=names, y=np.arange(len(names), dtype=float)), "xAxis"),
    "lying bars": (lambda names: vz.barplot(x=names, y=np.arange(len(names), dtype=float), orient="horizontal"),
                   "yAxis"),
    "bars and stems": (lambda names: vz.barstemplot(x=names, y=np.arange(len(names), dtype=float),
                                                    value=np.arange(len(names))), "yAxis"),
    "heat map rows": (lambda names: vz.heatmap(np.ones((2, len(names))), col_names=names, row_names=["a", "b"]),
                      "yAxis"),
    "axis data": (lambda names: vz.heatmap(np.ones((2, len(names)))).set_yaxis(data=names), "yAxis"),
}


@pytest.mark.parametrize("case", sorted(NAMED))
def test_a_named_axis_draws_every_name_and_scrolls_from_where_a_reader_starts(case):
    build, key = NAMED[case]
    option = build(NAMES).render()
    assert option[key][0]["axisLabel"]["interval"] == 0
    [zoom] = _zooms(option, key)
    [wheel] = _zooms(option, key, "inside")
    assert zoom[key + "Index"] == [0] and zoom["show"] is True and zoom["zoomLock"] is True
    shown = zoom["endValue"] - zoom["startValue"] + 1
    assert 1 < shown < len(NAMES)
    # A lying chart shows its top (its last entries, the most important); an upright one its left.
    if key == "yAxis":
        assert zoom["endValue"] == len(NAMES) - 1
    else:
        assert zoom["startValue"] == 0
    assert (wheel["startValue"], wheel["endValue"], wheel["disabled"]) == (zoom["startValue"], zoom["endValue"], False)


def test_few_names_keep_a_hidden_slider_and_the_wheel_scrolls_the_page():
    option = vz.barplot(x=["a", "b", "c"], y=[1, 2, 3], orient="horizontal").render()
    [zoom] = _zooms(option, "yAxis")
    [wheel] = _zooms(option, "yAxis", "inside")
    assert (zoom["startValue"], zoom["endValue"], zoom["show"], wheel["disabled"]) == (0, 2, False, True)


@pytest.mark.parametrize("build", [
    lambda: vz.heatmap(np.ones((3, 3)), extent=[0, 1, 0, 1]),
    lambda: vz.boxplot(x=["a", "b"] * 20, y=np.arange(40.0)),
    lambda: vz.lineplot(x=["a", "b", "c"], y=[1, 2, 3]),
], ids=["heat map of values", "boxes", "line over text"])
def test_axes_of_values_and_groups_are_left_to_the_charting_library(build):
    option = build().render()
    assert "dataZoom" not in option
    assert all("interval" not in axis["axisLabel"] for axis in option["xAxis"] + option["yAxis"])


def test_the_highlighted_most_important_bar_lies_in_the_window():
    chart = vz.barplot(x=NAMES, y=np.arange(40.0), orient="horizontal")
    chart.series[0].data[-1]["itemStyle"]["color"] = "#ff7f0e"
    option = chart.render()
    [zoom] = _zooms(option, "yAxis")
    highlighted = [index for index, bar in enumerate(option["series"][0]["data"]) if bar["itemStyle"].get("color")]
    assert highlighted == [39] and zoom["startValue"] <= 39 <= zoom["endValue"]


def test_panels_sharing_their_names_scroll_together_and_mixed_columns_do_not():
    left = vz.barplot(x=NAMES, y=np.arange(40.0), orient="horizontal")
    right = vz.barplot(x=NAMES, y=np.arange(40.0), orient="horizontal")
    shared = vz.SubPlots([left, right], subplots_grid=[10, 10], sharey="row",
                         subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]]).render()
    assert [zoom["yAxisIndex"] for zoom in _zooms(shared, "yAxis")] == [[0, 1]]
    # A step line over [0, 1] above bars of its segments: a window on the bars alone would
    # move them away from their steps.
    line = vz.lineplot(np.linspace(0, 1, 40), np.arange(40.0))
    mixed = vz.SubPlots([line, vz.barplot(x=NAMES, y=np.arange(40.0))], subplots_grid=[10, 10],
                        subplots_position=[[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]).render()
    assert "dataZoom" not in mixed and mixed["xAxis"][1]["axisLabel"]["interval"] == 0


def _gridlines(option):
    """The heights of the horizontal lines the image export draws, by their left end."""
    lines = re.findall(r'd="M([-\d.]+) ([-\d.]+)L[-\d.]+ ([-\d.]+)"', render_svg(option))
    heights = {}
    for left, start, end in lines:
        if start == end:
            heights.setdefault(float(left), set()).add(float(start))
    return heights


def test_panels_side_by_side_keep_one_plot_height_when_the_names_of_one_are_turned():
    """A scale shared across a row reads at the same height in each panel, however much room
    one panel's turned names take below it."""
    names = ["%s category number %d" % (word, index) for index, word in enumerate("abcdef")]
    bars = vz.barplot(names, y=[1.6, 1.5, 1.2, 1.9, 1.2, 1.1]).set_yaxis(lim=(-0.5, 2)).set_xaxis(axis_name="c")
    beside = vz.SubPlots([bars, vz.barplot(["other"], y=[-0.4])], subplots_grid=[10, 1], sharey="row",
                         subplots_position=[[[0, 8.6], [0, 1]], [[8.8, 10], [0, 1]]])
    for grid in beside.grid:
        grid.bottom = 60
    left, right = sorted(_gridlines(beside.render()).items())
    assert len(left[1]) == len(right[1]) == 6
    # The wide panel's plot was raised for its names; the narrow one followed (to a pixel of rounding).
    assert max(left[1]) < 330
    np.testing.assert_allclose(sorted(left[1]), sorted(right[1]), atol=1.01)


@pytest.mark.parametrize("size, key", [((416, 249), "yAxis"), ((335, 200), "yAxis"), ((335, 249), "xAxis")])
def test_drawn_names_are_the_window_of_neighbours_that_fit(size, key):
    orient = "horizontal" if key == "yAxis" else "vertical"
    option = vz.barplot(x=NAMES, y=np.arange(40.0), orient=orient).render()
    option["figsize"] = {"width": size[0], "height": size[1]}
    drawn = [text for text in _drawn_texts(option) if text in NAMES]
    # Each name of the window is drawn, one after the other, from the reader's start.
    assert 3 <= len(drawn) < len(NAMES)
    window = NAMES[-len(drawn):] if key == "yAxis" else NAMES[:len(drawn)]
    assert sorted(drawn) == window


def test_a_colour_scale_makes_way_for_the_slider_beside_it():
    """The scale's end labels, drawn at the right edge, move left by the room made for the
    slider of a named axis when the slider shows, instead of lying on it."""
    def scale_label_x(count):
        option = vz.heatmap(np.linspace(-1, 1, 2 * count).reshape(2, count), row_names=["a", "b"],
                            col_names=NAMES[:count]).render()
        option["figsize"] = {"width": 500, "height": 400}
        found = re.findall(r'<text[^>]*x="([-\d.]+)"[^>]*translate\(([-\d.]+) [-\d.]+\)[^>]*>1.00</text>',
                           render_svg(option))
        return float(found[0][0]) + float(found[0][1]), _zooms(option, "yAxis")

    beside_slider, (slider,) = scale_label_x(40)
    alone, _ = scale_label_x(5)
    assert slider["right"] == 4 and alone - beside_slider == pytest.approx(26)


def test_a_horizontal_colour_scale_lies_between_the_title_and_the_plot():
    chart = vz.heatmap(np.linspace(-1, 1, 10).reshape(2, 5), row_names=["a", "b"], col_names=NAMES[:5])
    chart.set_title("Loadings").set_visualmap(map_range=[-1, 1], orient="horizontal")
    option = chart.render()
    # The plot keeps its width: no room is kept for a scale at its side.
    assert option["grid"]["right"] == 40 and option["visualMap"]["orient"] == "horizontal"
    option["figsize"] = {"width": 416, "height": 300}
    drawn = re.findall(r'<text [^>]*?(?: y="([-\d.]+)")? transform="translate\([-\d.]+ ([-\d.]+)\)"[^>]*>([^<]*)</text>',
                       render_svg(option))
    heights = {text: float(y or 0) + float(shift) for y, shift, text in drawn}
    # Title, then the scale's ends, then the plot's top row, each clear of the next.
    assert heights["Loadings"] + 15 < heights["1.00"] and heights["1.00"] + 30 < heights[NAMES[4]]


def test_a_set_axis_end_is_drawn_at_the_ticks_precision_and_stored_as_given():
    chart = vz.boxplot(x=np.repeat([0.0, 0.1], 5), y=[0.8666666666666667] * 5 + [0.79, 0.8, 0.81, 0.82, 0.83])
    chart.set_yaxis(lim=(0.79, 0.8666666666666667))
    option = chart.render()
    assert option["yAxis"][0]["max"] == 0.8666666666666667
    drawn = _drawn_texts(option)
    assert "0.87" in drawn and "0.86" in drawn and not any(len(text) > 6 for text in drawn)


@pytest.mark.parametrize("lim, formatted", [((0.0, 1.0), False), ((0.79, 0.8666666666666667), True),
                                            ((-0.05, 1.05), False), ((123.456789, None), True)])
def test_only_ends_between_ticks_get_a_formatter(lim, formatted):
    option = vz.lineplot([0, 1], [0, 1]).set_yaxis(lim=lim).render()
    assert ("formatter_func" in option["yAxis"][0]["axisLabel"]) is formatted


def test_a_callers_formatter_is_kept():
    chart = vz.lineplot([0, 1], [0, 1]).set_yaxis(lim=(0.79, 0.8666666666666667))
    chart.yAxis[0].axisLabel["formatter_func"] = {"arguments": "value", "body": "return 'x';"}
    assert chart.render()["yAxis"][0]["axisLabel"]["formatter_func"]["body"] == "return 'x';"


def test_a_title_given_after_rendering_keeps_above_the_plot():
    # The explanations' adapter titles LIME and SHAP charts in their rendered options.
    option = vz.barstemplot(x=NAMES[:5], y=np.arange(5.0), value=np.arange(5)).render()
    option["title"] = {"text": "SHAP", "textStyle": {"fontSize": 15}, "left": "center"}
    option["figsize"] = {"width": 416, "height": 249}
    svg = render_svg(option)
    heights = {text: float(y) for y, text in re.findall(r'<text [^>]*translate\([-\d.]+ ([-\d.]+)\)[^>]*>([^<]*)</text>',
                                                        svg)}
    # The plot, its top bar and name, starts 60 px down: under the title and the room above a plot.
    assert heights["SHAP"] < 30 and heights[NAMES[4]] > 60


def test_an_axis_end_that_would_read_as_a_tick_takes_a_digit_more():
    chart = vz.lineplot([0, 1], [0.78, 0.86]).set_yaxis(lim=(0.77512, 0.8666666666666667))
    option = chart.render()
    option["figsize"] = {"width": 400, "height": 600}
    drawn = _drawn_texts(option)
    # 0.77512 below the tick 0.78 reads 0.775, not a second 0.78.
    assert "0.775" in drawn and drawn.count("0.78") == 1 and "0.87" in drawn
