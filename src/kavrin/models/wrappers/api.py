"""Functions that wrap a user's estimator or prediction functions as a model of the package."""

from __future__ import annotations

from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor


def kavrin_sklearn_regressor(estimator, name: str = None):
    """Wrap a scikit-learn style regressor; see :class:`KvSKLearnRegressor`."""
    return KvSKLearnRegressor(estimator=estimator, name=name)


def kavrin_sklearn_classifier(estimator, name: str = None):
    """Wrap a scikit-learn style two-class classifier; see :class:`KvSKLearnClassifier`."""
    return KvSKLearnClassifier(estimator=estimator, name=name)


def kavrin_arbitrary_regressor(predict_function, fit_function=None, name=None, **kwargs):
    """Make a regressor of a prediction function; see :class:`KvRegressor`."""
    return KvRegressor(predict_function, fit_function=fit_function, name=name, **kwargs)


def kavrin_arbitrary_classifier(predict_proba_function, fit_function=None, name=None, **kwargs):
    """Make a two-class classifier of a probability function; see :class:`KvClassifier`."""
    return KvClassifier(predict_proba_function, fit_function=fit_function, name=name, **kwargs)
