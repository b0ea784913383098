"""One reading of a feature's dates: the order of day and month decided from all its texts, and
dates beyond pandas' nanosecond range read as the dates they are."""

from __future__ import annotations

import copy
import datetime
import re
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import pytz

from kavrin.data.dataset import LocalDataSet
from kavrin.data.utils.checks import check_type, is_date_column
from kavrin.data.utils.dates import (LAST_DAY, DateReading, FeatureDates, UnreadableDates, date_reading, day_end,
                                     day_numbers, day_of, day_span, day_start, feature_dates, feature_read,
                                     feature_reading, has_times, in_zone, instant, instants, model_reading,
                                     nanosecond_dates, read_dates, shown_in, whole_days)
from vizorane.plot._convert import date_zone, wall_clock, zone_name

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


ISO_TIMES = ["2021-03-%02d 12:00:00" % day for day in range(1, 21)]


def _changed(texts, changes):
    texts = np.array(texts, dtype=object)
    for position, text in changes.items():
        texts[position] = text
    return texts


# (the main table's texts, an extra data set's texts or None, the partition's rows, the
# partition's texts there where they are not the main table's).
PARTITIONS = {
    "every row": (ISO_TIMES, None, None, {}),
    "some rows": (ISO_TIMES, None, [3, 0, 7, 7], {}),
    "texts changed since": (ISO_TIMES, None, [0, 1, 2], {1: "2021-04-01 08:30:00", 2: "later"}),
    "first texts of another format": (ISO_TIMES + ["03/04/2021"], None, [20, 0], {}),
    "far ends only": (ISO_TIMES + ["9999-12-31 00:00:00"], None, [20, 20], {}),
    "far end and a day": (["9999-12-31 00:00:00", "2021-03-05"] + ISO_TIMES, None, [0, 1], {}),
    "missing texts and cells": (ISO_TIMES[:4] + ["", "NaT", None, np.nan, " nan "] + ISO_TIMES[4:], None,
                                list(range(12)), {4: np.nan, 5: np.nan, 8: np.nan}),
    # Read with the other texts, the day would stay unread beside a text with an offset.
    "days beside an offset elsewhere": (ISO_TIMES + ["2021-03-05"], ["2021-03-06T00:00:00+01:00"] + ISO_TIMES,
                                        [0, 20], {}),
    "day first, decided by other rows": (["03/04/2021 10:00", "05/06/2021 11:00", "25/12/2021 09:00"], None,
                                         [1, 0], {}),
    "day first, decided elsewhere": (["03/04/2021 10:00", "05/06/2021 11:00"], ["25/12/2021 09:00"], None, {}),
    "texts of no date": (ISO_TIMES + ["soon"], None, [20, 0], {}),
}


@pytest.mark.parametrize("main, extra, rows, changes", list(PARTITIONS.values()), ids=list(PARTITIONS))
def test_a_partition_reads_the_texts_the_reading_read_as_a_fresh_read(main, extra, rows, changes):
    """The dates that deciding a feature's reading read are found again for a partition's rows
    only as the same rows read on their own give them."""
    dataset = LocalDataSet(name="dates")
    dataset.load_dataframe(pd.DataFrame({"x": np.arange(float(len(main))), "D": pd.Series(main, dtype=object)}))
    if extra is not None:
        dataset.set_raw_extra_data("extra", pd.DataFrame({"x": np.arange(float(len(extra))),
                                                          "D": pd.Series(extra, dtype=object)}))
    reading, texts_read = feature_read(dataset, "D")
    assert reading == feature_reading(dataset, "D")
    held = np.array(main, dtype=object)
    values = _changed(held if rows is None else held[rows], changes)
    fresh_dates, fresh_unread = reading._read(values)
    for given in (values, pd.Series(values, index=np.arange(len(values)) + 10, dtype=object)):
        dates, unread = texts_read.read(given, reading, rows)
        expected = fresh_dates.set_axis(given.index) if isinstance(given, pd.Series) else fresh_dates
        pd.testing.assert_series_equal(dates, expected)
        np.testing.assert_array_equal(unread, fresh_unread)


@pytest.mark.parametrize("unit", ["us", "s"])
@pytest.mark.parametrize("zone, shown_day", [("UTC", "9999-12-31"), ("Europe/Berlin", "9999-12-31"),
                                             ("America/Santiago", "9999-12-31"), ("Asia/Tokyo", "9999-12-31")])
def test_zoned_dates_beyond_the_nanosecond_range_are_refused_by_name_where_nanoseconds_are_counted(unit, zone,
                                                                                                 shown_day):
    """pd.read_parquet gives a database's UTC timestamps as datetime64[us, UTC]: its open ends
    9999-12-31 are refused as the zone-less copy's are, with the day of the feature's zone,
    and never with pandas' raw comparison of zoned and zone-less dates."""
    held = np.array(["9999-12-31", "2019-10-06", "NaT", "9999-12-31"], dtype="datetime64[%s]" % unit)
    values = pd.Series(held).dt.tz_localize(zone)
    assert str(values.dt.unit) == unit
    with pytest.raises(UnreadableDates, match=r"^Feature 'End' holds 2 date\(s\) outside 1677-09-21 to 2262-04-11, "
                       r"such as %s, which cannot be cut into segments here" % shown_day):
        nanosecond_dates(values, name="End")
    # Within the range the zone's dates are read at nanoseconds, as the instants they are.
    dates = nanosecond_dates(values.iloc[1:3], name="End")
    assert dates.dt.unit == "ns" and dates.iloc[0] == pd.Timestamp("2019-10-06", tz=zone)


@pytest.mark.parametrize("text, moment", [
    ("9999-12-31T23:59:59+00:00", "9999-12-31T23:59:59"),
    ("9999-12-31 23:59:59.999999+01:00", "9999-12-31T22:59:59.999999"),
    # The last day of 9999 west of UTC ends past the calendar's end in UTC.
    ("9999-12-31T23:59:59.999999-03:00", "10000-01-01T02:59:59.999999"),
    # What such an instant east of UTC was stored as: its clock shows the year 10000.
    ("10000-01-01T00:59:59.000001+01:00", "9999-12-31T23:59:59.000001"),
    ("10000-01-01T00:00:00+00:30", "9999-12-31T23:30:00"),
    ("2300-01-01T00:00:00+05:30", "2299-12-31T18:30:00"),
    ("1500-01-01T00:00:00Z", "1500-01-01T00:00:00"),
], ids=["utc", "berlin", "santiago", "stored-year-10000", "stored-half-hour", "2300-kolkata", "1500-z"])
def test_an_iso_text_with_an_offset_beyond_2262_reads_as_the_instant_it_is(text, moment):
    stamp = date_reading([text]).read_one(text)
    assert stamp.tz is not None and instant(stamp).to_datetime64() == np.datetime64(moment, "us")
    # In a column beside dates of the nanosecond range written with the same offset, too.
    beside = "2019-10-06T00:00:00" + re.search(r"(Z|[+-]\d\d:\d\d)$", text).group(1)
    dates = feature_dates(pd.Series([text, beside, None], dtype=object), name="End")
    assert dates.dt.tz is not None and instants(dates).iloc[0].to_datetime64() == np.datetime64(moment, "us")


@pytest.mark.parametrize("text", ["10000-01-01T00:00:00", "10000-01-01T12:00:00+01:00", "99999-01-01T00:00:00Z"])
def test_a_clock_time_past_the_calendar_is_no_date(text):
    """A zone-less clock of the year 10000 names no date, nor does an instant past the
    calendar's end in UTC that no zone shows in 9999."""
    with pytest.raises(UnreadableDates, match="holds 1 value"):
        feature_dates(pd.Series([text, "2019-10-06T00:00:00+00:00"], dtype=object), name="End")


@pytest.mark.parametrize("zone, text, moment", [
    (None, "12000-01-01", "12000-01-01T00:00:00"),
    (None, " 12000-01-01T00:00:00 ", "12000-01-01T00:00:00"),
    (None, "-001-01-01T00:00:00", "-001-01-01T00:00:00"),
    (None, "0000-06-01T00:00:00", "0000-06-01T00:00:00"),
    # Finer than a microsecond, which NumPy would hold at nanoseconds and wrap round to 2062.
    (None, "12000-01-01T00:00:00.123456789", "12000-01-01T00:00:00.123456"),
    ("Europe/Berlin", "12000-01-01T01:00:00+01:00", "12000-01-01T00:00:00"),
    ("Europe/Berlin", "12000-01-01 00:00:00Z", "12000-01-01T00:00:00"),
    ("Europe/Berlin", "11999-12-31T19:00:00-0500", "12000-01-01T00:00:00"),
    # A year NumPy's microseconds cannot hold, which it would wrap round to -284555.
    (None, "300000-01-01T00:00:00.000001", None),
    ("Europe/Berlin", "12000-02-30T00:00:00+01:00", None),
])
def test_a_bound_past_the_calendar_reads_as_the_date_its_text_writes(zone, text, moment):
    """As a stored result writes a bound of the year 12000, which a column at seconds holds."""
    dates = pd.Series(np.array(["2019-10-06", "12000-01-01"], dtype="datetime64[s]"))
    dates = dates if zone is None else dates.dt.tz_localize(zone)
    sides = FeatureDates(dates, date_reading(dates))
    if moment is None:
        with pytest.raises(TypeError, match=r"^The upper bound %s is not a date" % re.escape(repr(text))):
            sides.bound({"upper": text}, "upper", "End")
        return
    stamp = sides.bound({"upper": text}, "upper", "End")
    assert (stamp.tz is None) == (zone is None) and instant(stamp).to_datetime64() == np.datetime64(moment, "us")


def _first_offset_stamp(zone, form):
    """A Timestamp of ``zone`` (zoneinfo's) at its first offset, which has seconds (Berlin's
    +00:53:28 until 1893): a midnight of 1850, the day after pandas' first instant (with
    nanoseconds), or datetime.min (east of UTC an instant of the year 0)."""
    given = zoneinfo.ZoneInfo(zone)
    if form == "1850":
        return pd.Timestamp("1850-01-01", tz=given)
    if form == "first-nanoseconds":
        return (pd.Timestamp.min + pd.Timedelta(days=1)).tz_localize(given)
    return pd.Timestamp(datetime.datetime.min.replace(tzinfo=given))


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/New_York", "Asia/Kolkata", "America/Santiago",
                                  "Pacific/Kiritimati"])
@pytest.mark.parametrize("form", ["1850", "first-nanoseconds", "datetime.min"])
def test_a_date_at_a_zone_s_first_offset_reads_back_from_the_text_a_result_stores(zone, form):
    """pandas reads no text of an offset of seconds, and writes that of a Timestamp with
    nanoseconds garbled ("+00193:53:28"): a result stored with such a bound or category ran
    again refused it as no date, or matched no row."""
    from kavrin.testsuite.utils.artifact import plain

    stamp = _first_offset_stamp(zone, form)
    text = plain(stamp)
    assert isinstance(text, str)
    others = pd.Series([pd.Timestamp(day, tz=stamp.tz) for day in ("2019-10-06", "2020-01-01")])
    sides = FeatureDates(others, date_reading(others))
    assert instant(sides.bound({"upper": text}, "upper", "End")) == instant(stamp)
    if form != "datetime.min":
        dates = pd.Series([stamp, others.iloc[0]])
        assert list(FeatureDates(dates, date_reading(dates)).category(text, "End")) == [1.0, 0.0]


@pytest.mark.parametrize("moment, zone, shown_zone, offset_hours", [
    ("2020-06-01", "Europe/Berlin", "Europe/Berlin", 2),
    ("9999-12-31 22:59:59.999999", "Europe/Berlin", "Europe/Berlin", 1),
    # East of UTC the clock leaves the calendar: the instant is given in UTC.
    ("9999-12-31 23:59:59", "Europe/Berlin", "UTC", 0),
    ("9999-12-31 23:59:59", "America/Santiago", "America/Santiago", -3),
    # West of it, in the year 1 at its first offset (pytz's -04:43; pandas read its table's
    # offset of today, -03:00, before 1677), the clock leaves the calendar too.
    ("0001-01-01 03:00", "America/Santiago", "UTC", 0),
])
def test_an_instant_is_shown_in_its_zone_where_that_clock_shows_a_date(moment, zone, shown_zone, offset_hours):
    shown = shown_in(pd.Timestamp(moment), zone)
    assert str(shown.tz) == shown_zone and shown.utcoffset() == datetime.timedelta(hours=offset_hours)
    assert instant(shown) == pd.Timestamp(moment)
    assert (shown_in(pd.Timestamp(moment), zone, clock_only=True) is None) == (shown_zone != zone)
    assert shown_in(pd.Timestamp(moment), None) == pd.Timestamp(moment)


# A zoned column written to a file and read back with pandas' defaults, across the end of summer
# time: 02:30 of 27 October 2024 is written twice, once with each offset.
BERLIN_WALLS = pd.Series(pd.to_datetime(["2024-09-14", "2024-10-26 23:30", "2024-10-27 02:30", "2024-10-27 02:30",
                                         "2024-11-02", None], format="ISO8601"))
BERLIN_ZONED = BERLIN_WALLS.dt.tz_localize("Europe/Berlin", ambiguous=np.array([False, False, True, False, False,
                                                                                False]))
BERLIN_TEXTS = BERLIN_ZONED.astype(str).where(BERLIN_ZONED.notna(), None).astype(object)


def test_texts_with_offsets_that_differ_read_as_the_clock_times_they_write():
    assert BERLIN_TEXTS.iloc[2] == "2024-10-27 02:30:00+02:00" and BERLIN_TEXTS.iloc[3] == "2024-10-27 02:30:00+01:00"
    reading = date_reading(BERLIN_TEXTS)
    assert reading.offsets and reading == DateReading(offsets=True)
    pd.testing.assert_series_equal(reading.read(BERLIN_TEXTS), BERLIN_WALLS)
    # Every partition reads as the whole feature, a partition of one offset too.
    pd.testing.assert_series_equal(reading.read(BERLIN_TEXTS.iloc[:2]), BERLIN_WALLS.iloc[:2])
    # The instants stay those written, as a model reads them...
    np.testing.assert_array_equal(instants(model_reading(reading).read(BERLIN_TEXTS)).to_numpy(),
                                  instants(BERLIN_ZONED).to_numpy())
    np.testing.assert_array_equal(day_numbers(model_reading(reading).read(BERLIN_TEXTS)), day_numbers(BERLIN_ZONED))
    # ...and a text read on its own is the instant it names: the two 02:30s differ by an hour.
    first, second = (reading.read_one(text) for text in BERLIN_TEXTS.iloc[2:4])
    assert second - first == pd.Timedelta(hours=1) and first == BERLIN_ZONED.iloc[2]
    assert reading.read_one("2024-10-27") == pd.Timestamp("2024-10-27")


@pytest.mark.parametrize("texts", [
    ["2024-09-14 00:00:00+05:30", "2024-11-02 00:00:00+05:30"],
    ["2024-09-14 00:00:00+02:00", "2024-11-02 00:00:00Z", "2024-11-03 00:00:00+00:00"],
], ids=["one-offset", "z-beside-plus-zero"])
def test_texts_of_one_offset_keep_their_zone(texts):
    reading = date_reading(texts[-2:])
    assert not reading.offsets
    assert reading.read(texts[-2:]).dt.tz is not None


def test_offsets_beside_a_time_without_one_read_as_before():
    texts = ["2024-09-14 00:00:00+02:00", "2024-11-02 00:00:00+01:00", "2024-11-03 00:00:00"]
    assert not date_reading(texts).offsets


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin", "America/Santiago"])
@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_zoned_dates_past_the_calendar_read_as_the_instants_they_are(zone, unit):
    """pandas reads a zoned Timestamp of the year 12000 among objects a multiple of 2**64
    nanoseconds off, as a date of 1972."""
    held = pd.Series(np.array(["2015-06-01", "12000-01-01", "NaT", "2400-03-01"],
                              dtype="datetime64[%s]" % unit)).dt.tz_localize("UTC").dt.tz_convert(zone)
    dates = date_reading(held.astype(object)).read(held.to_numpy(dtype=object))
    assert dates.isna().tolist() == [False, False, True, False]
    present = held.notna().to_numpy()
    assert (instants(dates)[present].to_numpy().astype("datetime64[s]")
            == instants(held)[present].to_numpy().astype("datetime64[s]")).all()


# -- texts of one form read as a whole --------------------------------------------------------------

def _by_hand(texts, form):
    """Each text read on its own with the format ``form`` (NaT where it is missing or no date)."""
    return pd.Series([pd.NaT if text is None else pd.to_datetime(text, format=form, errors="coerce")
                      for text in texts], dtype="datetime64[ns]")


@pytest.mark.parametrize("texts, dayfirst, form", [
    (["2019-10-06", "2020-02-29", None, "1999-12-31"], False, "%Y-%m-%d"),
    (["2019-10-06 13:45:00", "2019-10-06 00:00:00", "", "nan"], False, "%Y-%m-%d %H:%M:%S"),
    # Day first, decided by a text after the first ones, which read either way.
    (["06/10/2019", "05/03/2020", None, "19/10/2019"], True, "%d/%m/%Y"),
    (["06/10/2019 09:05", "29/02/2020 23:59", "06/10/2019 12:00"], True, "%d/%m/%Y %H:%M"),
    (["10/06/2019", "12/31/2019", "02/29/2020"], False, "%m/%d/%Y"),
    (["10/6/19", "12/31/19"], False, "%m/%d/%y"),
    (["02/01/1960 12:00 AM", "13/01/1960 01:30 PM"], True, "%d/%m/%Y %I:%M %p"),
    # Dates of 1678 and 2261, whose day and month swapped may leave the nanosecond range.
    (["11/04/2261", "03/05/1678", "13/04/2261"], True, "%d/%m/%Y"),
], ids=["iso-days", "iso-times-with-missing-texts", "day-first", "day-first-times", "month-first",
        "two-digit-years", "half-days", "far-years-of-the-range"])
def test_texts_of_one_form_read_as_each_text_on_its_own(texts, dayfirst, form):
    values = pd.Series(texts, dtype=object)
    assert date_reading(values) == DateReading(dayfirst=dayfirst)
    pd.testing.assert_series_equal(read_dates(values), _by_hand(texts, form))
    pd.testing.assert_series_equal(date_reading(values).read(values), _by_hand(texts, form))


def test_texts_a_format_leaves_unread_are_read_as_they_are_written():
    """The open ends and a date of another form among texts of one form."""
    texts = pd.Series(["06/10/2019", "31/12/9999", None, "unknown", "", "2019-10-19"] * 3, dtype=object,
                      index=range(10, 28))
    dates, unread = date_reading(texts)._read(texts)
    assert date_reading(texts) == DateReading(dayfirst=True) and dates.dt.unit == "us"
    assert dates.index.equals(texts.index)
    assert dates.tolist()[:3] == [OCTOBER_6, pd.Timestamp("9999-12-31"), pd.NaT]
    # A placeholder, and a date in a form of its own, read as no date; a text read as missing is missing.
    assert unread.tolist()[:6] == [False, False, False, True, False, True]
    assert date_reading(texts).read_any_form(texts).iloc[5] == pd.Timestamp("2019-10-19")


@pytest.mark.parametrize("column", [
    pd.Series(pd.date_range("2019-10-06", periods=4, freq="37h")),
    pd.Series(pd.date_range("2019-10-06", periods=4, freq="37h", tz="Europe/Berlin")),
    pd.Series(np.array(["2019-10-06", "9999-12-31", "NaT"], dtype="datetime64[s]")),
], ids=["naive", "berlin", "seconds-beyond-2262"])
def test_an_already_typed_column_reads_as_it_is_held(column):
    assert date_reading(column) == DateReading()
    pd.testing.assert_series_equal(read_dates(column), column if column.dt.unit != "s" else column.dt.as_unit("us"))


# -- date-times of several zones --------------------------------------------------------------------

KOLKATA = "Asia/Kolkata"
SEVERAL_ZONES = {
    "Timestamps": lambda day, zone: pd.Timestamp(day, tz=zone),
    "Timestamps at seconds": lambda day, zone: pd.Timestamp(day, tz=zone).as_unit("s"),
    "zoneinfo datetimes": lambda day, zone: datetime.datetime.fromisoformat(day).replace(
        tzinfo=zoneinfo.ZoneInfo(zone)),
    "fixed offsets": lambda day, zone: datetime.datetime.fromisoformat(day).replace(tzinfo=datetime.timezone(
        datetime.timedelta(hours=1) if zone == "Europe/Berlin" else datetime.timedelta(hours=5, minutes=30))),
}


@pytest.mark.parametrize("form", list(SEVERAL_ZONES))
@pytest.mark.parametrize("reverse", [False, True], ids=["Kolkata-first", "Berlin-first"])
def test_date_times_of_several_zones_read_as_the_clock_times_they_write(form, reverse):
    written = [("2024-03-05 00:00", KOLKATA), ("2024-03-05 00:00", "Europe/Berlin"),
               ("2024-03-04 23:30", "Europe/Berlin"), ("2024-03-05 23:30", KOLKATA)]
    values = [SEVERAL_ZONES[form](day, zone) for day, zone in written] + [None]
    column = pd.Series(values[::-1] if reverse else values, dtype=object)
    reading = date_reading(column)
    assert reading.offsets
    clocks = pd.Series(pd.to_datetime([day for day, _ in written] + [None]))
    pd.testing.assert_series_equal(read_dates(column), clocks[::-1].reset_index(drop=True) if reverse else clocks)
    # A model reads the instants written, in UTC.
    moments = [pd.Timestamp(value).tz_convert("UTC") if value is not None else pd.NaT for value in column]
    assert model_reading(reading).read(column).tolist() == moments


@pytest.mark.parametrize("first", [0, 1, 2], ids=["open-end-first", "berlin-first", "utc-first"])
def test_date_times_held_in_utc_beside_one_zone_read_in_that_zone_whichever_comes_first(first):
    values = [pd.Timestamp("9999-12-31 23:59:59", tz="UTC"), pd.Timestamp("2019-01-02", tz="Europe/Berlin"),
              datetime.datetime(2019, 1, 1, 23, tzinfo=datetime.timezone.utc)]
    column = pd.Series(values[first:] + values[:first], dtype=object)
    dates = read_dates(column)
    assert date_reading(column) == DateReading() and str(dates.dt.tz) == "Europe/Berlin"
    assert instants(dates).tolist() == [instant(pd.Timestamp(value)) for value in column]
    days = [dates.iloc[position].strftime("%Y-%m-%d") for position in range(3) if dates.iloc[position].year < 9999]
    assert days == ["2019-01-02", "2019-01-02"]


# Instants about the spring change of Europe (31 March) and the autumn one of Chile (7 April),
# with a gap; each row is held in a zone of its own (None: without zone, at its UTC clock).
_MOMENTS = pd.to_datetime(["2019-03-30 22:30", "2019-03-31 00:30", None, "2019-03-31 01:30", "2019-04-06 23:30",
                           "2019-04-07 03:30", "2019-04-08 12:00"]).tz_localize("UTC")
_B, _K, _S = "Europe/Berlin", KOLKATA, "America/Santiago"
_HELD_IN = {
    "naive": [None] * 7, "UTC": ["UTC"] * 7, "Berlin": [_B] * 7, "Kolkata": [_K] * 7, "Santiago": [_S] * 7,
    "Berlin and Kolkata": [_B, _K] * 3 + [_B], "three zones and UTC": [_S, _B, _K, "UTC", _S, _B, _K],
    "Berlin with one UTC value": [_B] * 5 + ["UTC", _B], "UTC first, then Santiago": ["UTC"] + [_S] * 6,
}
_ZONED_AS = {
    "Timestamps": lambda moment, zone: moment.tz_convert(zone),
    "zoneinfo datetimes": lambda moment, zone: moment.to_pydatetime().astimezone(zoneinfo.ZoneInfo(zone)),
    "pytz datetimes": lambda moment, zone: moment.to_pydatetime().astimezone(pytz.timezone(zone)),
}


@pytest.mark.parametrize("held_in", list(_HELD_IN))
@pytest.mark.parametrize("form", list(_ZONED_AS))
def test_charts_draw_date_times_at_the_clock_times_they_read_as(held_in, form):
    """The charting layer shows date-times as a chart given them already read would: mixed
    zones at the clock time each shows, no zone named; UTC beside one zone in that zone."""
    held = np.full(len(_MOMENTS), None, dtype=object)
    for row, (moment, zone) in enumerate(zip(_MOMENTS, _HELD_IN[held_in])):
        if not pd.isna(moment):
            held[row] = moment.tz_localize(None) if zone is None else _ZONED_AS[form](moment, zone)
    dates = read_dates(pd.Series(held, dtype=object))
    clocks = dates if dates.dt.tz is None else dates.dt.tz_localize(None)
    pd.testing.assert_series_equal(pd.Series(wall_clock(held)).dt.as_unit("us"), clocks.dt.as_unit("us"))
    assert date_zone(held) == (None if dates.dt.tz is None else zone_name(dates.dt.tz))


# -- ranges of whole days ---------------------------------------------------------------------------

@pytest.mark.parametrize("zone, upper", [
    (None, pd.Timestamp("9999-12-31 23:59:59.999999")),
    ("UTC", pd.Timestamp("9999-12-31 23:59:59.999999", tz="UTC")),
    # East of UTC the calendar's last instant in UTC: its clock there is in the year 10000.
    ("Europe/Berlin", pd.Timestamp("9999-12-31 23:59:59.999999", tz="UTC")),
    ("Asia/Kolkata", pd.Timestamp("9999-12-31 23:59:59.999999", tz="UTC")),
    # West of it the last instant of that day on its own clock, later still.
    ("America/Santiago", pd.Timestamp("9999-12-31 23:59:59.999999").tz_localize("America/Santiago")),
])
def test_a_range_of_days_up_to_9999_12_31_ends_with_the_last_instant_of_the_calendar(zone, upper):
    side = whole_days({"lower": pd.Timestamp("2019-10-06"), "upper": pd.Timestamp("9999-12-31").as_unit("us"),
                       "lower_inclusive": True, "upper_inclusive": True}, zone)
    assert (side["upper"], side["upper_inclusive"]) == (upper, True)
    assert side["lower"] == (pd.Timestamp("2019-10-06") if zone is None else pd.Timestamp("2019-10-06", tz=zone))
    # The day before ends where the next one starts, outside the range.
    assert day_end(pd.Timestamp("9999-12-30"), zone) == (day_start(pd.Timestamp("9999-12-31").as_unit("us"), zone),
                                                         False)


# -- a zone's clock at the calendar's ends -------------------------------------------------------

def _numpy_clock(day, hours=0):
    """A clock time as NumPy counts it, any year."""
    return np.datetime64(day, "us") + np.timedelta64(hours, "h")


def _offset_of(text):
    """An offset from UTC written "+00:53:28" or "-04:56", as NumPy counts it."""
    sign = -1 if text[0] == "-" else 1
    return sign * sum(int(part) * 60 ** (2 - place) for place, part in enumerate(text[1:].split(":")))


def _day_number(day):
    return int((np.datetime64(day, "D") - np.datetime64("1970-01-01", "D")).astype(np.int64))


def _zoned(zone, clock):
    """A Python date-time of ``zone`` at ``clock``, as the zone places it: pytz's ``localize``
    places no midnight of the year 1 east of UTC, so the year 1 is given the zone, as
    ``datetime.min`` is."""
    if clock.year == 1 or not hasattr(zone, "localize"):
        return clock.replace(tzinfo=zone)
    return zone.localize(clock)


@pytest.mark.parametrize("name, kind, offset", [
    # East of UTC at their first offsets: datetime.min is an instant of the year 0.
    ("Europe/Berlin", "zoneinfo", "+00:53:28"), ("Europe/Berlin", "pytz", "+00:53"),
    ("Asia/Kolkata", "zoneinfo", "+05:53:28"), ("Asia/Kolkata", "pytz", "+05:53"),
    # West of it then (Kiritimati's clock is at +14:00 today): pandas read pytz's clocks of them
    # at the offset of their last change before 1677.
    ("Pacific/Kiritimati", "zoneinfo", "-10:29:20"), ("Pacific/Kiritimati", "pytz", "-10:29"),
    ("America/New_York", "zoneinfo", "-04:56:02"), ("America/New_York", "pytz", "-04:56"),
])
def test_the_first_day_of_the_calendar_is_a_day_of_the_zone_s_clock_at_its_first_offset(name, kind, offset):
    """datetime.min given a zone, and the evening of its day, are dates of 0001-01-01 on the
    zone's clock, at its first offset: the day a slider starts on, and a range of that day
    holds both and no other. The previous version raised pandas' raw "year 0 is out of range"
    east of UTC, and in pytz's zones read the days at today's offsets (a day off Kiritimati)
    and started them at instants that no offset of the zone gives."""
    zone = zoneinfo.ZoneInfo(name) if kind == "zoneinfo" else pytz.timezone(name)
    shift = np.timedelta64(_offset_of(offset), "s")
    evening = datetime.datetime.min + datetime.timedelta(hours=23)
    values = np.array([_zoned(zone, evening), datetime.datetime.min.replace(tzinfo=zone),
                       _zoned(zone, datetime.datetime(2016, 3, 1, 12)), None], dtype=object)
    reading = date_reading(values)
    dates = feature_dates(values, reading)
    np.testing.assert_array_equal(instants(dates).to_numpy()[:2], [_numpy_clock("0001-01-01", 23) - shift,
                                                                   _numpy_clock("0001-01-01") - shift])
    assert day_span(dates)[:2] == (_day_number("0001-01-01"), _day_number("2016-03-02"))
    assert has_times(dates) and not has_times(dates.iloc[[1]])

    first = day_of(_day_number("0001-01-01"))
    start, (end, inside) = day_start(first, dates.dt.tz), day_end(first, dates.dt.tz)
    assert instant(start).to_datetime64() == _numpy_clock("0001-01-01") - shift
    assert (instant(end).to_datetime64(), inside) == (_numpy_clock("0001-01-02") - shift, False)
    # Shown on the zone's clock, also once copied or stored (pandas rebuilds a copy from its
    # instant, and dropped the zone of one in the year 0).
    for bound in (start, copy.deepcopy(start), shown_in(instant(start), dates.dt.tz)):
        assert bound.isoformat() == "0001-01-01T00:00:00" + offset
    side = whole_days({"lower": first, "upper": first, "lower_inclusive": True, "upper_inclusive": True},
                      dates.dt.tz)
    assert list(FeatureDates(dates, reading).side(side, "End")[1]) == [1.0, 1.0, 0.0, 0.0]
    # A clock time without zone names the instant of that clock.
    assert instant(in_zone(pd.Timestamp(evening), dates.dt.tz)).to_datetime64() == (_numpy_clock("0001-01-01", 23)
                                                                                     - shift)


@pytest.mark.parametrize("name, offset", [("America/New_York", "-05:00"), ("America/Santiago", "-03:00")])
def test_the_last_day_of_the_calendar_west_of_utc_ends_with_its_last_instant_on_the_zone_s_clock(name, offset):
    """datetime.max given a zone west of UTC, an instant of the year 10000, lies on the last day
    of the calendar on its clock, which a range of that day holds. The previous version raised
    pandas' raw "year 10000 is out of range"; counted in floats, that last microsecond fell on
    10000-01-01."""
    zone = zoneinfo.ZoneInfo(name)
    shift = np.timedelta64(_offset_of(offset), "s")
    values = np.array([_zoned(zone, datetime.datetime(2016, 3, 1)), datetime.datetime.max.replace(tzinfo=zone)],
                      dtype=object)
    reading = date_reading(values)
    dates = feature_dates(values, reading)
    last = np.datetime64(datetime.datetime.max, "us")
    assert instants(dates).to_numpy()[1] == last - shift
    assert day_span(dates)[:2] == (_day_number("2016-03-01"), LAST_DAY)
    end, inside = day_end(day_of(LAST_DAY), zone)
    assert (instant(end).to_datetime64(), inside) == (last - shift, True)
    assert copy.deepcopy(end).isoformat() == "9999-12-31T23:59:59.999999" + offset
    side = whole_days({"lower": day_of(LAST_DAY), "upper": day_of(LAST_DAY), "lower_inclusive": True,
                       "upper_inclusive": True}, zone)
    assert list(FeatureDates(dates, reading).side(side, "End")[1]) == [0.0, 1.0]
