"""Slicing accuracy test: the segments of one or two features where the model performs worst."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from kavrin.testsuite.base import default_metric
from kavrin.testsuite.utils.metrics import get_scorer_funcs, scores_reference_prediction
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, FEATURES_DOC, METRIC_DOC,
                                                  normalise_features, partition_bins, read_partition, slice_features)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


def metric_score_func(scorer):
    """A segment score function: ``scorer`` on the segment's targets and predictions, with
    the segment's sample weights when there are any."""

    def _score_func(sample_idx, y, prediction, sample_weight=None):
        weight = None if sample_weight is None else sample_weight[sample_idx]
        return scorer(y[sample_idx], prediction[sample_idx], sample_weight=weight)

    return _score_func


def scored_prediction(test, model, metric, partition, predict_func):
    """What the metric scores: the partition's reference prediction where it is that
    (the predictions of a regressor, the probability of label 1 for a probability metric
    of a classifier), else ``predict_func`` of the features."""
    if scores_reference_prediction(test.dataset.task_type, metric):
        return partition.prediction
    return np.ravel(np.asarray(predict_func(partition.X)))


class SlicingAccuracy(SlicingTestBase):
    """Weak-segment slicing of one model by its performance metric.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_accuracy"
        self.name = "Slicing Accuracy Test"

    @typed
    def run(self, features: Union[str, Tuple] = None, dataset: str = "test", metric: str = None,
            method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Find the segments of one or two features where the model performs worst.

        The partition is cut into segments (the bins or categories of one feature, or the
        cells of a pair's grid), the model's metric is computed on each segment's rows
        (weighted by the sample weights, when the data set has them), and the segments
        whose metric is no better than ``threshold`` are flagged as weak.

        Parameters
        ----------
        {features}
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        {metric}
        {binning}
        threshold : float or int, default=None
            The metric level at or beyond which a segment is weak (at or below it for a
            metric where higher is better, at or above it otherwise); None takes the
            metric on the whole partition.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_slicing_accuracy":

            - ``value``: one list of segment records, of every feature in turn for a batch:
              "Feature" and "Segment" (or "Feature1", "Segment1", "Feature2", "Segment2"),
              "Size", the metric, "Sample_ID" (the segment's row positions in the
              partition), "Sample_Dataset", "Segment_Info", "Threshold" and "Weak";
            - ``table``: the records without their row positions, in record order;
            - ``options``: the chart of the slicing, or for a batch one chart per feature,
              named by the feature.

        Examples
        --------
        >>> result = SlicingAccuracy(ds, model).run(features=(("X1",), ("X2",)))  # doctest: +SKIP
        >>> result.table.sort_values("MSE", ascending=False).head()  # doctest: +SKIP
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method, "metric": metric,
                  "n_estimators": n_estimators, "threshold": threshold}
        features, is_batch = normalise_features(self, features, method)
        metric = default_metric(self, metric)
        get_scorer_funcs(self.model, metric)
        partition = read_partition(self, self.model, dataset, weighted=True)
        bins_dict = partition_bins(self, partition, method, bins, n_estimators)[0]
        return self._slice_partition(partition, dataset, features, is_batch, bins_dict, metric, threshold, inputs)

    def _slice_partition(self, partition, dataset, features, is_batch, bins_dict, metric, threshold, inputs=None):
        """The slicing accuracy of a partition read beforehand (with this model's reference
        prediction), cut at ``bins_dict``; the features in normal form."""
        score_sign, scorer, predict_func = get_scorer_funcs(self.model, metric)
        prediction = scored_prediction(self, self.model, metric, partition, predict_func)
        score_func = metric_score_func(scorer)
        scores = dict(y=partition.y, prediction=prediction, sample_weight=partition.sample_weight)
        if threshold is None:
            threshold = self._evaluate_segment(score_func=score_func, sample_idx=np.arange(partition.y.shape[0]),
                                               **scores)[1]
        value, table, options = slice_features(self, partition.data, dataset, features, is_batch, bins_dict, metric,
                                               threshold, score_sign, score_func, sort=False, **scores)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)

    run.__doc__ = run.__doc__.format(metric=METRIC_DOC, features=FEATURES_DOC, binning=BINNING_DOC)
