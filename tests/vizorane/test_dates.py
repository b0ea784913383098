"""Dates on charts: zoned dates drawn as their naive wall-clock copies are, far dates drawn."""

from __future__ import annotations

import datetime
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import pytz

import vizorane as vz

# Wall-clock times across the spring change of Europe (31 March) and the autumn one of Chile
# (7 April), with a gap; 02:30 on 31 March does not exist in Berlin and is left out.
WALL = pd.Series(pd.to_datetime(["2019-03-30 23:30", "2019-03-31 01:30", None, "2019-03-31 03:30",
                                 "2019-04-06 23:30", "2019-04-07 00:30", "2019-04-08 12:00"]))
HEIGHTS = [1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 5.5]


def zoned_forms(zone):
    """The wall-clock times in ``zone``, as a zoned column, as Timestamps in an object column and
    as Python date-times."""
    zoned = WALL.dt.tz_localize(zone, ambiguous=False)
    return {
        "zoned column": zoned,
        "Timestamps": pd.Series(list(zoned), dtype=object),
        "Python date-times": np.array([None if pd.isna(t) else t.to_pydatetime().astimezone(zoneinfo.ZoneInfo(zone))
                                       for t in zoned], dtype=object),
    }


BUILDERS = {
    "scatter with a trend": lambda x: vz.scatterplot(x=x, y=HEIGHTS, smoother_order=2),
    "line": lambda x: vz.lineplot(x, HEIGHTS),
    "bar": lambda x: vz.barplot(x=x, y=HEIGHTS),
    "heat map": lambda x: vz.heatmap(np.arange(49.0).reshape(7, 7), row_names=x, col_names=x),
    "axis categories": lambda x: vz.barplot(x=list("abcdefg"), y=HEIGHTS).set_xaxis(data=x),
}


def named(chart):
    chart.set_xaxis(axis_name="when")
    chart.set_yaxis(axis_name="when")
    option = chart.render()
    option.pop("chart_id")
    return option


@pytest.mark.parametrize("zone", ["Europe/Berlin", "UTC", "America/Santiago"])
@pytest.mark.parametrize("builder", sorted(BUILDERS))
def test_zoned_dates_draw_as_their_wall_clock_copy_with_the_zone_named(zone, builder):
    naive = named(BUILDERS[builder](WALL))
    for form, values in zoned_forms(zone).items():
        zoned = named(BUILDERS[builder](values))
        dated = [key for key in ("xAxis", "yAxis") if zoned[key][0]["name"] != "when"]
        assert [zoned[key][0]["name"] for key in dated] == ["when (%s)" % zone] * len(dated), form
        assert dated == (["xAxis", "yAxis"] if builder == "heat map" else ["xAxis"]), form
        for key in dated:
            zoned[key][0]["name"] = "when"
        assert zoned == naive, form


def test_the_wall_clock_is_the_zone_s_own():
    berlin = pd.Timestamp("2019-01-02 00:30", tz="Europe/Berlin")
    points = lambda x: vz.lineplot(x, [1, 2]).set_xaxis(axis_name="t").render()
    one = points(np.array([berlin, berlin + pd.Timedelta(hours=1)], dtype=object))
    assert [p[0] for p in one["series"][0]["data"]] == ["2019-01-02T00:30:00", "2019-01-02T01:30:00"]


# The instants of WALL's times read as Berlin's, each then held in a zone of its own.
INSTANTS = WALL.dt.tz_localize("Europe/Berlin", ambiguous=False).dt.tz_convert("UTC")


def held_in(zones, form):
    """INSTANTS held in ``zones`` (a zone per row) as Timestamps, or as Python date-times of
    zoneinfo or pytz zones."""
    zone_of = {"Timestamps": lambda name: name, "zoneinfo": zoneinfo.ZoneInfo, "pytz": pytz.timezone}[form]
    held = np.full(len(INSTANTS), None, dtype=object)
    for row, (moment, zone) in enumerate(zip(INSTANTS, zones)):
        if not pd.isna(moment):
            stamp = moment.tz_convert(zone_of(zone))
            held[row] = stamp if form == "Timestamps" else stamp.to_pydatetime()
    return held


def clocks(held):
    """The clock time each of ``held`` shows, without zone."""
    return pd.Series([None if stamp is None else stamp.replace(tzinfo=None) for stamp in held], dtype=object)


def in_zone(held, zone):
    """``held`` as the clock of ``zone`` shows them, without zone."""
    return pd.Series([None if stamp is None else pd.Timestamp(stamp).tz_convert(zone).tz_localize(None)
                      for stamp in held], dtype=object)


BERLIN, KOLKATA, SANTIAGO, UTC = "Europe/Berlin", "Asia/Kolkata", "America/Santiago", "UTC"


@pytest.mark.parametrize("zones, shown, zone", [
    # No one zone shows each as it is written: each shows its own clock, and no zone is named.
    ([BERLIN, KOLKATA] * 3 + [BERLIN], clocks, None),
    ([SANTIAGO, BERLIN, KOLKATA, UTC, SANTIAGO, BERLIN, KOLKATA], clocks, None),
    # Held in UTC beside one other zone (an open end written in UTC): read in that zone,
    # whichever comes first.
    ([BERLIN] * 5 + [UTC, BERLIN], lambda held: in_zone(held, BERLIN), BERLIN),
    ([UTC] + [SANTIAGO] * 6, lambda held: in_zone(held, SANTIAGO), SANTIAGO),
], ids=["two zones", "three zones and UTC", "Berlin with one UTC", "UTC first, then Santiago"])
@pytest.mark.parametrize("form", ["Timestamps", "zoneinfo", "pytz"])
@pytest.mark.parametrize("builder", sorted(BUILDERS))
def test_date_times_of_several_zones_draw_at_the_clock_times_they_show(zones, shown, zone, form, builder):
    held = held_in(zones, form)
    expected = named(BUILDERS[builder](pd.Series(pd.to_datetime(shown(held)))))
    drawn = named(BUILDERS[builder](held))
    for key in ("xAxis", "yAxis"):
        if drawn[key][0]["name"] != "when":
            assert zone is not None and drawn[key][0]["name"] == "when (%s)" % zone
            drawn[key][0]["name"] = "when"
    assert drawn == expected


def test_an_axis_without_a_name_is_given_none_and_other_charts_keep_theirs():
    zoned = pd.Series(pd.date_range("2019-01-02", periods=2, tz="Europe/Berlin"))
    assert "name" not in vz.lineplot(zoned, [1, 2]).render()["xAxis"][0]
    layered = vz.Figure()
    layered.add(vz.lineplot(zoned, [1, 2]))
    layered.set_xaxis(axis_name="day")
    assert layered.render()["xAxis"][0]["name"] == "day (Europe/Berlin)"
    assert vz.lineplot([1, 2], [1, 2]).set_xaxis(axis_name="x").render()["xAxis"][0]["name"] == "x"


FAR = ["2019-01-02", "9999-12-31", "1500-01-01"]


@pytest.mark.parametrize("form, values", [
    ("datetime.date", [datetime.date.fromisoformat(day) for day in FAR]),
    ("datetime.datetime", [datetime.datetime.fromisoformat(day) for day in FAR]),
    ("datetime64[s]", np.array(FAR, dtype="datetime64[s]")),
    ("datetime64[s] in objects", np.array(FAR, dtype="datetime64[s]").astype(object)),
    ("Timestamps of seconds", pd.Series(np.array(FAR, dtype="datetime64[s]")).astype(object)),
    ("column of seconds", pd.Series(np.array(FAR, dtype="datetime64[s]"))),
    ("with a gap", np.array([datetime.date.fromisoformat(day) for day in FAR] + [None], dtype=object)),
])
def test_far_dates_are_drawn_where_they_are(form, values):
    option = vz.scatterplot(x=values, y=[1.0, 2.0, 3.0, 4.0][:len(values)], smoother_order=1).render()
    points, trend = option["series"][0]["data"], option["series"][1]["data"]
    assert [point[0] for point in points[:3]] == ["2019-01-02T00:00:00", "9999-12-31T00:00:00", "1500-01-01T00:00:00"]
    assert points[3:] in ([], [[None, 4.0]])
    assert (trend[0][0], trend[-1][0]) == ("1500-01-01T00:00:00", "9999-12-31T00:00:00")


@pytest.mark.parametrize("values, labels", [
    (np.array(["2019-01-04", "2019-01-13T06:00", "NaT"], dtype="datetime64[ns]"),
     ["2019-01-04 00:00:00", "2019-01-13 06:00:00", "None"]),
    # Seconds and dates already read as their date-times.
    (np.array(["2019-01-04", "2019-01-13T06:00"], dtype="datetime64[s]"), ["2019-01-04 00:00:00", "2019-01-13 06:00:00"]),
    (np.array(["2019-01-04", "9999-12-31"], dtype="datetime64[D]"), ["2019-01-04", "9999-12-31"]),
    (pd.to_datetime(["2019-01-04", "2019-01-13"]).astype(object), ["2019-01-04 00:00:00", "2019-01-13 00:00:00"]),
])
def test_date_labels_of_a_heat_map_read_as_dates(values, labels):
    option = vz.heatmap(np.zeros((len(values), 1)), row_names=values, col_names=["c"]).render()
    assert option["xAxis"][0]["data"] == labels


@pytest.mark.parametrize("zone", [zoneinfo.ZoneInfo("UTC"), pytz.utc, datetime.timezone.utc])
def test_a_zoned_date_past_the_calendar_is_drawn_beside_others(zone):
    # A datetime64 column at seconds holds the year 12000; its Timestamps keep that unit.
    far = pd.Series(np.array(["12000-01-01T00:00:00"], dtype="datetime64[s]")).dt.tz_localize("UTC")
    far = far.dt.tz_convert(zone)
    values = np.array([datetime.datetime(2019, 1, 2, tzinfo=zone), far.iloc[0]], dtype=object)
    points = vz.scatterplot(x=values, y=[1.0, 2.0]).render()["series"][0]["data"]
    assert [point[0] for point in points] == ["2019-01-02T00:00:00", "12000-01-01T00:00:00"]
