"""Slicing reliability test: the segments where a model's conformal prediction intervals are widest or cover least."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from kavrin.testsuite.diagnose.reliability import ReliabilityTest, _check_alpha, _require_fit_features
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, FEATURES_DOC, binning_weighs, normalise_features,
                                                  partition_bins, read_partition, slice_features)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import REGRESSION
from kavrin.utils.results import ValidationResult

# Display name of each reliability measure, and its sign (+1 when more is better).
RELIABILITY_METRICS = {"width": ("Width", -1), "coverage": ("Coverage", 1)}


def reliability_metric(metric):
    """The display name and sign of "width" or "coverage"; ``ValueError`` for any other name."""
    if metric not in RELIABILITY_METRICS:
        raise ValueError("Invalid reliability metric %r; expected 'width' or 'coverage'." % (metric,))
    return RELIABILITY_METRICS[metric]


def _mean_of(sample_idx, values):
    return float(np.mean(values[sample_idx]))


class SlicingReliability(SlicingTestBase):
    """Weak-segment slicing of one model by the width or coverage of its conformal
    prediction intervals (regression) or prediction sets (classification).

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_reliability"
        self.name = "Slicing Reliability Test"

    def _evaluated_rows(self, train, train_dataset, test_dataset, test_size, alpha, max_depth, random_state):
        """Calibrate as the reliability test does; return the evaluated rows' positions within
        ``test_dataset`` with each row's coverage and width. ``train``, the partition
        ``train_dataset`` read beforehand, lends its rows and, when it is this model's, its
        prediction."""
        reliability = ReliabilityTest(self.dataset, self.model)
        train_rows = (train.X, train.y, train.prediction) if train.model is self.model else None
        calibration, evaluation, test_idx, task_type = reliability._partitions(train_dataset, test_dataset, test_size,
                                                                              random_state, train_rows)
        cal_X, cal_y, cal_prediction = calibration
        test_X, test_y, test_prediction = evaluation
        if task_type == REGRESSION:
            model_qr, correction = reliability._run_regressor(X=cal_X, y=cal_y, prediction=cal_prediction,
                                                              alpha=alpha, max_depth=max_depth,
                                                              random_state=random_state)
            _, _, coverage, width = reliability._eval_regressor(model_qr=model_qr, calibration_qval=correction,
                                                                X=test_X, y=test_y, prediction=test_prediction)
        else:
            quantile = reliability._run_classifier(y=cal_y, prediction=cal_prediction, alpha=alpha)
            _, coverage, width = reliability._eval_classifier(quantile=quantile, y=test_y, prediction=test_prediction)
        return test_idx, np.asarray(coverage, dtype=float), np.asarray(width, dtype=float)

    @typed
    def run(self, features: Union[str, Tuple] = None, train_dataset: str = "test", test_dataset: str = "test",
            test_size: float = 0.5, method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None, metric: str = "width", alpha: float = 0.1, max_depth: int = 5,
            random_state: int = 0):
        """Find the segments of one or two features where the model's prediction intervals are
        least reliable.

        Prediction intervals (regression) or prediction sets (classification) are
        calibrated by split conformal prediction as in ``diagnose_reliability``, and the
        evaluated rows are cut into segments (the bins or categories of one feature, or
        the cells of a pair's grid). Each segment is scored by the mean width of its rows'
        intervals (the mean size of their sets) or by the share of its rows whose interval
        or set holds the true value; the widest, or least covered, segments are weak.

        Parameters
        ----------
        {features}
        train_dataset : str, default="test"
            The partition whose rows calibrate the intervals or sets; the bins are cut by
            the model's residuals on it.
        test_dataset : str, default="test"
            The partition whose rows are evaluated and sliced.
        test_size : float, default=0.5
            The share of the rows evaluated when ``train_dataset`` and ``test_dataset``
            are the same partition (the rest calibrates); ignored otherwise.
        {binning}
        threshold : float or int, default=None
            The level at which a segment is weak: a mean width at or above it, or a
            coverage at or below it. None takes the measure over all evaluated rows.
        metric : {{"width", "coverage"}}, default="width"
            The measure of each segment: the mean interval width (set size) or the
            coverage.
        alpha : float, default=0.1
            The target miscoverage rate, strictly between 0 and 1.
        max_depth : int, default=5
            Depth limit of the residual-quantile estimators (regression only).
        random_state : int, default=0
            Seed of the split of a shared partition and of the residual-quantile
            estimators.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_slicing_reliability":

            - ``value``: one list of segment records, of every feature in turn for a batch:
              "Feature" and "Segment" (or "Feature1", "Segment1", "Feature2", "Segment2"),
              "Size" (evaluated rows), "Width" or "Coverage", "Sample_ID" (the segment's
              evaluated rows, as positions within ``test_dataset``), "Sample_Dataset",
              "Segment_Info", "Threshold" and "Weak";
            - ``table``: the records without their row positions, in record order;
            - ``options``: the chart of the slicing, or for a batch one chart per feature,
              named by the feature.

        Examples
        --------
        >>> result = SlicingReliability(ds, model).run(features="X1", metric="coverage")  # doctest: +SKIP
        >>> result.table.sort_values("Coverage").head()  # doctest: +SKIP
        """
        inputs = {"alpha": alpha, "bins": bins, "features": features, "max_depth": max_depth, "method": method,
                  "metric": metric, "n_estimators": n_estimators, "random_state": random_state,
                  "test_dataset": test_dataset, "test_size": test_size, "threshold": threshold,
                  "train_dataset": train_dataset}
        reliability_metric(metric)
        _check_alpha(alpha)
        features, is_batch = normalise_features(self, features, method)
        train = read_partition(self, self.model, train_dataset,
                               check=lambda X: _require_fit_features(self, X, self.dataset.task_type),
                               weighted=binning_weighs(method))
        bins_dict = partition_bins(self, train, method, bins, n_estimators)[0]
        data = train.data if test_dataset == train_dataset else self.dataset.get_data(
            dataset=test_dataset, active_sample=True, active_feature=False)
        return self._slice_rows(train, data, features, is_batch, bins_dict, train_dataset, test_dataset, test_size,
                                threshold, metric, alpha, max_depth, random_state, inputs)

    def _slice_rows(self, train, data, features, is_batch, bins_dict, train_dataset, test_dataset, test_size,
                    threshold, metric, alpha, max_depth, random_state, inputs=None):
        """The slicing reliability of the evaluated rows of ``data`` (every feature's column of
        ``test_dataset``, read beforehand), cut at ``bins_dict``; the features in normal form
        and ``train`` the partition ``train_dataset`` as read for the bins."""
        metric_name, score_sign = reliability_metric(metric)
        test_idx, coverage, width = self._evaluated_rows(train, train_dataset, test_dataset, test_size, alpha,
                                                         max_depth, random_state)
        values = width if metric == "width" else coverage
        if threshold is None:
            threshold = float(np.mean(values))
        value, table, options = slice_features(self, data[test_idx], test_dataset, features, is_batch, bins_dict,
                                               metric_name, threshold, score_sign, _mean_of, sort=False,
                                               values=values)
        for record in value:
            record["Sample_ID"] = test_idx[record["Sample_ID"]]
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)

    run.__doc__ = run.__doc__.format(features=FEATURES_DOC, binning=BINNING_DOC)
