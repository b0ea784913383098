"""Tree diagrams: nodes labelled by name and linked to their children."""

from __future__ import annotations

from ._bag import _Series
from ._convert import to_plain
from .chart import Chart


class _TreeChart(Chart):
    """A chart without axes; ``grid`` gives the margins the trees are drawn within."""

    _kind = "tree"

    def __init__(self, chart_id=None):
        super().__init__(chart_id=chart_id)
        self.xAxis = []
        self.yAxis = []

    def _render_axes(self, option):
        option["grid"] = self._render_grid(self.grid, option)

    def _default_grid(self, option):
        grid = super()._default_grid(option)
        grid.update(left="15%", right="15%")
        return grid


def _check_records(records, path="tree_diagram"):
    for index, record in enumerate(records):
        where = "%s[%d]" % (path, index)
        if not isinstance(record, dict) or "name" not in record:
            raise ValueError("%s must be a dict with a 'name'; got %r" % (where, record))
        children = record.get("children")
        if children is not None:
            if not isinstance(children, (list, tuple)):
                raise ValueError("%s['children'] must be a list" % where)
            _check_records(children, where + "['children']")


def treeplot(tree_diagram):
    """Draw one tree per root record.

    Parameters
    ----------
    tree_diagram : list of dict
        Root records ``{"name", "id", "children"?, "lineStyle": {"color"}?}``; each
        record is a node labelled with its name and linked to its children, and a record's
        ``lineStyle`` colours the line that leads to it.

    Returns
    -------
    Chart
        The tree chart; several roots are stacked top to bottom.
    """
    if isinstance(tree_diagram, dict):
        tree_diagram = [tree_diagram]
    roots = list(tree_diagram)
    _check_records(roots)
    chart = _TreeChart()
    share = 100.0 / max(len(roots), 1)
    for index, root in enumerate(roots):
        series = _Series(
            "tree",
            data=[to_plain(root)],
            orient="LR",
            initialTreeDepth=-1,
            expandAndCollapse=False,
            symbolSize=7,
            label={"position": "left", "verticalAlign": "middle", "align": "right"},
            leaves={"label": {"position": "right", "verticalAlign": "middle", "align": "left"}},
        )
        if len(roots) > 1:
            series.top = "%.4g%%" % (index * share + 2)
            series.bottom = "%.4g%%" % (100 - (index + 1) * share + 2)
        chart.series.append(series)
    return chart
