"""Chart HTML for notebooks: inert option JSON, unique element ids, scripts from packages."""

from __future__ import annotations

import functools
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


# The libraries travel as inert text that the front end runs once per page, when the first
# chart needs them: every output can carry its own copy (so it draws on a page that has
# none yet, such as a reopened or exported notebook) at little cost to pages that have one.
_LIBRARY_TAG = '<script type="text/plain" data-vizorane-script="%s">'
_FRONTEND_TAG = '<script data-vizorane-script="frontend">'
_OPENING_TAGS = (_LIBRARY_TAG % "echarts", _LIBRARY_TAG % "echarts-gl", _FRONTEND_TAG)
_CLOSING_TAG = "</script>"


@functools.lru_cache(maxsize=None)
def library_block():
    """The ECharts script as an inert element that the front end runs where it is missing."""
    return _LIBRARY_TAG % "echarts" + inline_safe(echarts_source()) + _CLOSING_TAG


@functools.lru_cache(maxsize=None)
def gl_block():
    """The ECharts GL script (3-D charts) as an inert element, run after ECharts."""
    return _LIBRARY_TAG % "echarts-gl" + inline_safe(echarts_gl_source()) + _CLOSING_TAG


@functools.lru_cache(maxsize=None)
def frontend_block():
    """Our front-end script, which draws stored options and runs the libraries once per page."""
    return _FRONTEND_TAG + inline_safe(frontend_source()) + _CLOSING_TAG


def scripts_html(with_gl):
    """Every script one output needs to draw its charts on a page that has none of them."""
    return library_block() + (gl_block() if with_gl else "") + frontend_block()


# Shown in place of the chart until the script draws it, so it stays only where scripts do
# not run: the outputs of a notebook that is not trusted.
UNTRUSTED_TEXT = "Trust this notebook to draw the chart: run Trust Notebook from the command palette."

# Draws the chart once the front end runs: at once after the scripts of the same output,
# or when the page's shared chart library (a widget shown beside the output) has run them.
_DRAW = ('<script>(function draw(tries) {'
         ' if (window.vizorane) window.vizorane.draw("%(id)s");'
         ' else if (tries < 400) setTimeout(draw, 50, tries + 1);'
         ' else document.getElementById("%(id)s").textContent = "%(missing)s";'
         ' })(0);</script>')
_MISSING_TEXT = "vizorane: the chart script is not loaded on this page; run the cell again."


def chart_html(option, scripts=True):
    """HTML that draws one chart; element ids are new on every call.

    With ``scripts`` True the HTML carries every script it needs, so it draws on any page;
    with False it carries only the chart's options and draws on a page whose chart library
    runs (see :func:`vizorane.render.utils.chart_outputs`); with "gl" it carries ECharts GL
    besides where the chart is a 3-D one, for a page that runs ECharts but may have drawn
    no 3-D chart yet (the page of a clicked chart).
    """
    holder = "vz-" + uuid.uuid4().hex
    if scripts == "gl":
        carried = gl_block() if needs_gl(option) else ""
    else:
        carried = scripts_html(needs_gl(option)) if scripts else ""
    return "".join([
        '<div class="vizorane-output">',
        carried,
        '<div id="%s" class="vizorane-chart">%s</div>' % (holder, UNTRUSTED_TEXT),
        '<script type="application/json" id="%s-option">%s</script>' % (holder, option_json(option)),
        _DRAW % {"id": holder, "missing": _MISSING_TEXT},
        "</div>",
    ])


def _pieces(text):
    """Chart HTML cut into ``(piece, tag)`` pairs: every script copy with the opening tag it
    starts with, and the text between copies with the tag None."""
    position = 0
    while True:
        # A copy can start only at an opening tag: the inlined sources hold no
        # "<script", and option JSON holds no "<" at all.
        found = [(text.find(tag, position), tag) for tag in _OPENING_TAGS]
        found = [item for item in found if item[0] >= 0]
        if not found:
            break
        start, tag = min(found)
        end = text.index(_CLOSING_TAG, start) + len(_CLOSING_TAG)
        yield text[position:start], None
        yield text[start:end], tag
        position = end
    yield text[position:], None


def join_outputs(texts):
    """Join chart HTML texts into one output that carries each script once.

    Later copies of a script are dropped; the first one precedes every chart that draws
    with it, since each text carries its scripts ahead of its chart. Nothing else changes.
    """
    seen, pieces = set(), []
    for text in texts:
        for piece, tag in _pieces(text):
            if tag not in seen:
                pieces.append(piece)
            if tag is not None:
                seen.add(tag)
    return "".join(pieces)


def without_page_scripts(text):
    """Chart HTML for a page that already draws charts: without its copies of ECharts and
    of the front end (a copy of ECharts GL stays, since such a page may have drawn no 3-D
    chart)."""
    dropped = (_LIBRARY_TAG % "echarts", _FRONTEND_TAG)
    return "".join(piece for piece, tag in _pieces(text) if tag not in dropped)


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
