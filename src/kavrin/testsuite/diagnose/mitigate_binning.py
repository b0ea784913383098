"""Mitigation of unfairness by binning: fairness and performance with one feature at a time coarsened to bin means."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np
import vizorane as vz

from kavrin.data.utils.dates import DateColumns, at_instants
from kavrin.testsuite.base import TestBase, default_metric
from kavrin.testsuite.utils.fairness import (GROUP_CONFIG_DOC, check_fairness_metric, default_fairness_metric,
                                             parse_dataset_groups, score_record, score_tables)
from kavrin.testsuite.utils.metrics import get_scorer_funcs, reference_prediction
from kavrin.testsuite.utils.slicing_steps import require_bins
from kavrin.testsuite.utils.slicing_utils import (NAT_NS, bin_codes, edges_ns, get_slicing_bins, present_codes,
                                                  segment_rows, sliced_type)
from kavrin.utils.argcheck import type_error, typed
from kavrin.utils.constants import CLASSIFICATION, DATE, NUMERICAL
from kavrin.utils.results import ValidationResult
from kavrin.utils.validation import unknown_feature_message

BASELINE = "No Binning"
# Fairness metrics that compare labels: a classifier's probabilities cannot be scored by them.
_LABEL_METRICS = ("PR", "RR")


def _binning_features(binning_features, feature_names):
    if binning_features is None:
        return list(feature_names)
    if isinstance(binning_features, str):
        return [binning_features]
    if isinstance(binning_features, tuple):
        return list(binning_features)
    if isinstance(binning_features, list):
        return binning_features
    raise type_error("binning_features", "str, tuple or list", binning_features)


def _bin_mean(column, rows, dates=None):
    """The mean of the values of one bin's rows, all present: a missing value belongs to no
    bin, so it stays missing and is left out of every mean. ``dates`` are a date feature's
    instants and zone: its mean stays in its zone, as the model reads its dates as they are
    held."""
    if dates is not None:
        instants, zone = dates
        return at_instants([int(np.mean(instants[rows]))], zone)[0]
    return np.mean(np.asarray(column[rows], dtype=float))


class MitigateUnFairBinning(TestBase):
    """Fairness and performance of one model when one feature at a time is replaced by its
    bin means.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test, with its protected features set.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_mitigate_unfair_binning"

    def _fairness_predict(self, metric):
        """The predictions the fairness metric scores: values for regression, and for a
        classifier the probability of label 1, or its labels for "PR" and "RR"."""
        if self.dataset.task_type == CLASSIFICATION and metric not in _LABEL_METRICS:
            return lambda X: self.model.predict_proba(X)[:, 1]
        return self.model.predict

    @typed
    def run(self, group_config, favorable_label: int = 1, dataset: str = "test", metric: str = None,
            performance_metric: str = None, binning_features: Union[str, Tuple] = None,
            binning_method: str = "uniform", bins: Union[int, Dict] = 10):
        """Show how fairness and performance change when features are binned.

        Each binning feature in turn (all others unchanged) has every value replaced by the
        mean of its bin (a missing value stays missing and is left out of the means), and
        the model predicts again; the fairness metric of every group
        and the performance metric are computed on the new predictions, beside the
        unbinned baseline. A categorical feature's bins are its categories, so binning
        leaves its values, and its scores, as they are.

        Parameters
        ----------
        {group_config}
        favorable_label : int, default=1
            The favourable label, 0 or 1 (classification).
        dataset : str, default="test"
            The partition: "main", "train", "test" or an extra data set's name.
        metric : {{"AIR", "PR", "RR", "SMD"}}, default=None
            The fairness metric; None takes "SMD" for regression and "AIR" for
            classification. For classification "AIR" compares the mean probabilities of
            label 1, "PR" and "RR" the precision and recall of the predicted labels.
        performance_metric : str, default=None
            "MSE", "MAE" or "R2" for regression; "ACC", "AUC", "F1", "LogLoss" or "Brier"
            for classification. None takes "MSE" or "AUC".
        binning_features : str, tuple or list of str, default=None
            The features to bin, each on its own; None bins every feature of the data set.
        binning_method : {{"uniform", "quantile", "auto-xgb1", "precompute"}}, default="uniform"
            How the bins are made: equal width, equal frequency, the splits of depth-1
            XGBoost trees fitted to the residuals, or the edges given in ``bins``.
        bins : int or dict, default=10
            Number of bins, or with "precompute" a dictionary from feature name to its
            increasing bin edges, for example ``{{"X0": [0.1, 0.5, 0.9]}}``.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_mitigate_unfair_binning":

            - ``value``: binned feature to {{"Performance": {{<performance metric>: score}},
              "Fairness": {{<group>: metric}}}};
            - ``table``: {{"Fairness": one row per binned feature and one column per group,
              "Performance": one row per binned feature}};
            - ``options``: one chart per group, the performance and the group's fairness
              per binned feature, with the unbinned values as dashed lines.
        """
        inputs = {"binning_features": binning_features, "binning_method": binning_method, "bins": bins,
                  "dataset": dataset, "favorable_label": favorable_label, "group_config": group_config,
                  "metric": metric, "performance_metric": performance_metric}
        feature_names = list(self.dataset.feature_names)
        feature_types = list(self.dataset.feature_types)
        binning_features = _binning_features(binning_features, feature_names)
        unknown = [name for name in binning_features if name not in feature_names]
        if unknown:
            raise KeyError(unknown_feature_message(unknown[0], feature_names))
        metric = default_fairness_metric(self, metric)
        check_fairness_metric(metric)
        performance_metric = default_metric(self, performance_metric)
        X, y, sample_weight = self._checked_data(dataset, weighted=True)
        protected_data = self.dataset.get_protected_data(dataset=dataset)
        _, score_func, predict_func = get_scorer_funcs(self.model, performance_metric)
        group_config_columns = parse_dataset_groups(self.dataset, protected_data, group_config, dataset)
        fairness_predict = self._fairness_predict(metric)
        prediction = np.array(fairness_predict(X))
        # The bins follow the residuals of the reference prediction, which the fairness
        # prediction already is unless the metric scores a classifier's labels.
        if self.dataset.task_type == CLASSIFICATION and metric in _LABEL_METRICS:
            reference = reference_prediction(self.model, CLASSIFICATION, X)
        else:
            reference = prediction
        residuals = np.ravel(y) - np.ravel(reference)
        # Each bin's rows take its mean, which the model predicts on: dates as a model reads them,
        # each column read once for its bins, its rows and its means.
        dates = DateColumns(self.dataset, X, feature_names, model=True)
        bins_dict = get_slicing_bins(X=X, residuals=residuals, sample_weight=sample_weight,
                                     feature_names=feature_names, feature_types=feature_types, method=binning_method,
                                     bins=bins, reading_of=dates.reading, dates=dates)[0]
        # The unbinned performance predictions are the same for every pass.
        baseline_performance = np.array(predict_func(X))

        res_value_all = {}
        # One working copy serves every feature: each binning restores its column afterwards.
        X_work = X.copy()
        for feature in [None] + binning_features:
            fairness_prediction = prediction.copy()
            performance_prediction = baseline_performance.copy()
            if feature is not None:
                self._bin_feature(feature, feature_names.index(feature), feature_types, bins_dict, X_work,
                                  fairness_prediction, performance_prediction, fairness_predict, predict_func,
                                  dates)
            res_value_all[BASELINE if feature is None else feature] = score_record(
                group_config_columns, metric, y, fairness_prediction, favorable_label, score_func,
                performance_metric, performance_prediction, sample_weight)
        return self._result(res_value_all, metric, performance_metric, group_config_columns, inputs)

    run.__doc__ = run.__doc__.format(group_config=GROUP_CONFIG_DOC)

    @staticmethod
    def _bin_feature(feature, fidx, feature_types, bins_dict, X_work, fairness_prediction, performance_prediction,
                     fairness_predict, predict_func, dates):
        """Predict the rows again, in place, with the feature's values replaced by their bin
        means; ``X_work`` is left as it was. ``dates`` are the date columns of the rows, as
        the model reads them (a :class:`~kavrin.data.utils.dates.DateColumns`)."""
        feature_type = feature_types[fidx]
        if feature_type not in (NUMERICAL, DATE):
            return
        if feature not in bins_dict:
            raise KeyError("No bins for feature %r; with the binning method 'precompute', bins must give the "
                           "edges of every binning feature." % feature)
        require_bins(bins_dict, [feature])
        edges = bins_dict[feature]
        if len(edges) < 2:
            return
        column = X_work[:, fidx].copy()
        if sliced_type(feature_type, column) == DATE:
            instants = dates.instants(feature)
            codes = present_codes(instants[0], edges_ns(edges)[1:-1], instants[0] == NAT_NS)
        else:
            instants, codes = None, bin_codes(column, edges)
        rows_per_bin, _ = segment_rows(codes, len(edges) - 1)
        # One call predicts the binned table: rows missing the value are in no bin and keep it.
        try:
            for rows in rows_per_bin:
                if rows.size > 0:
                    X_work[rows, fidx] = _bin_mean(column, rows, instants)
            fairness_prediction[:] = fairness_predict(X_work)
            performance_prediction[:] = predict_func(X_work)
        finally:
            X_work[:, fidx] = column

    def _result(self, res_value_all, metric, performance_metric, group_config_columns, inputs):
        base_line = res_value_all.pop(BASELINE)
        res_table_all = score_tables(res_value_all, performance_metric, "Features")
        res_table_perf = res_table_all["Performance"]
        ticks = list(res_value_all)
        options_all = {}
        for group_name in group_config_columns:
            fairness_series = np.array([entry["Fairness"][group_name] for entry in res_value_all.values()],
                                       dtype=float)
            metric_bar = vz.barplot(ticks, res_table_perf[performance_metric].to_numpy(), orient="horizontal")
            metric_bar.set_xaxis(axis_name=performance_metric)
            metric_bar.xAxis[0].splitNumber = 3
            metric_bar.add_vline(base_line["Performance"][performance_metric], line_type="dashed", color="red")
            fairness_bar = vz.barplot(ticks, fairness_series, orient="horizontal")
            fairness_bar.set_xaxis(axis_name=metric)
            fairness_bar.xAxis[0].splitNumber = 3
            fairness_bar.add_vline(base_line["Fairness"][group_name], line_type="dashed", color="red")
            figure = vz.SubPlots([metric_bar, fairness_bar], subplots_grid=[10, 10], sharey="row",
                                 subplots_position=[[[1, 5], [0, 9]], [[6, 10], [0, 9]]])
            figure.set_title(group_name)
            figure.set_yaxis(axis_name="Binning Features", name_location="end", name_gap=5)
            figure.set_tooltip(precision=4)
            options_all[group_name] = figure.render()
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=res_value_all, table=res_table_all, options=options_all)
