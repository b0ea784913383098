"""Small data sets, models and results for the dashboard tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.utils.results import ValidationResult


def small_dataset(name="small", rows=30, split=True):
    """A regression data set of ``rows`` rows (features x1, x2; target y), split 70/30."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows)})
    frame["y"] = 2 * frame["x1"] - frame["x2"] + rng.normal(scale=0.1, size=rows)
    dataset = LocalDataSet(name=name)
    dataset.load_dataframe(frame)
    if split:
        dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def result(key="diagnose_accuracy_table", data="small", model="lr", inputs=None):
    return ValidationResult(key=key, data=data, model=model,
                            inputs={"dataset": "test", "metric": None} if inputs is None else inputs)


def trained_zoo(dataset_name, *model_names, dataset=None):
    """A zoo on a small data set named ``dataset_name`` holding trained linear models."""
    dataset = small_dataset(dataset_name) if dataset is None else dataset
    zoo = LocalModelZoo(dataset=dataset)
    for name in model_names:
        zoo.add_model(KvSKLearnRegressor(LinearRegression(), name=name))
        zoo.train(name)
    return zoo


def classification_dataset(name="binary", rows=120):
    """A classification data set of ``rows`` rows (features x1, x2; target y in {0, 1}), split 70/30."""
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows)})
    frame["y"] = (frame["x1"] + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    dataset = LocalDataSet(name=name)
    dataset.load_dataframe(frame)
    dataset.set_task_type("Classification")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def drawn_charts(output):
    """The chart options an ``Output`` area shows, in order (read back from its HTML)."""
    import json
    import re

    charts = []
    for item in output.outputs:
        html = item.get("data", {}).get("text/html", "")
        for text in re.findall(r'<script type="application/json" id="[^"]*-option">(.*?)</script>', html, re.S):
            charts.append(json.loads(text))
    return charts
