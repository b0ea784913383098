"""Drawing chart options in a notebook: ``vizorane_plot`` and the page-area placeholder."""

from __future__ import annotations

from ._html import chart_html, join_outputs, needs_gl, placeholder_html

__all__ = ["as_option", "chart_outputs", "join_outputs", "show_placeholder", "vizorane_plot"]


def as_option(chart):
    """Chart options from a chart object (rendered) or an options dict (as it is)."""
    if isinstance(chart, dict):
        return chart
    render = getattr(chart, "render", None)
    if callable(render):
        return render()
    raise TypeError("expected chart options (a dict) or a chart object; got %s" % type(chart).__name__)


def _display(html_text):
    from IPython.display import HTML, display

    display(HTML(html_text))


def vizorane_plot(option, return_html=False, silent=False):
    """Draw chart options in the notebook, or return the HTML that draws them.

    The HTML needs no network: the ECharts script comes from an installed package and
    every piece of HTML carries it, so each shown chart draws on any page (a reopened or
    exported notebook too) while the page runs the script only once. Option text is
    embedded as inert JSON, so titles and names cannot break the page. With ``"link_id"``
    in the options the chart draws into that page area (made if missing). To show several
    charts in one output, join their HTML with ``join_outputs``, which keeps one copy of
    each script. Charts of widget output areas, which are saved and updated as widget
    state, are drawn by :func:`chart_outputs` instead, which carries the scripts once.

    Parameters
    ----------
    option : dict or Chart
        Chart options (as ``render()`` gives them, or any ECharts options dict), or a chart.
    return_html : bool, default=False
        Return the HTML text.
    silent : bool, default=False
        Do not display anything.

    Returns
    -------
    str or None
        The HTML when ``return_html`` is true, else None.
    """
    html_text = chart_html(as_option(option))
    if not silent:
        _display(html_text)
    return html_text if return_html else None


def chart_outputs(options):
    """The outputs that draw charts in a widget output area, in the order given.

    Their HTML carries the charts' options only; the scripts come from the kernel's one
    chart library widget, shown as the last output, so an update sends the options and a
    saved notebook holds the library once, in that widget's state. Outputs of a plain
    notebook cell, and HTML given away, carry their scripts instead (:func:`vizorane_plot`).

    Parameters
    ----------
    options : list of dict or Chart
        Chart options, or charts.

    Returns
    -------
    list of dict
        Output records (``"output_type": "display_data"``) for an ``ipywidgets.Output``'s
        ``outputs``: the charts' HTML, then the library's widget view; none for no charts.
    """
    from ._library import shared_library

    options = [as_option(option) for option in options]
    if not options:
        return []
    library = shared_library(gl=any(needs_gl(option) for option in options))
    html_text = "".join(chart_html(option, scripts=False) for option in options)
    view = {"version_major": 2, "version_minor": 0, "model_id": library.model_id}
    return [{"output_type": "display_data", "metadata": {}, "data": {"text/html": html_text, "text/plain": "<chart>"}},
            {"output_type": "display_data", "metadata": {},
             "data": {"application/vnd.jupyter.widget-view+json": view, "text/plain": ""}}]


def show_placeholder(element_id, figsize):
    """Display an empty page area with DOM id ``element_id`` in the current output."""
    _display(placeholder_html(element_id, figsize))
