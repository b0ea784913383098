"""Accuracy tables of several models on the same two partitions, side by side."""

from __future__ import annotations

from typing import Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.utils.comparison import run_per_model
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class CompareAccuracyTable(TestBase):
    """Accuracy comparison of several models on one data set.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set the models are tested on.
    model : list of ModelBase
        The compared models.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_accuracy_table"

    @typed
    def run(self, train_dataset: str = "train", test_dataset: str = "test", metric: Union[str, Tuple] = None):
        """Score every model on a training and a test partition, metric by metric.

        Each model gets the accuracy table of ``diagnose_accuracy_table``: its score on
        both partitions and the gap between them (test minus training score).

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="train"
            Partition scored as the training partition; an extra data set's name is
            accepted too.
        test_dataset : {"main", "train", "test"}, default="test"
            Partition scored as the test partition.
        metric : str or tuple of str, default=None
            Metric name, or several in the order to report them. None scores every metric
            of the data set's task.

        Returns
        -------
        ValidationResult
            Result with key "compare_accuracy_table" and ``model`` the list of model names:

            - ``value``: per model name, in model order, per metric, the scores keyed by the
              two partition names, then "GAP";
            - ``table``: one row per model and partition (and "GAP"), one column per metric;
            - ``options``: one chart per metric: the models' scores on both partitions.

        Examples
        --------
        >>> result = CompareAccuracyTable(ds, [model1, model2]).run()  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        """
        inputs = {"metric": metric, "test_dataset": test_dataset, "train_dataset": train_dataset}
        names, results = run_per_model(AccuracyTable, self.dataset, self.model, train_dataset=train_dataset,
                                       test_dataset=test_dataset, metric=metric)
        value = {name: result.value for name, result in results.items()}
        table = pd.concat({name: result.table for name, result in results.items()})
        partitions = list(dict.fromkeys([train_dataset, test_dataset]))
        metrics = list(next(iter(value.values())))
        options = {}
        for metric_name in metrics:
            x, y, labels = [], [], []
            for name, scores in value.items():
                for partition in partitions:
                    x.append(name)
                    y.append(scores[metric_name][partition])
                    labels.append(partition)
            chart = vz.barplot(x=np.array(x), y=np.array(y, dtype=float), label=np.array(labels))
            chart.set_xaxis(axis_name="Model")
            chart.set_yaxis(axis_name=metric_name)
            chart.set_legend()
            chart.set_tooltip(precision=4)
            chart.set_title(metric_name)
            options[metric_name] = chart.render()
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options=options)
