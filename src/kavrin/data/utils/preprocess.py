"""Row cleaning and feature-matrix preprocessing shared by the exploration and outlier analyses."""

from __future__ import annotations

import numpy as np
import pandas as pd

from kavrin import _native
from kavrin.data.utils.checks import _is_category_value
from kavrin.data.utils.dates import date_reading, day_numbers, model_reading
from kavrin.utils.constants import DATE, MIXED, NUMERICAL
from kavrin.utils.parallel import resolve_n_jobs


def holds_na(column):
    """Whether a column (a series or a pandas array) is of a nullable type and misses a value:
    its missing cells are pd.NA, which refuses comparisons and the float conversion. The
    missing cells of date-times (NaT) are left to the date-time rules."""
    return not isinstance(column.dtype, np.dtype) and column.dtype.kind not in "mM" and bool(column.isna().any())


def na_as_nan(column):
    """The values of a nullable column (see :func:`holds_na`) as objects with NaN at its missing
    cells, as a float column has them: an Int64 column gives its integers, a boolean one True
    and False, beside NaN (so a category 1 reads as "1", not "1.0")."""
    return column.to_numpy(dtype=object, na_value=np.nan)


def nullable_as_nan(frame):
    """``frame`` with every column that :func:`holds_na` as :func:`na_as_nan` gives it; a
    frame without such a column is returned as it is, not copied."""
    converted = {name: na_as_nan(column) for name, column in frame.items() if holds_na(column)}
    if not converted:
        return frame
    frame = frame.copy(deep=False)
    for name, values in converted.items():
        frame[name] = values
    return frame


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
    numbers = pd.to_numeric(pd.Series(column, dtype=object), errors="coerce")
    return numbers.to_numpy(dtype=float, na_value=np.nan)


def _as_days(column, reading=None):
    array = np.asarray(column)
    # Objects stay objects: pandas infers date-times from them, and reads a zoned Timestamp past
    # the calendar (the year 12000 of a datetime64 column at seconds) inside the nanosecond range.
    values = pd.Series(array, dtype=object) if array.dtype == object else pd.Series(array)
    return day_numbers(model_reading(reading if reading is not None else date_reading(values)).read(values))


def category_text_codes(column):
    """Codes of a column's values and the text of each distinct value (missing: code -1).

    Values are hashed once and only the distinct ones are turned into text, so categories
    are matched by their text (1 and "1" agree) at the cost of one pass over the column.
    """
    codes, uniques = pd.factorize(np.asarray(column).ravel(), use_na_sentinel=True)
    return codes, np.array([str(value) for value in uniques], dtype=object)


def _sorted_categories(uniques, texts):
    """The texts of distinct values in the values' sorted order (numbers as numbers), or in
    the texts' order where the values do not compare (numbers beside texts); a text that two
    values share (1 and "1") is kept once."""
    try:
        order = np.argsort(uniques, kind="stable")
    except TypeError:
        order = np.argsort(texts.astype(str), kind="stable")
    return pd.Index(list(dict.fromkeys(texts[order])), dtype=object)


def _positions_in(categories, column=None, coded=None):
    """Position in ``categories`` (an index of texts) of each value's text, -1 when absent;
    ``coded`` is the column's ``category_text_codes`` when they are at hand."""
    codes, texts = category_text_codes(column) if coded is None else coded
    if not texts.size:
        return np.full(codes.shape, -1)
    return np.where(codes >= 0, categories.get_indexer(texts)[codes], -1)


def _rows(X):
    """Rows to encode: a data frame as it is (its columns keep their types), else an array."""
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


CATEGORICAL_ENCODINGS = ("onehot", "ordinal")


class AnalysisEncoder:
    """The encoder of the numeric matrices that analyses fit: the outlier detectors and the
    principal-component and UMAP views.

    Columns, by feature type:

    - "numerical" and "date" (as days): standardised by the mean and the population standard
      deviation of their finite values (a constant column by 1); a missing or infinite value
      is put at the mean, 0.
    - "categorical": its categories, the sorted distinct values (numbers sorted as numbers),
      matched by their text (1 and "1" agree), encoded as 0/1 columns, one per category
      (``drop_first``: all but the first), or as one column of ordinal codes 0, 1, ...
      (``categorical_encoding="ordinal"``). A missing or unseen value has no category: no 1
      in its columns (ordinal code -1), so it differs from every seen category.
    - "mixed": split in two. Its numeric part (the values that read as numbers, numeric
      texts included) is standardised as a numerical column, the other values being at the
      mean; its text part (the values that do not) is encoded as a categorical column whose
      categories are those texts, a number having none. The columns grow with the texts, not
      with the distinct numbers.

    The encoded columns come first, feature by feature in column order, then the
    standardised ones in column order. Calling the fitted encoder on raw rows laid out like
    the fitted ones (an array, or a data frame of the same columns) gives their matrix; it
    is a plain object, so results holding it can be pickled.

    Parameters
    ----------
    feature_types : list of str
        The type of each column.
    categorical_encoding : {"onehot", "ordinal"}, default="onehot"
        How categories are encoded.
    drop_first : bool, default=False
        Leave out the first category's column (one-hot only).
    date_readings : dict, default=None
        Column position to the :class:`~kavrin.data.utils.dates.DateReading` of a date
        column, decided from every value its feature holds
        (:func:`~kavrin.data.utils.dates.feature_reading`), so that a partition reads its
        texts as the whole feature does; a date column left out reads as the fitted rows
        decide.
    """

    def __init__(self, feature_types, categorical_encoding="onehot", drop_first=False, date_readings=None):
        if categorical_encoding not in CATEGORICAL_ENCODINGS:
            raise ValueError("Unknown categorical_encoding %r; the encodings are %s."
                             % (categorical_encoding, ", ".join(CATEGORICAL_ENCODINGS)))
        self.feature_types = list(feature_types)
        self.categorical_encoding = categorical_encoding
        self.drop_first = drop_first
        self.date_readings = dict(date_readings or {})
        self.scaled_ = [j for j, kind in enumerate(self.feature_types) if kind in (NUMERICAL, DATE, MIXED)]
        self.encoded_ = [j for j, kind in enumerate(self.feature_types) if kind not in (NUMERICAL, DATE)]

    def _numeric_columns(self, X, fitting=False):
        """The columns to standardise as contiguous float arrays (dates as days); text that is
        no number is NaN. A data frame's float columns are read where they lie. The texts of
        a date column read as its given reading, else as those of the fitted rows decided
        (day or month first), so that a few rows encode as the rows they are compared with."""
        columns = []
        if fitting:
            self.date_readings_ = {}
        readings = getattr(self, "date_readings_", {})
        for j in self.scaled_:
            if self.feature_types[j] == DATE:
                if fitting:
                    # An encoder pickled before it took readings has none given.
                    given = getattr(self, "date_readings", {}).get(j)
                    readings[j] = given if given is not None else date_reading(_column(X, j))
                columns.append(np.ascontiguousarray(_as_days(_column(X, j), readings.get(j))))
                continue
            try:
                columns.append(_float_column(X, j))
            except (TypeError, ValueError):
                # Text among the values: numbers and numeric texts are read, the rest is NaN.
                columns.append(np.ascontiguousarray(_as_float(_column(X, j))))
        return columns

    def _width(self, j):
        if self.categorical_encoding == "ordinal":
            return 1
        return len(self.categories_[j]) - (1 if self.drop_first and len(self.categories_[j]) else 0)

    def fit(self, X):
        """Fit the column means, scales and categories on the raw rows ``X``."""
        self._fit(_rows(X))
        return self

    def fit_transform(self, X):
        """Fit on ``X`` and return its matrix (``self(X)``, reading ``X`` once)."""
        return self.fit_encode(X)[0]

    def fit_encode(self, X):
        """Fit on ``X`` and return its matrix and the rows holding an infinite value."""
        X = _rows(X)
        return self._apply(X, *self._fit(X))

    def _fit(self, X):
        """Fit; return the numeric columns and each encoded column's category positions."""
        columns = self._numeric_columns(X, fitting=True)
        # Over the finite values; a column without one gets mean 0, and a constant one scale 1.
        mean, scale, _ = (_native.column_moments(columns, resolve_n_jobs()) if columns
                          else (np.zeros(0), np.zeros(0), None))
        self.mean_ = mean
        self.scale_ = np.where(scale > 0, scale, 1.0)
        self.categories_, positions = {}, {}
        for j in self.encoded_:
            codes, uniques = pd.factorize(np.asarray(_column(X, j)).ravel(), use_na_sentinel=True)
            texts = np.array([str(value) for value in uniques], dtype=object)
            kept = np.arange(len(uniques))
            if self.feature_types[j] == MIXED:
                # The text part: the values that do not read as numbers. Only those that the
                # vectorised reading refuses are tried one by one.
                refused = np.flatnonzero(np.isnan(_as_float(np.asarray(uniques, dtype=object))))
                kept = np.array([k for k in refused if _is_category_value(uniques[k])], dtype=int)
            self.categories_[j] = _sorted_categories(np.asarray(uniques, dtype=object)[kept], texts[kept])
            positions[j] = _positions_in(self.categories_[j], coded=(codes, texts))
        self.n_features_out_ = len(self.scaled_) + sum(self._width(j) for j in self.encoded_)
        return columns, positions

    def __call__(self, X):
        return self.encode(X)[0]

    def encode(self, X):
        """The matrix of the raw rows ``X`` and the rows holding an infinite value.

        Returns
        -------
        matrix : numpy.ndarray of shape (n_rows, n_features_out_)
        infinite : numpy.ndarray of bool, shape (n_rows,)
            True where a numerical, date or mixed value of the row is infinite; such a value
            is at the mean in the matrix.
        """
        X = _rows(X)
        if X.ndim != 2 or X.shape[1] != len(self.feature_types):
            raise ValueError("Expected rows with %d columns, got an array of shape %s."
                             % (len(self.feature_types), X.shape))
        positions = {j: _positions_in(self.categories_[j], _column(X, j)) for j in self.encoded_}
        return self._apply(X, self._numeric_columns(X), positions)

    def _apply(self, X, columns, positions):
        out = np.zeros((X.shape[0], self.n_features_out_))
        infinite = np.zeros(X.shape[0], dtype=np.uint8)
        n_threads = resolve_n_jobs()
        start = 0
        for j in self.encoded_:
            width = self._width(j)
            codes = np.asarray(positions[j], dtype=np.int64)
            if self.categorical_encoding == "ordinal":
                out[:, start] = codes
            else:
                if self.drop_first:
                    codes = codes - 1  # the first category (0) and no category (-1) write nothing
                _native.set_ones_into(np.ascontiguousarray(codes), out, start, width, n_threads)
            start += width
        if columns:
            _native.standardize_into(columns, self.mean_, self.scale_, out, n_threads, start, infinite)
        return out, infinite.view(bool)

    def get_feature_names_out(self, feature_names):
        """The names of the matrix's columns, given the names of the fitted ones: a one-hot
        column is "<feature>_<category>"; an ordinal or standardised column has the feature's
        name."""
        names = []
        for j in self.encoded_:
            if self.categorical_encoding == "ordinal":
                names.append(str(feature_names[j]))
                continue
            categories = list(self.categories_[j])[1 if self.drop_first else 0:]
            names.extend("%s_%s" % (feature_names[j], category) for category in categories)
        return names + [str(feature_names[j]) for j in self.scaled_]


def preprocess_data(X, feature_types):
    """Preprocess a feature matrix for a distance- or variance-based model.

    Parameters
    ----------
    X : numpy.ndarray or pandas.DataFrame of shape (n_samples, n_features)
        Raw feature rows.
    feature_types : list of str
        The type of each column (see :class:`AnalysisEncoder`): numerical and date columns
        are standardised, categorical columns one-hot encoded with a column per category,
        mixed columns split into a standardised numeric part and one-hot encoded texts.

    Returns
    -------
    scaled_X : numpy.ndarray of shape (n_samples, n_features_out)
        The preprocessed rows, in the order of ``X``.
    transform : AnalysisEncoder
        Maps raw rows laid out like ``X`` to preprocessed rows; ``transform(X)`` equals
        ``scaled_X``.
    """
    transform = AnalysisEncoder(feature_types)
    return transform.fit_transform(X), transform
