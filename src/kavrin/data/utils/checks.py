"""Cell and column checks behind column typing and the column statistics."""

from __future__ import annotations

import numbers

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype, is_datetime64_any_dtype, is_numeric_dtype

from kavrin.data.utils.dates import date_reading, read_dates
from kavrin.utils.argcheck import check_exact
from kavrin.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

# Parsing a column's distinct values is enough for every rule below; parsing a short prefix
# of them first lets a plain text column fail the date test without parsing all of them.
_DATE_PROBE = 32


_NUMBER_KINDS = {"floating", "integer", "mixed-integer-float", "empty"}

# Integers below this magnitude are float64 values exactly; from it on, neighbours merge
# (2**53 + 1 rounds to 2**53).
_EXACT_INTEGER_LIMIT = 2.0 ** 53

# Scalar types that hold more precision than float64 has (none where long double is double).
_WIDE_FLOATS = {np.longdouble} if np.finfo(np.longdouble).nmant > np.finfo(np.float64).nmant else set()


def _exact_floats(values, kind):
    """The numbers of an object column as float64, or None unless every one converts exactly."""
    try:
        converted = values.astype(float)
    except (TypeError, ValueError, OverflowError):
        # pandas' NA and NaT markers, and integers beyond the float range
        return None
    if kind != "floating":
        finite = converted[np.isfinite(converted)]
        if finite.size and np.abs(finite).max() >= _EXACT_INTEGER_LIMIT:
            return None
    if kind != "integer" and _WIDE_FLOATS and not _WIDE_FLOATS.isdisjoint(map(type, values)):
        return None
    return converted


def _frame(data):
    # A 2-D object array (a table with text columns) arrives with every column as objects;
    # columns that hold only numbers are tested and hashed far faster as floats. A column
    # converts only when every number is exactly a float64, so the outcome is pandas' own
    # (texts are left alone, so the text "inf" never turns infinite).
    frame = pd.DataFrame(data)
    if not (frame.dtypes == object).any():
        return frame
    converted = {}
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if column.dtype != object:
            continue
        values = column.to_numpy()
        kind = infer_dtype(values, skipna=True)
        if kind in _NUMBER_KINDS:
            floats = _exact_floats(values, kind)
            if floats is not None:
                converted[position] = floats
    if not converted:
        return frame
    frame = frame.copy()
    for position, values in converted.items():
        frame.isetitem(position, values)
    return frame


def check_nan(data):
    """Flag the missing cells of a table.

    Parameters
    ----------
    data : array-like or pandas.DataFrame
        Anything :class:`pandas.DataFrame` accepts; a one-dimensional input is one column.

    Returns
    -------
    numpy.ndarray
        Boolean array of shape (rows, columns), true where the cell is ``None``, NaN or a
        missing date-time. Infinities and empty texts are not missing.
    """
    return _frame(data).isna().values


def check_inf(data):
    """Flag the cells equal to positive or negative infinity.

    Parameters
    ----------
    data : array-like or pandas.DataFrame
        Anything :class:`pandas.DataFrame` accepts; a one-dimensional input is one column.

    Returns
    -------
    numpy.ndarray
        Boolean array of shape (rows, columns). Texts, the word "inf" included, are never
        infinite; NaN is not infinite.
    """
    frame = _frame(data)
    mask = np.zeros(frame.shape, dtype=bool)
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if is_numeric_dtype(column.dtype) and not isinstance(column.dtype, pd.CategoricalDtype):
            values = column.to_numpy(dtype=float, na_value=np.nan)
            mask[:, position] = np.isinf(values)
        else:
            mask[:, position] = column.isin([np.inf, -np.inf]).to_numpy(dtype=bool)
    return mask


def check_duplicate(data):
    """Return every row that has an identical row elsewhere in the table.

    Parameters
    ----------
    data : array-like or pandas.DataFrame
        Anything :class:`pandas.DataFrame` accepts.

    Returns
    -------
    pandas.DataFrame
        All copies of each repeated row (the first occurrence too), in row order and with
        their own row labels; missing values in the same places count as equal. Empty, with
        the same columns, when no row repeats.
    """
    frame = pd.DataFrame(data)
    typed_frame = _frame(frame)
    # Rows equal in every column are equal in the non-object ones: hashing those (fast) leaves
    # a few candidate rows for the exact comparison.
    plain = [position for position, dtype in enumerate(typed_frame.dtypes) if dtype != object]
    candidates = np.ones(frame.shape[0], dtype=bool)
    if plain and frame.shape[0]:
        block = typed_frame.iloc[:, plain].copy()
        for position in range(block.shape[1]):
            if block.dtypes.iloc[position].kind == "f":
                block.isetitem(position, block.iloc[:, position].to_numpy() + 0.0)  # -0.0 equals 0.0
        hashes = pd.util.hash_pandas_object(block, index=False)
        candidates = hashes.duplicated(keep=False).to_numpy()
    repeated = np.zeros(frame.shape[0], dtype=bool)
    if candidates.any():
        repeated[np.flatnonzero(candidates)] = typed_frame.loc[candidates].duplicated(keep=False).to_numpy()
    return frame.loc[repeated]


def is_numeric(value):
    """Tell whether ``float(value)`` succeeds.

    Parameters
    ----------
    value : object
        One value: a number, a boolean or a text.

    Returns
    -------
    bool
        ``True`` for numbers and for texts that spell a number (blanks, exponents, nan and inf
        included), ``False`` for texts that do not.

    Raises
    ------
    TypeError
        For a value that cannot be converted at all, such as ``None`` or a list.
    """
    try:
        float(value)
    except ValueError:
        return False
    return True


def _as_plain(series):
    # Text held as pandas "string" or "category" is typed like object-dtype text, since the
    # rules below test for the object dtype; a category of numbers is typed as those numbers.
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype) and is_numeric_dtype(dtype.categories.dtype):
        return series.astype(float if series.isna().any() else dtype.categories.dtype)
    if isinstance(dtype, (pd.CategoricalDtype, pd.StringDtype)):
        return series.astype(object).where(series.notna(), None)
    return series


# Kinds of values (pandas' infer_dtype) that hold no number.
_NUMBERLESS_KINDS = {"string", "bytes", "datetime", "datetime64", "date", "timedelta", "timedelta64", "time", "period",
                     "interval", "empty"}


def _holds_numbers(values):
    """Whether an object array holds a number (a boolean included) among its values."""
    if infer_dtype(values, skipna=True) in _NUMBERLESS_KINDS:
        return False
    return any(isinstance(value, (numbers.Number, np.number, np.bool_)) for value in values)


def is_date_column(series):
    """Tell whether a column holds dates.

    Parameters
    ----------
    series : pandas.Series
        The column.

    Returns
    -------
    bool
        True for a datetime64 column; false for a numeric column and for a column holding a
        number (or a boolean) among its objects; otherwise whether every value reads as a
        date as the analyses read the column (:mod:`kavrin.data.utils.dates`: the texts' day
        and month in one order), within pandas' nanosecond range of date-times (1677 to
        2262), which the analyses that cut dates into bins count in; so a column with a
        missing cell is never a date column and an empty text column is one.
    """
    if is_datetime64_any_dtype(series.dtype):
        return True
    series = _as_plain(series)
    if is_numeric_dtype(series.dtype):
        return False
    if series.isna().any():
        return False
    uniques = pd.unique(series.to_numpy())
    if _holds_numbers(uniques):
        # pandas reads a number as nanoseconds since 1970: a column of numbers held as objects
        # would pass for dates.
        return False
    # A prefix read as it would read on its own fails a plain text column early; the whole
    # column is then read as every analysis reads it (see kavrin.data.utils.dates).
    probe = read_dates(uniques[:_DATE_PROBE])
    if not probe.notna().all() or probe.dt.unit != "ns":
        return False
    if len(uniques) <= _DATE_PROBE:
        return True
    reading = date_reading(uniques)
    if reading.conflict is not None:
        return False
    dates = reading.read(uniques)
    return bool(dates.notna().all()) and dates.dt.unit == "ns"


def _numeric_profile(series):
    """Return (cells that are missing or do not convert to a number, distinct non-missing values)."""
    if is_numeric_dtype(series.dtype):
        return int(series.isna().sum()), int(series.nunique())
    codes, uniques = pd.factorize(series.to_numpy(), use_na_sentinel=True)
    converted = pd.to_numeric(pd.Series(uniques, dtype=object), errors="coerce").to_numpy()
    failing = pd.isna(converted)
    missing = int((codes < 0).sum())
    if failing.any():
        missing += int(np.bincount(codes[codes >= 0], minlength=len(uniques))[failing].sum())
    return missing, len(uniques)


def _column_type(series, n_rows, max_categories):
    if is_date_column(series):
        return DATE
    series = _as_plain(series)
    failing, n_unique = _numeric_profile(series)
    if failing == 0:
        return CATEGORICAL if n_unique <= max_categories else NUMERICAL
    if series.dtype == object:
        return MIXED if 0 < failing < n_rows else CATEGORICAL
    return NUMERICAL


def _is_category_value(value):
    # A value the float conversion rejects outright (a date-time, say) is no number either; an
    # integer too large for a float is one.
    try:
        return not is_numeric(value)
    except TypeError:
        return True
    except OverflowError:
        return False


def non_numeric_values(values):
    """The distinct values of a column that are no numbers (texts that spell none, date-times),
    in order of first appearance; missing values are left out.

    Parameters
    ----------
    values : pandas.Series or array-like
        The column.

    Returns
    -------
    list
    """
    series = values if isinstance(values, pd.Series) else pd.Series(np.asarray(values, dtype=object).ravel())
    uniques = pd.unique(_as_plain(series).dropna().to_numpy())
    return [value for value in uniques.tolist() if _is_category_value(value)]


def check_type(df, max_categories=5):
    """Give every column of a data frame a feature type.

    A column is "date" when :func:`is_date_column` says so. Otherwise, when every cell
    converts to a number, it is "categorical" with at most ``max_categories`` distinct values
    and "numerical" with more. Otherwise a text column is "mixed" when some but not all cells
    convert and "categorical" when none does; any other column is "numerical". Text held as
    pandas "string" or "category" counts as text. The non-numeric values of a mixed column are
    its values that the float conversion refuses, texts that spell no number and values such as
    date-times alike.

    Parameters
    ----------
    df : pandas.DataFrame
        The table.
    max_categories : int, default=5
        The largest number of distinct values of an all-numeric categorical column.

    Returns
    -------
    ordered_column_types : list of str
        One feature type per column, in column order.
    mixed_values_columns : dict
        For each mixed column holding non-numeric values, the list of its distinct
        non-numeric values in order of first appearance.

    Raises
    ------
    ValueError
        Naming a column that holds an integer too large for a float (such as 10**400).
    """
    check_exact("max_categories", max_categories, int)
    labels = list(df.columns)
    n_rows = df.shape[0]
    types = {}
    for position, label in enumerate(labels):
        try:
            types[position] = _column_type(df.iloc[:, position], n_rows, max_categories)
        except OverflowError:
            raise ValueError("Column %r holds an integer too large for a float (beyond about 1.8e308); the analyses "
                             "read numbers as floats: replace or drop that value first." % (label,)) from None
    ordered_column_types = [types[position] for position in range(len(labels))]
    mixed_values_columns = {}
    for position, label in enumerate(labels):
        if ordered_column_types[position] == MIXED:
            values = non_numeric_values(df.iloc[:, position])
            if values:
                mixed_values_columns[label] = values
    return ordered_column_types, mixed_values_columns
