"""The mixture-of-experts interpreter, checked against a direct computation on small real models."""

from __future__ import annotations

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from kavrin.exceptions import InvalidArgument
from kavrin.models import KvMoEClassifier, KvMoERegressor
from kavrin.testsuite.interpret.moe import InterpretMoeFANOVA
from kavrin.testsuite.utils.metrics import safe_mean_absolute_error
from kavrin.utils.constants import CATEGORICAL, NUMERICAL
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset
from tests.testsuite.interpret.moe_frames import moe_frame


@pytest.fixture(scope="module")
def data():
    return make_dataset(moe_frame(240), name="moe-data")


def fit(model, dataset):
    X, y, w = dataset.get_X_y_data(dataset="train")
    return model.fit(X, y, sample_weight=w)


@pytest.fixture(scope="module")
def model(data):
    return fit(KvMoERegressor(n_clusters=3, n_estimators=25, name="moe"), data)


@pytest.fixture
def host(data, model):
    return InterpretMoeFANOVA(data, model)


def copy_of(model, **attributes):
    copied = pickle.loads(pickle.dumps(model))
    for name, value in attributes.items():
        setattr(copied, name, value)
    return copied


def reference_average(model, dataset, features_idx, grid_size, sample_idx, lacking=()):
    """The gating-weighted average effect, one grid point after another, pairing by expert key
    and leaving out rows whose gating probabilities are all zero."""
    X = dataset.get_X_y_data(dataset="test")[0]
    sample = X[sample_idx].copy()
    grids = [np.linspace(X[:, c].min(), X[:, c].max(), grid_size) for c in features_idx]
    keys = list(model.estimators_)
    averaged = np.empty([len(grid) for grid in grids])
    for point in np.ndindex(averaged.shape):
        for axis, column in enumerate(features_idx):
            sample[:, column] = grids[axis][point[axis]]
        fidx = features_idx[0] if len(features_idx) == 1 else list(features_idx)
        effects = [0.0 if key in lacking else model.estimators_[key].predict_effect(fidx=fidx, X=sample[:1])[0]
                   for key in keys]
        gating = np.column_stack([model.pr_estimators_[key].predict_proba(
            sample[:, model.cluster_features_index_])[:, -1] for key in keys])
        gating = gating[gating.sum(axis=1) > 0]
        weights = (gating / gating.sum(axis=1, keepdims=True)).mean(axis=0)
        averaged[point] = np.average(effects, weights=weights) if len(gating) else np.nan
    return averaged


TEST_ROWS = 120


@pytest.mark.parametrize("cluster_features, features, features_idx", [
    (None, "x1", [1]),
    (None, ("x2", "x0"), [0, 2]),
    ([0, 1], ("x0", "x2"), [0, 2]),
    ([2, 1], ("x0", "x2"), [0, 2]),
    ([1], ("x0", "x2"), [0, 2]),
], ids=["main", "pair-both-gated", "first-gated", "second-gated", "none-gated"])
def test_average_matches_the_point_by_point_computation(data, cluster_features, features, features_idx):
    model = fit(KvMoERegressor(n_clusters=3, n_estimators=15, cluster_features=cluster_features), data)
    host = InterpretMoeFANOVA(data, model)
    result = host.run_effects_moe_average(features, grid_size=7, sample_size=50, random_state=3)
    np.random.seed(3)
    sample_idx = np.random.choice(TEST_ROWS, 50, replace=False)
    expected = reference_average(model, data, features_idx, 7, sample_idx)
    np.testing.assert_allclose(result.value["Effect"], expected, rtol=1e-9, atol=1e-12)
    assert result.key == "interpret_effects_moe_average"
    if len(features_idx) == 2:
        assert result.table.index.name == "x0" and result.table.columns.name == "x2"
        np.testing.assert_allclose(result.table.columns, result.value["Value"][1])
        assert result.options["title"]["text"] == "x0 & x2"
    else:
        assert list(result.table.columns) == ["Value", "Effect"]


def test_experts_and_gates_are_paired_by_key(data, model):
    reordered = copy_of(model, pr_estimators_=dict(reversed(list(model.pr_estimators_.items()))))
    expected = InterpretMoeFANOVA(data, model).run_effects_moe_average(("x0", "x1"), grid_size=5).value["Effect"]
    got = InterpretMoeFANOVA(data, reordered).run_effects_moe_average(("x0", "x1"), grid_size=5).value["Effect"]
    np.testing.assert_allclose(got, expected)
    renamed = copy_of(model, pr_estimators_={str(int(key) + 1): gate for key, gate in model.pr_estimators_.items()})
    with pytest.raises(ValueError, match="different experts"):
        InterpretMoeFANOVA(data, renamed).run_effects_moe_average("x0")


class MutedGate:
    """A gate that gives probability 0 where the first clustering column exceeds a threshold."""

    def __init__(self, gate, threshold):
        self.gate, self.threshold = gate, threshold

    def predict_proba(self, rows):
        probability = np.array(self.gate.predict_proba(rows), dtype=float)
        probability[np.asarray(rows)[:, 0] > self.threshold, -1] = 0.0
        return probability


def test_rows_without_gating_weight_are_left_out_with_a_warning(data, model):
    X = data.get_X_y_data(dataset="test")[0]
    threshold = np.quantile(X[:, 0], 0.8)
    muted = copy_of(model, pr_estimators_={key: MutedGate(gate, threshold) for key, gate in
                                           model.pr_estimators_.items()})
    host = InterpretMoeFANOVA(data, muted)
    with pytest.warns(RuntimeWarning, match="all zero for %d of the %d sampled rows at 6 of the 6 grid points"
                      % (np.sum(X[:, 0] > threshold), TEST_ROWS)):
        result = host.run_effects_moe_average("x1", grid_size=6)
    expected = reference_average(muted, data, [1], 6, np.arange(TEST_ROWS))
    np.testing.assert_allclose(result.value["Effect"], expected)
    assert np.all(np.isfinite(expected))
    # Grid values of the gated feature past the threshold leave no row: NaN there only.
    with pytest.warns(RuntimeWarning, match="At 2 grid points no row is left"):
        effect = host.run_effects_moe_average("x0", grid_size=6).value["Effect"]
    grid = np.linspace(X[:, 0].min(), X[:, 0].max(), 6)
    np.testing.assert_array_equal(np.isnan(effect), grid > threshold)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        InterpretMoeFANOVA(data, model).run_effects_moe_average("x1", grid_size=6)


def test_an_expert_without_the_effect_counts_with_zero(data, model, host, monkeypatch):
    interpreters = host._InterpretMoeFANOVA__interpreter
    lacking = [key for key, interpreter in interpreters.items() if "x1 & x2" in interpreter.get_interactions()][:1]
    assert lacking, "the experts are expected to hold the interaction of the regime x0 > 0"
    monkeypatch.setattr(interpreters[lacking[0]], "get_interactions", lambda: [])
    result = host.run_effects_moe_average(("x1", "x2"), grid_size=5)
    expected = reference_average(model, data, [1, 2], 5, np.arange(TEST_ROWS), lacking=lacking)
    np.testing.assert_allclose(result.value["Effect"], expected)
    with pytest.raises(ValueError, match="This effect does not exist."):
        host.run_effects_moe_average(("x0", "x0"))


def test_one_expert_alone_gives_its_own_effect(data):
    single = fit(KvMoERegressor(n_clusters=1, n_estimators=10), data)
    host = InterpretMoeFANOVA(data, single)
    averaged = host.run_effects_moe_average(("x2", "x1"), grid_size=6)
    own = host.run_effects(("x1", "x2"), grid_size=6).value["0"]
    np.testing.assert_allclose(averaged.value["Effect"], own["Effect"][:, ::-1])
    assert averaged.inputs == {"dataset": "test", "features": ("x2", "x1"), "grid_size": 6, "random_state": 0,
                               "sample_size": 5000}
    assert list(averaged.inputs) == ["dataset", "features", "grid_size", "random_state", "sample_size"]


def test_the_sample_and_the_global_generator(host, data):
    before = data.get_X_y_data(dataset="test")[0].copy()
    np.random.seed(11)
    state = np.random.get_state()[1].copy()
    host.run_effects_moe_average("x0", grid_size=4, sample_size=TEST_ROWS)
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    host.run_effects_moe_average("x0", grid_size=4, sample_size=TEST_ROWS - 1, random_state=5)
    after_call = np.random.random()
    np.random.seed(5)
    np.random.choice(TEST_ROWS, TEST_ROWS - 1, replace=False)
    assert np.random.random() == after_call
    np.testing.assert_array_equal(data.get_X_y_data(dataset="test")[0], before)
    single_name = host.run_effects_moe_average("x0", grid_size=4)
    one_tuple = host.run_effects_moe_average(("x0",), grid_size=4)
    np.testing.assert_array_equal(single_name.value["Effect"], one_tuple.value["Effect"])


def test_each_expert_rebuilds_its_own_output(host, model, data):
    X = data.get_X_y_data(dataset="test")[0]
    for expert in model.estimators_.values():
        effects = expert.kavrin_effects_
        total = expert.fanova_extractor_.intercept_ + sum(
            expert.predict_effect(fidx=record["fidx"][0] if len(record["fidx"]) == 1 else list(record["fidx"]), X=X)
            for group in ("main_effect", "interaction") for record in effects.get(group, {}).values())
        np.testing.assert_allclose(total, expert.estimator.predict(X, output_margin=True), atol=1e-5)


@pytest.mark.parametrize("method, settings, key, inputs", [
    ("run_fi", {}, "interpret_fi", {"dataset": "test"}),
    ("run_ei", {"dataset": "train"}, "interpret_ei", {"dataset": "train"}),
    ("run_local_fi", {"centered": 0}, "interpret_local_fi", {"centered": 0, "dataset": "test", "sample_index": 0}),
    ("run_local_ei", {"sample_index": -1}, "interpret_local_ei", {"dataset": "test", "sample_index": -1}),
])
def test_per_expert_views_pass_each_experts_answer_through(host, model, data, method, settings, key, inputs):
    result = getattr(host, method)(**settings)
    assert result.key == key and result.inputs == inputs and list(result.inputs) == list(inputs)
    assert list(result.value) == list(result.table) == list(result.options) == ["0", "1", "2"]
    own = getattr(model.estimators_["1"].interpret(data), method)(**inputs)
    assert result.value["1"].keys() == own.value.keys()
    for name in own.value:
        np.testing.assert_array_equal(result.value["1"][name], own.value[name])
    assert result.data == "moe-data" and result.model == "moe"


def test_per_expert_effects(host):
    single = host.run_effects("x1")
    assert list(single.options) == ["0", "1", "2", "all"]
    assert single.inputs == {"dataset": "test", "features": "x1", "grid_size": 100}
    overlay = single.options["all"]
    assert [series["name"] for series in overlay["series"]] == ["0", "1", "2"] and overlay["legend"]["show"]
    pair = host.run_effects(("x2", "x0"), "train", 9)
    assert list(pair.options) == ["0", "1", "2"] and pair.inputs["features"] == ("x2", "x0")
    assert pair.table["0"].index.name == "x0" and pair.value["2"]["Effect"].shape == (9, 9)


@pytest.mark.parametrize("call, error, message", [
    (lambda h: h.run_local_ei(sample_index=True), TypeError, "sample_index"),
    (lambda h: h.run_fi(dataset=None), TypeError, "dataset"),
    (lambda h: h.run_effects("x0", grid_size=True), TypeError, "grid_size"),
    (lambda h: h.run_effects_moe_average("x0", sample_size=None), TypeError, "sample_size"),
    (lambda h: h.run_cluster_analysis(metric=1), TypeError, "metric"),
    (lambda h: h.run_effects(["x0"]), InvalidArgument, "features must be a string, tuple, or None."),
    (lambda h: h.run_effects_moe_average(("x0", "x1", "x2")), InvalidArgument, "1 or 2 elements"),
    (lambda h: h.run_effects(None), TypeError, "got None"),
    (lambda h: h.run_effects_moe_average((("x0",), ("x1",))), ValueError, "not a feature name"),
    (lambda h: h.run_effects_moe_average("x0", sample_size=0), ValueError, "at least 1"),
])
def test_bad_arguments(host, call, error, message):
    with pytest.raises(error, match=message):
        call(host)


def test_a_model_without_experts(data, model):
    empty = copy_of(model, estimators_={}, pr_estimators_={})
    host = InterpretMoeFANOVA(data, empty)
    result = host.run_local_fi()
    assert result.value == result.table == result.options == {}
    assert list(host.run_effects("x0").options) == ["all"]
    with pytest.raises(ValueError, match="This effect does not exist."):
        host.run_effects_moe_average("x0")


def test_local_weights(host, model, data):
    result = host.run_local_moe_weights(dataset="train", sample_index=12)
    row = data.get_X_y_data(dataset="train")[0][12]
    assert result.key == "interpret_local_moe_weights" and result.table is None
    assert result.inputs == {"dataset": "train", "sample_index": 12}
    assert list(result.value) == ["name", "weight", "feature_name", "feature_value"]
    assert result.value["name"] == ["0", "1", "2"] and result.value["weight"].shape == (3,)
    np.testing.assert_allclose(result.value["weight"], model.get_pr_weight(row[None])[0][0])
    np.testing.assert_array_equal(result.value["feature_value"], row)
    assert result.options["title"]["text"] == "Weights for train Data with Index 12"
    assert host.run_local_moe_weights().options["title"]["text"] == "Weights for test Data with Index 0"


def weighted_data():
    frame = moe_frame(240, seed=1)
    frame.insert(3, "w", np.random.default_rng(2).uniform(0.5, 2.0, size=len(frame)))
    dataset = make_dataset(frame, name="weighted")
    dataset.set_sample_weight("w")
    return dataset


def test_cluster_analysis_with_weights_and_an_empty_cluster():
    dataset = weighted_data()
    model = fit(KvMoERegressor(n_clusters=3, n_estimators=10), dataset)
    far = copy_of(model, centroids_scaled_=np.vstack([model.centroids_scaled_[:2], [[50.0, 50.0, 50.0]]]))
    X, y, w = dataset.get_X_y_data(dataset="test")
    result = InterpretMoeFANOVA(dataset, far).run_cluster_analysis(metric="MAE")
    labels = np.argmin(((far.scaler_.transform(X)[:, None, :] - far.centroids_scaled_) ** 2).sum(-1), axis=1)
    prediction = far.predict(X)
    for cluster in (0, 1):
        rows = np.flatnonzero(labels == cluster)
        assert result.value[cluster]["score"] == pytest.approx(
            safe_mean_absolute_error(y.ravel()[rows], prediction[rows], sample_weight=w[rows]))
        assert result.value[cluster]["data_info"]["sample_idx1"] == rows.tolist()
    empty = result.value[2]
    assert np.isnan(empty["score"]) and empty["size"] == 0 and empty["data_info"]["sample_idx1"] == []
    assert empty["data_info"]["sample_idx2"] == list(range(len(X))) and empty["data_info"]["name1"] == "Cluster-2"
    np.testing.assert_array_equal(empty["center"], model.centroids_[2])
    assert sum(record["size"] for record in result.value.values()) == len(X)
    assert list(result.table.columns) == ["MAE", "Size"] and result.table["Size"].dtype == float
    chart = result.options["cluster_performance"]
    # Lower is better: the empty cluster (NaN) comes first, then the worst score.
    scores = result.table["MAE"]
    worst = str(int(scores.idxmax()))
    assert chart["series"][0]["x_value"][:2] == ["2", worst]
    assert result.inputs == {"dataset": "test", "metric": "MAE"}


def test_cluster_analysis_defaults_to_the_task_metric():
    dataset = make_dataset(classification_frame(200), name="clf")
    model = fit(KvMoEClassifier(n_clusters=2, n_estimators=10), dataset)
    result = InterpretMoeFANOVA(dataset, model).run_cluster_analysis()
    assert result.inputs == {"dataset": "test", "metric": None}
    assert list(result.table.columns) == ["AUC", "Size"]
    scores = result.table["AUC"].to_numpy()
    assert result.options["cluster_performance"]["series"][0]["x_value"] == [str(i) for i in np.argsort(scores)]


def test_chart_builders():
    bars = InterpretMoeFANOVA._visualize_main_effects([[0.1], [-0.2], [0.3]], ["a", "b", "c"], "Color", CATEGORICAL)
    assert bars["series"][0]["type"] == "bar" and bars["title"]["text"] == "Color"
    assert bars["xAxis"][0]["show"] is False and bars["yAxis"][0]["axisLine"] == {"show": False}
    line = InterpretMoeFANOVA._visualize_main_effects(np.array([0.1, -0.2]), np.array([1.0, 2.0]), "x", NUMERICAL)
    assert line["series"][0]["type"] == "line" and not line["legend"]["show"]
    with pytest.raises(ValueError, match="mixed"):
        InterpretMoeFANOVA._visualize_main_effects([0.1], [1.0], "x", "mixed")
    overlay = InterpretMoeFANOVA._visualize_main_effects_multi(
        scores={"0": np.zeros(3), "1": None, "2": np.ones(3)}, ticks={"0": np.arange(3.0), "2": np.arange(3.0)},
        labels={"0": np.repeat("0", 3), "2": np.repeat("2", 3)}, feature_name="x", feature_type=NUMERICAL)
    assert [series["name"] for series in overlay["series"]] == ["0", "2"] and overlay["legend"]["show"]
    heat = InterpretMoeFANOVA._visualize_interactions("T", ["A", "B"], np.zeros((2, 3)), [0, 1, 10, 20])
    assert heat["title"]["text"] == "T" and heat["series"][0]["type"] == "heatmap"
