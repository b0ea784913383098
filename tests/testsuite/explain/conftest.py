"""Stand-in data sets and models of the explainer tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from threadpoolctl import threadpool_limits

from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION, DATE, NUMERICAL, REGRESSION


@pytest.fixture(autouse=True, scope="package")
def _few_threads():
    """Small fits and predictions on a shared machine: oversized thread pools only slow them."""
    with threadpool_limits(limits=2):
        yield


class FrameData:
    """The data-set interface the explainers read, over fixed partitions; it notes each read."""

    def __init__(self, partitions, feature_names, feature_types, task_type=REGRESSION, name="frame"):
        self.partitions = partitions
        self.feature_names = list(feature_names)
        self.feature_types = list(feature_types)
        self.all_feature_names = list(feature_names)
        self.all_feature_types = list(feature_types)
        self.task_type = task_type
        self.name = name
        self.reads = []
        # No table of its own: a date feature's texts read as each partition's decide.
        self.protected_feature_names, self.data, self.raw_extra_data = [], None, {}

    def get_X_y_data(self, dataset="main"):
        if dataset not in self.partitions:
            raise ValueError("Unknown partition %r." % dataset)
        self.reads.append(dataset)
        X, y = self.partitions[dataset]
        return X, y, None


class Additive:
    """Regression stand-in: a fixed sum of one-feature terms, optionally with x0 * x1 added."""

    name = "additive"

    def __init__(self, interaction=0.0):
        self.interaction = interaction
        self.rows_predicted = 0

    def fit(self, X, y, sample_weight=None):
        return self

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        self.rows_predicted += X.shape[0]
        out = 2.0 * X[:, 0] + np.sin(X[:, 1]) + 0.5 * X[:, 2] ** 2
        return out + self.interaction * X[:, 0] * X[:, 1]


class FittedAdditive(RegressorMixin, BaseEstimator, Additive):
    """The additive stand-in as scikit-learn's inspection routines take it: a fitted regressor."""

    def __sklearn_is_fitted__(self):
        return True


class Logistic:
    """Classification stand-in with probabilities sigmoid(x0 - 2 x1)."""

    name = "logistic"

    def __init__(self):
        self.classes_ = np.array([0, 1])

    def fit(self, X, y, sample_weight=None):
        return self

    def predict_proba(self, X):
        X = np.asarray(X, dtype=float)
        p = 1.0 / (1.0 + np.exp(-(X[:, 0] - 2.0 * X[:, 1])))
        return np.column_stack([1 - p, p])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


class FittedLogistic(ClassifierMixin, BaseEstimator, Logistic):
    """The logistic stand-in as a fitted scikit-learn classifier, without ``classes_`` of its own."""

    def __init__(self):
        pass

    def __sklearn_is_fitted__(self):
        return True


def numeric_data(n_rows=400, task_type=REGRESSION, seed=0, n_features=3):
    rng = np.random.default_rng(seed)
    names = ["x%d" % i for i in range(n_features)]
    partitions = {}
    for offset, partition in enumerate(("train", "test")):
        X = rng.normal(size=(n_rows, n_features))
        y = (X[:, 0] > 0).astype(float) if task_type == CLASSIFICATION else X[:, 0] + rng.normal(size=n_rows)
        partitions[partition] = (X, y.reshape(-1, 1))
    return FrameData(partitions, names, [NUMERICAL] * n_features, task_type=task_type)


@pytest.fixture
def regression_data():
    return numeric_data()


@pytest.fixture
def classification_data():
    return numeric_data(task_type=CLASSIFICATION)


class MixedModel:
    """Regression over a numerical, a categorical (text) and a date feature, read from object rows."""

    name = "mixed"
    WEIGHTS = {"low": -1.0, "mid": 0.5, "high": 3.0}
    START = pd.Timestamp("2021-01-01")

    def predict(self, X):
        X = np.asarray(X, dtype=object)
        days = np.array([(stamp - self.START).days for stamp in X[:, 2]], dtype=float)
        category = np.array([self.WEIGHTS[value] for value in X[:, 1]])
        return 1.5 * X[:, 0].astype(float) + category + 0.1 * days


def mixed_rows(n_rows=300, seed=1):
    rng = np.random.default_rng(seed)
    X = np.empty((n_rows, 3), dtype=object)
    X[:, 0] = rng.normal(size=n_rows)
    X[:, 1] = rng.choice(["low", "mid", "high"], size=n_rows)
    X[:, 2] = list(MixedModel.START + pd.to_timedelta(rng.integers(0, 365, size=n_rows), unit="D"))
    return X


@pytest.fixture
def mixed_data():
    X = mixed_rows()
    return FrameData({"test": (X, np.zeros((X.shape[0], 1)))}, ["num", "cat", "day"],
                     [NUMERICAL, CATEGORICAL, DATE])


class MissingAwareAdditive(FittedAdditive):
    """The additive stand-in with the interaction, reading a missing value as 0 (as tree models
    send missing values down one branch)."""

    def __init__(self, interaction=1.0):
        self.interaction = interaction
        self.rows_predicted = 0

    def predict(self, X):
        return Additive.predict(self, np.nan_to_num(np.asarray(X, dtype=float)))


def with_missing(data, column, share, seed=3):
    """A copy of ``data`` whose test partition misses ``share`` of the values of ``column``."""
    X, y = data.partitions["test"]
    X = X.copy()
    rows = np.random.default_rng(seed).choice(X.shape[0], int(share * X.shape[0]), replace=False)
    X[rows, column] = np.nan
    return FrameData({"test": (X, y)}, data.feature_names, data.feature_types, task_type=data.task_type)
