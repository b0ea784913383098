"""A small stand-in data set that keeps to the data-set interface the models read."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.linear_model import LogisticRegression

from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL, REGRESSION


class StandInDataSet:
    """Holds a table, its column roles and a train/test split, and hands out partitions.

    ``get_X_y_data`` gives X in feature order (float when every feature is numerical, an
    object array otherwise), y as an (n, 1) array and w as a 1-D array or None;
    ``get_data`` gives every column in ``all_feature_names`` order, rows aligned.
    """

    def __init__(self, frame, target, task_type, feature_types=None, train_idx=None, test_idx=None,
                 sample_weight=None, prediction=None, prediction_proba=None, protected=(), extra=None,
                 name="standin"):
        self.name = name
        self.task_type = task_type
        self._frame = frame.reset_index(drop=True)
        self._target = target
        self._weight = sample_weight
        self.prediction_name = prediction
        self.prediction_proba_name = prediction_proba
        self.protected_feature_names = list(protected)
        roles = {target, sample_weight, prediction, prediction_proba, *protected}
        self._features = [column for column in self._frame.columns if column not in roles]
        types = dict.fromkeys(self._frame.columns, NUMERICAL)
        types.update(feature_types or {})
        self._types = types
        n = len(self._frame)
        self._partitions = {
            "main": np.arange(n),
            "train": np.arange(n) if train_idx is None else np.asarray(train_idx),
            "test": np.arange(n) if test_idx is None else np.asarray(test_idx),
        }
        self._extra = dict(extra or {})

    @property
    def feature_names(self):
        return list(self._features)

    @property
    def feature_types(self):
        return [self._types[name] for name in self._features]

    @property
    def all_feature_names(self):
        return list(self._frame.columns)

    @property
    def all_feature_types(self):
        return [self._types[name] for name in self._frame.columns]

    @property
    def target_feature_name(self):
        return self._target

    @property
    def n_features(self):
        return len(self._features)

    @property
    def train_x(self):
        return self.get_X_y_data(dataset="train")[0]

    def get_data_list(self):
        return ["main", "train", "test", *self._extra]

    def _rows(self, dataset):
        if dataset in self._partitions:
            return self._frame.iloc[self._partitions[dataset]]
        if dataset in self._extra:
            return self._extra[dataset].reset_index(drop=True)
        raise ValueError("Unknown dataset " + repr(dataset) + ".")

    def get_X_y_data(self, dataset="main"):
        rows = self._rows(dataset)
        features = rows[self._features]
        numeric = all(self._types[name] != CATEGORICAL for name in self._features)
        X = features.to_numpy(dtype=float) if numeric else features.to_numpy(dtype=object)
        y = rows[[self._target]].to_numpy(dtype=float)
        w = None if self._weight is None else rows[self._weight].to_numpy(dtype=float)
        return X, y, w

    def get_data(self, dataset="main", active_sample=True, active_feature=False):
        return self._rows(dataset).to_numpy()

    def get_frame(self, dataset="main", columns=None):
        rows = self._rows(dataset).reset_index(drop=True)
        return rows if columns is None else rows[list(columns)]

    def partition_size(self, dataset="main"):
        return len(self._rows(dataset))

    def get_protected_data(self, dataset="main"):
        return self._rows(dataset)[self.protected_feature_names].to_numpy()


def regression_frame(n=120, seed=0):
    rng = np.random.default_rng(seed)
    x1, x2 = rng.normal(size=n), rng.uniform(-1, 1, size=n)
    y = 1.5 * x1 - 2.0 * x2 + 0.1 * rng.normal(size=n)
    return pd.DataFrame({"x1": x1, "x2": x2, "y": y, "w": rng.uniform(0.5, 1.5, size=n)})


def classification_frame(n=160, seed=1):
    rng = np.random.default_rng(seed)
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    logit = 2.0 * x1 - x2
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(float)
    return pd.DataFrame({"x1": x1, "x2": x2, "y": y})


@pytest.fixture
def regression_dataset():
    frame = regression_frame()
    return StandInDataSet(frame, target="y", task_type=REGRESSION, sample_weight="w",
                          train_idx=np.arange(0, 90), test_idx=np.arange(90, 120), name="reg-data")


@pytest.fixture
def classification_dataset():
    frame = classification_frame()
    return StandInDataSet(frame, target="y", task_type=CLASSIFICATION,
                          train_idx=np.arange(0, 120), test_idx=np.arange(120, 160), name="cls-data")


@pytest.fixture
def make_dataset():
    """The stand-in data-set class, for tests that build their own table."""
    return StandInDataSet


def lbfgs(X, y, sample_weight, C=1.0):
    """A solver of a user's estimator, called as a prediction-function model's training
    function would be."""
    return LogisticRegression(C=C).fit(X, y, sample_weight=sample_weight)


class SolverLogit(ClassifierMixin, BaseEstimator):
    """A logistic regression of the user's own whose parameter ``fit_function`` picks its solver:
    None (the default, lbfgs), a solver's name or a callable solver. It trains with its own fit
    and keeps what it learns, as LogisticRegression(C=C) does."""

    def __init__(self, C=1.0, fit_function=None):
        self.C = C
        self.fit_function = fit_function

    def fit(self, X, y, sample_weight=None):
        if callable(self.fit_function):
            self.logit_ = self.fit_function(X, y, sample_weight, C=self.C)
        else:
            self.logit_ = LogisticRegression(C=self.C, solver=self.fit_function or "lbfgs").fit(
                X, y, sample_weight=sample_weight)
        self.classes_ = self.logit_.classes_
        return self

    def predict_proba(self, X):
        return self.logit_.predict_proba(X)
