"""The charting library held once by a widget, for the charts of widget output areas.

A chart drawn into an output area (the dashboard's panels) carries only its options; the
scripts come from one hidden widget that every such output shows beside its charts. The
page receives the scripts once per kernel session, and a saved notebook keeps them once,
in that widget's state, from which a reopened notebook draws its charts again.
"""

from __future__ import annotations

import threading

import ipyvue
import traitlets

from ._assets import echarts_gl_source, echarts_source, frontend_source

_TEMPLATE = """
<template>
  <span class="vizorane-library" style="display: none"></span>
</template>
<script>
module.exports = {
  mounted() {
    this.load();
  },
  watch: {
    echarts_gl() {
      this.load();
    }
  },
  methods: {
    load() {
      // Each view runs what the page lacks; the front end knows what the page has.
      if (!window.vizorane || typeof window.vizorane.runLibraryText !== "function") {
        const script = document.createElement("script");
        script.text = this.frontend;
        (document.head || document.documentElement).appendChild(script);
        script.remove();
      }
      window.vizorane.runLibraryText("echarts", this.echarts);
      window.vizorane.runLibraryText("echarts-gl", this.echarts_gl);
    }
  }
};
</script>
"""


class ChartLibrary(ipyvue.VueTemplate):
    """A hidden widget holding our front end and ECharts (and ECharts GL once a 3-D chart
    needs it); each of its views runs them on its page unless the page has them."""

    frontend = traitlets.Unicode("").tag(sync=True)
    echarts = traitlets.Unicode("").tag(sync=True)
    echarts_gl = traitlets.Unicode("").tag(sync=True)

    @traitlets.default("template")
    def _template(self):
        return _TEMPLATE


_LOCK = threading.Lock()
_SHARED = None


def shared_library(gl=False):
    """The kernel's one :class:`ChartLibrary`, made anew if it was closed; with ``gl`` it
    holds ECharts GL too (sent to the page the first time a 3-D chart is shown)."""
    global _SHARED
    with _LOCK:
        if _SHARED is None or _SHARED.comm is None:
            _SHARED = ChartLibrary(frontend=frontend_source(), echarts=echarts_source())
        if gl and not _SHARED.echarts_gl:
            _SHARED.echarts_gl = echarts_gl_source()
        return _SHARED
