"""Two-feature view: a scatter, a box plot or dodged category shares of two columns."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.data.exploration._common import (coloured_scatter, hide_axis_lines, require_charted_rows,
                                           require_drawable, sample_note, sample_of)
from kavrin.data.utils.dates import feature_reading, one_order, read_dates
from kavrin.data.utils.preprocess import clean_nan_inf
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index


class EDA2D:
    """A chart of two features of a data set, chosen by their types.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_2d"

    @typed
    def run(self, feature_x: str, feature_y: str, feature_color: str = None, dataset: str = "main",
            sample_method: str = "random", sample_size: int = None, smoother_order: int = None,
            random_state: int = 0):
        """Chart two features against each other.

        By the types of (x, y): numerical or date against numerical gives a scatter plot,
        optionally coloured by ``feature_color`` (a colour scale for a numerical feature, a
        legend for a categorical one) and with a polynomial trend; categorical against
        numerical an upright box plot, numerical against categorical a lying one;
        categorical against categorical one bar per pair of categories, its share of all
        rows (categories compared by their first 32 characters). Rows with a missing or
        infinite value in a charted column (the colour column included) are left out; when
        that leaves none of the rows drawn, ``ValueError`` names the features instead of an
        empty chart; a scatter of more than 100,000 rows is refused too, naming
        ``sample_size``. A chart of a sample says so in its title ("A random sample of 100 of
        10,000 rows").

        Parameters
        ----------
        feature_x : str
            The feature on the x axis.
        feature_y : str
            The feature on the y axis.
        feature_color : str, default=None
            The feature that colours a scatter plot.
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        sample_method : {"random", "none"}, default="random"
            How rows are drawn when there are more than ``sample_size``; "none" uses every
            row.
        sample_size : int, default=None
            Draw at most this many rows; None uses every row.
        smoother_order : int, default=None
            Degree of the polynomial trend of a scatter plot; None draws none.
        random_state : int, default=0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            key "data_eda_2d", with the call's ``inputs`` and the chart in ``options``.

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("CaliforniaHousing")
        >>> result = ds.eda_2d(feature_x="MedInc", feature_y="MedHouseVal", smoother_order=2)
        >>> result.key
        'data_eda_2d'
        """
        inputs = {"dataset": dataset, "feature_color": feature_color, "feature_x": feature_x,
                  "feature_y": feature_y, "random_state": random_state, "sample_method": sample_method,
                  "sample_size": sample_size, "smoother_order": smoother_order}
        names, types = self.dataset.all_feature_names, self.dataset.all_feature_types
        fidx_x, fidx_y = feature_index(feature_x, names), feature_index(feature_y, names)
        type_x, type_y = types[fidx_x], types[fidx_y]
        sample, total = sample_of(self.dataset, dataset, sample_size, random_state, sample_method)
        positions = [fidx_x, fidx_y]
        if feature_color is not None:
            positions.append(feature_index(feature_color, names))
        subdata = clean_nan_inf(sample, clean_features=positions)
        require_charted_rows(subdata, sample.shape[0], total, dataset, [feature_x, feature_y], feature_color)
        x, y = subdata[:, fidx_x], subdata[:, fidx_y]
        if type_x in (NUMERICAL, DATE) and type_y == NUMERICAL:
            require_drawable(x.shape[0])
            if type_x == DATE:
                # Dates stored as text still go on a time axis, read as the whole feature's. The
                # values stay objects: pandas would read a zoned one past the year 9999 wrongly.
                reading = one_order(feature_reading(self.dataset, feature_x), feature_x)
                x = read_dates(pd.Series(x, dtype=object), reading).to_numpy()
            if feature_color is None:
                chart = vz.scatterplot(x=x, y=y, smoother_order=smoother_order)
            else:
                colour = positions[2]
                chart = coloured_scatter(vz.scatterplot, {"x": x, "y": y}, subdata[:, colour], types[colour],
                                         feature_color, smoother_order=smoother_order, allow_large=False)
        elif type_x == CATEGORICAL and type_y == NUMERICAL:
            chart = vz.boxplot(x=x, y=y, orient="vertical", outliers=True)
        elif type_x == NUMERICAL and type_y == CATEGORICAL:
            chart = vz.boxplot(x=y, y=x, orient="horizontal", outliers=True)
        elif type_x == CATEGORICAL and type_y == CATEGORICAL:
            pairs, counts = np.unique(subdata[:, [fidx_x, fidx_y]].astype("<U32"), return_counts=True, axis=0)
            chart = vz.barplot(x=pairs[:, 0], y=counts / counts.sum(), label=pairs[:, 1], multiple="dodge")
            chart.set_legend(title=feature_y)
        else:
            raise ValueError("The type of " + feature_x + " is " + type_x + ", and the type of " + feature_y
                             + " is " + type_y + " which is not supported.")
        chart.set_xaxis(axis_name=feature_x)
        chart.set_yaxis(axis_name="Percentage" if type_x == type_y == CATEGORICAL else feature_y)
        chart.set_tooltip(precision=4)
        note = sample_note(sample.shape[0], total)
        if note is not None:
            # A chart of some rows says so: its outliers and spread are those of the sample.
            chart.set_title(note, fontsize=12)
        hide_axis_lines(chart, ("yAxis", "xAxis"))
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=chart.render())
