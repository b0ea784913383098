"""Figures: an empty chart to layer other charts on, or a page area to draw into later."""

from __future__ import annotations

from .chart import Chart, _size_from_inches


class Figure(Chart):
    """A chart with one x and one y axis and no series, to ``add`` layers to.

    Parameters
    ----------
    chart_id : str, optional
        The chart id; with :meth:`show` also the DOM id of the page area.
    figsize : tuple, optional
        ``(width, height)`` in inches (100 px per inch); a text width is CSS.

    Examples
    --------
    >>> from vizorane import lineplot
    >>> figure = Figure().add(lineplot([0, 1], [0, 1], label="Pred"))
    >>> [series["name"] for series in figure.render()["series"]]
    ['Pred']
    """

    def __init__(self, chart_id=None, figsize=None):
        super().__init__(chart_id=chart_id)
        if figsize is not None:
            self._figsize = _size_from_inches(figsize)

    def show(self):
        """Display an empty page area whose DOM id is this figure's ``chart_id``.

        Charts whose options name that id in ``"link_id"`` draw into it.
        """
        from ..render.utils import show_placeholder

        show_placeholder(self.chart_id, self._figsize)
