"""Line charts."""

from __future__ import annotations

from ._bag import _Series, columns_producer
from ._convert import as_float, axis_column, check_lengths
from ._groups import split_by_label
from .chart import Chart, point_axes

_STEPS = ("start", "middle", "end")


def lineplot(x, y, label=None, color=None, step=None, symbol=None):
    """Draw lines through the points in the given order (no sorting); NaN makes a gap.

    Parameters
    ----------
    x : array-like
        Abscissas: numbers give a value axis, dates a time axis, anything else a
        category axis.
    y : array-like
        Ordinates, one per ``x`` (a single row or column is flattened).
    label : str or array-like, optional
        A name for the one line, or one label per point giving one line per label.
    color : str, optional
        The colour of every line.
    step : {"start", "middle", "end"}, optional
        Draw a step line turning at that point of each interval.
    symbol : str, optional
        A marker for each point, such as "circle"; no markers by default.

    Returns
    -------
    Chart
        The line chart.

    Examples
    --------
    >>> chart = lineplot([0, 1, 2], [1.0, 3.0, 2.0], label="Pred")
    >>> chart.render()["series"][0]["data"]
    [[0.0, 1.0], [1.0, 3.0], [2.0, 2.0]]
    """
    column, axis_type, zone = axis_column(x, "x")
    heights = as_float(y, "y")
    check_lengths(x=column, y=heights)
    if step is not None and step not in _STEPS:
        raise ValueError("step must be one of %s; got %r" % (_STEPS, step))
    chart = Chart()
    chart._tooltip["trigger"] = "axis"
    point_axes(chart, column, axis_type, zone)
    for name, positions in split_by_label(label, column.size):
        series = _Series("line", producer=columns_producer(column[positions], heights[positions]))
        if name is not None:
            series.name = name
        series.showSymbol = symbol is not None
        if symbol is not None:
            series.symbol = str(symbol)
        series.connectNulls = False
        if step is not None:
            series.step = step
        if color is not None:
            series.itemStyle = {"color": str(color)}
            series.lineStyle = {"color": str(color)}
        chart.series.append(series)
    return chart
