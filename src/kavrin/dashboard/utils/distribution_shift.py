"""How the features of the samples a test singles out differ from the rest, as a clickable bar chart."""

from __future__ import annotations

import numpy as np
import vizorane as vz
from vizorane.plot.chart import _size_from_inches

from kavrin.dashboard.utils.linked_bars import show_bar
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult

WORST = "Worst"
BASE = "Base"
SHOWN_FEATURES = 10


def plot_dist_shift(js_input, py_input):
    """The click handler of the distance chart: the options of the clicked feature's density
    chart for the two samples, which the charting layer draws in the linked page area.

    It works only on its two arguments (the click and the chart's payload), so the charting
    layer, which keeps handlers for the life of the kernel, keeps no test suite or data set
    alive through it. The feature's density options are edited in place, so that what the
    payload's "options" hold is the chart last shown.

    Parameters
    ----------
    js_input : dict
        The click; "selected" holds the clicked feature.
    py_input : dict
        The payload: "options" (the drift test's chart options), "figsize" (width and height
        in inches, as the bar chart's; a text width is CSS) and "link_id" (the page area the
        chart is drawn into).
    """
    options = py_input["options"]
    figsize = py_input["figsize"]
    link_id = py_input["link_id"]
    selected = js_input["selected"]
    density = options["density"][selected]
    density["legend"]["data"] = [WORST, BASE]
    # The pair is a size in inches, like every size pair of the charts; the options hold pixels.
    density["figsize"] = _size_from_inches(figsize)
    density["link_id"] = link_id
    # Its width follows the area it replaces, as the first density chart's does: a fixed
    # width is cut off where the area is narrower than the panel's nominal width.
    density["auto_size"] = True
    return density


class DistributionShift:
    """The drift between the two samples of a Sample-pair record: distances per feature, the
    first ten (the drift test gives the largest first) drawn as bars whose click shows that
    feature's densities.

    Parameters
    ----------
    ts : LocalTestSuite
        The test suite whose data set holds the samples.
    """

    def __init__(self, ts):
        self.ts = ts

    @typed
    def distribution_shift(self, data_info: dict, distance_metric: str = "PSI", figsize: tuple = (8, 6),
                           link_id: str = None, additional_info: dict = None):
        """Compare the record's first sample ("Worst") with its second ("Base") by the data
        set's drift test, and chart the distances of its first ten features (the largest: the
        drift test orders them so). The first bar is highlighted, and the highlight moves to
        each clicked bar, whose densities are then shown.

        Parameters
        ----------
        data_info : dict
            A Sample-pair record: "dataset1", "dataset2", "sample_idx1", "sample_idx2" and
            optionally "name1" and "name2" (replaced by "Worst" and "Base"); it is not changed.
        distance_metric : str, default="PSI"
            The drift test's distance; also the title and the y-axis name.
        figsize : tuple, default=(8, 6)
            Width and height of the bar chart, in inches.
        link_id : str, default=None
            The page area where a clicked feature's density chart is drawn.
        additional_info : dict, default=None
            The click payload, with "figsize" (width and height of the density chart, in
            inches) and "link_id"; "options" (the drift test's chart options) is added to it. None
            makes one from ``figsize`` and ``link_id``.

        Returns
        -------
        ValidationResult
            Key "", ``value`` {"features": every feature in the drift test's order,
            "value": their distances} and ``options`` the bar chart, whose "event" entry
            names the click event.

        Raises
        ------
        ValueError
            When the drift test finds no feature to compare.
        """
        if len(figsize) < 2:
            raise ValueError("figsize must hold a width and a height, got %r." % (figsize,))
        if additional_info is None:
            additional_info = {"figsize": (figsize[0], figsize[1]), "link_id": link_id}
        # A new record with the two names: the caller's stays as it was. Its sample positions
        # are only read, so they are not copied (they can be as long as the partition).
        pair = dict(data_info)
        pair["name1"] = WORST
        pair["name2"] = BASE
        # The samples may leave a bin empty on one side; the distance is defined there, and
        # NumPy's warnings would only flood the notebook. Scoped: the process's settings stay.
        with np.errstate(divide="ignore", invalid="ignore"):
            drift = self.ts.get_dataset().data_drift_test(distance_metric=distance_metric, **pair)
            scores = drift.value["Distance_Scores"]
            features = list(scores.keys())
            distances = list(scores.values())
            if not features:
                raise ValueError("The drift test found no feature to compare.")
            chart = vz.barplot(x=features[:SHOWN_FEATURES], y=distances[:SHOWN_FEATURES])
            chart.set_title(distance_metric + " (" + WORST + " vs. " + BASE + ")")
            chart.set_yaxis(axis_name=distance_metric)
            chart.set_xaxis(axis_label_rotate=90)
            chart.set_figsize(figsize=(figsize[0], figsize[1]))
            chart.set_tooltip(precision=4)
            additional_info["options"] = drift.options
            chart.set_event(type_="click", event_id=None, func=plot_dist_shift, link_id=link_id,
                            additional_info=additional_info)
            # The bar whose densities are shown stands out: the first one, then each clicked one.
            options = show_bar(chart.render(), features[0])
        self.options_all = drift.options
        return ValidationResult(key="", value={"features": features, "value": distances}, options=options)
