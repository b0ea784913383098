"""The feature-selection helper of a data set, which runs its feature selectors."""

from __future__ import annotations

from kavrin.utils.forwarding import DataHelper


class FeatureSelection(DataHelper):
    """Runs the feature-selection analyses of one data set.

    Each analysis method takes the keyword arguments of the data-set method of the same
    name and returns the result of the analysis's ``run`` on this data set. Each is
    one line, for example ``feature_select_corr = runs(FeatureSelectCORR)`` (``kavrin.utils.forwarding``).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose features are selected.
    """
