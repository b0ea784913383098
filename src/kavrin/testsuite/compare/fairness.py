"""Fairness comparison: the fairness test of several models over the same groups."""

from __future__ import annotations

from typing import Union  # noqa: F401  (annotation texts)

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.fairness import FairnessTest
from kavrin.testsuite.utils.comparison import run_per_model
from kavrin.testsuite.utils.fairness import GROUP_CONFIG_DOC
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


def _grouped_bars(groups, per_model, axis_name, threshold=None):
    """Bars of one value per group and model, the models side by side within each group."""
    names = list(per_model)
    x = np.array([group for _ in names for group in groups], dtype=object)
    y = np.array([per_model[name][group] for name in names for group in groups], dtype=float)
    label = np.array([name for name in names for _ in groups], dtype=object)
    chart = vz.barplot(x=x, y=y, label=label, orient="vertical")
    chart.set_xaxis(axis_name="Group Names")
    chart.set_yaxis(axis_name=axis_name)
    chart.set_legend()
    chart.set_tooltip(precision=4)
    if threshold is not None:
        chart.add_hline(threshold, line_type="dashed", color="red")
    return chart.render()


class CompareFairness(TestBase):
    """The fairness test of several models on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test, with its protected features set.
    model : list of ModelBase
        The models compared.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_fairness"

    @typed
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
            threshold: Union[float, int] = None):
        """Compare the fairness of several models between protected and reference groups.

        Each model goes through the fairness test (see ``diagnose_fairness``) with the same
        groups.

        Parameters
        ----------
        {group_config}
        favorable_label : int, default=1
            The favourable label, 0 or 1 (classification).
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        metric : {{"AIR", "PR", "RR", "SMD"}}, default=None
            The fairness metric; None takes "SMD" for regression and "AIR" for
            classification.
        threshold : float or int, default=None
            Acceptable level of the metric, drawn as a dashed line.

        Returns
        -------
        ValidationResult
            Result with key "compare_fairness":

            - ``value``: model name to the value of its fairness test (group name to the
              group's weights, KS "distance" and "data_info");
            - ``table``: one row per model and one column per group, the metric;
            - ``options``: "fairness" (the metric per group, one bar per model) and
              "distance" (the KS distance between the outputs of each group's protected and
              reference rows, per group and model).
        """
        inputs = {"dataset": dataset, "favorable_label": favorable_label, "group_config": group_config,
                  "metric": metric, "threshold": threshold}
        models = list(self.model) if isinstance(self.model, (list, tuple)) else [self.model]
        if not models:
            raise ValueError("There is no model to compare; give the test suite a list of models.")
        names, results = run_per_model(FairnessTest, self.dataset, models, group_config=group_config,
                                       favorable_label=favorable_label, dataset=dataset, metric=metric,
                                       threshold=threshold)
        effective_metric = next(iter(results.values())).table.index[0]
        groups = list(next(iter(results.values())).value)
        table = pd.concat([result.table.rename(index={effective_metric: name}) for name, result in results.items()])
        table.index.name = "Model"
        scores = {name: result.table.iloc[0].to_dict() for name, result in results.items()}
        distances = {name: {group: entry["distance"] for group, entry in result.value.items()}
                     for name, result in results.items()}
        options = {"fairness": _grouped_bars(groups, scores, effective_metric, threshold),
                   "distance": _grouped_bars(groups, distances, "KS")}
        return ValidationResult(key=self.key, data=self.dataset.name, model=names,
                                inputs=inputs, value={name: result.value for name, result in results.items()},
                                table=table, options=options)

    run.__doc__ = run.__doc__.format(group_config=GROUP_CONFIG_DOC)
