"""The result artifact: what is written for each kind of value, and how tables are read back."""

from __future__ import annotations

import datetime
import json
import math

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.utils.artifact import artifact_text, get_depth, json_key, plain, rebuild_table
from kavrin.utils.helper import HashableDict
from kavrin.utils.results import ValidationResult


class _Opaque:
    def __repr__(self):
        return "Opaque(" + "x" * 500 + ")"


@pytest.mark.parametrize("key, text", [
    ("Finance", "Finance"), (3, "3"), (np.int64(3), "3"), (0.5, "0.5"), (True, "true"), (None, "null"),
    (("AUC", "train"), "AUC_-_-_train"), (("AUC", 1), "AUC_-_-_1"), ((0.1, np.int32(2)), "0.1_-_-_2"),
    (datetime.date(2024, 5, 1), "2024-05-01"), (pd.Timestamp("2024-05-01 10:30"), "2024-05-01T10:30:00"),
    (float("nan"), "NaN"),
])
def test_keys_become_text_that_loads_back(key, text):
    assert json_key(key) == text


@pytest.mark.parametrize("value, expected", [
    (float("nan"), None), (float("-inf"), None), (np.float32(np.inf), None), (1.5, 1.5), (np.int8(-3), -3),
    (np.bool_(True), True), ("nan in Finance", "nan in Finance"), ((1, (2, 3)), [1, [2, 3]]),
    (np.array([1.0, np.nan, np.inf]), [1.0, None, None]), (np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
    (np.array([[0.5, np.nan]]), [[0.5, None]]), (np.array(["a", "b"]), ["a", "b"]),
    (np.array(["2024-01-02", "NaT"], dtype="datetime64[ns]"), ["2024-01-02T00:00:00.000000000", None]),
    (np.datetime64("2024-01-02"), "2024-01-02"), (pd.NaT, None), (pd.NA, None),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"), (datetime.timedelta(minutes=1), 60.0),
    ({("a", 1): np.float64(2.0)}, {"a_-_-_1": 2.0}), (HashableDict(g=HashableDict(x=(1, 2))), {"g": {"x": [1, 2]}}),
    (pd.Series([1.0, None], index=["r", "s"]), {"r": 1.0, "s": None}), (pd.Index([1, 2]), [1, 2]),
    ({1, 1}, [1]),
])
def test_values_become_plain_json(value, expected):
    assert plain(value) == expected


def test_other_objects_become_a_short_description():
    text = plain({"estimator": _Opaque(), "func": len})
    assert text["estimator"].startswith("Opaque(xxx") and len(text["estimator"]) == 200
    assert text["func"] == "<built-in function len>"


def _result(**fields):
    base = dict(key="diagnose_accuracy_table", data="credit", model="gbm", inputs={"dataset": "test"},
                value={}, table=None, options=None)
    base.update(fields)
    return ValidationResult(**base)


def test_artifact_text_layout():
    frame = pd.DataFrame({("AUC", "train"): [0.9, np.nan], ("AUC", 1): [0.8, 0.75]})
    text = artifact_text(_result(inputs={"label": "caf\u00e9", "alphas": (0.1, 0.2)}, value={"gap": np.float64(0.1)},
                                 table=frame))
    assert text == (
        '{"key": "diagnose_accuracy_table", "inputs": {"label": "caf\\u00e9", "alphas": [0.1, 0.2]}, '
        '"model": "gbm", "data": "credit", "value": {"gap": 0.1}, "options": null, '
        '"table": {"AUC_-_-_train": {"0": 0.9, "1": NaN}, "AUC_-_-_1": {"0": 0.8, "1": 0.75}}}')
    assert text.isascii() and "\n" not in text


@pytest.mark.parametrize("table, stored", [
    (None, None),
    ({"t1": pd.DataFrame({"a": [1]}), "t2": pd.DataFrame({"b": ["x"]})}, {"t1": {"a": {"0": 1}}, "t2": {"b": {"0": "x"}}}),
    (pd.DataFrame({"v": [1.0]}, index=pd.MultiIndex.from_tuples([("a", 1)])), {"v": {"a_-_-_1": 1.0}}),
    (pd.DataFrame({"when": pd.to_datetime(["2024-01-01", None])}), {"when": {"0": "2024-01-01T00:00:00", "1": None}}),
    (pd.DataFrame({"n": pd.array([1, None], dtype="Int64"), "c": pd.Categorical(["u", "v"])}),
     {"n": {"0": 1, "1": None}, "c": {"0": "u", "1": "v"}}),
    ({"s": pd.Series([1, 2])}, {"s": {"0": 1, "1": 2}}),
    ("a note", "a note"),
])
def test_tables_are_stored_as_column_dictionaries(table, stored):
    assert json.loads(artifact_text(_result(table=table)))["table"] == stored


def test_a_result_without_a_field_cannot_be_written():
    class Partial:
        key, inputs, model, data, value, table = "k", {}, "m", "d", {}, None

    with pytest.raises(AttributeError):
        artifact_text(Partial())


@pytest.mark.parametrize("value, depth", [
    (3, 0), ([{"a": {}}], 0), ({}, 1), ({"a": 1}, 1), ({"a": {"b": 1}}, 2), ({"a": {}, "b": {"c": {"d": 1}}}, 3),
])
def test_depth(value, depth):
    assert get_depth(value) == depth


def test_one_stored_table_comes_back_as_one_frame():
    stored = json.loads('{"a_-_-_x": {"0": 1.0, "1": NaN}, "a_-_-_y": {"1": 2.0, "0": 3.0}, "AUC_-_-_1": {"0": 4}}')
    table = rebuild_table(stored)
    assert list(table.columns) == [("a", "x"), ("a", "y"), ("AUC", "1")]
    assert list(table.index) == ["0", "1"]
    assert table[("a", "y")].tolist() == [3.0, 2.0] and math.isnan(table.loc["1", ("a", "x")])


def test_stored_tables_by_name_come_back_as_frames_in_order():
    tables = rebuild_table({"train": {"m_-_-_1": {"0": 1}}, "test": {"m": {"0": 2}}})
    assert list(tables) == ["train", "test"]
    assert list(tables["train"].columns) == [("m", "1")] and tables["test"].loc["0", "m"] == 2


@pytest.mark.parametrize("stored, expected", [(None, None), ({}, {})])
def test_empty_tables(stored, expected):
    assert rebuild_table(stored) == expected


def test_register_round_trip_of_a_frame_keeps_values_and_labels():
    frame = pd.DataFrame({("AUC", "train"): [0.9, np.nan, 0.7], ("AUC", "test"): [0.1, 0.2, 0.3]}, index=[0, 1, 2])
    back = rebuild_table(json.loads(artifact_text(_result(table=frame)))["table"])
    assert back.columns.tolist() == frame.columns.tolist()
    np.testing.assert_array_equal(back.to_numpy(), frame.to_numpy())


def test_a_list_of_tables_comes_back_as_a_list_of_frames():
    tables = [pd.DataFrame({"Value": [0.5, 1.5], "Effect": [-1.0, 1.0]}), pd.DataFrame({"Value": ["a"], "Effect": [0.0]})]
    stored = json.loads(artifact_text(_result(table=tables)))["table"]
    assert stored[1] == {"Value": {"0": "a"}, "Effect": {"0": 0.0}}
    back = rebuild_table(stored)
    assert [type(frame) for frame in back] == [pd.DataFrame, pd.DataFrame]
    assert back[0]["Effect"].tolist() == [-1.0, 1.0] and back[1].columns.tolist() == ["Value", "Effect"]


def _cells_of(values):
    """Cells with NaN as the text "nan", so that lists holding it compare equal."""
    return ["nan" if isinstance(value, float) and math.isnan(value) else value for value in values]


@pytest.mark.parametrize("column, dtype, cells", [
    ([np.nan, np.nan], "float64", ["nan", "nan"]),
    ([0.5, np.nan], "float64", [0.5, "nan"]),
    ([np.inf, -np.inf], "float64", [np.inf, -np.inf]),
    ([1, 2], "int64", [1, 2]),
    (["a", None], "object", ["a", None]),
    ([None, None], "object", [None, None]),
    (pd.array([None, 1.5], dtype="Float64"), "float64", ["nan", 1.5]),
    (pd.Categorical(["u", None]), "object", ["u", None]),
], ids=["all-missing-numbers", "numbers-with-a-gap", "infinities", "integers", "text-with-a-gap", "no-text",
        "nullable-floats", "categories-with-a-gap"])
def test_table_columns_load_back_as_stored(column, dtype, cells):
    stored = json.loads(artifact_text(_result(table=pd.DataFrame({"c": column}))))
    back = rebuild_table(stored["table"], stored.get("table_kinds"))["c"]
    assert back.dtype == dtype and _cells_of(back.tolist()) == cells


@pytest.mark.parametrize("stored, dtype, cells", [
    # A fairness group with an empty side: every number missing, stored as null.
    ({"0": None, "1": None}, "float64", ["nan", "nan"]),
    ({"0": 0.5, "1": None}, "float64", [0.5, "nan"]),
    ({"0": 1, "1": 2}, "int64", [1, 2]),
    ({"0": "a", "1": None}, "object", ["a", None]),
], ids=["all-missing-numbers", "numbers-with-a-gap", "integers", "text-with-a-gap"])
def test_columns_of_artifacts_that_stored_missing_numbers_as_null_load_back_as_numbers(stored, dtype, cells):
    back = rebuild_table({"c": stored, "n": {"0": 1.0, "1": 2.0}})["c"]
    assert back.dtype == dtype and _cells_of(back.tolist()) == cells


def test_values_keep_their_missing_and_infinite_numbers():
    value = {"female": {"distance": np.nan, "scores": np.array([0.5, np.nan, np.inf]), "limits": (-np.inf, 1.0)},
             "data_info": {"sample_idx2": None}}
    stored = json.loads(artifact_text(_result(value=value)))["value"]
    assert _cells_of([stored["female"]["distance"]]) == ["nan"]
    assert _cells_of(stored["female"]["scores"]) == [0.5, "nan", np.inf]
    assert stored["female"]["limits"] == [-np.inf, 1.0] and stored["data_info"] == {"sample_idx2": None}
