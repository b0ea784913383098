"""The neural-tree extractor: flattening, raw interactions, gates, purification and the rebuild of fitted models."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import torch
from scipy.special import expit

from kavrin.models import KvNeuralTreeClassifier, KvNeuralTreeRegressor
from kavrin.testsuite.interpret.fanova.tree_linear.extractor import neural_tree
from kavrin.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import InterpretNeuralTree

STUMP = {1: {"is_leaf": False, "left_child_id": 2, "right_child_id": 3}, 2: {"is_leaf": True},
         3: {"is_leaf": True}}


def fake_model(split_features, thresholds, n_features, seed=0, bias=0.75, temperature=0.2):
    """A neural tree's fields, its tensors drawn at random."""
    rng = np.random.default_rng(seed)
    n_trees = len(split_features)
    net = SimpleNamespace(
        w=torch.tensor(rng.normal(size=(n_features, 2 * n_trees))), b=torch.tensor(rng.normal(size=2 * n_trees)),
        split_threshold=torch.tensor(np.asarray(thresholds, dtype=float)),
        output_layer=SimpleNamespace(weight=torch.tensor(rng.uniform(0.5, 1.5, size=(1, n_trees))),
                                     bias=torch.tensor([bias])))
    return SimpleNamespace(
        net_=net, split_feature_indice_list_=list(split_features), nn_temperature=temperature,
        estimator=SimpleNamespace(estimators_=[SimpleNamespace(tree_=STUMP) for _ in range(n_trees)]),
        min_=np.full(n_features, -2.0), max_=np.full(n_features, 2.0), unique_=[None] * n_features)


def network(model, X):
    """The neural tree's output straight from its parameters."""
    net = model.net_
    w, b = net.w.numpy(), net.b.numpy()
    out = np.full(len(X), float(net.output_layer.bias[0]))
    for tree, (feature, threshold) in enumerate(zip(model.split_feature_indice_list_, net.split_threshold.numpy())):
        right = expit((X[:, feature] - threshold) / model.nn_temperature)
        leaves = (1 - right) * (X @ w[:, 2 * tree] + b[2 * tree]) + right * (X @ w[:, 2 * tree + 1] + b[2 * tree + 1])
        out += float(net.output_layer.weight[0, tree]) * leaves
    return out


def extractor(model, n_features, purification=False, sample_size=2000):
    return InterpretNeuralTree(model, ["x%d" % index for index in range(n_features)], None,
                               purification=purification, sample_size=sample_size)


def test_leaf_records_and_bias():
    model = fake_model([3, 1], [0.5, -1.0], 4)
    effects = extractor(model, 4)
    rate = model.net_.output_layer.weight.numpy()[0]
    first, second, third, _ = effects.leaf_nodes_
    assert first["splits"] == {"f3": {"lower": -np.inf, "upper": 0.5}}
    assert second["splits"] == {"f3": {"lower": 0.5, "upper": np.inf}}
    np.testing.assert_allclose(third["coef"], model.net_.w.numpy()[:, 2] * rate[1])
    assert third["intercept"] == pytest.approx(model.net_.b.numpy()[2] * rate[1])
    assert effects.leaf_intercept_ == 0.75


@pytest.mark.parametrize("purification", [False, True])
def test_a_network_without_trees_is_its_bias(purification):
    effects = extractor(fake_model([], [], 3), 3, purification=purification)
    assert effects.leaf_nodes_ == [] and effects.intercept_ == 0.75
    np.testing.assert_array_equal(effects.predict_from_effects(np.zeros((4, 3))), np.full(4, 0.75))


def test_raw_interactions_and_their_shares():
    effects = extractor(fake_model([2, 0, 2], [0.0, 1.0, -1.0], 3), 3).effects_
    pairs = effects["interaction"]
    assert effects["main_effect"] == {}
    assert list(pairs) == ["x0 & x1", "x0 & x2", "x1 & x2"]
    assert [(kwargs["split_fidx"], kwargs["denominator_list"]) for kwargs in pairs["x0 & x2"]["func_kwargs_list"]] \
        == [(0, [2, 1, 2]), (2, [1, 2, 2])]
    group = pairs["x1 & x2"]["func_kwargs_list"][0]
    assert group["split_all"] is pairs["x0 & x2"]["func_kwargs_list"][1]["split_all"]
    assert len(group["coef_all"]) == 4 and list(group["split_all"].columns) == ["lower", "upper"]


def test_groups_follow_column_order():
    names = list(extractor(fake_model([10, 2], [0.0, 0.0], 12), 12).effects_["interaction"])
    assert names.index("x2 & x3") < names.index("x3 & x10") and names[0] == "x0 & x2"


def test_soft_gated_leaf():
    effects = extractor(fake_model([0], [0.0], 2), 2)
    X = np.random.default_rng(1).normal(size=(50, 3))
    kwargs = {"fidx": [0, 1], "split_fidx": 0, "split_all": pd.DataFrame({"lower": [-np.inf], "upper": [0.3]}),
              "coef_all": pd.DataFrame([[1.5, -2.0, 7.0]]), "intercept_all": pd.DataFrame([0.4]),
              "temperature": 0.5, "denominator_list": [2, 1, 2]}
    expected = (1 - expit((X[:, 0] - 0.3) / 0.5)) * (1.5 * X[:, 0] / 2 - 2.0 * X[:, 1] + 0.4 / 2)
    np.testing.assert_allclose(effects._pred_func_neural_tree(inputs=X, **kwargs), expected)
    X[:, 2] += 5
    np.testing.assert_allclose(effects._pred_func_neural_tree(X, **kwargs), expected)


@pytest.mark.parametrize("purification", [False, True])
def test_effects_rebuild_the_network(purification):
    model = fake_model([2, 0, 2, 4], [0.0, 1.0, -1.0, 0.5], 5)
    effects = extractor(model, 5, purification=purification)
    X = np.random.default_rng(2).uniform(-2, 2, size=(300, 5))
    output = network(model, X)
    np.testing.assert_allclose(effects._predict_raw_effects(X), output, atol=1e-9 * np.ptp(output))
    parts = effects.intercept_ + sum(effects._predict_effect(entry["fidx"], X)
                                     for group in effects.effects_.values() for entry in group.values())
    np.testing.assert_allclose(parts, output, atol=1e-9 * np.ptp(output))
    np.testing.assert_array_equal(effects._predict_effect(np.int64(2), X), effects._predict_effect([2], X))
    assert not np.any(effects._predict_effect((2, 0), X))


def test_purification_terms():
    model = fake_model([1, 1, 0], [0.0, 0.5, 0.0], 3)
    model.min_, model.max_ = np.array([0.0, -1.0, 2.0]), np.array([21.0, 1.0, 2.0])
    effects = extractor(model, 3, purification=True, sample_size=1000)
    main = effects.effects_["main_effect"]
    assert list(main) == ["x0", "x1", "x2"]
    np.testing.assert_array_equal(main["x0"]["func_kwargs_list"][0]["knot_vector"],
                                  np.r_[[0.0, 0.0], np.arange(1.0, 21.0), [21.0, 21.0]])
    assert len(main["x1"]["func_kwargs_list"]) == 2
    np.random.seed(0)
    sample = effects._synthetic_sample()
    for entry in main.values():
        for term in entry["func_kwargs_list"]:
            assert abs(np.mean(effects._predict_func_1d_gam(sample, **term))) < 1e-9
    # A feature that never varies adds nothing.
    assert not np.any(effects._predict_effect(2, sample))


def test_gates_are_computed_once_per_group(monkeypatch):
    effects = extractor(fake_model([2, 0, 2, 4], [0.0, 1.0, -1.0, 0.5], 6), 6, purification=True)
    calls = []
    monkeypatch.setattr(neural_tree, "expit", lambda values: calls.append(1) or expit(values))
    X = np.random.default_rng(3).normal(size=(100, 6))
    effects._predict_raw_effects(X)
    for entry in effects.effects_["interaction"].values():
        effects.predict_effect(entry["fidx"], X)
    # Two factors per group (its lower and upper sides) for the three split features.
    assert len(calls) == 2 * 3


@pytest.mark.parametrize("cls", [KvNeuralTreeRegressor, KvNeuralTreeClassifier])
def test_fitted_neural_trees_rebuild_their_output(cls):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(400, 4)) * [1.0, 5.0, 0.1, 1.0] + [0.0, 10.0, 0.0, 0.0]
    target = np.abs(X[:, 0]) + X[:, 1] * X[:, 2] + X[:, 3]
    classification = cls is KvNeuralTreeClassifier
    model = cls(n_estimators=6, epochs=5).fit(X, (target > np.median(target)).astype(int) if classification else target)
    with torch.no_grad():
        # An output bias of its own, which no tree carries: the intercept must.
        model.net_.output_layer.bias.fill_(0.5)
    output = model.decision_function(X) if classification else model.predict(X)
    model.extract_model_info(X, ["a", "b", "c", "d"])
    raw = InterpretNeuralTree(model, ["a", "b", "c", "d"], None, purification=False)
    for effects in (raw, model.fanova_extractor_):
        rebuilt = effects.predict_from_effects(model._scaled(X))
        assert np.max(np.abs(rebuilt - output)) <= 1e-5 * np.ptp(output)
    host_sum = sum(model.predict_effect(record["fidx"], X) for group in model.kavrin_effects_.values()
                   for record in group.values())
    np.testing.assert_allclose(model.fanova_extractor_.intercept_ + host_sum, rebuilt, atol=1e-9 * np.ptp(output))
    # The effects depend on the fit and the features' names and types only: kept until either changes.
    kept = model.fanova_extractor_
    model.extract_model_info(X[:10], ["a", "b", "c", "d"])
    assert model.fanova_extractor_ is kept
    model.extract_model_info(X, ["a", "b", "c", "e"])
    assert model.fanova_extractor_ is not kept
