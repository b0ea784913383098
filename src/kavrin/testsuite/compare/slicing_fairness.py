"""Slicing fairness comparison: several models' fairness metric per group on the same segments of one feature."""

from __future__ import annotations

from typing import Dict, Union  # noqa: F401  (annotation texts)

from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.utils.comparison import per_model
from kavrin.testsuite.utils.fairness import (GROUP_CONFIG_DOC, check_fairness_metric, default_fairness_metric,
                                             parse_dataset_groups)
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, binning_weighs, first_model, join_model_tables,
                                                  models_chart, partition_bins, read_partition, require_bins)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import feature_index


class CompareSlicingFairness(SlicingTestBase):
    """The slicing fairness test of several models on the same segments and groups.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test, with its protected features set.
    model : list of ModelBase
        The models compared; the first one's residuals cut the segments.
    """

    def __init__(self, dataset, model):
        SlicingTestBase.__init__(self, dataset, model)
        self.key = "compare_slicing_fairness"
        self.name = "Slicing Fairness Comparison"

    @typed
    def run(self, group_config, features: str, favorable_label: int = 1, dataset: str = "test", metric: str = None,
            method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Compare the models' fairness between protected and reference groups across the
        segments of one feature.

        The feature is cut into segments once, by the first model's residuals, and every
        model goes through the slicing fairness test (see ``diagnose_slicing_fairness``)
        on exactly those segments, for every group.

        Parameters
        ----------
        {group_config}

            Each model's run writes its thresholds into the groups' entries, under
            "Threshold"; afterwards they hold those of the last model.
        features : str
            The slicing feature.
        favorable_label : int, default=1
            The favourable outcome: for classification the preferred label (0 or 1); for
            regression 1 when larger predictions are favourable, 0 when smaller ones are.
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        metric : {{"AIR", "SMD", "PR", "RR"}}, default=None
            The fairness metric; None takes "SMD" for regression and "AIR" for
            classification.
        {binning}
        threshold : float or int, default=None
            The metric threshold of the segments, drawn as a dashed line; None draws none
            (each model's segments are then judged against its whole-partition metric of
            each group).

        Returns
        -------
        ValidationResult
            Result with key "compare_slicing_fairness" and ``model`` the list of model
            names:

            - ``value``: model name to (group name to the segment records, see
              ``diagnose_slicing_fairness``), in segment order;
            - ``table``: group name to the models' segment tables side by side, one
              column group per model, one row per segment in segment order;
            - ``options``: group name to the chart of every model's metric over the
              segments, above the segment sizes.

        Examples
        --------
        >>> config = {{"Gender": {{"feature": "Gender", "protected": "F", "reference": "M"}}}}
        >>> result = CompareSlicingFairness(ds, [model1, model2]).run(config, "Age")  # doctest: +SKIP
        >>> result.plot("Gender")  # doctest: +SKIP
        """
        inputs = {"bins": bins, "dataset": dataset, "favorable_label": favorable_label, "features": features,
                  "group_config": group_config, "method": method, "metric": metric, "n_estimators": n_estimators,
                  "threshold": threshold}
        metric = default_fairness_metric(self, metric)
        # An unknown metric or feature fails here, before any prediction.
        check_fairness_metric(metric)
        feature_index(features, self.dataset.all_feature_names)
        # The partition and the groups are read once; the first model's residuals cut the
        # segments of all.
        partition = read_partition(self, first_model(self), dataset, weighted=binning_weighs(method))
        bins_dict = partition_bins(self, partition, method, bins, n_estimators)[0]
        # Refused before anything is written into the configuration.
        require_bins(bins_dict, [features], self.dataset)
        groups = parse_dataset_groups(self.dataset, self.dataset.get_protected_data(dataset=dataset), group_config,
                                      dataset)
        names, results = per_model(self.model, lambda model: SlicingFairness(dataset=self.dataset, model=model)
                                   ._slice_groups(partition, dataset, [features], False,
                                                  bins_dict, metric, group_config, groups, favorable_label,
                                                  threshold))
        value = {name: result.value for name, result in results.items()}
        table, options = {}, {}
        for group in group_config:
            records = {name: groups[group] for name, groups in value.items()}
            options[group] = models_chart(self, features, records, names[-1], metric, threshold, metric,
                                          title=self.name + " (%s)" % group)
            # The single-model tables come worst first; their row labels give back the segment order.
            table[group] = join_model_tables({name: result.table[group].sort_index()
                                              for name, result in results.items()})
        return ValidationResult(key=self.key, data=self.dataset.name, model=names, inputs=inputs, value=value,
                                table=table, options=options)

    run.__doc__ = run.__doc__.format(group_config=GROUP_CONFIG_DOC, binning=BINNING_DOC)
