from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet


@pytest.fixture
def ds():
    data_set = LocalDataSet()
    data_set.load_dataframe(pd.DataFrame({"x": np.linspace(0, 1, 100), "label": [0] * 75 + [1] * 25}))
    return data_set


def test_defaults_draw_a_fifth_repeatably(ds):
    np.random.seed(1)
    state = np.random.get_state()[1].copy()
    result = ds.subsample_random()
    positions = result.value["sample_idx"]
    assert len(positions) == 20 and len(set(positions)) == 20 and 0 <= positions.min() and positions.max() < 100
    assert np.array_equal(ds.subsample_random().value["sample_idx"], positions)
    assert np.array_equal(np.random.get_state()[1], state)
    assert result.inputs == {"dataset": "main", "random_state": 0, "sample_size": 0.2, "shuffle": True,
                             "stratify": None}
    assert result.key == "subsample_random" and result.table is None


@pytest.mark.parametrize("settings, expected_size", [
    ({"sample_size": 7}, 7), ({"sample_size": 1}, 1), ({"sample_size": 0.25}, 25), ({"sample_size": None}, 25),
])
def test_sample_sizes(ds, settings, expected_size):
    assert len(ds.subsample_random(**settings).value["sample_idx"]) == expected_size


def test_unshuffled_and_stratified_samples(ds):
    assert ds.subsample_random(shuffle=False, sample_size=0.02).value["sample_idx"].tolist() == [98, 99]
    stratified = ds.subsample_random(stratify="label").value["sample_idx"]
    assert np.bincount(ds.get_data()[stratified, 1].astype(int)).tolist() == [15, 5]
    unknown = ds.subsample_random(stratify="nope")
    assert np.array_equal(unknown.value["sample_idx"], ds.subsample_random().value["sample_idx"])
    assert unknown.inputs["stratify"] == "nope"


def test_partition_positions_and_refusals(ds):
    ds.set_test_idx(test_idx=np.arange(90, 100))
    ds.set_train_idx(train_idx=np.arange(90))
    # Positions within the partition: the last three of the ten test rows.
    assert ds.subsample_random(dataset="test", sample_size=3, shuffle=False).value["sample_idx"].tolist() == [7, 8, 9]
    for kwargs, error in (({"sample_size": 1.0}, ValueError), ({"stratify": "label", "shuffle": False}, ValueError),
                          ({"random_state": None}, TypeError), ({"random_state": True}, TypeError),
                          ({"dataset": None}, TypeError)):
        with pytest.raises(error):
            ds.subsample_random(**kwargs)


# 60 rows of one class, 20 of another and 20 missing cells, interleaved.
def _gappy(first, second, gap, dtype=object):
    return pd.Series([first, first, first, second, gap] * 20, dtype=dtype)


@pytest.mark.parametrize("column", [
    _gappy("a", "b", None),
    _gappy(0.0, 1.0, np.nan, dtype=float),
    _gappy(0, 1, pd.NA, dtype="Int64"),
    _gappy(3, "n/a", None),
], ids=["text", "numbers", "nullable-integers", "numbers-and-text"])
def test_the_missing_cells_of_a_stratifying_column_are_a_class_of_their_own(column):
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(100.0), "s": column}))
    sample = ds.subsample_random(stratify="s").value["sample_idx"]
    drawn = column.iloc[sample]
    assert (len(sample), int(drawn.isna().sum())) == (20, 4)
    assert sorted(drawn.dropna().value_counts().tolist()) == [4, 12]


@pytest.mark.parametrize("change, named", [
    (lambda s: s.where(s.notna() | (np.arange(100) == 99), "a"), "the missing cells"),
    (lambda s: s.where(np.arange(100) != 0, "z"), "'z'"),
], ids=["one-missing-cell", "one-row-class"])
def test_a_class_of_one_row_is_refused_by_name(change, named):
    column = change(_gappy("a", "b", None))
    ds = LocalDataSet()
    ds.load_dataframe(pd.DataFrame({"x": np.arange(100.0), "s": column}))
    with pytest.raises(ValueError, match="^The column 's' has a single row of " + named + "; stratifying by it needs "
                                         "at least two rows of each class"):
        ds.subsample_random(stratify="s")
