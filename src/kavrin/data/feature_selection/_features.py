"""The feature matrix that the model-based selectors fit: numbers only, with the columns that
hold text or values that are not finite named."""

from __future__ import annotations

import warnings

import numpy as np

from kavrin.utils.validation import infinite_columns, text_columns


def numeric_features(X, feature_names, selection):
    """``X`` as a float matrix.

    Raises
    ------
    ValueError
        Naming the features that hold text (or other values that are not numbers), for the
        feature selection named ``selection`` ("RCIT", "XGB-PFI").
    """
    try:
        return np.array(X, dtype=float)
    except (TypeError, ValueError):
        pass
    text = text_columns(X, feature_names)
    raise ValueError("The %s feature selection needs numerical features; encode the categorical features first "
                     "(encode_categorical). Features holding text: %s." % (selection, _listed(text)))


def columns_where(matrix, names, test):
    """The names of the columns of a float matrix in which ``test`` holds for some value."""
    return [name for name, flagged in zip(names, test(matrix).any(axis=0)) if flagged]


def _listed(names):
    return ", ".join(map(repr, names))


def refuse_infinite(X, feature_names, selection):
    """Refuse a float feature matrix holding an infinite value, naming its columns."""
    infinite = [name for name, _ in infinite_columns(X, feature_names)]
    if infinite:
        raise ValueError("The %s feature selection cannot use infinite values; features holding some: %s. Replace "
                         "or leave them out first (impute_missing with missing_values=numpy.inf, set_active_samples)."
                         % (selection, _listed(infinite)))


def warn_missing(X, feature_names):
    """Warn, naming them, about the features that hold a missing or infinite value: the
    independence test then finds the feature unrelated to everything. (The target check
    refuses such a target before.)"""
    columns = columns_where(X, feature_names, lambda m: ~np.isfinite(m))
    if columns:
        warnings.warn("Columns holding missing or infinite values: %s. The independence test finds such a column "
                      "unrelated to every other (p-value 1): a feature is then never selected, a related feature "
                      "may be selected in its place. Impute them first (impute_missing)." % _listed(columns), UserWarning, stacklevel=3)
