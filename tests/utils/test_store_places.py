"""Where a store is kept: a store folder moved or copied, a second store, objects bound to the first."""

from __future__ import annotations

import os
import shutil

import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.tracking import clear_mlflow_home, set_mlflow_home
from tests.conftest import copy_store, reset_mlflow_state
from tests.utils import store_child


def _fill(names=("ds", "lin", "acc")):
    """Register a data set, a model and a result under the given names into the current store."""
    dataset = store_child.build_dataset()
    dataset.register(name=names[0])
    zoo = store_child.build_zoo(dataset)
    zoo.register(store_child.MODEL, register_name=names[1])
    suite = store_child.build_suite()
    suite.register(names[2], store_child.result())
    return dataset, zoo, suite


def _check_loads(home, names=("ds", "lin", "acc"), report=None):
    """Everything registered under ``names`` is listed and loads from the store at ``home``."""
    dataset = LocalDataSet()
    assert names[0] in dataset.list_registered_data()["Name"].tolist()
    dataset.load_registered_data(names[0])
    assert dataset.shape[0] == 40
    zoo = store_child.build_zoo(store_child.build_dataset())
    assert names[1] in zoo.list_registered_models()["Name"].tolist()
    assert zoo.load_registered_model(names[1]).name == names[1] + "-1"
    suite = store_child.build_suite()
    assert names[2] in suite.list_registered_tests()["Name"].tolist()
    assert suite.load_registered_test(names[2])["value"] == {"AUC": 0.5}
    if report is not None:
        suite.export_report(report)
        assert os.path.getsize(report) > 0


def _tree(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, files in os.walk(folder) for name in files)


def _use(monkeypatch, home):
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    reset_mlflow_state()


def test_a_moved_store_is_read_and_written_where_it_now_is(mlflow_home, tmp_path, monkeypatch):
    _fill()
    reset_mlflow_state()
    moved = tmp_path / "restored" / "store"
    shutil.move(mlflow_home, moved)
    _use(monkeypatch, moved)
    _check_loads(moved, report=str(tmp_path / "report.html"))
    _fill(("ds2", "lin2", "acc2"))
    _check_loads(moved, ("ds2", "lin2", "acc2"))
    # Nothing goes back to where the store was registered first.
    assert not os.path.exists(mlflow_home)


def test_a_copied_store_never_touches_the_original(mlflow_home, tmp_path, monkeypatch):
    dataset, zoo, suite = _fill()
    original = _tree(mlflow_home)
    copy = tmp_path / "colleague"
    shutil.copytree(mlflow_home, copy)
    _use(monkeypatch, copy)
    _fill(("ds2", "lin2", "acc2"))
    _check_loads(copy)
    _check_loads(copy, ("ds2", "lin2", "acc2"))
    dataset, zoo, suite = LocalDataSet(), store_child.build_zoo(store_child.build_dataset()), store_child.build_suite()
    dataset.delete_registered_data("ds")
    zoo.delete_registered_model("lin", "kills")
    suite.delete_registed_test("acc")
    assert _tree(mlflow_home) == original
    _use(monkeypatch, mlflow_home)
    _check_loads(mlflow_home)


def test_objects_built_under_one_store_keep_registering_into_it(mlflow_home, tmp_path, monkeypatch,
                                                                  _mlflow_template_db):
    dataset = store_child.build_dataset()
    zoo = store_child.build_zoo(dataset)
    suite = store_child.build_suite()
    second = tmp_path / "second"
    copy_store(_mlflow_template_db, second)
    set_mlflow_home(str(second))
    # A new object of the second store, opened first, makes MLflow look there by default.
    LocalTestSuite(name="other")
    dataset.register(name="ds")
    zoo.register(store_child.MODEL, register_name="lin")
    suite.register("acc", store_child.result())
    assert suite.load_registered_test("acc")["value"] == {"AUC": 0.5}
    assert zoo.load_registered_model("lin").name == "lin-1"
    clear_mlflow_home()
    assert not os.path.exists(second)
    _use(monkeypatch, mlflow_home)
    _check_loads(mlflow_home, report=str(tmp_path / "report.html"))
