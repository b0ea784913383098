from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.utils.statistics import analyze_date


def test_numerical_statistics_equal_pandas(ds, table):
    numerical = ds.summary().table["numerical"]
    assert list(numerical.index) == ["num1", "num2", "y"] and numerical.index.name == "name"
    for name in numerical.index:
        column = table[name]
        described = column.describe()
        row = numerical.loc[name]
        assert row["missing"] == column.isna().sum() and row["unique"] == column.nunique()
        assert row["mean"] == pytest.approx(described["mean"])
        assert row["std"] == pytest.approx(column.std(ddof=0))
        for ours, theirs in (("min", "min"), ("25%", "25%"), ("median", "50%"), ("75%", "75%"), ("max", "max")):
            assert row[ours] == pytest.approx(described[theirs])


def test_categorical_and_overview_equal_pandas(ds, table):
    result = ds.summary()
    categorical = result.table["categorical"]
    assert list(categorical.index) == ["cat", "code"]
    for name in categorical.index:
        counts = table[name].value_counts()
        assert categorical.loc[name, "unique"] == table[name].nunique()
        assert categorical.loc[name, "top1-counts"] == counts.iloc[0]
        assert categorical.loc[name, "top1"] == counts.index[0]
    overview = result.table["summary"]
    assert list(overview.index) == [0]
    assert overview.loc[0, "samples"] == 60 and overview.loc[0, "features"] == 7
    assert overview.loc[0, "missing cells"] == 2 and overview.loc[0, "missing cells (%)"] == pytest.approx(2 / 420)
    assert (overview.loc[0, "numerical"], overview.loc[0, "categorical"], overview.loc[0, "mixed"],
            overview.loc[0, "date"]) == (3, 2, 1, 1)
    assert list(result.table) == ["summary", "numerical", "categorical", "mixed", "date"]
    assert result.table["mixed"].loc["mixed", "categories"].tolist() == ["n/a"]
    assert result.table["date"].loc["when", "range_days"] == 59
    assert list(result.value["features"]) == ds.all_feature_names
    assert result.inputs == {"dataset": "main"} and result.key == "data_summary" and result.data == "explore"


def test_types_absent_from_the_partition_give_empty_tables_with_fixed_columns():
    ds = LocalDataSet()
    values = np.linspace(0.1, 3.3, 40)
    values[[1, 3]] = values[[0, 2]]
    ds.load_dataframe(pd.DataFrame({"x": values, "z": values * 2}))
    assert ds.all_feature_types == ["numerical", "numerical"]
    ds.set_train_idx(train_idx=[0, 2])
    result = ds.summary(dataset="train")
    assert result.inputs == {"dataset": "train"}
    assert result.table["summary"].loc[0, "samples"] == 2
    assert result.table["summary"].loc[0, "duplicated"] == 0
    assert ds.summary().table["summary"].loc[0, "duplicated"] == 4
    categorical = result.table["categorical"]
    assert categorical.empty and categorical.index.name == "name"
    assert list(categorical.columns) == ["missing", "unique", "top1", "top1-counts", "top2", "top2-counts", "top3",
                                         "top3-counts"]
    assert list(result.table["date"].columns) == ["missing", "unique", "min", "max", "range_days"]


def test_summary_refuses_a_partition_name_of_another_type(ds):
    with pytest.raises(TypeError, match="Argument 'dataset' has incorrect type \\(expected str, got str_\\)"):
        ds.summary(np.str_("main"))


def test_a_column_without_a_valid_number_is_shown_as_missing(ds, table):
    # "num1" missing everywhere, and a partition in which "mixed" holds only its text.
    table["num1"] = np.nan
    table.loc[:9, "mixed"] = "n/a"
    ds.load_dataframe(table)
    ds.set_feature_type("num1", "numerical")
    ds.set_feature_type("mixed", "mixed")
    ds.set_train_idx(np.arange(10))
    ds.set_test_idx(np.arange(10, 60))
    for partition, n_rows in (("main", 60), ("train", 10)):
        result = ds.summary(partition)
        row = result.table["numerical"].loc["num1"]
        assert (row["missing"], row["inf"], row["unique"]) == (n_rows, 0, 0)
        assert row[["mean", "std", "min", "25%", "median", "75%", "max"]].isna().all()
        assert result.table["numerical"].loc["num2", "mean"] == pytest.approx(table["num2"].iloc[:n_rows].mean())
    mixed = ds.summary("train").table["mixed"].loc["mixed"]
    assert mixed["unique"] == 0 and np.isnan(mixed["mean"]) and mixed["categories"].tolist() == ["n/a"]



ZONES = [None, "UTC", "Europe/Berlin", "America/Santiago", "Asia/Kolkata"]
# The last date of each resolution: past the year 9999 where it fits, near the end of the
# nanosecond range where only nanoseconds do.
LAST = {"s": "12000-01-01", "ms": "12000-01-01", "us": "12000-01-01T06:00", "ns": "2262-04-01"}


@pytest.mark.parametrize("unit", list(LAST))
@pytest.mark.parametrize("zone", ZONES)
def test_a_date_summary_gives_the_first_and_last_date_held(zone, unit):
    """A zoned date past the year 9999 was summarised as a day of 1972, its first date."""
    instants = np.array(["2024-01-01", LAST[unit], "NaT", "2024-06-30T12:00", "2023-12-31T23:30", "NaT"],
                        dtype="datetime64[%s]" % unit)
    column = pd.Series(instants)
    if zone is not None:
        column = column.dt.tz_localize("UTC").dt.tz_convert(zone)
    ds = LocalDataSet(name="far")
    ds.load_dataframe(pd.DataFrame({"x": np.arange(6.0), "when": column}))
    assert ds.all_feature_types[1] == "date"
    result = ds.summary()
    present = instants[~np.isnat(instants)]
    by_hand = (present.min(), present.max(), int((present.max() - present.min()) // np.timedelta64(1, "D")))
    objects = analyze_date("when", column.to_numpy(dtype=object))
    for held in (result.table["date"].loc["when"], result.value["features"]["when"], objects):
        shown = [pd.Timestamp(held[key]) for key in ("min", "max")]
        assert [stamp.tz is None for stamp in shown] == [zone is None] * 2
        assert [stamp.tz_localize(None) if zone is None else stamp.tz_convert("UTC").tz_localize(None)
                for stamp in shown] == list(by_hand[:2])
        assert (held["missing"], held["unique"], held["range_days"]) == (2, 4, by_hand[2])
    assert str(result.table["date"].loc["when", "max"]) == str(column.max())


@pytest.mark.parametrize("zone", [None, "UTC", "Europe/Berlin"])
def test_a_date_summary_counts_the_days_of_more_than_292_years(zone):
    """A Timedelta holds 292 years at nanoseconds: the previous version stopped on pandas' raw
    OutOfBoundsDatetime for dates from 1677 to today."""
    instants = pd.Series([pd.Timestamp.min + pd.Timedelta(days=1), pd.Timestamp("2024-06-30 12:00"), pd.NaT])
    column = instants if zone is None else instants.dt.tz_localize("UTC").dt.tz_convert(zone)
    ds = LocalDataSet(name="long")
    ds.load_dataframe(pd.DataFrame({"x": np.arange(3.0), "when": column}))
    record = ds.summary().value["features"]["when"]
    first, last = (pd.Timestamp(record[key]) for key in ("min", "max"))
    assert (first, last) == (column.min(), column.max()) and first.value == instants[0].value
    assert record["range_days"] == (instants[1].value - instants[0].value) // (86400 * 10 ** 9) == 126655
