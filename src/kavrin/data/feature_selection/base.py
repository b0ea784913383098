"""The feature-selection helper of a data set, which runs its feature selectors."""

from __future__ import annotations

from kavrin.data.feature_selection.correlation import FeatureSelectCORR
from kavrin.data.feature_selection.rcit import FeatureSelectRCIT
from kavrin.data.feature_selection.xgb_pfi import FeatureSelectXGBPFI
from kavrin.utils.forwarding import DataHelper, runs


class FeatureSelection(DataHelper):
    """Runs the feature-selection analyses of one data set.

    Each analysis method takes the keyword arguments of the data-set method of the same
    name and returns the result of the analysis's ``run`` on this data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose features are selected.
    """

    feature_select_corr = runs(FeatureSelectCORR)
    feature_select_xgbpfi = runs(FeatureSelectXGBPFI)
    feature_select_rcit = runs(FeatureSelectRCIT)
