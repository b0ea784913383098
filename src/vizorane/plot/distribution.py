"""Histograms and Gaussian density curves of one variable."""

from __future__ import annotations

import math

import numpy as np

from . import config
from ._bag import _Series, columns_producer
from ._convert import as_float, format_number
from ._groups import split_by_label
from .chart import Chart

_BINNED_ABOVE = 2048  # above this many values a density is evaluated from fine bins
_FINE_BINS = 512  # bins per density: many to a kernel's width at any sample size that needs them


def histplot(x, bins=config.DEFAULT_BINS, show_label=None):
    """Draw a histogram of the finite values of ``x`` on a value axis.

    Parameters
    ----------
    x : array-like
        The values; non-finite ones are dropped.
    bins : int or sequence, default=20
        The number of equal-width bins, or the bin edges (as in ``numpy.histogram``).
    show_label : bool, optional
        Write each bin's count above its bar.

    Returns
    -------
    Chart
        The histogram; x is a value axis, so ``add_vline(v)`` lands at value ``v``.
    """
    values = as_float(x, "x")
    values = values[np.isfinite(values)]
    counts, edges = np.histogram(values, bins=bins)
    centres = (edges[:-1] + edges[1:]) / 2.0
    chart = Chart()
    chart.xAxis[0].scale = True
    items = [
        {"value": [centre, int(count)], "name": "%s - %s" % (format_number(low), format_number(high))}
        for centre, count, low, high in zip(centres.tolist(), counts.tolist(), edges[:-1].tolist(), edges[1:].tolist())
    ]
    series = _Series("bar", data=items, barWidth="100%", itemStyle={"borderColor": "#ffffff", "borderWidth": 0.5})
    if show_label:
        series.label = {"show": True, "position": "top"}
    chart.series.append(series)
    return chart


def _bandwidth(values):
    """Scott's rule; a constant or single value gets a small width of its own magnitude."""
    if values.size > 1:
        spread = float(np.std(values, ddof=1))
        if spread > 0:
            return spread * values.size ** (-1.0 / 5.0)
    return 0.05 * max(abs(float(values[0])), 1.0)


def _density(values, grid, width):
    if values.size > _BINNED_ABOVE:
        low, high = float(values.min()), float(values.max())
        step = (high - low) / _FINE_BINS if high > low else 1.0
        codes = np.minimum(((values - low) / step).astype(np.intp), _FINE_BINS - 1)
        counts = np.bincount(codes, minlength=_FINE_BINS)
        weights = counts[counts > 0].astype(float)
        centres = (low + (np.arange(_FINE_BINS) + 0.5) * step)[counts > 0]
    else:
        weights = np.ones(values.size)
        centres = values
    offsets = (grid[:, None] - centres[None, :]) / width
    return np.exp(-0.5 * offsets**2) @ weights / (values.size * width * math.sqrt(2.0 * math.pi))


def kdeplot(x, label=None, common_norm=True, fill_area=False):
    """Draw Gaussian kernel density curves, one per label value.

    Parameters
    ----------
    x : array-like
        The values; non-finite ones are dropped.
    label : str or array-like, optional
        A curve name, or one label per value giving one curve per label.
    common_norm : bool, default=True
        Scale each curve by its share of all values, so the curves add up to one
        density; False normalises each curve on its own.
    fill_area : bool, default=False
        Fill the area under each curve.

    Returns
    -------
    Chart
        The density chart.
    """
    values = as_float(x, "x")
    finite = np.isfinite(values)
    total = int(np.count_nonzero(finite))
    groups = []
    for name, positions in split_by_label(label, values.size):
        chosen = values[positions[finite[positions]]]
        if chosen.size:
            groups.append((name, chosen, _bandwidth(chosen)))
    chart = Chart()
    chart._tooltip["trigger"] = "axis"
    chart.xAxis[0].scale = True
    if not groups:
        return chart
    widest = max(width for _, _, width in groups)
    low = min(float(chosen.min()) for _, chosen, _ in groups) - 3 * widest
    high = max(float(chosen.max()) for _, chosen, _ in groups) + 3 * widest
    grid = np.linspace(low, high, config.DENSITY_POINTS)
    for name, chosen, width in groups:
        density = _density(chosen, grid, width)
        if common_norm:
            density = density * chosen.size / total
        series = _Series("line", producer=columns_producer(grid, density), showSymbol=False, smooth=True)
        if name is not None:
            series.name = name
        if fill_area:
            series.areaStyle = {"opacity": 0.3}
        chart.series.append(series)
    return chart
