"""Models made of plain prediction and training functions with free hyper-parameters."""

from __future__ import annotations

import numpy as np
from sklearn.base import ClassifierMixin, RegressorMixin

from kavrin.models.base import (
    ModelBaseClassifier,
    ModelBaseRegressor,
    params_with_hyperparameters,
    set_params_with_hyperparameters,
)

_FIT_NOT_CALLABLE = "The provided fit function is not callable."


def prediction_function_model(model):
    """The model made of a prediction function (:class:`KvRegressor`, :class:`KvClassifier`)
    that ``model`` is, or that a wrapper ``model`` wraps as its estimator (wrapped again or
    not); None for any other model.

    Only such a model is judged by its training function ``fit_function``: an estimator of
    the user's own may well have a parameter of that name (a solver's name, a callable
    solver), which says nothing about how it trains.
    """
    seen = set()
    while id(model) not in seen:
        if isinstance(model, (KvRegressor, KvClassifier)):
            return model
        seen.add(id(model))
        # Looked up on the class: a wrapper forwards its missing attributes to its estimator.
        held = getattr(type(model), "_held_estimator", None)
        if held is None:
            return None
        model = held(model)
    return None


def _call_fit_function(model, X, y, sample_weight):
    if not callable(model.fit_function):
        raise ValueError(_FIT_NOT_CALLABLE)
    model.fit_function(X, y, sample_weight, **model.hyperparameters)


class KvRegressor(RegressorMixin, ModelBaseRegressor):
    """A regressor made of a prediction function and, optionally, a training function.

    Parameters
    ----------
    predict_function : callable
        Called as ``predict_function(X, **hyperparameters)``; returns one prediction per
        row of the two-dimensional ``X``: a one-dimensional array, or a list, a tuple, a
        series or a one-column data frame of numbers, read as the array of them. An
        answer of another form, or of values that are not numbers, is refused where the
        model is given.
    fit_function : callable, default=None
        Called as ``fit_function(X, y, sample_weight, **hyperparameters)`` by ``fit``; it
        trains, as a side effect, whatever ``predict_function`` uses. Its result is
        ignored. Without it the model counts as fitted from construction.
    name : str, default=None
        The model's name.
    **kwargs
        Free hyper-parameters, kept in ``hyperparameters`` and passed by keyword to both
        functions; ``get_params`` and ``set_params`` treat them like the named ones.

    Examples
    --------
    >>> import numpy as np
    >>> model = KvRegressor(lambda X, slope: slope * np.asarray(X)[:, 0], slope=2.0)
    >>> model.predict(np.array([[1.0], [3.0]]))
    array([2., 6.])
    >>> model.set_params(slope=-1.0).predict(np.array([[1.0]]))
    array([-1.])
    """

    def __init__(self, predict_function, fit_function=None, name=None, **kwargs):
        self.name = name
        self.predict_function = predict_function
        self.fit_function = fit_function
        self.hyperparameters = dict(kwargs)
        if fit_function is None:
            self.is_fitted_ = True

    def get_params(self, deep=True):
        """Return "predict_function", "fit_function", "name" and every hyper-parameter.

        Parameters
        ----------
        deep : bool, default=True
            Accepted and ignored.

        Returns
        -------
        dict
            A new dictionary, the named parameters first, then the hyper-parameters in
            their order.
        """
        return params_with_hyperparameters(self, ("predict_function", "fit_function", "name"))

    def set_params(self, **params):
        """Set "predict_function", "fit_function" or "name"; store any other key as a hyper-parameter.

        Nothing is tested and the fitted state is left as it is.

        Returns
        -------
        self
        """
        return set_params_with_hyperparameters(self, ("predict_function", "fit_function", "name"), params)

    def fit(self, X, y, sample_weight=None):
        """Train through the training function and mark the model fitted.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, passed on unchanged.
        y : array-like
            Target, passed on unchanged.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights, passed on unchanged (also when None).

        Returns
        -------
        self

        Raises
        ------
        ValueError
            When ``fit_function`` is not callable.
        """
        _call_fit_function(self, X, y, sample_weight)
        self.is_fitted_ = True
        return self

    def _predict(self, X):
        if not callable(self.predict_function):
            raise ValueError("The provided predict function is not callable.")
        return self.predict_function(X, **self.hyperparameters)


class KvClassifier(ClassifierMixin, ModelBaseClassifier):
    """A two-class classifier made of a probability function and, optionally, a training function.

    Parameters
    ----------
    predict_proba_function : callable
        Called as ``predict_proba_function(X)`` (the hyper-parameters are not passed);
        returns the class probabilities, a row per row of ``X`` and the positive class in
        the second column: a two-dimensional array, or a list of [p0, p1] rows or a data
        frame of the two class columns, read as the array of them. An answer of another
        form, or of values that are not numbers, is refused where the model is given.
    fit_function : callable, default=None
        Called as ``fit_function(X, y, sample_weight, **hyperparameters)`` by ``fit``;
        its result is ignored.
    name : str, default=None
        The model's name.
    **kwargs
        Free hyper-parameters, kept in ``hyperparameters`` and passed by keyword to
        ``fit_function``.

    Notes
    -----
    The model counts as fitted from construction, with ``classes_`` [0, 1]; each
    ``fit`` sets ``classes_`` to the distinct labels of its target.

    Examples
    --------
    >>> import numpy as np
    >>> def proba(X):
    ...     p = np.asarray(X, dtype=float)[:, 0]
    ...     return np.column_stack([1 - p, p])
    >>> KvClassifier(proba, name="c").predict(np.array([[0.2], [0.9]]))
    array([0, 1])
    """

    def __init__(self, predict_proba_function, fit_function=None, name=None, **kwargs):
        self.name = name
        self.predict_proba_function = predict_proba_function
        self.fit_function = fit_function
        self.hyperparameters = dict(kwargs)
        self.is_fitted_ = True
        self.classes_ = [0, 1]

    def get_params(self, deep=True):
        """Return "predict_proba_function", "fit_function", "name" and every hyper-parameter.

        Parameters
        ----------
        deep : bool, default=True
            Accepted and ignored.

        Returns
        -------
        dict
            A new dictionary, the named parameters first, then the hyper-parameters in
            their order.
        """
        return params_with_hyperparameters(self, ("predict_proba_function", "fit_function", "name"))

    def set_params(self, **params):
        """Set "predict_proba_function", "fit_function" or "name"; store any other key as a hyper-parameter.

        Nothing is tested and the fitted state is left as it is.

        Returns
        -------
        self
        """
        return set_params_with_hyperparameters(self, ("predict_proba_function", "fit_function", "name"), params)

    def fit(self, X, y, sample_weight=None):
        """Train through the training function and take the classes from ``y``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, passed on unchanged.
        y : array-like
            Target labels, passed on unchanged.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights, passed on unchanged (also when None).

        Returns
        -------
        self

        Raises
        ------
        ValueError
            When ``fit_function`` is not callable.
        """
        _call_fit_function(self, X, y, sample_weight)
        self.is_fitted_ = True
        self.classes_ = np.unique(y)
        return self

    def _predict_proba(self, X):
        if not callable(self.predict_proba_function):
            raise ValueError("The provided predict proba function is not callable.")
        return self.predict_proba_function(X)
