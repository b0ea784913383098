"""Slicing robustness comparison: several models' performance under input noise on the same segments of one feature."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

from kavrin.testsuite.base import default_metric
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.utils.comparison import per_model
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, METRIC_DOC, first_model, join_model_tables, models_chart,
                                                  partition_bins, read_partition)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index


class CompareSlicingRobustness(SlicingTestBase):
    """The slicing robustness test of several models on the same segments.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : list of ModelBase
        The models compared; the first one's residuals cut the segments.
    """

    def __init__(self, dataset, model):
        SlicingTestBase.__init__(self, dataset, model)
        self.key = "compare_slicing_robustness"
        self.name = "Slicing Robustness Comparison"

    @typed
    def run(self, features: str, dataset: str = "test", metric: str = None, method: str = "uniform",
            bins: Union[int, Dict] = 10, n_estimators: int = 1000, threshold: Union[float, int] = None,
            n_repeats: int = 10, perturb_features: Union[str, Tuple] = None, perturb_method: str = "normal",
            noise_levels: Union[float, int] = 0.1, random_state: int = 0):
        """Compare the models' performance under input noise across the segments of one feature.

        The feature is cut into segments once, by the first model's residuals, and every
        model goes through the slicing robustness test (see
        ``diagnose_slicing_robustness``) on exactly those segments, with the same noise.

        Parameters
        ----------
        features : str
            The slicing feature.
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        {metric}
        {binning}
        threshold : float or int, default=None
            The perturbed-performance threshold of the segments, drawn as a dashed line;
            None draws none (each model's segments are then judged against its own
            whole-partition perturbed performance).
        n_repeats : int, default=10
            The number of perturbed copies.
        perturb_features : str or tuple of str, default=None
            The features to perturb; None perturbs every model feature but the dates.
        perturb_method : {{"normal", "quantile"}}, default="normal"
            How numerical features are perturbed.
        noise_levels : float or int, default=0.1
            The size of the perturbation.
        random_state : int, default=0
            The seed of the perturbation, the same for every model.

        Returns
        -------
        ValidationResult
            Result with key "compare_slicing_robustness" and ``model`` the list of model
            names:

            - ``value``: model name to its segment records (see
              ``diagnose_slicing_robustness``), in segment order;
            - ``table``: the models' segment tables side by side, one column group per
              model, one row per segment in segment order;
            - ``options``: the chart of every model's perturbed performance over the
              segments, above the segment sizes.

        Examples
        --------
        >>> result = CompareSlicingRobustness(ds, [model1, model2]).run(features="X1")  # doctest: +SKIP
        >>> result.plot()  # doctest: +SKIP
        """
        inputs = {"bins": bins, "dataset": dataset, "features": features, "method": method, "metric": metric,
                  "n_estimators": n_estimators, "n_repeats": n_repeats, "noise_levels": noise_levels,
                  "perturb_features": perturb_features, "perturb_method": perturb_method,
                  "random_state": random_state, "threshold": threshold}
        metric = default_metric(self, metric)
        # An unknown metric or feature fails here, before any prediction.
        get_scorer_funcs(first_model(self), metric)
        feature_index(features, self.dataset.all_feature_names)
        # The partition is read once; the first model's residuals cut the segments of all,
        # and each model is scored on its own perturbed predictions only.
        partition = read_partition(self, first_model(self), dataset, weighted=True)
        bins_dict = partition_bins(self, partition, method, bins, n_estimators)[0]
        names, results = per_model(self.model, lambda model: SlicingRobustness(dataset=self.dataset, model=model)
                                   ._slice_partition(partition, dataset, [features], False,
                                                     bins_dict, metric, threshold, n_repeats, perturb_features,
                                                     perturb_method, noise_levels, random_state))
        value = {name: result.value for name, result in results.items()}
        options = models_chart(self, features, value, names[-1], metric, threshold, metric)
        # The single-model tables come worst first; their row labels give back the segment order.
        table = join_model_tables({name: result.table.sort_index() for name, result in results.items()})
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options=options)

    run.__doc__ = run.__doc__.format(metric=METRIC_DOC, binning=BINNING_DOC)
