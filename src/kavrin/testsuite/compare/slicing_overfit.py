"""Slicing overfit comparison: several models' train-to-test performance gap on the same segments of one feature."""

from __future__ import annotations

from typing import Dict, Union  # noqa: F401  (annotation texts)

from kavrin.testsuite.base import default_metric
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit, check_partitions
from kavrin.testsuite.utils.comparison import per_model
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, METRIC_DOC, first_model, join_model_tables, models_chart,
                                                  partition_bins, read_partition, with_model)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index


class CompareSlicingOverfit(SlicingTestBase):
    """The slicing overfit test of several models on the same segments.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : list of ModelBase
        The models compared; the first one's residuals on the training partition cut the
        segments.
    """

    def __init__(self, dataset, model):
        SlicingTestBase.__init__(self, dataset, model)
        self.key = "compare_slicing_overfit"
        self.name = "Slicing Overfit Comparison"

    @typed
    def run(self, features: str, train_dataset: str = "train", test_dataset: str = "test", metric: str = None,
            method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Compare the models' performance gap between training and testing data across the
        segments of one feature.

        The feature is cut into segments once, by the first model's residuals on
        ``train_dataset``, and every model goes through the slicing overfit test (see
        ``diagnose_slicing_overfit``) on exactly those segments: its testing metric minus
        its training metric per segment.

        Parameters
        ----------
        features : str
            The slicing feature.
        train_dataset : str, default="train"
            The training partition: "main", "train", "test" or an extra data set's name.
        test_dataset : str, default="test"
            The testing partition; it must differ from ``train_dataset``.
        {metric}
        {binning}
        threshold : float or int, default=None
            The gap threshold of the segments, drawn as a dashed line; None draws none
            (each model's segments are then judged against its whole-partition gap).

        Returns
        -------
        ValidationResult
            Result with key "compare_slicing_overfit" and ``model`` the list of model
            names:

            - ``value``: model name to its gap records (see ``diagnose_slicing_overfit``),
              in segment order;
            - ``table``: the models' gap tables side by side, one column group per model,
              one row per segment in segment order;
            - ``options``: the chart of every model's gap over the segments, above the
              segments' training sizes.

        Examples
        --------
        >>> result = CompareSlicingOverfit(ds, [model1, model2]).run(features="X1")  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"bins": bins, "features": features, "method": method, "metric": metric,
                  "n_estimators": n_estimators, "test_dataset": test_dataset, "threshold": threshold,
                  "train_dataset": train_dataset}
        metric = default_metric(self, metric)
        # An unknown metric or feature fails here, before any prediction.
        get_scorer_funcs(first_model(self), metric)
        feature_index(features, self.dataset.all_feature_names)
        check_partitions(train_dataset, test_dataset)
        # Each partition is read once; the first model's residuals on the training partition
        # cut the segments of all.
        train = read_partition(self, first_model(self), train_dataset, weighted=True)
        test = read_partition(self, first_model(self), test_dataset, weighted=True)
        bins_dict, counts_dict = partition_bins(self, train, method, bins, n_estimators)

        def gaps(model):
            return SlicingOverfit(dataset=self.dataset, model=model)._gaps(
                with_model(self, train, model), with_model(self, test, model), train_dataset, test_dataset,
                (features,), False, bins_dict, counts_dict, metric, threshold)

        names, results = per_model(self.model, gaps)
        value = {name: result[0] for name, result in results.items()}
        options = models_chart(self, features, value, names[-1], "GAP", threshold, metric + " GAP",
                               count_key=train_dataset + "-Size")
        # The overfit tables come worst first; their row labels give back the segment order.
        table = join_model_tables({name: result[1].sort_index() for name, result in results.items()})
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options=options)

    run.__doc__ = run.__doc__.format(metric=METRIC_DOC, binning=BINNING_DOC)
