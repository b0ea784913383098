"""Rendered options of every builder, for each call form the rest of the system uses."""

from __future__ import annotations

import copy
import datetime
import json

import numpy as np
import pandas as pd
import pytest

import vizorane as vz
from kavrin.utils.helper import NumpyEncoder

NAN = float("nan")
X5 = [0.0, 0.25, 0.5, 0.75, 1.0]
Y5 = np.array([0.1, 0.4, NAN, 0.2, 0.9])


def _series_names(option):
    return [series.get("name") for series in option["series"]]


def _line(option, names, points):
    assert [series["type"] for series in option["series"]] == ["line"] * len(names)
    assert _series_names(option) == names
    assert [len(series["data"]) for series in option["series"]] == points


def _bars(option, labels, axis="xAxis"):
    series = option["series"][0]
    assert series["type"] == "bar" and series["x_value"] == labels
    assert all(isinstance(item, dict) and "itemStyle" in item for item in series["data"])
    category = option[axis][0]
    assert category["type"] == "category" and category["data"] == labels


def _heat(option, x_labels, y_labels, cells):
    assert option["xAxis"][0]["data"] == x_labels and option["yAxis"][0]["data"] == y_labels
    assert option["series"][0]["type"] == "heatmap" and len(option["series"][0]["data"]) == cells
    assert isinstance(option["visualMap"], dict) and option["visualMap"]["show"] is True


CASES = {
    "line, scalar label": (lambda: vz.lineplot(x=X5, y=Y5, label="Pred"), lambda o: _line(o, ["Pred"], [5])),
    "line, y of shape (k,1)": (lambda: vz.lineplot(x=list(X5), y=Y5.reshape(-1, 1)), lambda o: _line(o, [None], [5])),
    "line, colour": (
        lambda: vz.lineplot(x=X5, y=Y5, color="blue"),
        lambda o: o["series"][0]["lineStyle"] == {"color": "blue"},
    ),
    "line, positional": (lambda: vz.lineplot(X5, Y5), lambda o: o["series"][0]["data"][2] == [0.5, None]),
    "line, label array": (
        lambda: vz.lineplot(X5, Y5, label=np.array(["b", "a", "b", "a", "b"])),
        lambda o: _line(o, ["b", "a"], [3, 2]),
    ),
    "line, step": (
        lambda: vz.lineplot(x=X5, y=Y5, label=np.array(["g"] * 5), step="end"),
        lambda o: o["series"][0]["step"] == "end",
    ),
    "line, metric symbol": (
        lambda: vz.lineplot(x=[1, 2, 3], y=[0.5, 0.6, 0.7], label="AUC", symbol="circle"),
        lambda o: o["series"][0]["showSymbol"] is True and o["series"][0]["symbol"] == "circle",
    ),
    "line, y keyword": (lambda: vz.lineplot(X5, y=list(Y5)), lambda o: _line(o, [None], [5])),
    "line, int labels": (
        lambda: vz.lineplot(X5, Y5, label=np.array([0, 2, 0, 2, 0]), symbol="circle"),
        lambda o: _line(o, ["0", "2"], [3, 2]),
    ),
    "line, text x": (
        lambda: vz.lineplot(x=["a", "b", "c"], y=[1, 2, 3]),
        lambda o: o["xAxis"][0]["type"] == "category" and o["series"][0]["data"][0] == ["a", 1.0],
    ),
    "bar, NaN heights": (
        lambda: vz.barplot(x=["a", "b", "c"], y=[1.0, NAN, 3.0]),
        lambda o: _bars(o, ["a", "b", "c"]) or o["series"][0]["data"][1]["value"] == ["b", None],
    ),
    "bar, y of shape (1,k)": (
        lambda: vz.barplot(x=np.array(["a", "b"]), y=np.array([[1.0, 2.0]])),
        lambda o: _bars(o, ["a", "b"]),
    ),
    "bar, label": (
        lambda: vz.barplot(x=["a", "b", "a", "b"], y=[1, 2, 3, 4], label=["m1", "m1", "m2", "m2"], orient="vertical"),
        lambda o: _series_names(o) == ["m1", "m2"] and o["series"][1]["data"][1]["value"] == ["b", 4.0],
    ),
    "bar, full width": (
        lambda: vz.barplot(x=["a"], y=[1], orient="vertical", bar_width="100%"),
        lambda o: o["series"][0]["barWidth"] == "100%",
    ),
    "bar, horizontal": (
        lambda: vz.barplot(x=["low", "mid", "top"], y=[1, 2, 3], orient="horizontal"),
        lambda o: _bars(o, ["low", "mid", "top"], axis="yAxis") or o["series"][0]["data"][2]["value"] == [3.0, "top"],
    ),
    "bar, positional horizontal": (
        lambda: vz.barplot(["f1", "f2"], pd.Series([0.3, 0.5], index=[10, 3]), orient="horizontal"),
        lambda o: [item["value"] for item in o["series"][0]["data"]] == [[0.3, "f1"], [0.5, "f2"]],
    ),
    "bar, dodge": (
        lambda: vz.barplot(x=["a", "a"], y=[1, 2], label=["p", "q"], multiple="dodge"),
        lambda o: _series_names(o) == ["p", "q"],
    ),
    "bar, empty": (lambda: vz.barplot(x=[], y=[], orient="horizontal"), lambda o: o["series"][0]["data"] == []),
    "scatter, thinned": (
        lambda: vz.scatterplot(x=np.arange(30000.0), y=np.arange(30000.0), sampling=True),
        lambda o: 0 < len(o["series"][0]["data"]) <= 10000 and o["series"][0]["large"] is True,
    ),
    "scatter, not thinned by default": (
        lambda: vz.scatterplot(x=np.arange(30000.0), y=np.arange(30000.0)),
        lambda o: len(o["series"][0]["data"]) == 30000,
    ),
    "scatter, colour and trend": (
        lambda: vz.scatterplot(x=X5, y=[1, 2, 3, 2, 1], samples_color=[5, 4, 3, 2, NAN], smoother_order=2,
                               allow_large=False),
        lambda o: o["visualMap"]["seriesIndex"] == [0] and o["series"][0]["data"][4] == [1.0, 1.0, None]
        and o["series"][1]["type"] == "line",
    ),
    "scatter, label and trend": (
        lambda: vz.scatterplot(x=X5, y=[1, 2, 3, 2, 1], smoother_order=1, label=["u", "v", "u", "v", "u"],
                               allow_large=False),
        lambda o: _series_names(o) == ["u", "v", "Trend"] and o["legend"]["data"] == ["u", "v"],
    ),
    "scatter, dates": (
        lambda: vz.scatterplot(x=pd.to_datetime(["2024-01-01", "2024-02-01", None]).to_numpy(), y=[1, 2, 3],
                               smoother_order=1),
        lambda o: o["xAxis"][0]["type"] == "time" and o["series"][0]["data"][0] == ["2024-01-01T00:00:00", 1.0]
        and o["series"][0]["data"][2][0] is None,
    ),
    "heatmap, positional with labels": (
        lambda: vz.heatmap(np.arange(6.0).reshape(3, 2), show_label=True),
        lambda o: _heat(o, ["0", "1", "2"], ["0", "1"], 6) or o["series"][0]["data"][3] == [1.0, 1.0, 3.0],
    ),
    "heatmap, extent": (
        lambda: vz.heatmap(data=np.ones((3, 2)), extent=[0, 1, 10, 20]),
        lambda o: _heat(o, ["0", "0.5", "1"], ["10", "20"], 6),
    ),
    "heatmap, names and NaN cell": (
        lambda: vz.heatmap(np.array([[1.0, NAN], [2.0, 3.0]]), row_names=["r1", "r2"], col_names=["c1", "c2"]),
        lambda o: _heat(o, ["r1", "r2"], ["c1", "c2"], 3) or o["visualMap"]["min"] == 1.0,
    ),
    "heatmap, no rows": (
        lambda: vz.heatmap(np.empty((0,), dtype=object)).set_yaxis(data=["f1", "f2"]).set_xaxis("Steps"),
        lambda o: _heat(o, [], ["f1", "f2"], 0) or o["xAxis"][0]["name"] == "Steps",
    ),
    "box, mixed groups": (
        lambda: vz.boxplot(x=np.ma.masked_array(np.array(["a", True, 3, "a", True, 3], dtype=object),
                                                mask=[0, 0, 0, 0, 0, 1]),
                           y=[1.0, 2.0, 3.0, NAN, 4.0, 5.0], orient="vertical"),
        lambda o: o["xAxis"][0]["data"] == ["a", "True", "3", "None"] and all("y_lim" in s for s in o["series"]),
    ),
    "box, horizontal with outliers": (
        lambda: vz.boxplot(x=["g"] * 12, y=list(range(11)) + [100], orient="horizontal", outliers=True),
        lambda o: o["yAxis"][0]["data"] == ["g"] and o["series"][1]["data"] == [[100.0, "g"]]
        and o["series"][0]["y_lim"] == [0.0, 100.0],
    ),
    "box, labels without outliers": (
        lambda: vz.boxplot(x=[1, 1, 2, 2], y=[1, 2, 3, 4], label=["m", "n", "m", "n"], orient="vertical",
                           outliers=False),
        lambda o: _series_names(o) == ["m", "n"] and [s["type"] for s in o["series"]] == ["boxplot"] * 2,
    ),
    "histogram, keywords": (
        lambda: vz.histplot(x=[1.0, 2.0, NAN, 2.5, np.inf], bins=3, show_label=None),
        lambda o: o["xAxis"][0]["type"] == "value" and sum(i["value"][1] for i in o["series"][0]["data"]) == 3,
    ),
    "histogram, positional": (
        lambda: vz.histplot(np.linspace(0, 1, 50)),
        lambda o: len(o["series"][0]["data"]) == vz.plot.config.DEFAULT_BINS,
    ),
    "density, labels": (
        lambda: vz.kdeplot(x=[1, 2, 3, 1, 2, 3], label=["a", "a", "a", "b", "b", "b"], common_norm=False),
        lambda o: _series_names(o) == ["a", "b"],
    ),
    "density, constant and filled": (
        lambda: vz.kdeplot(x=[5.0, 5.0, 5.0], common_norm=False, fill_area=True),
        lambda o: "areaStyle" in o["series"][0] and max(p[1] for p in o["series"][0]["data"]) > 0,
    ),
    "bar-stem": (
        lambda: vz.barstemplot(x=np.array(["f1", "f2"]), y=[0.5, -1.0], value=[3.2, "red"]),
        lambda o: _bars(o, ["f1", "f2"], axis="yAxis") or "grid" in o,
    ),
    "bar-stem, stems": (
        lambda: vz.barstemplot(x=["f1", "f2"], y=[0.5, -1.0], value=[1, 2], stem_value=[0.1, 0.2]),
        lambda o: [s["data"][1] for s in o["series"][1:]] == [[0.1, "f1"], [0.2, "f2"]],
    ),
    "3-D scatter": (
        lambda: vz.scatter3Dplot(x=[1, 2], y=[3, 4], z=[5, 6]),
        # The view starts below the title and ends at the chart's bottom edge.
        lambda o: o["series"][0]["type"] == "scatter3D" and o["visualMap"] is None and "top" in o["grid3D"]
        and o["grid3D"]["bottom"] == 0 and o["grid3D"]["height"] == "auto",
    ),
    "3-D scatter, colour": (
        lambda: vz.scatter3Dplot(x=[1, 2], y=[3, 4], z=[5, 6], samples_color=[0.1, 0.9], sampling=False),
        lambda o: o["visualMap"]["dimension"] == 3 and o["series"][0]["data"][1] == [2.0, 4.0, 6.0, 0.9],
    ),
    "3-D scatter, label": (
        lambda: vz.scatter3Dplot(x=[1, 2], y=[3, 4], z=[5, 6], label=np.array([1, 2])),
        lambda o: _series_names(o) == ["1", "2"],
    ),
    "tree": (
        lambda: vz.treeplot(tree_diagram=[{"name": "root", "id": 0, "children": [
            {"name": "leaf", "id": 1, "lineStyle": {"color": "yellow"}}]}]),
        lambda o: o["series"][0]["type"] == "tree" and o["visualMap"] is None and isinstance(o["grid"], dict)
        and o["series"][0]["data"][0]["children"][0]["lineStyle"] == {"color": "yellow"},
    ),
    "figure of layers": (
        lambda: vz.Figure().add(vz.lineplot(x=X5, y=Y5, label="Pred")).add(
            vz.scatterplot(x=X5, y=Y5, label=["p", "q", "p", "q", "p"], sampling=True)),
        lambda o: _series_names(o) == ["Pred", "p", "q"],
    ),
    "figure of a heat map": (
        lambda: vz.Figure().add(vz.heatmap(data=np.eye(2))),
        lambda o: o["xAxis"][0]["type"] == "category" and o["visualMap"]["seriesIndex"] == [0],
    ),
    "subplots": (
        lambda: vz.SubPlots([vz.barplot(x=["a"], y=[1]), vz.lineplot([0, 1], [1, 0])], subplots_grid=[10, 10],
                            subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]]),
        lambda o: len(o["grid"]) == len(o["xAxis"]) == len(o["yAxis"]) == 2
        and [s.get("xAxisIndex") for s in o["series"]] == [0, 1],
    ),
}


@pytest.fixture(params=sorted(CASES), ids=str)
def case(request):
    build, check = CASES[request.param]
    return build, check


def test_rendered_options_have_the_shared_shape(case):
    build, check = case
    option = build().render()
    result = check(option)
    assert result is None or result is True
    assert isinstance(option["chart_id"], str) and option["chart_id"]
    assert isinstance(option["series"], list) and all("type" in series for series in option["series"])
    assert "visualMap" in option and (option["visualMap"] is None or isinstance(option["visualMap"], dict))
    assert set(option["legend"]) >= {"show", "data"}
    assert option["toolbox"]["popup"] is True and option["style"] == {}
    assert set(option["figsize"]) == {"width", "height"}
    assert "text" not in option
    if "grid3D" not in option:
        assert "grid" in option


def test_rendered_options_are_plain_json(case, assert_plain):
    build, _ = case
    option = build().render()
    assert_plain(option)
    text = json.dumps(option, allow_nan=False)
    assert json.loads(text) == option
    assert copy.deepcopy(option) == option
    assert json.loads(json.dumps(option, cls=NumpyEncoder)) == option


def test_render_returns_independent_dicts(case):
    build, _ = case
    chart = build()
    first = chart.render()
    first["series"].clear()
    first["legend"]["show"] = "changed"
    second = chart.render()
    assert second["series"] and second["legend"]["show"] != "changed"
    assert second["chart_id"] == first["chart_id"]


def test_time_axis_accepts_python_dates():
    option = vz.scatterplot(x=[datetime.date(2024, 1, 1), datetime.date(2024, 1, 2)], y=[1, 2]).render()
    assert option["xAxis"][0]["type"] == "time"
    assert option["series"][0]["data"][1] == ["2024-01-02T00:00:00", 2.0]


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: vz.barplot(x=["a", "b"], y=[1]), "same length"),
        (lambda: vz.barplot(x=["a"], y=[1], orient="sideways"), "orient"),
        (lambda: vz.barplot(x=["a"], y=[1], multiple="stack"), "multiple"),
        (lambda: vz.lineplot([1, 2], [1, 2], step="later"), "step"),
        (lambda: vz.lineplot(np.ones((2, 2)), np.ones((2, 2))), "one-dimensional"),
        (lambda: vz.heatmap(np.ones(3)), "two-dimensional"),
        (lambda: vz.heatmap(np.ones((2, 2)), row_names=["a"]), "row_names"),
        (lambda: vz.scatterplot(["a", "b"], [1, 2], smoother_order=1), "trend"),
        (lambda: vz.treeplot([{"id": 0}]), "name"),
        (lambda: vz.SubPlots([vz.barplot(x=["a"], y=[1])], [10, 10], []), "subplots_position"),
        (lambda: vz.SubPlots([vz.treeplot([{"name": "r"}])], [1, 1], [[[0, 1], [0, 1]]]), "2-D chart"),
    ],
)
def test_bad_input_gets_a_clear_error(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_barstemplot_takes_keywords_only():
    with pytest.raises(TypeError):
        vz.barstemplot(["f1"], [1.0], [2.0])
