"""Fixtures of the test-suite tests, and the ``browser`` marker."""

from __future__ import annotations

import pytest

from kavrin.testsuite import suite as suite_module
from tests.testsuite.standins import Recorder


def pytest_configure(config):
    config.addinivalue_line("markers", "browser: opens a page in a real headless Chromium (skipped without one)")


@pytest.fixture
def offline(monkeypatch):
    """Suites built without a tracking store (for tests of forwarding and state only)."""

    def bind_nothing(suite):
        suite.mlflow_client = suite.experiment_id = None
        suite.mlflow_tag = "kavrin_testsuite"

    monkeypatch.setattr(suite_module.LocalTestSuite, "_init_mlflow", bind_nothing)


@pytest.fixture
def recorders(monkeypatch, offline):
    """Runners replaced by recorders: each call is kept as (method name, keywords, result)."""
    for name in ("Explainer", "Diagnoser", "Interpreter", "Comparer"):
        monkeypatch.setattr(suite_module, name, type(name, (Recorder,), {}))
