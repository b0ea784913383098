"""The subsampling helper of a data set, which draws subsamples of its rows."""

from __future__ import annotations


class SubSampling:
    """Draws subsamples of one data set's rows.

    Each method takes the keyword arguments of the data-set method of the same name and
    returns the result of the sampler's ``run`` on this data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set sampled.
    """

    def __init__(self, dataset):
        self.dataset = dataset
