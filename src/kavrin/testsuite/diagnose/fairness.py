"""Fairness test: a fairness metric per group, and the distance between the groups' model outputs."""

from __future__ import annotations

from typing import Union  # noqa: F401  (annotation texts)

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.accuracy_table import thinned_curve
from kavrin.testsuite.utils.distance_utils import _calculate_distance_metric, ecdf, get_data_distance
from kavrin.testsuite.utils.fairness import (GROUP_CONFIG_DOC, calculate_metric, check_fairness_metric,
                                             default_fairness_metric, parse_dataset_groups)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION
from kavrin.utils.results import ValidationResult


class FairnessTest(TestBase):
    """Fairness of one model's predictions between protected and reference groups.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test, with its protected features set.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_fairness"

    @staticmethod
    def _visualize_fairness(ticks, scores, metric, threshold=None):
        """Bar chart of the metric of every group, with a dashed red line at ``threshold``."""
        chart = vz.barplot(x=ticks, y=scores, orient="vertical")
        chart.set_xaxis(axis_name="Group Names")
        chart.set_yaxis(axis_name=metric)
        chart.set_tooltip(precision=4)
        if threshold is not None:
            chart.add_hline(threshold, line_type="dashed", color="red")
        return chart.render()

    @staticmethod
    def _visualize_ecdf(refx, refy, prox, proy, metric_score, p_value, group_name):
        """The empirical distribution functions of the model outputs of a group's reference
        and protected samples, as step lines titled with their KS distance and p-value.

        Each line is drawn with at most 2000 of its points, every corner kept (a partition of
        a million rows would otherwise put a million points into the chart)."""
        refx, refy = thinned_curve(refx, refy)
        prox, proy = thinned_curve(prox, proy)
        x = np.hstack([refx, prox])
        y = np.hstack([refy, proy])
        label = np.hstack([["Reference"] * len(refx), ["Protected"] * len(prox)])
        chart = vz.lineplot(x=x, y=y, label=label, step="end")
        chart.set_xaxis(axis_name="prediction")
        chart.set_yaxis(axis_name="cdf")
        chart.set_tooltip(precision=4)
        chart.set_legend()
        chart.set_title("KS = " + format(metric_score, "0.4f") + "; p = " + format(p_value, "0.4f")
                        + " (" + str(group_name) + ")")
        return chart.render()

    @staticmethod
    def _visualize_distance(X, feature_names, feature_types, pgroup_weights, rgroup_weights, distance_metric,
                            psi_method, psi_bins):
        """Distances between a group's protected rows (weight 1) and reference rows (weight
        1), feature by feature; returns ``(scores, options)`` of ``get_data_distance``."""
        n_rows = X.shape[0]
        protected_mask = np.zeros(n_rows, dtype=bool)
        protected_mask[np.asarray(pgroup_weights) == 1] = True
        reference_mask = np.zeros(n_rows, dtype=bool)
        reference_mask[np.asarray(rgroup_weights) == 1] = True
        scores, options = get_data_distance(
            X=np.asarray(X[protected_mask], dtype=float), Y=np.asarray(X[reference_mask], dtype=float),
            x_name="Protected Samples", y_name="Reference Samples", feature_names=feature_names,
            feature_types=feature_types, distance_metric=distance_metric, psi_method=psi_method, psi_bins=psi_bins)
        return scores, options

    @typed
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
            threshold: Union[float, int] = None):
        """Test the fairness of the model between the protected and reference groups.

        For every group, a fairness metric compares the model's predictions on the group's
        protected side with those on its reference side. For every group given by a
        category or bounds, the distributions of the model's outputs (predictions for
        regression, probabilities of label 1 for classification) on the two sides are also
        compared with the Kolmogorov-Smirnov distance.

        Parameters
        ----------
        {group_config}
        favorable_label : int, default=1
            The favourable label, 0 or 1 (classification).
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        metric : {{"AIR", "PR", "RR", "SMD"}}, default=None
            The fairness metric: the adverse impact ratio "AIR" (ratio of the mean
            predictions, for labels the shares predicted favourable), the precision ratio
            "PR" and the recall ratio "RR" (classification), each protected over reference
            (parity 1), or the standardized mean difference "SMD" (difference of the mean
            predictions in percent of their standard deviation, parity 0). None takes "SMD"
            for regression and "AIR" for classification.
        threshold : float or int, default=None
            Acceptable level of the metric, drawn as a dashed line on the bar chart.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_fairness":

            - ``value``: group name to {{"by_weights", "protected", "reference" (membership
              weights per row), "distance" (the KS distance between the outputs of the
              reference and protected rows; NaN for groups given by weights or a side
              without rows), "data_info" (the protected rows as "sample_idx1" and the
              reference rows as "sample_idx2" of the partition, named "Protected" and
              "Reference", for the data set's ``data_drift_test``; groups given by category
              or bounds only)}};
            - ``table``: one row, the metric's name, with one column per group;
            - ``options``: one chart per group given by category or bounds (the empirical
              distribution functions of both sides' outputs), then "fairness" (the metric
              per group).

        Examples
        --------
        >>> ds.set_protected_features(["Gender"])  # doctest: +SKIP
        >>> ts.diagnose_fairness(group_config={{"Gender": {{"feature": "Gender",
        ...     "protected": "Female", "reference": "Male"}}}}, metric="AIR")  # doctest: +SKIP
        """
        inputs = {"dataset": dataset, "favorable_label": favorable_label, "group_config": group_config,
                  "metric": metric, "threshold": threshold}
        metric = default_fairness_metric(self, metric)
        check_fairness_metric(metric)
        # Only the precision and recall ratios read the target.
        X, y, _ = self._checked_data(dataset, target=metric in ("PR", "RR"))
        protected_data = self.dataset.get_protected_data(dataset=dataset)
        prediction = self.model.predict(X)
        res_value = parse_dataset_groups(self.dataset, protected_data, group_config, dataset)
        fairness_scores, options_all = {}, {}
        outputs = None
        for group_name, group in res_value.items():
            fairness_scores[group_name] = calculate_metric(metric=metric, y=y, prediction=prediction,
                                                           protected=group["protected"],
                                                           reference=group["reference"],
                                                           favorable_label=favorable_label)
            group["distance"] = np.nan
            if group["by_weights"]:
                continue
            protected_rows = np.flatnonzero(group["protected"] == 1)
            reference_rows = np.flatnonzero(group["reference"] == 1)
            if outputs is None:
                outputs = (self.model.predict_proba(X)[:, 1] if self.dataset.task_type == CLASSIFICATION
                           else np.asarray(prediction))
            reference_values, protected_values = outputs[reference_rows], outputs[protected_rows]
            refx, refy = ecdf(reference_values)
            prox, proy = ecdf(protected_values)
            statistic, p_value = _calculate_distance_metric(reference_values, protected_values, distance_metric="KS")
            options_all[group_name] = self._visualize_ecdf(refx=refx, refy=refy, prox=prox, proy=proy,
                                                           metric_score=statistic, p_value=p_value,
                                                           group_name=group_name)
            group["distance"] = statistic
            group["data_info"] = {"dataset1": dataset, "dataset2": dataset,
                                  "sample_idx1": protected_rows.tolist(), "sample_idx2": reference_rows.tolist(),
                                  "name1": "Protected", "name2": "Reference"}
        options_all["fairness"] = self._visualize_fairness(ticks=list(fairness_scores),
                                                           scores=list(fairness_scores.values()), metric=metric,
                                                           threshold=threshold)
        table = pd.DataFrame({name: [score] for name, score in fairness_scores.items()}, index=[metric])
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=res_value, table=table, options=options_all)

    run.__doc__ = run.__doc__.format(group_config=GROUP_CONFIG_DOC)
