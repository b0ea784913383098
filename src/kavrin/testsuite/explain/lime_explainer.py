"""LIME: a local linear surrogate of the model around one sample, per-feature coefficients and contributions."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz
from lime.lime_tabular import LimeTabularExplainer

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.explain.utils import unknown_task
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL, REGRESSION
from kavrin.utils.results import ValidationResult


class LIMEExplainer(TestBase):
    """LIME explanation of one sample of a partition.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        TestBase.__init__(self, dataset, model)
        self.key = "explain_lime"

    @typed
    def run(self, dataset: str = "test", sample_index: int = 0, centered: bool = True, random_state: int = 0):
        """LIME: a local linear surrogate of the model around one sample.

        The LIME library perturbs the sample, predicts the perturbed rows and fits a
        weighted linear model to them. A feature's coefficient is the surrogate's weight
        brought back to the feature's own units; its contribution is the coefficient times
        its LIME value: the feature's value (minus its mean, centred) for a numerical
        feature, and 1 (minus the share of rows holding the same value, centred) for any
        other feature. Features the explanation does not list get 0.

        Parameters
        ----------
        dataset : str, default="test"
            The partition holding the sample; its rows also train the explainer.
        sample_index : int, default=0
            Position of the sample in that partition; negative positions count from the end.
        centered : bool, default=True
            Centre the LIME values, as described above.
        random_state : int, default=0
            Seed of the LIME explainer's perturbations (numpy's process-wide generator is
            not touched).

        Returns
        -------
        ValidationResult
            Result with key "explain_lime": ``value`` {"Name", "Value" (the sample's stored
            values), "Contribution", "Coefficient"}, in the data set's feature order;
            ``table`` the same as a data frame; ``options`` a bar chart of the
            contributions with the coefficients as stems, the largest in magnitude at the
            top. For classification the surrogate explains the probability of class 1.

        Examples
        --------
        >>> result = ts.explain_lime(sample_index=10, centered=False)  # doctest: +SKIP
        """
        inputs = {"centered": centered, "dataset": dataset, "random_state": random_state,
                  "sample_index": sample_index}
        X = self._checked_data(dataset, target=False)[0]
        self._require_finite_features(X, "the LIME explainer")
        numbers = self._numbers(X, dataset, sample_index)
        if self.dataset.task_type == REGRESSION:
            mode, predict_func = "regression", self.model.predict
        elif self.dataset.task_type == CLASSIFICATION:
            mode, predict_func = "classification", self.model.predict_proba
        else:
            raise ValueError(unknown_task(self.dataset))
        feature_names = list(self.dataset.feature_names)
        feature_types = list(self.dataset.feature_types)
        feature_value = X[sample_index]
        categorical_features = [feature_names.index(name) for name, kind in zip(feature_names, feature_types)
                                if kind == CATEGORICAL]
        explainer = LimeTabularExplainer(numbers, mode=mode, feature_names=feature_names, discretize_continuous=False,
                                         categorical_features=categorical_features, random_state=random_state,
                                         verbose=False)
        explanation = explainer.explain_instance(numbers[sample_index], predict_func)
        coef = np.zeros(len(feature_names))
        listed = explanation.local_exp[1]
        if listed:
            positions = np.array([position for position, _ in listed])
            weights = np.array([weight for _, weight in listed], dtype=float)
            coef[positions] = weights / explainer.scaler.scale_[positions]
        feature_value_lime = self._lime_values(numbers, numbers[sample_index], feature_types, explainer.scaler.mean_,
                                               centered)
        feature_contribution = coef * feature_value_lime
        order = np.argsort(np.abs(feature_contribution))
        names = np.array(feature_names)
        chart = vz.barstemplot(x=names[order], y=feature_contribution[order], value=feature_value[order],
                               stem_value=coef[order])
        category_labels = None
        for series in chart.series:
            if series.type == "bar":
                category_labels = series.x_value
            elif series.type == "line":
                # Stems name their feature by label, as the bars do.
                for point in series.data[:2]:
                    point[1] = category_labels[int(point[1])]
        chart.set_tooltip(precision=4)
        res_value = {"Name": names, "Value": feature_value, "Contribution": feature_contribution,
                     "Coefficient": coef}
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=res_value, table=pd.DataFrame(res_value), options=chart.render())

    def _numbers(self, X, dataset, sample_index):
        """The partition's features as floats, missing values as NaN, once every feature holds
        numbers, the explained sample a value in each and no feature is missing in every row:
        the explainer scales each feature by its spread and perturbs every value of the
        sample, and would otherwise fail with a word about a single value or "NaN"."""
        missing = pd.isna(X)
        if missing.any():
            X = np.where(missing, np.nan, X)
        self._require_numerical_features(X, "the LIME explainer")
        numbers = np.asarray(X, dtype=float)
        names = self.dataset.feature_names
        empty = [repr(name) for name, holds in zip(names, missing.all(axis=0)) if holds]
        if empty:
            raise ValueError("Features without a value in " + repr(dataset) + ": " + ", ".join(empty) + "; the LIME "
                             "explainer scales every feature by its spread in the partition. Leave them out "
                             "(set_active_features) or impute them first (impute_missing).")
        absent = [repr(name) for name, holds in zip(names, missing[sample_index]) if holds]
        if absent:
            raise ValueError("Sample " + str(sample_index) + " of " + repr(dataset) + " misses a value of "
                             + ", ".join(absent) + "; the LIME explainer perturbs every value of the sample. Choose "
                             "another sample or impute the missing values first (impute_missing).")
        return numbers

    @staticmethod
    def _lime_values(X, feature_value, feature_types, mean, centered):
        """The LIME value of each feature of the sample (see ``run``)."""
        lime_values = np.array(feature_value, dtype=float)
        for position, kind in enumerate(feature_types):
            if kind == NUMERICAL:
                if centered:
                    lime_values[position] = feature_value[position] - mean[position]
            elif centered:
                lime_values[position] = 1.0 - np.mean(X[:, position] - feature_value[position] == 0)
            else:
                lime_values[position] = 1.0
        return lime_values
