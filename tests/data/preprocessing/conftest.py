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
