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


def experiment_with_models(rows=150):
    """A dashboard experiment on the regression data set "alpha" with the registered models
    "credit-lr" and "ridge"; "beta" (regression) is registered without models, "gamma"
    (classification) with the model "logit". Needs a store (``demo_store``)."""
    from sklearn.linear_model import LogisticRegression, Ridge

    from kavrin.dashboard.experiment import Experiment
    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier

    experiment = Experiment("E")
    alpha = small_dataset("alpha", rows=rows)
    experiment.data_load(alpha)
    zoo = trained_zoo("alpha", "credit-lr", dataset=alpha)
    zoo.add_model(KvSKLearnRegressor(Ridge(alpha=30.0), name="ridge"))
    zoo.train("ridge")
    for name in ("credit-lr", "ridge"):
        experiment.register_model(name, modelzoo=zoo)
    small_dataset("beta", rows=60).register()
    gamma = classification_dataset("gamma")
    gamma.register()
    classifiers = LocalModelZoo(dataset=gamma)
    classifiers.add_model(KvSKLearnClassifier(LogisticRegression(), name="logit"))
    classifiers.train("logit")
    classifiers.register("logit")
    return experiment


def spy(monkeypatch, owner, name):
    """Record every call of the method ``name`` of class ``owner`` (its keyword arguments and
    its result) while still running it; returns the list of ``(kwargs, result)`` pairs."""
    calls = []
    original = getattr(owner, name)

    def recorded(self, *args, **kwargs):
        result = original(self, *args, **kwargs)
        calls.append((kwargs, result))
        return result

    monkeypatch.setattr(owner, name, recorded)
    return calls


def panel_content(panel):
    """What the panel's content area shows (alerts first, then the shown tab)."""
    return panel.whole_panel.children[1].children[0].children


def alert_texts(panel):
    import ipyvuetify as v

    return [child.children[0] for child in panel_content(panel) if isinstance(child, v.Alert)]
