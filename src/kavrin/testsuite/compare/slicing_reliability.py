"""Slicing reliability comparison: several models' prediction-interval width or coverage on the same segments."""

from __future__ import annotations

from typing import Dict, Union  # noqa: F401  (annotation texts)

from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability, reliability_metric
from kavrin.testsuite.utils.comparison import per_model
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, binning_weighs, first_model, join_model_tables,
                                                  models_chart, partition_bins, read_partition)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index


class CompareSlicingReliability(SlicingTestBase):
    def __init__(self, dataset, model):
        SlicingTestBase.__init__(self, dataset, model)
        self.key = "compare_slicing_reliability"
        self.name = "Slicing Reliability Comparison"

    @typed
    def run(self, features: str, train_dataset: str = "test", test_dataset: str = "test", test_size: float = 0.5,
            method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None, metric: str = "width", alpha: float = 0.1, max_depth: int = 5,
            random_state: int = 0):
        """Compares reliability metrics across different slices of data for multiple models.

        The feature is cut into segments once, by the first model's residuals on
        ``train_dataset``, and every model's conformal prediction intervals (regression)
        or prediction sets (classification) are measured on exactly those segments by the
        slicing reliability test (see ``diagnose_slicing_reliability``): the average
        interval width (set size) or the coverage of each segment.

        Parameters
        ----------
        features : str
            The slicing feature.
        train_dataset : {{"main", "train", "test"}}, default="test"
            The partition whose rows calibrate the intervals or sets.
        test_dataset : {{"main", "train", "test"}}, default="test"
            The partition whose rows are evaluated and compared.
        test_size : float, default=0.5
            The share of the rows evaluated when ``train_dataset`` equals
            ``test_dataset``; between 0 and 1.
        {binning}
        threshold : float or int, default=None
            The threshold of unreliable segments, drawn as a dashed line; not used when
            not given.
        metric : {{"width", "coverage"}}, default="width"
            "width": the average prediction-interval width; "coverage": the average
            coverage rate of the intervals.
        alpha : float, default=0.1
            The target miscoverage of the intervals, between 0 and 1.
        max_depth : int, default=5
            The largest tree depth of the gradient-boosting quantile estimators
            (regression only).
        random_state : int, default=0
            The random seed.

        Returns
        -------
        ValidationResult
            Result with key "compare_slicing_reliability", ``data`` the data set's name and
            ``model`` the list of the compared models' names:

            - ``inputs``: the call's parameters;
            - ``value``: model name to its segment records ("Feature", "Segment", "Size",
              "Width" or "Coverage", "Sample_ID", "Sample_Dataset", "Segment_Info" and
              "Weak");
            - ``table``: the reliability of every segment, one column group per model;
            - ``options``: one line (numerical feature) or bar series (categorical
              feature) per model, the slicing feature along the x axis and the
              reliability metric on the y axis; show it with the result's ``plot()``.

        Examples
        --------
        See the reliability examples of the gallery, and:

        >>> result = CompareSlicingReliability(ds, [model1, model2]).run("X1")  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"alpha": alpha, "bins": bins, "features": features, "max_depth": max_depth, "method": method,
                  "metric": metric, "n_estimators": n_estimators, "random_state": random_state,
                  "test_dataset": test_dataset, "test_size": test_size, "threshold": threshold,
                  "train_dataset": train_dataset}
        # An unknown metric or feature fails here, before any data is read.
        metric_name = reliability_metric(metric)[0]
        feature_index(features, self.dataset.all_feature_names)
        # The partitions are read once; the first model's residuals cut the segments of all.
        train = read_partition(self, first_model(self), train_dataset, weighted=binning_weighs(method))
        bins_dict = partition_bins(self, train, method, bins, n_estimators)[0]
        data = train.data if test_dataset == train_dataset else self.dataset.get_data(
            dataset=test_dataset, active_sample=True, active_feature=False)
        names, results = per_model(self.model, lambda model: SlicingReliability(dataset=self.dataset, model=model)
                                   ._slice_rows(train, data, [features], False, bins_dict, train_dataset,
                                                test_dataset, test_size, threshold, metric, alpha, max_depth,
                                                random_state))
        value = {name: result.value for name, result in results.items()}
        options = models_chart(self, features, value, names[-1], metric_name, threshold, metric_name)
        table = join_model_tables({name: result.table for name, result in results.items()})
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options=options)

    run.__doc__ = run.__doc__.format(binning=BINNING_DOC)
