"""The subsampling helper of a data set, which draws subsamples of its rows."""

from __future__ import annotations

from kavrin.data.subsampling.random_sampling import SubsampleRandom
from kavrin.utils.forwarding import DataHelper, runs


class SubSampling(DataHelper):
    """Draws subsamples of one data set's rows.

    Each method takes the keyword arguments of the data-set method of the same name and
    returns the result of the sampler's ``run`` on this data set. Each is one line, for
    example ``subsample_random = runs(SubsampleRandom)`` (``kavrin.utils.forwarding``).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set sampled.
    """

    subsample_random = runs(SubsampleRandom)
