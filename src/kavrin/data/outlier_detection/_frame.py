"""The run shared by the outlier detectors: score a partition, cut at a quantile, split and chart."""

from __future__ import annotations

import numpy as np
import vizorane as vz

from kavrin.data.utils.dates import feature_reading, one_order
from kavrin.data.utils.preprocess import AnalysisEncoder
from kavrin.utils.constants import DATE
from kavrin.utils.results import ValidationResult


def partition_features(dataset, partition):
    """The feature matrix of a partition (``get_X_y_data``) as a data frame: the feature
    names as columns, the row positions as index, each column of its own type."""
    return dataset.get_frame(dataset=partition, columns=dataset.feature_names)


def score_function(score_preprocessed, transform, fitted_scores=None):
    """The score function over raw rows: ``transform``, then ``score_preprocessed``.

    ``transform`` is the fitted :class:`~kavrin.data.utils.preprocess.AnalysisEncoder`. A row
    holding an infinite value scores +inf, beyond every other row: the encoder puts that
    value at the mean, where the model alone would see an average row.

    The returned closure keeps ``score_preprocessed`` as an attribute of the same name, the
    score of rows that are preprocessed already. ``fitted_scores`` are the scores of the
    fitted partition when fitting computed them already, exactly what ``score_preprocessed``
    gives on the partition's preprocessed matrix; :func:`detect` takes them (and drops them
    from the closure) instead of scoring the partition again.
    """

    def decision_function(data):
        matrix, infinite = transform.encode(data)
        return with_infinite_rows(score_preprocessed(matrix), infinite)

    decision_function.score_preprocessed = score_preprocessed
    decision_function.fitted_scores = fitted_scores
    return decision_function


def with_infinite_rows(scores, infinite):
    """The scores with +inf at the rows holding an infinite value."""
    scores = np.asarray(scores, dtype=float)
    if infinite.any():
        scores = scores.copy()
        scores[infinite] = np.inf
    return scores


def detect(detector, dataset, threshold, inputs, build_score):
    """Run one detector on a partition and return its result.

    ``build_score(scaled_X, transform)`` fits the detector's model on the preprocessed
    matrix and returns the score function over raw rows, made by :func:`score_function`.
    Rows scoring +inf (those holding an infinite value among them) are always outliers; the
    cut is the ``threshold`` quantile of the other rows' scores, whose histogram is drawn.
    """
    X = partition_features(detector.dataset, dataset)
    names, types = detector.dataset.feature_names, detector.dataset.feature_types
    # preprocess_data's encoder, which also tells the rows holding an infinite value; a date
    # feature's texts read as every value of the feature decides, not as this partition's.
    readings = {j: one_order(feature_reading(detector.dataset, name), name)
                for j, (name, kind) in enumerate(zip(names, types)) if kind == DATE}
    transform = AnalysisEncoder(types, date_readings=readings)
    scaled_X, infinite = transform.fit_encode(X)
    decision_func = build_score(scaled_X, transform)
    # The result keeps the function, not a copy of the partition's scores.
    outlier_scores = vars(decision_func).pop("fitted_scores", None)
    if outlier_scores is None:
        # The score function would preprocess the partition again into the very same matrix.
        outlier_scores = decision_func.score_preprocessed(scaled_X)
    outlier_scores = with_infinite_rows(outlier_scores, infinite)
    beyond = np.isposinf(outlier_scores)
    finite_scores = outlier_scores[~beyond] if beyond.any() else outlier_scores
    cut = float(np.quantile(finite_scores, q=threshold)) if finite_scores.size else np.nan
    is_outlier = (outlier_scores > cut) | beyond
    chart = vz.histplot(finite_scores)
    chart.set_xaxis(axis_name="Outlier Scores")
    chart.set_yaxis(axis_name="Counts")
    if finite_scores.size:
        chart.add_vline(cut, line_type="dashed", color="red")
    chart.set_title("Score Distribution")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    table = {"outliers": X[is_outlier], "non-outliers": X[~is_outlier]}
    return ValidationResult(key=detector.key, data=detector.dataset.name, inputs=inputs, table=table,
                            func=decision_func, options=chart.render())
