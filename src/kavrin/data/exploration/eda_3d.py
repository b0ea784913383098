"""Three-feature view: a three-dimensional scatter of three columns, optionally coloured by a fourth."""

from __future__ import annotations

import vizorane as vz

from kavrin.data.exploration._common import coloured_scatter, cube_box, require_charted_rows, sample_of
from kavrin.data.utils.preprocess import clean_nan_inf
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index


class EDA3D:
    """A three-dimensional scatter of three features of a data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_3d"

    @typed
    def run(self, feature_x: str, feature_y: str, feature_z: str, feature_color: str = None, dataset: str = "main",
            sample_method: str = "random", sample_size: int | None = 1000, random_state: int = 0):
        """Chart three features as a three-dimensional scatter, one point per row.

        Rows with a missing or infinite value in a charted column (the colour column
        included) are left out; when that leaves none of the rows drawn, ``ValueError``
        names the features instead of an empty chart.

        Parameters
        ----------
        feature_x, feature_y, feature_z : str
            The features on the three axes, of any type.
        feature_color : str, default=None
            The feature that colours the points: a colour scale for a numerical feature, a
            legend for a categorical one.
        dataset : str, default="main"
            The partition: "main", "train", "test" or the name of an extra data set.
        sample_method : {"random", "none"}, default="random"
            How rows are drawn when there are more than ``sample_size``; "none" uses every
            row.
        sample_size : int, default=1000
            Draw at most this many rows; None uses every row.
        random_state : int, default=0
            Seed of the row sample.

        Returns
        -------
        ValidationResult
            key "data_eda_3d", with the call's ``inputs`` and the chart in ``options``.

        Examples
        --------
        >>> from kavrin.data.dataset import LocalDataSet
        >>> ds = LocalDataSet()
        >>> ds.load("CaliforniaHousing")
        >>> result = ds.eda_3d("Longitude", "Latitude", "MedInc", feature_color="MedHouseVal")
        >>> result.key
        'data_eda_3d'
        """
        inputs = {"dataset": dataset, "feature_color": feature_color, "feature_x": feature_x,
                  "feature_y": feature_y, "feature_z": feature_z, "random_state": random_state,
                  "sample_method": sample_method, "sample_size": sample_size}
        names = self.dataset.all_feature_names
        axes = [feature_index(feature_x, names), feature_index(feature_y, names), feature_index(feature_z, names)]
        sample, total = sample_of(self.dataset, dataset, sample_size, random_state, sample_method)
        positions = list(axes)
        if feature_color is not None:
            positions.append(feature_index(feature_color, names))
        subdata = clean_nan_inf(sample, clean_features=positions)
        require_charted_rows(subdata, sample.shape[0], total, dataset, [feature_x, feature_y, feature_z],
                             feature_color)
        coordinates = {"x": subdata[:, axes[0]], "y": subdata[:, axes[1]], "z": subdata[:, axes[2]]}
        if feature_color is None:
            chart = vz.scatter3Dplot(**coordinates)
        else:
            colour = positions[3]
            chart = coloured_scatter(vz.scatter3Dplot, coordinates, subdata[:, colour],
                                     self.dataset.all_feature_types[colour], feature_color)
        chart.set_xaxis(axis_name=feature_x, lim=None)
        chart.set_yaxis(axis_name=feature_y, lim=None)
        chart.set_zaxis(axis_name=feature_z, lim=None)
        cube_box(chart)
        chart.set_tooltip(precision=4)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, options=chart.render())
