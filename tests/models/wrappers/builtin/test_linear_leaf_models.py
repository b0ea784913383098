"""The built-in LightGBM linear-tree, GLM-tree, neural-tree and ReLU models as scikit-learn estimators."""

from __future__ import annotations

import pickle
import re

import numpy as np
import pytest
import torch
from scipy.special import logit
from sklearn.base import clone, is_classifier

from kavrin.exceptions import NotFinitePredictions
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
)

RNG = np.random.default_rng(3)
X = RNG.normal(size=(240, 4))
Y_REG = np.abs(X[:, 0]) * 2 + X[:, 1] * X[:, 2] + 0.1 * RNG.normal(size=240)
Y_CLS = np.where(Y_REG > np.median(Y_REG), "yes", "no")

# Small settings that keep each fit well under a second.
MODELS = [
    (KvLGBMRegressor, {"n_estimators": 20}),
    (KvLGBMClassifier, {"n_estimators": 20}),
    (KvGLMTreeRegressor, {}),
    (KvGLMTreeClassifier, {}),
    (KvGLMTreeBoostRegressor, {"n_estimators": 10}),
    (KvGLMTreeBoostClassifier, {"n_estimators": 10}),
    (KvNeuralTreeRegressor, {"n_estimators": 4, "epochs": 3}),
    (KvNeuralTreeClassifier, {"n_estimators": 4, "epochs": 3}),
    (KvReLUDNNRegressor, {"hidden_layer_sizes": (8, 8), "epochs": 3}),
    (KvReLUDNNClassifier, {"hidden_layer_sizes": (8, 8), "epochs": 3}),
]


def fit(model):
    return model.fit(X, Y_CLS if is_classifier(model) else Y_REG)


@pytest.mark.parametrize(("cls", "fast"), MODELS, ids=[cls.__name__ for cls, _ in MODELS])
def test_estimator_conventions(cls, fast):
    blank = cls()
    assert clone(blank).get_params() == blank.get_params()
    model = fit(clone(blank).set_params(name="m", **fast))
    assert model.get_params()["name"] == "m"
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.predict(X), model.predict(X))
    twin = clone(model)
    assert twin.get_params() == model.get_params() and not hasattr(twin, "n_features_in_")
    if is_classifier(model):
        proba = model.predict_proba(X)
        assert proba.shape == (len(X), 2) and np.allclose(proba.sum(axis=1), 1.0)
        assert set(model.predict(X)) <= {"no", "yes"}
        np.testing.assert_allclose(model.decision_function(X), logit(proba[:, 1]), rtol=1e-6, atol=1e-6)
    else:
        assert model.predict(X).shape == (len(X),)


@pytest.mark.parametrize(("cls", "fast"), MODELS, ids=[cls.__name__ for cls, _ in MODELS])
def test_refused_fit_keeps_the_fitted_model(cls, fast):
    model = fit(cls(**fast))
    before = model.predict(X)
    with pytest.raises(ValueError):
        model.fit(X, np.zeros(len(X)) if is_classifier(model) else Y_REG[:-1])
    np.testing.assert_array_equal(model.predict(X), before)


@pytest.mark.parametrize("cls, start, settings, lower", [
    (KvReLUDNNRegressor, {"epochs": 1}, {"learning_rate": 1e20, "epochs": 1}, "learning_rate (1e+20)"),
    (KvReLUDNNClassifier, {"epochs": 1}, {"learning_rate": 1e20, "epochs": 1}, "learning_rate (1e+20)"),
    (KvNeuralTreeClassifier, {"epochs": 1}, {"nn_learning_rate": 1e20, "epochs": 1, "n_estimators": 2},
     "nn_learning_rate (1e+20) or learning_rate (0.1)"),
    # Diverges between two of its trees: the next one would fit residuals that are no numbers.
    (KvGLMTreeBoostRegressor, {"n_estimators": 5}, {"learning_rate": 1e20, "n_estimators": 20},
     "learning_rate (1e+20)"),
])
def test_a_fit_that_diverges_is_refused_naming_the_setting_and_keeps_the_fitted_model(cls, start, settings, lower):
    model = fit(cls(name="m", **start))
    before = model.predict(X)
    model.set_params(**settings)
    with pytest.raises(NotFinitePredictions, match=r"^Model m predicts values that are not finite \(NaN or infinite\) "
                                                   r"for \d+ of its 240 training rows: its training diverged\. Lower "
                                                   r"its " + re.escape(lower) + r" and train it again\.$"):
        fit(model)
    np.testing.assert_array_equal(model.predict(X), before)
    assert model.get_params()[next(iter(settings))] == 1e20


@pytest.mark.parametrize(("cls", "fast"), [MODELS[7], MODELS[8]], ids=["neural_tree", "relu"])
def test_torch_threads_and_generator_are_left_as_found(cls, fast):
    threads = torch.get_num_threads()
    state = torch.random.get_rng_state()
    first = fit(cls(n_jobs=1, **fast)).predict(X)
    assert torch.get_num_threads() == threads
    assert torch.equal(torch.random.get_rng_state(), state)
    np.testing.assert_array_equal(fit(cls(n_jobs=1, **fast)).predict(X), first)


def test_lightgbm_stays_a_linear_tree_model():
    with pytest.raises(ValueError, match="linear_tree"):
        KvLGBMRegressor(linear_tree=False).fit(X, Y_REG)
    model = fit(KvLGBMRegressor(n_estimators=5, linear_lambda=0.5))
    assert model.estimator.get_params()["linear_tree"] and model.estimator.get_params()["linear_lambda"] == 0.5


@pytest.mark.parametrize(("cls", "fast"), [MODELS[0], MODELS[5], MODELS[6]], ids=["lgbm", "glm-boost", "neural_tree"])
def test_effects_stand_on_the_shares_kept_at_fitting(cls, fast):
    names = ["a", "b", "c", "d"]
    model = fit(cls(**fast))
    assert not hasattr(model, "purification_sample_")
    scaled = getattr(model, "_scaled", lambda rows: rows)

    def under(rows):
        """The main effect of column 0 with the features' shares counted over ``rows``."""
        return model._effects_extractor(["p", "q", "r", "s"], None).set_data(scaled(rows)).predict_effect(0, scaled(X))

    # Whatever rows interpretation is given, the effects stand on all the training rows.
    model.extract_model_info(X[:5], names)
    expected = under(X)
    np.testing.assert_allclose(model.predict_effect(0, X), expected, rtol=0, atol=1e-12 * np.ptp(expected))
    # A model stored before it kept shares: the rows it kept then.
    del model.fanova_marginals_, model.fanova_extractor_
    model.purification_sample_ = X[:100]
    model.extract_model_info(X, names)
    expected = under(X[:100])
    np.testing.assert_allclose(model.predict_effect(0, X), expected, rtol=0, atol=1e-12 * np.ptp(expected))
