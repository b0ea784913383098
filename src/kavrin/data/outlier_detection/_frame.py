"""The run shared by the outlier detectors: score a partition, cut at a quantile, split and chart."""

from __future__ import annotations

import numpy as np
import pandas as pd
import vizorane as vz

from kavrin.data.utils.preprocess import preprocess_data
from kavrin.utils.results import ValidationResult


def detect(detector, dataset, threshold, inputs, build_score):
    """Run one detector on a partition and return its result.

    ``build_score(scaled_X, transform)`` fits the detector's model on the preprocessed
    matrix and returns the score function over raw rows.
    """
    X = detector.dataset.get_X_y_data(dataset=dataset)[0]
    scaled_X, transform = preprocess_data(X, feature_types=detector.dataset.feature_types)
    decision_func = build_score(scaled_X, transform)
    # The partition is scored as new rows would be, through the captured preprocessing.
    outlier_scores = decision_func(X)
    cut = float(np.quantile(outlier_scores, q=threshold))
    is_outlier = outlier_scores > cut
    chart = vz.histplot(outlier_scores)
    chart.set_xaxis(axis_name="Outlier Scores")
    chart.set_yaxis(axis_name="Counts")
    chart.add_vline(cut, line_type="dashed", color="red")
    chart.set_title("Score Distribution")
    chart.set_tooltip(precision=4)
    chart.yAxis[0].axisLine = {"show": False}
    columns = detector.dataset.feature_names
    table = {
        "outliers": pd.DataFrame(X[is_outlier], columns=columns, index=np.where(is_outlier)[0]),
        "non-outliers": pd.DataFrame(X[~is_outlier], columns=columns, index=np.where(~is_outlier)[0]),
    }
    return ValidationResult(key=detector.key, data=detector.dataset.name, inputs=inputs, table=table,
                            func=decision_func, options=chart.render())
