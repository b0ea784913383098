"""Column statistics of a table: one overview record and one record per column, by feature type."""

from __future__ import annotations

import numpy as np
import pandas as pd

from kavrin.data.utils.checks import _frame, _is_category_value, check_duplicate, check_inf, check_nan
from kavrin.data.utils.dates import DateReading, date_reading, extremes, one_order, read_dates
from kavrin.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

_QUANTILES = (0.0, 0.25, 0.5, 0.75, 1.0)
_QUANTILE_KEYS = ("min", "25%", "median", "75%", "max")


class NoValidValue(ValueError):
    """A column holds no valid number to summarise. ``record`` is its statistics record as
    far as it goes: the counts, "unique" 0 and not-a-number statistics."""

    def __init__(self, name, record):
        super().__init__("Feature %r has no valid numeric value to summarise." % (name,))
        self.record = record


def _numeric_summary(values):
    """The statistics of the valid numbers ``values``; not-a-number ones, "unique" 0, for none."""
    values = np.asarray(values, dtype=float)
    if values.size == 0:
        return dict({"unique": 0, "mean": np.nan, "std": np.nan}, **dict.fromkeys(_QUANTILE_KEYS, np.nan))
    mean = values.mean()
    std = np.sqrt(np.mean((values - mean) ** 2))
    quantiles = np.quantile(values, _QUANTILES)
    summary = {"unique": int(np.unique(values).size), "mean": float(mean), "std": float(std)}
    summary.update((key, float(value)) for key, value in zip(_QUANTILE_KEYS, quantiles))
    return summary


def _category_summary(values):
    values = np.asarray(values, dtype=object) if not isinstance(values, np.ndarray) else values
    if values.size == 0:
        return np.array([], dtype=object), np.array([], dtype=int), np.array([], dtype=float)
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    counts = np.bincount(codes, minlength=len(uniques))
    # Sorting the distinct values compares the values themselves, as a sort of the column would:
    # texts beside numbers raise TypeError.
    try:
        order = np.argsort(np.asarray(uniques, dtype=object) if uniques.dtype == object else uniques, kind="stable")
    except (ValueError, OverflowError, NotImplementedError) as error:
        order = _instant_order(uniques, error)
    categories = np.asarray(uniques)[order]
    counts = counts[order]
    return categories, counts, counts / counts.sum()


def _instant_order(uniques, error):
    """The order of distinct date-times as the instants they are, where comparing them failed
    with ``error``: pandas compares a zoned Timestamp past the year 9999 (the year 12000 of a
    column at seconds) with a Python date-time through a Python date-time of itself, which
    holds no such year, and raises. ``error`` is raised again for values that are not all
    date-times of one kind, zoned or not."""
    try:
        dates = DateReading().read(pd.Series(np.asarray(uniques, dtype=object), dtype=object))
    except (TypeError, ValueError, OverflowError):
        raise error from None
    if dates.isna().any():
        raise error
    return np.argsort(pd.DatetimeIndex(dates).asi8, kind="stable")


def analyze_overview(data, feature_types=None):
    """Summarise a whole table.

    Parameters
    ----------
    data : array-like of shape (n_samples, n_features) or pandas.DataFrame
        The table.
    feature_types : list or tuple of str
        The feature type of each column.

    Returns
    -------
    dict
        "samples", "features", the counts of "numerical", "categorical", "mixed" and "date"
        entries of ``feature_types``, "duplicated" (every copy of a repeated row counted),
        "missing cells", "missing cells (%)", "infinite cells" and "infinite cells (%)"; the
        shares are fractions of all cells, not percentages.
    """
    # One typed frame serves the three checks instead of each typing the table again.
    table = _frame(data)
    missing = check_nan(table)
    infinite = check_inf(table)
    duplicated = check_duplicate(table)
    n_rows, n_columns = np.shape(data)[0], np.shape(data)[1]
    n_cells = missing.size
    with np.errstate(invalid="ignore", divide="ignore"):
        missing_share = np.float64(missing.sum()) / n_cells
        infinite_share = np.float64(infinite.sum()) / n_cells
    counts = {kind: 0 for kind in (NUMERICAL, CATEGORICAL, MIXED, DATE)}
    for kind in (NUMERICAL, CATEGORICAL, MIXED, DATE):
        counts[kind] = sum(1 for entry in feature_types if entry == kind)
    return {
        "samples": int(n_rows),
        "features": int(n_columns),
        "numerical": counts[NUMERICAL],
        "categorical": counts[CATEGORICAL],
        "mixed": counts[MIXED],
        "date": counts[DATE],
        "duplicated": int(duplicated.shape[0]),
        "missing cells": int(missing.sum()),
        "missing cells (%)": float(missing_share),
        "infinite cells": int(infinite.sum()),
        "infinite cells (%)": float(infinite_share),
    }


def analyze_numerical(name, data):
    """Summarise a numerical column.

    Parameters
    ----------
    name : str
        The feature's name, echoed in the record.
    data : array-like of shape (n_samples,)
        The column.

    Returns
    -------
    dict
        "type", "name", "missing", "inf", "unique", "mean", "std" (population), "min",
        "25%", "median", "75%" and "max", over the values that are neither missing nor
        infinite.

    Raises
    ------
    NoValidValue
        A ``ValueError``, when the column has no valid value; its ``record`` is the record
        with "unique" 0 and not-a-number statistics.
    """
    column = _frame(np.asarray(data).ravel())
    infinite = check_inf(column).ravel()
    missing = check_nan(column).ravel()
    values = column.iloc[:, 0].to_numpy()[~(infinite | missing)]
    record = {"type": NUMERICAL, "name": name, "missing": int(missing.sum()), "inf": int(infinite.sum())}
    record.update(_numeric_summary(values))
    if values.size == 0:
        raise NoValidValue(name, record)
    return record


def analyze_categorical(name, data):
    """Summarise a categorical column.

    Parameters
    ----------
    name : str
        The feature's name, echoed in the record.
    data : array-like of shape (n_samples,)
        The column.

    Returns
    -------
    dict
        "type", "name", "missing", "unique", "categories" (ascending), "counts" and
        "percentage" (fractions of the present values), then "top1"/"top1-counts" to
        "top3"/"top3-counts" for as many categories as there are, ranked by count; among
        equal counts the category that sorts later ranks first.
    """
    missing = check_nan(data).ravel()
    values = np.asarray(data, dtype=object).ravel()[~missing]
    categories, counts, percentage = _category_summary(values)
    record = {
        "type": CATEGORICAL,
        "name": name,
        "missing": int(missing.sum()),
        "unique": int(categories.size),
        "categories": categories,
        "counts": counts,
        "percentage": percentage,
    }
    ranking = np.argsort(counts, kind="stable")[::-1]
    for rank, position in enumerate(ranking[:3], start=1):
        record["top%d" % rank] = categories[position]
        record["top%d-counts" % rank] = int(counts[position])
    return record


def analyze_mixed(name, data):
    """Summarise a mixed column: its numeric values and its categories.

    Parameters
    ----------
    name : str
        The feature's name, echoed in the record.
    data : numpy.ndarray
        The column, any shape (read as one column).

    Returns
    -------
    dict
        "type", "name", "missing", "inf", then "unique", "mean", "std" and the five
        quantiles over the values that convert to a number (numeric texts included), then
        "categories", "counts" and "percentage" over the other values.

    Raises
    ------
    NoValidValue
        A ``ValueError``, when no valid value converts to a number; its ``record`` is the
        record with "unique" 0 and not-a-number statistics of the numbers.
    """
    frame = pd.DataFrame(data.reshape(-1, 1), columns=[name])
    infinite = check_inf(frame).ravel()
    missing = check_nan(frame).ravel()
    kept = frame.iloc[:, 0].to_numpy(dtype=object)[~(infinite | missing)]
    # One conversion attempt per distinct value rather than per cell.
    codes, uniques = pd.factorize(kept, use_na_sentinel=False)
    # The value test of the typing of mixed columns: date-times and other non-numbers are categories.
    unique_is_category = np.array([_is_category_value(value) for value in uniques], dtype=bool)
    is_category = unique_is_category[codes] if codes.size else np.zeros(0, dtype=bool)
    numeric_uniques = np.array(
        [np.nan if flag else float(value) for value, flag in zip(uniques, unique_is_category)], dtype=float
    )
    numeric_part = numeric_uniques[codes[~is_category]] if codes.size else np.zeros(0)
    record = {"type": MIXED, "name": name, "missing": int(missing.sum()), "inf": int(infinite.sum())}
    record.update(_numeric_summary(numeric_part))
    categories, counts, percentage = _category_summary(kept[is_category])
    record.update(categories=categories, counts=counts, percentage=percentage)
    if numeric_part.size == 0:
        raise NoValidValue(name, record)
    return record


def analyze_date(name, data, reading=None):
    """Summarise a date column.

    Parameters
    ----------
    name : str
        The feature's name, echoed in the record.
    data : array-like, pandas.DataFrame or sequence
        The column; arrays and frames are flattened in row order.
    reading : kavrin.data.utils.dates.DateReading, default=None
        How the feature's texts read as dates, decided from every value it holds; None
        decides it from ``data``.

    Returns
    -------
    dict
        "type", "name", "missing" (missing or unreadable values), "unique", "min", "max"
        and "range_days" (whole days from "min" to "max"); the last three are ``None`` when
        no value reads as a date.

    Raises
    ------
    kavrin.data.utils.dates.UnreadableDates
        When the feature's texts are written both day first and month first, naming it.
    """
    if not isinstance(data, pd.Series):
        values = np.asarray(data).ravel()
        # Objects stay objects: pandas infers date-times from them, and reads a zoned Timestamp
        # past the calendar (the year 12000 of a datetime64 column at seconds) 2**64 ns off.
        data = pd.Series(values, name=name, dtype=object if values.dtype == object else None)
    dates = read_dates(data, one_order(reading if reading is not None else date_reading(data), name))
    missing = dates.isna()
    valid = dates[~missing]
    record = {"type": DATE, "name": name, "missing": int(missing.sum())}
    if valid.empty:
        record.update(unique=0, min=None, max=None, range_days=None)
        return record
    earliest, latest, days = extremes(valid)
    record.update(unique=int(valid.nunique()), min=earliest, max=latest, range_days=days)
    return record
