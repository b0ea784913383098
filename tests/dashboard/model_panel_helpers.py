"""Data sets, experiments and clicks for the tests of the model panels."""

from __future__ import annotations

import numpy as np
import pandas as pd
from tests.dashboard.dashboard_helpers import choose, small_dataset

from kavrin.dashboard.experiment import Experiment
from kavrin.data.dataset import LocalDataSet


def classification_dataset(name="clf", rows=80):
    """A two-class data set of ``rows`` rows (features a, b, c; target y), split 70/30."""
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows), "c": rng.normal(size=rows)})
    frame["y"] = (frame["a"] - frame["b"] + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    dataset = LocalDataSet(name=name)
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def experiment_with(*datasets, name="E"):
    """An experiment whose raw data set is the first of ``datasets`` (registered by
    ``data_load``); the others are registered and linked as processed data sets."""
    experiment = Experiment(name)
    experiment.data_load(datasets[0])
    for dataset in datasets[1:]:
        dataset.register()
        experiment.link_dataset(dataset.name, pq=True)
    return experiment


def regression(name="alpha", rows=60):
    return small_dataset(name, rows=rows)


def click(button):
    button.fire_event("click", {})


def content(panel):
    return panel.whole_panel.children[1].children[0].children


def notices(panel):
    return panel.whole_panel.children[0].children[-2].children


def alert_texts(widgets):
    return [widget.children[0] for widget in widgets if type(widget).__name__ == "Alert"]


def set_form(panel, **values):
    """Type values into the model zoo panel's form, by parameter name."""
    names = list(panel.model_param_dict[panel.model_obj])
    for name, value in values.items():
        panel.initial_params[names.index(name)].v_model = value
