"""The outlier-detection helper of a data set, which runs its outlier detectors."""

from __future__ import annotations


class OutlierDetection:
    """Runs the outlier detectors of one data set.

    Each analysis method takes the keyword arguments of the data-set method of the same
    name and returns the result of the detector's ``run`` on this data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set scored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
