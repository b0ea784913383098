"""The exploration helper of a data set, which runs its exploration analyses."""

from __future__ import annotations


class DataExplorer:
    """Runs the exploration analyses of one data set.

    Each analysis method takes the keyword arguments of the data-set method of the same
    name and returns the result of the analysis's ``run`` on this data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.
    """

    def __init__(self, dataset):
        self.dataset = dataset
