"""The linear-model host: coefficients, importances, effects and local linear importance."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.models.wrappers.builtin.linear import KvElasticNet, KvLogisticRegression
from kavrin.testsuite.interpret.linear_model.base import InterpretLinearModel
from kavrin.utils.constants import CATEGORICAL, CLASSIFICATION, REGRESSION
from tests.models.conftest import StandInDataSet


def linear_data(task_type):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"a": rng.normal(size=90), "b": rng.normal(size=90), "level": [0.0, 1.0, 2.0] * 30})
    signal = 2 * frame["a"] - frame["b"] + (frame["level"] == 2.0) * 1.5
    frame["y"] = signal if task_type == REGRESSION else (signal > 0).astype(float)
    return StandInDataSet(frame, target="y", task_type=task_type, feature_types={"level": CATEGORICAL},
                          train_idx=np.arange(60), test_idx=np.arange(60, 90), name="linear-data")


@pytest.fixture(params=[(KvElasticNet, REGRESSION, {"alpha": 0.001}), (KvLogisticRegression, CLASSIFICATION, {})],
                ids=["elastic-net", "logistic"])
def fitted(request):
    model_class, task_type, settings = request.param
    dataset = linear_data(task_type)
    model = model_class(name="linear", feature_names=dataset.feature_names, feature_types=dataset.feature_types,
                        **settings)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return model.fit(X, y.ravel()), dataset


def test_interpret_recomputes_the_effects(fitted):
    model, dataset = fitted
    first, second = model.interpret(dataset), model.interpret(dataset)
    assert isinstance(first, InterpretLinearModel) and first is not second
    assert first.model is model and first.dataset is dataset
    assert first.get_main_effects() == ["a", "b", "level"] and first.get_interactions() == []


@pytest.mark.parametrize("features, names", [
    (None, ["a", "b", "level_0.0", "level_1.0", "level_2.0"]),
    (("level", "a"), ["a", "level_0.0", "level_1.0", "level_2.0"]),
    ("b", ["b"]),
    (["b", "unknown"], ["b"]),
])
def test_coefficients(fitted, features, names):
    model, dataset = fitted
    result = model.interpret(dataset).run_coef(features=features)
    assert result.key == "interpret_glm_coef" and result.inputs == {"features": features}
    assert (result.data, result.model) == ("linear-data", "linear")
    assert result.table["Name"].tolist() == names
    chosen = [name for name in ("a", "b", "level") if features is None or name in features]
    np.testing.assert_array_equal(result.value["Coefficients"],
                                  np.hstack([model.kavrin_effects_["main_effect"][name]["coefs"] for name in chosen]))


def test_coefficient_chart_and_empty_selection(fitted):
    model, dataset = fitted
    options = InterpretLinearModel._visualize_coef(np.array(["a", "b", "c"]), np.array([-3.0, 1.0, 2.0]))
    assert options["yAxis"][0]["data"] == ["b", "c", "a"]
    assert options["title"]["text"] == "Model Coefficients"
    with pytest.raises(ValueError):
        model.interpret(dataset).run_coef(features=("nothing",))


def test_importances_effects_and_local_linear_model(fitted):
    model, dataset = fitted
    host = model.interpret(dataset)
    X = dataset.get_X_y_data(dataset="test")[0]
    names, shares = host.calculate_fi(X)
    effects = np.column_stack([model.predict_effect(index, X) for index in range(3)])
    np.testing.assert_allclose(shares, effects.var(axis=0) / effects.var(axis=0).sum())
    assert host.run_ei().table["Name"].tolist() == ["a", "b", "level"]
    assert host.run_effects(features="level").value["Effect"].shape == (3,)
    row = X[2]
    result_names, scores, coefficients, prediction = host.calculate_local_linear_fi(X=row)
    coefs = model.kavrin_effects_["main_effect"]
    assert coefficients[:2].tolist() == [coefs["a"]["coefs"][0], coefs["b"]["coefs"][0]]
    assert coefficients[2] == coefs["level"]["coefs"][2]  # the row's category, 2.0
    np.testing.assert_allclose(scores, effects[2])
    expected = (model.predict_proba(X[[2]])[:, 1] if dataset.task_type == CLASSIFICATION
                else model.predict(X[[2]]))
    np.testing.assert_allclose(prediction, expected)
    local = host.run_local_linear_fi(sample_index=2, centered=False)
    np.testing.assert_allclose(local.table["Importance"].astype(float), coefficients * row.astype(float))


def test_effects_of_a_text_category():
    frame = pd.DataFrame({"x": np.arange(12.0), "color": ["red", "blue", "green"] * 4})
    frame["y"] = frame["x"] + (frame["color"] == "red") * 3.0
    dataset = StandInDataSet(frame, target="y", task_type=REGRESSION, feature_types={"color": CATEGORICAL})
    model = KvElasticNet(feature_names=dataset.feature_names, feature_types=dataset.feature_types, alpha=1e-4)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    result = model.fit(X, y.ravel()).interpret(dataset).run_effects(features="color")
    assert result.value["Value"].tolist() == ["blue", "green", "red"]
    assert result.value["Effect"][2] - result.value["Effect"][0] == pytest.approx(3.0, abs=1e-2)
