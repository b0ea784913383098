"""Row cleaning and feature-matrix preprocessing shared by the exploration and outlier analyses."""

from __future__ import annotations

import numpy as np
import pandas as pd

from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL


def _bad_cells(column):
    """True where a cell is missing (None, NaN, NaT) or infinite; text is never bad."""
    if column.dtype.kind in "fc":
        return ~np.isfinite(column)
    if column.dtype.kind in "mM":
        return np.isnat(column)
    if column.dtype.kind in "biuUS":
        return np.zeros(column.shape[0], dtype=bool)
    missing = pd.isna(column)
    with np.errstate(invalid="ignore"):
        infinite = (column == np.inf) | (column == -np.inf)
    return missing | np.asarray(infinite, dtype=bool)


def clean_nan_inf(rows, clean_features):
    """Keep the rows whose listed columns hold neither a missing nor an infinite value.

    Parameters
    ----------
    rows : numpy.ndarray of shape (n_rows, n_columns)
        The rows, all columns.
    clean_features : list of int
        Column positions to test; a position may repeat, and text columns pass unless a
        cell is missing.

    Returns
    -------
    numpy.ndarray of shape (n_kept, n_columns)
        The kept rows in their order, with every column; possibly no row.
    """
    rows = np.asarray(rows)
    keep = np.ones(rows.shape[0], dtype=bool)
    for position in dict.fromkeys(clean_features):
        keep &= ~_bad_cells(rows[:, position])
    return rows[keep]


def _as_float(column):
    column = np.asarray(column)
    if column.dtype.kind in "fiub":
        return column.astype(float)
    return pd.to_numeric(pd.Series(column, dtype=object), errors="coerce").to_numpy(dtype=float)


def _as_days(column):
    stamps = pd.to_datetime(pd.Series(np.asarray(column)), errors="coerce")
    days = stamps.astype("int64").to_numpy(dtype=float) / 86400e9
    days[stamps.isna().to_numpy()] = np.nan
    return days


def _as_category_text(column):
    # Categories are matched by their text, so 1, 1.0 and "1" from different readers agree.
    series = pd.Series(np.asarray(column, dtype=object))
    text = series.astype(str)
    text[series.isna().to_numpy()] = None
    return text


class FeatureTransform:
    """The fitted preprocessing of a feature matrix: numerical and date columns standardised
    (missing values at the mean, 0 after scaling), other columns one-hot encoded by category,
    one 0/1 column per category but the first (the first, unseen and missing categories give
    zeros). Dropping one column per feature keeps the columns linearly independent, so
    that no principal component of the matrix has zero variance by construction.

    Calling it on raw rows laid out like the fitted matrix gives the preprocessed rows. It is
    a plain object, so results holding it can be pickled.
    """

    def __init__(self, feature_types):
        self.feature_types = list(feature_types)
        self.scaled_ = [j for j, kind in enumerate(self.feature_types) if kind in (NUMERICAL, DATE)]
        self.encoded_ = [j for j, kind in enumerate(self.feature_types) if kind not in (NUMERICAL, DATE)]

    def _numeric(self, X, j):
        return _as_days(X[:, j]) if self.feature_types[j] == DATE else _as_float(X[:, j])

    def fit(self, X):
        X = np.asarray(X)
        self.mean_, self.scale_, self.categories_ = {}, {}, {}
        for j in self.scaled_:
            values = self._numeric(X, j)
            finite = values[np.isfinite(values)]
            mean = float(finite.mean()) if finite.size else 0.0
            scale = float(finite.std()) if finite.size else 0.0
            self.mean_[j], self.scale_[j] = mean, scale if scale > 0 else 1.0
        for j in self.encoded_:
            self.categories_[j] = pd.Index(sorted(_as_category_text(X[:, j]).dropna().unique())[1:])
        self.n_features_out_ = len(self.scaled_) + sum(len(c) for c in self.categories_.values())
        return self

    def __call__(self, X):
        X = np.asarray(X)
        if X.ndim != 2 or X.shape[1] != len(self.feature_types):
            raise ValueError("Expected rows with %d columns, got an array of shape %s."
                             % (len(self.feature_types), X.shape))
        out = np.zeros((X.shape[0], self.n_features_out_))
        for position, j in enumerate(self.scaled_):
            values = (self._numeric(X, j) - self.mean_[j]) / self.scale_[j]
            values[~np.isfinite(values)] = 0.0
            out[:, position] = values
        start = len(self.scaled_)
        for j in self.encoded_:
            categories = self.categories_[j]
            codes = categories.get_indexer(_as_category_text(X[:, j]))
            known = codes >= 0
            out[np.flatnonzero(known), start + codes[known]] = 1.0
            start += len(categories)
        return out


def preprocess_data(X, feature_types):
    """Preprocess a feature matrix for a distance- or variance-based model.

    Parameters
    ----------
    X : numpy.ndarray of shape (n_samples, n_features)
        Raw feature rows.
    feature_types : list of str
        The type of each column: numerical and date columns are standardised (dates as
        days), categorical and mixed columns one-hot encoded without their first category.

    Returns
    -------
    scaled_X : numpy.ndarray of shape (n_samples, n_features_out)
        The preprocessed rows, in the order of ``X``: the standardised columns first, then
        the indicator columns of each encoded feature.
    transform : FeatureTransform
        Maps raw rows laid out like ``X`` to preprocessed rows; ``transform(X)`` equals
        ``scaled_X``.
    """
    transform = FeatureTransform(feature_types).fit(X)
    return transform(X), transform
