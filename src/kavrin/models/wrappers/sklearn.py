"""Wrappers that turn scikit-learn style estimators into models of the package."""

from __future__ import annotations

import inspect

from sklearn.base import ClassifierMixin, RegressorMixin

from kavrin.exceptions import NoProbabilities
from kavrin.models.base import ModelBaseClassifier, ModelBaseRegressor, fitted_as_far_as_known
from kavrin.utils.argcheck import check_exact


def _takes_sample_weight(fit):
    """Whether ``fit`` names a ``sample_weight`` parameter (False when that cannot be told)."""
    try:
        return "sample_weight" in inspect.signature(fit).parameters
    except (TypeError, ValueError):
        return False


def _is_dunder(attr):
    return len(attr) > 4 and attr.startswith("__") and attr.endswith("__")


class _SKLearnWrapper:
    """What the regressor and classifier wrappers share; holds no state of its own."""

    def __init__(self, estimator, name: str = None):
        check_exact("name", name, str, allow_none=True)
        self.name = name
        self.estimator = estimator

    def __getattr__(self, attr):
        # Only reached when normal lookup fails. The copy and pickle protocols look up
        # dunder names on the instance; answering those with the estimator's methods
        # would copy the estimator in place of the wrapper.
        try:
            estimator = self.__dict__["estimator"]
        except KeyError:
            raise AttributeError(attr) from None
        if _is_dunder(attr):
            raise AttributeError(attr)
        return getattr(estimator, attr)

    def __sklearn_is_fitted__(self):
        return fitted_as_far_as_known(self.estimator)

    def _held_estimator(self):
        # What the fitted-state judgement reads, step by step when it is a pipeline.
        return self.estimator

    def get_params(self, deep=True):
        """Return the wrapper's parameters: ``name`` and ``estimator``.

        Parameters
        ----------
        deep : bool, default=True
            Accepted and ignored: the estimator's own parameters are never listed.

        Returns
        -------
        dict
            ``{"name": name, "estimator": estimator}``.
        """
        return {"name": self.name, "estimator": self.estimator}

    def set_params(self, **params):
        """Set ``name`` and ``estimator``, and pass every other parameter to the estimator.

        "name" and "estimator" belong to the wrapper; every other key is one of the
        estimator's own parameters, unprefixed, and goes to the estimator's
        ``set_params`` (to the new estimator when one is given). When that call fails,
        the wrapper keeps its previous name and estimator.

        Returns
        -------
        self
        """
        previous_name, previous_estimator = self.name, self.estimator
        if "name" in params:
            self.name = params.pop("name")
        if "estimator" in params:
            self.estimator = params.pop("estimator")
        try:
            self.estimator.set_params(**params)
        except BaseException:
            self.name, self.estimator = previous_name, previous_estimator
            raise
        return self

    def fit(self, X, y, sample_weight=None):
        """Fit the wrapped estimator in place.

        The data reach the estimator unchanged. An estimator whose ``fit`` takes no
        ``sample_weight`` is fitted without weights.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Target.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        if sample_weight is None:
            # Nothing to weight: estimators that refuse the keyword itself (a Pipeline
            # raises ValueError for it) still fit.
            self.estimator.fit(X=X, y=y)
            return self
        try:
            self.estimator.fit(X=X, y=y, sample_weight=sample_weight)
        except TypeError:
            # A fit that names sample_weight failed for another reason: dropping the
            # weights and fitting again would hide that and give an unweighted model.
            if _takes_sample_weight(self.estimator.fit):
                raise
            self.estimator.fit(X=X, y=y)
        return self


class KvSKLearnRegressor(RegressorMixin, ModelBaseRegressor):
    """A template wrapper for scikit-learn regressors.

    Parameters
    ----------
    estimator : object
        A regressor following scikit-learn's conventions (``fit`` and ``predict``). The
        wrapper keeps this very object: fitting the wrapper fits it in place, and every
        attribute the wrapper does not have is read from it.
    name : str, default=None
        The model's name.

    Examples
    --------
    >>> from sklearn.linear_model import LinearRegression
    >>> model = KvSKLearnRegressor(LinearRegression(), name="lr")
    >>> model.fit([[0.0], [1.0], [2.0]], [0.0, 2.0, 4.0]).predict([[3.0]]).round(6)
    array([6.])
    """

    __init__ = _SKLearnWrapper.__init__
    __getattr__ = _SKLearnWrapper.__getattr__
    __sklearn_is_fitted__ = _SKLearnWrapper.__sklearn_is_fitted__
    _held_estimator = _SKLearnWrapper._held_estimator
    get_params = _SKLearnWrapper.get_params
    set_params = _SKLearnWrapper.set_params
    fit = _SKLearnWrapper.fit

    def _predict(self, X):
        return self.estimator.predict(X)


class KvSKLearnClassifier(ClassifierMixin, ModelBaseClassifier):
    """A template wrapper for scikit-learn classifiers.

    Parameters
    ----------
    estimator : object
        A two-class classifier following scikit-learn's conventions (``fit`` and
        ``predict_proba``). The wrapper keeps this very object: fitting the wrapper fits
        it in place, and every attribute the wrapper does not have (``classes_``,
        ``decision_function``, ...) is read from it. The wrapper's labels come from the
        estimator's probabilities: one without ``predict_proba`` (such as scikit-learn's
        ``SGDClassifier`` with its default loss) fits, but its predictions raise
        :class:`kavrin.exceptions.NoProbabilities`.
    name : str, default=None
        The model's name.

    Examples
    --------
    >>> from sklearn.linear_model import LogisticRegression
    >>> model = KvSKLearnClassifier(LogisticRegression(), name="logit")
    >>> model.fit([[0.0], [1.0], [2.0], [3.0]], [0, 0, 1, 1]).predict([[-1.0], [4.0]])
    array([0, 1])
    """

    __init__ = _SKLearnWrapper.__init__
    __getattr__ = _SKLearnWrapper.__getattr__
    __sklearn_is_fitted__ = _SKLearnWrapper.__sklearn_is_fitted__
    _held_estimator = _SKLearnWrapper._held_estimator
    get_params = _SKLearnWrapper.get_params
    set_params = _SKLearnWrapper.set_params
    fit = _SKLearnWrapper.fit

    def _predict_proba(self, X):
        if not hasattr(self.estimator, "predict_proba"):
            # Labels and every classification test come from the probabilities: say so,
            # rather than scikit-learn's "has no attribute 'predict_proba'".
            raise NoProbabilities(self, source=self.estimator)
        return self.estimator.predict_proba(X)
