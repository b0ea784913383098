"""Heat maps of a matrix, with a continuous colour scale."""

from __future__ import annotations

import numpy as np

from ._bag import _Series, columns_producer
from ._convert import as_flat, as_float, date_zone, format_number, texts_of
from ._labels import mark_named
from .chart import Chart, map_colours, name_zone
from .utils import auto_round_num


def _as_matrix(data):
    array = np.asarray(data, dtype=object) if not isinstance(data, np.ndarray) else data
    if array.size == 0:
        rows = array.shape[0] if array.ndim >= 1 else 0
        columns = array.shape[1] if array.ndim == 2 else 0
        return np.empty((rows, columns), dtype=float)
    if array.ndim != 2:
        raise ValueError("heatmap data must be a two-dimensional matrix; got shape %s" % (array.shape,))
    try:
        return np.asarray(array, dtype=float)
    except (TypeError, ValueError):
        return as_float(array.reshape(-1)).reshape(array.shape)


def _labels(count, names, extent_pair, argument):
    if names is not None:
        texts = texts_of(names)
        if len(texts) != count:
            raise ValueError("%s has %d names for %d cells" % (argument, len(texts), count))
        return texts
    if extent_pair is not None:
        low, high = (float(item) for item in extent_pair)
        return [format_number(item) for item in np.linspace(low, high, count)]
    return [str(index) for index in range(count)]


def heatmap(data, extent=None, row_names=None, col_names=None, show_label=False):
    """Draw a matrix as coloured cells: ``data[i][j]`` sits at x position i, y position j.

    Parameters
    ----------
    data : array-like of shape (n_x, n_y)
        Cell values; NaN cells stay empty. Zero rows are allowed.
    extent : sequence of four numbers, optional
        ``[x0, x1, y0, y1]``: the cell labels are spread evenly over these ranges.
    row_names : sequence, optional
        Labels along x (one per row of ``data``); they take precedence over ``extent``.
    col_names : sequence, optional
        Labels along y (one per column of ``data``).
    show_label : bool, default=False
        Write each cell's value into the cell.

    Returns
    -------
    Chart
        The heat map, carrying a continuous visual map over the finite data range.
    """
    matrix = _as_matrix(data)
    n_x, n_y = matrix.shape
    if extent is not None:
        extent = as_float(extent, "extent")
        if extent.size != 4:
            raise ValueError("extent must be [x0, x1, y0, y1]; got %d numbers" % extent.size)
    chart = Chart()
    for axis, count, names, pair, argument in (
        (chart.xAxis[0], n_x, row_names, None if extent is None else extent[:2], "row_names"),
        (chart.yAxis[0], n_y, col_names, None if extent is None else extent[2:], "col_names"),
    ):
        axis.type = "category"
        axis.data = _labels(count, names, pair, argument)
        axis.splitArea = {"show": True}
        if names is not None:
            mark_named(axis)
            name_zone(axis, date_zone(as_flat(names)))
    rows, columns = np.meshgrid(np.arange(n_x, dtype=float), np.arange(n_y, dtype=float), indexing="ij")
    values = matrix.reshape(-1)
    filled = np.isfinite(values)
    series = _Series(
        "heatmap",
        producer=columns_producer(rows.reshape(-1)[filled], columns.reshape(-1)[filled], values[filled]),
        _colour_mapped=True,
    )
    precision = auto_round_num(values)
    series.label = {"show": bool(show_label), "precision": precision}
    series.emphasis = {"itemStyle": {"borderColor": "#333", "borderWidth": 1}}
    chart.series.append(series)
    map_colours(chart, values, 2)
    return chart
