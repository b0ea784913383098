"""Weak segments of a model: every feature sliced by one of the test suite's slicing tests, worst segment first."""

from __future__ import annotations

import copy

from kavrin.data.utils.dates import UnreadableDates, feature_reading
from kavrin.exceptions import probabilities_needed_by, values_named_by
from kavrin.testsuite.base import default_metric
from kavrin.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from kavrin.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from kavrin.testsuite.compare.slicing_reliability import CompareSlicingReliability
from kavrin.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability, reliability_metric
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.utils.metrics import get_scorer_funcs
from kavrin.testsuite.utils.slicing_steps import batch_table
from kavrin.testsuite.utils.slicing_utils import sliced_type, to_datetime_ns
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import DATE
from kavrin.utils.results import ValidationResult

WEAKNESS_TYPES = ("performance", "overfit", "reliability", "robustness")
# The partition whose rows the overfit test compares the chosen one with.
TRAIN = "train"
# The reliability measure of the segments: the mean width of the prediction intervals (sets).
RELIABILITY_MEASURE = "width"


def _run_test(test, **settings):
    """``test.run(**settings)``, as the test suite runs it: a model without class probabilities
    is told by the test that needed them, and a model is given the rows as the data set's
    features by name (see :func:`kavrin.exceptions.values_named_by`)."""
    names = getattr(test.dataset, "feature_names", None)
    with probabilities_needed_by(test.key), values_named_by(() if names is None else names):
        return test.run(**settings)


class _Run:
    """What one weakness run asked for, and how its segments are scored."""

    def __init__(self, weakness, dataset, method, bins, metric, score_key, score_sign):
        self.weakness = weakness
        self.dataset = dataset
        self.method = method
        self.bins = bins
        self.metric = metric
        self.score_key = score_key
        self.score_sign = score_sign


class WeaknessSlicing:
    """The weak segments of a model on one partition, by performance, overfit, reliability
    or robustness.

    Every feature is sliced on its own by the test suite's slicing test of the chosen
    weakness (``diagnose_slicing_accuracy``, ``diagnose_slicing_overfit``,
    ``diagnose_slicing_reliability`` or ``diagnose_slicing_robustness``), and the segments
    of all features are ranked together, worst first. A segment's chart is its feature's
    slicing chart, for the model alone or, through the matching comparison test, beside
    other models on the same segments.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set.
    model : ModelBase
        The model whose weak segments are sought (the target).

    Attributes
    ----------
    result : ValidationResult or None
        The last run (None before any): the slicing test's result whose ``table`` holds
        every segment, worst first, labelled by its position in ``value`` (the segment id).
    left_out : dict
        The features the last run over every feature left out (none when features are
        named): each date feature that no segment can be cut from (a date beyond 2262, such
        as an open end 9999-12-31), to the slicing test's refusal that names it and why.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.result = None
        self.left_out = {}
        self.compared_models = []
        self._run = None
        self._comparisons = {}

    @typed
    def slicing_diagnose(self, compared_models: list = None, dataset: str = "test", method: str = "uniform",
                         features=None, bins: int = 10, metric: str = "performance",
                         performance_metric: str = None):
        """Slice every feature and rank the segments of all of them, worst first.

        Parameters
        ----------
        compared_models : list of ModelBase, default=None
            Models drawn beside the target by :meth:`plot_compare_marginal`.
        dataset : str, default="test"
            The partition.
        method : {"uniform", "quantile", "auto-xgb1"}, default="uniform"
            How numerical features are cut (see ``diagnose_slicing_accuracy``).
        features : str or tuple of str, default=None
            The features, each sliced alone; None takes every feature of the model.
        bins : int, default=10
            The number of bins of a numerical feature, at least 1.
        metric : {"performance", "overfit", "reliability", "robustness"}, default="performance"
            The weakness: the performance metric per segment, its gap from the training
            partition to ``dataset`` (which must not be "train"), the mean width of the
            prediction intervals, or the performance under input noise.
        performance_metric : str, default=None
            The performance metric (the task's default when None); not used for
            "reliability".

        Returns
        -------
        ValidationResult
            Also kept as ``result``.

        Raises
        ------
        ValueError
            For an unknown weakness, a bin count below 1, "overfit" on "train", and the
            errors of the slicing test; with ``features`` None, a date feature that no
            segment can be cut from is left out (see ``left_out``) and the others are
            sliced, unless none is left.
        """
        if metric not in WEAKNESS_TYPES:
            raise ValueError("Unknown weakness %r; expected one of %s." % (metric, ", ".join(WEAKNESS_TYPES)))
        if bins < 1:
            raise ValueError("The number of bins must be at least 1, got %d." % bins)
        if features is None:
            batch = None
        else:
            names = [features] if isinstance(features, str) else list(features)
            batch = tuple((name,) for name in names)
        left_out = {}
        try:
            run, result = self._diagnose(metric, dataset, method, batch, bins, performance_metric)
        except UnreadableDates:
            # Each feature is sliced on its own: one whose dates cannot be cut is refused by name,
            # as it is when named alone, and every other one is sliced.
            left_out = {} if batch is not None else self._uncut_dates(metric, dataset)
            kept = tuple((name,) for name in self.dataset.feature_names if name not in left_out)
            if not left_out or not kept:
                raise
            run, result = self._diagnose(metric, dataset, method, kept, bins, performance_metric)
        if metric == "overfit":
            # The overfit table keeps its segments' positions as labels.
            table = result.table.sort_index()
        else:
            table = batch_table(result.value, run.score_key, run.score_sign, sort=False)
        table = table.sort_values(run.score_key, ascending=run.score_sign > 0, na_position="last", kind="stable")
        ranked = copy.copy(result)
        ranked.table = table
        self.result = ranked
        self.compared_models = list(compared_models or [])
        self._run = run
        self._comparisons = {}
        self.left_out = left_out
        return ranked

    def _uncut_dates(self, weakness, dataset):
        """The model's date features that no segment can be cut from in the partitions the
        weakness reads, each to the refusal of the slicing test."""
        names = list(self.dataset.all_feature_names)
        dates = [name for name, kind in zip(self.dataset.feature_names, self.dataset.feature_types) if kind == DATE]
        refused = {}
        for partition in dict.fromkeys([TRAIN, dataset] if weakness == "overfit" else [dataset]):
            data = self.dataset.get_data(dataset=partition, active_sample=True, active_feature=False)
            for name in dates:
                column = data[:, names.index(name)]
                if name in refused or sliced_type(DATE, column) != DATE:
                    continue
                try:
                    to_datetime_ns(column, feature_reading(self.dataset, name), name)
                except UnreadableDates as error:
                    refused[name] = str(error)
        return refused

    def _diagnose(self, weakness, dataset, method, features, bins, performance_metric):
        common = {"features": features, "method": method, "bins": bins}
        if weakness == "reliability":
            test = SlicingReliability(dataset=self.dataset, model=self.model)
            result = _run_test(test, train_dataset=dataset, test_dataset=dataset, metric=RELIABILITY_MEASURE,
                               **common)
            name, sign = reliability_metric(RELIABILITY_MEASURE)
            return _Run(weakness, dataset, method, bins, None, name, sign), result
        if weakness == "performance":
            test = SlicingAccuracy(dataset=self.dataset, model=self.model)
        elif weakness == "overfit":
            test = SlicingOverfit(dataset=self.dataset, model=self.model)
        else:
            test = SlicingRobustness(dataset=self.dataset, model=self.model)
        metric = default_metric(test, performance_metric)
        sign = get_scorer_funcs(self.model, metric)[0]
        if weakness == "overfit":
            result = _run_test(test, train_dataset=TRAIN, test_dataset=dataset, metric=metric, **common)
            return _Run(weakness, dataset, method, bins, metric, "GAP", sign), result
        result = _run_test(test, dataset=dataset, metric=metric, **common)
        return _Run(weakness, dataset, method, bins, metric, metric, sign), result

    def _segment(self, feature, segment_id):
        if self.result is None:
            raise ValueError("There is no slicing result yet; run slicing_diagnose first.")
        records = self.result.value
        if not 0 <= segment_id < len(records) or records[segment_id].get("Feature") != feature:
            raise ValueError("Segment %r of feature %r is not in the last slicing result." % (segment_id, feature))
        return records[segment_id]

    def _place(self, feature, segment_id):
        """The place of a segment among its feature's segments, in their order: a feature's
        records come together, one per bin or category."""
        return sum(1 for record in self.result.value[:segment_id] if record.get("Feature") == feature)

    def _chart(self, options, figsize, feature, segment):
        chart = copy.deepcopy(options)
        if figsize is not None:
            chart["figsize"] = {"width": figsize[0], "height": figsize[1]}
        title = chart.get("title")
        if isinstance(title, dict) and title.get("text"):
            title["text"] = "%s: %s %s" % (title["text"], feature, segment)
        return chart

    def _inputs(self, feature, segment):
        inputs = dict(self.result.inputs or {})
        inputs.update({"feature": feature, "segment": segment})
        return inputs

    @staticmethod
    def _shown(record):
        # A segment's row positions are for programs; the record is kept without them.
        return {key: value for key, value in record.items() if key not in ("Sample_ID", "Segment_Info")}

    @typed
    def plot_marginal(self, feature: str, segment_id, figsize: tuple = None):
        """The chart of one segment's feature, sliced, for the target model alone.

        Parameters
        ----------
        feature : str
            The segment's feature.
        segment_id : int
            The segment's label in ``result.table``.
        figsize : tuple, default=None
            Width and height of the chart in pixels (a text width is CSS); None keeps the
            slicing test's size.

        Returns
        -------
        ValidationResult
            The slicing test's key, the segment's record as ``value``, the feature's rows
            of the ranked table as ``table``, the feature's slicing chart as ``options``;
            ``inputs`` adds "feature" and "segment".
        """
        record = self._segment(feature, segment_id)
        table = self.result.table[self.result.table["Feature"] == feature]
        return ValidationResult(key=self.result.key, data=self.result.data, model=self.result.model,
                                inputs=self._inputs(feature, record["Segment"]), value=self._shown(record),
                                table=table,
                                options=self._chart(self.result.options[feature], figsize, feature, record["Segment"]))

    @typed
    def plot_compare_marginal(self, feature: str, segment_id: int, figsize: tuple = None):
        """The chart of one segment's feature, sliced, for the target model beside the
        compared models, all on the target's segments.

        Parameters
        ----------
        feature : str
            The segment's feature.
        segment_id : int
            The segment's label in ``result.table``.
        figsize : tuple, default=None
            Width and height of the chart in pixels (a text width is CSS); None keeps the
            slicing test's size.

        Returns
        -------
        ValidationResult
            The comparison test's result for the feature: ``value`` each model's record of
            the segment, ``table`` the models' segments side by side, ``options`` its chart;
            ``inputs`` adds "feature" and "segment".
        """
        record = self._segment(feature, segment_id)
        if not self.compared_models:
            raise ValueError("There are no models to compare with; give slicing_diagnose compared_models.")
        comparison = self._comparisons.get(feature)
        if comparison is None:
            comparison = self._compare(feature)
            self._comparisons[feature] = comparison
        segment = record["Segment"]
        # Every model is sliced at the target's segments: each one's record of this segment
        # stands at its place, whatever the labels print.
        place = self._place(feature, segment_id)
        value = {}
        for name, rows in comparison.value.items():
            if place >= len(rows) or rows[place].get("Feature") != feature:
                raise ValueError("The comparison of feature %r has no segment at place %d, where the target's "
                                 "segment %r stands." % (feature, place, segment))
            value[name] = self._shown(rows[place])
        return ValidationResult(key=comparison.key, data=comparison.data, model=comparison.model,
                                inputs=self._inputs(feature, segment), value=value, table=comparison.table,
                                options=self._chart(comparison.options, figsize, feature, segment))

    def _compare(self, feature):
        run = self._run
        models = [self.model] + self.compared_models
        common = {"features": feature, "method": run.method, "bins": run.bins}
        if run.weakness == "performance":
            return _run_test(CompareSlicingAccuracy(self.dataset, models), dataset=run.dataset, metric=run.metric,
                             **common)
        if run.weakness == "overfit":
            return _run_test(CompareSlicingOverfit(self.dataset, models), train_dataset=TRAIN,
                             test_dataset=run.dataset, metric=run.metric, **common)
        if run.weakness == "reliability":
            return _run_test(CompareSlicingReliability(self.dataset, models), train_dataset=run.dataset,
                             test_dataset=run.dataset, metric=RELIABILITY_MEASURE, **common)
        return _run_test(CompareSlicingRobustness(self.dataset, models), dataset=run.dataset, metric=run.metric,
                         **common)
