"""Row cleaning and feature-matrix preprocessing shared by the exploration and outlier analyses."""

from __future__ import annotations

import warnings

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


def category_text_codes(column):
    """Codes of a column's values and the text of each distinct value (missing: code -1).

    Values are hashed once and only the distinct ones are turned into text, so categories
    are matched by their text (1 and "1" agree) at the cost of one pass over the column.
    """
    codes, uniques = pd.factorize(np.asarray(column).ravel(), use_na_sentinel=True)
    return codes, np.array([str(value) for value in uniques], dtype=object)


def _positions_in(categories, column):
    """Position in ``categories`` (an index of texts) of each value's text, -1 when absent."""
    codes, texts = category_text_codes(column)
    if not texts.size:
        return np.full(codes.shape, -1)
    return np.where(codes >= 0, categories.get_indexer(texts)[codes], -1)


def _rows(X):
    """Rows to preprocess: a data frame as it is (its columns keep their types), else an array."""
    return X if isinstance(X, pd.DataFrame) else np.asarray(X)


def _column(X, j):
    return X.iloc[:, j].to_numpy() if isinstance(X, pd.DataFrame) else X[:, j]


def _float_block(X, columns):
    if isinstance(X, pd.DataFrame):
        return X.iloc[:, columns].to_numpy(dtype=float, na_value=np.nan)
    return X[:, columns].astype(float)


class FeatureTransform:
    """The fitted preprocessing of a feature matrix: numerical and date columns standardised
    (missing values at the mean, 0 after scaling), other columns one-hot encoded by category,
    one 0/1 column per category but the first (the first, unseen and missing categories give
    zeros). Dropping one column per feature keeps the columns linearly independent, so
    that no principal component of the matrix has zero variance by construction.

    Calling it on raw rows laid out like the fitted matrix (an array, or a data frame of the
    same columns) gives the preprocessed rows. It is a plain object, so results holding it
    can be pickled.
    """

    def __init__(self, feature_types):
        self.feature_types = list(feature_types)
        self.scaled_ = [j for j, kind in enumerate(self.feature_types) if kind in (NUMERICAL, DATE)]
        self.encoded_ = [j for j, kind in enumerate(self.feature_types) if kind not in (NUMERICAL, DATE)]

    def _numeric_block(self, X):
        """The standardised columns as floats (dates as days), non-finite values as NaN."""
        if not any(self.feature_types[j] == DATE for j in self.scaled_):
            try:
                # One conversion for the whole block; a column that holds text is read alone.
                block = _float_block(X, self.scaled_)
            except (TypeError, ValueError):
                block = None
            if block is not None:
                block[~np.isfinite(block)] = np.nan
                return block
        block = np.empty((X.shape[0], len(self.scaled_)))
        for position, j in enumerate(self.scaled_):
            column = _column(X, j)
            block[:, position] = _as_days(column) if self.feature_types[j] == DATE else _as_float(column)
        block[~np.isfinite(block)] = np.nan
        return block

    def fit(self, X):
        self._fit(_rows(X))
        return self

    def fit_transform(self, X):
        """Fit on ``X`` and return its preprocessed rows (``self(X)``, converting ``X`` once)."""
        X = _rows(X)
        block = self._fit(X)
        return self._apply(X, block)

    def _fit(self, X):
        self.categories_ = {}
        block = self._numeric_block(X)
        with warnings.catch_warnings():
            # A column without a finite value: mean 0, scale 1.
            warnings.simplefilter("ignore", RuntimeWarning)
            mean, scale = np.nanmean(block, axis=0), np.nanstd(block, axis=0)
        self.mean_ = np.where(np.isfinite(mean), mean, 0.0)
        self.scale_ = np.where(np.isfinite(scale) & (scale > 0), scale, 1.0)
        for j in self.encoded_:
            _, texts = category_text_codes(_column(X, j))
            self.categories_[j] = pd.Index(sorted(set(texts))[1:], dtype=object)
        self.n_features_out_ = len(self.scaled_) + sum(len(c) for c in self.categories_.values())
        return block

    def __call__(self, X):
        X = _rows(X)
        if X.ndim != 2 or X.shape[1] != len(self.feature_types):
            raise ValueError("Expected rows with %d columns, got an array of shape %s."
                             % (len(self.feature_types), X.shape))
        return self._apply(X, self._numeric_block(X))

    def _apply(self, X, block):
        out = np.zeros((X.shape[0], self.n_features_out_))
        if self.scaled_:
            block -= self.mean_
            block /= self.scale_
            block[np.isnan(block)] = 0.0
            out[:, :len(self.scaled_)] = block
        start = len(self.scaled_)
        for j in self.encoded_:
            categories = self.categories_[j]
            codes = _positions_in(categories, _column(X, j))
            known = codes >= 0
            out[np.flatnonzero(known), start + codes[known]] = 1.0
            start += len(categories)
        return out


def preprocess_data(X, feature_types):
    """Preprocess a feature matrix for a distance- or variance-based model.

    Parameters
    ----------
    X : numpy.ndarray or pandas.DataFrame of shape (n_samples, n_features)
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
    transform = FeatureTransform(feature_types)
    return transform.fit_transform(X), transform
