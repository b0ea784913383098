"""Accuracy of a model on a training and a test partition, metric by metric, with classification charts."""

from __future__ import annotations

import heapq

import numpy as np
import pandas as pd
import vizorane as vz
from sklearn.metrics import auc, confusion_matrix, precision_recall_curve, roc_curve

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.utils.metrics import PROBABILITY_METRICS, get_predict_func, get_scorer_funcs
from kavrin.utils.argcheck import typed
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.results import ValidationResult


# A curve is drawn and stored with at most this many points...
MAX_CURVE_POINTS = 2000
# ...and fewer where every point left out lies this close to the drawn line (the axes span 1).
CURVE_TOLERANCE = 1e-4


def _farthest(x, y, start, end):
    """The point strictly between ``start`` and ``end`` farthest from their chord, and its distance."""
    if end - start < 2:
        return start, 0.0
    inner_x, inner_y = x[start + 1:end], y[start + 1:end]
    dx, dy = x[end] - x[start], y[end] - y[start]
    length = np.hypot(dx, dy)
    if length > 0:
        distances = np.abs(dx * (y[start] - inner_y) - (x[start] - inner_x) * dy) / length
    else:
        distances = np.hypot(inner_x - x[start], inner_y - y[start])
    distances = np.nan_to_num(distances, nan=0.0)
    position = int(np.argmax(distances))
    return start + 1 + position, float(distances[position])


def thinned_curve(x, y, max_points=MAX_CURVE_POINTS, tolerance=CURVE_TOLERANCE):
    """The points of a curve to draw: at most ``max_points`` of them, keeping every corner.

    Both ends are kept; then, again and again, the point farthest from the line drawn so
    far between its kept neighbours (Douglas and Peucker's rule, the worst gap first),
    until ``max_points`` are kept or no point lies farther than ``tolerance`` from the line.

    Parameters
    ----------
    x, y : numpy.ndarray of shape (n_points,)
        The curve, in drawing order.
    max_points : int, default=2000
        Most points kept (at least 2).
    tolerance : float, default=1e-4
        A point this close to the drawn line need not be kept.

    Returns
    -------
    tuple of numpy.ndarray
        The kept points' ``x`` and ``y``, in drawing order.
    """
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    if x.size <= max_points:
        return x, y
    kept = [0, x.size - 1]
    gaps = []

    def add_gap(start, end):
        position, distance = _farthest(x, y, start, end)
        if distance > tolerance:
            heapq.heappush(gaps, (-distance, start, end, position))

    add_gap(0, x.size - 1)
    while gaps and len(kept) < max_points:
        _, start, end, position = heapq.heappop(gaps)
        kept.append(position)
        add_gap(start, position)
        add_gap(position, end)
    kept.sort()
    return x[kept], y[kept]


def _curve_chart(x, y, x_name, y_name, title_start):
    """A blue curve on axes spanning 0 to 1, the trapezoidal area under it ending the title.

    The area is taken over every point of the curve; the chart draws the points of
    :func:`thinned_curve`.
    """
    area = auc(x, y)
    x, y = thinned_curve(x, y)
    chart = vz.lineplot(x=x, y=y, color="blue")
    chart.set_xaxis(axis_name=x_name, lim=[0, 1])
    chart.set_yaxis(axis_name=y_name, lim=[0, 1])
    chart.set_title(title_start + format(area, ".4f"))
    chart.set_tooltip(precision=4)
    return chart.render()


class AccuracyTable(TestBase):
    """Accuracy diagnosis of one model on one data set: scores on two partitions and their gap.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set under test.
    model : ModelBase
        The model under test.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_accuracy_table"

    # -- charts ------------------------------------------------------------------------------

    @staticmethod
    @typed
    def plot_roc_curve(y_true: np.ndarray, y_scores: np.ndarray, sample_weight: np.ndarray,
                       title: str = "ROC Curve"):
        """Chart the ROC curve of class-1 scores, its area in the title.

        A long curve is drawn with at most 2000 of its points, which keep its every corner;
        the area is that of the whole curve.

        Parameters
        ----------
        y_true : numpy.ndarray of shape (n_samples,)
            True labels 0 and 1.
        y_scores : numpy.ndarray of shape (n_samples,)
            Scores of label 1, such as its predicted probability.
        sample_weight : numpy.ndarray of shape (n_samples,) or None
            Weights of the samples; None weighs them equally.
        title : str, default="ROC Curve"
            Title, followed by " AUC = " and the area with four decimals.

        Returns
        -------
        dict
            The chart options.
        """
        fpr, tpr, _ = roc_curve(y_true, y_scores, sample_weight=sample_weight)
        return _curve_chart(fpr, tpr, "False Positive Rate", "True Positive Rate", title + " AUC = ")

    @staticmethod
    @typed
    def plot_precision_recall_curve(y_true: np.ndarray, y_scores: np.ndarray, sample_weight: np.ndarray,
                                    title: str = "PR Curve"):
        """Chart the precision-recall curve of class-1 scores, the area under it in the title.

        Parameters
        ----------
        y_true : numpy.ndarray of shape (n_samples,)
            True labels 0 and 1.
        y_scores : numpy.ndarray of shape (n_samples,)
            Scores of label 1, such as its predicted probability.
        sample_weight : numpy.ndarray of shape (n_samples,) or None
            Weights of the samples; None weighs them equally.
        title : str, default="PR Curve"
            Title, followed by " PR AUC = " and the trapezoidal area under the curve's points
            (all of them, though a long curve is drawn with at most 2000 that keep its every
            corner) with four decimals (not the average precision).

        Returns
        -------
        dict
            The chart options.
        """
        precision, recall, _ = precision_recall_curve(y_true, y_scores, sample_weight=sample_weight)
        return _curve_chart(recall, precision, "Recall", "Precision", title + " PR AUC = ")

    @staticmethod
    @typed
    def plot_confusion_matrix(y_true: np.ndarray, y_pred: np.ndarray, sample_weight: np.ndarray,
                              title: str = "Confusion Matrix"):
        """Chart the (weighted) confusion matrix: predicted labels across, true labels up.

        Parameters
        ----------
        y_true : numpy.ndarray of shape (n_samples,)
            True labels.
        y_pred : numpy.ndarray of shape (n_samples,)
            Predicted labels.
        sample_weight : numpy.ndarray of shape (n_samples,) or None
            Weights of the samples; None counts each sample once.
        title : str, default="Confusion Matrix"
            Title, as given.

        Returns
        -------
        dict
            The chart options; the cell at predicted label i and true label j holds the
            weighted count of such samples.
        """
        conf_mat = confusion_matrix(y_true, y_pred, sample_weight=sample_weight)
        chart = vz.heatmap(conf_mat.T, show_label=True)
        chart.set_xaxis(axis_name="Predicted Label")
        chart.set_yaxis(axis_name="True Label")
        chart.set_tooltip(precision=2)
        chart.set_title(title)
        return chart.render()

    # -- the test ----------------------------------------------------------------------------

    @typed
    def run(self, train_dataset: str = "train", test_dataset: str = "test", metric=None):
        """Score the model on a training and a test partition and report the gap between them.

        Every metric is computed on both partitions; the gap is the test score minus the
        training score, so for the error metrics ("MSE", "MAE", "LogLoss", "Brier") a
        positive gap means a worse test score, and for the others ("R2", "ACC", "AUC",
        "F1") a negative one does. For classification the result also holds an ROC curve, a
        precision-recall curve and a confusion matrix of each partition.

        Parameters
        ----------
        train_dataset : {"main", "train", "test"}, default="train"
            Partition scored as the training partition; an extra data set's name is
            accepted too.
        test_dataset : {"main", "train", "test"}, default="test"
            Partition scored as the test partition.
        metric : str or tuple of str, default=None
            Metric name, or several in the order to report them: "MSE", "MAE", "R2" for
            regression, "ACC", "AUC", "F1", "LogLoss", "Brier" for classification. None
            scores every metric of the data set's task.

        Returns
        -------
        ValidationResult
            Result with key "diagnose_accuracy_table":

            - ``value``: per metric, the scores keyed by the two partition names, then
              "GAP";
            - ``table``: one column per metric, the rows the two partitions and "GAP";
            - ``options``: for classification, the charts keyed by (chart, partition):
              ("roc_auc", p), ("precision_recall", p) and ("confusion_matrix", p) for the
              training partition, then for the test partition; empty for regression.

        Notes
        -----
        Sample weights of the data set weigh the scores and the charts. The ROC and
        precision-recall curves use the predicted probability of label 1; the confusion
        matrix uses the predicted labels. A metric that cannot be computed on a partition
        (AUC on one class only) is NaN.

        Examples
        --------
        >>> result = AccuracyTable(ds, model).run(metric=("MSE", "R2"))  # doctest: +SKIP
        >>> result.table  # doctest: +SKIP
        """
        inputs = {"metric": metric, "test_dataset": test_dataset, "train_dataset": train_dataset}
        metrics = self._metric_list(metric)
        scorers = {name: get_scorer_funcs(self.model, name)[1] for name in metrics}
        charts = self.dataset.task_type == CLASSIFICATION
        # Each partition is predicted once, labels and class-1 probabilities as the metrics
        # and charts need them, however many metrics score it.
        need_labels = charts or any(name not in PROBABILITY_METRICS for name in metrics)
        need_probability = charts or any(name in PROBABILITY_METRICS for name in metrics)
        partitions = {}
        for partition in (train_dataset, test_dataset):
            if partition not in partitions:
                partitions[partition] = self._predict_partition(partition, need_labels, need_probability)

        def score(name, y, weight, labels, probability):
            prediction = probability if name in PROBABILITY_METRICS else labels
            return scorers[name](y=y, prediction=prediction, sample_weight=weight)

        value = {}
        for name in metrics:
            train_score = score(name, *partitions[train_dataset])
            test_score = score(name, *partitions[test_dataset])
            # A repeated name keeps its first place and the last scores.
            value[name] = {train_dataset: train_score, test_dataset: test_score, "GAP": test_score - train_score}

        options = {}
        if charts:
            for partition in (train_dataset, test_dataset):
                y, weight, labels, probability = partitions[partition]
                options[("roc_auc", partition)] = self.plot_roc_curve(
                    y_true=y, y_scores=probability, sample_weight=weight, title="ROC Curve (" + partition + ")")
                options[("precision_recall", partition)] = self.plot_precision_recall_curve(
                    y_true=y, y_scores=probability, sample_weight=weight, title="PR Curve (" + partition + ")")
                options[("confusion_matrix", partition)] = self.plot_confusion_matrix(
                    y_true=y, y_pred=np.ravel(labels), sample_weight=weight,
                    title="Confusion Matrix (" + partition + ")")

        table = pd.DataFrame(value)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)

    def _predict_partition(self, partition, need_labels, need_probability):
        """A partition's targets and weights with the model's labels (its ``predict``) and
        probabilities of label 1, each only when asked for (None otherwise)."""
        X, y, weight = self._checked_data(partition, weighted=True)
        labels = self.model.predict(X) if need_labels else None
        probability = (get_predict_func(self.model, CLASSIFICATION, "predict_proba")(X) if need_probability
                       else None)
        return np.ravel(y), weight, labels, probability

    def _metric_list(self, metric):
        """The metric names to score, in order."""
        if metric is None:
            task_type = self.dataset.task_type
            if task_type == REGRESSION:
                return self.REGRESSION_METRICS
            if task_type == CLASSIFICATION:
                return self.CLASSIFICATION_METRICS
            raise TypeError("No default metrics for the task type " + repr(task_type) + "; expected "
                            + repr(REGRESSION) + " or " + repr(CLASSIFICATION) + ". Name the metrics to score.")
        if isinstance(metric, str):
            return [metric]
        try:
            return list(metric)
        except TypeError:
            raise TypeError("metric must be a metric name, a sequence of metric names or None; got "
                            + type(metric).__name__ + ".") from None
