"""The scripts a standalone HTML page needs to draw chart options offline."""

from __future__ import annotations

from ._html import needs_gl, scripts_html


def page_scripts(options=()):
    """HTML ``<script>`` elements that let a standalone page draw chart options offline.

    The page gets ECharts (and ECharts GL when one of ``options`` is a 3-D chart) from the
    installed package, inlined, and the front end that turns stored options into drawings
    (and runs the libraries when the first chart is drawn).
    A chart is then drawn into ``<div id="ID">`` from its options in
    ``<script type="application/json" id="ID-option">`` by ``window.vizorane.draw("ID")``.

    Parameters
    ----------
    options : iterable of dict, default=()
        The chart options the page will draw; only read to decide whether ECharts GL is needed.

    Returns
    -------
    str
        The script elements, to be placed once in the page before the charts are drawn.
    """
    return scripts_html(any(isinstance(option, dict) and needs_gl(option) for option in options))
