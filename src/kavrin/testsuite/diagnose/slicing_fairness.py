"""Slicing fairness test: the segments where a model treats a protected group worst against its reference group."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from kavrin.testsuite.utils.fairness import (GROUP_CONFIG_DOC, calculate_metric, check_fairness_metric,
                                             default_fairness_metric, parse_dataset_groups)
from kavrin.testsuite.utils.slicing_base import SlicingTestBase
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, FEATURES_DOC, batch_table, binning_weighs,
                                                  normalise_features, partition_bins, read_partition, require_bins,
                                                  slice_batch)
from kavrin.utils.argcheck import typed
from kavrin.utils.results import ValidationResult


class SlicingFairness(SlicingTestBase):
    """Weak-segment slicing of one model by a fairness metric of each configured group.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test, with its protected features set.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_fairness"
        self.name = "Slicing Fairness Test"

    @staticmethod
    def _get_score_func(score_func, metric):
        """A segment score function: ``score_func`` (a fairness metric such as
        ``calculate_metric``) named ``metric`` on the segment's rows and group weights."""

        # Not type-checked per segment: run checks the arguments once, and calculate_metric
        # checks favorable_label itself.
        def _score_func(sample_idx, y, prediction, protected, reference, favorable_label=1):
            return score_func(metric=metric, y=y[sample_idx], prediction=prediction[sample_idx],
                              protected=protected[sample_idx], reference=reference[sample_idx],
                              favorable_label=favorable_label)

        return _score_func

    @typed
    def run(self, group_config, features: Union[str, Tuple] = None, favorable_label: int = 1, dataset: str = "test",
            metric: str = None, method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Find the segments of one or two features where a protected group fares worst.

        For every group of ``group_config``, the partition is cut into segments (the
        bins or categories of one feature, or the cells of a pair's grid) and each segment
        is scored by the fairness metric between the group's protected and reference rows
        within it; segments whose metric is no better than the group's threshold are
        weak. The bins are made once, from the model's residuals, and serve every group.

        Parameters
        ----------
        {group_config}

            The run also writes each group's threshold into the group's entry, under
            "Threshold", so the configuration that the test receives holds the bounds and
            thresholds it used; a later run replaces the thresholds.
        {features}
        favorable_label : int, default=1
            The favourable outcome: for classification the preferred label (0 or 1); for
            regression 1 when larger predictions are favourable, 0 when smaller ones are.
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        metric : {{"AIR", "SMD", "PR", "RR"}}, default=None
            The fairness metric: the adverse impact ratio "AIR", the standardized mean
            difference "SMD", the precision ratio "PR" or the recall ratio "RR" (see
            ``diagnose_fairness``); each grows with the protected group's advantage. None
            takes "SMD" for regression and "AIR" for classification.
        {binning}
        threshold : float or int, default=None
            The metric level at or below which a segment is weak; None takes, for each
            group, the metric over the whole partition.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_slicing_fairness":

            - ``value``: group name to the group's segment records ("Feature" and
              "Segment", or "Feature1", "Segment1", "Feature2", "Segment2", "Size", the
              metric, "Sample_ID", "Sample_Dataset", "Segment_Info", "Threshold" and
              "Weak"); for a batch, feature name to such a dictionary;
            - ``table``: group name to the group's segment table, worst segment first
              (for a batch one table over all features: "Feature", "Segment", "Size", the
              metric, "Threshold" and "Weak");
            - ``options``: group name to the group's chart; for a batch, feature name to
              such a dictionary (charts named by the pair of feature and group).

        Examples
        --------
        >>> config = {{"Gender": {{"feature": "Gender", "protected": "F", "reference": "M"}}}}
        >>> result = SlicingFairness(ds, model).run(config, features="Age")  # doctest: +SKIP
        >>> result.table["Gender"].head()  # doctest: +SKIP
        """
        inputs = {"bins": bins, "dataset": dataset, "favorable_label": favorable_label, "features": features,
                  "group_config": group_config, "method": method, "metric": metric, "n_estimators": n_estimators,
                  "threshold": threshold}
        metric = default_fairness_metric(self, metric)
        # Checked before anything is read or written into the configuration.
        check_fairness_metric(metric)
        features, is_batch = normalise_features(self, features, method)
        partition = read_partition(self, self.model, dataset, weighted=binning_weighs(method))
        bins_dict = partition_bins(self, partition, method, bins, n_estimators)[0]
        # Refused before anything is written into the configuration.
        require_bins(bins_dict, features, self.dataset)
        groups = parse_dataset_groups(self.dataset, self.dataset.get_protected_data(dataset=dataset), group_config,
                                      dataset)
        return self._slice_groups(partition, dataset, features, is_batch, bins_dict, metric, group_config, groups,
                                  favorable_label, threshold, inputs)

    def _slice_groups(self, partition, dataset, features, is_batch, bins_dict, metric, group_config, groups,
                      favorable_label, threshold, inputs=None):
        """The slicing fairness of a partition read beforehand, for the parsed ``groups`` of
        ``group_config``, cut at ``bins_dict``; the features in normal form."""
        y = partition.y
        prediction = np.ravel(np.asarray(self.model.predict(partition.X)))
        score_func = self._get_score_func(calculate_metric, metric)
        # Every metric mirrors the predictions for favourable label 0, so a larger value
        # always means a larger advantage of the protected group.
        score_sign = 1
        sample_idx = np.arange(y.shape[0])
        for name in group_config:
            if threshold is None:
                group_config[name]["Threshold"] = self._evaluate_segment(
                    score_func=score_func, sample_idx=sample_idx, y=y, prediction=prediction,
                    protected=groups[name]["protected"], reference=groups[name]["reference"],
                    favorable_label=favorable_label)[1]
            else:
                group_config[name]["Threshold"] = threshold

        def slicing_keywords(name):
            return dict(X=partition.data, dataset=dataset, bins_dict=bins_dict, metric=metric,
                        threshold=group_config[name]["Threshold"], score_sign=score_sign, score_func=score_func,
                        favorable_label=favorable_label, y=y, prediction=prediction,
                        protected=groups[name]["protected"], reference=groups[name]["reference"],
                        name=self.name + " (%s)" % name)

        res_value_all, res_table_all, options_all = {}, {}, {}
        if not is_batch:
            for name in group_config:
                res_value, res_table, options = self._run(features=features, **slicing_keywords(name))
                options_all[name], res_value_all[name], res_table_all[name] = options, res_value, res_table
        else:
            for name in group_config:
                records_all = []
                for feature, records, options in slice_batch(self, features=features, **slicing_keywords(name)):
                    res_value_all.setdefault(feature, {})[name] = records
                    options_all.setdefault(feature, {})[name] = options
                    records_all.extend(records)
                res_table_all[name] = batch_table(records_all, metric, score_sign)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=res_value_all, table=res_table_all, options=options_all)

    run.__doc__ = run.__doc__.format(group_config=GROUP_CONFIG_DOC, features=FEATURES_DOC, binning=BINNING_DOC)
