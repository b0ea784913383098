"""Fairness groups on far and zoned date-times, and on texts written with UTC offsets: every
analysis compares a date as the instant it is and names a day as its feature writes it."""

import copy
import datetime
import re
import zoneinfo

import numpy as np
import pandas as pd
import pytest

import kavrin
from kavrin.data.utils.dates import DateReading
from kavrin.testsuite.diagnose.fairness import FairnessTest
from kavrin.testsuite.diagnose.mitigate_binning import MitigateUnFairBinning
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.utils.fairness import _parsed
from tests.testsuite.diagnose.conftest import (classification_frame, make_dataset, regression_frame,
                                               true_classification_model, true_regression_model)
from tests.testsuite.diagnose.test_fairness import SIX_ANALYSES

N_ROWS = 300
_RNG = np.random.default_rng(31)
# End dates from 2015 on, some at a time of day; one row in seven the open end, and, with gaps,
# one in eleven missing.
_DAYS = (pd.Timestamp("2015-01-01") + pd.to_timedelta(_RNG.integers(0, 3000, N_ROWS), unit="D")
         + pd.to_timedelta(np.where(_RNG.random(N_ROWS) < 0.3, _RNG.integers(1, 24, N_ROWS), 0), unit="h"))
OPEN = np.arange(N_ROWS) % 7 == 3
GAPS = np.arange(N_ROWS) % 11 == 5
CUT = pd.Timestamp("2019-01-01")
BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")


def _naive(sentinel):
    return [sentinel if is_open else day.to_pydatetime() for is_open, day in zip(OPEN, _DAYS)]


def _zoned_objects(zone, sentinel):
    return [sentinel if is_open else day.to_pydatetime().replace(tzinfo=zone) for is_open, day in zip(OPEN, _DAYS)]


# Each form of an open-ended feature, and the zone its bounds are given in (None: no zone).
FAR_FORMS = {
    "datetime.max as datetimes": (lambda: pd.Series(_naive(datetime.datetime.max), dtype=object), None),
    "datetime.max as text": (lambda: pd.Series([value.isoformat(sep=" ") for value in _naive(datetime.datetime.max)],
                                               dtype=object), None),
    "datetime.max as datetime64[us]": (lambda: pd.Series(np.array(_naive(datetime.datetime.max),
                                                                  dtype="datetime64[us]")), None),
    "9999-12-31 as parquet's datetime64[us, UTC]": (
        lambda: pd.Series(np.array(_naive(datetime.datetime(9999, 12, 31)), dtype="datetime64[us]"))
        .dt.tz_localize("UTC"), "UTC"),
    "9999-12-31 as datetime64[s, America/Havana]": (
        lambda: pd.Series(np.array(_naive(datetime.datetime(9999, 12, 31)), dtype="datetime64[s]"))
        .dt.tz_localize("America/Havana", ambiguous="NaT", nonexistent="shift_forward"), "America/Havana"),
    "datetime.max in Europe/Berlin (zoneinfo)": (
        lambda: pd.Series(_zoned_objects(BERLIN, datetime.datetime.max.replace(tzinfo=BERLIN)), dtype=object),
        "Europe/Berlin"),
    "datetime.max in America/Santiago (zoneinfo), past the calendar in UTC": (
        lambda: pd.Series(_zoned_objects(zoneinfo.ZoneInfo("America/Santiago"), datetime.datetime.max.replace(
            tzinfo=zoneinfo.ZoneInfo("America/Santiago"))), dtype=object), "America/Santiago"),
    "Berlin Timestamps, the open end 23:59:59 in UTC": (
        lambda: pd.Series([pd.Timestamp("9999-12-31 23:59:59", tz="UTC") if is_open else
                           pd.Timestamp(day).tz_localize("Europe/Berlin") for is_open, day in zip(OPEN, _DAYS)],
                          dtype=object), "Europe/Berlin"),
}


def _instants(values):
    """The instant of each value, by Python's own arithmetic (a zoned one in UTC), or None."""
    moments = []
    for value in values:
        if value is None or value is pd.NaT or (isinstance(value, float) and np.isnan(value)):
            moments.append(None)
            continue
        if isinstance(value, str):
            value = datetime.datetime.fromisoformat(value)
        if isinstance(value, np.datetime64):
            value = pd.Timestamp(value)
        if value.tzinfo is not None:
            # Past the calendar in UTC (the end of 9999 west of it): as a count of microseconds.
            moments.append(np.datetime64(value.replace(tzinfo=None), "us")
                           - np.timedelta64(int(value.utcoffset().total_seconds() * 1e6), "us"))
        else:
            moments.append(np.datetime64(value, "us"))
    return moments


def far_dataset(form, gaps=False, weighted=False, task="classification"):
    """``N_ROWS`` rows whose protected feature End holds the end dates in ``form``, beside Side
    and Kind sorted by hand from the same values: "before" the cut or "since" (the open ends
    among them), and "open" for the open ends."""
    frame = classification_frame(N_ROWS) if task == "classification" else regression_frame(N_ROWS)
    end = FAR_FORMS[form][0]()
    if gaps:
        end = end.astype(object)
        end[GAPS] = None
    zone = FAR_FORMS[form][1]
    cut = np.datetime64(CUT if zone is None else CUT.tz_localize(zone).tz_convert("UTC").tz_localize(None), "us")
    moments = _instants(end.astype(object))
    side = ["before" if moment is not None and moment < cut else "since" if moment is not None else None
            for moment in moments]
    kind = ["open" if is_open and moment is not None else value for is_open, moment, value in zip(OPEN, moments, side)]
    frame["End"], frame["Side"], frame["Kind"] = end, pd.Series(side, dtype=object), pd.Series(kind, dtype=object)
    frame["w"] = _RNG.uniform(0.2, 3.0, N_ROWS)
    dataset = make_dataset(frame[["x0", "x1", "x2", "End", "Side", "Kind", "w", "y"]])
    dataset.set_active_features(["x0", "x1", "x2", "End", "Side", "Kind"] + (["w"] if weighted else []))
    if weighted:
        dataset.set_sample_weight("w")
    dataset.set_protected_features(["End", "Side", "Kind"])
    return dataset


def far_config(form):
    zone = FAR_FORMS[form][1]
    cut = CUT if zone is None else CUT.tz_localize(zone)
    sentinel = FAR_FORMS[form][0]().iloc[int(np.flatnonzero(OPEN)[0])]
    return {"R": {"feature": "End", "protected": {"upper": cut}, "reference": {"lower": cut, "lower_inclusive": True}},
            "H": {"feature": "Side", "protected": "before", "reference": "since"},
            "O": {"feature": "End", "protected": sentinel, "reference": {"upper": cut}},
            "K": {"feature": "Kind", "protected": "open", "reference": "before"}}


@SIX_ANALYSES
@pytest.mark.parametrize("gaps, weighted", [(False, False), (True, True)], ids=["complete", "weighted-with-gaps"])
@pytest.mark.parametrize("form", list(FAR_FORMS))
def test_an_open_end_is_compared_as_the_instant_it_is_in_every_analysis(run, form, gaps, weighted):
    """An open range up to the end of time, and a category on the open end, hold the rows sorted
    by hand from the same instants: the previous version raised pandas' raw errors on these
    (a label in the year 10000, zoned dates compared with zone-less ones)."""
    scores = run(far_dataset(form, gaps, weighted), true_classification_model(), copy.deepcopy(far_config(form)))
    np.testing.assert_equal(scores["R"], scores["H"])
    np.testing.assert_equal(scores["O"], scores["K"])


@pytest.mark.parametrize("form", ["datetime.max as text", "9999-12-31 as parquet's datetime64[us, UTC]",
                                  "datetime.max in America/Santiago (zoneinfo), past the calendar in UTC"])
def test_a_regression_scores_an_open_end_as_the_rows_sorted_by_hand(form):
    dataset, model = far_dataset(form, gaps=True, weighted=True, task="regression"), true_regression_model()
    table = FairnessTest(dataset, model).run(group_config=copy.deepcopy(far_config(form))).table
    assert table.index.tolist() == ["SMD"] and table.loc["SMD", "R"] == table.loc["SMD", "H"]
    assert table.loc["SMD", "O"] == table.loc["SMD", "K"] and not np.isnan(table.loc["SMD", "O"])
    tables = SlicingFairness(dataset, model).run(copy.deepcopy(far_config(form)), features="x1", bins=3).table
    assert tables["R"]["SMD"].equals(tables["H"]["SMD"]) and tables["O"]["SMD"].equals(tables["K"]["SMD"])


@pytest.mark.parametrize("form", list(FAR_FORMS))
def test_a_configuration_read_back_from_the_store_holds_the_same_rows(mlflow_home, form):
    suite = kavrin.TestSuite(dataset=far_dataset(form, gaps=True), model=true_classification_model(), name="far")
    first = suite.diagnose_fairness(group_config=copy.deepcopy(far_config(form)))
    suite.register(name="far", test_result=first)
    stored = suite.load_registered_test(name="far")["inputs"]["group_config"]
    assert isinstance(stored["R"]["reference"]["upper"], str) and isinstance(stored["O"]["protected"], str)
    again = suite.diagnose_fairness(group_config=stored)
    pd.testing.assert_frame_equal(again.table, first.table)
    assert first.table.loc["AIR", "R"] == first.table.loc["AIR", "H"]
    assert first.table.loc["AIR", "O"] == first.table.loc["AIR", "K"] and not np.isnan(first.table.loc["AIR", "O"])


def test_the_bounds_the_previous_version_stored_for_a_zoned_open_end_hold_their_rows():
    """It wrote an open range's filled bound in the zone of the feature, whose clock shows the
    year 10000 for the open end 9999-12-31 23:59:59 UTC."""
    form = "Berlin Timestamps, the open end 23:59:59 in UTC"
    stored = {"R": {"feature": "End", "protected": {"upper": "2019-01-01T00:00:00+01:00"},
                    "reference": {"lower": "2019-01-01T00:00:00+01:00", "lower_inclusive": True,
                                  "upper": "10000-01-01T00:59:59.000001+01:00"}},
              "O": {"feature": "End", "protected": "9999-12-31T23:59:59+00:00",
                    "reference": {"upper": "2019-01-01T00:00:00+01:00"}}}
    config = far_config(form)
    stored.update(H=config["H"], K=config["K"])
    table = FairnessTest(far_dataset(form), true_classification_model()).run(group_config=stored).table
    assert table.loc["AIR", "R"] == table.loc["AIR", "H"] and table.loc["AIR", "O"] == table.loc["AIR", "K"]


@pytest.mark.parametrize("form, upper, label", [
    ("datetime.max as datetimes", datetime.datetime.max, "End: [2019-01-01, 9999-12-31 23:59:59]"),
    ("datetime.max in Europe/Berlin (zoneinfo)", datetime.datetime.max.replace(tzinfo=BERLIN),
     "End: [2019-01-01 00:00:00+01:00, 9999-12-31 23:59:59+01:00]"),
    ("9999-12-31 as parquet's datetime64[us, UTC]", pd.Timestamp("9999-12-31 00:00:00.000001", tz="UTC"),
     "End: [2019-01-01 00:00:00+00:00, 9999-12-31 00:00:00+00:00)"),
    ("Berlin Timestamps, the open end 23:59:59 in UTC", pd.Timestamp("9999-12-31 23:59:59.000001", tz="UTC"),
     "End: [2019-01-01 00:00:00+01:00, 9999-12-31 23:59:59+00:00)"),
])
def test_a_bound_filled_at_the_end_of_time_stays_in_the_calendar(form, upper, label):
    """No instant follows datetime.max: the filled bound is that date, made inclusive. A bound
    whose clock would leave the calendar in the feature's zone is given in UTC."""
    config = copy.deepcopy(far_config(form))
    FairnessTest(far_dataset(form), true_classification_model()).run(group_config=config)
    reference = config["R"]["reference"]
    assert reference["upper"] == pd.Timestamp(upper)
    assert reference.get("upper_inclusive", False) == (label[-1] == "]")
    # The side's label, as the empty-side warning and the charts name it.
    groups, _, labels = _parsed(far_dataset(form).get_protected_data("test"), ["End", "Side", "Kind"],
                                {"R": config["R"]})
    assert labels["R", "reference"] == label and groups["R"]["reference"].sum() > 0


@pytest.mark.parametrize("form", [form for form, (_, zone) in FAR_FORMS.items() if zone and "datetime64" in form])
def test_slicing_a_zoned_open_ended_feature_is_refused_by_name_and_slicing_another_runs(form):
    """The previous version stopped on pandas' raw "Invalid comparison between
    dtype=datetime64[us, UTC] and Timestamp" while building this refusal."""
    dataset, model = far_dataset(form), true_classification_model()
    for test in (SlicingAccuracy(dataset, model).run, lambda **kwargs: SlicingFairness(dataset, model).run(
            copy.deepcopy(far_config(form)), **kwargs)):
        with pytest.raises(ValueError, match=r"^Feature 'End' holds \d+ date\(s\) outside 1677-09-21 to 2262-04-11, "
                           r"such as 9999-12-31, which cannot be cut into segments here"):
            test(features="End", bins=4)
    tables = SlicingFairness(dataset, model).run(copy.deepcopy(far_config(form)), features="x0", bins=4).table
    assert tables["R"]["AIR"].equals(tables["H"]["AIR"])
    assert tables["R"]["Size"].sum() == len(dataset.get_X_y_data(dataset="test")[1])


def beyond_dataset(zone, gaps):
    """End as datetime64 at seconds (in ``zone``), its open ends in the year 12000, past the
    calendar of every date text; Side sorted by hand: "before" the cut, "since" it up to the
    end of 9999, None for the open ends and the gaps."""
    frame = classification_frame(N_ROWS)
    end = pd.Series(np.where(OPEN, np.datetime64("12000-01-01", "s"), _DAYS.to_numpy().astype("datetime64[s]")))
    if zone is not None:
        end = end.dt.tz_localize(zone)
    if gaps:
        end = end.mask(GAPS)
    cut, last = (CUT, pd.Timestamp("9999-12-31")) if zone is None else (CUT.tz_localize(zone),
                                                                          pd.Timestamp("9999-12-31", tz=zone))
    frame["End"] = end
    frame["Side"] = pd.Series(np.where(end < cut, "before", np.where((end >= cut) & (end <= last), "since", None)),
                              dtype=object)
    dataset = make_dataset(frame[["x0", "x1", "x2", "End", "Side", "y"]])
    dataset.set_active_features(["x0", "x1", "x2", "End", "Side"])
    dataset.set_protected_features(["End", "Side"])
    return dataset, {"R": {"feature": "End", "protected": {"lower": "2010-01-01", "upper": cut},
                           "reference": {"lower": cut, "lower_inclusive": True, "upper": last,
                                         "upper_inclusive": True}},
                     "H": {"feature": "Side", "protected": "before", "reference": "since"}}


BEYOND = pytest.mark.parametrize("zone, gaps", [(None, False), (None, True), ("UTC", True), ("Europe/Berlin", False)],
                                 ids=["naive", "naive-with-gaps", "UTC-with-gaps", "Berlin"])


@BEYOND
def test_dates_past_the_calendar_stay_out_of_ranges_that_name_their_bounds(mlflow_home, zone, gaps):
    """A datetime64 column at seconds holds years past 9999; ranges with both bounds named hold
    the rows sorted by hand, also read back from the store, and slicing another feature runs."""
    dataset, config = beyond_dataset(zone, gaps)
    if zone is not None:
        config["R"]["protected"]["lower"] = pd.Timestamp("2010-01-01", tz=zone)
    suite = kavrin.TestSuite(dataset=dataset, model=true_classification_model(), name="beyond")
    first = suite.diagnose_fairness(group_config=copy.deepcopy(config))
    assert first.table.loc["AIR", "R"] == first.table.loc["AIR", "H"] and not np.isnan(first.table.loc["AIR", "R"])
    suite.register(name="beyond", test_result=first)
    again = suite.diagnose_fairness(group_config=suite.load_registered_test(name="beyond")["inputs"]["group_config"])
    pd.testing.assert_frame_equal(again.table, first.table)
    tables = SlicingFairness(dataset, true_classification_model()).run(copy.deepcopy(config), features="x0",
                                                                        bins=4).table
    assert tables["R"]["AIR"].equals(tables["H"]["AIR"])


def reach_dataset(zone, gaps):
    """:func:`beyond_dataset` with Reach sorted by hand as its Side, the open ends of the year
    12000 "since" the cut too, and its range R reaching up to them, included."""
    dataset, config = beyond_dataset(zone, gaps)
    frame = dataset.raw_data.copy()
    frame["Reach"] = frame["Side"].where(frame["End"].isna() | frame["Side"].notna(), "since")
    dataset = make_dataset(frame[["x0", "x1", "x2", "End", "Reach", "y"]])
    dataset.set_active_features(["x0", "x1", "x2", "End", "Reach"])
    dataset.set_protected_features(["End", "Reach"])
    far = pd.Timestamp(np.datetime64("12000-01-01", "s"))
    config["R"]["reference"]["upper"] = far if zone is None else far.tz_localize(zone)
    if zone is not None:
        config["R"]["protected"]["lower"] = pd.Timestamp("2010-01-01", tz=zone)
    config["H"]["feature"] = "Reach"
    return dataset, config


@SIX_ANALYSES
@BEYOND
def test_a_bound_past_the_calendar_holds_the_dates_up_to_it_in_every_analysis(run, zone, gaps):
    """The previous version refused every bound past the year 9999, so that the rows of the
    year 12000 of a column at seconds were in no range."""
    dataset, config = reach_dataset(zone, gaps)
    scores = run(dataset, true_classification_model(), config)
    np.testing.assert_equal(scores["R"], scores["H"])


@BEYOND
def test_a_bound_past_the_calendar_reads_back_from_the_store(mlflow_home, zone, gaps):
    dataset, config = reach_dataset(zone, gaps)
    suite = kavrin.TestSuite(dataset=dataset, model=true_classification_model(), name="reach")
    first = suite.diagnose_fairness(group_config=copy.deepcopy(config))
    assert first.table.loc["AIR", "R"] == first.table.loc["AIR", "H"] and not np.isnan(first.table.loc["AIR", "R"])
    suite.register(name="reach", test_result=first)
    stored = suite.load_registered_test(name="reach")["inputs"]["group_config"]
    assert isinstance(stored["R"]["reference"]["upper"], str)
    pd.testing.assert_frame_equal(suite.diagnose_fairness(group_config=stored).table, first.table)


@BEYOND
def test_bounds_and_categories_past_the_calendar_are_refused_by_name(zone, gaps):
    """The previous version stopped on pandas' raw "strftime not yet supported" (or "date not
    yet supported") for each of these; a range left open beside such dates is not filled in,
    and such a category names no date a result can store."""
    dataset, config = beyond_dataset(zone, gaps)
    model = true_classification_model()
    far = np.datetime64("12000-01-01", "s") if zone is None else pd.Timestamp(
        np.datetime64("12000-01-01", "s")).tz_localize(zone)
    shown = "12000-01-01" if zone is None else "12000-01-01 00:00:00+00:00" if zone == "UTC" else \
        "11999-12-31 23:00:00+00:00"
    refused = {
        "open": ({"upper": config["R"]["reference"]["lower"]}, {"lower": config["R"]["reference"]["lower"]},
                 r"^The upper bound of the reference side of group 'R' is left open, and feature 'End' holds dates "
                 r"outside the years 1 to 9999, such as %s, beyond which an open end is not filled in: give the upper "
                 r"bound" % re.escape(shown)),
        "far category": (far, {"upper": config["R"]["reference"]["lower"]},
                         r"^The category %s of the protected side of group 'R' lies outside the years 1 to 9999"
                         % re.escape(shown)),
    }
    for protected, reference, message in refused.values():
        group = {"R": {"feature": "End", "protected": protected, "reference": reference}}
        for run in (lambda: FairnessTest(dataset, model).run(group_config=copy.deepcopy(group)),
                    lambda: SlicingFairness(dataset, model).run(copy.deepcopy(group), features="x0", bins=4)):
            with pytest.raises(ValueError, match=message):
                run()
    with pytest.raises(ValueError, match=r"^Feature 'End' holds \d+ date\(s\) outside 1677-09-21 to 2262-04-11, "
                       r"such as %s, which cannot be cut" % ("12000-01-01" if zone != "Europe/Berlin" else
                                                             "11999-12-31")):
        SlicingAccuracy(dataset, model).run(features="End", bins=4)


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin"])
def test_a_scatter_draws_zoned_dates_past_the_calendar_as_their_zone_less_copy(zone):
    """The previous version drew the year 12000 of a zoned column in 1972."""
    drawn = [[point[0] for point in beyond_dataset(held, gaps=True)[0].eda_2d("End", "x0").options["series"][0]["data"]]
             for held in (None, zone)]
    assert drawn[1] == drawn[0] and "12000-01-01T00:00:00" in drawn[1]


# Berlin days across the end of summer time, as a zoned column reads back from a CSV file with
# pandas' defaults: "2024-10-09 00:00:00+02:00", then "2024-11-14 00:00:00+01:00".
_BERLIN_DAYS = pd.Timestamp("2024-09-20") + pd.to_timedelta(np.random.default_rng(32).integers(0, 60, N_ROWS), unit="D")


def offsets_dataset(gaps):
    frame = classification_frame(N_ROWS)
    zoned = pd.Series(_BERLIN_DAYS).dt.tz_localize("Europe/Berlin")
    texts = zoned.astype(str).astype(object)
    day = pd.Series(_BERLIN_DAYS.strftime("%Y-%m-%d"), dtype=object)
    side = pd.Series(np.where(_BERLIN_DAYS < pd.Timestamp("2024-10-01"), "before", "since"), dtype=object)
    if gaps:
        texts[GAPS] = day[GAPS] = side[GAPS] = None
    frame["O"], frame["Day"], frame["Side"] = texts, day, side
    dataset = make_dataset(frame[["x0", "x1", "x2", "O", "Day", "Side", "y"]])
    dataset.set_protected_features(["O", "Day", "Side"])
    assert {text[-6:] for text in texts.dropna()} == {"+02:00", "+01:00"}
    return dataset


OFFSET_CONFIG = {
    "date": {"feature": "O", "protected": "2024-10-09", "reference": datetime.date(2024, 11, 14)},
    "text": {"feature": "O", "protected": "2024-10-09 00:00:00+02:00", "reference": "2024-11-14 00:00:00+01:00"},
    "zoned": {"feature": "O", "protected": pd.Timestamp("2024-10-09", tz="Europe/Berlin"),
              "reference": pd.Timestamp("2024-11-14", tz=BERLIN)},
    "day": {"feature": "Day", "protected": "2024-10-09", "reference": "2024-11-14"},
    "range": {"feature": "O", "protected": {"upper": "2024-10-01"},
              "reference": {"lower": pd.Timestamp("2024-10-01"), "lower_inclusive": True}},
    "zoned range": {"feature": "O", "protected": {"upper": pd.Timestamp("2024-10-01", tz="Europe/Berlin")},
                    "reference": {"lower": pd.Timestamp("2024-09-30 22:00", tz="UTC"), "lower_inclusive": True}},
    "side": {"feature": "Side", "protected": "before", "reference": "since"},
}


@SIX_ANALYSES
@pytest.mark.parametrize("gaps", [False, True], ids=["complete", "with-gaps"])
def test_texts_with_utc_offsets_name_the_days_they_write(run, gaps):
    """The previous version read such texts in UTC, so a day's category held no row (the
    midnight of Berlin is 22:00 or 23:00 of the day before in UTC)."""
    scores = run(offsets_dataset(gaps), true_classification_model(), copy.deepcopy(OFFSET_CONFIG))
    for group in ("date", "text", "zoned"):
        np.testing.assert_equal(scores[group], scores["day"])
    for group in ("range", "zoned range"):
        np.testing.assert_equal(scores[group], scores["side"])


def test_a_day_of_texts_with_offsets_is_the_hand_count_after_the_store(mlflow_home):
    dataset, model = offsets_dataset(gaps=True), true_classification_model()
    suite = kavrin.TestSuite(dataset=dataset, model=model, name="offsets")
    first = suite.diagnose_fairness(group_config=copy.deepcopy(OFFSET_CONFIG))
    labels = model.predict(dataset.get_X_y_data(dataset="test")[0])
    day = pd.Series(dataset.get_protected_data("test")[:, 1])
    by_hand = labels[day == "2024-10-09"].mean() / labels[day == "2024-11-14"].mean()
    assert (day == "2024-10-09").sum() > 0 and first.table.loc["AIR", "date"] == pytest.approx(by_hand, rel=1e-12)
    suite.register(name="offsets", test_result=first)
    stored = suite.load_registered_test(name="offsets")["inputs"]["group_config"]
    pd.testing.assert_frame_equal(suite.diagnose_fairness(group_config=stored).table, first.table)


@pytest.mark.parametrize("method", ["uniform", "quantile"])
def test_segments_of_texts_with_offsets_are_cut_and_labelled_on_the_days_they_write(method):
    """As the same feature held as the clock times written: the previous version cut and
    labelled it in UTC ("[2024-07-31, ..." for texts from 2024-08-01)."""
    model = true_classification_model()
    walls = pd.to_datetime(pd.Series(_BERLIN_DAYS))
    tables = []
    for held in ("texts", "walls"):
        dataset = offsets_dataset(gaps=False)
        if held == "walls":
            frame = classification_frame(N_ROWS)
            frame["O"] = walls
            dataset = make_dataset(frame[["x0", "x1", "x2", "O", "y"]])
            dataset.set_protected_features(["O"])
        tables.append(SlicingAccuracy(dataset, model).run(features="O", bins=5, method=method).table)
    pd.testing.assert_frame_equal(tables[0], tables[1])
    assert tables[0]["Segment"].str.startswith("[2024-09-20").any()


def test_a_scatter_of_texts_with_offsets_draws_the_clock_times_they_write():
    dataset = offsets_dataset(gaps=False)
    points = dataset.eda_2d("O", "x0").options
    assert points["xAxis"][0]["name"] == "O"
    drawn = [point[0] for point in points["series"][0]["data"]]
    written = [re.sub(r"[+-]\d\d:\d\d$", "", text).replace(" ", "T") for text in dataset.to_df()["O"]]
    assert drawn == written


# Days of Berlin and of Kolkata, each at its own midnight or later in its day: a column of
# date-times in two zones, as rows gathered from two offices hold them.
_TWO_ZONE_DAYS = pd.Timestamp("2024-03-01") + pd.to_timedelta(np.random.default_rng(33).integers(0, 10, N_ROWS),
                                                              unit="D")
_TWO_ZONE_TIMES = _TWO_ZONE_DAYS + pd.to_timedelta(np.where(np.arange(N_ROWS) % 3 == 1, 20, 0), unit="h")
_ZONE_OF_ROW = np.where(np.arange(N_ROWS) % 2 == 0, "Europe/Berlin", "Asia/Kolkata")
TWO_ZONE_FORMS = {
    "Timestamps": lambda clock, zone: pd.Timestamp(clock).tz_localize(zone),
    "zoneinfo datetimes": lambda clock, zone: clock.to_pydatetime().replace(tzinfo=zoneinfo.ZoneInfo(zone)),
}


def two_zone_dataset(form, reverse, gaps):
    frame = classification_frame(N_ROWS)
    values = pd.Series([TWO_ZONE_FORMS[form](clock, zone) for clock, zone in zip(_TWO_ZONE_TIMES, _ZONE_OF_ROW)],
                       dtype=object)
    # The clock times written, as texts.
    day = pd.Series(_TWO_ZONE_TIMES.strftime("%Y-%m-%d %H:%M:%S"), dtype=object)
    if gaps:
        values[GAPS] = day[GAPS] = None
    frame["W"], frame["Day"] = values, day
    if reverse:
        frame = frame.iloc[::-1].reset_index(drop=True)
    dataset = make_dataset(frame[["x0", "x1", "x2", "W", "Day", "y"]])
    dataset.set_protected_features(["W", "Day"])
    return dataset


TWO_ZONE_CONFIG = {
    "day": {"feature": "W", "protected": "2024-03-05", "reference": datetime.date(2024, 3, 6)},
    "range": {"feature": "W", "protected": {"upper": "2024-03-05"},
              "reference": {"lower": "2024-03-05", "lower_inclusive": True}},
    "written day": {"feature": "Day", "protected": "2024-03-05", "reference": "2024-03-06"},
    "written range": {"feature": "Day", "protected": {"upper": "2024-03-05"},
                      "reference": {"lower": "2024-03-05", "lower_inclusive": True}},
}


@pytest.mark.parametrize("form", list(TWO_ZONE_FORMS))
@pytest.mark.parametrize("reverse, gaps", [(False, False), (True, True)], ids=["in-order", "reversed-with-gaps"])
def test_date_times_in_two_zones_name_the_days_they_write_whichever_row_comes_first(mlflow_home, form, reverse, gaps):
    """The previous version read them in the zone of the first row: a day of Berlin matched only
    the Berlin rows (the midnight of Kolkata is 19:30 of the day before in Berlin)."""
    dataset, model = two_zone_dataset(form, reverse, gaps), true_classification_model()
    suite = kavrin.TestSuite(dataset=dataset, model=model, name="two zones")
    first = suite.diagnose_fairness(group_config=copy.deepcopy(TWO_ZONE_CONFIG))
    table = first.table
    assert table.loc["AIR", "day"] == table.loc["AIR", "written day"] and not np.isnan(table.loc["AIR", "day"])
    assert table.loc["AIR", "range"] == table.loc["AIR", "written range"]
    labels = model.predict(dataset.get_X_y_data(dataset="test")[0])
    rows = dataset.get_protected_data("test")
    written = pd.Series([None if value is None else str(value)[:19] for value in rows[:, 0]])
    midnight = {day: (written == day + " 00:00:00").to_numpy() for day in ("2024-03-05", "2024-03-06")}
    by_hand = labels[midnight["2024-03-05"]].mean() / labels[midnight["2024-03-06"]].mean()
    assert table.loc["AIR", "day"] == pytest.approx(by_hand, rel=1e-12)
    # A zoned date is the instant it names: the Berlin midnight, not the Kolkata one.
    zoned = FairnessTest(dataset, model).run(group_config={"Z": {
        "feature": "W", "protected": pd.Timestamp("2024-03-05", tz="Europe/Berlin"), "reference": "2024-03-06"}})
    berlin_midnight = [value is not None and pd.Timestamp(value) == pd.Timestamp("2024-03-05", tz="Europe/Berlin")
                       for value in rows[:, 0]]
    assert zoned.table.loc["AIR", "Z"] == pytest.approx(
        labels[berlin_midnight].mean() / labels[midnight["2024-03-06"]].mean(), rel=1e-12)
    suite.register(name="two zones", test_result=first)
    stored = suite.load_registered_test(name="two zones")["inputs"]["group_config"]
    pd.testing.assert_frame_equal(suite.diagnose_fairness(group_config=stored).table, table)


def test_segments_of_date_times_in_two_zones_are_cut_on_the_days_they_write():
    model = true_classification_model()
    tables = []
    for held in ("zoned", "clocks"):
        dataset = two_zone_dataset("Timestamps", reverse=False, gaps=False)
        if held == "clocks":
            frame = classification_frame(N_ROWS)
            frame["W"] = pd.Series(_TWO_ZONE_TIMES)
            dataset = make_dataset(frame[["x0", "x1", "x2", "W", "y"]])
            dataset.set_protected_features(["W"])
        tables.append(SlicingAccuracy(dataset, model).run(features="W", bins=4).table)
    pd.testing.assert_frame_equal(tables[0], tables[1])
    assert tables[0]["Segment"].str.startswith("[2024-03-01").any()


@pytest.mark.parametrize("run, gaps", [
    (lambda dataset, model: FairnessTest(dataset, model).run(group_config=copy.deepcopy(OFFSET_CONFIG)), True),
    # With gaps, texts are typed categorical, and sliced as categories.
    (lambda dataset, model: SlicingAccuracy(dataset, model).run(features="O", bins=4), False),
    (lambda dataset, model: SlicingFairness(dataset, model).run(
        {name: dict(OFFSET_CONFIG[name]) for name in ("day", "side")}, features="O", bins=4), False),
    (lambda dataset, model: MitigateUnFairBinning(dataset, model).run(group_config=copy.deepcopy(OFFSET_CONFIG),
                                                                    binning_features=["x0"], bins=4), True),
], ids=["fairness", "slicing", "slicing-fairness", "binning"])
def test_an_analysis_reads_the_column_of_a_date_feature_once(monkeypatch, run, gaps):
    """Each of its groups, bounds, bins and segments asks the dates read once (the instants of
    texts with offsets once more, for the zoned values): the previous version read the column
    for every side of every group."""
    dataset = offsets_dataset(gaps)

    def texts(values):
        return [None if pd.isna(value) else str(value) for value in np.asarray(values, dtype=object).ravel()]

    column = texts(dataset.get_protected_data("test")[:, 0])
    reads = []
    original = DateReading._read

    def counted(self, values):
        if len(values) == len(column) and texts(values) == column:
            reads.append(self.offsets)
        return original(self, values)

    monkeypatch.setattr(DateReading, "_read", counted)
    run(dataset, true_classification_model())
    assert reads and len(reads) == len(set(reads))
