"""Writing charts as image files without a browser: ECharts' SVG renderer in embedded V8."""

from __future__ import annotations

import atexit
import json
import os
import threading

from ..plot._convert import to_plain
from ._assets import echarts_source, frontend_source
from ._fonts import TextWidths, sans_serif_fonts
from ._html import needs_gl
from .utils import as_option

_FORMATS = ("png", "svg")
_DEFAULT_WIDTH = 600
_DEFAULT_HEIGHT = 600


class _Engine:
    """One JavaScript context holding ECharts and our front end, reused across exports."""

    def __init__(self):
        from py_mini_racer import MiniRacer

        self._context = MiniRacer()
        self._context.eval(echarts_source())
        self._context.eval(frontend_source())
        self._widths = TextWidths()

    def close(self):
        self._context.close()

    def svg(self, option_text, width, height):
        widths = self._widths.missing(option_text + "0123456789.,-+eE%: ()[]")
        if widths is not None:
            self._context.call("vizorane.addTextWidths", widths)
        return self._context.call("vizorane.renderSVG", option_text, width, height)


_ENGINE = None
_ENGINE_LOCK = threading.Lock()


def _engine():
    global _ENGINE
    if _ENGINE is None:
        _ENGINE = _Engine()
    return _ENGINE


@atexit.register
def _close_engine():
    """Close the engine while the interpreter is still whole.

    Left to the interpreter's final clean-up, the engine's own thread may call back into
    Python after threads may no longer run Python: the process then hangs or aborts at exit,
    after the script's last line.
    """
    global _ENGINE
    with _ENGINE_LOCK:
        engine, _ENGINE = _ENGINE, None
        if engine is not None:
            engine.close()


def _pixels(value, fallback):
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0:
        return int(round(value))
    return fallback


def render_svg(option):
    """SVG text of chart options, as the notebook draws them.

    Raises
    ------
    ValueError
        For 3-D charts, which the SVG renderer cannot draw.
    """
    if needs_gl(option):
        kinds = sorted({str(item.get("type")) for item in option.get("series") or [] if isinstance(item, dict)})
        raise ValueError(
            "3-D charts (%s) cannot be exported as images; show them with vizorane_plot instead"
            % (", ".join(kinds) or "grid3D")
        )
    size = option.get("figsize") if isinstance(option.get("figsize"), dict) else {}
    width = _pixels(size.get("width"), _DEFAULT_WIDTH)
    height = _pixels(size.get("height"), _DEFAULT_HEIGHT)
    text = json.dumps(to_plain(option), allow_nan=False)
    with _ENGINE_LOCK:
        return _engine().svg(text, width, height)


def _svg_to_png(svg):
    import resvg_py

    fonts = sans_serif_fonts()
    extra = {"sans_serif_family": fonts[0]} if fonts else {}
    return bytes(resvg_py.svg_to_bytes(svg_string=svg, background="#ffffff", **extra))


def vizorane_save(option, file_name, format="png"):
    """Write a chart as an image file, ``file_name`` plus ``"." + format``.

    Missing folders are created. The picture is drawn by the same ECharts build and
    option preparation as in the notebook, without a browser or network.

    Parameters
    ----------
    option : dict or Chart
        Chart options or a chart; the size comes from ``"figsize"`` (pixels; a text width
        falls back to 600).
    file_name : str or path-like
        The path without extension.
    format : {"png", "svg"}, default="png"
        The image format.

    Raises
    ------
    ValueError
        For another format, or a 3-D chart.
    """
    kind = str(format).lower()
    if kind not in _FORMATS:
        raise ValueError("format must be one of %s; got %r" % (_FORMATS, format))
    option = as_option(option)
    svg = render_svg(option)
    content = svg.encode("utf-8") if kind == "svg" else _svg_to_png(svg)
    path = os.fspath(file_name) + "." + kind
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "wb") as handle:
        handle.write(content)
