"""Linear-leaf trees, neural trees and ReLU networks interpreted through the test suite, with real models and store."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.exceptions import ModelNotSupported
from kavrin.models import (
    KvGLMTreeBoostClassifier,
    KvGLMTreeBoostRegressor,
    KvGLMTreeClassifier,
    KvGLMTreeRegressor,
    KvLGBMClassifier,
    KvLGBMRegressor,
    KvNeuralTreeClassifier,
    KvNeuralTreeRegressor,
    KvReLUDNNClassifier,
    KvReLUDNNRegressor,
    KvXGBRegressor,
)
from kavrin.models.wrappers.arbitrary import KvRegressor
from kavrin.testsuite.interpret.base import Interpreter
from kavrin.testsuite.interpret.corvella.base import InterpretReLUDNN
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, regression_frame

LLM_METHODS = ("interpret_llm_summary", "interpret_llm_pc", "interpret_llm_profile", "interpret_llm_violin")


@pytest.fixture(scope="module")
def data():
    return {"reg": make_dataset(regression_frame(300), name="reg"),
            "clf": make_dataset(classification_frame(300), name="clf")}


def fitted(model, dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return model.fit(X, y.ravel())


def test_forwarding_of_the_llm_methods(monkeypatch, data, mlflow_home):
    calls = []
    for method in LLM_METHODS:
        monkeypatch.setattr(Interpreter, method, lambda self, _method=method, **kw: calls.append((_method, kw)))
    suite = LocalTestSuite(dataset=data["reg"], model=KvRegressor(lambda X: np.zeros(len(X))))
    suite.interpret_llm_summary()
    suite.interpret_llm_pc(dataset="train")
    suite.interpret_llm_profile()
    suite.interpret_llm_violin("x1", "main")
    assert calls == [("interpret_llm_summary", {"dataset": "test"}), ("interpret_llm_pc", {"dataset": "train"}),
                     ("interpret_llm_profile", {"feature": None, "dataset": "test"}),
                     ("interpret_llm_violin", {"feature": "x1", "dataset": "main"})]
    assert LocalTestSuite.interpret_llm_profile.__doc__ == InterpretReLUDNN.run_llm_profile.__doc__
    with pytest.raises(TypeError, match="incorrect type"):
        suite.interpret_llm_violin(feature=1)


@pytest.mark.parametrize(("model", "kind"), [
    (KvLGBMRegressor(n_estimators=30, name="lgbm"), "reg"),
    (KvLGBMClassifier(n_estimators=30, name="lgbm"), "clf"),
    (KvGLMTreeRegressor(name="glm"), "reg"),
    (KvGLMTreeClassifier(name="glm"), "clf"),
    (KvGLMTreeBoostRegressor(n_estimators=15, name="bglm"), "reg"),
    (KvGLMTreeBoostClassifier(n_estimators=15, name="bglm"), "clf"),
    (KvNeuralTreeRegressor(n_estimators=5, epochs=3, name="nt"), "reg"),
    (KvNeuralTreeClassifier(n_estimators=5, epochs=3, name="nt"), "clf"),
], ids=["lgbm-reg", "lgbm-clf", "glm-reg", "glm-clf", "bglm-reg", "bglm-clf", "nt-reg", "nt-clf"])
def test_effects_of_linear_leaf_and_neural_trees(model, kind, data, mlflow_home, tmp_path):
    dataset = data[kind]
    suite = LocalTestSuite(dataset=dataset, model=fitted(model, dataset), name="linear-leaf")
    assert suite.get_main_effects() == ["x0", "x1", "x2"]
    assert suite.get_interactions() and all(" & " in name for name in suite.get_interactions())
    results = {
        "effect": suite.interpret_effects(features="x0", grid_size=10),
        "pair": suite.interpret_effects(features=("x0", "x1"), grid_size=10),
        "fi": suite.interpret_fi(),
        "ei": suite.interpret_ei(),
        "local_fi": suite.interpret_local_fi(sample_index=3),
        "local_ei": suite.interpret_local_ei(),
    }
    assert results["fi"].value["Score"].sum() == pytest.approx(1.0)
    assert np.any(results["effect"].value["Effect"] != 0)
    for name, result in results.items():
        suite.register(name=name, test_result=result)
    assert suite.load_registered_test(name="ei")["key"] == "interpret_ei"
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    assert path.read_text().count("chart_id") >= len(results)
    with pytest.raises(ModelNotSupported, match="run_llm_summary"):
        suite.interpret_llm_summary()


def test_a_one_feature_neural_tree_is_its_main_effect(mlflow_home):
    """Food expenditure against income alone: the network's whole function is the feature's
    main effect, its importance and its local contribution."""
    rng = np.random.default_rng(0)
    income = rng.lognormal(7.0, 0.5, size=240)
    frame = pd.DataFrame({"income": income, "foodexp": 0.5 * income ** 0.95 + rng.normal(size=240) * 0.05 * income})
    dataset = make_dataset(frame, name="engel-like")
    model = fitted(KvNeuralTreeRegressor(n_estimators=5, epochs=3, name="nt"), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model, name="one-feature")
    assert suite.get_main_effects() == ["income"] and suite.get_interactions() == []
    X = dataset.get_X_y_data(dataset="train")[0]
    prediction = model.predict(X)
    np.testing.assert_allclose(model.fanova_extractor_.intercept_ + model.predict_effect(0, X), prediction,
                               atol=1e-5 * np.ptp(prediction))
    effect = suite.interpret_effects(features="income", grid_size=10).value["Effect"]
    assert np.ptp(effect) > 0.5 * np.ptp(prediction)
    assert suite.interpret_fi().value["Score"].tolist() == [1.0]
    # One sample's contribution: its prediction against the partition's mean prediction.
    test = model.predict(dataset.get_X_y_data(dataset="test")[0])
    local = suite.interpret_local_fi(sample_index=3).value["Importance"]
    assert local[0] == pytest.approx(test[3] - test.mean(), abs=1e-5 * np.ptp(prediction))
    assert model.explained_share_ == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize(("cls", "kind"), [(KvReLUDNNRegressor, "reg"), (KvReLUDNNClassifier, "clf")])
def test_relu_networks(cls, kind, data, mlflow_home, tmp_path):
    dataset = data[kind]
    model = fitted(cls(hidden_layer_sizes=(8, 8), epochs=5, name="relu"), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model, name="relu-suite")
    results = {
        "summary": suite.interpret_llm_summary(dataset="train"),
        "pc": suite.interpret_llm_pc(),
        "profile": suite.interpret_llm_profile(feature="x0"),
        "violin": suite.interpret_llm_violin(),
        "fi": suite.interpret_fi(),
        "local": suite.interpret_local_linear_fi(sample_index=1),
    }
    assert [result.key for result in results.values()] == [
        "llm_summary", "llm_pc", "llm_profile", "llm_violin", "interpret_fi", "interpret_local_linear_fi"]
    assert results["summary"].table["count"].sum() <= len(dataset.get_X_y_data(dataset="train")[0])
    assert suite.interpret_llm_violin(feature="x2").value["feature_names"] == ["x2"]
    with pytest.raises(TypeError, match="incorrect type"):
        suite.interpret_llm_profile()
    for name, result in results.items():
        suite.register(name=name, test_result=result)
    assert suite.load_registered_test(name="pc")["table"].shape[1] == 5
    suite.export_report(path=str(tmp_path / "report.html"))
    with pytest.raises(ModelNotSupported, match="run_effects"):
        suite.interpret_effects()


def test_other_models_have_no_local_linear_models(data, mlflow_home):
    suite = LocalTestSuite(dataset=data["reg"], model=fitted(KvXGBRegressor(n_estimators=5, max_depth=2), data["reg"]))
    with pytest.raises(ModelNotSupported, match="run_llm_profile"):
        suite.interpret_llm_profile(feature="x0")
