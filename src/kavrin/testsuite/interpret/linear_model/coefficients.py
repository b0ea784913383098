"""The coefficient view of the built-in linear models."""

from __future__ import annotations

import numpy as np
import pandas as pd

import vizorane as vz
from kavrin.utils.results import ValidationResult


class LinearCoefficients:
    """Coefficients of a linear model's encoded columns, as a table and a bar chart.

    A mixin: the host holds ``model`` (with ``kavrin_effects_["main_effect"]``) and ``dataset``.
    """

    @staticmethod
    def _visualize_coef(feature_names, coefficients):
        sort_ind = np.argsort(np.abs(coefficients))
        chart = vz.barplot(x=np.asarray(feature_names)[sort_ind], y=np.asarray(coefficients)[sort_ind],
                           orient="horizontal")
        chart.set_title("Model Coefficients")
        chart.set_tooltip(precision=4)
        chart.set_xaxis(axis_type="value")
        return chart.render()

    def run_coef(self, features=None):
        """Show the fitted coefficients of the linear model.

        Lists the coefficient of every encoded model column: one per numerical feature and
        one per one-hot column of a categorical feature, in the model's feature order.

        Parameters
        ----------
        features : str, tuple or list, default=None
            The features whose columns are listed (feature names, not encoded column
            names); None lists every feature. Names that the model does not have are
            passed over.

        Returns
        -------
        ValidationResult
            - key: "interpret_glm_coef"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("features")
            - value: a dictionary with "Name" (the encoded column names) and
              "Coefficients" (their coefficients)
            - table: the same as a data frame
            - options: a horizontal bar chart of the coefficients, the largest magnitude
              last; shown by the result's ``plot()``

        Examples
        --------
        >>> ts.interpret_coef(features=("x1", "x2")).plot()  # doctest: +SKIP
        """
        inputs = {"features": features}
        if isinstance(features, str):
            features = [features]
        main_effect = self.model.kavrin_effects_["main_effect"]
        chosen = [name for name in main_effect if features is None or name in features]
        coefficients = np.hstack([main_effect[name]["coefs"] for name in chosen])
        names = np.hstack([main_effect[name]["feature_names_out"] for name in chosen])
        value = {"Name": names, "Coefficients": coefficients}
        table = pd.DataFrame(value)
        options = self._visualize_coef(feature_names=names, coefficients=coefficients)
        return ValidationResult(key="interpret_glm_coef", data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=table, options=options)
