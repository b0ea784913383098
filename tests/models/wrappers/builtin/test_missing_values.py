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


# Nullable column types, whose missing cells are pd.NA
NULLABLE = {
    "Int64": lambda x: pd.array(np.round(3 * x).astype(np.int64), dtype="Int64"),
    "Float64": lambda x: pd.array(np.round(x, 2), dtype="Float64"),
    "boolean": lambda x: pd.array(x > 0, dtype="boolean"),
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


def nullable_and_plain(X, dtype):
    """Column b of ``X`` of a nullable type with pd.NA every 7th row, and the same column as floats with NaN."""
    column = NULLABLE[dtype](X[:, 1])
    column[::7] = pd.NA
    nullable = pd.DataFrame({"a": X[:, 0], "b": column, "c": X[:, 2]})
    return nullable, nullable.assign(b=column.to_numpy(dtype=float, na_value=np.nan))


@pytest.mark.parametrize("dtype", list(NULLABLE))
@pytest.mark.parametrize("kind", list(TAKING))
def test_a_nullable_column_gives_the_effects_of_its_floats(kind, dtype, rows):
    """A column whose missing cells are pd.NA fits, has its effects extracted and evaluated, as the
    same column of floats with NaN does."""
    make, classifier = TAKING[kind]
    nullable, plain = nullable_and_plain(rows[0], dtype)
    signal = plain["a"].to_numpy() + plain["b"].fillna(1.0).to_numpy()
    y = (signal > np.median(signal)).astype(int) if classifier else signal
    effects = [[0], [1], [2], [0, 1], [0, 2], [1, 2]]
    values = []
    for frame in (nullable, plain):
        model = make().fit(frame, y)
        model.extract_model_info(frame)
        values.append(model.predict_effect_list(effects, frame))
    np.testing.assert_array_equal(values[0], values[1])


@pytest.mark.parametrize("kind", list(REFUSING))
def test_a_nullable_column_is_refused_as_missing_values(kind, rows):
    make, classifier = REFUSING[kind]
    nullable, _ = nullable_and_plain(rows[0], "Int64")
    with pytest.raises(ValueError, match=r"cannot take missing values; 29 rows have some, in b\."):
        make().fit(nullable, target(rows, classifier))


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
    with pytest.raises(ValueError, match="1 row has some, in x"):
        model.predict(X)


def infinite(rows, frame):
    X = rows[0].copy()
    X[[5, 9], 1] = [np.inf, -np.inf]
    X[3, 2] = np.inf
    return pd.DataFrame(X, columns=["a", "b", "c"]) if frame else X


def nullable(rows):
    frame = pd.DataFrame(rows[0], columns=["a", "b", "c"])
    frame["a"] = pd.array(np.round(rows[0][:, 0] * 3), dtype="Int64")
    frame.loc[::9, "a"] = pd.NA
    return frame


INFINITE = r"cannot take infinite values; features holding some: %s\. Replace or leave them out first .*impute_missing"


@pytest.mark.parametrize(("make", "features", "message"), [
    # Infinite values: named, whatever the learning rate (not a training that diverged).
    (lambda: KvLGBMRegressor(n_estimators=3), lambda rows: infinite(rows, True),
     INFINITE % r"'b' \(2 rows\), 'c' \(1 row\)"),
    (lambda: KvLGBMClassifier(n_estimators=3, learning_rate=0.001), lambda rows: infinite(rows, False),
     INFINITE % r"'column 1' \(2 rows\), 'column 2' \(1 row\)"),
    # A nullable integer column's <NA> is a missing value: routed by LightGBM, named by a model that refuses it.
    (lambda: KvLGBMClassifier(n_estimators=3), nullable, None),
    (lambda: KvGLMTreeRegressor(), nullable, r"cannot take missing values; 23 rows have some, in a\."),
], ids=["inf-frame", "inf-matrix-small-rate", "nullable-lightgbm", "nullable-glm-tree"])
def test_infinite_and_nullable_values(make, features, message, rows):
    X = features(rows)
    y = rows[3]
    if message is not None:
        with pytest.raises(ValueError, match=message):
            make().fit(X, y)
        return
    model = make().fit(X, y)
    assert np.isfinite(model.predict_proba(X)).all()
    np.testing.assert_array_equal(model.predict_proba(X), model.predict_proba(X.astype(float)))
