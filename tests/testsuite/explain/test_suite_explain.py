"""The explain methods of the test suite, with real models and store: forwarding, registration, report."""

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from kavrin.exceptions import EmptyDataset
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.testsuite.explain.base import Explainer
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.test_suite_diagnose import demo


@pytest.fixture(scope="module")
def regression_case():
    dataset = demo("CaliforniaHousing", rows=600)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvSKLearnRegressor(GradientBoostingRegressor(n_estimators=20, random_state=0), name="gbm")
    return dataset, model.fit(X, y.ravel())


@pytest.fixture(scope="module")
def classification_case():
    dataset = demo("SimuCredit", rows=600)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvSKLearnClassifier(GradientBoostingClassifier(n_estimators=20, random_state=0), name="gbm")
    return dataset, model.fit(X, y.ravel())


def explain_everything(suite, names):
    return {
        "pfi": suite.explain_pfi(sample_size=200, n_repeats=2),
        "shap": suite.explain_shap(sample_index=1, baseline_sample_size=8),
        "lime": suite.explain_lime(sample_index=2),
        "ale_one": suite.explain_ale(features=names[0], sample_size=200),
        "ale_pair": suite.explain_ale(features=(names[1], names[0]), sample_size=200, grid_resolution=5),
        "ale_all": suite.explain_ale(sample_size=150, grid_resolution=5),
        "hstat": suite.explain_hstatistic(features=names[:3], sample_size=100, grid_resolution=4),
        "pdp": suite.explain_pdp(features=names[0], sample_size=200, grid_resolution=8),
    }


@pytest.mark.parametrize("case", ["regression_case", "classification_case"])
def test_every_explanation_runs_registers_and_exports(case, request, mlflow_home, tmp_path):
    dataset, model = request.getfixturevalue(case)
    names = list(dataset.feature_names)
    suite = LocalTestSuite(dataset=dataset, model=model, name="explain-" + case)
    results = explain_everything(suite, names)
    for name, result in results.items():
        assert result.key.startswith("explain_") and (result.data, result.model) == (dataset.name, model.name)
        suite.register(name=name, test_result=result)
    group = suite.load_registered_test(name="ale_all")
    assert isinstance(group["table"], list) and len(group["table"]) == len(names)
    assert all(isinstance(frame, pd.DataFrame) for frame in group["table"])
    assert group["table"][0].columns.tolist() == ["Value", "Effect"]
    assert list(group["options"]) == names and group["inputs"]["features"] is None
    hstat = suite.load_registered_test(name="hstat")
    assert list(hstat["table"].columns) == names[:3]
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    page = path.read_text()
    assert page.count("chart_id") >= len(results) + len(names) - 1


@pytest.fixture
def recorded(monkeypatch, regression_case, mlflow_home):
    calls = []
    for method in ("explain_pfi", "explain_hstatistic", "explain_pdp", "explain_ale", "explain_lime",
                   "explain_shap"):
        monkeypatch.setattr(Explainer, method, lambda self, _method=method, **kw: calls.append((_method, kw)))
    dataset, model = regression_case
    return LocalTestSuite(dataset=dataset, model=model), calls


@pytest.mark.parametrize("method, kwargs, expected", [
    ("explain_ale", {}, dict(features=None, dataset="test", sample_size=5000, grid_resolution=20,
                            response_method="auto", random_state=0)),
    ("explain_pdp", {}, dict(features=None, dataset="test", sample_size=5000, percentiles=(0, 1),
                            grid_resolution=20, response_method="auto", random_state=0)),
    ("explain_hstatistic", dict(features=["a", "b"], percentiles=(5, 95)),
     dict(features=["a", "b"], dataset="test", sample_size=5000, percentiles=(5, 95), grid_resolution=10,
          response_method="auto", random_state=0)),
    ("explain_shap", dict(baseline_sample_index=3), dict(dataset="test", sample_index=0, baseline_dataset="train",
                                                         baseline_sample_index=3, baseline_sample_size=500,
                                                         random_state=0)),
    ("explain_lime", dict(centered=0), dict(dataset="test", sample_index=0, centered=0, random_state=0)),
    ("explain_pfi", {}, dict(dataset="test", sample_size=5000, n_repeats=10, random_state=0)),
])
def test_the_suite_forwards_every_argument_by_keyword(recorded, method, kwargs, expected):
    suite, calls = recorded
    getattr(suite, method)(**kwargs)
    assert calls == [(method, expected)]
    assert list(calls[0][1]) == list(expected)


@pytest.mark.parametrize("method, kwargs, message", [
    ("explain_hstatistic", dict(percentiles=[0, 1]), "'percentiles'.*expected tuple, got list"),
    ("explain_shap", dict(baseline_sample_index="3"), "'baseline_sample_index'"),
    ("explain_shap", dict(sample_index=None), "'sample_index'"),
    ("explain_ale", dict(percentiles=(0, 1)), "percentiles"),
])
def test_the_suite_refuses_wrong_arguments(recorded, method, kwargs, message):
    suite, calls = recorded
    with pytest.raises(TypeError, match=message):
        getattr(suite, method)(**kwargs)
    assert calls == []


@pytest.mark.parametrize("method", ["explain_pfi", "explain_hstatistic", "explain_pdp", "explain_ale",
                                    "explain_lime", "explain_shap"])
def test_a_suite_without_a_data_set_refuses(method, regression_case, mlflow_home):
    suite = LocalTestSuite(model=regression_case[1])
    with pytest.raises(EmptyDataset):
        getattr(suite, method)()
