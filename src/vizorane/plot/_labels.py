"""Axis labels that read: every name of a category axis of named items drawn against its own
bar, in a window that scrolls when the names do not all fit; axis ends at the ticks' precision.

A category axis of named items (features, feature pairs, segments, models) must show each
name, since a reader matches a bar to its name by position. The axis draws every label
(``axisLabel.interval`` 0) and carries a slider (an ECharts ``dataZoom``) over its categories:
the window shows as many names as fit ``LABEL_PITCH`` apart and starts where a
reader starts, at the top of a lying bar chart (its last, most important entries) and at the
left of an upright one. The front end fits the window again to the size the chart is drawn
at, and hides the slider when every name fits.
"""

from __future__ import annotations

import json
import math
import numbers

from . import config

# Pixels from one name to the next: along a vertical axis a 12 px line of text and a quarter
# line between lines; along a horizontal one, where names are turned as far as they need (up
# to upright), the line and a half that turned names keep between them.
LABEL_PITCH = {"yAxis": 15, "xAxis": 20}
# The slider across the axis: its thickness, and its gap from the chart's edge.
SLIDER_SIZE = 14
SLIDER_EDGE = 4


def mark_named(axis):
    """Mark a category axis as one of named items."""
    axis._named = True


def is_named(axis):
    return bool(getattr(axis, "_named", False)) and getattr(axis, "type", None) == "category"


def _pixels(value, total):
    """A grid margin (px number, "N%" or "Npx") in pixels of ``total``."""
    if isinstance(value, str):
        text = value.strip()
        try:
            if text.endswith("%"):
                return float(text[:-1]) * total / 100.0
            return float(text[:-2] if text.endswith("px") else text)
        except ValueError:
            return 0.0
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return float(value)
    return 0.0


def _axis_length(option, key, grid_index):
    """Pixels along the axis ``key`` of the grid ``grid_index``, at the chart's own size."""
    size = option.get("figsize") if isinstance(option.get("figsize"), dict) else {}
    vertical = key == "yAxis"
    total = size.get("height" if vertical else "width")
    if not isinstance(total, numbers.Real) or isinstance(total, bool) or total <= 0:
        total = config.DEFAULT_HEIGHT if vertical else config.DEFAULT_WIDTH
    grids = option.get("grid")
    grid = grids[grid_index] if isinstance(grids, list) and grid_index < len(grids) else grids
    if not isinstance(grid, dict):
        return float(total)
    low, high = ("top", "bottom") if vertical else ("left", "right")
    return max(0.0, total - _pixels(grid.get(low), total) - _pixels(grid.get(high), total))


def window(count, shown, from_end):
    """The first and last position of a window of ``shown`` of ``count`` categories, at the
    end or the start of the axis."""
    shown = max(1, min(count, shown))
    return (count - shown, count - 1) if from_end else (0, shown - 1)


def windows(option, key, indices):
    """The ``dataZoom`` entries over the named category axes ``indices`` of ``option[key]``
    (one axis, or several that share their categories): a slider, and the mouse wheel over
    the chart moving the window; none when there is nothing to scroll."""
    axes = option.get(key) or []
    first = axes[indices[0]]
    count = len(first.get("data") or [])
    if count < 2:
        return []
    shown = int(_axis_length(option, key, first.get("gridIndex", 0)) // LABEL_PITCH[key])
    start, end = window(count, shown, from_end=key == "yAxis")
    zoom = {
        "type": "slider",
        key + "Index": list(indices),
        "startValue": start,
        "endValue": end,
        "show": end - start + 1 < count,
        # The window keeps the number of names that fit; dragging moves it.
        "zoomLock": True,
        "brushSelect": False,
        "showDetail": False,
        "showDataShadow": False,
        # Bars outside the window are left out without rescaling the value axis.
        "filterMode": "empty",
    }
    if key == "yAxis":
        zoom.update(orient="vertical", width=SLIDER_SIZE, right=SLIDER_EDGE)
    else:
        zoom.update(orient="horizontal", height=SLIDER_SIZE, bottom=SLIDER_EDGE, top=None)
    # The wheel scrolls the names only while some are left out; otherwise it scrolls the page.
    wheel = {"type": "inside", key + "Index": list(indices), "startValue": start, "endValue": end,
             "disabled": not zoom["show"], "zoomLock": True, "zoomOnMouseWheel": False,
             "moveOnMouseWheel": True, "moveOnMouseMove": False, "filterMode": "empty"}
    return [zoom, wheel]


def every_name(axis_option):
    """Draw every name of a rendered named axis (unless its caller said otherwise)."""
    axis_option.setdefault("axisLabel", {}).setdefault("interval", 0)


# ---------------------------------------------------------------------------- axis ends


def nice_interval(span, split_number):
    """The tick interval ECharts gives a value axis of ``span`` cut into ``split_number``
    parts: 1, 2, 3 or 5 times a power of ten (10 rounds up to the next power)."""
    rough = span / split_number
    exponent = math.floor(math.log10(rough))
    fraction = rough / 10 ** exponent
    for limit, step in ((1.5, 1), (2.5, 2), (4, 3), (7, 5)):
        if fraction < limit:
            return step * 10 ** exponent
    return 10 ** (exponent + 1)


def decimals_of(number):
    """Decimals needed to write ``number`` (at most 20)."""
    for digits in range(21):
        if abs(round(number, digits) - number) <= abs(number) * 1e-9:
            return digits
    return 20


def end_formatter(axis_option):
    """A label formatter for a value axis whose given ends are written with more digits than
    its ticks: those ends are written at the ticks' precision (a set end of
    0.8446666666666667 reads 0.84 beside ticks 0.82 and 0.86; one digit more where that would
    read as a tick: 0.7779 reads 0.778 beside a tick 0.78), every other label as ECharts writes
    it. None when no end needs it."""
    if axis_option.get("type", "value") != "value":
        return None
    label = axis_option.get("axisLabel")
    if isinstance(label, dict) and ("formatter_func" in label or "formatter" in label):
        return None
    ends = [axis_option.get(key) for key in ("min", "max")]
    ends = [end for end in ends if isinstance(end, numbers.Real) and not isinstance(end, bool)
            and math.isfinite(end)]
    if not ends:
        return None
    split_number = axis_option.get("splitNumber")
    split_number = split_number if isinstance(split_number, int) and split_number > 0 else 5
    interval = None
    if len(ends) == 2 and ends[1] > ends[0]:
        interval = nice_interval(ends[1] - ends[0], split_number)
        digits = decimals_of(interval)
    else:
        # Without the other end the ticks are not known: three significant digits.
        magnitude = max(abs(end) for end in ends)
        digits = max(0, 2 - math.floor(math.log10(magnitude))) if magnitude > 0 else 0
    # An end written with a digit more than the ticks (-0.05 beside 0.2, 0.4, ...) was chosen
    # as it stands; longer ones come from the data.
    raw = [float(end) for end in ends if decimals_of(end) > digits + 1]
    if not raw:
        return None
    texts = []
    for end in raw:
        shown = digits
        if interval is not None and abs(round(end, digits) / interval - round(round(end, digits) / interval)) < 1e-9:
            shown += 1
        texts.append([end, _number_text(end, shown)])
    # Only those ends are written so: the ticks between them already read at their precision.
    return {"arguments": "value,index",
            "body": "var ends = %s; for (var i = 0; i < ends.length; i += 1) { if (value === ends[i][0]) "
                    "return ends[i][1]; } return echarts.format.addCommas(value);" % json.dumps(texts)}


def _number_text(value, digits):
    """``value`` to ``digits`` decimals with thousands separators, as ECharts writes numbers
    (no trailing zeros)."""
    text = "{:,.{}f}".format(round(value, digits), digits)
    return text.rstrip("0").rstrip(".") if "." in text else text
