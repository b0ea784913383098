"""Listing the results registered in a test-suite experiment."""

from __future__ import annotations

from pathlib import Path

import pytest
from mlflow.tracking import MlflowClient

from kavrin.utils import store as store_module
from kavrin.utils.registry import list_registered_tests_, search_runs_named


@pytest.fixture
def store(mlflow_home, tmp_path):
    # Runs as registrations made them before they were marked: a run and its one file.
    client = MlflowClient(tracking_uri="sqlite:///%s/kavrin.db" % mlflow_home)
    # An explicit artifact folder: the client's default is ./mlruns in the working directory.
    experiment_id = client.create_experiment("suite", artifact_location=(Path(mlflow_home) / "mlruns").as_uri())
    names = ["acc", "acc1", "it's", "acc", 'q"uote', "back\\slash", "acc%"]
    run_ids = []
    for step, name in enumerate(names):
        run_ids.append(client.create_run(experiment_id, run_name=name, start_time=1_700_000_000_000 + step,
                                         tags={"dataset": "credit", "step": str(step)}).info.run_id)
        (tmp_path / (name + ".json")).write_text("{}")
        client.log_artifact(run_ids[-1], str(tmp_path / (name + ".json")))
    return client, experiment_id, names, run_ids


def test_listing_shows_every_run_newest_first(store):
    client, experiment_id, names, run_ids = store
    listing = list_registered_tests_(mlflow_client=client, name=None, experiment_id=experiment_id)
    assert list(listing.columns) == ["Id", "Name", "Start Time", "Tags"]
    assert listing["Id"].tolist() == run_ids[::-1] and listing["Name"].tolist() == names[::-1]
    assert listing["Tags"][0] == {"dataset": "credit", "step": "6"}
    assert all(isinstance(text, str) and text.startswith("20") for text in listing["Start Time"])


@pytest.mark.parametrize("name, steps", [
    ("acc", [3, 0]), ("acc1", [1]), ("it's", [2]), ('q"uote', [4]), ("back\\slash", [5]), ("acc%", [6]),
    ("ac", []), ("acc' or attributes.run_name != '", []),
])
def test_names_match_exactly(store, name, steps):
    client, experiment_id, _, run_ids = store
    listing = list_registered_tests_(mlflow_client=client, name=name, experiment_id=experiment_id)
    assert listing["Id"].tolist() == [run_ids[step] for step in steps]


def test_every_page_of_runs_is_read(store, monkeypatch):
    client, experiment_id, names, run_ids = store
    monkeypatch.setattr(store_module, "_PAGE_SIZE", 2)
    assert [run.info.run_id for run in search_runs_named(client, experiment_id)] == run_ids[::-1]
    assert [run.info.run_id for run in search_runs_named(client, experiment_id, "acc")] == [run_ids[3], run_ids[0]]


def test_deleted_runs_are_not_listed(store):
    client, experiment_id, _, run_ids = store
    client.delete_run(run_ids[0])
    listing = list_registered_tests_(mlflow_client=client, name="acc", experiment_id=experiment_id)
    assert listing["Id"].tolist() == [run_ids[3]]
