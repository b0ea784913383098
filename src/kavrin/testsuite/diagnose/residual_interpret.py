"""Residual interpretation: where a model errs, read from a boosted surrogate of its absolute residuals."""

from __future__ import annotations

import numpy as np
import pandas as pd

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.interpret.fanova.base import InterpretFANOVA
from kavrin import DataSet
from kavrin.models import KvXGBRegressor
from kavrin.testsuite.interpret.fanova.global_feature_importance import importance_chart
from kavrin.testsuite.utils.metrics import reference_prediction
from kavrin.utils.argcheck import typed
from kavrin.utils.parallel import limit_threads
from kavrin.utils.results import ValidationResult

_RESIDUAL_NAME = "abs.res"


def _residual_name(feature_names):
    """"abs.res", or "abs.res_<k>" with the smallest k that names no feature."""
    if _RESIDUAL_NAME not in feature_names:
        return _RESIDUAL_NAME
    k = 1
    while _RESIDUAL_NAME + "_" + str(k) in feature_names:
        k += 1
    return _RESIDUAL_NAME + "_" + str(k)


class ResidualInterpret(TestBase):

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual_interpret"
        self.name = "Residual Interpretation"

    @staticmethod
    def _visualize(feature_names, feature_importance, title):
        return importance_chart(feature_names, feature_importance, title)

    def _load_data(self, data_name, residual_name):
        X, y, _ = self._checked_data(data_name)
        abs_residual = np.abs(np.ravel(y) - reference_prediction(self.model, self.dataset.task_type, X))
        features = pd.DataFrame(X, columns=self.dataset.feature_names)
        residual = pd.DataFrame(abs_residual.reshape(-1, 1), columns=[residual_name])
        return pd.concat([features, residual], axis=1)

    @typed
    def run(self, dataset: str = "test", n_estimators: int = 100, max_depth: int = 2, **xgb_kwargs):
        """Analyzes feature importance by examining their relationship with prediction residuals.

        This method measures how much each feature contributes to explaining the model's
        prediction errors (residuals): a gradient-boosted surrogate model is fitted to the
        absolute residuals and its feature and effect importances are reported. A higher
        importance score means a stronger relationship with the prediction errors.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Which dataset to analyze.
        n_estimators : int, default=100
            Number of trees in Xgboost.
        max_depth : int, default=2
            The maximum tree depth in Xgboost.
        **xgb_kwargs
            Other hyperparameters for xgboost.

        Returns
        -------
        ValidationResult
            - key: "diagnose_residual_interpret"
            - data: Name of the dataset used
            - model: Name of the model used
            - inputs: Input parameters ("dataset", "max_depth", "n_estimators", "xgb_kwargs")
            - value: a dictionary with
                - "Model": the fitted xgboost model object
                - "DataSet": the dataset that contains residual as response
                - "TestSuite": the test suite on that dataset and that model
                - "Feature Importance": A dict with list of feature names and residual
                  feature importance
                - "Effect Importance": A dict with list of effect names and residual effect
                  importance
            - options: charts for the result's ``plot``:
                - "feature_importance": feature importance plot.
                - "effect_importance": effect importance plot.

        Notes
        -----
        The feature importance is calculated as the normalized variance of predictions when
        using each feature alone.

        Examples
        --------
        >>> result = ts.diagnose_residual_interpret(max_depth=2)  # doctest: +SKIP
        >>> result.plot("feature_importance")  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "max_depth": max_depth, "n_estimators": n_estimators,
                  "xgb_kwargs": dict(xgb_kwargs)}
        X, y, w = self._checked_data(dataset, weighted=True)
        self._require_numerical_features(X, "the residual interpretation's XGBoost surrogate")
        abs_residual = np.abs(np.ravel(y) - reference_prediction(self.model, self.dataset.task_type, X))
        # The surrogate is the test's own model: its threads come from the n_jobs given with
        # the XGBoost parameters, else the package's default for fits under load.
        with limit_threads(xgb_kwargs.get("n_jobs")) as n_threads:
            xgb_model = KvXGBRegressor(n_estimators=n_estimators, max_depth=max_depth,
                                       **dict(xgb_kwargs, n_jobs=n_threads))
            xgb_model.fit(X, abs_residual, w)
            xgb_model.extract_model_info(X=X, feature_names=self.dataset.feature_names,
                                         feature_types=self.dataset.feature_types)
            interpreter = InterpretFANOVA(model=xgb_model, dataset=self.dataset)
            feature_names, feature_importance = interpreter.calculate_fi(X=X)
            effect_names, effect_importance = interpreter.calculate_ei(X=X)

        residual_name = _residual_name(self.dataset.feature_names)
        xgb_ds = DataSet()
        train = self._load_data(data_name="train", residual_name=residual_name)
        test = self._load_data(data_name="test", residual_name=residual_name)
        xgb_ds._set_raw_data(pd.concat([train, test], axis=0))
        xgb_ds.set_train_idx(train_idx=np.arange(len(train)))
        xgb_ds.set_test_idx(test_idx=np.arange(len(train), len(train) + len(test)))
        for name in self.dataset.get_data_list():
            if name in ("main", "train", "test"):
                continue
            xgb_ds.set_raw_extra_data(name=name, data=self._load_data(data_name=name, residual_name=residual_name))
        xgb_ds.set_target(residual_name)
        from kavrin import TestSuite

        xgb_ts = TestSuite(dataset=xgb_ds, model=xgb_model)
        value = {
            "Model": xgb_model,
            "DataSet": xgb_ds,
            "TestSuite": xgb_ts,
            "Feature Importance": {"Name": feature_names, "Importance": feature_importance},
            "Effect Importance": {"Name": effect_names, "Importance": effect_importance},
        }
        options = {
            "feature_importance": self._visualize(feature_names=feature_names, feature_importance=feature_importance,
                                                  title="Feature Importance for Residual Model"),
            "effect_importance": self._visualize(feature_names=effect_names, feature_importance=effect_importance,
                                                 title="Effect Importance for Residual Model"),
        }
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, options=options)
