"""Fixtures of the widget tests."""

from __future__ import annotations

import pytest


@pytest.fixture
def calls():
    """A list that records the arguments of every call of its ``record`` method."""

    class Calls(list):
        def record(self, *args):
            self.append(args)
            return "ignored result"

    return Calls()


@pytest.fixture(scope="session")
def _demo_store_template(tmp_path_factory, _mlflow_template_db):
    """A store holding the four demonstration data sets, registered once per session."""
    import os

    from tests.conftest import copy_store, reset_mlflow_state

    from kavrin.dashboard.experiment import DEMO_DATASETS
    from kavrin.data.dataset import LocalDataSet

    home = tmp_path_factory.mktemp("demo_store") / "mlflow_home"
    copy_store(_mlflow_template_db, home)
    saved = os.environ.get("MLFLOW_HOME")
    os.environ["MLFLOW_HOME"] = str(home)
    reset_mlflow_state()
    try:
        dataset = LocalDataSet()
        for registered_name, builtin_name in DEMO_DATASETS:
            dataset.load(builtin_name)
            dataset.register(name=registered_name)
    finally:
        reset_mlflow_state()
        if saved is None:
            del os.environ["MLFLOW_HOME"]
        else:
            os.environ["MLFLOW_HOME"] = saved
    return home


def _use_store_copy(template, tmp_path, monkeypatch):
    """Make a fresh copy of the store ``template`` the process's store; returns its home."""
    import shutil
    import sqlite3

    from tests.conftest import reset_mlflow_state

    from kavrin.utils.tracking import get_mlflow_home

    home = tmp_path / "mlflow_home"
    shutil.copytree(template, home)
    old, new = str(template), str(home)
    with sqlite3.connect(home / "kavrin.db") as connection:
        connection.execute("UPDATE experiments SET artifact_location = replace(artifact_location, ?, ?)", (old, new))
        connection.execute("UPDATE runs SET artifact_uri = replace(artifact_uri, ?, ?)", (old, new))
    monkeypatch.setenv("MLFLOW_HOME", new)
    reset_mlflow_state()
    # A client made before any store call must already place new experiments in this home.
    get_mlflow_home()
    return new


@pytest.fixture
def demo_store(tmp_path, monkeypatch, _demo_store_template):
    """A fresh store in a temporary ``MLFLOW_HOME`` that already holds the demonstration data
    sets (as every dashboard experiment registers them); yields the home folder."""
    from tests.conftest import reset_mlflow_state

    yield _use_store_copy(_demo_store_template, tmp_path, monkeypatch)
    reset_mlflow_state()


@pytest.fixture(scope="session")
def _model_store_template(tmp_path_factory, _demo_store_template):
    """The demonstration store, plus the data sets and models of the model-testing panels
    (see ``dashboard_helpers.register_panel_models``), registered once per session."""
    import os

    from tests.conftest import reset_mlflow_state
    from tests.dashboard.dashboard_helpers import register_panel_models

    base = tmp_path_factory.mktemp("model_store")
    saved = os.environ.get("MLFLOW_HOME")
    monkeypatch = pytest.MonkeyPatch()
    try:
        home = _use_store_copy(_demo_store_template, base, monkeypatch)
        register_panel_models()
    finally:
        monkeypatch.undo()
        reset_mlflow_state()
        if saved is None:
            os.environ.pop("MLFLOW_HOME", None)
        else:
            os.environ["MLFLOW_HOME"] = saved
    return home


@pytest.fixture
def model_store(tmp_path, monkeypatch, _model_store_template):
    """A fresh copy of the store of ``_model_store_template``; yields the home folder."""
    from tests.conftest import reset_mlflow_state

    yield _use_store_copy(_model_store_template, tmp_path, monkeypatch)
    reset_mlflow_state()
