"""Shared fixtures: every test runs against its own temporary tracking store."""

from __future__ import annotations

import os
import shutil
import sqlite3

import pytest


# The joblib settings a user may run an analysis under: worker processes and threads, one
# worker and two.
JOBLIB_BACKENDS = [("loky", 1), ("loky", 2), ("threading", 1), ("threading", 2)]


def skip_or_fail(reason):
    """A piece of the test set-up is missing: skip on a workstation, fail under CI (``CI=true``),
    where .ci/run installs every piece, so that no test passes there by being skipped."""
    if os.environ.get("CI") == "true":
        pytest.fail(reason)
    pytest.skip(reason)


@pytest.fixture
def chromium():
    """Debian's chromium, which the tests that draw in a real browser drive."""
    if shutil.which("chromium") is None:
        skip_or_fail("Debian's chromium is not installed (apt-get install chromium)")


def reset_mlflow_state():
    """Forget MLflow's process-wide tracking URI, registry URI, active run and experiment."""
    import mlflow
    from mlflow.tracking import _model_registry, _tracking_service, fluent

    while mlflow.active_run() is not None:
        mlflow.end_run()
    _tracking_service.utils._tracking_uri = None
    _model_registry.utils._registry_uri = None
    fluent._active_experiment_id = None


@pytest.fixture(scope="session", autouse=True)
def _outside_the_checkout(tmp_path_factory):
    """Run every test in a temporary working folder: what a library writes beside itself (CatBoost's
    catboost_info/, a relative path) lands there, and the checkout stays as it was."""
    before = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("cwd"))
    try:
        yield
    finally:
        os.chdir(before)


@pytest.fixture(autouse=True)
def _isolated_mlflow_home(tmp_path_factory, monkeypatch):
    """Keep tests away from the user's own store, whether or not they ask for one."""
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path_factory.getbasetemp() / "unused_mlflow_home"))
    monkeypatch.delenv("MLFLOW_TRACKING_URI", raising=False)
    monkeypatch.delenv("MLFLOW_REGISTRY_URI", raising=False)


@pytest.fixture(scope="session")
def _mlflow_template_db(tmp_path_factory):
    # Creating a SQLite store runs MLflow's schema migrations (seconds); do it once and copy.
    from mlflow.tracking import MlflowClient

    folder = tmp_path_factory.mktemp("mlflow_template")
    MlflowClient(tracking_uri="sqlite:///" + str(folder) + "/kavrin.db").search_experiments()
    return folder / "kavrin.db"


def copy_store(template_db, home):
    """Make ``home`` hold a fresh, empty tracking store, copied from the template."""
    home.mkdir(exist_ok=True)
    shutil.copyfile(template_db, home / "kavrin.db")
    with sqlite3.connect(home / "kavrin.db") as connection:
        connection.execute(
            "UPDATE experiments SET artifact_location = ? WHERE experiment_id = 0",
            ("file://" + str(home) + "/mlruns/0",),
        )


@pytest.fixture
def mlflow_home(tmp_path, monkeypatch, _mlflow_template_db):
    """A fresh, empty tracking store in a temporary ``MLFLOW_HOME``; yields its path."""
    home = tmp_path / "mlflow_home"
    copy_store(_mlflow_template_db, home)
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    reset_mlflow_state()
    yield str(home)
    reset_mlflow_state()
