"""Local importance of each feature for one sample's prediction."""

from __future__ import annotations

from abc import abstractmethod

import numpy as np
import pandas as pd

import vizorane as vz
from kavrin.testsuite.interpret.fanova.global_effects import MISSING_LABEL
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


def local_chart(names, values, scores, target, prediction, stem_values=None):
    """A bar-and-stem chart of one sample's contributions, the largest magnitude last,
    titled with the prediction and the actual target."""
    order = np.argsort(np.abs(np.asarray(scores, dtype=float)))
    arguments = {"x": np.asarray(names)[order], "y": np.asarray(scores)[order],
                 "value": shown_values(values)[order]}
    if stem_values is not None:
        arguments["stem_value"] = np.asarray(stem_values)[order]
    chart = vz.barstemplot(**arguments)
    if stem_values is not None:
        _anchor_stems(chart)
    chart.set_tooltip(precision=4)
    chart.set_title("Predicted: " + format(np.ravel(prediction)[0], "0.4f")
                    + " | Actual: " + format(np.ravel(target)[0], "0.4f"))
    return chart.render()


def shown_values(values):
    """A sample's values as written beside its bars: a missing value under the label of the
    missing cell, as the effect charts write it, not as "nan"."""
    values = np.asarray(values)
    if values.dtype.kind not in "fO":
        return values
    shown = values.astype(object)
    shown[pd.isna(values)] = MISSING_LABEL
    return shown


def nan_column_means(values):
    """The mean of every column over its values that are not missing (NaN where none is)."""
    defined = ~np.isnan(values)
    counts = defined.sum(axis=0)
    totals = np.where(defined, values, 0.0).sum(axis=0)
    return np.divide(totals, counts, out=np.full(values.shape[1], np.nan), where=counts > 0)


def _anchor_stems(chart):
    # Each stem's two points hold a category position; they are anchored to the label at
    # that position in the bars drawn before them.
    labels = None
    for series in chart.series:
        if series.type == "bar":
            labels = series.x_value
        elif series.type == "line":
            if labels is None:
                raise ValueError("A stem comes before the bars that label it.")
            for point in series.data[:2]:
                point[1] = labels[int(point[1])]


class LocalFeatureImportance:
    """The contribution of each feature to one sample's prediction.

    A mixin: the host holds ``dataset`` and ``model`` and supplies ``calculate_local_fi(X)``
    and ``predict_main_effect(X)``.
    """

    @abstractmethod
    def calculate_local_fi(self, X):
        """Return the feature names, their contributions and the prediction for one row ``X``."""

    @abstractmethod
    def predict_main_effect(self, X):
        """Return each feature's contribution for every row of ``X`` (rows x features)."""

    @staticmethod
    def _visualize_local_fi(names, values, scores, target, prediction):
        return local_chart(names, values, scores, target, prediction)

    def _centring_means(self, X):
        """Each contribution's mean over the rows of ``X`` where it is defined (not missing);
        NaN for a contribution defined on no row."""
        contributions = np.asarray(self.predict_main_effect(X), dtype=float)
        return nan_column_means(contributions)

    @typed
    def run_local_fi(self, dataset: str = "test", sample_index: int = 0, centered=True):
        """Calculate and visualize the local feature importance of one data sample.

        The prediction of the sample is split into one contribution per feature: for the
        functional-ANOVA hosts, the feature's main effect at the sample plus half of each
        interaction that holds the feature. Centred contributions are measured from their
        mean over the partition. A main effect is the model's partial dependence with the other
        features drawn independently from the training rows' marginals (which a built-in model
        keeps from its fit), and a missing value is read at a cell "missing" of its own.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition that holds the sample.
        sample_index : int, default=0
            Position of the sample in the partition; negative positions count from the end.
        centered : bool, default=True
            If True, each contribution has its mean over the rows of the partition
            subtracted (over the rows where it is defined: a model that cannot place a
            missing value leaves the contributions of its feature missing on that row).

        Returns
        -------
        ValidationResult
            - key: "interpret_fi_local"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("centered", "dataset", "sample_index")
            - value: a dictionary with "Name" (the feature names), "Importance" (their
              contributions) and "Values" (the sample's feature values)
            - table: the same as a data frame
            - options: a horizontal bar-stem chart of the contributions, the largest last,
              titled with the prediction and the actual target; shown by the result's
              ``plot()``

        Examples
        --------
        >>> result = ts.interpret_local_fi(sample_index=3)  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"centered": centered, "dataset": dataset, "sample_index": sample_index}
        X, y, _ = partition_rows(self.dataset, dataset)
        row = X[sample_index]
        names, scores, prediction = self.calculate_local_fi(X=row)
        if centered:
            scores = np.asarray(scores, dtype=float) - self._centring_means(X)
        value = {"Name": names, "Importance": scores, "Values": row}
        table = pd.DataFrame(value)
        options = self._visualize_local_fi(names=names, values=row, scores=scores, target=y[sample_index],
                                           prediction=prediction)
        return ValidationResult(key="interpret_fi_local", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
