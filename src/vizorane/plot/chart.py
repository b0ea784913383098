"""The chart object that every builder returns: its state, setters and ``render()``."""

from __future__ import annotations

import copy
import math
import numbers
import uuid

import numpy as np

from . import config
from ._bag import _Axis, _Bag, _Series
from ._convert import as_flat, date_zone, text_of, texts_of, to_plain
from ._groups import unique_in_order
from ._labels import is_named, mark_named, windows

_AXIS_TYPES = ("value", "category", "time", "log")
_NAME_LOCATIONS = ("start", "middle", "center", "end")
_ORIENTS = ("vertical", "horizontal")
# Pixels kept right of a plot area for a vertical colour scale (or a titled legend) beside it.
_SCALE_ROOM = 110
# Pixels from the top to a horizontal colour scale: under the line of a title.
_SCALE_TOP = 30


def _finite_or_none(value):
    if value is None:
        return None
    if isinstance(value, str):
        return value
    number = float(value)
    return number if math.isfinite(number) else None


def _size_from_inches(figsize):
    """(width, height) in inches to the pixel dict of the options; text passes unchanged."""
    try:
        width, height = figsize[0], figsize[1]
    except (TypeError, IndexError, KeyError):
        raise ValueError("figsize must be a (width, height) pair in inches; got %r" % (figsize,)) from None
    return {"width": _inches_to_px(width), "height": _inches_to_px(height)}


def _inches_to_px(value):
    if isinstance(value, str):
        return value
    if isinstance(value, np.generic):
        value = value.item()
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise ValueError("a figure size is a number of inches or a CSS text; got %r" % (value,))
    return value * 100


class Chart:
    """A chart under construction; builders return one, ``render()`` gives its options.

    Setters change the chart in place and return it, so calls may be chained. The
    attributes ``series``, ``xAxis``, ``yAxis`` and ``grid`` are open for editing before
    rendering: assigning an attribute on an axis (``chart.xAxis[0].show = False``) puts
    that key into the rendered axis.

    Parameters
    ----------
    chart_id : str, optional
        The id recorded under ``"chart_id"``; a new UUID by default.
    """

    _kind = "cartesian"
    _colour_dimension = 2  # the data column that a visual map colours

    def __init__(self, chart_id=None):
        self.chart_id = str(uuid.uuid4()) if chart_id is None else chart_id
        self.series = []
        self.xAxis = [_Axis(type="value")]
        self.yAxis = [_Axis(type="value")]
        self.zAxis = []
        self.grid = _Bag()
        self._title = None
        self._legend = {"show": False, "title": None}
        self._tooltip = {"show": True, "trigger": "item"}
        self._toolbox = {"show": False, "feature": {}, "popup": True}
        self._visualmap = None
        self._colour_range = None
        self._figsize = {"width": config.DEFAULT_WIDTH, "height": config.DEFAULT_HEIGHT}
        self._style = {}
        self._event = None

    # ------------------------------------------------------------------ rendering

    def render(self):
        """Return the chart options: a new dict of plain JSON-able data on every call.

        Returns
        -------
        dict
            ECharts options plus ``"chart_id"``, ``"figsize"``, ``"style"`` and, after
            ``set_event``, ``"event"``. ``"visualMap"`` is always present (None or a dict).
        """
        option = {"chart_id": self.chart_id}
        if self._title is not None:
            option["title"] = to_plain(self._title)
        option["series"] = self._render_series()
        option["visualMap"] = self._render_visualmap()
        option["legend"] = self._render_legend()
        self._render_axes(option)
        option["tooltip"] = to_plain(self._tooltip)
        option["toolbox"] = to_plain(self._toolbox)
        option["figsize"] = to_plain(self._figsize)
        option["style"] = to_plain(self._style)
        if self._event is not None:
            option["event"] = to_plain(self._event)
        zooms = [zoom for key, indices in self._named_axis_groups() for zoom in windows(option, key, indices)]
        if zooms:
            option["dataZoom"] = zooms
        return option

    def _named_axis_groups(self):
        """``(key, positions)`` of the named category axes that scroll together: each alone."""
        return [(key, [index]) for key, axes in (("xAxis", self.xAxis), ("yAxis", self.yAxis))
                for index, axis in enumerate(axes) if is_named(axis)]

    def _render_series(self):
        return [series.render() for series in self.series]

    def _render_axes(self, option):
        option["xAxis"] = [axis.render() for axis in self.xAxis]
        option["yAxis"] = [axis.render() for axis in self.yAxis]
        option["grid"] = self._render_grid(self.grid, option)

    def _default_grid(self, option):
        top = 30
        if self._title is not None:
            top += 30
        if self._legend["show"] and self._legend["title"] is None:
            top += 25
        right = 40
        visualmap = option.get("visualMap")
        if (visualmap is not None and visualmap.get("show", True) and visualmap.get("orient") != "horizontal") \
                or self._legend["title"] is not None:
            right = _SCALE_ROOM
        return {"top": top, "left": 40, "right": right, "bottom": 40, "containLabel": True}

    def _render_grid(self, grid, option):
        out = self._default_grid(option)
        out.update(grid.render())
        return out

    def _render_visualmap(self):
        if self._visualmap is None:
            return None
        out = to_plain(self._visualmap)
        if "text" not in out and not out.get("calculable"):
            # A scale without handles shows its values only through its end texts.
            out["text"] = [_scale_text(out.get("max"), out.get("precision")),
                           _scale_text(out.get("min"), out.get("precision"))]
        mapped = [index for index, item in enumerate(self.series) if getattr(item, "_colour_mapped", False)]
        if mapped:
            out["seriesIndex"] = mapped
        return out

    def _render_legend(self):
        names = []
        for item in self.series:
            name = getattr(item, "name", None)
            if isinstance(name, str) and name and name not in names and not getattr(item, "_legend_hidden", False):
                names.append(name)
        legend = {"show": bool(self._legend["show"]), "data": names}
        if self._legend["title"] is not None:
            legend["title"] = self._legend["title"]
        return legend

    # ------------------------------------------------------------------ titles, axes

    def set_title(self, text, fontsize=None):
        """Set the chart title.

        Parameters
        ----------
        text : str
            The title; ``None`` removes it.
        fontsize : float, optional
            Font size in pixels (15 by default).

        Returns
        -------
        Chart
            This chart.
        """
        if text is None:
            self._title = None
            return self
        size = config.DEFAULT_TITLE_FONTSIZE if fontsize is None else _finite_or_none(fontsize)
        self._title = {"text": text_of(text), "left": "center", "textStyle": {"fontSize": size}}
        return self

    def set_xaxis(self, axis_name=None, lim=None, show=None, axis_label_rotate=None, split_number=None,
                  axis_type=None, data=None):
        """Configure the (first) x axis.

        Parameters
        ----------
        axis_name : str, optional
            The axis title.
        lim : sequence of two numbers, optional
            The axis range ``(low, high)``; None (or a non-finite end) keeps it automatic.
        show : bool, optional
            False hides the axis, True shows it; None leaves it.
        axis_label_rotate : float, optional
            Rotation of the tick labels in degrees.
        split_number : int, optional
            Number of intervals of a value axis.
        axis_type : {"value", "category", "time", "log"}, optional
            The axis type.
        data : sequence, optional
            Category labels (taken as text); makes the axis a category axis.

        Returns
        -------
        Chart
            This chart.
        """
        _configure_axis(self._axis("x"), axis_name=axis_name, lim=lim, show=show, rotate=axis_label_rotate,
                        split_number=split_number, axis_type=axis_type, data=data)
        return self

    def set_yaxis(self, axis_name=None, lim=None, show=None, split_number=None, axis_type=None, data=None,
                  name_location=None, name_gap=None):
        """Configure the (first) y axis.

        Parameters
        ----------
        axis_name : str, optional
            The axis title.
        lim : sequence of two numbers, optional
            The axis range ``(low, high)``.
        show : bool, optional
            False hides the axis, True shows it; None leaves it.
        split_number : int, optional
            Number of intervals of a value axis.
        axis_type : {"value", "category", "time", "log"}, optional
            The axis type.
        data : sequence, optional
            Category labels (taken as text); makes the axis a category axis.
        name_location : {"start", "middle", "end"}, optional
            Where the axis title sits.
        name_gap : float, optional
            Distance in pixels between the axis title and the axis line.

        Returns
        -------
        Chart
            This chart.
        """
        _configure_axis(self._axis("y"), axis_name=axis_name, lim=lim, show=show, split_number=split_number,
                        axis_type=axis_type, data=data, name_location=name_location, name_gap=name_gap)
        return self

    def set_zaxis(self, axis_name=None, lim=None):
        """Configure the z axis of a 3-D chart.

        Parameters
        ----------
        axis_name : str, optional
            The axis title.
        lim : sequence of two numbers, optional
            The axis range.

        Returns
        -------
        Chart
            This chart.
        """
        _configure_axis(self._axis("z"), axis_name=axis_name, lim=lim)
        return self

    def _axis(self, which):
        axes = {"x": self.xAxis, "y": self.yAxis, "z": self.zAxis}[which]
        if not axes:
            raise ValueError("this %s chart has no %s axis" % (type(self).__name__, which))
        return axes[0]

    # ------------------------------------------------------------------ other setters

    def set_tooltip(self, precision=None, show=True):
        """Show or hide tooltips and set the decimals of the values they show.

        Parameters
        ----------
        precision : int, optional
            Decimals of numbers in tooltips; applies to every series of the chart.
        show : bool, default=True
            Whether tooltips appear.

        Returns
        -------
        Chart
            This chart.
        """
        self._tooltip["show"] = bool(show)
        if precision is not None:
            digits = _decimals(precision)
            self._tooltip["precision"] = digits
            for item in self.series:
                tooltip = getattr(item, "tooltip", None)
                if isinstance(tooltip, dict) and "precision" in tooltip:
                    tooltip["precision"] = digits
        return self

    def set_legend(self, title=None):
        """Show the legend of the named series.

        Parameters
        ----------
        title : str, optional
            A heading shown above the legend, which then stands at the right.

        Returns
        -------
        Chart
            This chart.
        """
        self._legend["show"] = True
        self._legend["title"] = None if title is None else text_of(title)
        return self

    def set_visualmap(self, color=None, calculable=None, map_range=None, title=None, map_min=None, map_max=None,
                      precision=None, orient=None):
        """Configure the continuous colour scale (visual map) of the chart.

        Parameters
        ----------
        color : sequence of str, optional
            The colours of the scale, low to high.
        calculable : bool, optional
            Whether the scale has drag handles.
        map_range : sequence of two numbers, optional
            The scale's ends; unordered ends are sorted, and without two finite ends the
            data range is used.
        title : str, optional
            A heading above the scale.
        map_min, map_max : float, optional
            The low and high ends, one at a time.
        precision : int, optional
            Decimals of the scale's labels.
        orient : {"vertical", "horizontal"}, optional
            A vertical scale stands beside the plot, at the right edge; a horizontal one
            lies across the top, under the title, and leaves the plot its whole width.

        Returns
        -------
        Chart
            This chart.

        Raises
        ------
        ValueError
            If the chart has no coloured values (no heat map, no ``samples_color``), or for
            another ``orient``.
        """
        if orient not in (None,) + _ORIENTS:
            raise ValueError("orient must be one of %s; got %r" % (_ORIENTS, orient))
        if self._visualmap is None:
            if self._colour_range is None:
                raise ValueError(
                    "%s has no colour-coded values, so it cannot have a visual map "
                    "(use heatmap, or samples_color in scatterplot/scatter3Dplot)" % type(self).__name__
                )
            self._visualmap = _default_visualmap(self._colour_range, dimension=self._colour_dimension)
        visualmap = self._visualmap
        if color is not None:
            visualmap["inRange"] = {"color": [text_of(item) for item in as_flat(color).tolist()]}
        if calculable is not None:
            visualmap["calculable"] = bool(calculable)
        if map_range is not None:
            ends = [_finite_or_none(item) for item in as_flat(map_range, "map_range").tolist()]
            if len(ends) == 2 and all(isinstance(item, float) for item in ends):
                visualmap["min"], visualmap["max"] = sorted(ends)
            else:
                visualmap["min"], visualmap["max"] = self._colour_range
        if map_min is not None and _finite_or_none(map_min) is not None:
            visualmap["min"] = float(map_min)
        if map_max is not None and _finite_or_none(map_max) is not None:
            visualmap["max"] = float(map_max)
        if title is not None:
            visualmap["text"] = [text_of(title), ""]
        if precision is not None:
            visualmap["precision"] = _decimals(precision)
        if orient == "horizontal":
            visualmap.pop("right", None)
            visualmap.update(orient="horizontal", left="center", top=_SCALE_TOP)
        elif orient == "vertical":
            visualmap.pop("left", None)
            visualmap.update(orient="vertical", right=10, top="middle")
        return self

    def set_toolbox(self, tool_list=None):
        """Show ECharts' toolbox with the given tools.

        Parameters
        ----------
        tool_list : sequence of str, optional
            Tool names such as "saveAsImage" (the default).

        Returns
        -------
        Chart
            This chart.
        """
        tools = ["saveAsImage"] if tool_list is None else [text_of(item) for item in tool_list]
        self._toolbox["show"] = True
        self._toolbox["feature"] = {name: {} for name in tools}
        return self

    def set_figsize(self, figsize):
        """Set the chart size from ``(width, height)`` in inches (100 px per inch).

        A text element (for example "99%") is used as a CSS size unchanged.

        Returns
        -------
        Chart
            This chart.
        """
        self._figsize = _size_from_inches(figsize)
        return self

    def set_grid(self, contain_label=None, right=None):
        """Adjust the plot area of every panel.

        Parameters
        ----------
        contain_label : bool, optional
            Whether the margins include the axis labels.
        right : float or str, optional
            The right margin, in pixels or as a CSS percentage.

        Returns
        -------
        Chart
            This chart.
        """
        for grid in self._grids():
            if contain_label is not None:
                grid.containLabel = bool(contain_label)
            if right is not None:
                grid.right = right
        return self

    def _grids(self):
        return [self.grid]

    def set_event(self, type_="click", event_id=None, func=None, link_id=None, additional_info=None):
        """Link clicks on this chart's items to a kernel-side handler.

        The handler is called as ``func(js_input, additional_info)`` with the clicked
        item's category in ``js_input["selected"]``; the chart options it returns are drawn
        in the page area ``link_id`` (a returned str is shown there).

        Parameters
        ----------
        type_ : {"click"}, default="click"
            The browser event.
        event_id : str, optional
            The registration id; made up when None.
        func : callable, optional
            The handler.
        link_id : str, optional
            The page area that the handler's result is drawn into.
        additional_info : object, optional
            Passed to the handler as its second argument.

        Returns
        -------
        Chart
            This chart.
        """
        from ..render.local_server.utils import register_event

        if type_ != "click":
            raise ValueError("only 'click' events are supported; got %r" % (type_,))
        if func is not None and not callable(func):
            raise TypeError("func must be callable; got %s" % type(func).__name__)
        event_id = register_event(event_id=event_id, func=func, link_id=link_id, py_input=additional_info)
        self._event = {"type_": type_, "event_id": event_id, "link_id": link_id, "task": "singleselect"}
        return self

    # ------------------------------------------------------------------ reference lines, layers

    def add_hline(self, y, line_type=config.DEFAULT_LINE_TYPE, color=config.DEFAULT_LINE_COLOR):
        """Draw a horizontal reference line at ``y`` (a non-finite value draws nothing).

        Returns
        -------
        Chart
            This chart.
        """
        self._add_reference("yAxis", y, line_type, color)
        return self

    def add_vline(self, x, line_type=config.DEFAULT_LINE_TYPE, color=config.DEFAULT_LINE_COLOR):
        """Draw a vertical reference line at ``x`` (a non-finite value draws nothing).

        Returns
        -------
        Chart
            This chart.
        """
        self._add_reference("xAxis", x, line_type, color)
        return self

    def _add_reference(self, axis_key, value, line_type, color):
        if self._kind != "cartesian":
            raise ValueError("reference lines need a 2-D chart; %s has none" % type(self).__name__)
        if isinstance(value, np.generic):
            value = value.item()
        if isinstance(value, numbers.Real) and not isinstance(value, bool):
            if not math.isfinite(value):
                return
        elif isinstance(value, str):
            pass
        else:
            raise TypeError("a reference line needs a number (or a category name); got %r" % (value,))
        host = next((item for item in self.series if _on_first_axes(item)), None)
        if host is None:
            host = _Series("line", data=[], _legend_hidden=True)
            self.series.append(host)
        mark = getattr(host, "markLine", None)
        if not isinstance(mark, dict):
            mark = host.markLine = {"symbol": ["none", "none"], "silent": True, "animation": False, "data": []}
        mark["data"].append({axis_key: value, "lineStyle": {"type": text_of(line_type), "color": text_of(color)}})

    def add(self, chart, yaxis_idx=0):
        """Draw another chart's series on this chart.

        Parameters
        ----------
        chart : Chart
            The layer; its series, axis types and categories, legend names and visual map
            are merged in.
        yaxis_idx : int, default=0
            0 shares this chart's y axis; 1 puts the layer on a second y axis, which takes
            the layer's y-axis name and type.

        Returns
        -------
        Chart
            This chart.
        """
        if not isinstance(chart, Chart):
            raise TypeError("add() takes a chart object; got %s" % type(chart).__name__)
        if chart is self:
            raise ValueError("a chart cannot be added to itself")
        if self._kind != "cartesian" or chart._kind != "cartesian":
            raise ValueError("only 2-D charts can be layered")
        index = int(yaxis_idx)
        if index < 0 or index > len(self.yAxis):
            raise ValueError("yaxis_idx must be between 0 and %d; got %r" % (len(self.yAxis), yaxis_idx))
        layer = copy.deepcopy(chart)
        was_empty = not self.series
        _merge_axis(self.xAxis[0], layer.xAxis[0])
        if index == len(self.yAxis):
            self.yAxis.append(layer.yAxis[0])
        else:
            _merge_axis(self.yAxis[index], layer.yAxis[0])
        precision = layer._tooltip.get("precision")
        for item in layer.series:
            if index:
                item.yAxisIndex = index
            if precision is not None and not isinstance(getattr(item, "tooltip", None), dict):
                item.tooltip = {"precision": precision}
        self.series.extend(layer.series)
        if layer._legend["show"]:
            self._legend["show"] = True
        if self._visualmap is None and layer._visualmap is not None:
            self._visualmap = layer._visualmap
        if self._colour_range is None:
            self._colour_range = layer._colour_range
            self._colour_dimension = getattr(layer, "_colour_dimension", 2)
        if was_empty:
            # An empty container takes the first layer's way of showing tooltips.
            self._tooltip["trigger"] = layer._tooltip.get("trigger", "item")
        return self


def _on_first_axes(series):
    return (
        series.type not in ("tree", "scatter3D")
        and not getattr(series, "xAxisIndex", 0)
        and not getattr(series, "yAxisIndex", 0)
    )


def _merge_axis(mine, theirs):
    """Fold a layer's axis into ours: ours wins, categories are united in order."""
    their_attrs = theirs._public()
    if their_attrs.get("type") == "category" and getattr(mine, "type", "value") != "category":
        if not getattr(mine, "data", None):
            mine.type = "category"
    if getattr(mine, "type", None) == "category" and their_attrs.get("data"):
        categories = list(getattr(mine, "data", None) or [])
        categories.extend(item for item in their_attrs["data"] if item not in categories)
        mine.data = categories
        if is_named(theirs):
            mark_named(mine)
    if getattr(mine, "_zone", None) is None and getattr(theirs, "_zone", None) is not None:
        name_zone(mine, theirs._zone)
    for key, value in their_attrs.items():
        if key == "axisLabel":
            for label_key, label_value in value.items():
                mine.axisLabel.setdefault(label_key, label_value)
        elif key not in vars(mine):
            setattr(mine, key, value)


def _configure_axis(axis, axis_name=None, lim=None, show=None, rotate=None, split_number=None, axis_type=None,
                    data=None, name_location=None, name_gap=None):
    if axis_name is not None:
        axis.name = text_of(axis_name)
        if not hasattr(axis, "nameLocation"):
            axis.nameLocation = "middle"
        if not hasattr(axis, "nameGap"):
            axis.nameGap = "auto"
    if name_location is not None:
        if name_location not in _NAME_LOCATIONS:
            raise ValueError("name_location must be one of %s; got %r" % (_NAME_LOCATIONS, name_location))
        axis.nameLocation = name_location
    if name_gap is not None:
        axis.nameGap = _finite_or_none(name_gap)
    if lim is not None:
        ends = list(lim) if not isinstance(lim, np.ndarray) else lim.tolist()
        if len(ends) != 2:
            raise ValueError("lim must be a pair (low, high); got %r" % (lim,))
        axis.min, axis.max = (_finite_or_none(item) for item in ends)
    if show is not None:
        axis.show = bool(show)
    if rotate is not None:
        axis.axisLabel["rotate"] = _finite_or_none(rotate)
    if split_number is not None:
        axis.splitNumber = int(split_number)
    if axis_type is not None:
        if axis_type not in _AXIS_TYPES:
            raise ValueError("axis_type must be one of %s; got %r" % (_AXIS_TYPES, axis_type))
        axis.type = axis_type
    if data is not None:
        data = as_flat(data, "data")
        axis.data = texts_of(data)
        axis.type = "category"
        mark_named(axis)
        name_zone(axis, date_zone(data))


def _decimals(precision):
    if isinstance(precision, bool) or not isinstance(precision, (numbers.Integral, np.integer)):
        if isinstance(precision, numbers.Real) and float(precision).is_integer():
            precision = int(precision)
        else:
            raise ValueError("precision must be a whole number of decimals; got %r" % (precision,))
    digits = int(precision)
    if digits < 0 or digits > 20:
        raise ValueError("precision must be between 0 and 20; got %r" % (precision,))
    return digits


def _scale_text(value, precision):
    if not isinstance(value, numbers.Real) or isinstance(value, bool) or not math.isfinite(value):
        return ""
    decimals = precision if isinstance(precision, int) and not isinstance(precision, bool) and precision >= 0 else 2
    return "%.*f" % (decimals, value)


def _default_visualmap(colour_range, dimension=2):
    from .utils import auto_round_num

    low, high = colour_range
    return {
        "type": "continuous",
        "show": True,
        "min": low,
        "max": high,
        "calculable": False,
        "precision": auto_round_num([low, high]),
        "dimension": dimension,
        "inRange": {"color": list(config.DEFAULT_SQUENCIAL_PALETTE)},
        "orient": "vertical",
        "right": 10,
        "top": "middle",
    }


def colour_range(values):
    """The finite (low, high) range of colour values; (0, 1) when there is none."""
    values = np.asarray(values, dtype=float)
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return (0.0, 1.0)
    return (float(finite.min()), float(finite.max()))


def map_colours(chart, values, dimension):
    """Colour the points of ``chart`` by ``values``, its data column ``dimension``, through the
    default continuous visual map."""
    chart._colour_range = colour_range(values)
    chart._colour_dimension = dimension
    chart._visualmap = _default_visualmap(chart._colour_range, dimension=dimension)


def name_zone(axis, zone):
    """Let ``axis`` name the time ``zone`` (None for none) of the zoned dates it is drawn
    from, after the name it is given."""
    axis._zone = zone


def point_axes(chart, column, axis_type, zone=None):
    """Set the axes of a chart of points over the x values ``column``: the x axis of
    ``axis_type`` (its categories in order of appearance, else scaled to the data), naming
    the time ``zone`` of zoned dates, and a y axis scaled to the data."""
    chart.xAxis[0].type = axis_type
    name_zone(chart.xAxis[0], zone)
    if axis_type == "category":
        chart.xAxis[0].data = unique_in_order(column.tolist())
    else:
        chart.xAxis[0].scale = True
    chart.yAxis[0].scale = True
