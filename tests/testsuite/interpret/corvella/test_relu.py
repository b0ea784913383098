"""ReLU networks: activation-pattern grouping, local linear models, the profile and the summary."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from kavrin import _native
from kavrin.models import KvReLUDNNClassifier, KvReLUDNNRegressor
from kavrin.testsuite.interpret.corvella.base import InterpretReLUDNN
from kavrin.testsuite.interpret.corvella.llm_profile import LLMProfile
from kavrin.testsuite.interpret.corvella.llm_summary import LLMSummary


def reference_groups(layers):
    """Groups of equal activation patterns, numbered by first appearance (NumPy)."""
    bits = np.hstack([layer > 0 for layer in layers]) if layers[0].shape[0] else np.zeros((0, 1), dtype=bool)
    _, first, inverse = np.unique(np.packbits(bits, axis=1), axis=0, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return rank[inverse.reshape(-1)], np.sort(first)


@pytest.mark.parametrize(("rows", "units", "threads"), [
    (500, (3, 4), 1), (20000, (40, 40, 40), 4), (1, (70,), 2), (700, (3, 70), 2), (0, (5,), 1), (3000, (1,), 3)])
def test_grouping_matches_the_reference(rows, units, threads):
    rng = np.random.default_rng(rows)
    layers = []
    for size in units:
        # Mostly active units, so that patterns repeat; exact zeros count as inactive.
        values = (rng.normal(size=(rows, size)) + 1.5).astype(np.float32)
        values[rng.random(values.shape) < 0.05] = 0.0
        values[rng.random(values.shape) < 0.01] = np.nan
        layers.append(values)
    found = _native.relu_group_patterns(layers, threads)
    group, first = reference_groups(layers)
    np.testing.assert_array_equal(found["group"], group)
    np.testing.assert_array_equal(found["first_row"], first)
    np.testing.assert_array_equal(found["count"], np.bincount(group, minlength=first.size))


def test_grouping_refuses_ragged_layers():
    with pytest.raises(ValueError, match="one row per sample"):
        _native.relu_group_patterns([np.ones((3, 2), np.float32), np.ones((4, 2), np.float32)], 1)


class StandInData:
    def __init__(self, X, y, task_type="Regression", weight=None, feature_names=None):
        self.X, self.y, self.weight, self.task_type = X, y, weight, task_type
        self.feature_names = feature_names or ["x%d" % index for index in range(X.shape[1])]
        self.name = "data"

    def get_X_y_data(self, dataset="test"):
        return self.X, self.y, self.weight


@pytest.mark.parametrize("cls", [KvReLUDNNRegressor, KvReLUDNNClassifier])
def test_local_linear_models_reproduce_the_network(cls):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(2000, 4)) * [1.0, 30.0, 0.01, 1.0] + [0.0, 500.0, 0.0, 0.0]
    target = np.abs(X[:, 0]) + (X[:, 1] - 500) * X[:, 2] + X[:, 3]
    classification = cls is KvReLUDNNClassifier
    y = (target > np.median(target)).astype(int) if classification else target
    model = cls(hidden_layer_sizes=(16, 16, 16), epochs=5).fit(X, y)
    host = model.interpret(StandInData(X, y[:, None], "Classification" if classification else "Regression"))
    n_llms, bias_weight, rows_by_model, counts, means, spreads = host.get_llm_statistics(X, y[:, None])
    output = model.decision_function(X) if classification else model.predict(X)
    rebuilt = np.empty(len(X))
    for index, rows in enumerate(rows_by_model):
        rebuilt[rows] = bias_weight[index, 0] + X[rows] @ bias_weight[index, 1:]
        assert means[index] == pytest.approx(np.mean(y[rows])) and spreads[index] == pytest.approx(np.std(y[rows]))
    assert np.max(np.abs(rebuilt - output)) <= 1e-5 * np.ptp(output)
    assert n_llms == len(rows_by_model) == counts.size and np.all(np.diff(counts) <= 0)
    np.testing.assert_array_equal(np.sort(np.concatenate(rows_by_model)), np.arange(len(X)))
    names, scores, coefs, prediction = host.calculate_local_linear_fi(X[7])
    index = next(position for position, rows in enumerate(rows_by_model) if 7 in rows)
    np.testing.assert_allclose(coefs, bias_weight[index, 1:])
    np.testing.assert_allclose(scores, coefs * X[7])
    expected = model.predict_proba(X[7:8])[:, 1] if classification else model.predict(X[7:8])
    np.testing.assert_allclose(prediction, expected)
    names, shares = host.calculate_fi(X)
    assert list(names) == ["x0", "x1", "x2", "x3"] and shares.sum() == pytest.approx(1.0)


class ProfileHost(LLMProfile, LLMSummary):
    """A host with fixed local linear models over four rows."""

    def __init__(self, X, n_llms=3, importance=0.25):
        self.dataset = StandInData(X, np.arange(len(X), dtype=float)[:, None], weight=np.full(len(X), 2.0),
                                   feature_names=["a", "b"])
        self.model = SimpleNamespace(name="net")
        self.n_llms, self.importance = n_llms, importance
        self.summarized = None

    def get_llm_statistics(self, X, y):
        rows = [np.array([0, 1]), np.array([2]), np.array([3, 4])]
        weights = np.array([[0.0, 2.0, 1.0], [1.0, 3.0, 0.0], [0.5, -1.0, 4.0]])
        return self.n_llms, weights, rows, None, None, None

    def calculate_fi(self, X):
        return ["a", "b"], np.array([self.importance, 1 - self.importance])

    def summarize(self, X, y, sample_weight):
        self.summarized = pd.DataFrame({"count": [len(X)]})
        assert sample_weight is self.dataset.weight
        return self.summarized


def test_profile_charts_the_models_that_spread_the_feature():
    X = np.array([[0.0, 1.0], [1.0, 1.0], [5.0, 1.0], [-2.0, 1.0], [3.0, 1.0]])
    host = ProfileHost(X)
    result = host.run_llm_profile("a")
    assert result.key == "llm_profile" and result.inputs == {"dataset": "test", "feature": "a", "nllms": 30}
    assert list(result.value) == ["feature", "sample_idx_by_llms", "feature_names", "feature_importance"]
    assert len(result.value["sample_idx_by_llms"]) == 3
    options = result.options
    assert options["title"]["text"] == "LLM Feature Importance of a: 25.0%"
    # Model 1 has one row (no spread): the series are models 0 and 2.
    assert [series["name"] for series in options["series"] if series["type"] == "line"][:2] == ["0", "2"]
    assert options["xAxis"][0]["min"] == -2.0 and options["xAxis"][0]["max"] == 3.0
    assert host.run_llm_profile("b").options is None


@pytest.mark.parametrize("call", [lambda host: host.run_llm_profile(None),
                                  lambda host: host.run_llm_profile("a", nllms=True),
                                  lambda host: host.run_llm_summary(dataset=None)])
def test_typed_arguments_are_refused_before_anything_runs(call):
    host = ProfileHost(np.zeros((5, 2)))
    host.get_llm_statistics = None
    with pytest.raises(TypeError, match="incorrect type"):
        call(host)


def test_model_count_of_another_type_is_refused():
    with pytest.raises(TypeError, match="Expected int, got float"):
        ProfileHost(np.zeros((5, 2)), n_llms=3.0).run_llm_profile("a")


def test_summary_files_the_hosts_table():
    host = ProfileHost(np.zeros((5, 2)))
    result = host.run_llm_summary()
    assert result.key == "llm_summary" and result.inputs == {"dataset": "test"}
    assert result.table is host.summarized and result.options is None and result.value is None


def test_summary_of_a_network():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(600, 3))
    y = (X[:, 0] * X[:, 1] > 0).astype(int)
    model = KvReLUDNNClassifier(hidden_layer_sizes=(4,), epochs=3).fit(X, y)
    host = model.interpret(StandInData(X, y[:, None], "Classification"))
    table = host.summarize(X, y[:, None], None)
    assert list(table.columns) == ["count", "response mean", "response standard deviation", "local MSE/AUC",
                                   "global MSE/AUC"]
    assert len(table) == min(30, host.get_llm_statistics(X, y)[0])
    assert table["count"].is_monotonic_decreasing
    assert ((table["global MSE/AUC"] >= 0) & (table["global MSE/AUC"] <= 1)).all()
