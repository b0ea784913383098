"""Robustness comparison: several models' performance on copies of a partition with growing input noise."""

from __future__ import annotations

import numbers
from typing import Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.utils.comparison import run_per_model
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class CompareRobustness(TestBase):
    """The robustness test of several models on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : list of ModelBase
        The models compared.
    """

    def __init__(self, dataset, model):
        TestBase.__init__(self, dataset, model)
        self.key = "compare_robustness"

    @staticmethod
    def _visualize_robustness(scores, noise_levels, labels, metric):
        """Boxes of the scores by noise level, one series per model."""
        chart = vz.boxplot(x=noise_levels, y=scores, label=labels, orient="vertical", outliers=False)
        chart.set_xaxis(axis_name="Level of Perturbation", axis_type="category")
        limits = [series["y_lim"] for series in chart.render()["series"]]
        chart.set_yaxis(axis_name=metric, axis_type="value",
                        lim=(min(low for low, _ in limits), max(high for _, high in limits)))
        chart.set_legend()
        chart.set_title("Perturbed Model Performance")
        chart.set_tooltip(precision=4)
        return chart.render()

    @typed
    def run(self, dataset: str = "test", metric: str = None, n_repeats: int = 10,
            perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_levels: Union[float, int, Tuple] = 0.1, random_state: int = 0):
        """Compare how the models' performance holds up under growing input noise.

        Every model goes through the robustness test (see ``diagnose_robustness``) with the
        same noise levels and seed: it is scored on ``n_repeats`` perturbed copies of the
        partition per noise level.

        Parameters
        ----------
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        metric : str, default=None
            The performance metric: "ACC", "AUC", "F1", "LogLoss", "Brier" for
            classification, "MSE", "MAE", "R2" for regression; None leaves the choice to
            the robustness test ("AUC" and "MSE"), and the chart's axis unnamed.
        n_repeats : int, default=10
            The number of perturbed copies per noise level.
        perturb_features : str or tuple of str, default=None
            The features to perturb; None perturbs every model feature but the dates.
        perturb_method : {"normal", "quantile"}, default="normal"
            How numerical features are perturbed.
        noise_levels : float, int or tuple, default=0.1
            One noise level or several, in the order to report them.
        random_state : int, default=0
            The seed of every model's perturbation.

        Returns
        -------
        ValidationResult
            Result with key "compare_robustness" and ``model`` the list of model names:

            - ``value``: model name to the value of its robustness test;
            - ``table``: the models' score tables side by side (one column group per
              model: the score of every repetition without noise, then at each level);
            - ``options``: box plots of the scores by noise level, one series per model.

        Examples
        --------
        >>> result = CompareRobustness(ds, [model1, model2]).run(noise_levels=(0.1, 0.2))  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "metric": metric, "n_repeats": n_repeats, "noise_levels": noise_levels,
                  "perturb_features": perturb_features, "perturb_method": perturb_method,
                  "random_state": random_state}
        if isinstance(noise_levels, numbers.Real) and not isinstance(noise_levels, bool):
            noise_levels = [noise_levels]
        steps = np.array([0.0] + [float(level) for level in noise_levels])
        names, results = run_per_model(RobustnessTest, self.dataset, self.model, dataset=dataset, metric=metric,
                                       n_repeats=n_repeats, perturb_features=perturb_features,
                                       perturb_method=perturb_method, noise_levels=noise_levels,
                                       random_state=random_state)
        scores_all, labels_all, noise_levels_all = [], [], []
        for name, result in results.items():
            scores = np.ravel(result.table.values)
            scores_all.append(scores)
            labels_all.append(np.array([name] * scores.size))
            noise_levels_all.append(np.tile(steps, n_repeats))
        options = self._visualize_robustness(scores=np.concatenate(scores_all),
                                             noise_levels=np.concatenate(noise_levels_all),
                                             labels=np.concatenate(labels_all), metric=metric)
        table = pd.concat([result.table for result in results.values()], axis=1, keys=list(results))
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs,
                                value={name: result.value for name, result in results.items()}, table=table,
                                options=options)
