"""Several charts laid out on one canvas, each in its own panel."""

from __future__ import annotations

import copy

from ._bag import _Bag
from ._labels import is_named
from .chart import Chart

_TITLE_ROOM = 10.0  # percent of the height kept above the panels for a title
_LEGEND_ROOM = 5.0  # percent kept for a legend across the top


def _span(pair, size, what):
    try:
        low, high = (float(item) for item in pair)
    except (TypeError, ValueError):
        raise ValueError("each %s span must be a pair of numbers; got %r" % (what, pair)) from None
    if not 0 <= low < high <= size:
        raise ValueError("%s span %r must lie within [0, %g] with low < high" % (what, list(pair), size))
    return low / size, high / size


def _percent(value):
    return "%.4g%%" % (100.0 * value)


class SubPlots(Chart):
    """Lay charts out in panels of one figure.

    Parameters
    ----------
    charts : list of Chart
        The panels, unrendered; each keeps its own settings (axes, tooltip precision,
        reference lines).
    subplots_grid : sequence of two numbers
        Grid units across, then down.
    subplots_position : list
        One ``[[x0, x1], [y0, y1]]`` per chart, in grid units: x from the left, y from
        the top.
    sharey : {None, "row"}, optional
        "row": charts with the same vertical span share their y categories, and only the
        first of them shows the labels.

    Notes
    -----
    The rendered ``"grid"``, ``"xAxis"`` and ``"yAxis"`` are lists with one entry per
    panel, in list order (a panel's second y axis, if any, comes after those).
    """

    def __init__(self, charts, subplots_grid, subplots_position, sharey=None):
        super().__init__()
        charts = list(charts)
        positions = list(subplots_position)
        if len(positions) != len(charts):
            raise ValueError("subplots_position has %d entries for %d charts" % (len(positions), len(charts)))
        try:
            across, down = (float(item) for item in subplots_grid)
        except (TypeError, ValueError):
            raise ValueError("subplots_grid must be [across, down]; got %r" % (subplots_grid,)) from None
        if across <= 0 or down <= 0:
            raise ValueError("subplots_grid must be positive; got %r" % (subplots_grid,))
        if sharey not in (None, "row"):
            raise ValueError("sharey must be None or 'row'; got %r" % (sharey,))
        self.xAxis, self.yAxis, self.grid = [], [], []
        self._boxes = []
        extra_axes = []
        for index, (chart, position) in enumerate(zip(charts, positions)):
            if not isinstance(chart, Chart) or chart._kind != "cartesian" or isinstance(chart, SubPlots):
                raise ValueError("panel %d must be a 2-D chart object; got %s" % (index, type(chart).__name__))
            x_span, y_span = position
            self._boxes.append(_span(x_span, across, "x") + _span(y_span, down, "y"))
            self._compose(index, copy.deepcopy(chart), extra_axes)
        for series, axis in extra_axes:
            series.yAxisIndex = len(self.yAxis)
            self.yAxis.append(axis)
        self._tooltip["trigger"] = "item"
        if sharey == "row":
            self._share_rows()

    def _compose(self, index, panel, extra_axes):
        self.grid.append(_Bag(**panel.grid._public()))
        x_axis = panel.xAxis[0]
        x_axis.gridIndex = index
        self.xAxis.append(x_axis)
        panel.yAxis[0].gridIndex = index
        self.yAxis.append(panel.yAxis[0])
        own_axes = {}
        precision = panel._tooltip.get("precision")
        for series in panel.series:
            axis_number = getattr(series, "yAxisIndex", 0) or 0
            series.xAxisIndex = index
            if axis_number:
                if axis_number not in own_axes:
                    axis = panel.yAxis[axis_number]
                    axis.gridIndex = index
                    own_axes[axis_number] = axis
                extra_axes.append((series, own_axes[axis_number]))
            else:
                series.yAxisIndex = index
            if precision is not None and not isinstance(getattr(series, "tooltip", None), dict):
                series.tooltip = {"precision": precision}
            if self._visualmap is not None or panel._visualmap is None:
                series._colour_mapped = False
            self.series.append(series)
        if self._visualmap is None and panel._visualmap is not None:
            self._visualmap = panel._visualmap
            self._colour_range = panel._colour_range
            self._colour_dimension = panel._colour_dimension
        if panel._legend["show"]:
            self._legend["show"] = True

    def _share_rows(self):
        rows = {}
        for index, box in enumerate(self._boxes):
            rows.setdefault(box[2:], []).append(index)
        for members in rows.values():
            axes = [self.yAxis[index] for index in members]
            if len(axes) < 2:
                continue
            if all(getattr(axis, "type", None) == "category" for axis in axes):
                categories = []
                for axis in axes:
                    categories.extend(item for item in (getattr(axis, "data", None) or []) if item not in categories)
                for axis in axes:
                    axis.data = list(categories)
            for key in ("min", "max"):
                value = next((getattr(axis, key) for axis in axes if getattr(axis, key, None) is not None), None)
                if value is not None:
                    for axis in axes:
                        setattr(axis, key, value)
            for axis in axes[1:]:
                axis.axisLabel["show"] = False
                if hasattr(axis, "name"):
                    axis.name = ""

    def _grids(self):
        return self.grid

    def _named_axis_groups(self):
        """Named category axes scroll together with the axes of the other panels across the
        same span (one column for x, one row for y), so that the panels stay aligned; when
        one of those is not named, or names other categories, none of them scrolls."""
        groups = []
        for key, axes, span in (("xAxis", self.xAxis, slice(0, 2)), ("yAxis", self.yAxis, slice(2, 4))):
            spans = {}
            for index, axis in enumerate(axes[:len(self._boxes)]):
                spans.setdefault(self._boxes[index][span], []).append(index)
            for members in spans.values():
                named = [axes[index] for index in members if is_named(axes[index])]
                if named and len(named) == len(members) and all(
                        list(getattr(axis, "data", None) or []) == list(getattr(named[0], "data", None) or [])
                        for axis in named):
                    groups.append((key, members))
        return groups

    def _render_axes(self, option):
        option["xAxis"] = [axis.render() for axis in self.xAxis]
        option["yAxis"] = [axis.render() for axis in self.yAxis]
        top_room = (_TITLE_ROOM if self._title is not None else 2.0) + (_LEGEND_ROOM if self._legend["show"] else 0.0)
        height = 1.0 - top_room / 100.0 - 0.02
        grids = []
        for bag, (x0, x1, y0, y1) in zip(self.grid, self._boxes):
            grid = {
                "left": _percent(x0),
                "right": _percent(1.0 - x1),
                "top": _percent(top_room / 100.0 + y0 * height),
                "bottom": _percent(0.02 + (1.0 - y1) * height),
                "containLabel": True,
            }
            grid.update(bag.render())
            grids.append(grid)
        option["grid"] = grids
