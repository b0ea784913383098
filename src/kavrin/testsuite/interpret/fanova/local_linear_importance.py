"""Local feature importance of a model that is linear around the sample explained."""

from __future__ import annotations

from abc import abstractmethod

import numpy as np
import pandas as pd

from kavrin.testsuite.interpret.fanova.local_feature_importance import local_chart
from kavrin.testsuite.interpret.partition import partition_rows
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class LocalLinearFeatureImportance:
    """One sample's prediction as coefficients times centred feature values.

    A mixin: the host holds ``dataset`` and ``model`` and supplies
    ``calculate_local_linear_fi(X)``, the local linear model at one row.
    """

    @abstractmethod
    def calculate_local_linear_fi(self, X):
        """Return the feature names, the host's scores, the local coefficients and the prediction for one row ``X``."""

    @staticmethod
    def _visualize_local_linear_fi(feature_names, feature_values, target, prediction, scores, coefs):
        return local_chart(feature_names, feature_values, scores, target, prediction, stem_values=coefs)

    @typed
    def run_local_linear_fi(self, dataset: str = "test", sample_index: int = 0, centered=True):
        """Calculate and visualize local feature importance for a specific data sample using linear approximation.

        The local feature importance scores of one sample are computed with the model's
        linear model at the sample (its coefficients, the same everywhere for a linear model
        and those of the sample's region for a ReLU network): each feature scores its
        coefficient times its value, measured from the partition's mean when centred. The
        scores are shown alongside the sample's feature values and the coefficients.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Specifies which dataset partition to use for the analysis.
        sample_index : int, default=0
            Index of the specific sample in the selected dataset to analyze.
        centered : bool, default=True
            If True, features are centered by subtracting their mean values before
            calculating importance scores.

        Returns
        -------
        ValidationResult
            - key: "interpret_local_linear_fi"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("centered", "dataset", "sample_index")
            - value: a dictionary with "Name" (the feature names), "Importance" (the
              scores), "Values" (the sample's feature values) and "Coefficients" (the local
              coefficients), in the model's feature order
            - table: the same as a data frame
            - options: a horizontal bar-stem chart with the importance on the x-axis and
              the feature names on the y-axis, each stem a coefficient; shown by the
              result's ``plot()``

        Examples
        --------
        See the documentation gallery's examples of GLM and ReLU-network models:

        >>> result = ts.interpret_local_linear_fi(sample_index=0)  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"centered": centered, "dataset": dataset, "sample_index": sample_index}
        X, y, _ = partition_rows(self.dataset, dataset)
        target = y[sample_index]
        feature_values = X[sample_index]
        feature_names, _, coefs, prediction = self.calculate_local_linear_fi(X=feature_values)
        scores = coefs * (feature_values - centered * np.mean(X, axis=0))
        value = {"Name": feature_names, "Importance": scores, "Values": feature_values, "Coefficients": coefs}
        table = pd.DataFrame(value)
        options = self._visualize_local_linear_fi(feature_names=feature_names, feature_values=feature_values,
                                                  target=target, prediction=prediction, scores=scores, coefs=coefs)
        return ValidationResult(key="interpret_local_linear_fi", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
