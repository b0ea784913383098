"""One reading of a feature's dates: the order of day and month decided from all its texts, and
dates beyond pandas' nanosecond range read as the dates they are."""

from __future__ import annotations

import datetime

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.utils.checks import check_type, is_date_column
from kavrin.data.utils.dates import (DateReading, UnreadableDates, date_reading, day_numbers, feature_dates,
                                     feature_reading, nanosecond_dates)

OCTOBER_6 = pd.Timestamp("2019-10-06")


@pytest.mark.parametrize("texts, dayfirst, first", [
    # The order is the texts', whichever row comes first.
    (["19/10/2019", "05/03/2020", "06/10/2019"], True, "2019-10-19"),
    (["05/03/2020", "18/12/2019", "06/10/2019"], True, "2020-03-05"),
    (["05/03/2020", "12/18/2019"], False, "2020-05-03"),
    # Texts that read both ways read month first, as pandas reads them.
    (["05/03/2020", "06/04/2020"], False, "2020-05-03"),
    (["5.3.2020", "18.12.2019"], True, "2020-03-05"),
    (["05-03-2020 13:45", "18-12-2019 08:00"], True, "2020-03-05 13:45"),
    # pandas guesses no format for a year of two digits; the order still holds for all.
    (["05/03/20", "18/12/19"], True, "2020-03-05"),
    # ISO dates read one way only.
    (["2020-03-05", "2019-12-18"], False, "2020-03-05"),
    # pandas guesses no format for a 12-hour clock (a spreadsheet's plain dates) or for a year
    # of two digits with a time either.
    (["05/03/2020 12:00 AM", "18/12/2019 12:00 AM"], True, "2020-03-05"),
    (["05/03/2020 01:30 PM", "18/12/2019 9:05 am"], True, "2020-03-05 13:30"),
    (["05/03/2020 12:00 AM", "12/18/2019 12:00 AM"], False, "2020-05-03"),
    (["05/03/20 09:05", "18/12/19 21:30"], True, "2020-03-05 09:05"),
], ids=["day-first", "ambiguous-first", "month-first", "all-ambiguous", "dots", "with-time", "short-year", "iso",
        "12-hour-clock", "12-hour-clock-pm", "12-hour-clock-month-first", "short-year-with-time"])
def test_the_order_of_day_and_month_is_decided_from_every_text(texts, dayfirst, first):
    for order in (texts, texts[::-1]):
        reading = date_reading(pd.Series(order + [None], dtype=object))
        assert reading == DateReading(dayfirst=dayfirst)
        dates = reading.read(order)
        assert dates.notna().all() and dates.dt.unit == "ns"
    assert reading.read(texts).iloc[0] == pd.Timestamp(first)


def test_texts_written_in_both_orders_on_a_12_hour_clock_fit_none():
    assert date_reading(["13/01/1960 12:00 AM", "01/14/1960 12:00 AM"]).conflict == ("01/14/1960 12:00 AM",
                                                                                    "13/01/1960 12:00 AM")


@pytest.mark.parametrize("texts, expected", [
    (["2019-10-19", "2019-10-19 13:45", "2019-10-20T08:00"], ["2019-10-19", "2019-10-19 13:45", "2019-10-20 08:00"]),
    (["2019-10-19T13:45", "2019-10-19 13:45:10.5", None], ["2019-10-19 13:45", "2019-10-19 13:45:10.5", None]),
    (["2019-10-19 13:45", "2019-10-19", "", "nan", "9999-12-31"], ["2019-10-19 13:45", "2019-10-19", None, None,
                                                                   "9999-12-31"]),
], ids=["date-first", "T-beside-a-blank", "missing-texts-and-an-open-end"])
def test_iso_texts_with_and_without_a_time_read_as_the_dates_they_are(texts, expected):
    values = pd.Series(texts, dtype=object)
    dates = feature_dates(values, name="When")
    assert dates.tolist() == [pd.NaT if text is None else pd.Timestamp(text) for text in expected]
    assert is_date_column(values.dropna()[values.dropna().str.len() > 3]) == (dates.dt.unit == "ns")


@pytest.mark.parametrize("texts, dayfirst", [
    (["19/10/2019", "06/10/2019", None, "31/12/9999"], True),
    (["2019-10-19", "2019-10-06", None, "9999-12-31"], False),
], ids=["day-first", "iso"])
def test_numpy_texts_read_as_the_texts_they_hold(texts, dayfirst):
    """Texts held as NumPy's (np.str_, as a list made from an array holds them), which pandas
    refuses in a given format."""
    plain = pd.Series(texts, dtype=object)
    held = pd.Series([None if text is None else np.str_(text) for text in texts], dtype=object)
    reading = date_reading(held)
    assert reading == date_reading(plain) == DateReading(dayfirst=dayfirst)
    pd.testing.assert_series_equal(feature_dates(held, reading), reading.read(plain))
    assert feature_dates(held, reading).tolist()[:2] == [pd.Timestamp("2019-10-19"), OCTOBER_6]


def test_a_bound_written_in_the_columns_form_reads_as_the_column():
    day_first, month_first = DateReading(dayfirst=True), DateReading()
    assert day_first.read_one("06/10/2019") == OCTOBER_6 == month_first.read_one("10/06/2019")
    for reading in (day_first, month_first):
        assert reading.read_one("2019-10-06") == OCTOBER_6 == reading.read_one(datetime.date(2019, 10, 6))
        assert pd.isna(reading.read_one("soon"))
        # A bound beyond 2262 alone, as a stored one comes back, or as the column writes it.
        assert reading.read_one("9999-12-31T00:00:00.000001") == pd.Timestamp("9999-12-31 00:00:00.000001")
    assert day_first.read_one("31/12/9999") == pd.Timestamp("9999-12-31") == month_first.read_one("12/31/9999")


def test_texts_written_in_both_orders_fit_none_and_are_refused_as_written():
    reading = date_reading(np.array(["15/06/2020", "06/20/2020", "01/02/2020"]))
    assert reading.conflict == ("06/20/2020", "15/06/2020")
    assert all(type(text) is str for text in reading.conflict)
    with pytest.raises(UnreadableDates, match="^Feature 'Since' holds date texts written month first and day first "
                       r"\(such as '06/20/2020' and '15/06/2020'\), which fit no single order: write every date in one "
                       r"order \(or as ISO dates such as '2019-10-06'\)\.$"):
        feature_dates(np.array(["15/06/2020", "06/20/2020"]), name="Since")


END = datetime.date(9999, 12, 31)
LATE_HOLDERS = {
    "date objects": lambda: pd.Series([END, datetime.date(2019, 10, 6), None, datetime.date(1500, 1, 1)]),
    "datetime64[s]": lambda: pd.Series(np.array(["9999-12-31", "2019-10-06", "NaT", "1500-01-01"],
                                                dtype="datetime64[s]")),
    "ISO texts": lambda: pd.Series(["9999-12-31", "2019-10-06", None, "1500-01-01"], dtype=object),
    "day-first texts": lambda: pd.Series(["31/12/9999", "06/10/2019", None, "01/01/1500"], dtype=object),
}


@pytest.mark.parametrize("holder", list(LATE_HOLDERS))
def test_dates_beyond_the_nanosecond_range_are_read_as_the_dates_they_are(holder):
    values = LATE_HOLDERS[holder]()
    dates = date_reading(values).read(values)
    assert dates.dt.unit == "us"
    assert dates.tolist()[:2] == [pd.Timestamp("9999-12-31"), OCTOBER_6] and pd.isna(dates.iloc[2])
    assert dates.iloc[3] == pd.Timestamp("1500-01-01")
    assert day_numbers(dates)[1] == (OCTOBER_6 - pd.Timestamp("1970-01-01")).days
    # Analyses that count in nanoseconds refuse them by name, with the count and an example.
    with pytest.raises(UnreadableDates, match=r"^Feature 'End' holds 2 date\(s\) outside 1677-09-21 to 2262-04-11, "
                       r"such as 9999-12-31, which cannot be cut into segments here"):
        nanosecond_dates(values, name="End")
    # The type of such a column stays what it was: dates cut into bins must fit nanoseconds.
    assert is_date_column(values.dropna()) == (holder == "datetime64[s]")


UTC_END = pd.Timestamp("9999-12-31", tz="UTC").as_unit("us")


@pytest.mark.parametrize("values", [
    [pd.Timestamp("2019-10-06", tz="Europe/Berlin"), UTC_END, None],
    [datetime.datetime(2019, 10, 5, 22, tzinfo=datetime.timezone.utc), UTC_END.to_pydatetime(), None],
    [pd.Timestamp("2019-10-05 22:00", tz="UTC"), UTC_END, pd.NaT],
], ids=["zoned-timestamps", "zoned-datetimes", "one-zone"])
def test_zoned_dates_beyond_the_nanosecond_range_are_read_as_the_instants_they_are(values):
    """An open end held in UTC beside the zoned dates of a database export (the previous
    version read it as missing, and charts dropped its point without a word)."""
    dates = feature_dates(pd.Series(values, dtype=object), name="End")
    assert dates.dt.unit == "us" and dates.dt.tz is not None
    assert dates.iloc[0] == pd.Timestamp("2019-10-05 22:00", tz="UTC") and dates.iloc[1] == UTC_END
    assert pd.isna(dates.iloc[2])
    # A zoned date beside zone-less ones fits no reading, as at nanoseconds.
    with pytest.raises(UnreadableDates, match="holds 1 value"):
        feature_dates(pd.Series([pd.Timestamp("2019-10-06"), UTC_END], dtype=object), name="End")


@pytest.mark.parametrize("values, expected", [
    (["05/03/2020", "18/12/2019", "06/10/2019"], True),
    (["18/12/2019", "05/03/2020"], True),
    (["05/03/2020", "12/18/2019", "18/12/2019"], False),
    (["2020-01-01", "20/13/2020"], False),
])
def test_a_date_column_is_typed_by_every_value_whichever_comes_first(values, expected):
    many = pd.Series(values + ["%02d/%02d/2019" % (day, month) for day in range(1, 13) for month in (1, 2, 3)],
                     dtype=object)
    for column in (many, many[::-1].reset_index(drop=True)):
        assert is_date_column(column) is expected
        assert check_type(pd.DataFrame({"c": column}))[0] == ["date" if expected else "categorical"]


def test_a_value_that_is_no_date_is_refused_with_its_count_and_as_written():
    with pytest.raises(UnreadableDates, match=r"^Feature 'Since' holds 2 value\(s\) that read as no date, such as "
                       r"'soon': make every value a date, or a missing value\.$"):
        feature_dates(np.array(["2019-10-06", "soon", "", "nan", None, np.str_("soon")], dtype=object), name="Since")


def test_every_partition_reads_its_texts_as_the_whole_feature():
    """The test rows and an extra data set hold only dates that read both ways: they read day
    first, as the feature's other texts decide."""
    days = ["%02d/%02d/2019" % (day, month) for day, month in [(13, 1), (5, 3), (6, 10), (25, 12), (4, 7), (2, 2)]]
    frame = pd.DataFrame({"x": np.arange(6.0), "Since": days, "y": [0, 1, 0, 1, 0, 1]})
    dataset = LocalDataSet(name="dates")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_raw_extra_data("later", frame.iloc[[1, 4]].reset_index(drop=True))
    for protected in ([], ["Since"]):
        dataset.set_protected_features(protected)
        reading = feature_reading(dataset, "Since")
        assert reading == DateReading(dayfirst=True)
        assert reading.read(["05/03/2019", "04/07/2019"]).tolist() == [pd.Timestamp("2019-03-05"),
                                                                     pd.Timestamp("2019-07-04")]
    assert feature_reading(dataset, "absent") is None
