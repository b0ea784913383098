"""Fairness groups on a date feature that holds ``datetime.min`` as a placeholder in a zone whose
first offset lies east of UTC (an instant of the year 0), or in pytz's zones, whose clocks pandas
reads at today's offsets before 1677: ranges left open, bounded by texts or by Timestamps, and the
placeholder as a category hold the rows sorted by hand, in every analysis and read back from the
store."""

import copy
import datetime
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import pytz

import kavrin
from kavrin.testsuite.diagnose.fairness import FairnessTest
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, true_classification_model
from tests.testsuite.diagnose.test_fairness import SIX_ANALYSES

N_ROWS = 300
_RNG = np.random.default_rng(17)
# Days from 2015 on, some at a time of day; one row in five the placeholder.
_DAYS = (pd.Timestamp("2015-01-01") + pd.to_timedelta(_RNG.integers(0, 3000, N_ROWS), unit="D")
         + pd.to_timedelta(np.where(_RNG.random(N_ROWS) < 0.3, _RNG.integers(1, 24, N_ROWS), 0), unit="h"))
PLACEHOLDER = np.arange(N_ROWS) % 5 == 2
CUT = datetime.datetime(2019, 1, 1)

ZONES = pytest.mark.parametrize("name, kind", [(name, kind) for name in ("Europe/Berlin", "Asia/Kolkata",
                                                                         "Pacific/Kiritimati")
                                               for kind in ("zoneinfo", "pytz")])


def _zone(name, kind):
    return zoneinfo.ZoneInfo(name) if kind == "zoneinfo" else pytz.timezone(name)


def _at(zone, clock):
    """A clock time of ``zone`` as the zone places it (pytz's ``localize``)."""
    return zone.localize(clock) if hasattr(zone, "localize") else clock.replace(tzinfo=zone)


def placeholder_dataset(zone):
    """``N_ROWS`` rows whose protected feature End holds the days in ``zone``, and the
    placeholder, beside Side ("min", "before" the cut or "since") and Early (the placeholder
    counted "early" with the days before the cut, else "late"), sorted by hand."""
    frame = classification_frame(N_ROWS)
    frame["End"] = pd.Series([datetime.datetime.min.replace(tzinfo=zone) if placeholder else _at(zone, day)
                              for placeholder, day in zip(PLACEHOLDER, _DAYS.to_pydatetime())], dtype=object)
    before = np.asarray(_DAYS < pd.Timestamp(CUT))
    frame["Side"] = pd.Series(np.where(PLACEHOLDER, "min", np.where(before, "before", "since")), dtype=object)
    frame["Early"] = pd.Series(np.where(PLACEHOLDER | before, "early", "late"), dtype=object)
    dataset = make_dataset(frame[["x0", "x1", "x2", "End", "Side", "Early", "y"]])
    dataset.set_active_features(["x0", "x1", "x2", "End", "Side", "Early"])
    dataset.set_protected_features(["End", "Side", "Early"])
    return dataset


def placeholder_config(zone):
    """Groups of End beside the groups sorted by hand that hold the same rows: O (a range left
    open below) as E, and T (bounded by ISO texts), S (by Timestamps) and C (the placeholder as
    a category) as M. Made afresh for each run: a copy of a Timestamp of the year 0 loses its
    zone in pandas."""
    placeholder, cut = pd.Timestamp(datetime.datetime.min.replace(tzinfo=zone)), pd.Timestamp(_at(zone, CUT))
    since = {"lower": cut, "lower_inclusive": True}
    return {"O": {"feature": "End", "protected": {"upper": cut}, "reference": dict(since)},
            "E": {"feature": "Early", "protected": "early", "reference": "late"},
            "T": {"feature": "End", "protected": {"lower": placeholder.isoformat(), "lower_inclusive": True,
                                                  "upper": placeholder.isoformat(), "upper_inclusive": True},
                  "reference": {"lower": cut.isoformat(), "lower_inclusive": True}},
            "S": {"feature": "End", "protected": {"lower": placeholder, "lower_inclusive": True, "upper": placeholder,
                                                  "upper_inclusive": True}, "reference": dict(since)},
            "C": {"feature": "End", "protected": datetime.datetime.min.replace(tzinfo=zone), "reference": dict(since)},
            "M": {"feature": "Side", "protected": "min", "reference": "since"}}


@SIX_ANALYSES
@ZONES
def test_groups_up_to_the_placeholder_hold_the_rows_sorted_by_hand_in_every_analysis(run, name, kind):
    """The previous version gave Berlin's pytz range left open below a bound a day-start off the
    placeholder's instant (a wrong disparity), refused Kolkata's as left open beside dates
    outside the calendar, and lost the zone of zoneinfo's filled bound when slicing copied it."""
    zone = _zone(name, kind)
    scores = run(placeholder_dataset(zone), true_classification_model(), placeholder_config(zone))
    np.testing.assert_equal(scores["O"], scores["E"])
    for group in ("T", "S", "C"):
        np.testing.assert_equal(scores[group], scores["M"])


@ZONES
def test_groups_up_to_the_placeholder_read_back_from_the_store_hold_the_same_rows(mlflow_home, name, kind):
    """The previous version stored pytz's filled bounds on the clock pandas read of them (in
    Kiritimati "0001-01-02T00:28:59.999999+14:00", an offset the zone had not then), Berlin's
    at an instant six and a half minutes off the placeholder's."""
    zone = _zone(name, kind)
    suite = kavrin.TestSuite(dataset=placeholder_dataset(zone), model=true_classification_model(), name="min")
    first = suite.diagnose_fairness(group_config=placeholder_config(zone))
    suite.register(name="min", test_result=first)
    stored = suite.load_registered_test(name="min")["inputs"]["group_config"]
    # The filled bound, the placeholder itself made inclusive, as the zone's clock shows it.
    assert stored["O"]["protected"]["lower"] == pd.Timestamp(datetime.datetime.min.replace(tzinfo=zone)).isoformat()
    again = suite.diagnose_fairness(group_config=stored)
    pd.testing.assert_frame_equal(again.table, first.table)
    assert first.table.loc["AIR", "O"] == first.table.loc["AIR", "E"]
    assert first.table.loc["AIR", "T"] == first.table.loc["AIR", "M"] and not np.isnan(first.table.loc["AIR", "T"])


@ZONES
def test_a_bound_filled_in_at_the_placeholder_holds_its_rows_once_copied(name, kind):
    """pandas rebuilds a copy of a Timestamp from its instant: the previous version filled in
    a Timestamp of zoneinfo's Berlin or Kolkata in the year 0, whose copy came back without
    zone, so that a run on a copy of the groups (or of the result that stores them) was refused."""
    zone = _zone(name, kind)
    dataset, model, config = placeholder_dataset(zone), true_classification_model(), placeholder_config(zone)
    first = FairnessTest(dataset, model).run(group_config=config).table
    copied = copy.deepcopy({group: config[group] for group in ("O", "E")})
    again = FairnessTest(dataset, model).run(group_config=copied).table
    assert again.loc["AIR", "O"] == first.loc["AIR", "O"] == first.loc["AIR", "E"]
