"""The missing cell of a feature in the effect charts and value records, on a model of the effect
interface whose missing values have a cell of their own."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.interpret.fanova.global_effects import GlobalEffects
from kavrin.utils.constants import CATEGORICAL, REGRESSION
from tests.models.conftest import StandInDataSet
from tests.testsuite.interpret.fanova.missing_cells import MISSING_EFFECT, MISSING_READ, MissingCellModel


class Host(GlobalEffects):
    def __init__(self, dataset, model):
        self.dataset, self.model = dataset, model

    def calculate_ei(self, X):
        return np.array(["a", "b", "a & b"], dtype=object), np.array([0.25, 0.25, 0.5])


def host(shares=(0.3, 0.1), missing_value=None):
    """a numerical, b categorical; each misses a value, and holds -999 once."""
    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0, 2.0, -999.0, 4.0], "b": [0.0, 1.0, 2.0, 1.0, -999.0, np.nan],
                          "y": np.arange(6.0)})
    dataset = StandInDataSet(frame, target="y", task_type=REGRESSION, feature_types={"b": CATEGORICAL})
    return Host(dataset, MissingCellModel(shares, missing_value=missing_value))


def probes(model):
    return [probe for _, probe in model.calls]


@pytest.mark.parametrize("feature, kind, cell", [
    ("a", "line", [["missing", MISSING_EFFECT["a"]]]),
    ("b", "bar", [{"value": ["missing", MISSING_EFFECT["b"]], "itemStyle": {}}]),
])
def test_a_main_effect_shows_its_missing_cell_beside_the_curve(feature, kind, cell):
    plain = host(shares=(0.0, 0.0), missing_value=-999.0).run_effects(features=feature, grid_size=4)
    shown = host(missing_value=-999.0)
    result = shown.run_effects(features=feature, grid_size=4)
    # Its own key of the value record; the grid, the effect on it and the table are as without it.
    assert result.value["Missing"] == MISSING_EFFECT[feature] and "Missing" not in plain.value
    assert list(result.value)[:3] == ["Value", "Effect", "Details"]
    pd.testing.assert_frame_equal(result.table, plain.table)
    # One model call: the grid, then one row missing the feature.
    (probe,) = probes(shown.model)
    column = "ab".index(feature)
    assert len(probe) == len(result.table) + 1 and np.isnan(float(probe[-1, column]))
    options = result.options
    assert options["title"] == plain.options["title"]
    curve, point = options["series"]
    assert curve["data"] == plain.options["series"][0]["data"] and curve["type"] == kind
    # Off the feature's axis: a narrow panel of its own, on the curve's effect scale.
    assert point["type"] == kind and point["data"] == cell and point["xAxisIndex"] == 1
    assert options["xAxis"][1] == dict(options["xAxis"][1], type="category", data=["missing"])
    assert options["xAxis"][0]["name"] == feature and options["xAxis"][0]["type"] == plain.options["xAxis"][0]["type"]
    ends = [(axis["min"], axis["max"]) for axis in options["yAxis"]]
    heights = np.append(result.value["Effect"], MISSING_EFFECT[feature])
    assert ends[0] == ends[1] and ends[0][0] <= min(heights) and max(heights) <= ends[0][1]
    assert [grid["bottom"] for grid in options["grid"]] == [60, 60]


@pytest.mark.parametrize("shares", [(0.0, 0.0), (None, None)], ids=["complete rows", "record made before"])
@pytest.mark.parametrize("features", ["a", "b", ("a", "b")])
def test_without_missing_rows_an_effect_is_charted_as_it_was(shares, features):
    shown = host(shares=shares)
    result = shown.run_effects(features=features, grid_size=4)
    assert "Missing" not in result.value and "graphic" not in result.options
    assert isinstance(result.options["grid"], dict) and len(result.options["series"]) == 1
    # The probe holds the grid alone.
    (probe,) = probes(shown.model)
    assert len(probe) == np.size(result.value["Effect"]) and not np.isnan(probe.astype(float)).any()


@pytest.mark.parametrize("shares, keys", [((0.3, 0.1), ["a", "b", "a & b"]), ((0.3, 0.0), ["a"]),
                                          ((0.0, 0.1), ["b"])])
def test_a_pair_keeps_its_map_and_table_and_holds_its_missing_cells_in_the_value(shares, keys):
    plain = host(shares=(0.0, 0.0)).run_effects(features=("b", "a"), grid_size=3)
    shown = host(shares=shares)
    result = shown.run_effects(features=("b", "a"), grid_size=3)
    assert len(shown.model.calls) == 1
    a_grid, b_grid = result.value["Value"]
    missing = result.value["Missing"]
    assert list(missing) == keys
    expected = {"a": MISSING_READ["a"] * b_grid[::-1], "b": a_grid * MISSING_READ["b"],
                "a & b": MISSING_READ["a"] * MISSING_READ["b"]}
    for key in keys:
        np.testing.assert_array_equal(missing[key], expected[key])
    # As the row (a missing, over the columns of "Effect") and the column (b missing, over its rows).
    assert [np.shape(missing[key]) for key in keys if key != "a & b"] == [
        (result.value["Effect"].shape[1 - "ab".index(key)],) for key in keys if key != "a & b"]
    np.testing.assert_array_equal(result.value["Effect"], plain.value["Effect"])
    pd.testing.assert_frame_equal(result.table, plain.table)
    # The map keeps its extent and cells, and says below it where the missing cells are.
    for key in ("xAxis", "yAxis", "series", "visualMap", "title"):
        assert result.options[key] == plain.options[key]
    (note,) = result.options["graphic"]
    named = " or ".join(feature for feature in ("a", "b") if feature in keys)
    assert note["style"]["text"] == 'Cells with %s missing are in the result\'s value "Missing"' % named
    assert result.options["grid"]["bottom"] > plain.options["grid"]["bottom"]


@pytest.mark.parametrize("missing_value, lowest, categories", [
    (-999.0, 1.0, [0.0, 1.0, 2.0]), (None, -999.0, [-999.0, 0.0, 1.0, 2.0])],
    ids=["the model's number for missing", "an ordinary number"])
def test_the_grid_leaves_out_missing_values_and_the_models_number_for_them(missing_value, lowest, categories):
    result = host(missing_value=missing_value).run_effects(grid_size=4)
    np.testing.assert_array_equal(result.value["a"]["Value"], np.linspace(lowest, 4.0, 4))
    assert result.value["b"]["Value"].tolist() == categories
    assert result.options["b"]["xAxis"][0]["data"] == [str(value) for value in categories]
