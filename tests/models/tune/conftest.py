"""Small data sets and deterministic models for the tuner tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor


def toy_dataset(task, rows=160, seed=0):
    """Three numeric features; the target depends on the first two (a class for "classification")."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3))
    signal = 2 * X[:, 0] + np.sin(2 * X[:, 1]) + 0.3 * rng.normal(size=rows)
    frame = pd.DataFrame(X, columns=["x0", "x1", "x2"])
    frame["y"] = (signal > 0).astype(int) if task == "classification" else signal
    dataset = LocalDataSet(name="toy-" + task)
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    if task == "classification":
        dataset.set_task_type("Classification")
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    return dataset


@pytest.fixture(scope="module")
def regression_data():
    return toy_dataset("regression")


@pytest.fixture(scope="module")
def classification_data():
    return toy_dataset("classification")


@pytest.fixture
def tree_regressor():
    return KvSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")


@pytest.fixture
def tree_classifier():
    return KvSKLearnClassifier(DecisionTreeClassifier(random_state=0), name="tree")
