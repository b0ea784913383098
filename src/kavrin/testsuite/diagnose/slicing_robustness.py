"""Slicing robustness test: the segments where a model's performance under input noise is worst."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from kavrin.testsuite.base import default_metric
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, FEATURES_DOC, METRIC_DOC,
                                                  normalise_features, partition_bins, read_partition, slice_features)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class SlicingRobustness(SlicingTestBase):
    """Weak-segment slicing of one model by its performance on noise-perturbed inputs.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_robustness"
        self.name = "Slicing Robustness Test"

    @staticmethod
    def _get_score_func(score_func):
        """A segment score function: the mean, over the perturbation repeats (the columns of
        ``prediction``), of ``score_func`` on the segment's rows."""

        def _score_func(sample_idx, y, prediction, sample_weight=None):
            if sample_weight is not None:
                sample_weight = sample_weight[sample_idx]
            scores = [score_func(y[sample_idx], prediction[sample_idx, repeat], sample_weight=sample_weight)
                      for repeat in range(prediction.shape[1])]
            return np.mean(np.array(scores, dtype=float))

        return _score_func

    @typed
    def run(self, features: Union[str, Tuple] = None, dataset: str = "test", metric: str = None,
            method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None, n_repeats: int = 10, perturb_features: Union[str, Tuple] = None,
            perturb_method: str = "normal", noise_levels: Union[float, int] = 0.1, random_state: int = 0):
        """Get unreliable regions based on one or two slicing features.

        The model is scored on ``n_repeats`` noise-perturbed copies of the partition (as in
        ``diagnose_robustness``); each segment (the bins or categories of one feature, or
        the cells of a pair's grid) gets the mean, over the copies, of the metric on its
        rows, and the segments whose perturbed performance is no better than ``threshold``
        are weak.

        Parameters
        ----------
        {features}
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        {metric}
        {binning}
        threshold : float or int, default=None
            The perturbed performance at or beyond which a segment is weak (at or below it
            for a metric where higher is better, at or above it otherwise); None takes the
            perturbed performance of the whole partition.
        n_repeats : int, default=10
            The number of perturbed copies.
        perturb_features : str or tuple of str, default=None
            The features to perturb; None perturbs every model feature but the dates.
        perturb_method : {{"normal", "quantile"}}, default="normal"
            How numerical features are perturbed: Gaussian noise scaled by the feature's
            spread, or a shift within its quantiles.
        noise_levels : float or int, default=0.1
            The size of the perturbation.
        random_state : int, default=0
            The seed of the perturbation.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_slicing_robustness":

            - ``value``: the segment records ("Feature" and "Segment", or "Feature1",
              "Segment1", "Feature2", "Segment2", "Size", the metric holding the perturbed
              performance, "Sample_ID", "Sample_Dataset", "Segment_Info", "Threshold" and
              "Weak"), of every feature in turn for a batch;
            - ``table``: the records without their row positions, worst first; for a batch
              "Feature", "Segment", "Size", the metric, "Threshold" and "Weak" of all
              features, rows numbered afresh;
            - ``options``: the chart of the slicing, or for a batch one chart per feature,
              named by the feature.

        Examples
        --------
        >>> result = SlicingRobustness(ds, model).run(features="X1", noise_levels=0.2)  # doctest: +SKIP
        >>> result.table.head()  # doctest: +SKIP
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method, "metric": metric,
                  "n_estimators": n_estimators, "n_repeats": n_repeats, "noise_levels": noise_levels,
                  "perturb_features": perturb_features, "perturb_method": perturb_method,
                  "random_state": random_state, "threshold": threshold}
        features, is_batch = normalise_features(self, features, method)
        metric = default_metric(self, metric)
        get_scorer_funcs(self.model, metric)
        partition = read_partition(self, self.model, dataset, weighted=True)
        bins_dict = partition_bins(self, partition, method, bins, n_estimators)[0]
        return self._slice_partition(partition, dataset, features, is_batch, bins_dict, metric, threshold, n_repeats,
                                     perturb_features, perturb_method, noise_levels, random_state, inputs)

    def _slice_partition(self, partition, dataset, features, is_batch, bins_dict, metric, threshold, n_repeats,
                         perturb_features, perturb_method, noise_levels, random_state, inputs=None):
        """The slicing robustness of a partition read beforehand, cut at ``bins_dict``; the
        features in normal form. The partition's reference prediction is not read: the test's
        model predicts the perturbed copies itself."""
        score_sign, scorer, predict_func = get_scorer_funcs(self.model, metric)
        # Seeded as the robustness test seeds its copies, so both draw the same noise.
        prediction = RobustnessTest(dataset=self.dataset, model=self.model).perturbed_predictions(
            X=partition.X, predict_func=predict_func, n_repeats=n_repeats, perturb_features=perturb_features,
            perturb_method=perturb_method, noise_level=noise_levels, random_state=random_state)
        score_func = self._get_score_func(scorer)
        keywords = dict(y=partition.y, prediction=prediction, sample_weight=partition.sample_weight)
        if threshold is None:
            threshold = self._evaluate_segment(score_func=score_func, sample_idx=np.arange(partition.y.shape[0]),
                                               **keywords)[1]
        value, table, options = slice_features(self, partition.data, dataset, features, is_batch, bins_dict, metric,
                                               threshold, score_sign, score_func, **keywords)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)

    run.__doc__ = run.__doc__.format(metric=METRIC_DOC, features=FEATURES_DOC, binning=BINNING_DOC)
