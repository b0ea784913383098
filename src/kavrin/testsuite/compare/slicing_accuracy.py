"""Slicing accuracy comparison: several models' performance on the same segments of one feature."""

from __future__ import annotations

from typing import Dict, Union  # noqa: F401  (annotation texts)

from kavrin.testsuite.base import default_metric
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.utils.comparison import per_model
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, METRIC_DOC, first_model, join_model_tables, models_chart,
                                                  partition_bins, read_partition, with_model)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index


class CompareSlicingAccuracy(SlicingTestBase):
    """The slicing accuracy test of several models on the same segments.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : list of ModelBase
        The models compared; the first one's residuals cut the segments.
    """

    def __init__(self, dataset, model):
        SlicingTestBase.__init__(self, dataset, model)
        self.key = "compare_slicing_accuracy"
        self.name = "Slicing Accuracy Comparison"

    @typed
    def run(self, features: str, dataset: str = "test", method: str = "uniform", bins: Union[int, Dict] = 10,
            metric: str = None, n_estimators: int = 1000, threshold: Union[float, int] = None):
        """Compare the models' performance across the segments of one feature.

        The feature is cut into segments once, by the first model's residuals, and every
        model is scored on exactly those segments by the slicing accuracy test (see
        ``diagnose_slicing_accuracy``).

        Parameters
        ----------
        features : str
            The slicing feature.
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        {binning}
        {metric}
        threshold : float or int, default=None
            The metric threshold of the segments, drawn as a dashed line; None draws none
            (each model's segments are then judged against its whole-partition metric).

        Returns
        -------
        ValidationResult
            Result with key "compare_slicing_accuracy" and ``model`` the list of model
            names:

            - ``value``: model name to its segment records ("Feature", "Segment", "Size",
              the metric, "Sample_ID", "Sample_Dataset", "Segment_Info", ...);
            - ``table``: the models' segment tables side by side, one column group per
              model, one row per segment;
            - ``options``: the chart of every model's metric over the segments, above the
              segment sizes.

        Examples
        --------
        >>> result = CompareSlicingAccuracy(ds, [model1, model2]).run(features="X1")  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method, "metric": metric,
                  "n_estimators": n_estimators, "threshold": threshold}
        metric = default_metric(self, metric)
        # An unknown metric or feature fails here, before any prediction.
        get_scorer_funcs(first_model(self), metric)
        feature_index(features, self.dataset.all_feature_names)
        # The partition is read once; the first model's residuals cut the segments of all.
        partition = read_partition(self, first_model(self), dataset, weighted=True)
        bins_dict = partition_bins(self, partition, method, bins, n_estimators)[0]
        names, results = per_model(self.model, lambda model: SlicingAccuracy(dataset=self.dataset, model=model)
                                   ._slice_partition(with_model(self, partition, model), dataset, [features], False,
                                                     bins_dict, metric, threshold))
        value = {name: result.value for name, result in results.items()}
        options = models_chart(self, features, value, names[-1], metric, threshold, metric)
        table = join_model_tables({name: result.table for name, result in results.items()})
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options=options)

    run.__doc__ = run.__doc__.format(metric=METRIC_DOC, binning=BINNING_DOC)
