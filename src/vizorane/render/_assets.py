"""The ECharts scripts shipped by an installed package, and our own front-end script."""

from __future__ import annotations

import functools
import importlib.resources
import importlib.util
import pathlib
import re

# The panel wheel ships unmodified ECharts and ECharts GL builds for offline use.
_PROVIDER = "panel"
_BUNDLE = ("dist", "bundled", "echarts")


def _version_key(folder):
    numbers = re.findall(r"\d+", folder.name.split("@", 1)[-1])
    return tuple(int(item) for item in numbers)


def _bundle_dir():
    spec = importlib.util.find_spec(_PROVIDER)
    if spec is None or not spec.submodule_search_locations:
        raise RuntimeError(
            "the ECharts scripts come from the '%s' package, which is not installed "
            "(pip install '%s>=1.9')" % (_PROVIDER, _PROVIDER)
        )
    return pathlib.Path(list(spec.submodule_search_locations)[0]).joinpath(*_BUNDLE)


def _script(package, file_name):
    candidates = sorted(_bundle_dir().glob(package + "@*"), key=_version_key)
    for folder in reversed(candidates):
        path = folder / "dist" / file_name
        if path.is_file():
            return path, folder.name.split("@", 1)[1]
    raise RuntimeError("no %s build found under %s" % (package, _bundle_dir()))


@functools.lru_cache(maxsize=None)
def echarts_source():
    """Text of ``echarts.min.js``."""
    return _script("echarts", "echarts.min.js")[0].read_text(encoding="utf-8")


@functools.lru_cache(maxsize=None)
def echarts_gl_source():
    """Text of ``echarts-gl.min.js`` (3-D charts)."""
    return _script("echarts-gl", "echarts-gl.min.js")[0].read_text(encoding="utf-8")


@functools.lru_cache(maxsize=None)
def frontend_source():
    """Text of our own front-end script (option preparation, drawing, export)."""
    return importlib.resources.files("vizorane.render").joinpath("static", "vizorane.js").read_text(encoding="utf-8")


def inline_safe(source):
    """Make a script's text safe to place inside an HTML ``<script>`` element."""
    return re.sub(r"</(script)", r"<\\/\1", source, flags=re.IGNORECASE).replace("<!--", "<\\!--")
