"""The base class of every test: the data set and model under test, and metric defaults."""

from __future__ import annotations

import numpy as np

from kavrin.utils import constants
from kavrin.utils.constants import CLASSIFICATION, REGRESSION


class TestBase:
    """Base of the test classes.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase or list of ModelBase
        The model under test, or the models compared.
    """

    # Keeps pytest from collecting the class when a test module imports it.
    __test__ = False

    REGRESSION_METRICS = list(constants.REGRESSION_METRICS)
    CLASSIFICATION_METRICS = list(constants.CLASSIFICATION_METRICS)
    REGRESSION_METRIC_DEFAULT = constants.REGRESSION_METRIC_DEFAULT
    CLASSIFICATION_METRIC_DEFAULT = constants.CLASSIFICATION_METRIC_DEFAULT
    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model

    def _require_numerical_features(self, X, fitted):
        """Refuse features that are not numbers before a test fits a model of its own on them.

        Parameters
        ----------
        X : numpy.ndarray of shape (n_samples, n_features)
            The features as the data set returns them, in ``dataset.feature_names`` order.
        fitted : str
            What is fitted on them, for the message, such as "the reliability test's
            residual-quantile models".

        Raises
        ------
        ValueError
            Naming the features that hold text (or other values that are not numbers):
            scikit-learn and XGBoost would otherwise fail deep inside the fit with a
            message about a single value that could not be converted.
        """
        X = np.asarray(X)
        if X.dtype != object:
            return
        unconvertible = []
        for position, name in enumerate(self.dataset.feature_names):
            try:
                np.asarray(X[:, position], dtype=float)
            except (TypeError, ValueError):
                unconvertible.append(name)
        if unconvertible:
            raise ValueError("Model features holding text (or other values that are not numbers): "
                             + ", ".join(map(repr, unconvertible)) + "; " + fitted + " can only be fitted on "
                             "numbers. Encode them first, for example with the data set's encode_categorical.")

def task_default(test, value, regression, classification):
    """``value``, or when it is None the default for the task type of the test's data set:
    ``regression`` or ``classification`` (None for another task type)."""
    if value is not None:
        return value
    if test.dataset.task_type == REGRESSION:
        return regression
    if test.dataset.task_type == CLASSIFICATION:
        return classification
    return None


def default_metric(test, metric):
    """``metric``, or the test's default performance metric for the data set's task type
    (None for a task type that has none)."""
    return task_default(test, metric, test.REGRESSION_METRIC_DEFAULT, test.CLASSIFICATION_METRIC_DEFAULT)
