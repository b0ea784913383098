"""Feature selection by the permutation importance of a small gradient-boosted model."""

from __future__ import annotations

import vizorane as vz
import numpy as np
import pandas as pd
from sklearn.inspection import permutation_importance

from kavrin.data.feature_selection._features import numeric_features, refuse_infinite
from kavrin.models import KvXGBClassifier, KvXGBRegressor
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.parallel import limit_threads
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import require_binary_target, require_rows


def importance_table(names, importance, threshold):
    """The selected names (in given order) and the table of every feature, most important first."""
    selected = [name for name, value in zip(names, importance) if value > threshold]
    table = pd.DataFrame({"Name": np.asarray(names), "Importance": np.asarray(importance, dtype=float),
                          "Selected": np.asarray(importance, dtype=float) > threshold})
    # NaN importances sort last; the positions of the features stay as row labels.
    return selected, table.sort_values("Importance", ascending=False, kind="stable", na_position="last")


def require_varying_target(y, partition, task_type):
    """Refuse a target of one value: no shuffled feature can change what the model predicts
    for it, so every importance would be NaN (or the model refuse the one class in its words).

    Raises
    ------
    ValueError
        Naming the partition and the one class or value.
    """
    values = pd.unique(np.ravel(y))
    if len(values) == 1:
        held = ("class %s only: the XGB-PFI feature selection needs rows of at least two classes"
                if task_type == CLASSIFICATION else
                "the value %s in every row: the XGB-PFI feature selection needs a target that varies")
        value = values[0]
        if isinstance(value, (float, np.floating)) and float(value).is_integer():
            value = int(value)  # a class read as a float: 1, not 1.0
        raise ValueError("The target of %r holds %s." % (partition, held % (value,)))


def importance_chart(table, threshold, title):
    """Horizontal bars of the table's importances, the strongest at the top, and the threshold line."""
    chart = vz.barplot(x=table["Name"].values[::-1], y=table["Importance"].values[::-1], orient="horizontal")
    chart.add_vline(float(threshold), line_type="dashed", color="red")
    chart.set_tooltip(precision=4)
    chart.set_title(title)
    return chart.render()


class FeatureSelectXGBPFI:
    """Selects the features whose share of a boosted model's permutation importance exceeds a threshold.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set whose features are selected.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_xgbpfi"

    @typed
    def run(self, dataset: str = "train", n_repeats: int = 10, threshold: float = 0.1, random_state: int = 0):
        """Select features by the permutation importance of an XGBoost model.

        An XGBoost model (500 trees of depth 2) is trained on the partition, and the
        importance of each feature is evaluated by permutation on the same rows: the mean
        drop of the model's score when the feature's column is shuffled. The importances,
        clipped at 0, are normalised to shares that sum to 1; the features whose share
        exceeds the threshold are selected. A horizontal bar chart shows the shares with
        the threshold as a line.

        Parameters
        ----------
        dataset : str, default="train"
            The partition to analyse: "main", "train", "test" or the name of an extra data
            set.
        n_repeats : int, default=10
            How many times each feature is shuffled.
        threshold : float, default=0.1
            The share a feature must exceed to be selected.
        random_state : int, default=0
            Seed of the shuffling.

        Returns
        -------
        ValidationResult
            - key: "data_fs_xgbpfi"
            - data: name of the data set
            - inputs: the arguments
            - value: "selected", the names of the selected features in feature order
            - table: "Name", "Importance" (the share) and "Selected" per feature, most
              important first
            - options: the bar chart of the shares with the threshold line

        Raises
        ------
        ValueError
            Naming the features that hold text (encode them first) or infinite values, the
            classification target whose values are not 0 and 1, and the partition whose
            target holds missing or infinite values, or one value only.
        """
        inputs = {"dataset": dataset, "n_repeats": n_repeats, "random_state": random_state, "threshold": threshold}
        with limit_threads() as n_threads:
            if self.dataset.task_type == REGRESSION:
                model = KvXGBRegressor(max_depth=2, n_estimators=500, n_jobs=n_threads)
            elif self.dataset.task_type == CLASSIFICATION:
                model = KvXGBClassifier(max_depth=2, n_estimators=500, n_jobs=n_threads)
            X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
            require_rows(X.shape[0], dataset)
            require_binary_target(self.dataset, dataset, y)
            if y is not None:
                require_varying_target(y, dataset, self.dataset.task_type)
            X = numeric_features(X, self.dataset.feature_names, "XGB-PFI")
            refuse_infinite(X, self.dataset.feature_names, "XGB-PFI")
            model.fit(X, y)
            importance = permutation_importance(estimator=model, X=X, y=np.ravel(y), n_repeats=n_repeats,
                                                random_state=random_state).importances_mean
        clipped = np.clip(importance, 0, np.inf)
        with np.errstate(invalid="ignore", divide="ignore"):
            shares = clipped / clipped.sum()
        selected, table = importance_table(self.dataset.feature_names, shares, threshold)
        options = importance_chart(table, threshold, "Feature Selection (XGB-PFI)")
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table,
                                value={"selected": selected}, options=options)
