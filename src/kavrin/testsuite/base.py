"""The base class of every test: the data set and model under test, and metric defaults."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd

from kavrin.utils import constants
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.validation import (
    infinite_columns,
    require_binary_target,
    require_finite_target,
    require_read_weights,
    require_rows,
    text_columns,
)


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

    def _checked_data(self, dataset, target=True, weighted=False):
        """The features, target and sample weights of partition ``dataset`` (as the data
        set's ``get_X_y_data`` gives them), checked before any model sees them.

        Parameters
        ----------
        dataset : str
            The partition's name.
        target : bool, default=True
            Whether the test uses the target: it must then be set and hold a finite value
            for every row.
        weighted : bool, default=False
            Whether the test weighs the rows with the sample weights (a weighted fit, score
            or statistic): they must then be finite numbers of at least 0, not all 0. A test
            that weighs nothing gets them unchecked.

        Raises
        ------
        ValueError
            When (with ``weighted``) the sample weights are ones that no fit or score can
            take, naming the column, the partition, the counts and the way on; when the
            partition has no rows; or (with ``target``) when the data set has no target or
            the partition's target holds missing or infinite values, naming the target, the
            partition, the count and the way on, or a classification target holds values
            other than 0 and 1, naming them; scores would otherwise come out NaN without a
            word.

        Warns
        -----
        UserWarning
            When a classification target holds one class only: AUC and the other numbers
            that need both classes are then undefined (NaN).
        """
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        if weighted:
            require_read_weights(self.dataset, dataset, sample_weight)
        require_rows(np.shape(X)[0], dataset)
        if target:
            self._require_target(y, dataset)
        return X, y, sample_weight

    def _require_target(self, y, dataset):
        if y is None:
            raise ValueError("The data set has no target; set it with set_target before running this test.")
        require_finite_target(y, dataset, target=getattr(self.dataset, "target_feature_name", None),
                              task_type=getattr(self.dataset, "task_type", None))
        require_binary_target(self.dataset, dataset, y)
        values = np.ravel(y)
        if self.dataset.task_type == CLASSIFICATION:
            classes = pd.unique(values)
            if classes.size < 2:
                label = classes[0]
                if isinstance(label, float) and label.is_integer():
                    label = int(label)
                warnings.warn("The target of " + repr(dataset) + " holds the class " + str(label) + " only: "
                              "AUC and the other numbers that need both classes are undefined (NaN).", UserWarning,
                              stacklevel=3)

    def _require_finite_features(self, X, fitted):
        """Refuse infinite feature values, naming the features that hold them.

        Parameters
        ----------
        X : numpy.ndarray of shape (n_samples, n_features)
            The features as the data set returns them, in ``dataset.feature_names`` order.
        fitted : str
            What needs finite values, for the message, such as "the LIME explainer".

        Raises
        ------
        ValueError
            Naming every feature with an infinite value and its count, instead of the
            library's error about a value "too large for dtype('float64')".
        """
        named = [repr(name) + " (" + str(count) + (" rows)" if count > 1 else " row)")
                 for name, count in infinite_columns(X, self.dataset.feature_names)]
        if named:
            raise ValueError("Model features holding infinite values: " + ", ".join(named) + "; " + fitted
                             + " needs finite feature values.")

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
        unconvertible = text_columns(X, self.dataset.feature_names)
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
