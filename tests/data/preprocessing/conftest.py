"""A small data set for the preprocessing-step tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet


def step_table(n=40, seed=0):
    rng = np.random.RandomState(seed)
    x1 = rng.normal(size=n)
    x1[[2, 5]] = np.nan
    cat = rng.choice(["a", "b", "c"], n).astype(object)
    cat[7] = None
    return pd.DataFrame({
        "x1": x1,
        "cat": cat,
        "x2": rng.uniform(-1, 3, size=n),
        "zip": rng.choice(["02139", "10001", "94105"], n).astype(object),
        "y": rng.randint(0, 2, size=n),
    })


@pytest.fixture
def table():
    return step_table()


@pytest.fixture
def ds(table):
    data_set = LocalDataSet(name="steps")
    data_set.load_dataframe(table)
    assert data_set.all_feature_types == ["numerical", "categorical", "numerical", "categorical", "categorical"]
    return data_set


def gappy_table():
    """Rows 1 and 5 miss every feature, each column in its own way of holding a gap: numbers
    to bin (1, 4, 10, 7 present), and the categories b, a, c, a of every kind (sorted a < b < c)."""
    return pd.DataFrame({
        "x": [1.0, np.nan, 4.0, 10.0, 7.0, np.nan],
        "x_nullable": pd.array([1, None, 4, 10, 7, None], dtype="Int64"),
        "x_object": np.array([1, None, 4, 10, 7, pd.NA], dtype=object),
        "number": [2.0, np.nan, 1.0, 3.0, 1.0, np.nan],
        "nullable": pd.array([2, None, 1, 3, 1, None], dtype="Int64"),
        "text": np.array(["b", None, "a", "c", "a", np.nan], dtype=object),
        "string": pd.array(["b", None, "a", "c", "a", None], dtype="string"),
        "date": pd.to_datetime(["2021-02-01", None, "2021-01-01", "2021-03-01", "2021-01-01", None]),
        "category": pd.Categorical(["b", None, "a", "c", "a", None]),
        "y": [0, 1, 1, 0, 1, 1],
    })


# The rows of the gappy table that miss nothing.
COMPLETE_ROWS = [0, 2, 3, 4]


def gappy_dataset(columns, complete=False):
    """A data set of some columns of the gappy table: all its rows, or the complete ones only."""
    table = gappy_table()[columns]
    if complete:
        table = table.iloc[COMPLETE_ROWS].reset_index(drop=True)
    data_set = LocalDataSet(name="gappy")
    data_set.load_dataframe(table)
    return data_set
