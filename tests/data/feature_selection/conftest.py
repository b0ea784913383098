"""Data sets with a planted conditional independence for the feature-selection tests."""

import numpy as np
import pandas as pd
import pytest

from kavrin.data.dataset import LocalDataSet


def planted_frame(n=900, seed=0, classification=False):
    """y depends on x1 and x4; x3 is x1 plus noise; x2 is noise."""
    rng = np.random.default_rng(seed)
    x1, x2, x4 = rng.normal(size=(3, n))
    frame = pd.DataFrame({"x1": x1, "x2": x2, "x3": x1 + 0.5 * rng.normal(size=n), "x4": x4})
    signal = np.sin(x1) + x1 + 0.5 * x4 + 0.3 * rng.normal(size=n)
    frame["y"] = (signal > 0).astype(int) if classification else signal
    return frame


def dataset_of(frame, name="planted", task_type=None):
    dataset = LocalDataSet(name=name)
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    if task_type is not None:
        dataset.set_task_type(task_type)
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    return dataset


@pytest.fixture(scope="module")
def planted_data():
    return dataset_of(planted_frame())


@pytest.fixture(scope="module")
def planted_classification():
    return dataset_of(planted_frame(classification=True), name="planted-class", task_type="Classification")
