"""Drawing chart options in a notebook: ``vizorane_plot`` and the page-area placeholder."""

from __future__ import annotations

import threading

from ._html import chart_html, needs_gl, placeholder_html

_LOCK = threading.Lock()
_SENT = {"library": None, "gl": None}


def as_option(chart):
    """Chart options from a chart object (rendered) or an options dict (as it is)."""
    if isinstance(chart, dict):
        return chart
    render = getattr(chart, "render", None)
    if callable(render):
        return render()
    raise TypeError("expected chart options (a dict) or a chart object; got %s" % type(chart).__name__)


def _execution_key():
    try:
        from IPython import get_ipython
    except ImportError:  # pragma: no cover - IPython is a dependency
        return None
    shell = get_ipython()
    if shell is None:
        return None
    return (id(shell), shell.execution_count)


def _first_in_cell(part):
    """Whether this output is the first of the running cell that needs ``part``.

    Each cell's output carries the scripts it needs once, so a reloaded notebook draws
    every chart even when earlier outputs were cleared. Outside a notebook every piece of
    HTML carries them.
    """
    key = _execution_key()
    if key is None:
        return True
    with _LOCK:
        if _SENT[part] == key:
            return False
        _SENT[part] = key
        return True


def _display(html_text):
    from IPython.display import HTML, display

    display(HTML(html_text))


def vizorane_plot(option, return_html=False, silent=False):
    """Draw chart options in the notebook, or return the HTML that draws them.

    The HTML needs no network: the ECharts script comes from an installed package and is
    included once per cell's output. Option text is embedded as inert JSON, so titles and
    names cannot break the page. With ``"link_id"`` in the options the chart draws into
    that page area (made if missing).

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
    option = as_option(option)
    with_gl = needs_gl(option)
    html_text = chart_html(
        option,
        with_library=_first_in_cell("library"),
        with_gl=with_gl and _first_in_cell("gl"),
    )
    if not silent:
        _display(html_text)
    return html_text if return_html else None


def show_placeholder(element_id, figsize):
    """Display an empty page area with DOM id ``element_id`` in the current output."""
    _display(placeholder_html(element_id, figsize))
