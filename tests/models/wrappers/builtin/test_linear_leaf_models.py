"""The built-in LightGBM linear-tree, GLM-tree, neural-tree and ReLU models as scikit-learn estimators."""

from __future__ import annotations

import pickle
import random
import re
import threading
from pathlib import Path

import numpy as np
import pytest
import torch
from scipy.special import logit
from sklearn.base import clone, is_classifier
from tests.diverged_networks import stub_network_output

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


NOT_FINITE = "values that are not finite (NaN or infinite)"
OVERFLOWING = "values so far from the target that their squared error is not finite (it overflows)"
NETWORKS = [
    (KvReLUDNNRegressor, {"epochs": 1}, {"learning_rate": 1e20, "epochs": 1}, "learning_rate (1e+20)"),
    (KvReLUDNNClassifier, {"epochs": 1}, {"learning_rate": 1e20, "epochs": 1}, "learning_rate (1e+20)"),
    (KvNeuralTreeClassifier, {"epochs": 1}, {"nn_learning_rate": 1e20, "epochs": 1, "n_estimators": 2},
     "nn_learning_rate (1e+20) or learning_rate (0.1)"),
    (KvNeuralTreeRegressor, {"epochs": 1}, {"nn_learning_rate": 1e20, "epochs": 1, "n_estimators": 2},
     "nn_learning_rate (1e+20) or learning_rate (0.1)"),
]


# A network's diverged output as one CPU or another rounds the overflow, stubbed so that no case
# rests on the machine: infinite, no number, or, for a regressor, finite but so large that its
# squared error overflows.
@pytest.mark.parametrize("cls, start, settings, lower, output", [
    pytest.param(*network, output, id="%s-%s" % (network[0].__name__, output)) for network in NETWORKS
    for output in (np.inf, np.nan) + (() if is_classifier(network[0]()) else (1e200,))
] + [
    # Diverges between two of its trees: the next one would fit residuals that are no numbers.
    pytest.param(KvGLMTreeBoostRegressor, {"n_estimators": 5}, {"learning_rate": 1e20, "n_estimators": 20},
                 "learning_rate (1e+20)", None, id="KvGLMTreeBoostRegressor-between-trees"),
])
def test_a_fit_that_diverges_is_refused_naming_the_setting_and_keeps_the_fitted_model(cls, start, settings, lower,
                                                                                     output, monkeypatch):
    model = fit(cls(name="m", **start))
    before = model.predict(X)
    model.set_params(**settings)
    what = OVERFLOWING if output is not None and np.isfinite(output) else NOT_FINITE
    with monkeypatch.context() as patch:
        if output is not None:
            stub_network_output(patch, output)
        with pytest.raises(NotFinitePredictions, match=r"^Model m predicts " + re.escape(what) + r" for \d+ of its "
                                                       r"240 training rows: its training diverged\. Lower its "
                                                       + re.escape(lower) + r" and train it again\.$"):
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


NETWORK_MODELS = MODELS[6:]


@pytest.mark.parametrize(("cls", "fast"), NETWORK_MODELS, ids=[cls.__name__ for cls, _ in NETWORK_MODELS])
def test_an_unseeded_network_trains_unseeded_and_leaves_the_global_generators_alone(cls, fast):
    # scikit-learn's random_state=None: every fit draws anew, from no generator of the user's.
    np.random.seed(5)
    random.seed(5)
    found = (np.random.get_state()[1].copy(), random.getstate(), torch.random.get_rng_state())
    first, second = (fit(cls(random_state=None, batch_size=16, **fast)) for _ in range(2))
    assert np.isfinite(first.predict_proba(X) if is_classifier(first) else first.predict(X)).all()
    assert any(not torch.equal(weights, other) for weights, other in
               zip(first.net_.state_dict().values(), second.net_.state_dict().values()))
    assert np.array_equal(np.random.get_state()[1], found[0]) and random.getstate() == found[1]
    assert torch.equal(torch.random.get_rng_state(), found[2])


@pytest.mark.parametrize("cls", [KvReLUDNNRegressor, KvReLUDNNClassifier])
def test_a_network_draws_its_starting_weights_whatever_another_thread_draws(cls, monkeypatch):
    # Another fit, in another thread, seeds PyTorch's global generator between two of this
    # fit's draws (after each layer's biases), as fits of a search in threads do.
    settings = {"hidden_layer_sizes": (8, 8), "epochs": 1, "random_state": 3}
    alone = fit(cls(**settings))
    uniform = torch.nn.init.uniform_

    def with_another_fit(*args, **kwargs):
        other = threading.Thread(target=torch.manual_seed, args=(11,))
        other.start()
        other.join()
        return uniform(*args, **kwargs)

    with torch.random.fork_rng(devices=[]), monkeypatch.context() as patch:
        patch.setattr(torch.nn.init, "uniform_", with_another_fit)
        disturbed = fit(cls(**settings))
    for (name, weights), kept in zip(alone.net_.state_dict().items(), disturbed.net_.state_dict().values()):
        assert torch.equal(kept, weights), name
    np.testing.assert_array_equal(disturbed.predict(X), alone.predict(X))


def test_thread_counts_set_at_once_in_two_threads_leave_each_its_own_and_the_process_as_found():
    from kavrin.models.wrappers.builtin.torch_nets import torch_threads

    found = torch.get_num_threads()
    torch.set_num_threads(3)
    seen = {}
    first_in, second_in, first_out = threading.Event(), threading.Event(), threading.Event()

    def first():
        with torch_threads(1):
            first_in.set()
            second_in.wait(60)
            seen["first"] = torch.get_num_threads()
        first_out.set()

    def second():
        first_in.wait(60)
        with torch_threads(2):
            second_in.set()
            first_out.wait(60)
            seen["second"] = torch.get_num_threads()

    def later():
        seen["later"] = torch.get_num_threads()

    try:
        for group in ([first, second], [later]):
            threads = [threading.Thread(target=target) for target in group]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        # Each block works on its own count; a thread started afterwards, and this one, on the
        # count the process had.
        assert seen == {"first": 1, "second": 2, "later": 3}
        assert torch.get_num_threads() == 3
    finally:
        torch.set_num_threads(found)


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


# LightGBM linear-tree regressors fitted (on complete rows, and on rows missing x1) and
# interpreted by the version before missing values had a cell of their own, then pickled
# as the registry stores models: {kind: {"model", "X"}}.
STORED = Path(__file__).resolve().parent / "stored" / "lgbm_linear_trees.pkl"
MISSING_KEYS = {"missing_share", "missing", "missing_share1", "missing_share2", "missing1", "missing1_coef2",
                "missing2", "missing2_coef1", "missing12"}


@pytest.mark.parametrize(("kind", "shares"), [("complete", "kept"), ("missing", "kept"), ("complete", "counted"),
                                             ("missing", "rows")])
def test_a_lightgbm_model_stored_before_keeps_its_effects(kind, shares):
    with open(STORED, "rb") as handle:
        stored = pickle.load(handle)[kind]
    model, rows = stored["model"], stored["X"]
    before = model.kavrin_effects_
    scale = np.ptp(model.predict(rows))
    gappy = rows.copy()
    gappy[:20, 1] = np.nan
    # As loaded: the stored effects, evaluated as they were (no missing cell).
    assert np.isnan(model.predict_effect(1, gappy[:20])).all()
    if shares == "counted":
        # Complete rows counted anew, missing cells and all: the same shares as before.
        del model.fanova_marginals_
    if shares == "rows":
        # Stored earlier still, with the training rows it kept: their shares as counted then.
        del model.fanova_marginals_
        model.purification_sample_ = rows
    # Interpreted again, on the shares it kept: the same effects, and a missing value is read
    # where the trees route it, at a missing cell of share 0.
    model.extract_model_info(rows, ["x0", "x1", "x2"])
    found = model.kavrin_effects_
    for group, records in before.items():
        assert list(found[group]) == list(records)
        for name, record in records.items():
            assert set(found[group][name]) == set(record) | (MISSING_KEYS & set(found[group][name]))
            for key, value in record.items():
                np.testing.assert_allclose(found[group][name][key], value, rtol=0, atol=1e-12 * scale,
                                           err_msg=name + " " + key)
    assert all(record["missing_share"] == 0.0 for record in found["main_effect"].values())
    rebuilt = model.fanova_extractor_.predict_from_effects(gappy)
    np.testing.assert_allclose(rebuilt, model.predict(gappy), rtol=0, atol=1e-9 * scale)
