"""The slicing diagnostics and comparisons through the test suite: runs, registration, report, forwarding."""

import numpy as np
import pytest

from kavrin.testsuite.compare.base import Comparer
from kavrin.testsuite.diagnose.base import Diagnoser
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.helper import hash_list_dict
from tests.testsuite.diagnose.conftest import LinearRegressorStandIn, LogisticClassifierStandIn
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config

MODELS = {
    "regression": lambda: [LinearRegressorStandIn([2.0, 0.0, 0.0], name="good"),
                           LinearRegressorStandIn([1.0, 0.5, 0.0], name="weak")],
    "classification": lambda: [LogisticClassifierStandIn([2.0, -1.0, 0.0], name="good"),
                               LogisticClassifierStandIn([1.0, 0.0, 0.0], name="weak")],
}


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_slicing_results_run_register_load_and_export(task, mlflow_home, tmp_path):
    dataset = fairness_dataset(task, n_rows=300)
    models = MODELS[task]()
    suite = LocalTestSuite(dataset=dataset, model=models[0], models=models, name="slicing-" + task)
    results = {
        "accuracy": suite.diagnose_slicing_accuracy(),
        "overfit": suite.diagnose_slicing_overfit(features=("x0", "x1"), bins=4),
        "reliability": suite.diagnose_slicing_reliability(features=[("x0",), ("x2",)], metric="coverage"),
        "robustness": suite.diagnose_slicing_robustness(features="x1", n_repeats=2, perturb_features=["x1"]),
        "fairness": suite.diagnose_slicing_fairness(group_config(), features=(("x0",), ("x1",))),
        "cmp-accuracy": suite.compare_slicing_accuracy("x0", bins={"x0": [-1, 0, 1]}, method="precompute"),
        "cmp-overfit": suite.compare_slicing_overfit("x1", threshold=0),
        "cmp-reliability": suite.compare_slicing_reliability("x2", train_dataset="train"),
        "cmp-robustness": suite.compare_slicing_robustness("x0", n_repeats=2),
        "cmp-fairness": suite.compare_slicing_fairness(group_config(), "x0"),
        "cmp-noise": suite.compare_robustness(n_repeats=2, noise_levels=[0.1, 0.3]),
    }
    assert results["accuracy"].inputs["features"] is None and list(results["accuracy"].options) == ["x0", "x1", "x2"]
    assert "Feature1" in results["overfit"].value[0]
    # The first bin of the given edges also holds the rows below -1.
    assert results["cmp-accuracy"].value["good"][0]["Segment"] == "(-inf, 0.00)"
    assert results["cmp-noise"].table["weak"].shape == (2, 3)
    for name, result in results.items():
        assert result.data == dataset.name
        suite.register(name=name, test_result=result)
    loaded = suite.load_registered_test(name="cmp-overfit")
    assert loaded["model"] == ["good", "weak"] and ("weak", "GAP") in loaded["table"].columns
    fairness = suite.load_registered_test(name="fairness")
    assert list(fairness["table"]) == ["Gender", "Age", "Weights"]
    assert len(fairness["value"]["x1"]["Age"]) == len(results["fairness"].value["x1"]["Age"])
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    page = path.read_text()
    assert all(name in page for name in results)
    assert page.count("chart_id") >= sum(len(result.get_figure_names()) for result in results.values())


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    for runner, prefix in ((Diagnoser, "diagnose_slicing_"), (Comparer, "compare_")):
        for method in [name for name in vars(runner) if name.startswith(prefix)]:
            monkeypatch.setattr(runner, method,
                                lambda self, _method=method, **kw: calls.append((_method, kw)) or "result")
    return calls


@pytest.mark.parametrize("method, args, converted, unchanged", [
    ("diagnose_slicing_accuracy", {"features": ["x0"], "bins": {"x0": [0, 1]}}, ("features", "bins"), ()),
    ("diagnose_slicing_overfit", {"features": ["x0"], "bins": {"x0": [0, 1]}}, ("features", "bins"), ()),
    ("diagnose_slicing_reliability", {"features": ["x0"], "bins": {"x0": [0, 1]}}, ("features", "bins"), ()),
    ("diagnose_slicing_robustness", {"features": ["x0"], "bins": {"x0": [0, 1]}, "perturb_features": ["x0"],
                                     "noise_levels": [0.1]}, ("features", "bins", "perturb_features",
                                                              "noise_levels"), ()),
    ("diagnose_slicing_fairness", {"group_config": {"G": {"protected": [1]}}, "features": ["x0"],
                                   "bins": {"x0": [0, 1]}}, ("group_config", "features"), ("bins",)),
    ("compare_slicing_accuracy", {"features": "x0", "bins": {"x0": [0, 1]}}, ("bins",), ()),
    ("compare_slicing_overfit", {"features": "x0", "bins": {"x0": [0, 1]}}, ("bins",), ()),
    ("compare_slicing_reliability", {"features": "x0", "bins": {"x0": [0, 1]}}, ("bins",), ()),
    ("compare_slicing_robustness", {"features": "x0", "perturb_features": ["x0"], "noise_levels": [0.1]},
     ("bins", "perturb_features", "noise_levels"), ()),
    ("compare_slicing_fairness", {"group_config": {"G": {"protected": [1]}}, "features": "x0",
                                  "bins": {"x0": [0, 1]}}, ("group_config", "bins"), ()),
    ("compare_robustness", {"perturb_features": ["x0"], "noise_levels": [0.1]},
     ("perturb_features", "noise_levels"), ()),
])
def test_suite_forwards_every_argument_with_its_conversions(method, args, converted, unchanged, recorded,
                                                            offline):
    suite = LocalTestSuite(dataset=object(), model=object(), models=[object()])
    getattr(suite, method)(**args)
    name, kwargs = recorded[-1]
    assert name == method
    for key in converted:
        if key in args:
            assert kwargs[key] == hash_list_dict(args[key])
            assert type(kwargs[key]) is type(hash_list_dict(args[key])) and type(kwargs[key]) is not list, key
    for key in unchanged:
        assert kwargs[key] is args[key]


@pytest.mark.parametrize("method, kwargs, message", [
    ("diagnose_slicing_reliability", {"metric": None}, "Argument 'metric'"),
    ("diagnose_slicing_reliability", {"test_size": "0.5"}, "Argument 'test_size'"),
    ("diagnose_slicing_robustness", {"n_repeats": True}, "Argument 'n_repeats'"),
    ("diagnose_slicing_overfit", {"train_dataset": None}, "Argument 'train_dataset'"),
    ("compare_slicing_accuracy", {"features": ("x0", "x1")}, "Argument 'features'"),
    ("compare_slicing_reliability", {"features": "x0", "metric": None}, "Argument 'metric'"),
    ("compare_robustness", {"n_repeats": 2.0}, "Argument 'n_repeats'"),
])
def test_suite_refuses_by_type_before_forwarding(method, kwargs, message, recorded, offline):
    suite = LocalTestSuite(dataset=object(), model=object(), models=[object()])
    with pytest.raises(TypeError, match=message):
        getattr(suite, method)(**kwargs)
    assert recorded == []


def test_reliability_float_arguments_arrive_as_floats(recorded, offline):
    LocalTestSuite(dataset=object(), model=object()).diagnose_slicing_reliability(test_size=1, alpha=np.float32(0.25))
    kwargs = recorded[-1][1]
    assert type(kwargs["test_size"]) is float and kwargs["test_size"] == 1.0 and kwargs["alpha"] == 0.25
    assert len(kwargs) == 12
