"""The fairness panel on date features that reach the calendar's ends (the year 12000 of a column
at seconds, year-1 placeholders) or a zone's first offset: the groups its sliders offer, their
disparity counted by hand, and the result registered, read back and run again alike."""

from __future__ import annotations

import datetime
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import pytz
from tests.dashboard.dashboard_helpers import choose

import kavrin.dashboard.panels.fairness as fairness
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import FairnessPanel
from kavrin.data.dataset import LocalDataSet
from kavrin.data.utils.dates import day_of

# Days every row of a feature lies on, on its own clock, with the chance of each.
FAR_DAYS = (["2020-03-01", "2022-07-15", "2024-09-01", "2025-12-31", "12000-01-01"], [0.3, 0.2, 0.2, 0.2, 0.1])
YEAR_ONE_DAYS = (["0001-01-01", "2016-03-01", "2019-07-15", "2023-01-01"], [0.25] * 4)
# Where a slider starts and ends, named in the groups below.
START, END = "start", "end"
# The group a panel offers first (its sliders as they are shown), then groups up to each end.
DEFAULT = None
FAR_GROUPS = [DEFAULT, (("2024-07-01", END), ("2020-01-01", "2024-06-30")),
              (("12000-01-01", "12000-01-01"), ("2020-01-01", "2024-06-30"))]
YEAR_ONE_GROUPS = [DEFAULT, ((START, START), ("2016-03-01", "2023-01-01")),
                   ((START, "2016-03-01"), ("2019-07-15", END))]


def typed(unit, zone=None, shown_in=None):
    """Day texts as a datetime64 column at ``unit``: their midnights in ``zone`` (None: without
    zone), shown in ``shown_in`` where given (UTC midnights shown in Berlin are at 01:00)."""
    def held(days):
        column = pd.Series(np.array(["NaT" if day is None else day for day in days], dtype="datetime64[%s]" % unit))
        if zone is not None:
            column = column.dt.tz_localize(zone)
        return column if shown_in is None else column.dt.tz_convert(shown_in)
    return held


def objects(make):
    """Day texts as a column of the objects ``make`` makes of them."""
    return lambda days: pd.Series([None if day is None else make(day) for day in days], dtype=object)


def _midnight(day, zone=None):
    return datetime.datetime.fromisoformat(day).replace(tzinfo=zone)


def zoned(zone, hours=0):
    """Day texts as date-times of ``zone`` (a zoneinfo or a pytz zone) at ``hours`` o'clock, as
    that zone places them (pytz's ``localize``); the first and the last day of the calendar as
    the placeholders ``datetime.min`` (at that hour) and ``datetime.max`` given the zone, as
    they are written (pytz places no midnight of the year 1 east of UTC)."""
    def make(day):
        if day == "9999-12-31":
            return datetime.datetime.max.replace(tzinfo=zone)
        clock = datetime.datetime.fromisoformat(day) + datetime.timedelta(hours=hours)
        if day == "0001-01-01" or not hasattr(zone, "localize"):
            return clock.replace(tzinfo=zone)
        return zone.localize(clock)
    return objects(make)


NEW_YORK, BERLIN = zoneinfo.ZoneInfo("America/New_York"), zoneinfo.ZoneInfo("Europe/Berlin")
# The open end 9999-12-31 and groups up to it: the last day of the sliders.
MAX_DAYS = (["2016-03-01", "2019-07-15", "2023-01-01", "9999-12-31"], [0.25] * 4)
MAX_GROUPS = [DEFAULT, (("2019-07-15", END), ("2016-03-01", "2019-07-14")), ((END, END), ("2016-03-01", "2023-01-01"))]

# (name, days, the column made of them, the groups added)
CASES = [
    # The year 12000 of a column at seconds, the last day of its sliders, in every zone.
    ("12000-utc", FAR_DAYS, typed("s", "UTC"), FAR_GROUPS),
    ("12000-berlin", FAR_DAYS, typed("s", "Europe/Berlin"), FAR_GROUPS),
    ("12000-utc-shown-in-berlin", FAR_DAYS, typed("s", "UTC", "Europe/Berlin"), FAR_GROUPS),
    ("12000-kolkata", FAR_DAYS, typed("s", "Asia/Kolkata"), FAR_GROUPS),
    ("12000-santiago", FAR_DAYS, typed("s", "America/Santiago"), FAR_GROUPS),
    ("12000-utc-microseconds", FAR_DAYS, typed("us", "UTC"), FAR_GROUPS),
    ("12000-naive", FAR_DAYS, typed("s"), FAR_GROUPS),
    # Year-1 placeholders, the first day of the sliders.
    ("year1-naive", YEAR_ONE_DAYS, typed("us"), YEAR_ONE_GROUPS),
    ("year1-utc", YEAR_ONE_DAYS, objects(lambda day: pd.Timestamp(_midnight(day)).tz_localize("UTC")),
     YEAR_ONE_GROUPS),
    ("year1-utc-typed", YEAR_ONE_DAYS, typed("us", "UTC"), YEAR_ONE_GROUPS),
    ("year1-utc-datetime-objects", YEAR_ONE_DAYS, objects(lambda day: _midnight(day, datetime.timezone.utc)),
     YEAR_ONE_GROUPS),
    ("year1-datetime-objects", YEAR_ONE_DAYS, objects(_midnight), YEAR_ONE_GROUPS),
    ("year1-date-objects", YEAR_ONE_DAYS, objects(datetime.date.fromisoformat), YEAR_ONE_GROUPS),
    ("year1-new-york-clock", YEAR_ONE_DAYS, objects(lambda day: _midnight(day, NEW_YORK)), YEAR_ONE_GROUPS),
    ("year999", (["0999-05-01"] + YEAR_ONE_DAYS[0][1:], YEAR_ONE_DAYS[1]), objects(_midnight), YEAR_ONE_GROUPS),
    ("year0-seconds", (["0000-06-01"] + YEAR_ONE_DAYS[0][1:], YEAR_ONE_DAYS[1]), typed("s"), YEAR_ONE_GROUPS),
    # Berlin's first offset, +00:53:28 until 1893, which the bounds of its days carry.
    ("first-offset-berlin", (["1850-01-01", "1861-05-01", "1880-07-15", "2020-01-01"], [0.25] * 4),
     objects(lambda day: pd.Timestamp(day, tz=BERLIN)), YEAR_ONE_GROUPS),
] + [
    # datetime.min as a placeholder in Berlin and Kolkata, whose first offsets (+00:53:28 and
    # +05:53:28, pytz's to the minute) place its instant in the year 0, and in Kiritimati, whose
    # clock ran 10:29:20 behind UTC then; in zoneinfo's zones and in pytz's, whose clocks pandas
    # read at today's offsets before 1677 (Kiritimati's +14:00: a day off).
    ("min-%s-%s" % (kind, name), YEAR_ONE_DAYS, zoned(zone), YEAR_ONE_GROUPS)
    for name in ("Europe/Berlin", "Asia/Kolkata", "Pacific/Kiritimati")
    for kind, zone in (("zoneinfo", zoneinfo.ZoneInfo(name)), ("pytz", pytz.timezone(name)))
] + [
    # Late evenings in pytz's New York, whose day 0001-01-01 began at 04:56 UTC: the previous
    # version started it where pandas placed its midnight, an instant off by what its memory
    # held (00:28:15 UTC, say), and left the evening of that day to the next.
    ("year1-evening-pytz-new-york", YEAR_ONE_DAYS, zoned(pytz.timezone("America/New_York"), hours=23),
     YEAR_ONE_GROUPS),
    # datetime.max west of UTC, an instant of the year 10000.
    ("max-zoneinfo-new-york", MAX_DAYS, zoned(NEW_YORK), MAX_GROUPS),
    ("max-zoneinfo-santiago", MAX_DAYS, zoned(zoneinfo.ZoneInfo("America/Santiago")), MAX_GROUPS),
]


def _day_number(day):
    """Days since 1970-01-01 of a day text, as NumPy reads it (any year)."""
    return int((np.datetime64(day, "D") - np.datetime64("1970-01-01", "D")).astype(np.int64))


def date_panel(days, chances, held, rows=200, missing=20):
    """A fairness panel on a registered classification data set whose protected feature END
    holds ``days`` drawn with ``chances`` as ``held`` makes them, its first ``missing`` rows
    missing; the protected text feature DAY names the day of each row, for a count by hand."""
    from kavrin.models.wrappers.builtin.tree import KvDecisionTreeClassifier
    from kavrin.models.zoo import LocalModelZoo

    rng = np.random.default_rng(3)
    drawn = [None if row < missing else str(day) for row, day in enumerate(rng.choice(days, rows, p=chances))]
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows),
                          "DAY": ["day " + str(day) for day in drawn], "END": held(drawn)})
    frame["approved"] = (frame["x1"] + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    dataset = LocalDataSet(name="dates")
    dataset.load_dataframe(frame)
    dataset.set_target("approved")
    dataset.set_protected_features(["DAY", "END"])
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    dataset.register()
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvDecisionTreeClassifier(max_depth=2), name="tree")
    zoo.train("tree")
    zoo.register("tree")
    experiment = Experiment("D")
    experiment.data_load("dates")
    panel = FairnessPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    choose(panel.select_feature, "END")
    return panel


def slider_days(choice):
    """The first and last day a range slider offers, as its labels write them."""
    return [fairness.text_form(day_of(end)) for end in (choice.min, choice.max)]


def add_group(panel, group):
    """Add ``group`` (two ranges of day texts, START and END naming the sliders' ends; DEFAULT
    the sliders as shown); returns the two ranges as the row writes them."""
    protected, reference = panel.select_protected_range, panel.select_reference_range
    if group is not DEFAULT:
        ends = dict(zip((START, END), (protected.min, protected.max)))
        for choice, days in zip((protected, reference), group):
            choice.v_model = [ends[day] if day in ends else _day_number(day) for day in days]
    panel.add_but.fire_event("click", {})
    row = [row for row in panel.group_area.children if getattr(row, "children", None)][-1]
    texts = [fairness._cell_text(row, position) for position in (1, 2)]
    return [text.split(": ", 1)[1].strip("[]").split(", ") for text in texts]


def by_hand(panel, ranges):
    """The AIR of the test rows of two ranges of days: the shares predicted favourable among
    the rows on the days of each, the day where the two meet in the range below."""
    labels = panel.models[0].predict(panel.ds.get_X_y_data(dataset="test")[0])
    days = panel.ds.get_protected_data(dataset="test")[:, 0]
    numbers = np.array([np.nan if day == "day None" else _day_number(day[4:]) for day in days])
    (low, high), (other_low, other_high) = [[_day_number(day) for day in side] for side in ranges]
    sides = []
    for (low, high), (other_low, other_high) in (((low, high), (other_low, other_high)),
                                                 ((other_low, other_high), (low, high))):
        above = numbers > low if low == other_high and other_low < low else numbers >= low
        sides.append(above & (numbers <= high))
    return labels[sides[0]].mean() / labels[sides[1]].mean()


def stored_bounds(config, stored):
    """The bounds of ``config`` (the groups run) beside the texts ``stored`` holds of them."""
    return [(config[group][side][key], stored[group][side][key]) for group in config
            for side in ("protected", "reference") for key in ("lower", "upper")]


@pytest.mark.parametrize("name, days, held, groups", CASES, ids=[case[0] for case in CASES])
def test_groups_to_either_end_of_the_sliders_count_register_and_run_again_alike(model_store, name, days, held,
                                                                                 groups):
    """The previous version could not register a result on zoned dates of the year 12000 (pandas
    raised "strftime not yet supported" writing the run tags), refused its own label "1-01-01"
    of a year-1 placeholder (and "999-05-01", "0000-06-01"), and read Berlin's dates of 1850 back
    at 1849-12-31 23:59:32, the whole minutes of pytz's first offset."""
    panel = date_panel(*days, held)
    ranges = [add_group(panel, group) for group in groups]
    panel.selected_item.fire_event("change", 1)
    result = panel.switch_dict["metrics"]["latest_result"]
    air = [result.table.loc["AIR", group] for group in panel.get_group_config()]
    assert air == pytest.approx([by_hand(panel, pair) for pair in ranges], rel=1e-12)
    # The sliders run from the first day a row holds to its last one (or the day after).
    first, last = slider_days(panel.select_protected_range)
    assert first == days[0][0] and _day_number(last) >= _day_number(days[0][-1])

    panel.register_test_general()
    loaded = panel.experiment.fs.load_registered_test(result.key)
    config, stored = result.inputs["group_config"], loaded["inputs"]["group_config"]
    tag = panel.experiment.list_testsuite()["Tags"].iloc[0]["inputs"]
    # As ISO text, which the run tags write of a zoned bound past the calendar too (pandas writes
    # no other text of its clock); the bounds of whole days hold no nanoseconds.
    for bound, text in stored_bounds(config, stored):
        assert text == bound.isoformat()
        if bound.tz is not None and not 1 <= bound.year <= 9999:
            assert repr(text) in tag
    again = panel.ts.diagnose_fairness(group_config=stored, dataset="test", metric="AIR")
    assert list(again.table.loc["AIR"]) == air


@pytest.mark.parametrize("day, label", [
    ("0001-01-01", "0001-01-01"), ("0999-05-01", "0999-05-01"), ("0000-06-01", "0000-06-01"),
    ("-0001-11-28", "-001-11-28"), ("1961-04-02", "1961-04-02"), ("9999-12-31", "9999-12-31"),
    ("12000-01-01", "12000-01-01"),
])
def test_the_panel_reads_every_day_label_its_sliders_write(day, label):
    """The C library's strftime wrote the year 1 as "1" ("1-01-01"), which the panel refused;
    NumPy writes the days before the year 1 ("0000-06-01", "-001-11-28")."""
    number = _day_number(day)
    assert fairness.text_form(day_of(number)) == label
    assert fairness.read_date(label) == day_of(number)
