"""Slicing overfit test: the segments where a model's performance falls most from training to testing data."""

from __future__ import annotations

from typing import Dict, Tuple, Union  # noqa: F401  (annotation texts)

import numpy as np

from kavrin.testsuite.base import default_metric
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.testsuite.utils.slicing_base import SlicingTestBase, heatmap_range, joined_extents, range_labels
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
    minus training score) and ``threshold``, in segment order, under the training side's
    labels.

    Both sides are cut at the same segments, so their records pair by position: the
    segment is what its place is, whatever its label prints.
    """
    check_partitions(train_dataset, test_dataset)
    keys = _segment_keys(train_records)
    features = [key for key in keys if key.startswith("Feature")]
    if len(train_records) != len(test_records) or any(
            [train.get(key) for key in features] != [test.get(key) for key in features]
            for train, test in zip(train_records, test_records)):
        raise ValueError("The %r and %r sides were not cut at the same segments: %d and %d segments."
                         % (train_dataset, test_dataset, len(train_records), len(test_records)))
    train_size, train_score = train_dataset + "-Size", train_dataset + "-" + metric
    test_size, test_score = test_dataset + "-Size", test_dataset + "-" + metric
    merged = []
    for train, test in zip(train_records, test_records):
        row = {key: train[key] for key in keys}
        row[train_size] = train["Size"]
        row[train_score] = train[metric]
        row[test_size] = test["Size"]
        row[test_score] = test[metric]
        row["Sample_ID"] = test["Sample_ID"]
        row["Sample_Dataset"] = test["Sample_Dataset"]
        row["GAP"] = row[test_score] - row[train_score]
        row["Threshold"] = threshold
        merged.append(row)
    return merged


def _relabel(records, labels, sizes):
    """Give the records of binned features the labels of both sides' rows: ``labels`` by
    feature, ``sizes`` the number of segments of every feature sliced."""
    if not labels:
        return
    if "Feature" in records[0]:
        seen = {}
        for record in records:
            feature = record["Feature"]
            position = seen.get(feature, 0)
            seen[feature] = position + 1
            if feature in labels:
                record["Segment"] = labels[feature][position]
        return
    across = sizes[records[0]["Feature2"]]
    for cell, record in enumerate(records):
        for key, position in zip(("1", "2"), divmod(cell, across)):
            feature = record["Feature" + key]
            if feature in labels:
                record["Segment" + key] = labels[feature][position]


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
        """The gap heat map of a pair: cell (i, j) the gap of the i-th segment of the first
        feature with the j-th of the second, the records being the cells in row-major order."""
        len1, len2 = len(counts_dict[features_names[0]]), len(counts_dict[features_names[1]])
        if len(res_value) != len1 * len2:
            raise ValueError("The pair %r has %d segment records for a grid of %d by %d."
                             % (tuple(features_names), len(res_value), len1, len2))
        scores = np.array([record["GAP"] for record in res_value], dtype=float).reshape(len1, len2)
        ticks1 = [str(res_value[row * len2]["Segment1"]) for row in range(len1)]
        ticks2 = [str(res_value[column]["Segment2"]) for column in range(len2)]
        return self._visualize_2D(scores=scores, ticks=[ticks1, ticks2],
                                  counts=[counts_dict[features_names[0]], counts_dict[features_names[1]]],
                                  map_range=heatmap_range(scores, threshold, score_sign),
                                  feature_names=features_names, name=self.name, metric=metric + " GAP")

    def _process_results(self, features, is_batch, train_dataset, test_dataset, train_res, test_res, counts_dict,
                         metric, threshold, score_sign, labels=None):
        """Merge the two partitions' segment records into gap records, flag the weak ones,
        and make the table and charts; ``features`` and ``is_batch`` as ``normalise_features``
        gives them, ``labels`` the labels of binned features over both partitions' rows (by
        feature; None keeps the training side's).

        Returns
        -------
        tuple
            ``(res_value, res_table, options)``: the merged records, the table worst gap
            first (rows labelled by record position), and the gap chart (a dictionary of
            charts by feature for a batch).
        """
        res_value = merge_sides(train_res.value, test_res.value, train_dataset, test_dataset, metric, threshold)
        _relabel(res_value, labels, {feature: len(counts) for feature, counts in counts_dict.items()})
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
        accuracy._bins_seen = {}
        # Both sides are cut at the training side's bins, as "precompute" bins.
        train_res = accuracy._slice_partition(train, train_dataset, list(features), is_batch, bins_dict, metric, None)
        test_res = accuracy._slice_partition(test, test_dataset, list(features), is_batch, bins_dict, metric, None)
        # A segment's label names the rows of both sides: those beyond the training edges too.
        labels = {feature: range_labels(seen[0][0], joined_extents(*(extents for _, extents, _, _ in seen)),
                                        seen[0][2], seen[0][3])
                  for feature, seen in accuracy._bins_seen.items()}
        if threshold is None:
            threshold = test_res.value[0]["Threshold"] - train_res.value[0]["Threshold"]
        score_sign = get_scorer_funcs(self.model, metric)[0]
        return self._process_results(features=features, is_batch=is_batch, train_dataset=train_dataset,
                                     test_dataset=test_dataset, train_res=train_res, test_res=test_res,
                                     counts_dict=counts_dict, metric=metric, threshold=threshold,
                                     score_sign=score_sign, labels=labels)

    run.__doc__ = run.__doc__.format(metric=METRIC_DOC, features=FEATURES_DOC, binning=BINNING_DOC)
