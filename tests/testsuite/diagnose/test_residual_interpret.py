"""Residual interpretation: the surrogate of the absolute residuals, its importances and the residual data set."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.models import KvXGBRegressor
from kavrin.testsuite.diagnose.residual_interpret import ResidualInterpret, _residual_name
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.parallel import resolve_n_jobs
from tests.models.conftest import StandInDataSet
from tests.testsuite.diagnose.conftest import (
    classification_frame,
    make_dataset,
    regression_frame,
    true_classification_model,
    true_regression_model,
)


@pytest.fixture
def regression_case():
    dataset = make_dataset(regression_frame(240), name="residual-data")
    dataset.set_raw_extra_data(name="later", data=regression_frame(30, seed=5))
    return dataset, true_regression_model()


def test_run_on_a_regression(regression_case, mlflow_home):
    dataset, model = regression_case
    result = ResidualInterpret(dataset, model).run(n_jobs=2)
    assert result.key == "diagnose_residual_interpret" and result.table is None
    assert (result.data, result.model) == ("residual-data", "linear_stand_in")
    assert result.inputs == {"dataset": "test", "max_depth": 2, "n_estimators": 100, "xgb_kwargs": {"n_jobs": 2}}
    value = result.value
    assert list(value) == ["Model", "DataSet", "TestSuite", "Feature Importance", "Effect Importance"]
    surrogate = value["Model"]
    assert isinstance(surrogate, KvXGBRegressor)
    assert (surrogate.n_estimators, surrogate.max_depth) == (100, 2) and surrogate.get_params()["n_jobs"] == 2
    assert list(value["Feature Importance"]["Name"]) == dataset.feature_names
    # The residual grows with |x1|: the surrogate's most important feature.
    assert np.argmax(value["Feature Importance"]["Importance"]) == 1
    assert {"x0", "x1", "x0 & x1"} <= set(value["Effect Importance"]["Name"])
    assert list(result.options) == ["feature_importance", "effect_importance"]
    assert result.options["feature_importance"]["title"]["text"] == "Feature Importance for Residual Model"

    residual_data = value["DataSet"]
    assert residual_data.feature_names == dataset.feature_names and residual_data.target_feature_name == "abs.res"
    X_train, y_train, _ = residual_data.get_X_y_data(dataset="train")
    X_test, _, _ = residual_data.get_X_y_data(dataset="test")
    np.testing.assert_allclose(X_train, dataset.get_X_y_data(dataset="train")[0])
    np.testing.assert_allclose(X_test, dataset.get_X_y_data(dataset="test")[0])
    train_X, train_y, _ = dataset.get_X_y_data(dataset="train")
    np.testing.assert_allclose(y_train.ravel(), np.abs(train_y.ravel() - model.predict(train_X)))
    assert residual_data.get_data_list() == ["main", "train", "test", "later"]
    assert isinstance(value["TestSuite"], LocalTestSuite)
    assert value["TestSuite"].get_dataset() is residual_data and value["TestSuite"].get_model() is surrogate


def test_run_on_a_classification(mlflow_home):
    dataset = make_dataset(classification_frame(200), name="residual-data")
    result = ResidualInterpret(dataset, true_classification_model()).run(dataset="train", n_estimators=10,
                                                                          random_state=7, n_jobs=2)
    assert result.inputs["xgb_kwargs"] == {"random_state": 7, "n_jobs": 2}
    assert result.value["Model"].get_params()["random_state"] == 7
    residual = result.value["DataSet"].get_X_y_data(dataset="main")[1]
    assert residual.min() >= 0 and residual.max() <= 1


def test_the_surrogate_takes_the_default_thread_count(regression_case, mlflow_home):
    result = ResidualInterpret(*regression_case).run(n_estimators=5)
    assert result.inputs["xgb_kwargs"] == {}
    assert result.value["Model"].get_params()["n_jobs"] == resolve_n_jobs()


@pytest.mark.parametrize("arguments, received", [({"n_estimators": True}, "bool"), ({"max_depth": 3.0}, "float"),
                                                 ({"dataset": None}, "NoneType"),
                                                 ({"n_estimators": np.int64(10)}, "int64")])
def test_argument_types(regression_case, arguments, received):
    with pytest.raises(TypeError, match="got " + received):
        ResidualInterpret(*regression_case).run(**arguments)


@pytest.mark.parametrize("feature_names, name", [(["a"], "abs.res"), (["abs.res"], "abs.res_1"),
                                                 (["abs.res", "abs.res_1"], "abs.res_2"), (["abs.res_1"], "abs.res")])
def test_residual_column_name(feature_names, name):
    assert _residual_name(feature_names) == name


class FixedModel:
    name = "fixed"

    def predict(self, X):
        return np.array([2.5, 1.5])

    def predict_proba(self, X):
        return np.array([[0.0, 0.8], [0.0, 0.3]])


@pytest.mark.parametrize("task_type, target, expected", [(REGRESSION, [3.0, 1.0], [0.5, 0.5]),
                                                         (CLASSIFICATION, [1.0, 0.0], [0.2, 0.3])])
def test_residual_frame(task_type, target, expected):
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "y": target, "w": [1.0, 9.0]})
    dataset = StandInDataSet(frame, target="y", task_type=task_type, sample_weight="w")
    residuals = ResidualInterpret(dataset, FixedModel())._load_data(data_name="main", residual_name="res")
    assert list(residuals.columns) == ["a", "b", "res"] and residuals.index.tolist() == [0, 1]
    np.testing.assert_allclose(residuals["res"], expected)


def test_importance_chart_order():
    options = ResidualInterpret._visualize(feature_names=["a", "b", "c"], feature_importance=[0.3, -0.5, 0.1],
                                           title="T")
    assert options["yAxis"][0]["data"] == ["c", "a", "b"] and options["title"]["text"] == "T"
    assert options["xAxis"][0]["name"] == "Importance"
