"""Scatter charts, with optional colour coding, thinning and a polynomial trend."""

from __future__ import annotations

import warnings

import numpy as np

from . import config
from ._bag import _Series, columns_producer
from ._convert import (
    as_flat,
    as_float,
    axis_column,
    check_lengths,
    dates_as_seconds,
    is_datetime,
    seconds_as_text,
)
from ._groups import kept_labels, split_by_label
from .chart import Chart, map_colours, point_axes

_TREND_POINTS = 100


def sample_positions(size, sampling):
    """Positions of the points kept: all of them, or an even random subset when thinning.

    A private generator with a fixed seed keeps pictures reproducible without touching
    NumPy's global random state.
    """
    if not sampling or size <= config.SAMPLING_LIMIT:
        return np.arange(size)
    chosen = np.random.default_rng(0).choice(size, config.SAMPLING_LIMIT, replace=False)
    chosen.sort()
    return chosen


def check_points(count):
    """Refuse a scatter chart of more than ``config.MAX_POINTS`` points.

    Raises
    ------
    ValueError
        Naming the number of points and the limit.
    """
    if count > config.MAX_POINTS:
        raise ValueError(
            "A scatter chart of {:,} points is more than the {:,} a chart draws while the page stays "
            "responsive; draw a sample of them (sampling=True keeps {:,}).".format(
                count, config.MAX_POINTS, config.SAMPLING_LIMIT))


def _symbol_size(count):
    return 4 if count > config.LARGE_THRESHOLD else 7


def scatterplot(x, y, label=None, samples_color=None, smoother_order=None, sampling=False, allow_large=True):
    """Draw one point per ``(x[i], y[i])``.

    Parameters
    ----------
    x : array-like
        Abscissas: numbers, dates (time axis) or categories.
    y : array-like
        Ordinates.
    label : str or array-like, optional
        A series name, or one label per point giving one series per label.
    samples_color : array-like, optional
        One number per point, shown through a continuous colour scale.
    smoother_order : int, optional
        Degree of a polynomial trend fitted to all finite points and drawn as a line.
    sampling : bool, default=False
        Allow thinning to at most 10 000 randomly chosen points (drawn in input order).
    allow_large : bool, default=True
        Allow ECharts' fast drawing mode for series of more than 2 000 points.

    Returns
    -------
    Chart
        The scatter chart.

    Raises
    ------
    ValueError
        For more than 100 000 points to draw (``config.MAX_POINTS``).
    """
    column, axis_type, zone = axis_column(x, "x")
    heights = as_float(y, "y")
    colours = None if samples_color is None else as_float(samples_color, "samples_color")
    check_lengths(x=column, y=heights, samples_color=colours)
    keep = sample_positions(column.size, sampling)
    check_points(keep.size)
    if smoother_order is not None:
        trend = _trend(as_flat(x, "x"), heights, smoother_order, axis_type)
    chart = Chart()
    point_axes(chart, column, axis_type, zone)
    labels = kept_labels(label, column, keep)
    for name, positions in split_by_label(labels, keep.size):
        chosen = keep[positions]
        columns = [column[chosen], heights[chosen]]
        if colours is not None:
            columns.append(colours[chosen])
        series = _Series("scatter", producer=columns_producer(*columns), symbolSize=_symbol_size(chosen.size))
        if name is not None:
            series.name = name
        if allow_large and chosen.size > config.LARGE_THRESHOLD:
            series.large = True
            series.largeThreshold = config.LARGE_THRESHOLD
        if colours is not None:
            series._colour_mapped = True
        chart.series.append(series)
    if colours is not None:
        map_colours(chart, colours, 2)
    if smoother_order is not None and trend is not None:
        chart.series.append(trend)
    return chart


def _trend(x, heights, order, axis_type):
    if isinstance(order, bool) or int(order) != order or order < 0:
        raise ValueError("smoother_order must be a whole number >= 0; got %r" % (order,))
    order = int(order)
    if axis_type == "category":
        raise ValueError("a trend needs numeric or date x values")
    positions = dates_as_seconds(x) if is_datetime(x) else as_float(x, "x")
    finite = np.isfinite(positions) & np.isfinite(heights)
    if np.count_nonzero(finite) <= order or np.ptp(positions[finite]) == 0:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            coefficients = np.polyfit(positions[finite], heights[finite], order)
        except (np.linalg.LinAlgError, ValueError):
            return None
    grid = np.linspace(positions[finite].min(), positions[finite].max(), _TREND_POINTS)
    fitted = np.polyval(coefficients, grid)
    grid_column = seconds_as_text(grid).astype(object) if axis_type == "time" else grid
    return _Series(
        "line",
        producer=columns_producer(grid_column, fitted),
        name="Trend",
        showSymbol=False,
        lineStyle={"color": "#333333", "width": 2},
        itemStyle={"color": "#333333"},
        _legend_hidden=True,
    )
