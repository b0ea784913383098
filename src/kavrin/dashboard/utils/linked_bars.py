"""Bar charts whose bars link to a chart drawn beside them (the clicked feature's effect or
densities): the bar of the feature shown there stands out."""

from __future__ import annotations

import copy

SHOWN_BAR_COLOR = "#ff7f0e"


def _category(options, bar):
    """The feature a bar stands for: bars name their category beside their length."""
    axes = options.get("yAxis") or [{}]
    horizontal = (axes[0] if isinstance(axes, list) else axes).get("type") == "category"
    return bar["value"][1 if horizontal else 0]


def show_bar(options, feature):
    """Highlight the bar of ``feature`` in the first series of the bar chart ``options``, in
    place; None (or a feature without a bar) highlights none. Returns ``options``.

    The highlight is the series' single selection, so a click on another bar moves it there
    as the page draws that bar's chart: the highlighted bar is always the one whose chart is
    shown beside.
    """
    bars = options["series"][0]
    bars["selectedMode"] = "single"
    bars["select"] = {"itemStyle": {"color": SHOWN_BAR_COLOR, "borderWidth": 0}}
    for bar in bars["data"]:
        bar["selected"] = feature is not None and _category(options, bar) == feature
    return options


def select_feature(options, feature):
    """A copy of the bar chart ``options`` whose highlighted bar is that of ``feature``
    (none when it has no bar), as the chart shows after a click on that bar."""
    return show_bar(copy.deepcopy(options), feature)
