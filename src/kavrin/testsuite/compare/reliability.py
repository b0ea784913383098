"""Reliability of several models' conformal prediction intervals or sets, side by side."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.utils.comparison import run_per_model
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


def _model_bars(names, heights, axis_name, title):
    chart = vz.barplot(x=np.array(names), y=np.asarray(heights, dtype=float), label=np.array(names))
    chart.set_xaxis(axis_name="Model")
    chart.set_yaxis(axis_name=axis_name)
    chart.set_legend()
    chart.set_tooltip(precision=4)
    chart.set_title(title)
    return chart


class CompareReliability(TestBase):
    """Reliability comparison of several models on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set the models are tested on.
    model : list of ModelBase
        The compared models.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_reliability"

    @typed
    def run(self, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
            alpha: float = 0.1, max_depth: int = 5, random_state: int = 0):
        """Compare the split-conformal prediction intervals (or sets) of several models.

        Each model gets the reliability test of ``diagnose_reliability`` with the same
        arguments: intervals (regression) or prediction sets (classification) calibrated
        on ``train_dataset`` and evaluated on ``test_dataset``, aiming at a coverage of
        ``1 - alpha``. A narrower interval at the same coverage marks a model that knows
        its errors better.

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="test"
            Partition whose rows calibrate the intervals or sets.
        test_dataset : {"main", "train", "test"}, default="test"
            Partition whose rows are evaluated; when it is ``train_dataset``, its rows are
            split at random and a share ``test_size`` is evaluated.
        test_size : float, default=0.5
            Share of a shared partition that is evaluated.
        alpha : float, default=0.1
            Target miscoverage rate.
        max_depth : int, default=5
            Depth limit of the residual-quantile estimators (regression only).
        random_state : int, default=0
            Seed of the split and of the residual-quantile estimators.

        Returns
        -------
        ValidationResult
            Result with key "compare_reliability" and ``model`` the list of model names:

            - ``value``: per model name, the value of its reliability test;
            - ``table``: one row per model with "Avg.Width" and "Avg.Coverage";
            - ``options``: "width" and "coverage", bar charts of the models' average width
              and coverage (the target coverage drawn as a dashed line).

        Examples
        --------
        >>> result = CompareReliability(ds, [model1, model2]).run(alpha=0.1)  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        """
        inputs = {"alpha": alpha, "max_depth": max_depth, "random_state": random_state,
                  "test_dataset": test_dataset, "test_size": test_size, "train_dataset": train_dataset}
        names, results = run_per_model(ReliabilityTest, self.dataset, self.model, train_dataset=train_dataset,
                                       test_dataset=test_dataset, test_size=test_size, alpha=alpha,
                                       max_depth=max_depth, random_state=random_state)
        value = {name: result.value for name, result in results.items()}
        table = pd.concat([result.table for result in results.values()], ignore_index=True)
        table.index = list(results)
        width = _model_bars(list(results), table["Avg.Width"], "Average Width", "Average Interval Width")
        coverage = _model_bars(list(results), table["Avg.Coverage"], "Average Coverage", "Average Coverage")
        coverage.add_hline(y=1 - alpha, line_type="dashed", color="red")
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options={"width": width.render(), "coverage": coverage.render()})
