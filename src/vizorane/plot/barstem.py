"""Horizontal bar charts with the feature values beside the bars and optional stems."""

from __future__ import annotations

import math
import numbers

import numpy as np

from . import config
from ._bag import _Series
from ._convert import as_flat, as_float, check_lengths, format_number, text_of, texts_of
from ._labels import mark_named
from .bar import bar_items
from .chart import Chart


def _value_text(value):
    """A feature value as a person writes it: whole numbers in full, others to 6 significant digits."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        value = float(value)
        if math.isfinite(value) and value.is_integer() and abs(value) < 1e15:
            return "%d" % value
        return "%.6g" % value if math.isfinite(value) else format_number(value)
    return "" if value is None else text_of(value)


class _BarStemChart(Chart):
    """Stems may hold a category position or a label; rendering turns positions into labels."""

    def _render_series(self):
        rendered = []
        labels = None
        for series in self.series:
            out = series.render()
            if out.get("type") == "bar":
                labels = out.get("x_value")
            elif out.get("type") == "line" and labels:
                for point in out["data"]:
                    if isinstance(point, list) and len(point) > 1 and _is_position(point[1]):
                        position = int(point[1])
                        if 0 <= position < len(labels):
                            point[1] = labels[position]
            rendered.append(out)
        return rendered


def _is_position(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def barstemplot(*, x, y, value, stem_value=None):
    """Draw horizontal bars of ``y`` named by ``x``, with ``value`` written beside each bar.

    Keyword arguments only. Entries are drawn in the given order, the first at the bottom.

    Parameters
    ----------
    x : array-like
        Feature names (the categories on the y axis).
    y : array-like
        Bar lengths (for example contributions).
    value : array-like
        The feature values shown beside the bars.
    stem_value : array-like, optional
        One number per feature drawn as a stem from zero: a line series per feature
        whose first two points are ``[x, category position]``.

    Returns
    -------
    Chart
        The chart; its first series is the bar series.
    """
    names = texts_of(x)
    lengths = as_float(y, "y")
    shown = as_flat(value, "value")
    stems = None if stem_value is None else as_float(stem_value, "stem_value")
    check_lengths(x=names, y=lengths, value=shown, stem_value=stems)
    chart = _BarStemChart()
    chart.yAxis[0].type = "category"
    chart.yAxis[0].data = list(dict.fromkeys(names))
    mark_named(chart.yAxis[0])
    # Every value is written right of its bar, so never over the names on the left: past the
    # end of a positive bar, beside the zero line for a negative one. The value axis runs a
    # quarter further right than the bars, to leave room for the text.
    chart.xAxis[0].boundaryGap = [0, "25%"]
    items = bar_items(names, lengths, horizontal=True)
    for item, length, text in zip(items, lengths.tolist(), shown.tolist()):
        negative = length < 0
        item["itemStyle"]["color"] = config.NEGATIVE_COLOR if negative else config.POSITIVE_COLOR
        item["label"] = {"show": True, "position": "right", "formatter": _value_text(text)}
    chart.series.append(_Series("bar", data=items, x_value=list(names), name="Value"))
    if stems is not None:
        for position, stem in enumerate(stems.tolist()):
            end = stem if math.isfinite(stem) else None
            chart.series.append(
                _Series(
                    "line",
                    data=[[0.0, position], [end, position]],
                    name="Stem",
                    symbol="circle",
                    symbolSize=6,
                    showSymbol=True,
                    lineStyle={"color": config.STEM_COLOR, "width": 2},
                    itemStyle={"color": config.STEM_COLOR},
                    z=3,
                    _legend_hidden=True,
                )
            )
    return chart
