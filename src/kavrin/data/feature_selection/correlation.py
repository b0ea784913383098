"""Feature selection by the strength of each feature's association with the target."""

from __future__ import annotations

import vizorane as vz  # noqa: F401
import numpy as np
import pandas as pd  # noqa: F401

from kavrin.data.feature_selection.xgb_pfi import importance_chart, importance_table
from kavrin.data.utils.correlation import check_kind, check_method, coded_column, pair_association
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import require_rows


class FeatureSelectCORR:
    """Selects the features whose absolute association with the target exceeds a threshold.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose features are selected.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_corr"

    @typed
    def run(self, dataset: str = "train", method: str = "pearson", threshold: float = 0.2, random_state: int = 0):
        """Select features by the absolute value of their association with the target.

        The measure depends on the types of the feature and the target: the chosen
        ``method`` for a numerical feature and a numerical target, Theil's U (the
        uncertainty coefficient) for two categorical columns, and the correlation ratio for
        a numerical and a categorical column. The features whose absolute association
        exceeds the threshold are selected; a date or mixed feature gets NaN and is never
        selected. A horizontal bar chart shows the values with
        the threshold as a line.

        Parameters
        ----------
        dataset : str, default="train"
            The partition to analyse: "main", "train", "test" or the name of an extra data
            set.
        method : {"pearson", "spearman", "kendall", "xicor"}, default="pearson"
            The measure for numerical pairs: Pearson's linear correlation, Spearman's rank
            correlation, Kendall's tau, or the xi correlation coefficient, which detects
            monotone and non-monotone dependence and typically ranges from 0 to 1.
        threshold : float, default=0.2
            The absolute association a feature must exceed to be selected.
        random_state : int, default=0
            Recorded in the inputs; nothing is drawn at random.

        Returns
        -------
        ValidationResult
            - key: "data_fs_corr"
            - data: name of the data set
            - inputs: the arguments
            - value: "selected", the names of the selected features in feature order
            - table: "Name", "Importance" (the absolute association) and "Selected" per
              feature, strongest first; a value that cannot be measured is NaN and last
            - options: the bar chart of the values with the threshold line
        """
        inputs = {"dataset": dataset, "method": method, "random_state": random_state, "threshold": threshold}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        require_rows(X.shape[0], dataset)
        # The type the features and the target share side by side in one table (which fails
        # without a target): each column is read as that table's column would be.
        common = np.hstack([X[:0], y if y is None else y[:0]]).dtype
        target = self.dataset.target_feature_name
        target_kind = self.dataset.all_feature_types[self.dataset.target_feature_index]
        features = list(zip(self.dataset.feature_names, self.dataset.feature_types))
        corr_list = []
        if features:
            check_method(method)
            check_kind(target, target_kind)
            coded_target = coded_column(y[:, 0].astype(common, copy=False), target_kind)
        for position, (feature, kind) in enumerate(features):
            if kind not in (NUMERICAL, CATEGORICAL):
                # No measure relates a date or mixed feature to the target: not selected.
                corr_list.append(np.nan)
                continue
            coded = coded_column(X[:, position].astype(common, copy=False), kind)
            corr_list.append(np.abs(pair_association(coded, kind, coded_target, target_kind, method)))
        selected, table = importance_table(self.dataset.feature_names, corr_list, threshold)
        options = importance_chart(table, threshold, "Feature Selection (Correlation)")
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                value={"selected": selected}, options=options)
