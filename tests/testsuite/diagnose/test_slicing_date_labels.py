"""Segment labels of a date feature: they hold exactly the segment's rows, on the wall clock of
the feature's own zone, in every slicing analysis."""

import datetime
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from kavrin.testsuite.compare.slicing_fairness import CompareSlicingFairness
from kavrin.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from kavrin.testsuite.compare.slicing_reliability import CompareSlicingReliability
from kavrin.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.testsuite.utils.slicing_base import date_edge_text
from tests.testsuite.diagnose.conftest import LinearRegressorStandIn, make_dataset, regression_frame
from tests.testsuite.diagnose.fairness_data import group_config, with_protected

ROWS = 80
# Half past midnight and half past ten at night: Berlin's early hours lie on the day before in
# UTC, Santiago's late ones on the day after.
WALL = pd.Series(pd.Timestamp("2019-01-02") + pd.to_timedelta(np.arange(ROWS) // 2, unit="D")
                 + pd.to_timedelta(np.where(np.arange(ROWS) % 2, 22.5, 0.5), unit="h"))


def with_dates(zone):
    """The regression rows with protected columns and the date column "when" (two gaps, not a
    model feature): zoned in ``zone``, or, for None, at the same wall-clock times unzoned."""
    when = (WALL.dt.tz_localize(zone) if zone is not None else WALL).mask(WALL.index.isin([3, 40]))
    frame = with_protected(regression_frame(ROWS))
    frame.insert(3, "when", when)
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    dataset.set_active_features(["x0", "x1", "x2"])
    return dataset


MODELS = [LinearRegressorStandIn([2.0, 0.0, 0.0], name="good"), LinearRegressorStandIn([1.0, 0.5, 0.0], name="weak")]

ANALYSES = {
    "accuracy": lambda ds: SlicingAccuracy(ds, MODELS[0]).run(features="when", bins=5),
    "accuracy by quantiles": lambda ds: SlicingAccuracy(ds, MODELS[0]).run(features="when", method="quantile", bins=4),
    "accuracy of a pair": lambda ds: SlicingAccuracy(ds, MODELS[0]).run(features=("x0", "when"), bins=3),
    "accuracy of a batch": lambda ds: SlicingAccuracy(ds, MODELS[0]).run(features=(("when",), ("x1",)), bins=3),
    "overfit": lambda ds: SlicingOverfit(ds, MODELS[1]).run(features="when", bins=4),
    "reliability": lambda ds: SlicingReliability(ds, MODELS[0]).run(features="when", bins=3),
    "robustness": lambda ds: SlicingRobustness(ds, MODELS[0]).run(features="when", bins=3, n_repeats=2),
    "fairness": lambda ds: SlicingFairness(ds, MODELS[0]).run(group_config(), features="when", bins=3),
    "compare accuracy": lambda ds: CompareSlicingAccuracy(ds, MODELS).run("when", bins=3),
    "compare overfit": lambda ds: CompareSlicingOverfit(ds, MODELS).run("when", bins=3),
    "compare reliability": lambda ds: CompareSlicingReliability(ds, MODELS).run("when", bins=3),
    "compare robustness": lambda ds: CompareSlicingRobustness(ds, MODELS).run("when", bins=3, n_repeats=2),
    "compare fairness": lambda ds: CompareSlicingFairness(ds, MODELS).run(group_config(), "when", bins=3),
}


def shown(result):
    """What a reader sees of a result: its tables, and each segment's labels and size."""
    records = result.value
    if isinstance(records, dict):  # a comparison, or fairness per group
        records = [record for rows in records.values() for record in (rows if isinstance(rows, list)
                                                                       else [r for v in rows.values() for r in v])]
    labels = [{key: value for key, value in record.items() if "Segment" in key and key != "Segment_Info"
               or "Size" in key} for record in records]
    tables = result.table if isinstance(result.table, dict) else {"": result.table}
    return labels, tables


@pytest.fixture(scope="module")
def naive():
    """What each analysis shows of the naive copy, run once."""
    dataset, shown_of = with_dates(None), {}

    def of(analysis):
        if analysis not in shown_of:
            shown_of[analysis] = shown(ANALYSES[analysis](dataset))
        return shown_of[analysis]

    return of


# Each analysis in one zone, east and west of UTC by turns: they share the labelling, which the
# table below checks in both.
ZONED = [(analysis, ("Europe/Berlin", "America/Santiago")[position % 2])
         for position, analysis in enumerate(sorted(ANALYSES))]


@pytest.mark.parametrize("analysis, zone", ZONED)
def test_segments_of_a_zoned_date_read_as_its_wall_clock_copy(naive, analysis, zone):
    labels, tables = shown(ANALYSES[analysis](with_dates(zone)))
    expected_labels, expected_tables = naive(analysis)
    assert labels == expected_labels and any(label for label in labels)
    assert list(tables) == list(expected_tables)
    for name, table in tables.items():
        pd.testing.assert_frame_equal(table, expected_tables[name])


@pytest.mark.parametrize("zone, first, last", [
    # The first row is at 00:30 on 2 January and the last (a gap aside) at 22:30 on 10 February;
    # the inner edges fall at 00:00, 23:30 and 23:00 of the zone's clock.
    ("Europe/Berlin", "[2019-01-02 00:30:00, 2019-01-12)", "[2019-01-31 23:00:00, 2019-02-10 22:30:00]"),
    ("America/Santiago", "[2019-01-02 00:30:00, 2019-01-12)", "[2019-01-31 23:00:00, 2019-02-10 22:30:00]"),
    ("UTC", "[2019-01-02 00:30:00, 2019-01-12)", "[2019-01-31 23:00:00, 2019-02-10 22:30:00]"),
])
def test_the_labels_read_the_clock_of_the_zone_and_the_sizes_stay(zone, first, last):
    dataset = with_dates(zone)
    records = SlicingAccuracy(dataset, MODELS[0]).run(features="when", dataset="main", bins=4).value
    assert (records[0]["Segment"], records[-1]["Segment"]) == (first, last)
    # Ten days a bin, two rows a day, less the two gaps.
    assert [record["Size"] for record in records] == [19, 20, 19, 20]
    # The edges themselves stay the instants they were.
    assert records[0]["Segment_Info"]["when"]["lower"] == WALL[0].tz_localize(zone).tz_convert(None).to_datetime64()


# -- the text of one edge ---------------------------------------------------------------------------


def instant(wall, zone, first=True):
    """The naive UTC time stamp that the slicing edges of a feature zoned in ``zone`` hold for
    the clock time ``wall`` (its first showing where the clock shows it twice)."""
    return pd.Timestamp(wall).tz_localize(zone, ambiguous=first).tz_convert(None).to_datetime64()


@pytest.mark.parametrize("edge, zone, text", [
    # Naive edges, in every form a date-time can take.
    (np.datetime64("1960-02-10T00:00:00.000000000"), None, "1960-02-10"),
    (np.datetime64("1960-02-10T21:36:00.000000000"), None, "1960-02-10 21:36:00"),
    (np.datetime64("1960-02-10T21:36:05", "s"), None, "1960-02-10 21:36:05"),
    (np.datetime64("1960-02-10", "D"), None, "1960-02-10"),
    (datetime.datetime(1960, 2, 10, 21, 36), None, "1960-02-10 21:36:00"),
    (pd.Timestamp("1960-02-10 00:00:00.000000001"), None, "1960-02-10 00:00:00.000000001"),
    # A uniform edge between whole seconds shows every digit that a row could differ by.
    (np.datetime64("2030-02-25T10:17:08.500", "ms"), None, "2030-02-25 10:17:08.500"),
    (np.datetime64("2030-02-25T10:17:08.000123", "us"), None, "2030-02-25 10:17:08.000123"),
    (np.datetime64("2030-02-25T10:17:08.571428608", "ns"), None, "2030-02-25 10:17:08.571428608"),
    (np.datetime64("NaT", "ns"), None, "NaT"),
    (pd.Timestamp.min.to_datetime64(), None, "1677-09-21 00:12:43.145224193"),
    # Zoned edges: instants, shown on the zone's clock.
    (instant("2019-01-02", "Europe/Berlin"), "Europe/Berlin", "2019-01-02"),
    (instant("2019-01-02", "Europe/Berlin"), None, "2019-01-01 23:00:00"),
    (instant("2019-01-02 00:30", "Europe/Berlin"), zoneinfo.ZoneInfo("Europe/Berlin"), "2019-01-02 00:30:00"),
    (instant("2020-01-01", "UTC"), "Asia/Tokyo", "2020-01-01 09:00:00"),
    (pd.Timestamp("2020-01-01 05:00", tz="Asia/Tokyo"), None, "2020-01-01 05:00:00"),
    # Santiago skips the midnight of 2024-09-08: that day starts at 01:00.
    (instant("2024-09-08 01:00", "America/Santiago"), "America/Santiago", "2024-09-08"),
    (instant("2024-09-08 01:00", "America/Santiago"), zoneinfo.ZoneInfo("America/Santiago"), "2024-09-08"),
    (instant("2024-09-07 23:59:59", "America/Santiago"), "America/Santiago", "2024-09-07 23:59:59"),
    (instant("2024-09-08 01:30", "America/Santiago"), "America/Santiago", "2024-09-08 01:30:00"),
    # It turns 2024-04-07 00:00 back to 23:00: the hour before that midnight shows twice.
    (instant("2024-04-07", "America/Santiago"), "America/Santiago", "2024-04-07"),
    (instant("2024-04-06 23:30", "America/Santiago"), "America/Santiago", "2024-04-06 23:30:00-03:00"),
    (instant("2024-04-06 23:30", "America/Santiago", first=False), "America/Santiago", "2024-04-06 23:30:00-04:00"),
    # Havana skips the midnight of 2024-03-10 and shows the first hour of 2024-11-03 twice.
    (instant("2024-03-10 01:00", "America/Havana"), "America/Havana", "2024-03-10"),
    (instant("2024-11-03", "America/Havana"), "America/Havana", "2024-11-03"),
    (instant("2024-11-03", "America/Havana", first=False), "America/Havana", "2024-11-03 00:00:00-05:00"),
    (instant("2024-11-03 00:30", "America/Havana"), "America/Havana", "2024-11-03 00:30:00-04:00"),
    (instant("2024-11-03 01:30", "America/Havana"), "America/Havana", "2024-11-03 01:30:00"),
])
def test_an_edge_shows_its_day_where_it_starts_one_and_its_exact_time_elsewhere(edge, zone, text):
    assert date_edge_text(edge, zone) == text


# -- every label holds exactly its segment's rows -----------------------------------------------------

DAYS = 400
DAILY_ROWS = 1500


def daily(form, zone=None, seed=0):
    """A feature of 1,500 rows over 400 days, one row a day at most, at the start of each day
    (of ``zone``'s clock, across the midnights Santiago and Havana skip), in ``form``."""
    days = np.sort(np.random.default_rng(seed).integers(0, DAYS, DAILY_ROWS))
    start = "2024-02-01" if zone else "1960-01-01"
    wall = pd.DatetimeIndex(pd.Timestamp(start) + pd.to_timedelta(days, unit="D"))
    if zone:
        return pd.Series(wall.tz_localize(zone, nonexistent="shift_forward", ambiguous=True))
    if form == "objects":
        return pd.Series(list(wall.to_pydatetime()), dtype=object)
    if form == "texts":
        return pd.Series(wall.strftime("%Y-%m-%d"), dtype=object)
    return pd.Series(wall.as_unit(form))


def hourly(zone, seed=0):
    """1,500 rows at whole hours over 400 days, on the clock of ``zone`` across its changes."""
    hours = np.sort(np.random.default_rng(seed).integers(0, DAYS * 24, DAILY_ROWS))
    return pd.Series(pd.DatetimeIndex(pd.Timestamp("2024-02-01", tz="UTC") + pd.to_timedelta(hours, unit="h"))
                     .tz_convert(zone))


def date_dataset(when, gaps=False, weights=False):
    """The regression rows with the date column "when" (not a model feature) and a protected
    column; with ``gaps`` one date in twenty missing, with ``weights`` sample weights."""
    frame = with_protected(regression_frame(len(when)))
    rng = np.random.default_rng(1)
    if gaps:
        when = when.mask(pd.Series(rng.random(len(when)) < 0.05))
    frame.insert(3, "when", when)
    if weights:
        frame.insert(4, "w", rng.uniform(0.5, 2.0, len(when)))
    dataset = make_dataset(frame)
    if weights:
        dataset.set_sample_weight("w")
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    dataset.set_active_features(["x0", "x1", "x2"])
    return dataset


def _bound(text, zone, end):
    """The instant a label's edge text names, as a reader takes it: a day from its start on the
    zone's clock (a closing "]" day through its end), a time of day on that clock, or at the
    offset given; and whether a row on that instant is inside."""
    if len(text) == 10:
        day = pd.Timestamp(text) + pd.Timedelta(days=int(end == "]"))
        stamp = day if zone is None else day.tz_localize(zone, nonexistent="shift_forward", ambiguous=True)
        return stamp, False
    stamp = pd.Timestamp(text)
    if zone is not None and stamp.tz is None:
        # A time the zone's clock shows twice names no single instant: the reader cannot tell.
        stamp = stamp.tz_localize(zone, ambiguous="raise")
    return stamp, end == "]"


def rows_read_in(label, dates):
    """Positions of the ``dates`` (a datetime64 series, zoned or not) that a reader takes to lie
    within ``label``; an open side ("(-inf", "inf)") holds every row beyond."""
    zone = getattr(dates.dt, "tz", None)
    lower_text, upper_text = label[1:-1].split(", ")
    inside = dates.notna().to_numpy()
    if lower_text != "-inf":
        lower, _ = _bound(lower_text, zone, "[")
        inside &= (dates >= lower).to_numpy()
    if upper_text != "inf":
        upper, upper_inside = _bound(upper_text, zone, label[-1])
        inside &= ((dates <= upper) if upper_inside else (dates < upper)).to_numpy()
    return np.flatnonzero(inside)


def partition_dates(dataset, partition):
    """The dates of "when" in ``partition``, as a datetime64 series in the feature's own zone."""
    values = pd.Series(dataset.get_data(dataset=partition, active_sample=True, active_feature=False)[
        :, dataset.all_feature_names.index("when")])
    zone = getattr(values.dropna().iloc[0], "tzinfo", None)
    return pd.to_datetime(values) if zone is None else pd.to_datetime(values, utc=True).dt.tz_convert(zone)


def one_feature_records(result):
    """The one-feature segment records of "when", and of a pair the cells with their "when" label."""
    value = result.value
    if isinstance(value, dict):
        # A comparison per model, fairness per group.
        value = [record for rows in value.values() for record in (
            rows if isinstance(rows, list) else [r for group in rows.values() for r in group])]
    for record in value:
        if record.get("Feature") == "when":
            yield record["Segment"], record
        elif record.get("Feature2") == "when":
            yield record["Segment2"], record


DATE_ANALYSES = {
    "accuracy": lambda ds, method: SlicingAccuracy(ds, MODELS[0]).run(features="when", dataset="main", method=method,
                                                                     bins=20),
    "accuracy of a pair": lambda ds, method: SlicingAccuracy(ds, MODELS[0]).run(
        features=("x1", "when"), dataset="main", method=method, bins=13),
    "overfit": lambda ds, method: SlicingOverfit(ds, MODELS[1]).run(features="when", method=method, bins=9),
    "fairness": lambda ds, method: SlicingFairness(ds, MODELS[0]).run(group_config(), features="when",
                                                                      dataset="main", method=method, bins=13),
    "compare accuracy": lambda ds, method: CompareSlicingAccuracy(ds, MODELS).run("when", dataset="main",
                                                                                 method=method, bins=11),
    "compare fairness": lambda ds, method: CompareSlicingFairness(ds, MODELS).run(group_config(), "when",
                                                                                 dataset="main", method=method,
                                                                                 bins=6),
    "weakness panel": lambda ds, method: WeaknessSlicing(ds, MODELS[0]).slicing_diagnose(
        dataset="main", method=method, features="when", bins=10),
}

FORMS = {
    "datetime64[ns]": lambda: daily("ns"),
    "datetime64[us]": lambda: daily("us"),
    "datetime64[s]": lambda: daily("s"),
    "Python objects": lambda: daily("objects"),
    "texts": lambda: daily("texts"),
    "weekly": lambda: pd.Series(pd.date_range("1968-01-01", periods=DAILY_ROWS, freq="W-MON")),
    "Berlin": lambda: daily(None, "Europe/Berlin"),
    "Santiago": lambda: daily(None, "America/Santiago"),
    "Havana": lambda: daily(None, "America/Havana"),
    "UTC": lambda: daily(None, "UTC"),
    "hourly Havana": lambda: hourly("America/Havana"),
    "hourly Santiago": lambda: hourly("America/Santiago"),
}

# Every form by both cuts in the first analysis; every analysis on a zoned form and a naive
# one, by turns of the cut, gaps and weights (the analyses share the labelling).
CASES = ([("accuracy", form, method, False, False) for form in FORMS for method in ("uniform", "quantile")]
         + [(analysis, form, ("uniform", "quantile")[position % 2], position % 3 == 0, position % 2 == 0)
            for position, analysis in enumerate(DATE_ANALYSES) if analysis != "accuracy"
            for form in ("datetime64[ns]", "Santiago", "hourly Havana")]
         + [("accuracy", "Python objects", "quantile", False, True), ("accuracy", "Havana", "uniform", True, True),
            ("accuracy", "datetime64[s]", "quantile", True, False)])


@pytest.mark.parametrize("analysis, form, method, gaps, weights", CASES)
def test_each_date_label_holds_exactly_the_rows_of_its_segment(analysis, form, method, gaps, weights):
    dataset = date_dataset(FORMS[form](), gaps, weights)
    result = DATE_ANALYSES[analysis](dataset, method)
    records = list(one_feature_records(result))
    assert records
    dates_of, cells = {}, {}
    for label, record in records:
        partition = record["Sample_Dataset"]
        if partition not in dates_of:
            dates_of[partition] = partition_dates(dataset, partition)
        inside = rows_read_in(label, dates_of[partition])
        if "Feature1" in record:
            # The cells of a "when" segment, one per "x1" segment (which has no gap), hold its rows.
            cells.setdefault(label, (inside, []))[1].extend(record["Sample_ID"].tolist())
        else:
            assert np.array_equal(np.asarray(record["Sample_ID"]), inside), label
    for label, (inside, rows) in cells.items():
        assert np.array_equal(np.sort(rows), inside), label
    # Some cuts fall inside days: the times of day that a label by days alone would leave out.
    assert any(" " in label[1:-1].replace(", ", "") for label, _ in records)


def test_labels_of_a_daily_feature_name_the_cuts_inside_its_days():
    records = SlicingAccuracy(date_dataset(daily("ns")), MODELS[0]).run(features="when", dataset="main",
                                                                        bins=20).value
    # 399 days in 20 bins: 19 days and 22 hours 48 minutes a bin.
    assert [record["Segment"] for record in records[:3]] == [
        "[1960-01-01, 1960-01-20 22:48:00)", "[1960-01-20 22:48:00, 1960-02-09 21:36:00)",
        "[1960-02-09 21:36:00, 1960-02-29 20:24:00)"]
    assert records[-1]["Segment"].endswith(", 1961-02-03]")
    assert sum(record["Size"] for record in records) == DAILY_ROWS


def test_a_registered_date_slicing_loads_back_with_its_labels(mlflow_home):
    result = SlicingAccuracy(date_dataset(hourly("America/Havana")), MODELS[0]).run(features=("when",), bins=7)
    suite = LocalTestSuite(name="labels")
    suite.register("when", result)
    loaded = suite.load_registered_test("when")
    assert loaded["table"]["Segment"].tolist() == result.table["Segment"].tolist()
    assert [record["Segment"] for record in loaded["value"]] == [record["Segment"] for record in result.value]
    assert any("." in record["Segment"] for record in result.value)


@pytest.mark.parametrize("form", ["weekly", "datetime64[ns]", "Berlin"])
@pytest.mark.parametrize("bins", [10, 20])
def test_quantile_cuts_of_whole_days_print_no_float_noise(form, bins):
    # Quantiles of whole days at tenths fall on whole minutes; the float arithmetic of the cut
    # put them some nanoseconds off ("1969-03-12 04:48:00.000000012").
    records = SlicingAccuracy(date_dataset(FORMS[form]()), MODELS[0]).run(
        features="when", dataset="main", method="quantile", bins=bins).value
    labels = [record["Segment"] for record in records]
    assert not [label for label in labels if "." in label]
    assert any(" " in label[1:-1].replace(", ", "") for label in labels)
