"""What the model panels share: form values to constructor arguments, parameter tables, leaderboards."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from tests.dashboard.dashboard_helpers import small_dataset
from tests.dashboard.model_panel_helpers import classification_dataset

from kavrin.dashboard.panels import _model_support as support
from kavrin.dashboard.panels.config import MODEL_PARAM_DICT
from kavrin.models import KvXGBRegressor
from kavrin.models.wrappers.builtin.linear import KvElasticNet
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor


@pytest.fixture(scope="module")
def abc():
    return classification_dataset("abc")


@pytest.mark.parametrize("increasing, decreasing, expected", [
    (["a"], ["c"], (1, 0, -1)),
    (["b"], ["b", "c"], (0, 1, -1)),  # a feature in both lists increases
    ([], [], (0, 0, 0)),
    (["z"], ["a"], (-1, 0, 0)),  # a name that is no feature has no effect
])
def test_monotone_lists_become_one_constraint_per_feature(abc, increasing, decreasing, expected):
    table = MODEL_PARAM_DICT["KvXGBClassifier"]
    kwargs = support.constructor_kwargs("KvXGBClassifier", "xgb", abc, table, ["100", "6", increasing, decreasing])
    assert kwargs == {"n_estimators": 100, "max_depth": 6, "monotone_constraints": expected}


def test_linear_models_get_the_dataset_features(abc):
    kwargs = support.constructor_kwargs("KvElasticNet", "glm", abc, MODEL_PARAM_DICT["KvElasticNet"], ["2", "1"])
    assert kwargs == {"feature_names": ["a", "b", "c"], "feature_types": ["numerical"] * 3, "alpha": 2.0,
                      "l1_ratio": 1.0}
    # A number field offers no "None": the estimator would fail on it after the form was taken.
    with pytest.raises(ValueError, match="Regularisation"):
        support.constructor_kwargs("KvElasticNet", "glm", abc, MODEL_PARAM_DICT["KvElasticNet"], ["None", "0.5"])


def test_lightgbm_is_silenced_and_other_lists_pass_as_lists(abc):
    table = {"verbose": {"type": int}, "groups": {"type": list}, "name": {"type": str}}
    kwargs = support.constructor_kwargs("Custom", "lgbm", abc, table, ["2", ("a", "b"), "None "])
    assert kwargs == {"verbose": -1, "groups": ["a", "b"], "name": "None "}
    with pytest.raises(ValueError, match="abc"):
        support.constructor_kwargs("KvXGBRegressor", "xgb", abc, MODEL_PARAM_DICT["KvXGBRegressor"],
                                   ["abc", "6", [], []])


def test_parameter_tables_show_the_table_parameters_as_text():
    tables = support.parameter_tables({
        "xgb": KvXGBRegressor(n_estimators=3),
        "glm": KvElasticNet(alpha=0.1, l1_ratio=None),
        "own": KvSKLearnRegressor(LinearRegression(fit_intercept=False)),
        "unknown": type("Unlisted", (), {"get_params": lambda self: {"a": 1}})(),
    }, MODEL_PARAM_DICT)
    assert tables["xgb"]["desserts"] == [["n_estimators", "3"], ["max_depth", "6"]]
    assert tables["glm"]["desserts"] == [["alpha", "0.1"], ["l1_ratio", "None"]]
    assert tables["own"]["desserts"] == [["estimator", "LinearRegression(fit_intercept=False)"]]
    assert tables["unknown"] == {"desserts": [], "headers": ["Parameter", "Value"]}


@pytest.mark.parametrize("key, shown", [("lr-3", "lr"), ("xgb-Tuned-12", "xgb-Tuned"), ("plain", "")])
def test_a_leaderboard_shows_a_name_without_its_version(key, shown):
    assert support.display_name(key) == shown


class _Suite:
    value = None

    def __init__(self, dataset, models):
        self.models = models

    def compare_accuracy_table(self, train_dataset, test_dataset, metric):
        return type("Result", (), {"value": self.value})()


@pytest.mark.parametrize("value, columns, order", [
    ({"a-1": {"MSE": {"train": 1, "test": 3}, "MAE": {"train": 1, "test": 1}, "R2": {"train": 0, "test": 0}},
      "b-1": {"MSE": {"train": 1, "test": 2}, "MAE": {"train": 1, "test": 1}, "R2": {"train": 0, "test": 0}}},
     ["Model", "train MSE", "test MSE", "train MAE", "test MAE"], ["b", "a"]),
    ({"a-1": {"ACC": {"train": 1, "test": 0.5}, "AUC": {"train": 1, "test": 0.6}, "F1": {"train": 1, "test": 1}},
      "b-1": {"ACC": {"train": 1, "test": 0.5}, "AUC": {"train": 1, "test": 0.9}, "F1": {"train": 1, "test": 1}}},
     ["Model", "train ACC", "test ACC", "train AUC", "test AUC"], ["b", "a"]),
    ({"a-1": {"R2": {"train": 0, "test": 0}}, "b-1": {"R2": {"train": 0, "test": 1}}}, ["Model"], ["a", "b"]),
])
def test_a_leaderboard_keeps_four_scores_and_ranks_by_the_test_score(monkeypatch, value, columns, order):
    monkeypatch.setattr(support, "LocalTestSuite", type("Suite", (_Suite,), {"value": value}))
    frame = support.leaderboard_of(small_dataset("d"), ["model"])
    assert list(frame.columns) == columns and list(frame["Model"]) == order
    assert list(frame.index) == [["a", "b"].index(name) for name in order]  # labels stay with their rows


def test_an_empty_leaderboard_has_no_rows_and_no_columns():
    assert support.leaderboard_of(small_dataset("d"), []).equals(pd.DataFrame())


@pytest.mark.parametrize("name", ["XGBoost-Tuned", "a.b", "name_v2", "ünïcode"])
def test_names_a_person_may_type(name):
    support.check_new_model_name(name)


class _Unfitted:
    """A regressor of the user's own never fitted: nothing says so until it predicts."""

    def fit(self, X, y):
        self.coef = np.linalg.lstsq(X, y, rcond=None)[0]
        return self

    def predict(self, X):
        return np.asarray(X) @ self.coef


@pytest.mark.parametrize("names, problems, shown, named", [
    (["a", "broken", "b"], [], ["a", "b"], ["broken"]),
    (["a", "b"], [], ["a", "b"], []),
    (["broken"], [], [], ["broken"]),
    (["broken", "a"], None, None, None),  # no list to name it in: its error, as before
], ids=["one-of-three", "none", "alone", "without-problems"])
def test_a_model_that_cannot_be_scored_is_named_and_the_others_keep_their_scores(names, problems, shown, named):
    dataset = small_dataset("d")
    X, y, _ = dataset.get_X_y_data("train")
    models = {"a": KvSKLearnRegressor(LinearRegression(), name="a-1").fit(X, y),
              "b": KvSKLearnRegressor(LinearRegression(fit_intercept=False), name="b-1").fit(X, y),
              "broken": KvSKLearnRegressor(_Unfitted(), name="broken-1")}
    given = [models[name] for name in names]
    if shown is None:
        with pytest.raises(AttributeError, match="'_Unfitted' object has no attribute 'coef'"):
            support.leaderboard_of(dataset, given, problems=problems)
        return
    frame = support.leaderboard_of(dataset, given, problems=problems)
    others = support.leaderboard_of(dataset, [models[name] for name in shown])
    pd.testing.assert_frame_equal(frame.reset_index(drop=True), others.reset_index(drop=True))
    reason = "Model 'broken-1' cannot predict: it raised AttributeError: '_Unfitted' object has no attribute 'coef'."
    assert problems == ["Model " + name + " cannot be scored: " + reason for name in named]
