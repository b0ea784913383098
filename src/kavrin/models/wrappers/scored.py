"""Models that answer with prediction columns already stored in their data set."""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.base import ClassifierMixin, RegressorMixin

from kavrin.models.base import ModelBaseClassifier, ModelBaseRegressor
from kavrin.utils.argcheck import check_exact


def _stored_column(dataset, X, column_name):
    """The stored column ``column_name`` of the first partition whose features equal ``X``.

    Returns None when no partition of ``dataset`` has exactly these features.
    """
    asked = pd.DataFrame(X)
    for partition in dataset.get_data_list():
        features = dataset.get_X_y_data(dataset=partition)[0]
        if np.shape(features) != asked.shape:
            continue
        if asked.equals(pd.DataFrame(features)):
            data = dataset.get_data(dataset=partition, active_sample=True, active_feature=False)
            return data[:, dataset.all_feature_names.index(column_name)]
    return None


def _init_stored(model, dataset, column_key, column_name, name):
    """Set up a stored-column model: its name, its data set and, under ``column_key``, the
    column it reads (by default the data set's column of that key)."""
    check_exact(column_key, column_name, str, allow_none=True)
    check_exact("name", name, str, allow_none=True)
    model.name = name
    model.dataset = dataset
    if column_name is None:
        column_name = getattr(dataset, column_key)
    if column_name is None:
        raise ValueError("%s is not specified and dataset also does not set %s" % (column_key, column_key))
    setattr(model, column_key, column_name)
    model.is_fitted_ = True


class KvScoredRegressor(RegressorMixin, ModelBaseRegressor):
    """A regressor whose predictions are a column stored in its data set.

    Asked about data that is, row for row and value for value, the features of one
    partition of the data set (as ``get_X_y_data`` hands them out), it returns that
    partition's stored prediction column. The data set is read afresh at every call.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set holding the predictions; kept as it is, not copied.
    prediction_name : str, default=None
        The column holding the predictions; by default the data set's prediction column.
    name : str, default=None
        The model's name.

    Raises
    ------
    ValueError
        When no column is given and the data set has no prediction column.
    """

    def __init__(self, dataset, prediction_name: str = None, name: str = None):
        _init_stored(self, dataset, "prediction_name", prediction_name, name)

    def _predict(self, X):
        column = _stored_column(self.dataset, X, self.prediction_name)
        if column is None:
            raise ValueError("Prediction for this X not available.")
        return column


class KvScoredClassifier(ClassifierMixin, ModelBaseClassifier):
    """A two-class classifier whose probabilities are a column stored in its data set.

    The stored column holds the probability of the positive class; ``predict_proba``
    returns one minus it, then it. As with :class:`KvScoredRegressor`, only data equal
    to the features of one partition of the data set can be answered.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set holding the probabilities; kept as it is, not copied.
    prediction_proba_name : str, default=None
        The column holding the positive-class probabilities; by default the data set's
        predicted-probability column.
    name : str, default=None
        The model's name.

    Raises
    ------
    ValueError
        When no column is given and the data set has no predicted-probability column.
    """

    def __init__(self, dataset, prediction_proba_name: str = None, name: str = None):
        _init_stored(self, dataset, "prediction_proba_name", prediction_proba_name, name)
        self.classes_ = [0, 1]

    def _predict_proba(self, X):
        column = _stored_column(self.dataset, X, self.prediction_proba_name)
        if column is None:
            raise ValueError("Prediction proba for this X not available.")
        proba = np.asarray(column, dtype=float).reshape(-1, 1)
        return np.hstack([1 - proba, proba])
