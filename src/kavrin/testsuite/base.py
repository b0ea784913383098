"""The base class of every test: the data set and model under test, and metric defaults."""

from __future__ import annotations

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
