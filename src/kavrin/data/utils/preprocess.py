"""Row cleaning and feature-matrix preprocessing shared by the exploration and outlier analyses."""

from __future__ import annotations

import numpy as np
import pandas as pd

from kavrin import _native
from kavrin.utils.constants import DATE, NUMERICAL
from kavrin.utils.parallel import resolve_n_jobs


def _bad_cells(column):
    """True where a cell is missing (None, NaN, NaT) or infinite; text is never bad."""
    if column.dtype.kind in "fc":
        return ~np.isfinite(column)
    if column.dtype.kind in "mM":
        return np.isnat(column)
    if column.dtype.kind in "biuUS":
        return np.zeros(column.shape[0], dtype=bool)
    missing = pd.isna(column)
    present = column[~missing]  # pd.NA compares to pd.NA, which is neither true nor false
    with np.errstate(invalid="ignore"):
        infinite = np.asarray((present == np.inf) | (present == -np.inf), dtype=bool)
    missing[~missing] = infinite
    return missing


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


def _positions_in(categories, column=None, coded=None):
    """Position in ``categories`` (an index of texts) of each value's text, -1 when absent;
    ``coded`` is the column's ``category_text_codes`` when they are at hand."""
    codes, texts = category_text_codes(column) if coded is None else coded
    if not texts.size:
        return np.full(codes.shape, -1)
    return np.where(codes >= 0, categories.get_indexer(texts)[codes], -1)


def _rows(X):
    """Rows to preprocess: a data frame as it is (its columns keep their types), else an array."""
    return X if isinstance(X, pd.DataFrame) else np.asarray(X)


def _column(X, j):
    return X.iloc[:, j].to_numpy() if isinstance(X, pd.DataFrame) else X[:, j]


def _float_column(X, j):
    """Column ``j`` as a contiguous float array, converted as in ``to_numpy(dtype=float)`` of
    a table holding it (missing: NaN): a view of a data frame's own float column."""
    if isinstance(X, pd.DataFrame):
        column = X.iloc[:, j]
        if isinstance(column.dtype, np.dtype) and column.dtype.kind in "fiub":
            return np.ascontiguousarray(column.to_numpy(dtype=float))
        return np.ascontiguousarray(X.iloc[:, [j]].to_numpy(dtype=float, na_value=np.nan)[:, 0])
    return np.ascontiguousarray(X[:, j], dtype=float)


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

    def _numeric_columns(self, X):
        """The columns to standardise as contiguous float arrays (dates as days); text that is
        no number is NaN. A data frame's float columns are read where they lie."""
        if not any(self.feature_types[j] == DATE for j in self.scaled_):
            try:
                return [_float_column(X, j) for j in self.scaled_]
            except (TypeError, ValueError):
                pass  # a column holds text: every column is read by the lenient conversion
        return [np.ascontiguousarray(_as_days(_column(X, j)) if self.feature_types[j] == DATE
                                     else _as_float(_column(X, j))) for j in self.scaled_]

    def fit(self, X):
        """Fit the column means, scales and categories on the raw rows ``X``."""
        self._fit(_rows(X))
        return self

    def fit_transform(self, X):
        """Fit on ``X`` and return its preprocessed rows (``self(X)``, reading ``X`` once)."""
        X = _rows(X)
        return self._apply(X, *self._fit(X))

    def _fit(self, X):
        """Fit; return the numeric columns and each encoded column's category positions."""
        self.categories_ = {}
        columns = self._numeric_columns(X)
        # Over the finite values; a column without one gets mean 0, and a constant one scale 1.
        mean, scale, _ = (_native.column_moments(columns, resolve_n_jobs()) if columns
                          else (np.zeros(0), np.zeros(0), None))
        self.mean_ = mean
        self.scale_ = np.where(scale > 0, scale, 1.0)
        positions = {}
        for j in self.encoded_:
            codes, texts = category_text_codes(_column(X, j))
            categories = pd.Index(sorted(set(texts))[1:], dtype=object)
            self.categories_[j] = categories
            positions[j] = _positions_in(categories, coded=(codes, texts))
        self.n_features_out_ = len(self.scaled_) + sum(len(c) for c in self.categories_.values())
        return columns, positions

    def __call__(self, X):
        X = _rows(X)
        if X.ndim != 2 or X.shape[1] != len(self.feature_types):
            raise ValueError("Expected rows with %d columns, got an array of shape %s."
                             % (len(self.feature_types), X.shape))
        positions = {j: _positions_in(self.categories_[j], _column(X, j)) for j in self.encoded_}
        return self._apply(X, self._numeric_columns(X), positions)

    def _apply(self, X, columns, positions):
        out = np.zeros((X.shape[0], self.n_features_out_))
        n_threads = resolve_n_jobs()
        if columns:
            _native.standardize_into(columns, self.mean_, self.scale_, out, n_threads)
        start = len(self.scaled_)
        for j in self.encoded_:
            width = len(self.categories_[j])
            _native.set_ones_into(np.ascontiguousarray(positions[j], dtype=np.int64), out, start, width, n_threads)
            start += width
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
