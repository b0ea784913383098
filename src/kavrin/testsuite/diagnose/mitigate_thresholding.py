"""Mitigation of unfairness by thresholding: fairness and performance of a classifier over probability cut-offs."""

from __future__ import annotations

from typing import Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.utils.fairness import (GROUP_CONFIG_DOC, check_fairness_metric, parse_dataset_groups,
                                             score_record, score_tables)
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.utils.argcheck import type_error, typed
from kavrin.utils.constants import REGRESSION
from kavrin.utils.results import ValidationResult


def _cutoffs(proba_cutoff):
    """The cut-offs: n evenly spaced ones strictly between 0 and 1 for an integer n, the
    given values (in their order) otherwise."""
    if isinstance(proba_cutoff, int):
        return np.linspace(0, 1, proba_cutoff + 2)[1:-1]
    if isinstance(proba_cutoff, tuple):
        return np.array(proba_cutoff)
    if hasattr(proba_cutoff, "__len__") and hasattr(proba_cutoff, "__getitem__"):
        return proba_cutoff
    try:
        return list(proba_cutoff)
    except TypeError:
        raise type_error("proba_cutoff", "int or a sequence of cut-offs", proba_cutoff) from None


class MitigateUnFairThresholding(TestBase):
    """Fairness and performance of a binary classifier over a series of probability cut-offs.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test (binary classification), with its protected features set.
    model : ModelBase
        The classifier under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_mitigate_unfair_thresholding"

    @typed
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
            performance_metric: str = None, proba_cutoff: Union[int, Tuple] = 20):
        """Show how fairness and performance change with the probability cut-off.

        At each cut-off the probabilities of label 1 become labels (1 above the cut-off, 0
        at or below it), and the fairness metric of every group and the performance metric
        are computed on them. For binary classification only.

        Parameters
        ----------
        {group_config}
        favorable_label : int, default=1
            The favourable label, 0 or 1.
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        metric : {{"AIR", "PR", "RR", "SMD"}}, default=None
            The fairness metric; None takes "AIR".
        performance_metric : {{"ACC", "AUC", "F1", "LogLoss", "Brier"}}, default=None
            The performance metric, computed on each cut-off's labels (weighted by the
            sample weights); None takes "ACC".
        proba_cutoff : int or tuple of float, default=20
            The number of evenly spaced cut-offs strictly between 0 and 1 (20 gives 1/21,
            2/21, ..., 20/21), or the cut-offs themselves, in the order to report them.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_mitigate_unfair_thresholding":

            - ``value``: cut-off to {{"Performance": {{<performance metric>: score}},
              "Fairness": {{<group>: metric}}}};
            - ``table``: {{"Fairness": one row per cut-off and one column per group,
              "Performance": one row per cut-off}};
            - ``options``: one chart per group, its fairness metric and the performance
              (second axis) over the cut-offs.
        """
        inputs = {"dataset": dataset, "favorable_label": favorable_label, "group_config": group_config,
                  "metric": metric, "performance_metric": performance_metric, "proba_cutoff": proba_cutoff}
        metric = "AIR" if metric is None else metric
        performance_metric = "ACC" if performance_metric is None else performance_metric
        check_fairness_metric(metric)
        X, y, sample_weight = self._checked_data(dataset, weighted=True)
        protected_data = self.dataset.get_protected_data(dataset=dataset)
        _, score_func, _ = get_scorer_funcs(self.model, performance_metric)
        if self.dataset.task_type == REGRESSION:
            raise ValueError("This test is only used for binary classification tasks.")
        proba_cutoff = _cutoffs(proba_cutoff)
        if len(proba_cutoff) == 0 and len(group_config) > 0:
            raise ValueError("proba_cutoff gives no cut-off; give a positive number of cut-offs or a non-empty "
                             "sequence of them.")
        group_config_columns = parse_dataset_groups(self.dataset, protected_data, group_config, dataset)
        y = np.ravel(y)
        res_value_all = {}
        prediction_proba = self.model.predict_proba(X)[:, 1]
        for cutoff in proba_cutoff:
            prediction = (prediction_proba > cutoff).astype(int)
            res_value_all[cutoff] = score_record(group_config_columns, metric, y, prediction, favorable_label,
                                                 score_func, performance_metric, prediction, sample_weight)
        return self._result(res_value_all, proba_cutoff, metric, performance_metric, group_config_columns, inputs)

    run.__doc__ = run.__doc__.format(group_config=GROUP_CONFIG_DOC)

    def _result(self, res_value_all, proba_cutoff, metric, performance_metric, group_config_columns, inputs):
        res_table_all = score_tables(res_value_all, performance_metric, "Threshold")
        # A cut-off given twice holds one entry; each point of the chart shows its cut-off's scores.
        performance = [res_value_all[cutoff]["Performance"][performance_metric] for cutoff in proba_cutoff]
        options_all = {}
        for group_name in group_config_columns:
            series = [res_value_all[cutoff]["Fairness"][group_name] for cutoff in proba_cutoff]
            chart = vz.lineplot(x=proba_cutoff, y=np.array(series, dtype=float), label=metric, symbol="circle")
            chart.set_yaxis(axis_name=metric, axis_type="value")
            performance_chart = vz.lineplot(x=proba_cutoff, y=performance, label=performance_metric,
                                            symbol="circle")
            performance_chart.set_yaxis(axis_name=performance_metric, axis_type="value")
            chart.add(performance_chart, yaxis_idx=1)
            chart.set_legend()
            chart.set_xaxis(axis_name="Cut-off Value")
            chart.set_title(group_name)
            chart.set_tooltip(precision=4)
            options_all[group_name] = chart.render()
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=res_value_all, table=res_table_all, options=options_all)
