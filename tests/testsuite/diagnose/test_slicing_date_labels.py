"""Segment labels of a zoned date feature: the days of its own zone, in every slicing analysis."""

import numpy as np
import pandas as pd
import pytest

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
    # The first row is at 00:30 on 2 January and the last (a gap aside) at 22:30 on 10 February.
    ("Europe/Berlin", "[2019-01-02, 2019-01-12)", "[2019-01-31, 2019-02-10]"),
    ("America/Santiago", "[2019-01-02, 2019-01-12)", "[2019-01-31, 2019-02-10]"),
    ("UTC", "[2019-01-02, 2019-01-12)", "[2019-01-31, 2019-02-10]"),
])
def test_the_labels_name_the_days_of_the_zone_and_the_sizes_stay(zone, first, last):
    dataset = with_dates(zone)
    records = SlicingAccuracy(dataset, MODELS[0]).run(features="when", dataset="main", bins=4).value
    assert (records[0]["Segment"], records[-1]["Segment"]) == (first, last)
    # Ten days a bin, two rows a day, less the two gaps.
    assert [record["Size"] for record in records] == [19, 20, 19, 20]
    # The edges themselves stay the instants they were.
    assert records[0]["Segment_Info"]["when"]["lower"] == WALL[0].tz_localize(zone).tz_convert(None).to_datetime64()
