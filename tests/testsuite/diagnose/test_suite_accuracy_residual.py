"""Accuracy, residual, residual-cluster and robustness tests and their comparisons through the test suite:
forwarding, real runs, registration, loading and the report."""

import numpy as np
import pytest
from sklearn.ensemble import GradientBoostingRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression

from kavrin.exceptions import ComparisonNotEnable
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.testsuite.compare.base import Comparer
from kavrin.testsuite.diagnose.base import Diagnoser
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import demo_dataset

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

CLUSTER = {"n_clusters": 3, "rf_n_estimators": 10, "sample_size": 150}


@pytest.fixture(scope="module")
def regression_case():
    dataset = demo_dataset("CaliforniaHousing", 800)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    models = [KvSKLearnRegressor(GradientBoostingRegressor(n_estimators=20, random_state=0), name="gbm"),
              KvSKLearnRegressor(LinearRegression(), name="linear")]
    return dataset, [model.fit(X, y.ravel()) for model in models]


@pytest.fixture(scope="module")
def classification_case():
    dataset = demo_dataset("SimuCredit", 800)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    models = [KvSKLearnClassifier(LogisticRegression(max_iter=1000), name="logit"),
              KvSKLearnClassifier(LogisticRegression(C=0.01, max_iter=1000), name="logit-strong")]
    return dataset, [model.fit(X, y.ravel()) for model in models]


CALLS = [
    ("diagnose_accuracy_table", {}),
    ("diagnose_residual_analysis", {"use_prediction": True, "sample_size": 100}),
    ("diagnose_residual_cluster", dict(CLUSTER, response_type="pi_width")),
    ("diagnose_robustness", {"n_repeats": 3, "noise_levels": (0.1, 0.2)}),
    ("compare_accuracy_table", {}),
    ("compare_reliability", {"alpha": 0.2}),
    ("compare_resilience", {"alphas": (0.2, 0.5)}),
    ("compare_residual_cluster", dict(CLUSTER, response_type="abs_residual_perturb", n_repeats=2)),
]


@pytest.mark.parametrize("case", ["regression_case", "classification_case"])
def test_every_method_runs_registers_loads_back_and_exports(case, request, mlflow_home, tmp_path):
    dataset, models = request.getfixturevalue(case)
    suite = LocalTestSuite(dataset=dataset, model=models[0], models=models, name="suite-" + case)
    for method, kwargs in CALLS:
        result = getattr(suite, method)(**kwargs)
        assert result.key == method if method != "diagnose_residual_analysis" else result.key == "diagnose_residual"
        assert result.model == (models[0].name if method.startswith("diagnose") else [m.name for m in models])
        suite.register(name=method, test_result=result)
        loaded = suite.load_registered_test(name=method)
        assert loaded["key"] == result.key and loaded["inputs"].keys() == result.inputs.keys()
        assert len(loaded["options"]) == len(result.options)
    cluster = suite.load_registered_test(name="diagnose_residual_cluster")
    assert list(cluster["value"]["clusters"]) == ["0", "1", "2"]
    assert isinstance(cluster["value"]["cluster_pred_func"], str)
    accuracy = suite.load_registered_test(name="diagnose_accuracy_table")
    if case == "classification_case":
        assert "roc_auc_-_-_train" in accuracy["options"]
    assert list(accuracy["table"].index) == ["train", "test", "GAP"]
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    page = path.read_text()
    assert all(method in page for method, _ in CALLS)


@pytest.mark.parametrize("case", ["regression_case", "classification_case"])
@pytest.mark.parametrize("response_type", ["abs_residual", "sq_residual", "abs_residual_perturb",
                                           "sq_residual_perturb", "pi_width"])
@pytest.mark.parametrize("cluster_method", ["pam", "alternate"])
def test_residual_cluster_through_the_suite(case, request, response_type, cluster_method, mlflow_home):
    dataset, models = request.getfixturevalue(case)
    suite = LocalTestSuite(dataset=dataset, model=models[0])
    result = suite.diagnose_residual_cluster(response_type=response_type, cluster_method=cluster_method,
                                             n_repeats=2, **CLUSTER)
    sizes = [record["size"] for record in result.value["clusters"].values()]
    assert len(sizes) == 3 and sum(sizes) == len(result.value["cluster_labels"])
    assert result.table.columns[-1] == response_type and result.inputs["cluster_method"] == cluster_method


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    for runner, methods in ((Diagnoser, ("diagnose_accuracy_table", "diagnose_residual_analysis",
                                         "diagnose_residual_cluster", "diagnose_robustness")),
                            (Comparer, ("compare_accuracy_table", "compare_reliability", "compare_resilience",
                                        "compare_residual_cluster"))):
        for method in methods:
            monkeypatch.setattr(runner, method,
                                lambda self, _method=method, **kw: calls.append((_method, kw)) or "result")
    return calls


def test_forwarded_keywords_and_conversions(recorded, regression_case, mlflow_home):
    dataset, models = regression_case
    suite = LocalTestSuite(dataset=dataset, model=models[0], models=models)
    features = ["MedInc"]
    assert suite.diagnose_accuracy_table(metric=["MSE"]) == "result"
    assert recorded[-1] == ("diagnose_accuracy_table", {"train_dataset": "train", "test_dataset": "test",
                                                        "metric": ["MSE"]})
    suite.compare_accuracy_table(metric=["MSE"])
    assert recorded[-1][1]["metric"] == ("MSE",)
    suite.diagnose_residual_cluster(perturb_features=features, alpha=1)
    assert recorded[-1][1]["perturb_features"] is features and recorded[-1][1]["alpha"] == 1.0
    assert list(recorded[-1][1]) == [
        "dataset", "response_type", "metric", "n_clusters", "cluster_method", "sample_size", "rf_n_estimators",
        "rf_max_depth", "random_state", "n_repeats", "perturb_features", "perturb_method", "noise_level", "alpha"]
    suite.diagnose_robustness(perturb_features=features, noise_levels=[0.1, 0.2], threshold=1)
    assert recorded[-1][1]["perturb_features"] == ("MedInc",) and recorded[-1][1]["noise_levels"] == (0.1, 0.2)
    assert type(recorded[-1][1]["threshold"]) is float and len(recorded[-1][1]) == 8
    suite.diagnose_residual_analysis(use_prediction=1)
    assert recorded[-1] == ("diagnose_residual_analysis", {"features": None, "use_prediction": 1, "dataset": "test",
                                                           "sample_size": 2000, "random_state": 0})
    suite.compare_residual_cluster(perturb_features=features)
    assert recorded[-1][1]["perturb_features"] is features
    suite.compare_reliability(test_size=1)
    assert recorded[-1][1]["test_size"] == 1.0 and len(recorded[-1][1]) == 6


@pytest.mark.parametrize("method, kwargs, argument", [
    ("diagnose_residual_cluster", {"n_clusters": True}, "n_clusters"),
    ("diagnose_residual_cluster", {"sample_size": np.int64(5)}, "sample_size"),
    ("diagnose_residual_analysis", {"features": ("x",)}, "features"),
    ("diagnose_accuracy_table", {"train_dataset": None}, "train_dataset"),
    ("diagnose_robustness", {"threshold": None}, "threshold"),
    ("compare_resilience", {"alphas": [0.1]}, "alphas"),
    ("compare_residual_cluster", {"alpha": "0.1"}, "alpha"),
])
def test_argument_types_come_before_readiness(recorded, mlflow_home, method, kwargs, argument):
    suite = LocalTestSuite()
    with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % argument):
        getattr(suite, method)(**kwargs)
    assert recorded == []


def test_compare_methods_need_a_model_list(recorded, regression_case, mlflow_home):
    suite = LocalTestSuite(dataset=regression_case[0], model=regression_case[1][0])
    for method in ("compare_accuracy_table", "compare_reliability", "compare_resilience", "compare_residual_cluster"):
        with pytest.raises(ComparisonNotEnable):
            getattr(suite, method)()
    assert LocalTestSuite.diagnose_residual_cluster.__doc__.startswith(
        "Cluster the samples by how the model errs on them")
