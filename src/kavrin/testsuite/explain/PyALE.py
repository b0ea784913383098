"""Accumulated local effects (ALE) of one feature or a pair of features, computed with array operations."""

from __future__ import annotations

import numpy as np
import pandas as pd
from scipy.spatial import cKDTree

from kavrin.data.utils.dates import at_instants, model_reading, nanosecond_dates
from kavrin.utils.constants import CATEGORICAL, DATE

_TWO_D_CATEGORICAL = "2D ALE does not support categorical features."

# How the values of one feature are read: as numbers, as dates (kept as dates when the rows
# are predicted), or as unordered categories.
_NUMERIC, _DATES, _CATEGORIES = "numeric", "dates", "categories"


class _Column:
    """One feature's values as sortable keys, with the grid built from them.

    ``keys`` are float (numbers), int64 nanoseconds (dates) or category codes, one per row;
    ``missing`` marks rows without a value, which no bin can hold. ``values_of(keys)`` turns
    keys back into values of the column's own kind, to be written into the rows that are
    predicted, and ``index_of(keys)`` into the labels of the result frame.
    """

    def __init__(self, name, column, kind, reading_of=None):
        self.name = name
        self.kind = kind
        if kind == _DATES:
            reading = reading_of(name) if reading_of is not None else None
            # The grid's dates are written into the rows the model predicts.
            dates = pd.DatetimeIndex(nanosecond_dates(column, model_reading(reading), name, use="placed on a grid"))
            self._tz = dates.tz
            dates = dates.as_unit("ns")
            self.missing = np.asarray(dates.isna())
            self.keys = dates.asi8
        elif kind == _NUMERIC:
            self.keys = np.asarray(column, dtype=float)
            self.missing = np.isnan(self.keys)
        else:
            codes, categories = _factorize_sorted(column)
            self.categories = categories
            self.keys = codes
            self.missing = codes < 0

    def values_of(self, keys):
        if self.kind == _DATES:
            # Rows hold the dates as the data set gives them, as Timestamp objects.
            return self._dates(keys).astype(object).to_numpy()
        if self.kind == _CATEGORIES:
            return self.categories[keys]
        return keys

    def index_of(self, keys):
        if self.kind == _DATES:
            return self._dates(keys)
        return pd.Index(self.values_of(keys))

    def _dates(self, keys):
        return at_instants(keys, self._tz)


def _factorize_sorted(column):
    """Codes of a column's values in the sorted order of the distinct values (their order of
    first appearance when they cannot be sorted); -1 marks a missing value."""
    codes, uniques = pd.factorize(pd.Series(column, copy=False), sort=False)
    uniques = np.asarray(uniques, dtype=object) if not isinstance(uniques, np.ndarray) else uniques
    try:
        order = np.argsort(uniques, kind="stable")
    except TypeError:
        return codes, uniques
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return np.where(codes >= 0, rank[np.maximum(codes, 0)], -1), uniques[order]


def _column_kind(column, feature_type):
    if feature_type == DATE:
        return _DATES
    if feature_type == CATEGORICAL:
        return _CATEGORIES
    if pd.api.types.is_datetime64_any_dtype(column) or pd.api.types.infer_dtype(column, skipna=True) in (
            "datetime64", "datetime", "date"):
        return _DATES
    try:
        np.asarray(column, dtype=float)
    except (TypeError, ValueError):
        return _CATEGORIES
    return _NUMERIC


def _quantile_grid(keys, grid_size):
    """The distinct values at the quantiles 0, 1/grid_size, ..., 1 of ``keys``.

    Quantile k/grid_size is the value of rank floor(k (n - 1) / grid_size) among the n
    sorted keys (the "lower" quantile, in exact integer arithmetic), so each grid point is a
    value of the data and every bin between two grid points holds at least the row at its
    upper end.
    """
    ordered = np.sort(keys)
    positions = np.arange(grid_size + 1, dtype=np.int64) * (ordered.size - 1) // grid_size
    return np.unique(ordered[positions])


def _bins(grid, keys):
    """Bin 1..K of each key: bin k is (grid[k-1], grid[k]], and the lowest value joins bin 1."""
    return np.maximum(np.searchsorted(grid, keys, side="left"), 1)


def _predict(predict_func, encode_fun, rows, expected):
    prediction = np.asarray(predict_func(encode_fun(rows)), dtype=float)
    prediction = prediction.reshape(prediction.shape[0], -1) if prediction.ndim > 1 else prediction
    if prediction.ndim > 1:
        if prediction.shape[1] != 1:
            raise ValueError("The prediction function must give one number per row; it gave %d columns."
                             % prediction.shape[1])
        prediction = prediction[:, 0]
    if prediction.shape[0] != expected:
        raise ValueError("The prediction function gave %d values for %d rows." % (prediction.shape[0], expected))
    return prediction


# Rows handed to the prediction function per call. Tree ensembles walk the whole array once
# per tree, so a block that stays in cache predicts far faster than one huge array.
_BLOCK_ROWS = 16384


def _predict_copies(predict, rows, changes):
    """Predictions of altered copies of ``rows``: copy c has each (position, values) pair of
    ``changes[c]`` written into column ``position``, one value per row. Returns an array of
    shape (number of copies, number of rows). The copies of a block of rows are predicted
    together, block after block."""
    n_copies, n_rows = len(changes), rows.shape[0]
    predictions = np.empty((n_copies, n_rows))
    step = max(1, _BLOCK_ROWS // n_copies)
    for start in range(0, n_rows, step):
        stop = min(start + step, n_rows)
        size = stop - start
        block = np.concatenate([rows[start:stop]] * n_copies, axis=0)
        for copy, change in enumerate(changes):
            for position, values in change:
                block[copy * size:(copy + 1) * size, position] = values[start:stop]
        predictions[:, start:stop] = predict(block, n_copies * size).reshape(n_copies, size)
    return predictions


def _present(missing, *arrays):
    """The arrays restricted to the rows with a value (no copy when no value is missing)."""
    if not missing.any():
        return arrays
    return tuple(array[~missing] for array in arrays)


def _ale_numeric(column, rows, position, grid_size, predict):
    keys, rows = _present(column.missing, column.keys, rows)
    grid = _quantile_grid(keys, grid_size)
    if grid.size < 2:
        return pd.DataFrame({"eff": np.zeros(grid.size)}, index=column.index_of(grid))
    n_bins = grid.size - 1
    bins = _bins(grid, keys)
    values = column.values_of(grid)
    lower, upper = _predict_copies(predict, rows, [[(position, values[bins - 1])], [(position, values[bins])]])
    local = upper - lower
    sums = np.bincount(bins, weights=local, minlength=n_bins + 1)[1:]
    counts = np.bincount(bins, minlength=n_bins + 1)[1:]
    mean = np.divide(sums, counts, out=np.zeros(n_bins), where=counts > 0)
    effect = np.concatenate([[0.0], np.cumsum(mean)])
    # Centred so that the effect averages to zero over the rows, each bin taken at the mean
    # of its two ends.
    effect -= np.sum(counts * (effect[:-1] + effect[1:]) / 2.0) / counts.sum()
    return pd.DataFrame({"eff": effect}, index=column.index_of(grid))


def _ale_categorical(column, rows, position, predict):
    codes, rows = _present(column.missing, column.keys, rows)
    n_categories = column.categories.size
    if n_categories < 2:
        return pd.DataFrame({"eff": np.zeros(n_categories)}, index=column.index_of(np.arange(n_categories)))
    # Each step from one category to the next is measured on the rows of both categories:
    # those of the upper one moved down, those of the lower one moved up.
    down = np.flatnonzero(codes >= 1)
    up = np.flatnonzero(codes <= n_categories - 2)
    own = _predict_copies(predict, rows, [[]])[0]
    moved_down = _predict_copies(predict, rows[down], [[(position, column.categories[codes[down] - 1])]])[0]
    moved_up = _predict_copies(predict, rows[up], [[(position, column.categories[codes[up] + 1])]])[0]
    sums = (np.bincount(codes[down], weights=own[down] - moved_down, minlength=n_categories)
            + np.bincount(codes[up] + 1, weights=moved_up - own[up], minlength=n_categories))
    sizes = np.bincount(codes, minlength=n_categories)
    pair_sizes = sizes[1:] + sizes[:-1]
    step = sums[1:] / pair_sizes
    effect = np.concatenate([[0.0], np.cumsum(step)])
    effect -= np.sum(sizes * effect) / sizes.sum()
    return pd.DataFrame({"eff": effect}, index=column.index_of(np.arange(n_categories)))


def _fill_empty_cells(mean, counts, centres_first, centres_second):
    """Give each cell without rows the local effect of the nearest cell that has rows, the
    distance taken between cell centres scaled by each feature's range."""
    empty = counts == 0
    if not empty.any():
        return mean
    points = np.stack(np.meshgrid(centres_first, centres_second, indexing="ij"), axis=-1)
    nearest = cKDTree(points[~empty]).query(points[empty], k=1)[1]
    filled = mean.copy()
    filled[empty] = mean[~empty][nearest]
    return filled


def _scaled_centres(grid):
    keys = grid.astype(float)
    return (keys[:-1] + keys[1:]) / 2.0 / (keys[-1] - keys[0])


def _ale_pair(first, second, rows, positions, grid_size, predict):
    keys_first, keys_second, rows = _present(first.missing | second.missing, first.keys, second.keys, rows)
    grid_first = _quantile_grid(keys_first, grid_size)
    grid_second = _quantile_grid(keys_second, grid_size)
    index, columns = first.index_of(grid_first), second.index_of(grid_second)
    if grid_first.size < 2 or grid_second.size < 2:
        return pd.DataFrame(np.zeros((grid_first.size, grid_second.size)), index=index, columns=columns)
    n_first, n_second = grid_first.size - 1, grid_second.size - 1
    bins_first, bins_second = _bins(grid_first, keys_first), _bins(grid_second, keys_second)
    values_first, values_second = first.values_of(grid_first), second.values_of(grid_second)
    # The four corners of each row's cell: (low, low), (high, low), (low, high), (high, high).
    corners = [[(positions[0], values_first[bins_first - 1 + high_first]),
                (positions[1], values_second[bins_second - 1 + high_second])]
               for high_first, high_second in ((0, 0), (1, 0), (0, 1), (1, 1))]
    prediction = _predict_copies(predict, rows, corners)
    local = prediction[3] - prediction[1] - prediction[2] + prediction[0]
    cells = (bins_first - 1) * n_second + (bins_second - 1)
    shape = (n_first, n_second)
    sums = np.bincount(cells, weights=local, minlength=n_first * n_second).reshape(shape)
    counts = np.bincount(cells, minlength=n_first * n_second).reshape(shape)
    mean = np.divide(sums, counts, out=np.zeros(shape), where=counts > 0)
    mean = _fill_empty_cells(mean, counts, _scaled_centres(grid_first), _scaled_centres(grid_second))
    effect = np.zeros((n_first + 1, n_second + 1))
    effect[1:, 1:] = np.cumsum(np.cumsum(mean, axis=0), axis=1)
    # What remains after the accumulation still holds each feature's own effect along its
    # axis; take both out so that only the interaction of the pair is left.
    step_first = effect[1:, :] - effect[:-1, :]
    along_first = np.sum((step_first[:, :-1] + step_first[:, 1:]) / 2.0 * counts, axis=1) / counts.sum(axis=1)
    step_second = effect[:, 1:] - effect[:, :-1]
    along_second = np.sum((step_second[:-1, :] + step_second[1:, :]) / 2.0 * counts, axis=0) / counts.sum(axis=0)
    effect -= np.concatenate([[0.0], np.cumsum(along_first)])[:, None]
    effect -= np.concatenate([[0.0], np.cumsum(along_second)])[None, :]
    cell_means = (effect[:-1, :-1] + effect[:-1, 1:] + effect[1:, :-1] + effect[1:, 1:]) / 4.0
    effect -= np.sum(cell_means * counts) / counts.sum()
    return pd.DataFrame(effect, index=index, columns=columns)


def _identity(rows):
    return rows


def ale(X, predict_func, feature, feature_type=None, encode_fun=None, predictors=None, grid_size=20,
        include_CI=False, plot=False, reading_of=None):
    """Accumulated local effects of one feature, or the interaction effect of two features.

    The grid of a feature holds its values at the quantiles 0, 1/``grid_size``, ..., 1 of
    the rows (values of the data, duplicates merged), and bin k holds the rows whose value
    lies above grid point k-1 and at most at grid point k (the lowest value joins the first
    bin). One feature: each row is predicted at both ends of its bin, the mean difference
    per bin is accumulated along the grid, and the curve is centred so that it averages to
    zero over the rows. A categorical feature takes its categories in sorted order, and each
    step from one category to the next is the mean change of prediction over the rows of
    both. Two features: each row is predicted at the four corners of its cell, the mean
    second-order difference per cell (a cell without rows takes that of the nearest cell
    with rows) is accumulated over both grids, both one-feature effects are taken out and
    the surface is centred. Rows missing a value of the feature(s) are left out.

    Parameters
    ----------
    X : pandas.DataFrame
        The rows, one column per feature.
    predict_func : callable
        Called with a 2-D NumPy array of rows (the columns of ``predictors``, in order);
        gives one number per row. Rows are handed over in blocks of some ten thousand.
    feature : list of str
        One feature name, or two.
    feature_type : str or pair of str, default=None
        "categorical" takes the values as unordered categories, "date" as dates (date texts
        too); any other type, or None, takes numbers as numbers, dates as dates and other
        values as categories. A pair of features takes a pair of types, one per feature.
    encode_fun : callable, default=None
        Applied to the array of rows before ``predict_func``; None leaves it unchanged.
    predictors : list of str, default=None
        The columns handed to the prediction function, in order; None takes every column
        of ``X``.
    grid_size : int, default=20
        Number of quantile intervals of each feature's grid.
    include_CI, plot : bool, default=False
        Accepted for the call's form; confidence bands and drawing are not offered here.
    reading_of : callable, default=None
        Feature name to the :class:`~kavrin.data.utils.dates.DateReading` of a date
        feature, decided from every value it holds; None decides it from ``X``.

    Returns
    -------
    pandas.DataFrame
        One feature: the grid values (the categories, for a categorical feature) as index
        and the column "eff", the effect at each. Two features: the first feature's grid as
        index, the second's as columns, the interaction effect in the cells.
    """
    if include_CI or plot:
        raise ValueError("ale computes the effect only: include_CI and plot must be False.")
    if not isinstance(X, pd.DataFrame):
        raise TypeError("X must be a pandas DataFrame, got %s." % type(X).__name__)
    if type(grid_size) is not int or grid_size < 1:
        raise ValueError("grid_size must be a positive integer, got %r." % (grid_size,))
    features = list(feature) if isinstance(feature, (list, tuple)) else [feature]
    if len(features) not in (1, 2):
        raise ValueError("ALE takes one feature or two, got %d." % len(features))
    if len(features) == 2 and features[0] == features[1]:
        raise ValueError("The two features of a pair must differ, got %r twice." % (features[0],))
    predictors = list(X.columns) if predictors is None else list(predictors)
    missing = [name for name in features + predictors if name not in X.columns]
    if missing:
        raise ValueError("%r is not a column of X." % (missing[0],))
    absent = [name for name in features if name not in predictors]
    if absent:
        raise ValueError("%r is not among the predictors." % (absent[0],))
    encode = _identity if encode_fun is None else encode_fun
    rows = (X if predictors == list(X.columns) else X[predictors]).to_numpy()

    def predict(stacked, expected):
        return _predict(predict_func, encode, stacked, expected)

    if len(features) == 1:
        name = features[0]
        column = _Column(name, X[name].to_numpy(), _column_kind(X[name], feature_type), reading_of)
        if column.missing.all():
            raise ValueError("Feature %r has no values in the rows." % name)
        if column.kind == _CATEGORIES:
            result = _ale_categorical(column, rows, predictors.index(name), predict)
        else:
            result = _ale_numeric(column, rows, predictors.index(name), grid_size, predict)
        result.index.name = name
        return result

    columns = []
    # A date feature written as text is read as dates only when its type says so.
    types = list(feature_type) if isinstance(feature_type, (list, tuple)) else [None, None]
    if len(types) != 2:
        raise ValueError("A pair of features takes a pair of types, got %d." % len(types))
    for name, kind in zip(features, types):
        kind = _column_kind(X[name], kind)
        if kind == _CATEGORIES:
            raise ValueError(_TWO_D_CATEGORICAL)
        columns.append(_Column(name, X[name].to_numpy(), kind, reading_of))
    if (columns[0].missing | columns[1].missing).all():
        raise ValueError("Features %r and %r have no row with both values." % tuple(features))
    result = _ale_pair(columns[0], columns[1], rows, [predictors.index(name) for name in features], grid_size,
                       predict)
    result.index.name, result.columns.name = features
    return result
