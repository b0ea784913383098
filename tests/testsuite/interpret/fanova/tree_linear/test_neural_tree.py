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
from kavrin.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import (
    InterpretNeuralTree,
    observed_marginals,
)

STUMP = {1: {"is_leaf": False, "left_child_id": 2, "right_child_id": 3}, 2: {"is_leaf": True},
         3: {"is_leaf": True}}


def fake_model(split_features, thresholds, n_features, seed=0, bias=0.75, temperature=0.2):
    """A neural tree's fields, its tensors drawn at random, trained on uniform rows in [-2, 2]."""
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
        fanova_marginals_=observed_marginals(rng.uniform(-2.0, 2.0, size=(500, n_features))))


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
@pytest.mark.parametrize(("splits", "thresholds", "n_features"), [([2, 0, 2, 4], [0.0, 1.0, -1.0, 0.5], 5),
                                                                  ([0, 0], [0.0, 1.0], 1)],
                         ids=["five-features", "one-feature"])
def test_effects_rebuild_the_network(purification, splits, thresholds, n_features):
    model = fake_model(splits, thresholds, n_features)
    effects = extractor(model, n_features, purification=purification)
    X = np.random.default_rng(2).uniform(-2, 2, size=(300, n_features))
    output = network(model, X)
    np.testing.assert_allclose(effects._predict_raw_effects(X), output, atol=1e-9 * np.ptp(output))
    parts = effects.intercept_ + sum(effects._predict_effect(entry["fidx"], X)
                                     for group in effects.effects_.values() for entry in group.values())
    np.testing.assert_allclose(parts, output, atol=1e-9 * np.ptp(output))
    column = splits[0]
    np.testing.assert_array_equal(effects._predict_effect(np.int64(column), X), effects._predict_effect([column], X))
    if n_features == 1:
        # The whole network but its bias (centred when purified) is the feature's main effect.
        main = effects._predict_effect(0, X)
        np.testing.assert_allclose(main - main.mean(), output - output.mean(), atol=1e-9 * np.ptp(output))
    else:
        assert not np.any(effects._predict_effect((2, 0), X))


def test_purification_draws_from_the_observed_values():
    model = fake_model([1, 1, 0], [0.0, 0.5, 0.0], 3)
    rng = np.random.default_rng(5)
    rows = np.column_stack([rng.standard_t(2, size=3000), rng.choice([-1.0, 0.0, 2.0], size=3000, p=[0.2, 0.5, 0.3]),
                            np.full(3000, 2.0)])
    model.fanova_marginals_ = observed_marginals(rows)
    effects = extractor(model, 3, purification=True, sample_size=1000)
    main = effects.effects_["main_effect"]
    assert list(main) == ["x0", "x1", "x2"]
    assert len(main["x1"]["func_kwargs_list"]) == 2
    # Knots: the extremes, each twice, around distinct interior knots at quantiles of the values.
    knots = main["x0"]["func_kwargs_list"][0]["knot_vector"]
    assert knots[:2].tolist() == [rows[:, 0].min()] * 2 and knots[-2:].tolist() == [rows[:, 0].max()] * 2
    interior = knots[2:-2]
    assert len(interior) == 20 and np.all(np.diff(interior) > 0)
    levels = np.arange(1, 21) / 21
    assert np.all(interior >= np.quantile(rows[:, 0], levels - 1e-3)) and np.all(
        interior <= np.quantile(rows[:, 0], levels + 1e-3))
    assert main["x1"]["func_kwargs_list"][0]["knot_vector"].tolist() == [-1.0, -1.0, 0.0, 2.0, 2.0]
    # Every column drawn on its own from its values, in their shares.
    np.random.seed(0)
    sample = effects._synthetic_sample()
    values, counts = np.unique(sample[:, 1], return_counts=True)
    assert values.tolist() == [-1.0, 0.0, 2.0] and np.allclose(counts / 1000, [0.2, 0.5, 0.3], atol=0.01)
    assert abs(np.corrcoef(sample[:, 0], sample[:, 1])[0, 1]) < 0.1
    for entry in main.values():
        for term in entry["func_kwargs_list"]:
            assert abs(np.mean(effects._predict_func_1d_gam(sample, **term))) < 1e-9
    # A feature that never varies adds nothing.
    assert not np.any(effects._predict_effect(2, sample))
    assert effects.explained_share_ == pytest.approx(1.0, abs=1e-12)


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


def test_a_heavy_tailed_feature_leaves_the_other_main_effects_at_their_partial_dependence():
    """One Student-t(2) feature among six: its values reach far out on one side, yet every main
    effect follows the network's partial dependence over the training rows (which, for a sum
    of pairwise terms, is the one under the product of the marginals)."""
    rng = np.random.default_rng(2)
    X = rng.normal(size=(800, 6))
    X[:, 5] = rng.standard_t(2, size=800)
    target = (2 * X[:, 0] + 2 * np.sin(2 * X[:, 1]) + X[:, 2] ** 2 + X[:, 3] * X[:, 4] + np.tanh(X[:, 5])
              + 2 * (X[:, 5] > 0) * X[:, 1] + X[:, 0] * np.clip(X[:, 5], -2, 2) + 0.1 * rng.normal(size=800))
    model = KvNeuralTreeRegressor(n_estimators=6, epochs=2).fit(X, target)
    model.extract_model_info(X, ["x%d" % index for index in range(6)])
    ranges, gaps = [], []
    for column in range(6):
        grid = np.quantile(X[:, column], np.linspace(0.05, 0.95, 15))
        probe = np.repeat(X[None], len(grid), axis=0)
        probe[:, :, column] = grid[:, None]
        dependence = model.predict(probe.reshape(-1, 6)).reshape(len(grid), -1).mean(axis=1)
        points = np.zeros((len(grid), 6))
        points[:, column] = grid
        ranges.append(np.ptp(dependence))
        gaps.append(np.ptp(model.predict_effect(column, points) - dependence))
    assert max(gaps) <= 0.05 * max(ranges)
    assert model.explained_share_ == pytest.approx(1.0, abs=1e-9)


def test_the_explained_share_counts_what_the_effects_leave_out():
    class Dropping(InterpretNeuralTree):
        def _leaf_rearrangement(self):
            super()._leaf_rearrangement()
            del self.effects_["interaction"]["x0 & x1"]

    model = fake_model([0, 2], [0.0, 0.5], 3)
    assert extractor(model, 3, purification=True).explained_share_ == pytest.approx(1.0, abs=1e-12)
    dropping = Dropping(model, ["x0", "x1", "x2"], None, sample_size=2000)
    assert dropping.explained_share_ < 0.99 and dropping.explained_share_rows_ == 2000
    assert extractor(model, 3, purification=False).explained_share_rows_ is None
