"""The fairness tests through the test suite: forwarding, registration, loading and the report."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.testsuite.compare.base import Comparer
from kavrin.testsuite.diagnose.base import Diagnoser
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.helper import HashableDict
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config


def fitted(dataset, estimator, wrapper, name):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return wrapper(estimator, name=name).fit(X, y.ravel())


@pytest.fixture(scope="module")
def classification():
    dataset = fairness_dataset("classification", n_rows=300)
    return dataset, fitted(dataset, LogisticRegression(), KvSKLearnClassifier, "logit")


def test_fairness_results_register_load_and_export(classification, mlflow_home, tmp_path):
    dataset, model = classification
    suite = LocalTestSuite(dataset=dataset, model=model, name="fairness-suite")
    results = {
        "fairness": suite.diagnose_fairness(group_config=group_config(), threshold=0.8),
        "thresholding": suite.diagnose_mitigate_unfair_thresholding(group_config=group_config(), proba_cutoff=5),
        "binning": suite.diagnose_mitigate_unfair_binning(group_config=group_config(), binning_features=["x0"],
                                                          metric="PR", binning_method="quantile", bins=4),
    }
    assert results["thresholding"].table["Fairness"].shape == (5, 3)
    assert list(results["binning"].value) == ["x0"]
    for name, result in results.items():
        suite.register(name=name, test_result=result)
    loaded = suite.load_registered_test(name="fairness")
    assert loaded["table"].columns.tolist() == ["Gender", "Age", "Weights"]
    assert loaded["value"]["Gender"]["data_info"]["name1"] == "Protected"
    assert suite.load_registered_test(name="binning")["table"]["Fairness"].index.tolist() == ["x0"]
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    page = path.read_text()
    assert all(name in page for name in results)
    assert page.count("chart_id") >= sum(len(result.options) for result in results.values())


def test_fairness_comparison_through_the_suite(classification, mlflow_home):
    dataset, model = classification
    other = fitted(dataset, LogisticRegression(C=0.01), KvSKLearnClassifier, "logit-strong")
    suite = LocalTestSuite(dataset=dataset, models=[model, other], name="fairness-compare")
    result = suite.compare_fairness(group_config=group_config(), metric="RR")
    assert result.model == ["logit", "logit-strong"] and set(result.options) == {"fairness", "distance"}
    suite.register(name="compare", test_result=result)
    assert suite.load_registered_test(name="compare")["table"].index.tolist() == ["logit", "logit-strong"]


def test_regression_suite_defaults(mlflow_home):
    dataset = fairness_dataset("regression", n_rows=120)
    model = fitted(dataset, LinearRegression(), KvSKLearnRegressor, "ols")
    suite = LocalTestSuite(dataset=dataset, model=model)
    assert suite.diagnose_fairness(group_config=group_config()).table.index.tolist() == ["SMD"]
    with pytest.raises(ValueError, match="only used for binary classification"):
        suite.diagnose_mitigate_unfair_thresholding(group_config=group_config())


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    for runner, method in ((Diagnoser, "diagnose_fairness"), (Diagnoser, "diagnose_mitigate_unfair_thresholding"),
                           (Diagnoser, "diagnose_mitigate_unfair_binning"), (Comparer, "compare_fairness")):
        monkeypatch.setattr(runner, method, lambda self, _method=method, **kw: calls.append((_method, kw)) or "result")
    return calls


def test_suite_forwards_every_argument_with_the_conversions(recorded, classification, mlflow_home):
    dataset, model = classification
    suite = LocalTestSuite(dataset=dataset, model=model, models=[model])
    config = {"G": {"feature": "Gender", "protected": "F", "reference": "M"}}
    features = ["x0", "x1"]
    suite.diagnose_fairness(config, threshold=1)
    name, kwargs = recorded[-1]
    assert list(kwargs) == ["group_config", "favorable_label", "dataset", "metric", "threshold"]
    assert type(kwargs["group_config"]) is HashableDict and kwargs["group_config"] == config
    assert kwargs["threshold"] == 1 and type(kwargs["threshold"]) is int
    suite.diagnose_mitigate_unfair_thresholding(config, proba_cutoff=[0.2, 0.4])
    assert recorded[-1][1]["proba_cutoff"] == (0.2, 0.4)
    suite.diagnose_mitigate_unfair_binning(config, binning_features=features, bins={"x0": [0, 1]})
    kwargs = recorded[-1][1]
    assert kwargs["binning_features"] is features and kwargs["bins"] == {"x0": (0, 1)}
    assert len(kwargs) == 8
    suite.compare_fairness(config, favorable_label=0)
    assert recorded[-1][0] == "compare_fairness" and recorded[-1][1]["favorable_label"] == 0


@pytest.mark.parametrize("method", ["diagnose_fairness", "diagnose_mitigate_unfair_thresholding",
                                    "diagnose_mitigate_unfair_binning", "compare_fairness"])
def test_suite_refuses_by_type_and_needs_a_group_config(method, recorded, mlflow_home):
    suite = LocalTestSuite()
    with pytest.raises(TypeError, match="Argument 'favorable_label' has incorrect type"):
        getattr(suite, method)({}, favorable_label=True)
    with pytest.raises(TypeError):
        getattr(suite, method)()
    assert recorded == []


def test_thresholding_default_cutoffs_come_from_the_test(classification, mlflow_home):
    dataset, model = classification
    result = LocalTestSuite(dataset=dataset, model=model).diagnose_mitigate_unfair_thresholding(
        group_config={"G": {"feature": "Gender", "protected": "F", "reference": "M"}})
    assert result.inputs["proba_cutoff"] == 20 and len(result.value) == 20
    assert np.allclose(list(result.value), np.arange(1, 21) / 21)
