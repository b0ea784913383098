"""Box plots of values grouped by category."""

from __future__ import annotations

import numpy as np

from . import config
from ._bag import _Series
from ._convert import as_flat, as_float, check_lengths
from ._groups import ordered_categories, split_by_label
from .bar import check_orient
from .chart import Chart

_WHISKER = 1.5  # Tukey's fences, in interquartile ranges


def _summary(values):
    """Whisker ends, quartiles and outliers of finite values (None when empty)."""
    if values.size == 0:
        return None, np.empty(0)
    low_q, median, high_q = np.percentile(values, [25, 50, 75])
    spread = high_q - low_q
    inside = values[(values >= low_q - _WHISKER * spread) & (values <= high_q + _WHISKER * spread)]
    box = [float(inside.min()), float(low_q), float(median), float(high_q), float(inside.max())]
    outside = values[(values < box[0]) | (values > box[4])]
    return box, outside


def boxplot(x, y, label=None, orient="vertical", outliers=True):
    """Draw boxes of ``y`` for each distinct value of ``x``.

    Parameters
    ----------
    x : array-like
        The group of each value; numbers, text, booleans and None may mix. Groups are
        sorted when their values compare, else kept in order of first appearance.
    y : array-like
        The values; non-finite ones are dropped.
    label : str or array-like, optional
        A series name, or one label per value giving one box series per label.
    orient : {"vertical", "horizontal"}, default="vertical"
        Horizontal boxes lie along y with the values along x.
    outliers : bool, default=True
        Show the values beyond the whiskers (1.5 interquartile ranges) as points.

    Returns
    -------
    Chart
        The box chart; every rendered series holds ``"y_lim": [low, high]``, the range of
        what it draws.
    """
    check_orient(orient)
    keys = as_flat(x, "x")
    values = as_float(y, "y")
    check_lengths(x=keys, y=values)
    finite = np.isfinite(values)
    categories, codes = ordered_categories(keys)
    horizontal = orient == "horizontal"
    chart = Chart()
    category_axis, value_axis = (chart.yAxis[0], chart.xAxis[0]) if horizontal else (chart.xAxis[0], chart.yAxis[0])
    category_axis.type = "category"
    category_axis.data = categories
    value_axis.type = "value"
    value_axis.scale = True
    everything = values[finite]
    fallback = [float(everything.min()), float(everything.max())] if everything.size else [0.0, 1.0]
    for number, (name, positions) in enumerate(split_by_label(label, values.size)):
        colour = config.DEFAULT_PALETTE[number % len(config.DEFAULT_PALETTE)]
        boxes, points, low, high = [], [], [], []
        for index, category in enumerate(categories):
            chosen = positions[(codes[positions] == index) & finite[positions]]
            box, outside = _summary(values[chosen])
            boxes.append(box if box is not None else [None] * 5)
            if box is not None:
                shown = [box[0], box[4]]
                if outliers and outside.size:
                    shown += [float(outside.min()), float(outside.max())]
                    points.extend([value, category] if horizontal else [category, value] for value in outside.tolist())
                low.append(min(shown))
                high.append(max(shown))
        y_lim = [min(low), max(high)] if low else list(fallback)
        series = _Series("boxplot", data=boxes, y_lim=y_lim, itemStyle={"color": "#ffffff", "borderColor": colour})
        if name is not None:
            series.name = name
        chart.series.append(series)
        if outliers:
            dots = _Series("scatter", data=points, y_lim=list(y_lim), symbolSize=5, itemStyle={"color": colour})
            if name is not None:
                dots.name = name
            chart.series.append(dots)
    return chart
