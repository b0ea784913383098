import ast
import copy
import datetime
import os
import subprocess
import sys
import textwrap
import zoneinfo

import dateutil.tz
import numpy as np
import pandas as pd
import pytest
import pytz

from kavrin.data._registration import registration_owner
from kavrin.data.dataset import LocalDataSet
from kavrin.utils import store

pytestmark = pytest.mark.usefixtures("mlflow_home")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def toy_dataset(frame):
    """The data set of ``frame`` with a mixed column, every role, active samples, a split and extra data."""
    data_set = LocalDataSet(name="toy")
    data_set.load_dataframe(frame.assign(mixed=["1", 2.5, "x", None, 3, "4", "y", 5.0, "z", 6]))
    data_set.set_target("y")
    data_set.set_sample_weight("w")
    data_set.set_protected_features(["group"])
    data_set.set_active_samples(sample_idx=list(range(1, 10)))
    data_set.set_random_split(test_ratio=0.3, random_state=0)
    data_set.set_raw_extra_data(name="recent", data=data_set.raw_data.iloc[:4])
    return data_set


@pytest.fixture
def ds(frame):
    return toy_dataset(frame)


def test_register_and_load_round_trip(ds):
    tags = {"preprocessing": {"global_settings": {"impute": True}}, "owner": "risk"}
    ds.register(name="toy-v1", tags=tags)
    assert ds.meta_info.tags == tags
    loaded = LocalDataSet()
    loaded.load_registered_data("toy-v1")
    assert loaded.name == "toy-v1" and loaded.meta_info.tags == tags
    assert loaded.meta_info.features_to_dict() == ds.meta_info.features_to_dict()
    assert (loaded.target_feature_name, loaded.sample_weight_name, loaded.task_type) == ("y", "w", "Regression")
    assert loaded.protected_feature_names == ["group"]
    assert loaded.get_data_list() == ["main", "train", "test", "recent"]
    for partition in loaded.get_data_list():
        for mine, theirs in zip(ds.get_X_y_data(partition), loaded.get_X_y_data(partition)):
            assert np.array_equal(np.asarray(mine, dtype=object), np.asarray(theirs, dtype=object))
        assert np.array_equal(ds.get_protected_data(partition), loaded.get_protected_data(partition))
    assert loaded.get_data("main", active_sample=False).shape[0] == 10


def test_listing_carries_splits_and_tags(ds):
    ds.register(name="toy-v1", tags={"nested": {"a": [1, 2]}})
    listing = ds.list_registered_data()
    assert listing.columns.tolist() == ["Name", "Updated Time", "Tags"] and listing["Name"].tolist() == ["toy-v1"]
    tags = ds.list_registered_data("toy-v1").loc[0, "Tags"]
    assert ast.literal_eval(tags["data_splits"]) == {"main": 9, "train": 6, "test": 3, "recent": 4}
    assert tags["splitted"] == "True" and tags["nested"] == {"a": [1, 2]}
    assert 0 not in ds.list_registered_data("other").index


def test_unsplit_data_set_is_registered_as_such(frame):
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.register(name="raw")
    tags = ds.list_registered_data("raw").loc[0, "Tags"]
    assert (tags["splitted"], ast.literal_eval(tags["data_splits"])) == ("False", {"main": 10})


def test_taken_name_needs_override_and_tags_are_kept(ds, frame):
    ds.register(name="toy", tags={"v": 1})
    with pytest.raises(ValueError, match="already registered"):
        ds.register(name="toy")
    ds.delete_extra_data("recent")
    ds.register(name="toy", override=True)
    assert ds.list_registered_data()["Name"].tolist() == ["toy"]
    loaded = LocalDataSet()
    loaded.load_registered_data("toy")
    assert loaded.get_extra_data_list() == [] and loaded.meta_info.tags == {"v": 1}


@pytest.mark.parametrize("name", ["../x", "a/b", "a\\b", "", " toy", "x\n", "x" * 300])
def test_names_that_could_change_a_path_are_refused(ds, name):
    for call in (lambda: ds.register(name=name), lambda: ds.load_registered_data(name)):
        with pytest.raises(ValueError, match="name"):
            call()
    assert ds.list_registered_data().empty


def test_quotes_in_names_do_not_reach_a_query(ds):
    ds.register(name="it's")
    ds.register(name="x' OR '1'='1")
    assert ds.list_registered_data("it's")["Name"].tolist() == ["it's"]
    ds.delete_registered_data("it's")
    assert ds.list_registered_data()["Name"].tolist() == ["x' OR '1'='1"]


def test_unknown_names_and_failed_loads_change_nothing(ds):
    before = ds.meta_info.to_dict()
    with pytest.raises(ValueError, match="No dataset named 'nope'"):
        ds.load_registered_data("nope")
    with pytest.raises(ValueError, match="No dataset named 'nope'"):
        ds.delete_registered_data("nope")
    assert ds.name == "toy" and ds.meta_info.to_dict() == before


def test_register_refuses_bad_arguments(ds):
    with pytest.raises(TypeError, match="tags"):
        ds.register(name="t", tags=[("a", 1)])
    with pytest.raises(ValueError, match="has no data"):
        LocalDataSet().register(name="empty")
    assert ds.list_registered_data().empty


def test_registered_processed_data_set_keeps_protected_raw_values(ds, frame):
    from tests.data.conftest import StandInOneHot

    ds.get_preprocessor()._record(StandInOneHot, {"features": ("group", "colour")})
    ds.preprocess()
    ds.register(name="processed")
    loaded = LocalDataSet()
    loaded.load_registered_data("processed")
    assert "group" not in loaded.all_feature_names and "group_a" in loaded.all_feature_names
    assert loaded.get_protected_data("main").ravel().tolist() == list(frame["group"].iloc[1:])
    pd.testing.assert_frame_equal(loaded.raw_data, ds.data)


def test_dates_in_a_column_mixed_with_text_load_back_as_dates(frame):
    cells = [datetime.datetime(2020, 1, 2, 3, 4, 5, 6), "text", pd.Timestamp("2021-03-04 05:06:07.000000008"),
             pd.Timestamp("2021-06-01 12:00", tz="Europe/Paris"), datetime.date(2019, 12, 31),
             datetime.time(23, 59), pd.Timedelta(days=1, nanoseconds=3), datetime.timedelta(seconds=90), None, "more text"]
    ds = LocalDataSet(name="dates")
    ds.load_dataframe(frame.assign(when=cells))
    ds.register(name="dates")
    loaded = LocalDataSet()
    loaded.load_registered_data("dates")
    back = loaded.raw_data["when"].tolist()
    assert back == cells and [type(cell) for cell in back] == [type(cell) for cell in cells]
    assert back[3].tz is not None and str(back[3].tz) == "Europe/Paris"



def _zoned(instants, zone):
    """Timestamps (objects) of the UTC instants ``instants`` on the clock of ``zone``."""
    stamps = pd.Series(instants).dt.tz_localize("UTC")
    return list(stamps.dt.tz_localize(None) if zone is None else stamps.dt.tz_convert(zone))


_FAR_ZONES = [None, "UTC", "Europe/Berlin", "America/Santiago", "Asia/Kolkata"]


def far_date_columns():
    """Object columns of Timestamps that Parquet would not hold as they are, with gaps: past
    the year 9999 in every zone and resolution, before the year 1, the end of 9999 in UTC
    among Berlin times (whose clock shows the year 10000), a nanosecond fraction, and two
    zones (or offsets) in one column."""
    columns = {}
    for zone in _FAR_ZONES:
        for unit in ("s", "ms", "us"):
            instants = np.array(["2024-03-31T01:30", "12000-01-01T06:00:00.123", "NaT", "2015-06-30", "2300-06-01",
                                 "2023-10-29T00:30", "NaT", "250000-07-04", "2400-02-29", "2024-01-01"],
                                dtype="datetime64[%s]" % unit)
            columns["%s %s" % (zone, unit)] = _zoned(instants, zone)
    columns["before the year 1"] = _zoned(np.array(["-0001-06-01T10:00", "-5000-01-01"] + ["2024-01-01", "NaT"] * 4,
                                                   dtype="datetime64[ms]"), None)
    sentinel = pd.Timestamp("9999-12-31 23:59:59", tz="UTC").tz_convert("Europe/Berlin")
    columns["open end in Berlin"] = [sentinel if row % 3 == 0 else pd.Timestamp("2020-01-01", tz="Europe/Berlin")
                                     + pd.Timedelta(days=row) for row in range(10)]
    columns["nanoseconds"] = _zoned(np.array(["2024-01-01T00:00:00.000000001"] * 9 + ["NaT"],
                                             dtype="datetime64[ns]"), "Europe/Berlin")
    columns["two fixed offsets"] = [pd.Timestamp("2024-10-27 01:30").tz_localize(pytz.FixedOffset(60 * (1 + row % 2)))
                                    for row in range(10)]
    columns["Berlin and Kolkata"] = [pd.Timestamp("2024-07-01 23:30", tz="Europe/Berlin" if row % 2 else "Asia/Kolkata")
                                     for row in range(9)] + [None]
    return {name: pd.Series(cells, dtype=object) for name, cells in columns.items()}


def _as_held(cell):
    """A cell as its value, its zone (by name, or by offset for a zone without one) and its type."""
    if pd.isna(cell):
        return None
    zone = cell.tzinfo
    named = None if zone is None else getattr(zone, "zone", None) or getattr(zone, "key", None) or cell.utcoffset()
    return cell, named, type(cell)


def test_date_times_parquet_would_misread_are_stored_and_loaded_as_they_are(frame):
    """Parquet brought the year 12000 back as 1972-01-01, read the Kolkata times at Berlin's
    clock and dropped nanoseconds; the main table, an extra set and the protected columns hold them."""
    columns = far_date_columns()
    ds = LocalDataSet(name="far")
    ds.load_dataframe(frame.assign(**columns))
    ds.set_target("y")
    ds.set_protected_features(["Berlin and Kolkata"])
    ds.set_raw_extra_data(name="again", data=ds.raw_data.iloc[2:])
    ds.register(name="far")
    loaded = LocalDataSet()
    loaded.load_registered_data("far")
    assert loaded.all_feature_types == ds.all_feature_types
    for name, given in columns.items():
        for held, rows in ((loaded.raw_data, given), (loaded.raw_extra_data["again"], given.iloc[2:])):
            column = held[name] if name in held else loaded.protected_data.loc[rows.index, name]
            assert [_as_held(cell) for cell in column] == [_as_held(cell) for cell in rows], name
    summaries = [data.summary().table["categorical"] for data in (ds, loaded)]
    pd.testing.assert_frame_equal(summaries[1], summaries[0])


def test_date_times_parquet_holds_are_written_there_as_before(tmp_path):
    """Only the columns Parquet would misread go to the file of cells, which the previous
    version also reads, so every table it stored reads back as it did."""
    from kavrin.data._registration import read_frame, write_frame

    near = {"%s %s" % (zone, unit): pd.Series(_zoned(np.array(["2024-03-31T01:30", "NaT", "2300-02-03", "9999-12-30"],
                                                              dtype="datetime64[%s]" % unit), zone), dtype=object)
            for zone in _FAR_ZONES for unit in ("s", "us")}
    near["typed past 9999"] = pd.Series(np.array(["2024-01-01", "12000-01-01", "NaT"], dtype="datetime64[ms]"))
    near["typed past 9999"] = near["typed past 9999"].dt.tz_localize("Europe/Berlin")
    path = str(tmp_path / "data.parquet")
    write_frame(pd.DataFrame({name: column for name, column in near.items() if name.endswith(" s")}).iloc[:3], path)
    write_frame(pd.DataFrame({name: column.iloc[:3] for name, column in near.items()}), path)
    assert not os.path.exists(path + ".objects.json")
    back = read_frame(path)
    for name, column in near.items():
        assert back[name].dtype.kind == "M"
        assert [cell for cell in back[name]] == [cell for cell in column.iloc[:3]], name


def first_offset_columns(zone):
    """Object columns (ten rows) holding Timestamps of ``zone`` at its first offset, which has
    seconds (Berlin's +00:53:28, New York's -04:56:02): the day after pandas' first instant
    (with nanoseconds) alone or beside Python date-times of the zone, at microseconds, an
    hour of 1800 without nanoseconds, and the same instant at a fixed offset of seconds."""
    given = zoneinfo.ZoneInfo(zone)
    first = (pd.Timestamp.min + pd.Timedelta(days=1)).tz_localize(given)
    python = [datetime.datetime(2020, 1, 1, 12, tzinfo=given), datetime.datetime(1999, 5, 5, 0, 30, tzinfo=given)]
    columns = {
        "alone": [first, None, first + pd.Timedelta(days=3, nanoseconds=5)],
        "beside Python date-times": [first] + python,
        "after Python date-times": python + [first],
        "at microseconds": [first.as_unit("us"), None],
        "an hour of 1800": [pd.Timestamp("1800-01-01 12:00", tz=given), pd.Timestamp("1850-06-30", tz=given)],
        "a fixed offset of seconds": [first.tz_convert(datetime.timezone(first.utcoffset())), None],
    }
    return {name: pd.Series([cells[row % len(cells)] for row in range(10)], dtype=object)
            for name, cells in columns.items()}


def _as_kept(cell):
    """A cell as the instant it is, the clock it shows (its offset), its zone, unit and type."""
    if pd.isna(cell):
        return None
    stamp = pd.Timestamp(cell)
    return (*_as_held(cell), cell.utcoffset(), stamp.nanosecond, getattr(cell, "unit", None))


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/New_York", "Asia/Kolkata", "America/Santiago",
                                  "Pacific/Kiritimati"])
def test_timestamps_at_a_zone_s_first_offset_load_with_every_instant_and_offset(frame, zone):
    """pandas writes the text of such a Timestamp garbled ("1677-09-22T00:12:43.145224+00193:53:28")
    and reads none with an offset of seconds: the previous version registered them and then every
    load raised; an hour of 1800, which Parquet held, came back at the whole minutes of pytz's
    offset (11:59:32+00:53 for 12:00+00:53:28). In the main table, an extra set and the protected columns."""
    columns = first_offset_columns(zone)
    ds = LocalDataSet(name="first")
    ds.load_dataframe(frame.assign(**columns))
    ds.set_target("y")
    ds.set_protected_features(["alone"])
    ds.set_raw_extra_data(name="again", data=ds.raw_data.iloc[2:])
    ds.register(name="first")
    loaded = LocalDataSet()
    loaded.load_registered_data("first")
    for name, given in columns.items():
        for held, rows in ((loaded.raw_data, given), (loaded.raw_extra_data["again"], given.iloc[2:])):
            column = held[name] if name in held else loaded.protected_data.loc[rows.index, name]
            assert [_as_kept(cell) for cell in column] == [_as_kept(cell) for cell in rows], name


def test_timestamps_stored_as_their_clock_before_units_were_kept_load_as_they_did(tmp_path):
    """A file of the previous version (datetime.min in Berlin as a Timestamp) holds no unit nor
    nanoseconds: its Timestamps load at microseconds, on the clock they were written at."""
    from kavrin.data._registration import read_frame

    path = str(tmp_path / "data.parquet")
    pd.DataFrame({"x": [1.0, 2.0, 3.0]}).to_parquet(path, index=False)
    with open(path + ".objects.json", "w") as handle:
        handle.write('{"columns": ["x", "End"], "values": {"End": [{"clock": "0001-01-01T00:00:00", "fold": 0, '
                     '"offset": 3208000000, "zone": ["zoneinfo", "Europe/Berlin"]}, null, ["2020-06-01T12:00:00+02:00", '
                     '"Europe/Berlin"]]}, "kinds": {"End": ["zoned timestamp", null, "timestamp"]}}')
    first, missing, last = read_frame(path)["End"].tolist()
    berlin = zoneinfo.ZoneInfo("Europe/Berlin")
    assert (first, first.unit, first.utcoffset()) == (
        pd.Timestamp(datetime.datetime.min.replace(tzinfo=berlin)), "us", datetime.timedelta(seconds=3208))
    assert missing is None and last == pd.Timestamp("2020-06-01 12:00", tz="Europe/Berlin")


# Unknown starts and ends held as datetime.min and datetime.max among zoned date-times, and
# far ends in the year 12000: pandas brought the process down (or raised KeyError: '+0630') on
# the zoned columns the store wrote of some of them, east and west of UTC alike.
_PLACEHOLDER_ZONES = [None, "UTC", "Europe/Berlin", "America/New_York", "Pacific/Kiritimati", "Asia/Kolkata",
                      "America/Santiago"]
_PLACEHOLDER_ROWS = 84


def _given_zone(zone, made_by):
    """The time zone ``zone`` as ``made_by`` makes it: dateutil's, a fixed offset of
    datetime's ("+05:30"), else zoneinfo's."""
    if made_by == "dateutil":
        return dateutil.tz.gettz(zone)
    if made_by == "offset":
        hours, minutes = zone.split(":")
        return datetime.timezone((-1 if hours.startswith("-") else 1)
                                 * datetime.timedelta(hours=abs(int(hours)), minutes=int(minutes)))
    return zoneinfo.ZoneInfo(zone)


def _placeholder(zone, made_by, end):
    """datetime.min or datetime.max (``end``) as ``made_by`` gives it a zone: pytz's zone of
    the first part of the zone (its local mean time) where localising it overflows."""
    if end in ("min", "max"):
        moment = getattr(datetime.datetime, end)
        if zone is None:
            return pd.Timestamp(moment) if made_by == "Timestamp" else moment
        if made_by == "pytz":
            try:
                return pytz.timezone(zone).localize(moment)
            except OverflowError:
                return moment.replace(tzinfo=pytz.timezone(zone))
        moment = moment.replace(tzinfo=_given_zone(zone, made_by))
        return pd.Timestamp(moment) if made_by == "Timestamp" else moment
    far = pd.Timestamp(np.datetime64("12000-01-01T06:00:00", end))
    return far if zone is None else far.tz_localize("UTC").tz_convert(zone)


def placeholder_column(zone, made_by, end):
    """Days of 2015 to 2023, some at a time of day, in ``zone`` as ``made_by`` makes them; one
    row in seven the placeholder ``end``, one in eleven missing."""
    days = pd.Timestamp("2015-01-01") + pd.to_timedelta(np.arange(_PLACEHOLDER_ROWS) * 37, unit="D") \
        + pd.to_timedelta(np.arange(_PLACEHOLDER_ROWS) % 3 * 5, unit="h")
    sentinel = _placeholder(zone, made_by, end)
    cells = []
    for row, day in enumerate(days):
        if row % 11 == 5:
            cells.append(None)
        elif row % 7 == 3:
            cells.append(sentinel)
        elif made_by == "Timestamp" or zone is None:
            cells.append(day if zone is None or made_by != "Timestamp" else day.tz_localize(zone))
        else:
            cells.append(pytz.timezone(zone).localize(day.to_pydatetime()) if made_by == "pytz"
                         else day.to_pydatetime().replace(tzinfo=_given_zone(zone, made_by)))
    return pd.Series(cells, dtype=object)


PLACEHOLDER_CASES = (
    [(zone, made_by, end) for zone in _PLACEHOLDER_ZONES
     for made_by in (["datetime", "Timestamp"] if zone is None else ["zoneinfo", "pytz", "Timestamp"])
     for end in ("min", "max")]
    + [(zone, "offset", end) for zone in ("+05:30", "-03:00") for end in ("min", "max")]
    + [("Europe/Berlin", "dateutil", "min"), ("America/New_York", "dateutil", "max")]
    + [(zone, "Timestamp", unit) for zone in (None, "UTC", "Europe/Berlin", "Asia/Kolkata")
       for unit in ("s", "ms", "us")])


def _showable(column):
    """Whether pandas can show the cells of ``column``: not a column of a zone with rules
    holding an instant before 1677, whose cells end the process (or raise KeyError: '+0630')
    once shown. Told from its counts, without showing a cell, so that such a column fails the
    test rather than ending the run."""
    # A zone of one offset at every instant (UTC, "+05:30") has no rules.
    if not isinstance(column.dtype, pd.DatetimeTZDtype) or column.dt.tz.utcoffset(None) is not None:
        return True
    counts = pd.DatetimeIndex(column).asi8
    counts = counts[counts != np.iinfo(np.int64).min]
    per_nanosecond = {"s": 10 ** 9, "ms": 10 ** 6, "us": 10 ** 3, "ns": 1}[column.dt.unit]
    return not len(counts) or int(counts.min()) * per_nanosecond >= pd.Timestamp.min.value


def _same_cells(loaded, given):
    """Each loaded cell the registered one: missing where it was, else the same instant on the
    same clock (a typed column loads its Python date-times as Timestamps)."""
    for back, cell in zip(loaded, given):
        if cell is None:
            assert pd.isna(back)
        else:
            assert back == cell and back.utcoffset() == cell.utcoffset(), (back, cell)


@pytest.mark.parametrize("zone, made_by, end", PLACEHOLDER_CASES,
                         ids=["%s-%s-%s" % case for case in PLACEHOLDER_CASES])
def test_placeholder_dates_of_every_zone_load_as_registered_and_analyse_as_before(zone, made_by, end):
    from tests.testsuite.diagnose.conftest import classification_frame, true_classification_model

    import kavrin

    column = placeholder_column(zone, made_by, end)
    frame = classification_frame(_PLACEHOLDER_ROWS).assign(End=column)[["x0", "x1", "x2", "End", "y"]]
    ds = LocalDataSet(name="ends")
    ds.load_dataframe(frame)
    ds.set_active_features(["x0", "x1", "x2"])
    ds.set_protected_features(["End"])
    ds.set_random_split(test_ratio=0.5, random_state=0)
    ds.register(name="ends")
    loaded = LocalDataSet()
    loaded.load_registered_data("ends")
    # Held apart from the assertion, whose report would show the column's cells.
    showable = _showable(loaded.to_df()["End"])
    assert showable, "pandas cannot show the loaded column of %s" % loaded.to_df()["End"].dtype
    _same_cells(loaded.to_df()["End"].tolist(), column.tolist())
    # As shown: a typed column loads its zone as pandas names it (pytz's Europe/Berlin for zoneinfo's).
    for name, table in ds.summary().table.items():
        pd.testing.assert_frame_equal(loaded.summary().table[name].astype(str), table.astype(str))
    # Both sides inside the calendar, without the placeholders.
    stamp = (lambda text: pd.Timestamp(text)) if zone is None else (lambda text: pd.Timestamp(text, tz=zone))
    config = {"R": {"feature": "End", "protected": {"lower": stamp("2010-01-01"), "upper": stamp("2019-01-01")},
                    "reference": {"lower": stamp("2019-01-01"), "lower_inclusive": True, "upper": stamp("2030-01-01")}}}
    tables = [kavrin.TestSuite(dataset=data, model=true_classification_model(), name="ends")
              .diagnose_fairness(group_config=copy.deepcopy(config)).table for data in (ds, loaded)]
    pd.testing.assert_frame_equal(tables[1], tables[0])
    assert not np.isnan(tables[1].loc["AIR", "R"])


# A process of its own, as the old version ended it: each registered column of placeholders
# loaded and its cells shown, and a column of the old version's zoned kind (datetime.min in
# Berlin as Parquet held it) read back.
PLACEHOLDER_READER = textwrap.dedent("""
    import sys
    import numpy as np, pandas as pd
    from kavrin.data._registration import read_frame
    from kavrin.data.dataset import LocalDataSet
    from tests.data.test_registration import placeholder_column

    for case in sys.argv[2:]:
        zone, made_by, end = case.split(",")
        column = placeholder_column(zone, made_by, end)
        data = LocalDataSet(name="ends")
        data.load_dataframe(pd.DataFrame({"x": np.arange(len(column), dtype=float), "End": column,
                                          "y": np.arange(len(column)) % 2}))
        data.register(name="ends", override=True)
        loaded = LocalDataSet()
        loaded.load_registered_data("ends")
        back = loaded.to_df()["End"].tolist()
        print(case, all(pd.isna(b) if c is None else b == c and b.utcoffset() == c.utcoffset()
                        for b, c in zip(back, column)), flush=True)
    instants = np.array(["0000-12-31T23:06:32", "NaT", "2020-06-01T10:00"], dtype="datetime64[us]")
    path = sys.argv[1] + "/old.parquet"
    pd.DataFrame({"End": pd.Series(instants).dt.tz_localize("UTC").dt.tz_convert("Europe/Berlin")}).to_parquet(path)
    print("old file", [None if pd.isna(cell) else cell.isoformat() for cell in read_frame(path)["End"].tolist()])
""")


def test_zoned_placeholders_neither_end_the_process_nor_raise_once_stored(tmp_path):
    """The version before ended the process with a segmentation fault (KeyError: '+0630' in
    Kolkata) when a column it had stored was shown: the store is read in a process of its own."""
    cases = ["Europe/Berlin,zoneinfo,min", "Asia/Kolkata,pytz,min", "Pacific/Kiritimati,Timestamp,min",
             "America/New_York,zoneinfo,min", "America/Santiago,pytz,max"]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", PLACEHOLDER_READER, str(tmp_path)] + cases, capture_output=True,
                          text=True, cwd=ROOT, env=environment, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["%s True" % case for case in cases] + [
        "old file ['0001-01-01T00:00:00+00:53:28', None, '2020-06-01T12:00:00+02:00']"]


def penguins(missing=np.nan):
    """Two text columns with missing cells beside a numeric one with missing cells."""
    return pd.DataFrame({"island": ["Biscoe", "Dream", "Torgersen", missing, "Biscoe", "Dream"] * 4,
                         "sex": ["MALE", "FEMALE", missing, "MALE", "FEMALE", "MALE"] * 4,
                         "mass": [3750.0, 3800.0, np.nan, 3450.0, 3650.0, 3625.0] * 4,
                         "y": [0, 1] * 12})


# pandas still lets None match NaN, with this warning: here it is a mismatch.
STRICT_MISSING = pytest.mark.filterwarnings("error:Mismatched null-like values:FutureWarning")


@STRICT_MISSING
@pytest.mark.parametrize("method", ["ordinal", "onehot", "target"])
def test_missing_text_cells_come_back_missing_and_the_same_steps_give_the_same_data(method):
    in_memory = LocalDataSet(name="penguins")
    in_memory.load_dataframe(penguins())
    in_memory.register(name="penguins")
    loaded = LocalDataSet()
    loaded.load_registered_data("penguins")
    pd.testing.assert_frame_equal(loaded.raw_data, in_memory.raw_data)
    assert loaded.all_feature_types == in_memory.all_feature_types == ["categorical", "categorical", "numerical",
                                                                       "categorical"]
    for ds in (in_memory, loaded):
        ds.encode_categorical(features=("island", "sex"), method=method, target="y")
        ds.impute_missing(features="mass")
        ds.preprocess()
    pd.testing.assert_frame_equal(loaded.data, in_memory.data)
    if method == "ordinal":
        assert sorted(loaded.data["sex"].dropna().unique()) == [0, 1] and loaded.data["sex"].isna().sum() == 4
        assert sorted(loaded.data["island"].dropna().unique()) == [0, 1, 2]


@STRICT_MISSING
def test_a_table_stored_with_null_text_cells_reads_back_with_nan(tmp_path):
    # Registrations store their tables as Parquet, where a missing text is a null, as they
    # always did: the tables stored before read back as those stored now.
    import pyarrow.parquet as pq

    from kavrin.data._registration import read_frame

    path = str(tmp_path / "data.parquet")
    penguins(missing=None).to_parquet(path, index=False)
    assert pq.read_table(path).column("sex").null_count == 4
    back = read_frame(path)
    assert not any(value is None for value in back["sex"])
    pd.testing.assert_frame_equal(back, penguins())


def _run_folders(home):
    root = os.path.join(home, "mlruns")
    if not os.path.isdir(root):
        return []
    return sorted(run for experiment in os.listdir(root) if experiment.isdigit()
                  for run in os.listdir(os.path.join(root, experiment)))


def test_deleting_or_replacing_a_data_set_removes_its_files(ds, mlflow_home):
    ds.register(name="toy")
    (first,) = _run_folders(mlflow_home)
    ds.register(name="toy", override=True)
    (second,) = _run_folders(mlflow_home)
    assert second != first
    ds.register(name="kept")
    ds.delete_registered_data("toy")
    assert second not in _run_folders(mlflow_home) and len(_run_folders(mlflow_home)) == 1
    LocalDataSet().load_registered_data("kept")


def test_a_registration_whose_block_fails_leaves_the_store_as_it_was(ds, mlflow_home):
    ds.register(name="toy", tags={"owner": "first"})
    (first,) = _run_folders(mlflow_home)
    ds.set_active_samples(sample_idx=[0, 1, 2])
    with pytest.raises(RuntimeError, match="link failed"):
        with ds.registering(name="toy", tags={"owner": "second"}, override=True):
            # Inside the block the new registration is not listed yet.
            assert ds.list_registered_data()["Name"].tolist() == ["toy"]
            raise RuntimeError("link failed")
    assert _run_folders(mlflow_home) == [first]
    kept = LocalDataSet()
    kept.load_registered_data("toy")
    assert kept.meta_info.tags == {"owner": "first"} and kept.get_data("main").shape[0] == 9
    with pytest.raises(RuntimeError):
        with ds.registering(name="new"):
            raise RuntimeError("link failed")
    assert ds.list_registered_data()["Name"].tolist() == ["toy"] and _run_folders(mlflow_home) == [first]
    # A block that succeeds replaces the data set.
    with ds.registering(name="toy", tags={"owner": "second"}, override=True):
        pass
    kept.load_registered_data("toy")
    assert kept.meta_info.tags == {"owner": "second"} and kept.get_data("main").shape[0] == 3
    assert len(_run_folders(mlflow_home)) == 1


def test_a_registration_keeps_the_owner_of_the_one_it_replaces_unless_given_one(ds, mlflow_home):
    def owner(name="toy"):
        return registration_owner(ds.mlflow_client, name)

    # As registrations were made before they named their owner.
    with ds.registering(name="toy"):
        pass
    assert owner() == (True, None, False)
    with ds.registering(name="toy", override=True):
        pass
    assert owner() == (True, None, False)
    with ds.registering(name="toy", override=True, owner="7"):
        pass
    with ds.registering(name="toy", override=True):  # as the hub re-registers it without an extra data set
        pass
    # With the mark the experiment's own registration writes.
    assert owner() == (True, "7", True)
    with ds.registering(name="toy", override=True, owner=""):
        pass
    assert owner() == (True, "", False) and owner("other") == (False, None, False)


def test_a_user_s_registration_is_nobody_s_also_when_it_replaces_an_experiment_s(ds, mlflow_home):
    ds.register(name="toy")
    assert registration_owner(ds.mlflow_client, "toy") == (True, "", False)
    with ds.registering(name="toy", override=True, owner="7"):
        pass
    ds.register(name="toy", override=True)
    assert registration_owner(ds.mlflow_client, "toy") == (True, "", False)


def test_a_replaced_registration_the_store_keeps_is_unlisted_and_removed_by_the_next_one(ds, mlflow_home,
                                                                                      monkeypatch):
    ds.register(name="toy", tags={"owner": "first"})

    def refused(client, run):
        raise OSError("refused")

    with monkeypatch.context() as patched:
        patched.setattr(store, "discard_run", refused)
        with pytest.warns(store.LeftoverWarning, match=r"'toy' is registered, but the registration it replaces could "
                                                       r"not be removed \(OSError: refused\)"):
            ds.register(name="toy", tags={"owner": "second"}, override=True)
    assert len(_run_folders(mlflow_home)) == 2 and ds.list_registered_data()["Name"].tolist() == ["toy"]
    loaded = LocalDataSet()
    loaded.load_registered_data("toy")
    assert loaded.meta_info.tags == {"owner": "second"}
    ds.register(name="other")
    assert len(_run_folders(mlflow_home)) == 2 and sorted(ds.list_registered_data()["Name"]) == ["other", "toy"]
    loaded.load_registered_data("toy")
    assert loaded.meta_info.tags == {"owner": "second"}


def test_loading_prints_nothing(ds, capfd):
    ds.register(name="toy")
    capfd.readouterr()
    LocalDataSet().load_registered_data("toy")
    assert capfd.readouterr() == ("", "")


def test_tags_too_large_for_one_store_tag_are_kept_whole_in_the_schema(ds):
    # Some 190 characters per feature, as the processing panel records them: 60 features
    # are more than one store tag holds.
    features = [{"name": "feature_%02d" % i, "missing": 0, "unique": 10, "type": "numerical",
                 "imputation": "Constant: 0", "binning": "Uniform: 10", "encoding": "-",
                 "scaling": "Minmax: [0, 1]"} for i in range(60)]
    tags = {"preprocessing": {"features": features, "global_settings": {"register": {"name": "toy_pq"}}},
            "owner": "risk"}
    ds.register(name="wide", tags=tags)
    assert LocalDataSet().list_registered_data("wide").loc[0, "Tags"]["preprocessing"] == tags["preprocessing"]
    listed = LocalDataSet().list_registered_data()
    short = listed.loc[listed["Name"] == "wide", "Tags"].iloc[0]
    assert short["owner"] == "risk" and "preprocessing" not in short and short["splitted"] == "True"
    loaded = LocalDataSet()
    loaded.load_registered_data("wide")
    assert loaded.meta_info.tags == tags


# A process of its own that, for each line "<function> <name>" on its input, loads the data set
# <name>, paused once at <function> of the registration module until the next line comes, and
# prints what it loaded.
PAUSED_READER = textwrap.dedent("""
    import sys
    from kavrin.data import _registration
    from kavrin.data.dataset import LocalDataSet

    originals = {name: getattr(_registration, name) for name in ("artifact_folder", "read_frame")}

    def pausing(name):
        def paused(*args, **kwargs):
            setattr(_registration, name, originals[name])
            found = originals[name](*args, **kwargs) if name == "artifact_folder" else None
            print("paused", flush=True)
            sys.stdin.readline()
            return found if name == "artifact_folder" else originals[name](*args, **kwargs)
        return paused

    for line in sys.stdin:
        pause, name = line.split()
        setattr(_registration, pause, pausing(pause))
        loaded = LocalDataSet()
        try:
            loaded.load_registered_data(name)
        except ValueError as error:
            print(error, flush=True)
        else:
            print(loaded.meta_info.tags["owner"], loaded.get_data("main").shape[0], loaded.get_data_list(),
                  loaded.protected_feature_names, list(loaded.get_frame("recent")["mixed"]), flush=True)
""")
# Where the reader pauses (having chosen the registration, or read its description), what the
# other process does meanwhile, and what the reader gets.
PAUSED_LOADS = [
    ("artifact_folder", "replace", "second 3 ['main', 'train', 'test', 'recent'] ['group'] ['x', None, 3, '4']"),
    ("read_frame", "replace", "second 3 ['main', 'train', 'test', 'recent'] ['group'] ['x', None, 3, '4']"),
    ("artifact_folder", "delete", "No dataset named 'toy-2' is registered."),
    ("read_frame", "delete", "No dataset named 'toy-3' is registered."),
]


def test_a_load_whose_registration_is_replaced_meanwhile_gets_the_new_one_whole(frame, mlflow_home):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    reader = subprocess.Popen([sys.executable, "-c", PAUSED_READER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, cwd=ROOT, env=environment)
    try:
        for position, (pause, change, loaded) in enumerate(PAUSED_LOADS):
            name, data_set = "toy-%d" % position, toy_dataset(frame)
            before = set(_run_folders(mlflow_home))
            data_set.register(name=name, tags={"owner": "first"})
            (first,) = set(_run_folders(mlflow_home)) - before
            reader.stdin.write("%s %s\n" % (pause, name))
            reader.stdin.flush()
            assert reader.stdout.readline() == "paused\n", (pause, change)
            if change == "replace":
                data_set.set_active_samples(sample_idx=[0, 1, 2])
                data_set.set_raw_extra_data(name="recent", data=data_set.raw_data.iloc[2:6])
                data_set.register(name=name, tags={"owner": "second"}, override=True)
            else:
                data_set.delete_registered_data(name)
            assert first not in _run_folders(mlflow_home)
            reader.stdin.write("go\n")
            reader.stdin.flush()
            assert reader.stdout.readline() == loaded + "\n", (pause, change)
        reader.stdin.close()
        assert reader.wait(timeout=120) == 0, reader.stderr.read()
    finally:
        reader.kill()
