"""Small data sets for the slicing tests: three model features, a categorical column the model
does not use, sample weights, and a train/test split."""

from __future__ import annotations

import numpy as np

from tests.testsuite.diagnose.conftest import (classification_frame, make_dataset, regression_frame,
                                               true_classification_model, true_regression_model)


def slicing_dataset(task="regression", n_rows=400, seed=0, weights=True):
    frame = regression_frame(n_rows, seed) if task == "regression" else classification_frame(n_rows, seed)
    rng = np.random.default_rng(seed + 1)
    target = frame.pop("y")
    frame["grade"] = rng.choice(["g1", "g2", "g3"], n_rows)
    frame["w"] = rng.uniform(0.5, 2.0, n_rows)
    frame["y"] = target
    dataset = make_dataset(frame, name="slicing-" + task)
    if weights:
        dataset.set_sample_weight("w")
    dataset.set_active_features(["x0", "x1", "x2"])
    return dataset


def slicing_case(task="regression", n_rows=400, seed=0, weights=True):
    """A data set and the model that generated its target."""
    model = true_regression_model() if task == "regression" else true_classification_model()
    return slicing_dataset(task, n_rows, seed, weights), model
