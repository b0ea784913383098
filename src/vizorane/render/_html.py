"""Chart HTML for notebooks: inert option JSON, unique element ids, scripts from packages."""

from __future__ import annotations

import html
import json
import re
import uuid

from ..plot._convert import to_plain
from ._assets import echarts_gl_source, echarts_source, frontend_source, inline_safe

_CSS_LENGTH = re.compile(r"^\s*\d+(\.\d+)?\s*(px|%|em|rem|vw|vh)?\s*$")


def option_json(option):
    """JSON text of chart options that is safe inside an HTML ``<script>`` element.

    ``<``, ``>`` and ``&`` are written as ``\\u003c`` and friends (and everything beyond
    ASCII as ``\\u`` escapes), so no user text can close the element or open a comment.
    """
    try:
        text = json.dumps(option, allow_nan=False, separators=(",", ":"))
    except (TypeError, ValueError):
        text = json.dumps(to_plain(option), allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def needs_gl(option):
    """Tell whether the options hold a 3-D component (drawn by ECharts GL)."""
    if "grid3D" in option:
        return True
    series = option.get("series") or []
    if isinstance(series, dict):
        series = [series]
    return any(isinstance(item, dict) and str(item.get("type", "")).endswith("3D") for item in series)


def library_block():
    """The ECharts script, run only where the page does not have it yet."""
    # Hiding define/exports/module keeps the script from registering as an AMD or
    # CommonJS module (the classic notebook loads RequireJS), so it sets window.echarts.
    return (
        "<script>(function(define,exports,module){if(!window.echarts){\n"
        + inline_safe(echarts_source())
        + "\n}}).call(window);</script>"
    )


def gl_block():
    """The ECharts GL script, run once per page after ECharts."""
    return (
        "<script>(function(define,exports,module){if(window.echarts&&!window.__vizoraneGL){\n"
        + inline_safe(echarts_gl_source())
        + "\nwindow.__vizoraneGL=true;}}).call(window);</script>"
    )


def chart_html(option, with_library, with_gl):
    """HTML that draws one chart; element ids are new on every call."""
    holder = "vz-" + uuid.uuid4().hex
    parts = ['<div class="vizorane-output">']
    if with_library:
        parts.append(library_block())
    if with_gl:
        parts.append(gl_block())
    parts.append("<script>" + inline_safe(frontend_source()) + "</script>")
    parts.append('<div id="%s" class="vizorane-chart"></div>' % holder)
    parts.append('<script type="application/json" id="%s-option">%s</script>' % (holder, option_json(option)))
    parts.append('<script>window.vizorane.draw("%s");</script>' % holder)
    parts.append("</div>")
    return "".join(parts)


def _css_size(value, fallback):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return "%gpx" % value
    if isinstance(value, str) and _CSS_LENGTH.match(value):
        return value.strip()
    return "%dpx" % fallback


def placeholder_html(element_id, figsize):
    """An empty page area with DOM id ``element_id``, for linked charts to draw into."""
    figsize = figsize if isinstance(figsize, dict) else {}
    style = "width:%s;max-width:100%%;height:%s;" % (
        _css_size(figsize.get("width"), 600),
        _css_size(figsize.get("height"), 600),
    )
    return '<div id="%s" class="vizorane-area" style="%s"></div>' % (
        html.escape(str(element_id), quote=True),
        html.escape(style, quote=True),
    )
