"""Resilience of several models: their scores on the worst fractions of a partition, side by side."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from kavrin.testsuite.utils.comparison import run_per_model
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class CompareResilience(TestBase):
    """Resilience comparison of several models on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set the models are tested on.
    model : list of ModelBase
        The compared models.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_resilience"

    @typed
    def run(self, dataset: str = "test", method: str = "worst-sample", metric: str = None, alphas: tuple = None,
            n_clusters: int = 10, random_state: int = 0):
        """Compare how several models score on their worst samples.

        Each model gets the resilience test of ``diagnose_resilience`` with the same
        arguments: the samples are ranked from worst to best for that model and the model
        is scored on the worst samples of each fraction.

        Parameters
        ----------
        dataset : {"main", "train", "test"}, default="test"
            Partition to test.
        method : {"worst-sample", "outer-sample", "hard-sample", "worst-cluster"}, default="worst-sample"
            How samples are ranked (see ``diagnose_resilience``).
        metric : str, default=None
            Metric of the scores; None takes "MSE" for regression and "AUC" for
            classification.
        alphas : tuple of float, default=None
            Fractions of worst samples; None takes 0.1, 0.2, ..., 1.0.
        n_clusters : int, default=10
            Number of clusters of "worst-cluster".
        random_state : int, default=0
            Seed of "hard-sample" and "worst-cluster".

        Returns
        -------
        ValidationResult
            Result with key "compare_resilience" and ``model`` the list of model names:

            - ``value``: per model name, the value of its resilience test;
            - ``table``: one row per fraction, one column per model (under the model's name
              and the metric);
            - ``options``: one chart of every model's score over the fraction of worst
              samples.

        Examples
        --------
        >>> result = CompareResilience(ds, [model1, model2]).run()  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        """
        inputs = {"alphas": alphas, "dataset": dataset, "method": method, "metric": metric,
                  "n_clusters": n_clusters, "random_state": random_state}
        names, results = run_per_model(ResilienceTest, self.dataset, self.model, dataset=dataset, method=method,
                                       metric=metric, alphas=alphas, n_clusters=n_clusters,
                                       random_state=random_state)
        value = {name: result.value for name, result in results.items()}
        table = pd.concat({name: result.table for name, result in results.items()}, axis=1)
        metric_name = next(iter(results.values())).table.columns[0]
        fractions = np.concatenate([np.asarray(result.table.index, dtype=float) for result in results.values()])
        scores = np.concatenate([result.table.iloc[:, 0].to_numpy(dtype=float) for result in results.values()])
        labels = np.concatenate([np.repeat(name, len(result.table)) for name, result in results.items()])
        chart = vz.lineplot(x=fractions, y=scores, label=labels)
        chart.set_xaxis(axis_name="Fractions of Worst Samples")
        chart.set_yaxis(axis_name=metric_name)
        chart.set_legend()
        chart.set_tooltip(precision=4)
        chart.set_title("Resilience Performance")
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options=chart.render())
