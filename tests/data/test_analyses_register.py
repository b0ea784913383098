"""Every analysis of the data set runs through its front method, draws, saves, registers and exports."""

from __future__ import annotations

import sys
import types
import warnings

import numpy as np
import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.data.exploration.eda_1d import EDA1D
from kavrin.data.exploration.eda_umap import EDAUMAP
from kavrin.testsuite.suite import LocalTestSuite
from tests.data.exploration.conftest import mixed_table

ANALYSES = {
    "summary": lambda ds: ds.summary(),
    "eda_1d": lambda ds: ds.plot("num2"),
    "eda_2d": lambda ds: ds.eda_2d("num1", "num2", feature_color="cat"),
    "eda_3d": lambda ds: ds.eda_3d("num1", "num2", "y", feature_color="code"),
    "eda_correlation": lambda ds: ds.eda_correlation(method="xicor"),
    "eda_pca": lambda ds: ds.eda_pca(n_components=3, categorical_encoding="onehot"),
    "eda_umap": lambda ds: ds.eda_umap(features=["num2", "y"]),
    "detect_outlier_cblof": lambda ds: ds.detect_outlier_cblof(n_clusters=2, cluster_threshold=0.2),
    "detect_outlier_pca": lambda ds: ds.detect_outlier_pca(),
    "detect_outlier_isolation_forest": lambda ds: ds.detect_outlier_isolation_forest(n_estimators=10),
    "subsample_random": lambda ds: ds.subsample_random(stratify="cat"),
    "data_drift_test": lambda ds: ds.data_drift_test(),
}


@pytest.fixture
def ds(monkeypatch):
    # umap-learn is optional and slow to compile: a stand-in embedding serves here.
    monkeypatch.setitem(sys.modules, "umap", types.SimpleNamespace(
        UMAP=lambda **settings: types.SimpleNamespace(fit_transform=lambda X: X[:, :settings["n_components"]])))
    data_set = LocalDataSet(name="everything")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        data_set.load_dataframe(mixed_table(n=80))
    data_set.set_random_split(test_ratio=0.25, random_state=0)
    return data_set


def test_front_methods_carry_the_analysis_documentation():
    assert LocalDataSet.eda_1d.__doc__ == EDA1D.run.__doc__
    assert LocalDataSet.eda_umap.__doc__ == EDAUMAP.run.__doc__
    assert LocalDataSet.preprocess.__doc__.startswith("Preprocess the internal raw data")
    data_set = LocalDataSet()
    assert "plot" in vars(data_set) and "plot" not in vars(LocalDataSet)
    assert data_set.plot.__self__ is data_set and data_set.plot.__func__ is LocalDataSet.eda_1d


def test_every_analysis_draws_saves_registers_and_exports(ds, mlflow_home, tmp_path, monkeypatch):
    results = {name: run(ds) for name, run in ANALYSES.items()}
    suite = LocalTestSuite(name="data-analyses")
    for name, result in results.items():
        assert result.data == "everything"
        if result.options is not None:
            assert result.plot() is not None
        suite.register(name=name, test_result=result)
    loaded = suite.load_registered_test(name="data_drift_test")
    assert loaded["key"] == "data_drift" and set(loaded["options"]["density"]) == {
        "num1", "num2", "cat", "code", "mixed", "when", "y"}
    assert loaded["table"].index.tolist() == results["data_drift_test"].table.index.tolist()
    summary = suite.load_registered_test(name="summary")
    assert set(summary["table"]) == {"summary", "numerical", "categorical", "mixed", "date"}
    outliers = suite.load_registered_test(name="detect_outlier_pca")
    assert outliers["table"]["outliers"].shape[1] == len(ds.feature_names)
    page = tmp_path / "report.html"
    suite.export_report(path=str(page))
    text = page.read_text()
    assert all(name in text for name in ANALYSES)
    monkeypatch.chdir(tmp_path)
    results["eda_1d"].plot_save(file_name="images/one")
    assert (tmp_path / "images" / "one.png").stat().st_size > 0


@pytest.mark.parametrize("method, helper, settings", [
    ("detect_outlier_pca", "kavrin.data.outlier_detection.base.OutlierDetection",
     {"dataset": "main", "threshold": 0.99, "cumulative_variance_threshold": 0.9, "method": "mahalanobis",
      "sparse_pca": False, "alpha": 1.0, "random_state": 0}),
    ("eda_2d", "kavrin.data.exploration.base.DataExplorer",
     {"feature_x": "a", "feature_y": "b", "feature_color": None, "dataset": "main", "sample_size": None,
      "smoother_order": None, "random_state": 0}),
    ("subsample_random", "kavrin.data.subsampling.base.SubSampling",
     {"dataset": "main", "sample_size": 0.2, "shuffle": True, "stratify": None, "random_state": 0}),
    ("data_drift_test", "kavrin.data.data_tests.drift.DataDriftTest",
     {"dataset1": "train", "dataset2": "test", "sample_idx1": None, "sample_idx2": None, "name1": None,
      "name2": None, "distance_metric": "PSI", "psi_method": "uniform", "psi_bins": 10}),
])
def test_front_methods_hand_every_setting_by_keyword(monkeypatch, method, helper, settings):
    module_name, class_name = helper.rsplit(".", 1)
    helper_class = getattr(__import__(module_name, fromlist=[class_name]), class_name)
    received = []
    target = "run" if method == "data_drift_test" else method
    monkeypatch.setattr(helper_class, target, lambda self, **kw: received.append(kw) or "result")
    data_set = LocalDataSet()
    arguments = {"eda_2d": ("a", "b")}.get(method, ())
    assert getattr(data_set, method)(*arguments) == "result"
    assert received == [settings]
    assert type(received[0].get("threshold", 0.0)) is float
