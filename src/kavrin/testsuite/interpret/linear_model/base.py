"""The interpretation host of the built-in linear models."""

from __future__ import annotations

import numpy as np

from kavrin.testsuite.interpret.fanova.global_effect_importance import GlobalEffectImportance
from kavrin.testsuite.interpret.fanova.global_effects import GlobalEffects
from kavrin.testsuite.interpret.fanova.global_feature_importance import GlobalFeatureImportance
from kavrin.testsuite.interpret.fanova.local_linear_importance import LocalLinearFeatureImportance
from kavrin.testsuite.interpret.linear_model.coefficients import LinearCoefficients
from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION


class InterpretLinearModel(LinearCoefficients, GlobalEffects, GlobalFeatureImportance, GlobalEffectImportance,
                           LocalLinearFeatureImportance):
    """Interpretation of a built-in linear model (elastic net, logistic regression).

    Its effects are its main effects, each feature's coefficients times its encoded columns
    (in log-odds for the logistic regression). A feature's importance, and that of its main
    effect, is the variance of the effect over the partition as a share of the sum over all
    features. The local linear model at a row has the feature's coefficient for a numerical
    feature and, for a categorical feature, the coefficient of the row's category.

    Parameters
    ----------
    model : KvElasticNet or KvLogisticRegression
        The fitted model, its effects extracted (``extract_model_info``).
    dataset : LocalDataSet
        The data set under test.
    """

    def __init__(self, model, dataset):
        self.model = model
        self.dataset = dataset

    def get_main_effects(self):
        """Return the names of the model's main effects (its features).

        Returns
        -------
        list of str
        """
        return list(self.model.kavrin_effects_["main_effect"])

    def get_interactions(self):
        """Return the names of the model's interactions: a linear model has none.

        Returns
        -------
        list of str
        """
        return []

    def _shares(self, X):
        names = self.get_main_effects()
        variances = np.array([np.var(self.model.predict_effect(fidx=index, X=X)) for index in range(len(names))])
        total = variances.sum()
        return np.asarray(names, dtype=object), (variances / total if total > 0 else np.zeros(len(names)))

    def calculate_fi(self, X):
        """Return the feature names and the variance share of each feature's main effect over ``X``.

        Returns
        -------
        names : ndarray of str
        importance : ndarray of float
        """
        return self._shares(X)

    def calculate_ei(self, X):
        """Return the main-effect names and their variance shares over ``X`` (as ``calculate_fi``).

        Returns
        -------
        names : ndarray of str
        importance : ndarray of float
        """
        return self._shares(X)

    def calculate_local_linear_fi(self, X):
        """Return the local linear model at the row ``X``.

        Returns
        -------
        names : ndarray of str
        scores : ndarray of float
            Each feature's main effect at the row.
        coefficients : ndarray of float
        prediction : ndarray of shape (1,)
            The prediction (the probability of class 1 for a classifier).
        """
        row = np.asarray(X).reshape(1, -1)
        effects = self.model.kavrin_effects_["main_effect"]
        names = list(effects)
        coefficients = np.zeros(len(names))
        scores = np.zeros(len(names))
        for index, name in enumerate(names):
            record = effects[name]
            scores[index] = self.model.predict_effect(fidx=index, X=row)[0]
            if record["type"] == CATEGORICAL:
                # The coefficient of the row's category (0 for the reference and unseen ones).
                categories = list(record["categories"])
                value = row[0, index]
                coefficients[index] = record["coefs"][categories.index(value)] if value in categories[1:] else 0.0
            else:
                coefficients[index] = record["coefs"][0]
        if self.dataset.task_type == CLASSIFICATION:
            prediction = np.asarray(self.model.predict_proba(row))[:, 1]
        else:
            prediction = np.ravel(self.model.predict(row))
        return np.asarray(names, dtype=object), scores, coefficients, prediction
