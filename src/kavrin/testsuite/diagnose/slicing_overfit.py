"""Slicing overfit test: the segments where a model's performance falls most from training to testing data."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from kavrin.testsuite.base import default_metric
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.testsuite.utils.slicing_base import SlicingTestBase, heatmap_range
from kavrin.testsuite.utils.slicing_steps import (BINNING_DOC, FEATURES_DOC, METRIC_DOC,
                                                  normalise_features, partition_bins, read_partition)
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CATEGORICAL, DATE, NUMERICAL
from kavrin.utils.results import ValidationResult

_ONE_FEATURE_KEYS = ("Feature", "Segment")
_TWO_FEATURE_KEYS = ("Feature1", "Segment1", "Feature2", "Segment2")


def _segment_keys(records):
    """The label keys of a side's records: one-feature or two-feature slicing."""
    if any("Feature" in record for record in records):
        return _ONE_FEATURE_KEYS
    if any("Feature1" in record for record in records):
        return _TWO_FEATURE_KEYS
    raise ValueError("The training side's segment records name no slicing feature.")


def check_partitions(train_dataset, test_dataset):
    # The two sides' columns are named after their partitions.
    if train_dataset == test_dataset:
        raise ValueError("The training and testing partitions must differ; both are %r." % (train_dataset,))


def merge_sides(train_records, test_records, train_dataset, test_dataset, metric, threshold):
    """One record per segment with both sides' sizes and scores, their gap (testing score
    minus training score) and ``threshold``, in the training side's segment order, segments
    found only on the testing side after it.

    The sides are paired by their labels; a label that occurs more than once on a side
    pairs its occurrences in order. A side without the segment gives NaN.
    """
    check_partitions(train_dataset, test_dataset)
    keys = _segment_keys(train_records)
    train_size, train_score = train_dataset + "-Size", train_dataset + "-" + metric
    test_size, test_score = test_dataset + "-Size", test_dataset + "-" + metric
    waiting = {}
    for record in test_records:
        waiting.setdefault(tuple(record[key] for key in keys), []).append(record)
    merged = []

    def add(labels, train, test):
        row = dict(zip(keys, labels))
        row[train_size] = np.nan if train is None else train["Size"]
        row[train_score] = np.nan if train is None else train[metric]
        row[test_size] = np.nan if test is None else test["Size"]
        row[test_score] = np.nan if test is None else test[metric]
        row["Sample_ID"] = np.nan if test is None else test["Sample_ID"]
        row["Sample_Dataset"] = np.nan if test is None else test["Sample_Dataset"]
        merged.append(row)

    for record in train_records:
        labels = tuple(record[key] for key in keys)
        pending = waiting.get(labels)
        add(labels, record, pending.pop(0) if pending else None)
    unpaired = {id(record) for records in waiting.values() for record in records}
    for record in test_records:
        if id(record) in unpaired:
            add(tuple(record[key] for key in keys), None, record)
    for row in merged:
        row["GAP"] = row[test_score] - row[train_score]
        row["Threshold"] = threshold
    return merged


class SlicingOverfit(SlicingTestBase):
    """Weak-segment slicing of one model by the gap between its testing and training performance.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_overfit"
        self.name = "Slicing Overfit Test"

    def _re_visualize_1D(self, feature_name, train_dataset, res_value, threshold, metric):
        """The gap chart of one feature: the gap per segment over the training sizes."""
        fidx = self.dataset.all_feature_names.index(feature_name)
        rows = [record for record in res_value if record.get("Feature") == feature_name]
        counts = np.array([record[train_dataset + "-Size"] for record in rows], dtype=float)
        scores = np.array([record["GAP"] for record in rows], dtype=float)
        ticks = np.array([str(record["Segment"]) for record in rows])
        feature_type = self.dataset.all_feature_types[fidx]
        chart = dict(scores=scores, ticks=ticks, counts=counts, threshold=threshold, feature_name=feature_name,
                     name=self.name, metric=metric + " GAP")
        if feature_type == CATEGORICAL:
            return self._visualize_1D_categorical(**chart)
        if feature_type in (NUMERICAL, DATE):
            return self._visualize_1D_numerical(**chart)
        raise ValueError("Feature %r has the type %r, which has no slicing chart." % (feature_name, feature_type))

    def _re_visualize_2D(self, features_names, res_value, counts_dict, threshold, metric, score_sign):
        """The gap heat map of a pair: the mean gap of each cell, rows and columns in the
        order their segments first appear."""
        ticks1 = list(dict.fromkeys(str(record["Segment1"]) for record in res_value))
        ticks2 = list(dict.fromkeys(str(record["Segment2"]) for record in res_value))
        rows = {tick: position for position, tick in enumerate(ticks1)}
        columns = {tick: position for position, tick in enumerate(ticks2)}
        sums = np.zeros((len(ticks1), len(ticks2)))
        counts = np.zeros((len(ticks1), len(ticks2)))
        for record in res_value:
            gap = record["GAP"]
            if gap == gap:
                cell = rows[str(record["Segment1"])], columns[str(record["Segment2"])]
                sums[cell] += gap
                counts[cell] += 1
        scores = np.full(sums.shape, np.nan)
        np.divide(sums, counts, out=scores, where=counts > 0)
        return self._visualize_2D(scores=scores, ticks=[ticks1, ticks2],
                                  counts=[counts_dict[features_names[0]], counts_dict[features_names[1]]],
                                  map_range=heatmap_range(scores, threshold, score_sign),
                                  feature_names=features_names, name=self.name, metric=metric + " GAP")

    def _process_results(self, features, is_batch, train_dataset, test_dataset, train_res, test_res, counts_dict,
                         metric, threshold, score_sign):
        """Merge the two partitions' segment records into gap records, flag the weak ones,
        and make the table and charts; ``features`` and ``is_batch`` as ``normalise_features``
        gives them.

        Returns
        -------
        tuple
            ``(res_value, res_table, options)``: the merged records, the table worst gap
            first (rows labelled by record position), and the gap chart (a dictionary of
            charts by feature for a batch).
        """
        res_value = merge_sides(train_res.value, test_res.value, train_dataset, test_dataset, metric, threshold)
        res_table = self._identify_segment(res_value=res_value, score_sign=score_sign, threshold=threshold,
                                           score_key="GAP")
        if is_batch:
            options = {}
            for entry in features:
                options[entry[0]] = self._re_visualize_1D(entry[0], train_dataset, res_value, threshold, metric)
        elif len(features) == 1:
            options = self._re_visualize_1D(features[0], train_dataset, res_value, threshold, metric)
        elif len(features) == 2:
            options = self._re_visualize_2D(features, res_value, counts_dict, threshold, metric, score_sign)
        else:
            raise ValueError("Slicing takes one feature or a pair of features, got %d." % len(features))
        return res_value, res_table, options

    @typed
    def run(self, features: Union[str, Tuple] = None, train_dataset: str = "train", test_dataset: str = "test",
            metric: str = None, method: str = "uniform", bins: Union[int, Dict] = 10, n_estimators: int = 1000,
            threshold: Union[float, int] = None):
        """Identify overfit regions from one or two slicing features, by the performance gap
        between training and testing data.

        Both partitions are cut at the same segments, binned once on the training
        partition by the model's residuals there; the model's metric is computed on each
        segment of each partition, and a segment's gap is its testing metric minus its
        training metric. Segments whose gap is at or beyond ``threshold`` are weak.

        Parameters
        ----------
        {features}
        train_dataset : str, default="train"
            The training partition: "main", "train", "test" or an extra data set's name.
        test_dataset : str, default="test"
            The testing partition; it must differ from ``train_dataset``.
        {metric}
        {binning}
        threshold : float or int, default=None
            The gap at or beyond which a segment is weak (at or below it for a metric where
            higher is better, at or above it otherwise); None takes the gap of the whole
            partitions, the testing metric minus the training metric.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_slicing_overfit":

            - ``value``: one record per segment: its labels ("Feature" and "Segment", or
              "Feature1", "Segment1", "Feature2", "Segment2"), "<train_dataset>-Size",
              "<train_dataset>-<metric>", "<test_dataset>-Size", "<test_dataset>-<metric>",
              "Sample_ID" and "Sample_Dataset" (the segment's rows of the testing
              partition), "GAP", "Threshold" and "Weak"; records of all features in turn for
              a batch, each feature's segments in bin order;
            - ``table``: the records without their row positions, worst gap first (rows
              labelled by record position, segments without a gap last);
            - ``options``: the gap chart of the slicing (a step line or bars of the gap per
              segment over the training sizes, or a heat map for a pair), or for a batch
              one chart per feature, named by the feature.

        Examples
        --------
        >>> result = SlicingOverfit(ds, model).run(features="X1", metric="MAE")  # doctest: +SKIP
        >>> result.table.head()  # doctest: +SKIP
        """
        inputs = {"bins": bins, "features": features, "method": method, "metric": metric,
                  "n_estimators": n_estimators, "test_dataset": test_dataset, "threshold": threshold,
                  "train_dataset": train_dataset}
        features, is_batch = normalise_features(self, features, method)
        features = tuple(features)
        check_partitions(train_dataset, test_dataset)
        metric = default_metric(self, metric)
        get_scorer_funcs(self.model, metric)
        train = read_partition(self, self.model, train_dataset, weighted=True)
        bins_dict, counts_dict = partition_bins(self, train, method, bins, n_estimators)
        test = read_partition(self, self.model, test_dataset, weighted=True)
        res_value, res_table, options = self._gaps(train, test, train_dataset, test_dataset, features, is_batch,
                                                   bins_dict, counts_dict, metric, threshold)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=res_value, table=res_table, options=options)

    def _gaps(self, train, test, train_dataset, test_dataset, features, is_batch, bins_dict, counts_dict, metric,
              threshold):
        """The gap records, table and charts of two partitions read beforehand (with this
        model's reference predictions), both cut at ``bins_dict``."""
        accuracy = SlicingAccuracy(dataset=self.dataset, model=self.model)
        # Both sides are cut at the training side's bins, as "precompute" bins.
        train_res = accuracy._slice_partition(train, train_dataset, list(features), is_batch, bins_dict, metric, None)
        test_res = accuracy._slice_partition(test, test_dataset, list(features), is_batch, bins_dict, metric, None)
        if threshold is None:
            threshold = test_res.value[0]["Threshold"] - train_res.value[0]["Threshold"]
        score_sign = get_scorer_funcs(self.model, metric)[0]
        return self._process_results(features=features, is_batch=is_batch, train_dataset=train_dataset,
                                     test_dataset=test_dataset, train_res=train_res, test_res=test_res,
                                     counts_dict=counts_dict, metric=metric, threshold=threshold,
                                     score_sign=score_sign)

    run.__doc__ = run.__doc__.format(metric=METRIC_DOC, features=FEATURES_DOC, binning=BINNING_DOC)
