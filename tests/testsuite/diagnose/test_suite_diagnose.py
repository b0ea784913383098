"""The reliability and resilience tests through the test suite, with real models and store."""

import pytest
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LogisticRegression

from kavrin.exceptions import EmptyModel
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.testsuite.diagnose.base import Diagnoser
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import demo_dataset


def demo(name, rows=1200):
    return demo_dataset(name, rows)


@pytest.fixture(scope="module")
def regression_case():
    dataset = demo("CaliforniaHousing")
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvSKLearnRegressor(GradientBoostingRegressor(n_estimators=30, random_state=0), name="gbm")
    return dataset, model.fit(X, y.ravel())


@pytest.fixture(scope="module")
def classification_case():
    dataset = demo("SimuCredit")
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvSKLearnClassifier(LogisticRegression(max_iter=1000), name="logit")
    return dataset, model.fit(X, y.ravel())


@pytest.mark.parametrize("case", ["regression_case", "classification_case"])
def test_reliability_and_resilience_run_register_and_export(case, request, mlflow_home, tmp_path):
    dataset, model = request.getfixturevalue(case)
    suite = LocalTestSuite(dataset=dataset, model=model, name="suite-" + case)
    reliability = suite.diagnose_reliability(alpha=0.2)
    resilience = suite.diagnose_resilience(method="worst-cluster", n_clusters=4)
    assert reliability.key == "diagnose_reliability" and resilience.key == "diagnose_resilience"
    assert reliability.data == dataset.name and reliability.model == model.name
    assert reliability.inputs["alpha"] == 0.2
    suite.register(name="reliability", test_result=reliability)
    suite.register(name="resilience", test_result=resilience)
    loaded = suite.load_registered_test(name="reliability")
    assert loaded["value"].keys() == reliability.value.keys()
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    page = path.read_text()
    assert "diagnose_reliability" in page or "reliability" in page
    assert page.count("chart_id") >= 2


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    for method in ("diagnose_reliability", "diagnose_resilience"):
        monkeypatch.setattr(Diagnoser, method,
                            lambda self, _method=method, **kw: calls.append((_method, kw)) or "result")
    return calls


def test_suite_forwards_every_argument_by_keyword(recorded, regression_case, mlflow_home):
    dataset, model = regression_case
    suite = LocalTestSuite(dataset=dataset, model=model)
    assert suite.diagnose_reliability(test_size=1) == "result"
    assert recorded[-1] == ("diagnose_reliability", dict(
        train_dataset="test", test_dataset="test", test_size=1.0, alpha=0.1, max_depth=5,
        width_threshold=0.1, random_state=0))
    assert type(recorded[-1][1]["test_size"]) is float
    alphas = (0.1, 0.2)
    suite.diagnose_resilience(alphas=alphas)
    assert recorded[-1][1]["alphas"] is alphas and recorded[-1][1]["metric"] is None
    assert list(recorded[-1][1]) == ["dataset", "method", "metric", "alphas", "n_clusters", "random_state"]


@pytest.mark.parametrize(
    "method, kwargs, argument",
    [
        ("diagnose_reliability", {"test_size": "0.5"}, "test_size"),
        ("diagnose_resilience", {"alphas": [0.1, 0.2]}, "alphas"),
        ("diagnose_resilience", {"n_clusters": 10.0}, "n_clusters"),
        ("diagnose_reliability", {"max_depth": True}, "max_depth"),
    ],
)
def test_argument_types_are_checked_before_readiness(recorded, mlflow_home, method, kwargs, argument):
    suite = LocalTestSuite(dataset=None, model=None)
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
        getattr(suite, method)(**kwargs)
    assert recorded == []


def test_model_is_required(recorded, regression_case, mlflow_home):
    suite = LocalTestSuite(dataset=regression_case[0])
    with pytest.raises(EmptyModel):
        suite.diagnose_resilience()
    assert LocalTestSuite.diagnose_reliability.__doc__.startswith(
        "Evaluates model reliability using split conformal prediction.")
