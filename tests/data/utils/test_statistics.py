import numpy as np
import pandas as pd
import pytest

from kavrin.data.utils.statistics import (
    analyze_categorical, analyze_date, analyze_mixed, analyze_numerical, analyze_overview)


def test_overview_counts_cells_rows_and_types():
    data = np.array([["A", 1.0], ["A", 1.0], ["B", np.nan]], dtype=object)
    record = analyze_overview(data, feature_types=["numerical", "date", "numerical", "bogus"])
    assert list(record) == ["samples", "features", "numerical", "categorical", "mixed", "date", "duplicated",
                            "missing cells", "missing cells (%)", "infinite cells", "infinite cells (%)"]
    assert (record["samples"], record["features"], record["duplicated"]) == (3, 2, 2)
    assert (record["numerical"], record["categorical"], record["mixed"], record["date"]) == (2, 0, 0, 1)
    assert (record["missing cells"], record["missing cells (%)"]) == (1, pytest.approx(1 / 6))
    assert (record["infinite cells"], record["infinite cells (%)"]) == (0, 0.0)


def test_overview_of_a_table_without_rows():
    record = analyze_overview(np.zeros((0, 2)), feature_types=["numerical"] * 2)
    assert (record["samples"], record["missing cells"], record["duplicated"]) == (0, 0, 0)
    assert np.isnan(record["missing cells (%)"]) and np.isnan(record["infinite cells (%)"])


def test_numerical_record():
    record = analyze_numerical("x", np.array([1, 2, np.nan, np.inf], dtype=object))
    assert record == {"type": "numerical", "name": "x", "missing": 1, "inf": 1, "unique": 2, "mean": 1.5, "std": 0.5,
                      "min": 1.0, "25%": 1.25, "median": 1.5, "75%": 1.75, "max": 2.0}
    single = analyze_numerical("x", np.array([4.0]))
    assert single["std"] == 0.0 and single["min"] == single["max"] == 4.0
    with pytest.raises(ValueError):
        analyze_numerical("x", np.array([np.nan, np.inf]))


def test_categorical_record_ranks_ties_by_later_category_first():
    record = analyze_categorical("c", np.array(["b", "a", "b", None, "c", "a"], dtype=object))
    assert record["missing"] == 1 and record["unique"] == 3
    assert record["categories"].tolist() == ["a", "b", "c"]
    assert record["counts"].tolist() == [2, 2, 1]
    assert record["percentage"].tolist() == pytest.approx([0.4, 0.4, 0.2])
    assert [(record["top%d" % k], record["top%d-counts" % k]) for k in (1, 2, 3)] == [("b", 2), ("a", 2), ("c", 1)]


@pytest.mark.parametrize("values, top_keys", [(["a", "b", "a"], 2), ([None, None], 0)])
def test_categorical_record_has_only_the_top_keys_that_apply(values, top_keys):
    record = analyze_categorical("c", np.array(values, dtype=object))
    assert sum(key.startswith("top") for key in record) == 2 * top_keys


def test_mixed_record():
    data = np.array(["1", "x", 2.5, None, "y", "x", np.inf], dtype=object)
    record = analyze_mixed("m", data)
    assert (record["missing"], record["inf"], record["unique"]) == (1, 1, 2)
    assert [record[key] for key in ("mean", "std", "min", "25%", "median", "75%", "max")] == pytest.approx(
        [1.75, 0.75, 1.0, 1.375, 1.75, 2.125, 2.5])
    assert record["categories"].tolist() == ["x", "y"] and record["counts"].tolist() == [2, 1]
    assert record["percentage"].tolist() == pytest.approx([2 / 3, 1 / 3])
    numeric_only = analyze_mixed("m", np.array(["1", " 2.5 ", "1e3"], dtype=object))
    assert numeric_only["max"] == 1000.0 and numeric_only["categories"].size == 0


def test_date_record():
    data = np.array(["2020-01-01", "2020-03-01", "not a date", None], dtype=object)
    record = analyze_date("d", data)
    assert record == {"type": "date", "name": "d", "missing": 2, "unique": 2, "min": pd.Timestamp("2020-01-01"),
                      "max": pd.Timestamp("2020-03-01"), "range_days": 60}
    assert analyze_date("d", pd.DataFrame({"d": data}))["range_days"] == 60
    assert analyze_date("d", ["2020-01-01 00:00", "2020-01-02 12:00"])["range_days"] == 1
    empty = analyze_date("d", np.array(["x", "y"], dtype=object))
    assert (empty["missing"], empty["unique"], empty["min"], empty["range_days"]) == (2, 0, None, None)
