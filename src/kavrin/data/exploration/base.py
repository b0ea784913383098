"""The exploration helper of a data set, which runs its exploration analyses."""

from __future__ import annotations

from kavrin.data.exploration.eda_1d import EDA1D
from kavrin.data.exploration.eda_2d import EDA2D
from kavrin.data.exploration.eda_3d import EDA3D
from kavrin.data.exploration.eda_correlation import EDACorrelation
from kavrin.data.exploration.eda_pca import EDAPCA
from kavrin.data.exploration.eda_umap import EDAUMAP
from kavrin.data.exploration.summary import DataSummary
from kavrin.utils.forwarding import DataHelper, runs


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

    summary = runs(DataSummary)
    eda_1d = runs(EDA1D)
    eda_2d = runs(EDA2D)
    eda_3d = runs(EDA3D)
    eda_correlation = runs(EDACorrelation)
    eda_pca = runs(EDAPCA)
    eda_umap = runs(EDAUMAP)
