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


def credit_frame(rows=400):
    """A classification table: features x1, x2, x3, target "approved", and the protected
    columns Gender (0/1), Age (18 to 79), Region (text, missing in the first row) and
    Married (truth values)."""
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows), "x3": rng.uniform(size=rows),
                          "Gender": rng.integers(0, 2, rows), "Age": rng.integers(18, 80, rows),
                          "Region": rng.choice(["north", "south: coast", "east"], rows).astype(object),
                          "Married": rng.integers(0, 2, rows).astype(bool)})
    frame.loc[0, "Region"] = None
    frame["approved"] = (frame["x1"] + frame["x2"] * frame["x3"] + 0.5 * frame["Gender"]
                         + rng.normal(scale=0.5, size=rows) > 0.3).astype(int)
    return frame


def housing_frame(rows=300):
    """A regression table: features x1, x2, target "price", protected column Gender."""
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows),
                          "Gender": rng.integers(0, 2, rows)})
    frame["price"] = 3 * frame["x1"] - frame["x2"] + frame["Gender"] + rng.normal(scale=0.2, size=rows)
    return frame


def _panel_dataset(name, frame, target, protected):
    dataset = LocalDataSet(name=name)
    dataset.load_dataframe(frame)
    dataset.set_target(target)
    dataset.set_protected_features(protected)
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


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


def register_panel_models():
    """Register the data sets "credit" (classification) and "housing" (regression) with
    protected features, the models "tree", "moe" and "xgb" on credit (offered in name order:
    moe, tree, xgb) and "xgb-reg" on housing, and the experiment "E" on credit."""
    from kavrin.dashboard.experiment import Experiment
    from kavrin.models import KvXGBClassifier, KvXGBRegressor
    from kavrin.models.wrappers.builtin.moe import KvMoEClassifier
    from kavrin.models.wrappers.builtin.tree import KvDecisionTreeClassifier

    credit = _panel_dataset("credit", credit_frame(), "approved", ["Gender", "Age", "Region", "Married"])
    credit.register()
    housing = _panel_dataset("housing", housing_frame(), "price", ["Gender"])
    housing.register()
    for dataset, models in ((credit, {"tree": KvDecisionTreeClassifier(max_depth=2),
                                      "moe": KvMoEClassifier(n_clusters=3, n_estimators=10, max_depth=2),
                                      "xgb": KvXGBClassifier(n_estimators=10, max_depth=2)}),
                            (housing, {"xgb-reg": KvXGBRegressor(n_estimators=10, max_depth=2)})):
        zoo = LocalModelZoo(dataset=dataset)
        for name, model in models.items():
            zoo.add_model(model, name=name)
            zoo.train(name)
            zoo.register(name)
    Experiment("E").data_load("credit")


def fail_loading(panel, monkeypatch, failure, model):
    """Make the model ``model`` unusable for ``panel``: loading it raises ("loading"), or the
    panel's loading check reports it ("loading check"). Returns the message of the zoo's error."""
    from kavrin.dashboard.panels import component

    message = "Cannot find registered model " + model + "."
    if failure == "loading":
        load = panel.model_zoo.load_registered_model

        def broken(name, version=None):
            if name == model:
                raise ValueError(message)
            return load(name=name, version=version)

        monkeypatch.setattr(panel.model_zoo, "load_registered_model", broken)
    else:
        def reported(model_selected=None, require_protected=False, dataset=None):
            return [component.error_alert(message)] if model in (model_selected or []) else []

        monkeypatch.setattr(panel, "get_loading_error", reported)
    return message


def choose(select, value):
    """A choice in a select as the browser makes it: the value synchronised, then the change event."""
    select.v_model = value
    select.fire_event("change", value)


def remove_registered_files(name):
    """Take away the stored files of the registered data set ``name`` (removed by hand, or on a
    drive that is not mounted): it stays listed, and loading it fails."""
    import shutil

    from kavrin.data import _registration as registration
    from kavrin.utils import store

    client = LocalDataSet().mlflow_client
    for run in registration.runs_named(client, registration.dataset_experiment_id(client, create=False), name):
        shutil.rmtree(store.artifact_folder(run, client))


def owned_as_the_previous_version_wrote_it(experiment, name):
    """The registration of ``name`` names ``experiment`` as its owner without the mark the
    experiment's own registration writes: as the version before wrote it, on what the
    experiment's processing registered and on a user's data set it unlinked or was reset with."""
    from kavrin.data import _registration as registration
    from kavrin.utils.registry import OWNER_TAG

    client = experiment.mlflow_client
    run = registration.runs_named(client, registration.dataset_experiment_id(client, create=False), name)[0]
    client.set_tag(run.info.run_id, OWNER_TAG, experiment.experiment_id)
    if registration.OWNER_MARK_TAG in run.data.tags:
        client.delete_tag(run.info.run_id, registration.OWNER_MARK_TAG)
