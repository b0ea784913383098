"""Input checks and the fit and prediction plumbing of the built-in models that compute a raw output."""

from __future__ import annotations

import numbers

import numpy as np
import pandas as pd
from scipy.special import expit
from sklearn.base import ClassifierMixin, RegressorMixin

from kavrin.exceptions import ValuesNotTaken
from kavrin.models.base import ModelBaseClassifier, ModelBaseRegressor, keep_fit_if_finite
from kavrin.models.wrappers.builtin.tree_effects import TreeEffectsMixin, refresh_after_fit
from kavrin.utils.validation import infinite_columns, missing_as_nan


def as_matrix(X):
    """``X`` as a two-dimensional float array; a nullable column's missing cells (pd.NA) are NaN."""
    rows = np.asarray(missing_as_nan(X.to_numpy() if hasattr(X, "to_numpy") else X), dtype=float)
    if rows.ndim != 2:
        raise ValueError("X must be a two-dimensional matrix; got %d dimension(s)" % rows.ndim)
    return rows


def refuse_missing(model, X, rows, positions=None):
    """Refuse the rows of a model that cannot take missing values, naming the columns that hold some.

    Parameters
    ----------
    model : object
        The model; its class names it in the message, and its ``feature_names`` (when it
        has one name per column) name the columns of a matrix without column names.
    X : array-like of shape (n_samples, n_features)
        The rows as given (a data frame's column names name the columns).
    rows : ndarray of shape (n_samples, n_features)
        The same rows as an array.
    positions : list of int, default=None
        The columns to check; None for all.

    Raises
    ------
    ValuesNotTaken
        A ``ValueError`` naming the columns with missing values and pointing to the data
        set's ``impute_missing``.
    """
    # A column past the matrix is left to the caller's own check of the columns.
    positions = [position for position in (range(rows.shape[1]) if positions is None else positions)
                 if position < rows.shape[1]]
    if not positions or rows.shape[0] == 0:
        return
    missing = pd.isna(rows[:, positions])
    if not missing.any():
        return
    names = column_names(model, X, rows)
    held = [(position, int(count)) for position, count in zip(positions, missing.sum(axis=0)) if count]
    raise ValuesNotTaken(type(model).__name__, "missing", [(names[position], count) for position, count in held],
                         int(missing.any(axis=1).sum()), [position for position, _ in held], rows.shape[1])


def column_names(model, X, rows):
    """The names of the columns of ``rows``: a data frame's own, else the model's
    ``feature_names`` (one name per column), else "column 0", "column 1", ..."""
    names = list(X.columns) if hasattr(X, "columns") else getattr(model, "feature_names", None)
    if names is None or len(names) != rows.shape[1]:
        names = ["column %d" % position for position in range(rows.shape[1])]
    return names


def refuse_infinite(model, X, rows):
    """Refuse rows holding an infinite value, naming the columns that hold some.

    Raises
    ------
    ValuesNotTaken
        A ``ValueError`` naming the features with infinite values and their counts, and how
        to replace them.
    """
    names = column_names(model, X, rows)
    held = infinite_columns(rows, list(range(rows.shape[1])))
    if held:
        raise ValuesNotTaken(type(model).__name__, "infinite", [(names[position], count) for position, count in held],
                             rows.shape[0], [position for position, _ in held], rows.shape[1])


def as_target(y, n_rows):
    """``y`` as a float vector of ``n_rows`` values (one column accepted)."""
    target = np.asarray(y, dtype=float)
    if target.ndim == 2 and target.shape[1] == 1:
        target = target.ravel()
    if target.shape != (n_rows,):
        raise ValueError("y must hold one value per row of X (%d); got shape %s" % (n_rows, target.shape))
    return target


def binary_labels(y, n_rows):
    """The two classes of ``y`` and ``y`` as 0 (first class) and 1 (second)."""
    labels = np.asarray(y)
    if labels.ndim == 2 and labels.shape[1] == 1:
        labels = labels.ravel()
    if labels.shape != (n_rows,):
        raise ValueError("y must hold one label per row of X (%d); got shape %s" % (n_rows, labels.shape))
    classes = np.unique(labels)
    if classes.shape[0] != 2:
        raise ValueError("A classifier needs exactly two classes in y; got %d" % classes.shape[0])
    return classes, (labels == classes[1]).astype(float)


def sample_weights(sample_weight, n_rows):
    """Sample weights as a float vector (ones when none are given)."""
    if sample_weight is None:
        return np.ones(n_rows)
    weight = np.asarray(sample_weight, dtype=float).reshape(-1)
    if weight.shape != (n_rows,) or np.any(weight < 0) or not np.all(np.isfinite(weight)):
        raise ValueError("sample_weight must hold one finite, non-negative weight per row")
    return weight


def check_positive_integers(model, keys):
    """Refuse a setting of ``model`` among ``keys`` that is no positive integer."""
    for key in keys:
        value = getattr(model, key)
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
            raise ValueError("%s must be a positive integer; got %r" % (key, value))


def standardisation(rows):
    """Per column, the mean and the standard deviation (1 for a column that never varies)."""
    scale = rows.std(axis=0)
    return rows.mean(axis=0), np.where(scale > 0, scale, 1.0)


class _RawOutputModel:
    """A model that fits through ``_fit_parts(X, target, weight, classification)``, which
    returns the fitted attributes without touching the model, and predicts through
    ``_raw_output(X)`` (the log-odds for a classifier). Unless it handles missing values
    itself (``_takes_missing``), it refuses them in ``fit`` and wherever it reads rows
    (``_checked_rows``)."""

    _takes_missing = False
    _records_fit = True

    def _fit_rows(self, X):
        rows = as_matrix(X)
        if not self._takes_missing:
            refuse_missing(self, X, rows)
        return rows

    def _keep_fit(self, fitted, rows, target=None):
        # Only a fit that succeeded changes the model; one that predicts its own rows (or its
        # error on them, against ``target``) as no finite number diverged (a learning rate too
        # large) and did not.
        kept = dict(self.__dict__)
        self.__dict__.update(fitted)
        self.n_features_in_ = rows.shape[1]
        self.is_fitted_ = True
        keep_fit_if_finite(self, rows, kept, target)
        self._after_fit(rows)

    def _after_fit(self, rows):
        """What a model keeps of its training rows (nothing by default)."""

    def _checked_rows(self, X):
        rows = as_matrix(X)
        if rows.shape[1] != self.n_features_in_:
            raise ValueError("X has %d columns; the model was fitted on %d" % (rows.shape[1], self.n_features_in_))
        if not self._takes_missing:
            refuse_missing(self, X, rows)
        return rows


class RawOutputRegressor(_RawOutputModel, RegressorMixin, ModelBaseRegressor):
    """A regressor whose prediction is its raw output."""

    def fit(self, X, y, sample_weight=None):
        """Fit the model; a fit that fails leaves the model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Numerical features; missing values are refused (naming their columns) unless
            the model handles them itself.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Target.
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        rows = self._fit_rows(X)
        n_rows = rows.shape[0]
        target = as_target(y, n_rows)
        self._keep_fit(self._fit_parts(rows, target, sample_weights(sample_weight, n_rows), classification=False),
                       rows, target)
        return self

    def _predict(self, X):
        return self._raw_output(X)


class RawOutputClassifier(_RawOutputModel, ClassifierMixin, ModelBaseClassifier):
    """A two-class classifier whose raw output is the log-odds of the positive class."""

    def fit(self, X, y, sample_weight=None):
        """Fit the model on two classes; a fit that fails leaves the model as it was.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Numerical features; missing values are refused (naming their columns) unless
            the model handles them itself.
        y : array-like of shape (n_samples,) or (n_samples, 1)
            Labels of two classes (the second in sorted order is the positive class).
        sample_weight : array-like of shape (n_samples,), default=None
            Sample weights.

        Returns
        -------
        self
        """
        rows = self._fit_rows(X)
        classes, labels = binary_labels(y, rows.shape[0])
        fitted = self._fit_parts(rows, labels, sample_weights(sample_weight, rows.shape[0]), classification=True)
        fitted["classes_"] = classes
        self._keep_fit(fitted, rows)
        return self

    def _decision_function(self, X):
        return self._raw_output(X)

    def _predict_proba(self, X):
        probability = expit(self._raw_output(X))
        return np.column_stack([1.0 - probability, probability])


class KeptRowsEffects(TreeEffectsMixin):
    """Effects through ``TreeEffectsMixin``, with each feature's marginal shares over all the
    training rows counted at every fit and kept (``fanova_marginals_``), not the rows."""

    _after_fit = refresh_after_fit
