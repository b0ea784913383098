"""Three-dimensional scatter charts (drawn by the ECharts GL extension)."""

from __future__ import annotations

from ._bag import _Axis, _Bag, _Series, columns_producer
from ._convert import as_float, check_lengths
from ._groups import kept_labels, split_by_label
from .chart import Chart, map_colours
from .scatter import check_points, sample_positions


class _Chart3D(Chart):
    """A chart with x, y and z axes inside a 3-D box; ``grid`` holds the box sizes."""

    _kind = "3d"

    def __init__(self, chart_id=None):
        super().__init__(chart_id=chart_id)
        self.zAxis = [_Axis(type="value")]
        self.grid = _Bag(boxWidth=100, boxHeight=100, boxDepth=100)

    def _render_axes(self, option):
        option["xAxis3D"] = self.xAxis[0].render()
        option["yAxis3D"] = self.yAxis[0].render()
        option["zAxis3D"] = self.zAxis[0].render()
        # The 3-D view lies below the title and ends at the chart's bottom: with a height of
        # its own (the library's is the whole chart) it would reach past the bottom by "top".
        grid = {
            "top": 40 if self._title is not None else 10,
            "bottom": 0,
            "height": "auto",
            "viewControl": {"projection": "perspective", "distance": 260},
        }
        grid.update(self.grid.render())
        option["grid3D"] = grid


def scatter3Dplot(x, y, z, label=None, samples_color=None, sampling=True):
    """Draw points in three dimensions.

    Parameters
    ----------
    x, y, z : array-like
        The coordinates (numbers).
    label : str or array-like, optional
        A series name, or one label per point giving one series per label.
    samples_color : array-like, optional
        One number per point, shown through a continuous colour scale.
    sampling : bool, default=True
        Allow thinning to at most 10 000 randomly chosen points.

    Returns
    -------
    Chart
        The 3-D chart; ``chart.grid.boxWidth`` and friends size its box.

    Raises
    ------
    ValueError
        For more than 100 000 points to draw (``config.MAX_POINTS``).
    """
    xs, ys, zs = as_float(x, "x"), as_float(y, "y"), as_float(z, "z")
    colours = None if samples_color is None else as_float(samples_color, "samples_color")
    check_lengths(x=xs, y=ys, z=zs, samples_color=colours)
    keep = sample_positions(xs.size, sampling)
    check_points(keep.size)
    labels = kept_labels(label, xs, keep)
    chart = _Chart3D()
    for axis in (chart.xAxis[0], chart.yAxis[0], chart.zAxis[0]):
        axis.scale = True
    for name, positions in split_by_label(labels, keep.size):
        chosen = keep[positions]
        columns = [xs[chosen], ys[chosen], zs[chosen]]
        if colours is not None:
            columns.append(colours[chosen])
        series = _Series("scatter3D", producer=columns_producer(*columns), symbolSize=4)
        if name is not None:
            series.name = name
        if colours is not None:
            series._colour_mapped = True
        chart.series.append(series)
    if colours is not None:
        map_colours(chart, colours, 3)
    return chart
