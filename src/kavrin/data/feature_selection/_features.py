"""The feature matrix that the model-based selectors fit: numbers only, with the columns that
hold text or values that are not finite named."""

from __future__ import annotations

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


def refuse_missing(X, feature_names, selection):
    """Refuse a float feature matrix holding a missing value, naming its columns: the
    independence tests of ``selection`` would find such a feature unrelated to every other,
    and drop it however strongly it drives the target. (The target check refuses such a
    target before.)"""
    missing = columns_where(X, feature_names, np.isnan)
    if missing:
        raise ValueError("The %s feature selection cannot use missing values; features holding some: %s. Its "
                         "independence tests would find such a feature unrelated to every other: impute them first "
                         "(impute_missing)." % (selection, _listed(missing)))
