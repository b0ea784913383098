"""Global importance of a model's input features."""

from __future__ import annotations

from abc import abstractmethod

import numpy as np
import pandas as pd

import vizorane as vz
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


def importance_chart(names, importances, title):
    """A horizontal bar chart of signed importances, the largest magnitude last."""
    order = np.argsort(np.abs(np.asarray(importances, dtype=float)))
    chart = vz.barplot(x=np.asarray(names)[order], y=np.asarray(importances)[order], orient="horizontal")
    chart.set_title(title)
    chart.set_xaxis(axis_name="Importance")
    chart.set_tooltip(precision=4)
    return chart.render()


def importance_result(host, key, dataset, calculate, score_name, visualize):
    """The result of a global importance on a partition: ``calculate(X)`` gives the names and
    their importances, kept under "Name" and ``score_name`` and charted by ``visualize``."""
    inputs = {"dataset": dataset}
    X, _, _ = partition_rows(host.dataset, dataset)
    names, importances = calculate(X)
    value = {"Name": names, score_name: importances}
    table = pd.DataFrame(value)
    options = visualize(names, importances)
    return ValidationResult(key=key, data=host.dataset.name, model=host.model.name, inputs=inputs, value=value,
                            table=table, options=options)


class GlobalFeatureImportance:
    """Global feature importance of an interpretation host's model.

    A mixin: the host holds ``dataset`` and ``model`` and supplies ``calculate_fi(X)``.
    """

    @abstractmethod
    def calculate_fi(self, X):
        """Return the feature names and their importances on the feature matrix ``X``."""

    @staticmethod
    def _visualize_fi(feature_names, feature_importance):
        return importance_chart(feature_names, feature_importance, "Feature Importance")

    @typed
    def run_fi(self, dataset: str = "test"):
        """Calculate and visualize the global feature importance of the model.

        The importance of a feature measures how much of the model's output varies with it
        on the chosen partition; the interpretation host of the model says how (for the
        functional-ANOVA hosts, the variance of the feature's main effect plus half of the
        variance of each interaction that holds it, as a share of the total). There a main
        effect is the model's partial dependence with the other features drawn independently
        from the training rows' marginals (which a built-in model keeps from its fit), and a
        missing value is a cell "missing" of its own, so rows that miss the feature count too.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            The data partition on which the importance is computed.

        Returns
        -------
        ValidationResult
            - key: "interpret_fi"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset")
            - value: a dictionary with "Name" (the feature names) and "Score" (their
              importances), in the model's feature order
            - table: the same as a data frame with the columns "Name" and "Score"
            - options: a horizontal bar chart of the importances, the largest last; shown by
              the result's ``plot()``

        Examples
        --------
        >>> result = ts.interpret_fi()  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        return importance_result(self, "interpret_fi", dataset, self.calculate_fi, "Score", self._visualize_fi)
