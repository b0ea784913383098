"""Bar charts whose bars reference their category by name."""

from __future__ import annotations

import math

from ._bag import _Series
from ._convert import as_flat, as_float, check_lengths, date_zone, texts_of
from ._groups import split_by_label, unique_in_order
from ._labels import mark_named
from .chart import Chart, name_zone

_ORIENTS = ("vertical", "horizontal")
_MULTIPLE = (None, "dodge")


def check_orient(orient):
    """Raise ValueError unless ``orient`` is "vertical" or "horizontal"."""
    if orient not in _ORIENTS:
        raise ValueError("orient must be 'vertical' or 'horizontal'; got %r" % (orient,))


def bar_items(names, heights, horizontal):
    """Per-bar dicts ``{"value": [name, height], "itemStyle": {}}`` (swapped when horizontal).

    Naming the category in every bar keeps labels and values together when a caller
    trims the category list.
    """
    items = []
    for name, height in zip(names, heights.tolist()):
        height = height if math.isfinite(height) else None
        items.append({"value": [height, name] if horizontal else [name, height], "itemStyle": {}})
    return items


def barplot(x, y, label=None, orient="vertical", bar_width=None, multiple=None):
    """Draw one bar per entry, in the given order.

    Parameters
    ----------
    x : array-like
        Category of each bar (shown as text).
    y : array-like
        Bar heights; NaN leaves a gap. A single row or column is flattened.
    label : str or array-like, optional
        A series name, or one label per bar giving one series per label, side by side.
    orient : {"vertical", "horizontal"}, default="vertical"
        Horizontal bars put the categories on the y axis, the first at the bottom.
    bar_width : float or str, optional
        Bar width in pixels, or a percentage of the category ("100%" fills it).
    multiple : {None, "dodge"}, optional
        How bars of several labels share a category; side by side either way.

    Returns
    -------
    Chart
        The bar chart; ``series[k].x_value`` lists the categories of series k's bars.

    Examples
    --------
    >>> option = barplot(x=["a", "b"], y=[1, 2], orient="horizontal").render()
    >>> option["yAxis"][0]["data"], option["series"][0]["data"][1]["value"]
    (['a', 'b'], [2.0, 'b'])
    """
    check_orient(orient)
    if multiple not in _MULTIPLE:
        raise ValueError("multiple must be None or 'dodge'; got %r" % (multiple,))
    names = texts_of(x)
    heights = as_float(y, "y")
    check_lengths(x=names, y=heights)
    horizontal = orient == "horizontal"
    chart = Chart()
    category_axis, value_axis = (chart.yAxis[0], chart.xAxis[0]) if horizontal else (chart.xAxis[0], chart.yAxis[0])
    category_axis.type = "category"
    category_axis.data = unique_in_order(names)
    mark_named(category_axis)
    name_zone(category_axis, date_zone(as_flat(x)))
    value_axis.type = "value"
    for name, positions in split_by_label(label, len(names)):
        group_names = [names[k] for k in positions]
        series = _Series("bar", data=bar_items(group_names, heights[positions], horizontal), x_value=group_names)
        if name is not None:
            series.name = name
        if bar_width is not None:
            series.barWidth = bar_width
        chart.series.append(series)
    return chart
