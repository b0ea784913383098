"""Zoned date-times at the calendar's ends: a typed column (datetime64[s, zone], pandas 2's unit of
seconds) holding placeholders of the year 1 or of the year 12000, as a protected feature, in
zoneinfo's, pytz's and dateutil's zones, read by the data set as the instants it holds and grouped
by fairness as they are counted by hand, the same as the same instants held as objects; and zoned
objects beside a Timestamp of the year 12000 or of Timestamp.min and a day, loaded, summarised,
grouped and stored."""

import datetime
import json
import os
import subprocess
import sys
import zoneinfo

import dateutil.tz
import numpy as np
import pandas as pd
import pytest
import pytz

from kavrin.data.dataset import LocalDataSet
from kavrin.testsuite.diagnose.fairness import FairnessTest
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, true_classification_model

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

N_ROWS = 120
_RNG = np.random.default_rng(11)
# Days from 2015 on, some at a time of day, as instants in seconds; one row in six the placeholder.
_DAYS = (np.datetime64("2015-01-01T00:00:00", "s") + _RNG.integers(0, 3000, N_ROWS).astype("timedelta64[D]")
         + np.where(_RNG.random(N_ROWS) < 0.3, _RNG.integers(1, 24, N_ROWS), 0).astype("timedelta64[h]"))
PLACEHOLDER = np.arange(N_ROWS) % 6 == 2
ENDS = {"year 1": np.datetime64("0001-01-01T00:00:00", "s"), "year 12000": np.datetime64("12000-01-01T00:00:00", "s")}
CUT = pd.Timestamp("2019-01-01", tz="UTC")
# The lower bound of R's protected side beside the year 12000, which no open end reaches.
SINCE_2010 = pd.Timestamp("2010-01-01", tz="UTC")
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_SECOND = datetime.timedelta(seconds=1)
ZONES = {"zoneinfo": zoneinfo.ZoneInfo, "pytz": pytz.timezone, "dateutil": dateutil.tz.gettz}


def _instants(end):
    """The instants of End in seconds since 1970 (UTC): the days, the placeholders at ``end``."""
    return np.where(PLACEHOLDER, ENDS[end], _DAYS).astype("datetime64[s]")


def _python_clock(seconds, zone):
    """The instant ``seconds`` as Python's own date-time of ``zone``, or None where Python holds
    no clock of it there (the year 12000; the year 1 in UTC is in the year 0 west of it)."""
    try:
        return (_EPOCH + int(seconds) * _SECOND).astimezone(zone)
    except OverflowError:
        return None


def end_column(kind, name, end, form):
    """End as ``form`` holds it: "typed", datetime64[s] of the zone; "objects", each instant as
    Python's date-time of the zone, a Timestamp in UTC where Python holds no clock of it."""
    zone = ZONES[kind](name)
    instants = _instants(end)
    if form == "typed":
        return pd.Series(instants).dt.tz_localize("UTC").dt.tz_convert(zone)
    cells = [_python_clock(moment.astype(np.int64), zone) for moment in instants]
    return pd.Series([pd.Timestamp(moment).tz_localize("UTC") if cell is None else cell
                      for cell, moment in zip(cells, instants)], dtype=object)


def _seconds(value):
    """The instant of a zoned date-time in seconds since 1970, by Python's arithmetic where
    Python holds it, else by pandas' count in UTC."""
    if isinstance(value, pd.Timestamp):
        return int(value.tz_convert("UTC").tz_localize(None).to_datetime64().astype("datetime64[s]").astype(np.int64))
    return (value - _EPOCH) // _SECOND


def _shows_its_clock(value, zone):
    """Whether the object ``value`` shows its instant on the clock of ``zone`` at the offset
    the zone has then, as Python's date-time of the zone does; where Python holds no such
    clock, whether it is a Timestamp (of the zone, or in UTC)."""
    clock = _python_clock(_seconds(value), zone)
    if clock is None:
        return isinstance(value, pd.Timestamp)
    shown = value.tz_localize(None).to_pydatetime() if isinstance(value, pd.Timestamp) else value.replace(tzinfo=None)
    return shown == clock.replace(tzinfo=None) and value.utcoffset() == clock.utcoffset()


def dated_dataset(column):
    """``N_ROWS`` rows whose protected features are End (``column``) and Seconds, the instants
    End holds, counted by hand."""
    frame = classification_frame(N_ROWS, seed=6)
    frame["End"] = column
    # pandas' count of a typed column, at seconds: no cell of it is shown.
    frame["Seconds"] = (pd.DatetimeIndex(column).asi8 if column.dtype != object
                        else [_seconds(value) for value in column])
    dataset = make_dataset(frame[["x0", "x1", "x2", "End", "Seconds", "y"]])
    dataset.set_active_features(["x0", "x1", "x2", "End", "Seconds"])
    dataset.set_protected_features(["End", "Seconds"])
    return dataset


def groups(end, placeholder):
    """R: before the cut against since, up to the placeholder of the year 12000 (which no open
    end reaches); C: the placeholder of the year 1 (``placeholder``) against since the cut."""
    since = {"lower": CUT, "lower_inclusive": True}
    if end == "year 12000":
        return {"R": {"feature": "End", "protected": {"lower": SINCE_2010, "upper": CUT},
                      "reference": dict(since, upper=placeholder, upper_inclusive=True)}}
    return {"R": {"feature": "End", "protected": {"upper": CUT}, "reference": dict(since)},
            "C": {"feature": "End", "protected": placeholder, "reference": dict(since)}}


def hand_air(dataset, end, placeholder):
    """The AIR of each group of :func:`groups`, counted by hand from Seconds."""
    labels = true_classification_model().predict(dataset.get_X_y_data(dataset="test")[0])
    seconds = dataset.get_protected_data(dataset="test")[:, 1].astype(np.int64)
    cut, far = CUT.value // 10 ** 9, _seconds(placeholder)
    since = seconds >= cut
    sides = {"R": (seconds < cut if end == "year 1" else (seconds > SINCE_2010.value // 10 ** 9) & (seconds < cut),
                   since if end == "year 1" else since & (seconds <= far))}
    if end == "year 1":
        sides["C"] = (seconds == far, since)
    return {name: labels[protected].mean() / labels[reference].mean() for name, (protected, reference) in sides.items()}


def fairness_report(dataset, end, zone):
    """What the data set reads of End and what fairness makes of it, beside the hand counts."""
    placeholder = pd.Timestamp(ENDS[end]).tz_localize("UTC")
    protected = dataset.get_protected_data(dataset="test")
    table = FairnessTest(dataset, true_classification_model()).run(group_config=groups(end, placeholder)).table
    return {"read": [_seconds(value) for value in protected[:, 0]], "seconds": protected[:, 1].astype(int).tolist(),
            "clocks": [_shows_its_clock(value, zone) for value in protected[:, 0]],
            "air": {name: float(table.loc["AIR", name]) for name in table.columns},
            "hand": hand_air(dataset, end, placeholder)}


def case_report(case):
    """:func:`fairness_report` of a case "kind,name,end,form" of :data:`ZONED_ENDS`, and its summary."""
    kind, name, end, form = case.split(",")
    dataset = dated_dataset(end_column(kind, name, end, form))
    report = fairness_report(dataset, end, ZONES[kind](name))
    record = dataset.summary().value["features"]["End"]
    seconds = [_seconds(value) for value in (record["min"], record["max"])] if record["type"] == "date" else \
        [_seconds(value) for value in record["categories"]]
    report["summary"] = {"type": record["type"], "seconds": seconds, "range_days": record.get("range_days")}
    return report


def check(report, end, form):
    """A :func:`case_report` holds the instants counted by hand, each on its zone's clock, the
    AIR counted by hand, and the first and last instant (or all of them, sorted)."""
    seconds = report["seconds"]
    assert report["read"] == seconds and len(set(seconds)) > 2
    assert all(report["clocks"])
    assert set(report["air"]) == set(report["hand"])
    for name, by_hand in report["hand"].items():
        assert report["air"][name] == pytest.approx(by_hand, rel=1e-12) and not np.isnan(by_hand), name
    every = _instants(end).astype(np.int64)
    summary = report["summary"]
    if form == "typed":
        assert summary["type"] == "date"
        assert summary["seconds"] == [every.min(), every.max()]
        assert summary["range_days"] == (every.max() - every.min()) // 86400
    else:
        # Objects beyond the nanoseconds are categories, sorted as the instants they are.
        assert summary["type"] == "categorical" and summary["seconds"] == sorted(set(every))


# (kind, zone, end, in a child): ``True`` for a case whose typed column ended the process before
# (pytz's zones before 1677, shown by pandas in C), which runs in a process of its own.
ZONED_ENDS = [
    ("zoneinfo", "Europe/Berlin", "year 12000", False), ("zoneinfo", "Pacific/Kiritimati", "year 1", False),
    ("zoneinfo", "America/New_York", "year 1", False), ("zoneinfo", "Europe/Berlin", "year 1", False),
    ("zoneinfo", "UTC", "year 12000", False), ("pytz", "Europe/Berlin", "year 1", True),
    ("pytz", "America/New_York", "year 1", True), ("pytz", "Pacific/Kiritimati", "year 1", True),
    ("pytz", "America/New_York", "year 12000", False), ("dateutil", "Europe/Berlin", "year 1", False),
    ("dateutil", "Pacific/Kiritimati", "year 1", False), ("dateutil", "Europe/Berlin", "year 12000", False),
]

_CHILD = ("import json, sys; from tests.data import test_zoned_far_ends as tests; "
          "print(json.dumps(getattr(tests, sys.argv[1])(sys.argv[2])))")


def in_child(tmp_path, function, case):
    """``function(case)``, a function of this module, in a process of its own, as JSON gives
    it back: a call that ends the process fails the test, not the test run."""
    environment = dict(os.environ, MLFLOW_HOME=str(tmp_path),
                       PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", _CHILD, function, case], capture_output=True, text=True, cwd=ROOT,
                          env=environment, timeout=600)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("form", ["typed", "objects"])
@pytest.mark.parametrize("kind, name, end, child", ZONED_ENDS,
                         ids=["%s %s %s" % (kind, name, end) for kind, name, end, _ in ZONED_ENDS])
def test_zoned_far_ends_read_and_group_as_the_instants_they_hold(tmp_path, kind, name, end, child, form):
    """A typed column of zoneinfo's Berlin holding the year 12000, or of Kiritimati the year 1,
    raised Python's "year 12000 is out of range" or an OverflowError in get_protected_data;
    of pytz's zones before 1677 it ended the process (signal 11); of dateutil's it showed the
    year 1 at a clock an hour off its offset. Each reads as the same instants held as objects
    do, on the zone's clock where Python's dates hold it, and groups as counted by hand."""
    case = ",".join((kind, name, end, form))
    report = in_child(tmp_path, "case_report", case) if child and form == "typed" else case_report(case)
    check(report, end, form)


@pytest.mark.usefixtures("mlflow_home")
@pytest.mark.parametrize("kind, name, end", [("zoneinfo", "Europe/Berlin", "year 12000"),
                                             ("zoneinfo", "Pacific/Kiritimati", "year 1"),
                                             ("dateutil", "Europe/Berlin", "year 1")])
def test_a_typed_zoned_far_end_groups_alike_once_registered_and_loaded(kind, name, end):
    dataset = dated_dataset(end_column(kind, name, end, "typed"))
    dataset.register(name="ends")
    loaded = LocalDataSet()
    loaded.load_registered_data("ends")
    first, again = (fairness_report(held, end, ZONES[kind](name)) for held in (dataset, loaded))
    assert again["read"] == first["read"] == first["seconds"] and again["air"] == first["air"]
    for group, by_hand in first["hand"].items():
        assert first["air"][group] == pytest.approx(by_hand, rel=1e-12)


def refusals(case):
    """The refusals of End, a typed column of a case "kind,name,end" of :data:`ZONED_ENDS`, as a
    numerical feature and as the sample weight, each as its type and text."""
    kind, name, end = case.split(",")
    dataset = LocalDataSet(name="ends")
    dataset.load_dataframe(pd.DataFrame({"x0": np.arange(N_ROWS, dtype=float),
                                         "End": end_column(kind, name, end, "typed"), "y": np.arange(N_ROWS) % 2}))
    found = []
    for refused in (lambda: dataset.set_feature_type("End", "numerical"), lambda: dataset.set_sample_weight("End")):
        try:
            refused()
        except ValueError as error:
            found.append([type(error).__name__, str(error)])
    return found


@pytest.mark.parametrize("kind, name, end", [("pytz", "Europe/Berlin", "year 1"),
                                             ("zoneinfo", "Europe/Berlin", "year 12000"),
                                             ("dateutil", "Pacific/Kiritimati", "year 1")])
def test_a_typed_zoned_far_end_is_refused_as_numbers_and_as_weights_by_name(tmp_path, kind, name, end):
    """The previous version ended the process (pytz's zones before 1677) or raised "year 12000 is
    out of range" when it looked for a value of such a column that is not a number: each call
    runs in a process of its own."""
    numbers, weights = in_child(tmp_path, "refusals", ",".join((kind, name, end)))
    # The first day, a Timestamp of the zone.
    first = repr(end_column(kind, name, end, "typed").iloc[0])
    assert numbers == ["ValueError", "Feature 'End' cannot be numerical: it holds the value %s, which is not a number."
                       % first]
    assert weights[0] == "ValueError"
    assert weights[1].startswith("The sample weight 'End' of 'main' holds the value %s, which is not a number" % first)


# -- zoned objects beside far Timestamps ---------------------------------------------------------

_FAR = pd.Timestamp(ENDS["year 12000"])
_LOW = pd.Timestamp.min + pd.Timedelta(days=1)
# The days as Python's date-times of a zone, beside a far placeholder (a Timestamp).
FAR_OBJECTS = {
    "ZoneInfo('UTC') beside the year 12000 in it": (zoneinfo.ZoneInfo("UTC"),
                                                    _FAR.tz_localize(zoneinfo.ZoneInfo("UTC"))),
    "pytz's UTC beside the year 12000 in it": (pytz.utc, _FAR.tz_localize(pytz.utc)),
    "dateutil's Berlin beside the year 12000 in UTC": (dateutil.tz.gettz("Europe/Berlin"), _FAR.tz_localize("UTC")),
    "zoneinfo's Berlin beside the year 12000 in UTC": (zoneinfo.ZoneInfo("Europe/Berlin"), _FAR.tz_localize("UTC")),
    "dateutil's Berlin beside Timestamp.min and a day in UTC": (dateutil.tz.gettz("Europe/Berlin"),
                                                                _LOW.tz_localize("UTC")),
    "pytz's New York beside Timestamp.min and a day in UTC": (pytz.timezone("America/New_York"),
                                                              _LOW.tz_localize("UTC")),
    "zoneinfo's Kiritimati beside Timestamp.min and a day in UTC": (zoneinfo.ZoneInfo("Pacific/Kiritimati"),
                                                                    _LOW.tz_localize("UTC")),
}


def far_objects_dataset(form):
    zone, placeholder = FAR_OBJECTS[form]
    days = [(_EPOCH + int(day.astype(np.int64)) * _SECOND).astimezone(zone) for day in _DAYS]
    column = pd.Series([placeholder if held else day for held, day in zip(PLACEHOLDER, days)], dtype=object)
    return dated_dataset(column), placeholder


def _far_objects_air(dataset, placeholder):
    """AIR of C (the placeholder against the days since the cut: as a category, or past the
    calendar, where no category names a date, as a range of it alone) and of R (the days
    before the cut, from the placeholder of Timestamp.min and a day on, against those since
    it, up to the year 12000), and the same counted by hand."""
    seconds = dataset.get_protected_data(dataset="test")[:, 1].astype(np.int64)
    labels = true_classification_model().predict(dataset.get_X_y_data(dataset="test")[0])
    cut, held = CUT.value // 10 ** 9, _seconds(placeholder)
    since = {"lower": CUT, "lower_inclusive": True, "upper": _FAR.tz_localize("UTC"), "upper_inclusive": True}
    alone = placeholder if placeholder.year != 12000 else {"lower": placeholder, "lower_inclusive": True,
                                                           "upper": placeholder, "upper_inclusive": True}
    config = {"C": {"feature": "End", "protected": alone, "reference": dict(since)},
              "R": {"feature": "End", "protected": {"lower": _LOW.tz_localize("UTC"), "lower_inclusive": True,
                                                    "upper": CUT}, "reference": dict(since)}}
    table = FairnessTest(dataset, true_classification_model()).run(group_config=config).table
    hand = {"C": labels[seconds == held].mean() / labels[seconds >= cut].mean(),
            "R": labels[seconds < cut].mean() / labels[seconds >= cut].mean()}
    return {name: table.loc["AIR", name] for name in config}, hand


def _summary_check(dataset, placeholder):
    record = dataset.summary().value["features"]["End"]
    seconds = dataset.get_protected_data(dataset="main")[:, 1].astype(np.int64)
    if placeholder.year == 12000:
        # Past the nanoseconds: categories, sorted as the instants they are.
        assert record["type"] == "categorical"
        assert [_seconds(value) for value in record["categories"]] == sorted(set(seconds))
        assert _seconds(record["top1"]) == _seconds(placeholder) and record["top1-counts"] == PLACEHOLDER.sum()
    else:
        # The first date to its nanosecond, and the days to the last counted in integers.
        assert record["type"] == "date" and pd.Timestamp(record["min"]) == placeholder
        latest = pd.Timestamp(_EPOCH + int(seconds.max()) * _SECOND)
        assert pd.Timestamp(record["max"]) == latest
        assert record["range_days"] == (latest.value - placeholder.value) // (86400 * 10 ** 9)


@pytest.mark.usefixtures("mlflow_home")
@pytest.mark.parametrize("form", list(FAR_OBJECTS))
def test_zoned_objects_beside_a_far_timestamp_load_summarise_group_and_store(form):
    """The previous version refused the ZoneInfo('UTC') column in load_dataframe with pandas' raw
    "toordinal not yet supported", stopped the summaries on the raw "year 12000 is out of range"
    beside the year 12000 and OutOfBoundsDatetime beside Timestamp.min and a day, and read that
    placeholder beside dateutil's and pytz's zones a few hundred nanoseconds off, so that it
    named no row of its own."""
    dataset, placeholder = far_objects_dataset(form)
    assert dataset.all_feature_types[3] == ("categorical" if placeholder.year == 12000 else "date")
    _summary_check(dataset, placeholder)
    scores, hand = _far_objects_air(dataset, placeholder)
    for name, by_hand in hand.items():
        assert scores[name] == pytest.approx(by_hand, rel=1e-12) and not np.isnan(by_hand), name
    dataset.register(name="far")
    loaded = LocalDataSet()
    loaded.load_registered_data("far")
    stored = loaded.get_protected_data(dataset="main")
    assert [_seconds(value) for value in stored[:, 0]] == stored[:, 1].astype(np.int64).tolist()
    assert _far_objects_air(loaded, placeholder)[0] == scores


@pytest.mark.parametrize("zone", [zoneinfo.ZoneInfo("Europe/Berlin"), pytz.timezone("America/New_York"),
                                  dateutil.tz.gettz("Pacific/Kiritimati"), datetime.timezone.utc])
def test_a_zoned_column_as_objects_keeps_each_instant_and_every_gap(zone):
    """Each instant as :func:`_shows_its_clock` asks, a missing one NaT, and the days that
    pandas shows as the very Timestamps it gives."""
    from kavrin.data.utils.dates import as_objects

    instants = np.array(["2020-06-01T12:00:00", "NaT", "0001-01-01T00:00:00", "12000-01-01T00:00:00", "NaT",
                         "0001-01-01T00:00:00", "2020-06-01T12:00:00"], dtype="datetime64[s]")
    column = pd.Series(instants).dt.tz_localize("UTC").dt.tz_convert(zone)
    objects = as_objects(column.array.take([0, 1, 2, 3, 4, 5, 6]))
    present = ~np.isnat(instants)
    assert [value is pd.NaT for value in objects] == list(~present)
    assert [_seconds(value) for value in objects[present]] == instants[present].astype(np.int64).tolist()
    assert all(_shows_its_clock(value, zone) for value in objects[present])
    assert objects[0] == objects[6] == column.iloc[0] and isinstance(objects[0], pd.Timestamp)
