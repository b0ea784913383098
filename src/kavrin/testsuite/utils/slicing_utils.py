"""Bin dictionaries for slicing and binning, and the per-row segment codes they define."""

from __future__ import annotations

import numbers

import numpy as np
import pandas as pd
from xgboost import XGBRegressor

from kavrin.data.utils.dates import UnreadableDates, nanosecond_dates, read_dates
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from kavrin.utils.parallel import limit_threads

SLICING_METHODS = ("uniform", "quantile", "auto-xgb1", "precompute")

# Segment codes fit in 16 bits for every realistic grid; numpy's stable sort of 16-bit
# integers is a radix sort, linear in the rows.
_RADIX_LIMIT = np.iinfo(np.int16).max

# What to_datetime_ns gives for a missing date.
NAT_NS = np.iinfo(np.int64).min


# -- per-row codes ------------------------------------------------------------------------------


def to_datetime_ns(values, reading=None, name=None):
    """Date-times of ``values`` (text, date-times, NaT) as 64-bit nanosecond time stamps.

    Text is read with ``reading``, the feature's :class:`~kavrin.data.utils.dates.DateReading`
    (None: the one the values' own texts decide); a missing value becomes the smallest 64-bit
    integer. A value that reads as no date, texts written in both orders of day and month, and
    a date beyond the nanosecond range raise
    :class:`~kavrin.data.utils.dates.UnreadableDates`, naming the feature ``name``.
    """
    return zoned_datetime_ns(values, reading, name)[0]


def zoned_datetime_ns(values, reading=None, name=None):
    """:func:`to_datetime_ns`, and the time zone of zoned dates (None for naive ones): the
    time stamps are their instants, which the zone turns back into the days they name."""
    dates = pd.DatetimeIndex(nanosecond_dates(np.asarray(values), reading, name))
    return dates.as_unit("ns").asi8, dates.tz


def sliced_type(kind, column):
    """The type ``column`` of the feature type ``kind`` is cut as: a date feature holding
    floating-point numbers (the codes an ordinal encoding of its dates gives; the encoding keeps
    the type) is cut as the numbers it holds, which read as dates would all be instants of
    1 January 1970. Integers stay dates: numpy turns nanosecond date-times into them."""
    if kind == DATE and pd.api.types.infer_dtype(np.asarray(column), skipna=True) in (
            "floating", "mixed-integer-float", "decimal"):
        return NUMERICAL
    return kind


def edges_ns(edges):
    """Date edges as 64-bit nanosecond time stamps."""
    return np.asarray(edges).astype("datetime64[ns]").view(np.int64)


def bin_codes(column, edges, is_date=False, reading=None, name=None):
    """Bin number of every value of ``column`` under the edges e0 <= e1 <= ... <= ek.

    Bins are closed on the left and only the inner edges are searched, so values below e1
    (below e0 too) fall in bin 0 and values at or above e(k-1) (above ek too) in the last
    bin. A missing number or date has no place among the edges: it gets -1, the code of no
    segment, as an unlisted category does. Dates are compared as nanosecond time stamps, read
    with the feature's ``reading`` (see :func:`to_datetime_ns`).
    """
    values, missing, _ = segment_values(column, is_date, reading, name)
    return value_codes(values, missing, edges, is_date)


def segment_values(column, is_date=False, reading=None, name=None):
    """The values of ``column`` as bins compare them: floats, or for dates nanosecond time
    stamps read with the feature's ``reading`` (see :func:`zoned_datetime_ns`); which of them
    are missing; and the time zone of the dates (None for naive dates and numbers)."""
    if is_date:
        values, zone = zoned_datetime_ns(column, reading, name)
        return values, values == NAT_NS, zone
    values = np.asarray(column, dtype=float)
    return values, np.isnan(values), None


def value_codes(values, missing, edges, is_date=False):
    """:func:`bin_codes` of values that :func:`segment_values` gave."""
    inner = (edges_ns(edges) if is_date else np.asarray(edges, dtype=float))[1:-1]
    return present_codes(values, inner, missing)


def present_codes(values, inner, missing):
    """Bin numbers of ``values`` among the ascending ``inner`` edges (closed on the left),
    and -1 where ``missing``: NumPy would sort NaN above every edge and a missing date's
    smallest integer below them."""
    codes = np.digitize(values, bins=inner, right=False)
    codes[missing] = -1
    return codes


def _is_missing(value):
    try:
        return bool(value != value)
    except (TypeError, ValueError):
        return False


def _is_real(value):
    return isinstance(value, numbers.Real) and not isinstance(value, (str, bytes))


def category_codes(column, categories, keep="first"):
    """Position in ``categories`` of the category that each value of ``column`` equals, else -1.

    Values and categories are matched in bulk by equality, as Python compares them: numbers
    by value across integers, booleans and floats, text never equal to a number. A missing
    category (NaN, NaT) matches nothing, nor does a missing value. A category listed more
    than once maps to its first (``keep="first"``) or last (``keep="last"``) position.
    """
    positions = {}
    for position, value in enumerate(categories):
        if _is_missing(value):
            continue
        if keep == "first":
            positions.setdefault(value, position)
        else:
            positions[value] = position
    # A list is taken as the values it holds: numpy would turn a mix of text and numbers into text.
    if isinstance(column, (np.ndarray, pd.Series, pd.Index)):
        values = np.asarray(column)
    else:
        values = np.asarray(column, dtype=object)
    codes = np.full(values.shape[0], -1, dtype=np.int64)
    if not positions:
        return codes
    keys = list(positions)
    targets = np.fromiter(positions.values(), dtype=np.int64, count=len(keys))
    found = None
    if values.dtype.kind in "biuf":
        # A numeric column can only equal the numeric categories.
        numeric = [(key, target) for key, target in zip(keys, targets) if _is_real(key)]
        if not numeric:
            return codes
        index = pd.Index(np.array([float(key) for key, _ in numeric]))
        if index.is_unique:
            found = index.get_indexer(values.astype(float))
            targets = np.array([target for _, target in numeric], dtype=np.int64)
    if found is None:
        objects = values.astype(object)
        found = pd.Index(keys, dtype=object).get_indexer(objects)
        if any(key is None for key in keys):
            # The table of the index counts None and NaN as one missing value; NaN must not match.
            found[objects != objects] = -1
    matched = found >= 0
    codes[matched] = targets[found[matched]]
    return codes


def segment_rows(codes, n_segments):
    """Row positions of every segment 0 .. n_segments - 1, from one code per row.

    Rows are grouped with one stable sort of the codes, so each segment's positions come out
    ascending and no per-segment mask is made; a code of -1 (no segment) is left out.

    Returns
    -------
    list of numpy.ndarray
        One array of positions per segment (views into one array of all positions).
    numpy.ndarray
        The number of rows of each segment.
    """
    codes = np.asarray(codes)
    sortable = codes.astype(np.int16 if n_segments < _RADIX_LIMIT else np.int64, copy=False)
    order = np.argsort(sortable, kind="stable")
    counts_all = np.bincount(codes + 1, minlength=n_segments + 1)
    counts = counts_all[1:]
    bounds = np.concatenate([[0], np.cumsum(counts)]) + counts_all[0]
    return [order[bounds[i]:bounds[i + 1]] for i in range(n_segments)], counts


# -- bin dictionaries ---------------------------------------------------------------------------


def _categories_and_counts(column):
    """The distinct non-missing values of a column (sorted when they compare, else in order of
    first appearance) and the number of rows of each, from one hash pass."""
    codes, uniques = pd.factorize(column)
    uniques = uniques.tolist()
    try:
        order = sorted(range(len(uniques)), key=uniques.__getitem__)
    except TypeError:
        order = list(range(len(uniques)))
    per_unique = np.bincount(codes[codes >= 0], minlength=len(uniques))
    return [uniques[i] for i in order], per_unique[np.array(order, dtype=np.int64)]


def _listed_counts(column, categories):
    """Rows equal to each listed category; a category listed twice counts its rows at both places."""
    codes = category_codes(column, categories)
    per_first = np.bincount(codes[codes >= 0], minlength=len(categories))
    first = category_codes(categories, categories) if categories else np.zeros(0, dtype=np.int64)
    return np.where(first >= 0, per_first[np.maximum(first, 0)], 0)


# Values of at most this magnitude are at most the largest float apart.
HALF_MAX = np.finfo(np.float64).max / 2


def even_edges(low, high, n_bins):
    """``n_bins + 1`` evenly spaced edges from ``low`` to ``high`` (finite). Ends near the
    largest float (about 1.8e308) are spaced on their halves, whose distance does not overflow."""
    if max(-low, high) <= HALF_MAX:
        return np.linspace(low, high, n_bins + 1)
    return 2 * np.linspace(low / 2, high / 2, n_bins + 1)


def quantile_edges(finite, n_bins):
    """The distinct quantiles of the finite values (at least one) at ``n_bins + 1`` evenly
    spaced levels from 0 to 1. Values near the largest float are interpolated on their
    halves, as in :func:`even_edges`."""
    levels = np.linspace(0.0, 1.0, n_bins + 1)
    if max(-finite.min(), finite.max()) <= HALF_MAX:
        return np.unique(np.quantile(finite, levels))
    return np.unique(2 * np.quantile(finite / 2, levels))


def _cut(values, method, bins, splits):
    """Edges of the finite values: equal width or equal frequency, or the outer values around
    the split points of "auto-xgb1"."""
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return np.array([np.nan, np.nan])
    low, high = finite.min(), finite.max()
    if low == high:
        return np.array([low, high])
    if method == "auto-xgb1":
        return np.concatenate([[low], splits[(splits > low) & (splits < high)], [high]])
    if method == "uniform":
        return even_edges(low, high, bins)
    return quantile_edges(finite, bins)


def _date_cut(stamps, method, bins, splits):
    """Edges of nanosecond time stamps, as ``datetime64[ns]``; the outer edges are the exact
    first and last dates."""
    valid = stamps != NAT_NS
    if not valid.any():
        return np.array(["NaT", "NaT"], dtype="datetime64[ns]")
    values = stamps.astype(float)
    values[~valid] = np.nan
    edges = np.round(_cut(values, method, bins, splits)).astype(np.int64)
    edges[0], edges[-1] = stamps[valid].min(), stamps[valid].max()
    if edges.size > 2:
        edges = np.unique(edges)
    return edges.view("datetime64[ns]")


def _float_columns(X, columns):
    """Columns of ``X`` as floats, by position.

    Adjacent columns convert together through one slice: an object table is read row by
    row, several times faster than one strided column at a time.
    """
    floats = {}
    start = 0
    while start < len(columns):
        stop = start
        while stop + 1 < len(columns) and columns[stop + 1] == columns[stop] + 1:
            stop += 1
        first, last = columns[start], columns[stop]
        block = np.asarray(X[:, first:last + 1], dtype=float)
        for offset in range(last - first + 1):
            floats[first + offset] = block[:, offset]
        start = stop + 1
    return floats


def _date_edges(name, array, reading):
    """Precomputed date edges as nanosecond dates, texts read as the feature's are."""
    dates = reading.read(array) if reading is not None else read_dates(array)
    unread = pd.notna(array.astype(object)) & dates.isna().to_numpy()
    if unread.any():
        raise ValueError("The precomputed bins of feature %r must be date edges." % name)
    return pd.DatetimeIndex(nanosecond_dates(dates, name=name, use="edges of its bins")).as_unit("ns").asi8.view(
        "datetime64[ns]")


def _precomputed_edges(name, edges, feature_type, reading=None):
    if feature_type == CATEGORICAL:
        return list(edges)
    array = np.asarray(edges)
    if array.ndim != 1:
        raise ValueError("The precomputed bins of feature %r must be a one-dimensional list of edges." % name)
    if feature_type == DATE:
        array = _date_edges(name, array, reading)
    else:
        try:
            array = array.astype(float)
        except (TypeError, ValueError):
            raise ValueError("The precomputed bins of feature %r must be numeric edges." % name) from None
    if np.any(np.isnat(array) if feature_type == DATE else np.isnan(array)):
        # A missing edge would order no value: NumPy sorts it above every number, below every date.
        raise ValueError("The precomputed bins of feature %r hold a missing edge; give every edge as a %s."
                         % (name, "date" if feature_type == DATE else "number"))
    ordered = array.view(np.int64) if feature_type == DATE else array
    if np.any(ordered[1:] < ordered[:-1]):
        raise ValueError("The precomputed bins of feature %r must be in increasing order." % name)
    return array


def _xgb_split_edges(columns, residuals, sample_weight, bins, n_estimators):
    """Edges from the split points of depth-1 boosted trees fitted to the residuals."""
    # A fit the system makes on its own behalf: the thread count that holds up on a busy machine.
    with limit_threads() as n_threads:
        booster = XGBRegressor(n_estimators=n_estimators, max_depth=1, max_bin=max(int(bins), 2),
                               tree_method="hist", random_state=0, n_jobs=n_threads)
        booster.fit(columns, np.ravel(residuals).astype(float), sample_weight=sample_weight)
    trees = booster.get_booster().trees_to_dataframe()
    splits = trees[trees["Feature"] != "Leaf"]
    by_feature = {}
    for feature, thresholds in splits.groupby("Feature")["Split"]:
        by_feature[int(str(feature).lstrip("f"))] = np.unique(thresholds.to_numpy(dtype=float))
    return by_feature


def get_slicing_bins(X, feature_names, feature_types, residuals=None, sample_weight=None, method="uniform",
                     bins=10, n_estimators=1000, reading_of=None, dates=None):
    """Bin edges or categories of every feature, for slicing and binning.

    Parameters
    ----------
    X : array-like of shape (n_samples, n_features)
        The values, one column per name of ``feature_names``.
    feature_names : list of str
        Names of the columns of ``X``.
    feature_types : list of str
        Their types: "numerical", "categorical", "date" (a "mixed" column gets no entry).
    residuals : array-like of shape (n_samples,), default=None
        Target minus prediction; required by "auto-xgb1".
    sample_weight : array-like of shape (n_samples,), default=None
        Row weights of the "auto-xgb1" fit.
    method : {"uniform", "quantile", "auto-xgb1", "precompute"}, default="uniform"
        How numerical and date features are cut:

        - "uniform": ``bins`` bins of equal width between the column's minimum and maximum;
        - "quantile": at most ``bins`` bins holding equal numbers of values (ties merge bins);
        - "auto-xgb1": the split points of ``n_estimators`` depth-1 XGBoost trees fitted to
          ``residuals`` with at most ``bins`` histogram bins per feature, between the
          column's minimum and maximum;
        - "precompute": the edges given in ``bins``.
    bins : int or dict, default=10
        Number of bins, or for "precompute" a dictionary from feature name to its edges in
        increasing order (or, for a categorical feature, its category list). Numerical and
        date features it does not name get no entry.
    n_estimators : int, default=1000
        Number of trees of "auto-xgb1".
    reading_of : callable, default=None
        Feature name to the :class:`~kavrin.data.utils.dates.DateReading` of a date
        feature, decided from every value it holds; None decides it from ``X``.
    dates : DateColumns, default=None
        The date columns of ``X`` as the analysis reads them
        (:class:`~kavrin.data.utils.dates.DateColumns` of this very matrix): each is read
        there once, for these bins and every later step that cuts the same rows, with the
        readings it decides (``reading_of`` is then not asked). None reads them here.

    Returns
    -------
    bins_dict : dict
        Feature name to its edges: a float array (numerical) or a ``datetime64[ns]`` array
        (date) of k + 1 increasing edges for k bins, closed on the left, the first and last
        bins also taking the values beyond the outer edges, cut from the present values; or,
        for a categorical feature, the list of its distinct values (sorted when they compare;
        missing values left out). A date feature whose values cannot be cut (see
        :func:`to_datetime_ns`) maps to the :class:`~kavrin.data.utils.dates.UnreadableDates`
        that says why, which :func:`~kavrin.testsuite.utils.slicing_steps.require_bins`
        raises when that feature is sliced: the other features are cut as they are.
    counts_dict : dict
        Feature name to the number of rows in each bin or category, in the same order; a
        row missing the feature's value is counted in none.
    """
    if method not in SLICING_METHODS:
        raise ValueError("Unknown binning method %r; the methods are %s." % (method, ", ".join(SLICING_METHODS)))
    if dates is not None and dates.matrix is not X:
        dates = None
    X = np.asarray(X)
    feature_names, feature_types = list(feature_names), list(feature_types)
    if X.ndim != 2 or X.shape[1] != len(feature_names) or len(feature_types) != len(feature_names):
        raise ValueError("X must be a two-dimensional array with one column per feature name and type; got "
                         "shape %s for %d names and %d types." % (X.shape, len(feature_names), len(feature_types)))
    feature_types = [sliced_type(kind, X[:, j]) for j, kind in enumerate(feature_types)]
    if method == "precompute":
        if not isinstance(bins, dict):
            raise TypeError("With method 'precompute', bins must be a dictionary from feature name to bin edges.")
        unknown = [name for name in bins if name not in feature_names]
        if unknown:
            raise ValueError("The precomputed bins name features that cannot be binned here: %s." % unknown)
    elif not isinstance(bins, numbers.Integral) or isinstance(bins, bool) or bins < 1:
        raise ValueError("bins must be a positive integer number of bins with method %r, got %r." % (method, bins))

    # Each numerical or date column is read once: floats, or nanosecond time stamps for dates.
    converted = _float_columns(X, [j for j, kind in enumerate(feature_types) if kind == NUMERICAL])
    refused, readings = {}, {}
    for j, (name, kind) in enumerate(zip(feature_names, feature_types)):
        if kind == DATE:
            try:
                if dates is not None:
                    readings[name] = dates.reading(name)
                    converted[j] = dates.instants(name)[0]
                else:
                    readings[name] = reading_of(name) if reading_of is not None else None
                    converted[j] = to_datetime_ns(X[:, j], readings[name], name)
            except UnreadableDates as error:
                refused[name] = error
    splits = {}
    if method == "auto-xgb1":
        if residuals is None:
            raise ValueError("The binning method 'auto-xgb1' needs the residuals.")
        if converted:
            cut = list(converted)
            columns = np.column_stack([
                np.where(converted[j] == NAT_NS, np.nan, converted[j]) if feature_types[j] == DATE else converted[j]
                for j in cut])
            found = _xgb_split_edges(columns, residuals, sample_weight, bins, n_estimators)
            splits = {cut[k]: thresholds for k, thresholds in found.items()}

    bins_dict, counts_dict = {}, {}
    for j, (name, kind) in enumerate(zip(feature_names, feature_types)):
        if kind == CATEGORICAL:
            if method == "precompute" and name in bins:
                categories = _precomputed_edges(name, bins[name], kind)
                counts = _listed_counts(X[:, j], categories)
            else:
                categories, counts = _categories_and_counts(X[:, j])
            bins_dict[name], counts_dict[name] = categories, counts
            continue
        if j not in converted:
            continue
        if method == "precompute":
            if name not in bins:
                continue
            edges = _precomputed_edges(name, bins[name], kind, readings.get(name))
        elif kind == DATE:
            edges = _date_cut(converted[j], method, bins, splits.get(j, np.zeros(0)))
        else:
            edges = _cut(converted[j], method, bins, splits.get(j, np.zeros(0)))
        bins_dict[name] = edges
        n_bins = max(len(edges) - 1, 0)
        if n_bins:
            inner = (edges.view(np.int64) if kind == DATE else np.asarray(edges, dtype=float))[1:-1]
            values = converted[j]
            codes = present_codes(values, inner, values == NAT_NS if kind == DATE else np.isnan(values))
            counts_dict[name] = np.bincount(codes + 1, minlength=n_bins + 1)[1:]
        else:
            counts_dict[name] = np.zeros(0, dtype=np.int64)
    bins_dict.update(refused)
    return bins_dict, counts_dict
