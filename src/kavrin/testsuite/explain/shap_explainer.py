"""SHAP values of one sample's prediction against background rows, from the kernel explainer."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.explain.utils import sample_rows, unknown_task
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.results import ValidationResult

logging.getLogger("shap").setLevel(logging.WARNING)


def _background_size_advice(record):
    """False for the kernel explainer's warning that a large background is slow: the background
    here is the run's own choice (500 rows by default), not something the user can act on
    through the library's summarising functions the warning names."""
    return "background data samples could cause slower run times" not in record.getMessage()


def _positive_class(shap_values, n_features):
    """Each feature's contribution to the probability of class 1.

    Older releases of the library give one vector per output (a list of two); newer ones one
    array with a row per feature and a column per output.
    """
    if isinstance(shap_values, list):
        return np.asarray(shap_values[1], dtype=float).reshape(-1)
    return np.asarray(shap_values, dtype=float).reshape(n_features, -1)[:, 1]


class SHAPExplainer(TestBase):
    """SHAP values of one sample of a partition, by the SHAP library's kernel explainer.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        TestBase.__init__(self, dataset, model)
        self.key = "explain_shap"

    @typed
    def run(self, dataset: str = "test", sample_index: int = 0, baseline_dataset: str = "train",
            baseline_sample_index: int = None, baseline_sample_size: int = 500, random_state: int = 0):
        """SHAP values of one sample: each feature's share of the prediction against a background.

        The kernel explainer of the SHAP library splits the difference between the sample's
        prediction and the mean prediction over background rows into one value per feature.
        The background is one reference row of the baseline partition (baseline SHAP), or a
        random set of its rows (kernel SHAP).

        Parameters
        ----------
        dataset : str, default="test"
            The partition holding the sample.
        sample_index : int, default=0
            Position of the sample in that partition; negative positions count from the end.
        baseline_dataset : str, default="train"
            The partition the background comes from.
        baseline_sample_index : int, default=None
            Position of the one reference row in the baseline partition; None draws a
            background instead.
        baseline_sample_size : int, default=500
            Largest number of background rows drawn; a larger baseline partition is sampled.
        random_state : int, default=0
            Seed of numpy's process-wide generator, set before the background is drawn.

        Returns
        -------
        ValidationResult
            Result with key "explain_shap": ``value`` {"Name": feature names, "Value": the
            sample's feature values, "Effect": SHAP values (for classification, shares of the
            probability of class 1)}, in the data set's feature order; ``table`` the same as
            a data frame; ``options`` a bar chart of the SHAP values, the largest in
            magnitude at the top.

        Examples
        --------
        >>> result = ts.explain_shap(sample_index=3, baseline_sample_size=100)  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        """
        inputs = {"baseline_dataset": baseline_dataset, "baseline_sample_index": baseline_sample_index,
                  "baseline_sample_size": baseline_sample_size, "dataset": dataset, "random_state": random_state,
                  "sample_index": sample_index}
        X = self._checked_data(dataset, target=False)[0]
        X_baseline = self._checked_data(baseline_dataset, target=False)[0]
        sample = X[sample_index]
        if baseline_sample_index is not None:
            background = X_baseline[baseline_sample_index]
        else:
            # The rows are drawn here: the library's masker subsamples with a fixed seed of its
            # own, which would leave random_state without effect.
            np.random.seed(random_state)
            background = X_baseline[sample_rows(X_baseline.shape[0], baseline_sample_size)]
        background = background.reshape(-1, background.shape[-1])
        feature_names = np.array(self.dataset.feature_names)
        if self.dataset.task_type == REGRESSION:
            predict_func = self.model.predict
        elif self.dataset.task_type == CLASSIFICATION:
            predict_func = self.model.predict_proba
        else:
            raise ValueError(unknown_task(self.dataset))
        # Imported here: shap brings numba and matplotlib, more than half a second on every
        # import of the package otherwise.
        import shap

        shap_logger = logging.getLogger("shap")
        shap_logger.addFilter(_background_size_advice)
        try:
            explainer = shap.KernelExplainer(model=predict_func, data=background, feature_names=feature_names)
        finally:
            shap_logger.removeFilter(_background_size_advice)
        shap_values = explainer.shap_values(sample, silent=True)
        if self.dataset.task_type == CLASSIFICATION:
            effect = _positive_class(shap_values, feature_names.size)
        else:
            effect = np.asarray(shap_values, dtype=float).reshape(-1)
        order = np.argsort(np.abs(effect), kind="stable")
        chart = vz.barstemplot(x=feature_names[order], y=effect[order], value=sample[order])
        chart.set_tooltip(precision=4)
        value = {"Name": feature_names, "Value": sample, "Effect": effect}
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=pd.DataFrame(value), options=chart.render())
