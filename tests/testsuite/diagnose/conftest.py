"""Stand-in models and small synthetic data sets shared by the diagnosis tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_info, threadpool_limits

from kavrin.data.dataset import LocalDataSet


@pytest.fixture(autouse=True, scope="module")
def _few_threads():
    """Small fits on a shared machine: OpenMP pools larger than the free cores make the
    gradient-boosting fits of these tests tens of times slower."""
    with threadpool_limits(limits=2):
        yield


def pool_threads():
    """The thread counts of the loaded OpenMP and BLAS pools."""
    return {pool["num_threads"] for pool in threadpool_info()}


class LinearRegressorStandIn:
    """A fixed linear model with the model interface: prediction = X @ coef."""

    def __init__(self, coef, name="linear_stand_in"):
        self.coef = np.asarray(coef, dtype=float)
        self.name = name
        self.calls = 0

    def fit(self, X, y, sample_weight=None):
        return self

    def predict(self, X):
        self.calls += 1
        return np.asarray(X, dtype=float) @ self.coef


class LogisticClassifierStandIn:
    """A fixed logistic model: probability of label 1 = sigmoid(X @ coef), two columns."""

    def __init__(self, coef, name="logistic_stand_in"):
        self.coef = np.asarray(coef, dtype=float)
        self.name = name
        self.calls = 0

    def fit(self, X, y, sample_weight=None):
        return self

    def predict_proba(self, X):
        self.calls += 1
        probability = 1.0 / (1.0 + np.exp(-(np.asarray(X, dtype=float) @ self.coef)))
        return np.column_stack([1.0 - probability, probability])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


def regression_frame(n_rows, seed=0, n_features=3):
    """Heteroscedastic regression rows: y = 2 x0 + noise whose spread grows with |x1|."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_features))
    y = 2.0 * X[:, 0] + rng.normal(size=n_rows) * (0.2 + np.abs(X[:, 1]))
    frame = pd.DataFrame(X, columns=["x%d" % i for i in range(n_features)])
    frame["y"] = y
    return frame


def classification_frame(n_rows, seed=0, n_features=3):
    """Binary rows whose label 1 has probability sigmoid(2 x0 - x1)."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_features))
    probability = 1.0 / (1.0 + np.exp(-(2.0 * X[:, 0] - X[:, 1])))
    frame = pd.DataFrame(X, columns=["x%d" % i for i in range(n_features)])
    frame["y"] = (rng.random(n_rows) < probability).astype(int)
    return frame


def make_dataset(frame, test_ratio=0.5, name="synthetic"):
    """A data set on ``frame`` (target last) with a seeded train/test split."""
    dataset = LocalDataSet(name=name)
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=test_ratio, random_state=0)
    return dataset


def demo_dataset(name, rows):
    """A built-in demonstration data set: its first ``rows`` complete rows, split in halves."""
    dataset = LocalDataSet(name=name)
    dataset.load(name)
    complete = np.flatnonzero(~dataset.raw_data.isna().any(axis=1).to_numpy())
    dataset.set_active_samples(sample_idx=complete[:rows])
    dataset.set_random_split(test_ratio=0.5, random_state=0)
    return dataset


def true_regression_model(n_features=3):
    return LinearRegressorStandIn([2.0] + [0.0] * (n_features - 1))


def true_classification_model(n_features=3):
    return LogisticClassifierStandIn([2.0, -1.0] + [0.0] * (n_features - 2))
