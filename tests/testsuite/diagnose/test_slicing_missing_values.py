"""Rows missing the sliced number or date, in every slicing diagnostic and comparison: they belong
to no segment, each segment holds exactly the rows whose value lies in it, and the bins are cut from
the values present."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.compare.base import Comparer
from kavrin.testsuite.diagnose.base import Diagnoser
from tests.testsuite.diagnose.conftest import LinearRegressorStandIn, make_dataset, regression_frame
from tests.testsuite.diagnose.fairness_data import group_config, with_protected

N_BINS = 4


def gappy_dataset(n_rows=240):
    """The model's features x0 to x2 complete; beside them "age", a number missing in about 3 rows
    of 10, and "day", a date missing in about 2 of 10; protected columns for the fairness tests."""
    rng = np.random.default_rng(5)
    frame = with_protected(regression_frame(n_rows, seed=0))
    target = frame.pop("y")
    age = np.round(rng.uniform(18, 80, n_rows))
    age[rng.random(n_rows) < 0.3] = np.nan
    day = pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 365, n_rows), unit="D"))
    day[rng.random(n_rows) < 0.2] = pd.NaT
    frame["age"], frame["day"], frame["y"] = age, day, target
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    dataset.set_active_features(["x0", "x1", "x2"])
    return dataset


@pytest.fixture(scope="module")
def dataset():
    return gappy_dataset()


def models():
    return [LinearRegressorStandIn([2.0, 0.0, 0.0], name="good"), LinearRegressorStandIn([1.0, 0.5, 0.0], name="weak")]


def column(dataset, partition, feature):
    values = dataset.get_data(dataset=partition, active_feature=False)[:, dataset.all_feature_names.index(feature)]
    return pd.to_datetime(values) if feature == "day" else values.astype(float)


def hand_edges(values):
    """Equal-width edges over the present values (nanosecond stamps for dates)."""
    if isinstance(values, pd.DatetimeIndex):
        stamps = values[values.notna()].as_unit("ns").asi8.astype(float)
        return np.round(np.linspace(stamps.min(), stamps.max(), N_BINS + 1)).astype(np.int64).view("datetime64[ns]")
    return np.linspace(np.nanmin(values), np.nanmax(values), N_BINS + 1)


def hand_rows(values, edges):
    """The rows of every bin: present values from its lower edge (the first bin also below it) to
    its upper edge (the last bin also at and above it)."""
    present = np.asarray(pd.notna(values))
    rows = []
    for b in range(len(edges) - 1):
        inside = present.copy()
        if b > 0:
            inside &= np.asarray(values >= edges[b])
        if b < len(edges) - 2:
            inside &= np.asarray(values < edges[b + 1])
        rows.append(np.flatnonzero(inside))
    return rows


# Each analysis gives the record lists it made for one feature, each with the partition whose rows
# its sizes count, the record key of the size, and the partition that cut the bins.
ANALYSES = {
    "accuracy": lambda ds, f: [(Diagnoser(ds, models()[0]).diagnose_slicing_accuracy(
        features=f, bins=N_BINS).value, "test", "Size", "test")],
    "overfit": lambda ds, f: [(records, side, side + "-Size", "train") for records in [
        Diagnoser(ds, models()[0]).diagnose_slicing_overfit(features=f, bins=N_BINS).value]
        for side in ("train", "test")],
    "reliability": lambda ds, f: [(Diagnoser(ds, models()[0]).diagnose_slicing_reliability(
        features=f, train_dataset="train", test_dataset="test", bins=N_BINS).value, "test", "Size", "train")],
    "robustness": lambda ds, f: [(Diagnoser(ds, models()[0]).diagnose_slicing_robustness(
        features=f, bins=N_BINS, n_repeats=2).value, "test", "Size", "test")],
    "fairness": lambda ds, f: [(records, "test", "Size", "test") for records in Diagnoser(ds, models()[0])
                               .diagnose_slicing_fairness(group_config=group_config(), features=f, bins=N_BINS)
                               .value.values()],
    "compare accuracy": lambda ds, f: [(records, "test", "Size", "test") for records in Comparer(
        ds, models()).compare_slicing_accuracy(features=f, bins=N_BINS).value.values()],
    "compare overfit": lambda ds, f: [(records, side, side + "-Size", "train") for records in Comparer(
        ds, models()).compare_slicing_overfit(features=f, bins=N_BINS).value.values() for side in ("train", "test")],
    "compare reliability": lambda ds, f: [(records, "test", "Size", "train") for records in Comparer(
        ds, models()).compare_slicing_reliability(features=f, train_dataset="train", bins=N_BINS).value.values()],
    "compare robustness": lambda ds, f: [(records, "test", "Size", "test") for records in Comparer(
        ds, models()).compare_slicing_robustness(features=f, bins=N_BINS, n_repeats=2).value.values()],
    "compare fairness": lambda ds, f: [(records, "test", "Size", "test") for groups in Comparer(
        ds, models()).compare_slicing_fairness(group_config=group_config(), features=f, bins=N_BINS).value.values()
        for records in groups.values()],
}


@pytest.mark.parametrize("feature", ["age", "day"])
@pytest.mark.parametrize("analysis", list(ANALYSES))
def test_segments_hold_exactly_the_rows_whose_value_lies_in_them(dataset, analysis, feature):
    sides = ANALYSES[analysis](dataset, feature)
    assert sides
    for records, partition, size_key, binned_on in sides:
        values = column(dataset, partition, feature)
        edges = hand_edges(column(dataset, binned_on, feature))
        expected = hand_rows(values, edges)
        assert [record["Feature"] for record in records] == [feature] * N_BINS
        assert [record[size_key] for record in records] == [rows.size for rows in expected]
        assert sum(record[size_key] for record in records) == pd.notna(values).sum() < len(values)
        if size_key == "Size" or partition == "test":
            # Reliability and overfit keep the rows of the testing partition.
            assert [record["Sample_ID"].tolist() for record in records] == [rows.tolist() for rows in expected]
        info = records[-1].get("Segment_Info")
        if info is not None:
            assert info[feature]["lower"] == edges[-2] and info[feature]["upper"] == edges[-1]


def test_the_overfit_grid_counts_the_present_values_of_each_axis(dataset):
    result = Diagnoser(dataset, models()[0]).diagnose_slicing_overfit(features=("age", "day"), bins=N_BINS)
    age, day = column(dataset, "train", "age"), column(dataset, "train", "day")
    both = pd.notna(age) & np.asarray(pd.notna(day))
    assert sum(record["train-Size"] for record in result.value) == both.sum()
    counts_left, counts_below = result.options["series"][1], result.options["series"][2]
    assert [bar["value"][1] for bar in counts_below["data"]] == [
        rows.size for rows in hand_rows(age, hand_edges(age))]
    assert [bar["value"][0] for bar in counts_left["data"]] == [
        rows.size for rows in hand_rows(day, hand_edges(day))]


def test_a_mixed_feature_is_refused_by_name_and_stops_no_other_feature():
    """Numbers held as text beside gaps are typed mixed, which no bin orders: slicing it says so,
    whatever the binning method, and slicing another feature beside it runs."""
    frame = with_protected(regression_frame(200, seed=0))
    target = frame.pop("y")
    count = pd.Series(np.random.default_rng(3).integers(0, 40, 200).astype(str), dtype=object)
    count[::9] = None
    frame["count"], frame["y"] = count, target
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    dataset.set_active_features(["x0", "x1", "x2"])
    assert dataset.all_feature_types[dataset.all_feature_names.index("count")] == "mixed"
    message = "Feature 'count' is of type 'mixed', which cannot be cut into segments"
    for analysis in ANALYSES:
        with pytest.raises(ValueError, match=message):
            ANALYSES[analysis](dataset, "count")
    with pytest.raises(ValueError, match=message):
        Diagnoser(dataset, models()[0]).diagnose_slicing_accuracy(features="count", method="precompute",
                                                                  bins={"count": [0, 10, 40]})
    assert ANALYSES["accuracy"](dataset, "x0")[0][0]
