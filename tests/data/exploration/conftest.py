"""A small data set with a column of every type, for the exploration tests."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet


def mixed_table(n=60, seed=0):
    rng = np.random.RandomState(seed)
    num1 = rng.normal(size=n)
    num1[[3, 17]] = np.nan
    return pd.DataFrame({
        "num1": num1,
        "num2": rng.uniform(size=n),
        "cat": rng.choice(["a", "b", "c"], n).astype(object),
        "code": rng.choice([1, 2, 10], n),
        "mixed": np.where(rng.rand(n) < 0.3, "n/a", rng.randint(0, 9, n).astype(str)).astype(object),
        "when": pd.date_range("2020-01-01", periods=n).strftime("%Y-%m-%d").astype(object),
        "y": rng.normal(size=n),
    })


@pytest.fixture
def table():
    return mixed_table()


@pytest.fixture
def ds(table):
    data_set = LocalDataSet(name="explore")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        data_set.load_dataframe(table)
    assert data_set.all_feature_types == ["numerical", "numerical", "categorical", "categorical", "mixed", "date",
                                          "numerical"]
    return data_set
