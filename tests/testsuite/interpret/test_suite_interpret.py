"""The interpret methods and the residual interpretation through the test suite, with real models and store."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.exceptions import EmptyDataset, EmptyModel, ModelNotSupported
from kavrin.models import KvDecisionTreeRegressor, KvXGBClassifier, KvXGBRegressor
from kavrin.models.wrappers.arbitrary import KvRegressor
from kavrin.models.wrappers.builtin.linear import KvElasticNet
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.testsuite.interpret.base import Interpreter
from kavrin.testsuite.interpret.fanova.global_feature_importance import GlobalFeatureImportance
from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, regression_frame

INTERPRET_METHODS = ("get_main_effects", "get_interactions", "interpret_effects", "interpret_ei", "interpret_local_ei",
                     "interpret_coef", "interpret_fi", "interpret_local_fi", "interpret_local_linear_fi",
                     "interpret_global_tree", "interpret_local_tree")


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    for method in INTERPRET_METHODS:
        monkeypatch.setattr(Interpreter, method, lambda self, _method=method, **kw: calls.append((_method, kw)) or calls)
    return calls


@pytest.fixture(scope="module")
def regression_data():
    return make_dataset(regression_frame(300), name="reg")


def test_forwarding_of_the_interpret_methods(recorded, regression_data, mlflow_home):
    suite = LocalTestSuite(dataset=regression_data, model=KvRegressor(lambda X: np.zeros(len(X))))
    assert suite.interpret_local_fi() is recorded
    assert recorded[-1] == ("interpret_local_fi", {"dataset": "test", "sample_index": 0, "centered": True})
    suite.interpret_effects()
    assert recorded[-1] == ("interpret_effects", {"features": None, "dataset": "test", "grid_size": 200})
    suite.interpret_effects(["x0", ("x1",)])
    assert recorded[-1][1]["features"] == ("x0", ("x1",))
    suite.interpret_coef("x0")
    suite.interpret_local_linear_fi(centered=0)
    assert recorded[-1][1]["centered"] == 0
    suite.get_main_effects()
    suite.interpret_global_tree()
    assert recorded[-1] == ("interpret_global_tree", {})
    assert LocalTestSuite.interpret_fi.__doc__ == GlobalFeatureImportance.run_fi.__doc__


@pytest.mark.parametrize("call", [lambda s: s.interpret_local_fi(sample_index=True),
                                  lambda s: s.interpret_effects(grid_size=np.int64(50)),
                                  lambda s: s.interpret_fi(dataset=None), lambda s: s.get_main_effects(1),
                                  lambda s: s.interpret_global_tree(dataset="test"),
                                  lambda s: s.interpret_ei(sample_index=0),
                                  lambda s: s.diagnose_residual_interpret(max_depth=2.0)])
def test_wrong_arguments_are_refused_first(recorded, mlflow_home, call):
    with pytest.raises(TypeError):
        call(LocalTestSuite())
    assert recorded == []


def test_readiness(recorded, regression_data, mlflow_home):
    with pytest.raises(EmptyDataset):
        LocalTestSuite().interpret_fi()
    with pytest.raises(EmptyModel):
        LocalTestSuite(dataset=regression_data).interpret_local_tree()


@pytest.fixture(scope="module")
def classification_data():
    return make_dataset(classification_frame(300), name="clf")


def fitted(model, dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return model.fit(X, y.ravel())


def test_boosted_classifier_through_the_suite(classification_data, mlflow_home, tmp_path):
    model = fitted(KvXGBClassifier(n_estimators=40, max_depth=2, n_jobs=2, name="xgb"), classification_data)
    suite = LocalTestSuite(dataset=classification_data, model=model, name="interpret-suite")
    assert suite.get_main_effects() == ["x0", "x1", "x2"]
    assert set(suite.get_interactions()) <= {"x0 & x1", "x0 & x2", "x1 & x2"}
    results = {
        "effects": suite.interpret_effects(features=("x1", "x0"), grid_size=20),
        "batch": suite.interpret_effects(),
        "fi": suite.interpret_fi(),
        "ei": suite.interpret_ei(dataset="train"),
        "local_fi": suite.interpret_local_fi(sample_index=-1),
        "local_ei": suite.interpret_local_ei(sample_index=2),
    }
    assert [result.key for result in results.values()] == [
        "interpret_effect", "interpret_effect", "interpret_fi", "interpret_ei", "interpret_fi_local",
        "interpret_local_ei"]
    assert results["effects"].value["Effect"].shape == (20, 20)
    for name, result in results.items():
        suite.register(name=name, test_result=result)
    loaded = suite.load_registered_test(name="fi")
    assert loaded["value"]["Name"] == ["x0", "x1", "x2"]
    assert loaded["key"] == "interpret_fi"
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    assert path.read_text().count("chart_id") >= len(results)
    with pytest.raises(ModelNotSupported, match="decision tree"):
        suite.interpret_global_tree()
    with pytest.raises(ModelNotSupported, match="run_coef"):
        suite.interpret_coef()


@pytest.mark.filterwarnings("ignore:The target of 'test' holds the class 0 only")
def test_a_boosted_classifier_fitted_on_one_class_has_no_important_feature(mlflow_home):
    frame = classification_frame(200)
    frame["y"] = 0
    dataset = make_dataset(frame, name="one-class")
    model = fitted(KvXGBClassifier(n_estimators=5, max_depth=2, n_jobs=1, name="xgb"), dataset)
    suite = LocalTestSuite(dataset=dataset, model=model)
    result = suite.interpret_fi()
    assert list(result.table["Name"]) == ["x0", "x1", "x2"] and (result.table.iloc[:, 1] == 0).all()


def test_decision_tree_and_linear_model_through_the_suite(regression_data, mlflow_home):
    tree = fitted(KvDecisionTreeRegressor(name="tree"), regression_data)
    suite = LocalTestSuite(dataset=regression_data, model=tree)
    assert suite.interpret_global_tree().key == "interpret_tree_global"
    assert suite.interpret_local_tree(sample_index=1).inputs == {"dataset": "test", "sample_index": 1}
    assert suite.interpret_effects(features="x0").key == "interpret_effect"
    suite.register(name="tree", test_result=suite.interpret_local_tree())

    linear = fitted(KvElasticNet(name="enet", feature_names=regression_data.feature_names, alpha=0.01),
                    regression_data)
    suite.set_model(linear)
    assert suite.interpret_coef(features=["x1", "x0"]).table["Name"].tolist() == ["x0", "x1"]
    assert suite.interpret_local_linear_fi().key == "interpret_local_linear_fi"
    assert suite.get_interactions() == []
    with pytest.raises(ModelNotSupported, match="run_local_ei"):
        suite.interpret_local_ei()

    suite.set_model(KvSKLearnRegressor(tree.estimator, name="plain"))
    with pytest.raises(ModelNotSupported, match="interpret"):
        suite.interpret_fi()


def test_residual_interpretation_through_the_suite(regression_data, mlflow_home, tmp_path):
    model = fitted(KvXGBRegressor(n_estimators=20, max_depth=2, n_jobs=2, name="xgb"), regression_data)
    suite = LocalTestSuite(dataset=regression_data, model=model, name="residual-suite")
    result = suite.diagnose_residual_interpret(n_estimators=30, learning_rate=0.2, n_jobs=2)
    assert result.inputs["xgb_kwargs"] == {"learning_rate": 0.2, "n_jobs": 2}
    assert result.value["Model"].get_params()["learning_rate"] == 0.2
    suite.register(name="residual", test_result=result)
    loaded = suite.load_registered_test(name="residual")
    assert list(loaded["options"]) == ["feature_importance", "effect_importance"]
    suite.export_report(path=str(tmp_path / "report.html"))


@pytest.fixture(scope="module")
def interaction_only_data():
    """y = 2 x0 + x1 + x2 x3 on independent normals: x2 and x3 act only together, so their
    partial dependence is flat."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(10000, 4)), columns=["x0", "x1", "x2", "x3"])
    frame["y"] = 2 * frame["x0"] + frame["x1"] + frame["x2"] * frame["x3"]
    return make_dataset(frame, test_ratio=0.3, name="interaction-only")


def test_main_effects_are_the_models_partial_dependence_whatever_the_seed_or_row_order(interaction_only_data,
                                                                                        mlflow_home):
    dataset = interaction_only_data
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvXGBRegressor(n_jobs=2).fit(X, y)
    effects = LocalTestSuite(dataset=dataset, model=model).interpret_effects().value
    base = X[np.random.default_rng(1).choice(len(X), 2000, replace=False)]
    gaps = {}
    for column, name in enumerate(dataset.feature_names):
        # Every fourth point of the charted grid: the partial dependence over 2,000 rows.
        grid, effect = np.asarray(effects[name]["Value"])[::4], np.asarray(effects[name]["Effect"])[::4]
        probe = np.repeat(base[None], len(grid), axis=0)
        probe[:, :, column] = grid[:, None]
        dependence = model.predict(probe.reshape(-1, 4)).reshape(len(grid), -1).mean(axis=1)
        gaps[name] = np.max(np.abs((effect - effect.mean()) - (dependence - dependence.mean())))
        if name == "x0":
            spread = np.ptp(dependence)
    assert max(gaps.values()) <= 0.02 * spread and gaps["x2"] <= 0.3

    # Another seed of the rows kept for the explained share, and the training rows in
    # another order, give the same effects.
    points = np.column_stack([np.asarray(effects[name]["Value"]) for name in dataset.feature_names])
    kept = model.fanova_extractor_.predict_effects(points)
    reseeded = model.fanova_extractor_.set_data(X, random_state=7)
    np.testing.assert_allclose(reseeded.predict_effects(points), kept, rtol=0, atol=1e-12)
    order = np.random.default_rng(2).permutation(len(X))
    shuffled = KvXGBRegressor(n_jobs=2).fit(X[order], y[order])
    np.testing.assert_array_equal(shuffled.predict(X), model.predict(X))
    again = LocalTestSuite(dataset=dataset, model=shuffled).interpret_effects().value
    for name in dataset.feature_names:
        np.testing.assert_allclose(again[name]["Effect"], effects[name]["Effect"], rtol=0, atol=1e-12)
