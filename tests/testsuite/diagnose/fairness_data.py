"""Small data sets with protected features, for the fairness tests."""

from __future__ import annotations

import numpy as np

from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, regression_frame


def with_protected(frame, seed=0):
    """``frame`` (target last) with the protected columns Gender, Age, w_pro and w_ref added."""
    rng = np.random.default_rng(seed)
    n_rows = len(frame)
    target = frame.pop("y")
    frame["Gender"] = np.where(frame["x0"] + rng.normal(size=n_rows) > 0, "F", "M")
    frame["Age"] = np.round(rng.uniform(18, 80, n_rows))
    frame["w_pro"] = rng.uniform(0, 1, n_rows)
    frame["w_ref"] = 1.0 - frame["w_pro"]
    frame["y"] = target
    return frame


def fairness_dataset(task="classification", n_rows=200, seed=0):
    frame = classification_frame(n_rows, seed) if task == "classification" else regression_frame(n_rows, seed)
    dataset = make_dataset(with_protected(frame, seed))
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    return dataset


def group_config():
    return {
        "Gender": {"feature": "Gender", "protected": "F", "reference": "M"},
        "Age": {"feature": "Age", "protected": {"lower": 60, "lower_inclusive": True}, "reference": {"upper": 60}},
        "Weights": {"by_weights": True, "protected": "w_pro", "reference": "w_ref"},
    }
