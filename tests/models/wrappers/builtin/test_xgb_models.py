import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.inspection import permutation_importance

from kavrin.models import KvXGBClassifier, KvXGBRegressor

RNG = np.random.default_rng(3)
X = RNG.normal(size=(150, 3))
Y = 2 * X[:, 0] - X[:, 1]
LABELS = (Y > 0).astype(int)


def test_parameters_are_the_constructors():
    model = KvXGBRegressor(max_depth=2, n_estimators=500)
    assert model.get_params() == {"n_estimators": 500, "max_depth": 2, "name": None}
    tuned = KvXGBRegressor(name="x", learning_rate=0.3, monotone_constraints=(1, 0, -1))
    assert list(tuned.get_params()) == ["n_estimators", "max_depth", "name", "learning_rate",
                                        "monotone_constraints"]
    assert tuned.estimator.get_params()["learning_rate"] == 0.3
    assert KvXGBRegressor.__name__ == "KvXGBRegressor" and KvXGBClassifier.__name__ == "KvXGBClassifier"


def test_set_params_reaches_the_next_fit():
    model = KvXGBRegressor(n_estimators=5, n_jobs=1).set_params(n_estimators=7, name="r", learning_rate=0.5)
    assert model.get_params() == {"n_estimators": 7, "max_depth": 6, "name": "r", "n_jobs": 1, "learning_rate": 0.5}
    model.fit(X, Y)
    assert model.estimator.get_booster().num_boosted_rounds() == 7
    assert model.estimator.get_params()["learning_rate"] == 0.5


@pytest.mark.parametrize("y", [Y, Y.reshape(-1, 1)])
def test_regressor_fits_one_column_targets_as_one_output(y):
    model = KvXGBRegressor(n_estimators=30, max_depth=3, n_jobs=1).fit(X, y, np.ones(len(X)))
    prediction = model.predict(X)
    assert prediction.shape == (150,)
    assert model.score(X, Y) > 0.9


def test_regressor_fits_several_target_columns():
    targets = np.column_stack([Y, -Y, X[:, 2]])
    model = KvXGBRegressor(max_depth=2, n_estimators=50, n_jobs=1).fit(X, targets)
    assert model.predict(X).shape == (150, 3)


def test_classifier_predicts_labels_and_two_probability_columns():
    model = KvXGBClassifier(n_estimators=30, max_depth=2, n_jobs=1).fit(X, LABELS.reshape(-1, 1).astype(float))
    proba = model.predict_proba(X)
    assert proba.shape == (150, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6)
    np.testing.assert_array_equal(model.predict(X), (proba[:, 1] > 0.5).astype(int))
    np.testing.assert_array_equal(model.classes_, [0, 1])
    assert model.score(X, LABELS) > 0.9


@pytest.mark.parametrize("cls, y", [(KvXGBRegressor, Y), (KvXGBClassifier, LABELS)])
def test_failed_fit_keeps_the_fitted_model(cls, y):
    model = cls(n_estimators=5, n_jobs=1).fit(X, y)
    booster = model.estimator
    with pytest.raises(ValueError):
        model.fit(X, y[:10])
    assert model.estimator is booster and model.__sklearn_is_fitted__()


@pytest.mark.parametrize("cls, y", [(KvXGBRegressor, Y), (KvXGBClassifier, LABELS)])
def test_clone_pickle_and_permutation_importance(cls, y):
    model = cls(n_estimators=20, max_depth=2, name="m", n_jobs=1).fit(X, y)
    twin = clone(model)
    assert twin.get_params() == model.get_params() and not twin.__sklearn_is_fitted__()
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_allclose(restored.predict(X), model.predict(X))
    importance = permutation_importance(model, X, y, n_repeats=2, random_state=0).importances_mean
    assert importance[0] > importance[2]
