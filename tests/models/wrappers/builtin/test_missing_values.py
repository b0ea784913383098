"""Built-in models that cannot take missing values refuse them in fit and predict, naming the columns; models that
route missing values themselves take them."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from kavrin.models import (
    KvDecisionTreeClassifier,
    KvGLMTreeBoostClassifier,
    KvGLMTreeBoostRegressor,
    KvGLMTreeClassifier,
    KvGLMTreeRegressor,
    KvLGBMClassifier,
    KvLGBMRegressor,
    KvMoEClassifier,
    KvMoERegressor,
    KvNeuralTreeClassifier,
    KvNeuralTreeRegressor,
    KvReLUDNNClassifier,
    KvReLUDNNRegressor,
    KvXGBClassifier,
    KvXGBRegressor,
)
from kavrin.models.wrappers.builtin.linear import KvElasticNet, KvLogisticRegression

# (model maker, classifier): the models that refuse missing values
REFUSING = {
    "glm-tree": (lambda: KvGLMTreeRegressor(), False),
    "glm-tree-clf": (lambda: KvGLMTreeClassifier(), True),
    "boosted-glm-tree": (lambda: KvGLMTreeBoostRegressor(n_estimators=3), False),
    "boosted-glm-tree-clf": (lambda: KvGLMTreeBoostClassifier(n_estimators=3), True),
    "neural-tree": (lambda: KvNeuralTreeRegressor(n_estimators=3, epochs=1), False),
    "neural-tree-clf": (lambda: KvNeuralTreeClassifier(n_estimators=3, epochs=1), True),
    "relu": (lambda: KvReLUDNNRegressor(hidden_layer_sizes=(4,), epochs=1), False),
    "relu-clf": (lambda: KvReLUDNNClassifier(hidden_layer_sizes=(4,), epochs=1), True),
    "elastic-net": (lambda: KvElasticNet(feature_names=["a", "b", "c"]), False),
    "logistic": (lambda: KvLogisticRegression(feature_names=["a", "b", "c"]), True),
    "moe": (lambda: KvMoERegressor(n_clusters=2, n_estimators=3), False),
    "moe-clf": (lambda: KvMoEClassifier(n_clusters=2, n_estimators=3), True),
}
TAKING = {
    "xgboost": (lambda: KvXGBRegressor(n_estimators=3, max_depth=2, n_jobs=1), False),
    "xgboost-clf": (lambda: KvXGBClassifier(n_estimators=3, max_depth=2, n_jobs=1), True),
    "lightgbm": (lambda: KvLGBMRegressor(n_estimators=3), False),
    "lightgbm-clf": (lambda: KvLGBMClassifier(n_estimators=3), True),
    "decision-tree-clf": (lambda: KvDecisionTreeClassifier(), True),
}


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    gaps = X.copy()
    gaps[[3, 40, 41], 1] = np.nan
    gaps[7, 2] = np.nan
    return X, gaps, X[:, 0] + X[:, 1], (X[:, 0] > 0).astype(int)


def target(rows, classifier):
    return rows[3] if classifier else rows[2]


@pytest.mark.parametrize("kind", list(REFUSING))
def test_missing_values_are_refused_naming_their_columns(kind, rows):
    make, classifier = REFUSING[kind]
    X, gaps, _, _ = rows
    y = target(rows, classifier)
    frame = pd.DataFrame(gaps, columns=["a", "b", "c"])
    with pytest.raises(ValueError, match=r"cannot take missing values; 4 rows have some, in b, c\. .*impute_missing"):
        make().fit(frame, y)
    model = make().fit(X, y)
    predict = model.predict_proba if classifier else model.predict
    before = predict(X[:5])
    with pytest.raises(ValueError, match="cannot take missing values"):
        model.fit(gaps, y)
    with pytest.raises(ValueError, match=r"2 rows have some, in (b|column 1)\. .*impute_missing"):
        predict(gaps[30:50])
    np.testing.assert_array_equal(predict(X[:5]), before)


@pytest.mark.parametrize("kind", list(TAKING))
def test_models_that_route_missing_values_take_them(kind, rows):
    make, classifier = TAKING[kind]
    _, gaps, _, _ = rows
    model = make().fit(gaps, target(rows, classifier))
    predicted = model.predict_proba(gaps)[:, 1] if classifier else model.predict(gaps)
    assert np.isfinite(predicted).all()


def test_unnamed_columns_are_named_by_position(rows):
    _, gaps, y, _ = rows
    with pytest.raises(ValueError, match=r"in column 1, column 2\."):
        KvGLMTreeRegressor().fit(gaps, y)


def test_a_mixture_takes_missing_values_outside_its_clustering_features(rows):
    _, gaps, y, _ = rows
    model = KvMoERegressor(n_clusters=2, n_estimators=3, cluster_features=[0]).fit(gaps, y)
    assert np.isfinite(model.predict(gaps)).all()


def test_a_linear_model_keeps_missing_categories_as_a_category():
    X = np.array([[0.0, "u"], [1.0, np.nan], [2.0, "u"], [3.0, "v"]] * 5, dtype=object)
    model = KvElasticNet(feature_names=["x", "g"], feature_types=["numerical", "categorical"], alpha=0.01)
    assert np.isfinite(model.fit(X, np.arange(20.0)).predict(X)).all()
    X[0, 0] = np.nan
    with pytest.raises(ValueError, match="1 rows have some, in x"):
        model.predict(X)
