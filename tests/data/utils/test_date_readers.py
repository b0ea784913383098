"""Every analysis that reads a date feature reads it as the whole feature does: a partition of
texts that read both ways ("05/03/2020") reads them in the order the feature's other texts
decide, and a feature written in both orders is refused by name."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from kavrin.data.dataset import LocalDataSet
from kavrin.data.utils.dates import UnreadableDates
from kavrin.models.wrappers.api import kavrin_arbitrary_regressor
from kavrin.testsuite.suite import LocalTestSuite

N_TRAIN = 40


def _days():
    rng = np.random.RandomState(3)
    train = pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.randint(0, 600, N_TRAIN), unit="D")
    # The test rows hold days 1 to 12 only: each of them reads both ways.
    test = pd.to_datetime(["2020-%02d-%02d" % (month, day) for month, day in zip(rng.randint(1, 13, 20),
                                                                                 rng.randint(1, 13, 20))])
    return train.append(test), rng


def _data_set(written):
    days, rng = _days()
    forms = {"day first": "%d/%m/%Y", "day first, 12-hour clock": "%d/%m/%Y %I:%M %p"}
    when = pd.Series(days.strftime(forms[written]), dtype=object) if written in forms else pd.Series(days)
    x = rng.normal(size=len(days))
    frame = pd.DataFrame({"x": x, "when": when, "y": x + rng.normal(size=len(days))})
    data_set = LocalDataSet(name="dated")
    data_set.load_dataframe(frame)
    data_set.set_train_idx(train_idx=np.arange(N_TRAIN))
    data_set.set_test_idx(test_idx=np.arange(N_TRAIN, len(days)))
    assert data_set.feature_types == ["numerical", "date"]
    return data_set


def _days_since(values):
    return np.array([(pd.Timestamp(value) - pd.Timestamp("2019-01-01")).days for value in values], dtype=float)


def _ale(data_set, features):
    model = kavrin_arbitrary_regressor(lambda X: np.asarray(X[:, 0], dtype=float) + 0.01 * _days_since(X[:, 1]),
                                       name="days")
    result = LocalTestSuite(data_set, model).explain_ale(features=features, dataset="test", grid_resolution=4)
    return result.value["Value"], result.value["Effect"]


READERS = {
    "summary": lambda ds: {key: ds.summary(dataset="test").value["features"]["when"][key]
                           for key in ("min", "max", "unique", "range_days")},
    "scatter": lambda ds: [point[0] for point in ds.eda_2d("when", "x", dataset="test").options["series"][0]["data"]],
    "drift": lambda ds: ds.data_drift_test(distance_metric="KS").value["Distance_Scores"]["when"],
    "outliers": lambda ds: ds.detect_outlier_pca(dataset="test").func(
        ds.get_frame(dataset="test", columns=ds.feature_names)),
    "ALE": lambda ds: _ale(ds, "when"),
    "ALE of a pair": lambda ds: _ale(ds, ("x", "when")),
}


@pytest.mark.parametrize("written", ["day first", "day first, 12-hour clock"])
@pytest.mark.parametrize("reader", list(READERS))
def test_a_partition_of_dates_that_read_both_ways_reads_as_the_whole_feature(reader, written):
    """Day-first texts give what the same dates held as datetime64 give (the previous version
    read the test rows month first, and refused a pair of date texts as categories; it read
    every text on a 12-hour clock, "05/03/2020 12:00 AM", month first where it could)."""
    texts, dates = (READERS[reader](_data_set(form)) for form in (written, "datetime64"))
    if reader == "summary":
        assert texts == dates == {"min": pd.Timestamp("2020-01-01"), "max": pd.Timestamp("2020-12-05"),
                                  "unique": 20, "range_days": 339}
    elif reader.startswith("ALE"):
        for got, expected in zip(texts, dates):
            np.testing.assert_array_equal(got, expected)
    else:
        np.testing.assert_array_equal(texts, dates)


UNORDERED = {
    "scatter": lambda ds: ds.eda_2d("when", "x", dataset="later"),
    "drift": lambda ds: ds.data_drift_test(dataset2="later"),
    "outliers": lambda ds: ds.detect_outlier_pca(dataset="main"),
    "ALE": lambda ds: _ale(ds, "when"),
}


def _unordered():
    """The day-first feature, and an extra data set that writes one date month first."""
    data_set = _data_set("day first")
    later = data_set.to_df().iloc[:5].reset_index(drop=True)
    later.loc[2, "when"] = "12/18/2019"
    data_set.set_raw_extra_data("later", later)
    return data_set


@pytest.mark.parametrize("reader", list(UNORDERED))
def test_a_feature_written_in_both_orders_is_refused_by_name(reader):
    with pytest.raises(UnreadableDates, match=r"^Feature 'when' holds date texts written month first and day first "
                       r"\(such as '12/18/2019' and '\d\d/\d\d/20\d\d'\), which fit no single order"):
        UNORDERED[reader](_unordered())


def test_the_summary_names_a_feature_written_in_both_orders_and_summarises_the_others():
    data_set = _unordered()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        features = data_set.summary(dataset="later").value["features"]
    assert [str(warning.message)[:31] for warning in caught] == ["Feature 'when' holds date texts"]
    assert features["when"] == {"type": "date", "name": "when", "missing": 0, "unique": 5, "min": None, "max": None,
                                "range_days": None}
    assert features["x"]["mean"] == pytest.approx(data_set.to_df()["x"].iloc[:5].mean())


def _open_ended():
    """Dates held at seconds, some an open end 9999-12-31 and some before 1677."""
    data_set = _data_set("datetime64")
    frame = data_set.to_df()
    when = frame["when"].to_numpy().astype("datetime64[s]")
    when[::7], when[3::11] = np.datetime64("9999-12-31", "s"), np.datetime64("1500-01-01", "s")
    frame["when"] = when
    data_set.load_dataframe(frame)
    data_set.set_train_idx(train_idx=np.arange(N_TRAIN))
    data_set.set_test_idx(test_idx=np.arange(N_TRAIN, len(frame)))
    return data_set, when.astype("int64") / 86400.0


@pytest.mark.parametrize("reader", ["summary", "scatter", "drift", "ALE"])
def test_dates_beyond_the_nanosecond_range_are_read_as_the_dates_they_are_or_refused_by_name(reader):
    """The previous version stopped on pandas' raw OutOfBoundsDatetime (drift, ALE) or drew the
    open ends as no date (scatter)."""
    data_set, days = _open_ended()
    if reader == "ALE":
        with pytest.raises(UnreadableDates, match=r"^Feature 'when' holds 5 date\(s\) outside 1677-09-21 to "
                           r"2262-04-11, such as 9999-12-31, which cannot be placed on a grid here"):
            READERS[reader](data_set)
        return
    got = READERS[reader](data_set)
    if reader == "summary":
        assert got == {"min": pd.Timestamp("1500-01-01"), "max": pd.Timestamp("9999-12-31"), "unique": 17,
                       "range_days": 3104560}
    elif reader == "scatter":
        assert got == [str(day) for day in data_set.to_df()["when"].iloc[N_TRAIN:].to_numpy()]
    else:
        assert got == pytest.approx(stats.ks_2samp(days[:N_TRAIN], days[N_TRAIN:]).statistic, abs=1e-12)
