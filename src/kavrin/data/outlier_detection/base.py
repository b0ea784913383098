"""The outlier-detection helper of a data set, which runs its outlier detectors."""

from __future__ import annotations

from kavrin.data.outlier_detection.cblof import ODCBLOF
from kavrin.data.outlier_detection.isolation_forest import ODIsolationForest
from kavrin.data.outlier_detection.pca import ODPCA
from kavrin.utils.forwarding import DataHelper, runs


class OutlierDetection(DataHelper):
    """Runs the outlier detectors of one data set.

    Each analysis method takes the keyword arguments of the data-set method of the same
    name and returns the result of the detector's ``run`` on this data set. Each is
    one line, for example ``detect_outlier_pca = runs(ODPCA)`` (``kavrin.utils.forwarding``).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set scored.
    """

    detect_outlier_pca = runs(ODPCA)
    detect_outlier_isolation_forest = runs(ODIsolationForest)
    detect_outlier_cblof = runs(ODCBLOF)
