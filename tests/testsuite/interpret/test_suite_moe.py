"""Mixture-of-experts interpretation through the test suite, with real models and store."""

from __future__ import annotations

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from kavrin.exceptions import EmptyModel, ModelNotSupported
from kavrin.models import KvMoEClassifier, KvMoERegressor, KvXGBRegressor
from kavrin.models.wrappers.arbitrary import KvRegressor
from kavrin.testsuite.interpret.base import Interpreter
from kavrin.testsuite.interpret.moe import InterpretMoeFANOVA
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset
from tests.testsuite.interpret.moe_frames import moe_frame

MOE_METHODS = ("interpret_local_moe_weights", "interpret_effects_moe_average", "interpret_moe_cluster_analysis")


def test_forwarding(monkeypatch, mlflow_home):
    calls = []
    for method in MOE_METHODS:
        monkeypatch.setattr(Interpreter, method, lambda self, _m=method, **kw: calls.append((_m, kw)) or calls)
    dataset = make_dataset(moe_frame(60))
    # Any model that predicts: the analyses themselves are stood in for.
    suite = LocalTestSuite(dataset=dataset, model=KvRegressor(lambda X: np.zeros(len(X))))
    assert suite.interpret_effects_moe_average(["x1", "x0"]) is calls
    assert calls[-1] == ("interpret_effects_moe_average", {"features": ["x1", "x0"], "dataset": "test",
                                                           "grid_size": 100, "sample_size": 5000, "random_state": 0})
    suite.interpret_moe_cluster_analysis(metric=None)
    assert calls[-1] == ("interpret_moe_cluster_analysis", {"dataset": "test", "metric": None})
    suite.interpret_local_moe_weights("train", 3)
    assert calls[-1] == ("interpret_local_moe_weights", {"dataset": "train", "sample_index": 3})
    with pytest.raises(TypeError):
        suite.interpret_effects_moe_average()
    with pytest.raises(TypeError, match="sample_index"):
        suite.interpret_local_moe_weights(sample_index=np.int64(1))
    with pytest.raises(EmptyModel):
        LocalTestSuite(dataset=dataset).interpret_effects_moe_average("x0")
    assert LocalTestSuite.interpret_moe_cluster_analysis.__doc__ == InterpretMoeFANOVA.run_cluster_analysis.__doc__


def fitted(model, dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return model.fit(X, y)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_mixture_of_experts_through_the_suite(task, mlflow_home, tmp_path):
    if task == "regression":
        dataset = make_dataset(moe_frame(200), name="reg")
        model = fitted(KvMoERegressor(n_clusters=2, n_estimators=15, name="moe"), dataset)
    else:
        dataset = make_dataset(classification_frame(200), name="clf")
        model = fitted(KvMoEClassifier(n_clusters=2, n_estimators=15, name="moe"), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model, name="moe-" + task)
    results = {
        "fi": suite.interpret_fi(),
        "ei": suite.interpret_ei(),
        "local_fi": suite.interpret_local_fi(sample_index=1),
        "local_ei": suite.interpret_local_ei(),
        "effects": suite.interpret_effects(features="x0", grid_size=10),
        "average": suite.interpret_effects_moe_average(("x1", "x0"), grid_size=8),
        "weights": suite.interpret_local_moe_weights(sample_index=2),
        "clusters": suite.interpret_moe_cluster_analysis(),
    }
    assert [result.key for result in results.values()] == [
        "interpret_fi", "interpret_ei", "interpret_local_fi", "interpret_local_ei", "interpret_effects",
        "interpret_effects_moe_average", "interpret_local_moe_weights", "interpret_cluster_analysis"]
    assert list(results["fi"].options) == ["0", "1"] and list(results["effects"].options) == ["0", "1", "all"]
    assert results["effects"].inputs["grid_size"] == 10 and results["average"].value["Effect"].shape == (8, 8)
    for name, result in results.items():
        suite.register(name=name, test_result=result)
    loaded = suite.load_registered_test(name="fi")
    assert list(loaded["value"]) == ["0", "1"] and loaded["value"]["1"]["Name"] == ["x0", "x1", "x2"]
    assert loaded["key"] == "interpret_fi"
    clusters = suite.load_registered_test(name="clusters")
    assert sum(record["size"] for record in clusters["value"].values()) == len(dataset.get_X_y_data("test")[0])
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    assert path.read_text().count("chart_id") >= len(results)
    with pytest.raises(ModelNotSupported, match="run_coef"):
        suite.interpret_coef()
    with pytest.raises(ModelNotSupported, match="decision tree"):
        suite.interpret_global_tree()


def test_other_models_and_unfitted_mixtures_are_refused(mlflow_home):
    dataset = make_dataset(moe_frame(120))
    X, y, _ = dataset.get_X_y_data(dataset="train")
    suite = LocalTestSuite(dataset=dataset, model=KvXGBRegressor(n_estimators=5, max_depth=2, n_jobs=1).fit(X, y))
    for method in MOE_METHODS:
        with pytest.raises(ModelNotSupported, match="mixture-of-experts"):
            getattr(suite, method)(*(("x0",) if method == "interpret_effects_moe_average" else ()))
    # An unfitted mixture is refused as the suite takes it, before any interpretation.
    with pytest.raises(NotFittedError, match="^Model of type KvMoERegressor is not trained"):
        suite.set_model(KvMoERegressor())
    assert isinstance(suite.get_model(), KvXGBRegressor)


def test_a_refit_mixture_is_interpreted_anew(mlflow_home):
    dataset = make_dataset(moe_frame(160))
    model = fitted(KvMoERegressor(n_clusters=2, n_estimators=5), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model)
    assert list(suite.interpret_fi().value) == ["0", "1"]
    fitted(model.set_params(n_clusters=3), dataset)
    assert list(suite.interpret_fi().value) == ["0", "1", "2"]
