"""One-feature view: the distribution of one column as a density, a histogram or category shares."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.data.exploration._common import hide_axis_lines, sampled_data
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index

PLOT_TYPES = ("density", "histogram")


class EDA1D:
    """The distribution of one feature of a data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_1d"

    @typed
    def run(self, feature: str, dataset: str = "main", plot_type: str = "density", bins: int = 10,
            sample_size: int = None, random_state: int = 0):
        """Chart the distribution of one feature.

        A numerical feature is drawn as a density curve or a histogram; a categorical
        feature as one bar per category, its share of the rows with a value (a fraction).
        Mixed and date features cannot be drawn.

        Parameters
        ----------
        feature : str
            The feature's name.
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        plot_type : {"density", "histogram"}, default="density"
            The chart of a numerical feature.
        bins : int, default=10
            The number of histogram bins.
        sample_size : int, default=None
            Draw at most this many rows at random; None uses every row.
        random_state : int, default=0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            key "data_eda_1d", with the call's ``inputs`` and the chart in ``options``.

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("SimuCredit")
        >>> result = ds.eda_1d(feature="Balance", plot_type="histogram", bins=20)
        >>> result.key
        'data_eda_1d'
        """
        inputs = {"bins": bins, "dataset": dataset, "feature": feature, "plot_type": plot_type,
                  "random_state": random_state, "sample_size": sample_size}
        fidx = feature_index(feature, self.dataset.all_feature_names)
        column = sampled_data(self.dataset, dataset, sample_size, random_state)[:, fidx]
        kind = self.dataset.all_feature_types[fidx]
        if kind == NUMERICAL:
            values = column.astype(np.float64)
            if plot_type == "density":
                chart = vz.kdeplot(x=values, common_norm=False, fill_area=True)
                chart.set_yaxis(axis_name="Density")
                chart.set_title("Density of %s" % feature)
            elif plot_type == "histogram":
                chart = vz.histplot(x=values, bins=bins, show_label=None)
                chart.set_yaxis(axis_name="Counts")
                chart.set_title("Histogram of %s" % feature)
            else:
                raise ValueError("Unknown plot_type %r; the plot types are %s."
                                 % (plot_type, ", ".join(PLOT_TYPES)))
        elif kind == CATEGORICAL:
            # Missing values are no category (as in the data summary): the shares are those
            # of the present values, and text beside a missing marker still sorts.
            categories, counts = np.unique(column[~pd.isna(column)], return_counts=True)
            chart = vz.barplot(x=categories.astype(str), y=counts / np.sum(counts), orient="vertical")
            chart.set_yaxis(axis_name="Percentage")
            chart.set_title("Histogram of %s" % feature)
        else:
            raise ValueError("%s is of type %s, which cannot be visualized using eda_1d." % (feature, kind))
        chart.set_tooltip(precision=4)
        hide_axis_lines(chart)
        chart.set_xaxis(axis_name=feature, axis_label_rotate=20)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=chart.render())
