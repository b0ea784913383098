"""The exploration helper of a data set, which runs its exploration analyses."""

from __future__ import annotations

from kavrin.utils.forwarding import DataHelper


class DataExplorer(DataHelper):
    """Runs the exploration analyses of one data set.

    Each analysis method takes the keyword arguments of the data-set method of the same
    name and returns the result of the analysis's ``run`` on this data set. Each is
    one line, for example ``eda_1d = runs(EDA1D)`` (``kavrin.utils.forwarding``).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set explored.
    """
