"""The mixture-of-experts models: gating, experts, scikit-learn conventions and failures."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from kavrin.models import KvMoEClassifier, KvMoERegressor, KvXGBClassifier, KvXGBRegressor
from kavrin.utils import parallel

RNG = np.random.default_rng(7)
X = RNG.normal(size=(300, 3))
Y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + 0.1 * RNG.normal(size=300)
LABELS = (Y > 0).astype(int)


@pytest.fixture(scope="module")
def regressor():
    return KvMoERegressor(n_clusters=3, n_estimators=20, name="moe").fit(X, Y)


@pytest.fixture(scope="module")
def classifier():
    return KvMoEClassifier(n_clusters=2, n_estimators=20).fit(X, LABELS)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_prediction_is_the_gating_weighted_sum_of_the_experts(request, kind):
    model = request.getfixturevalue(kind)
    weights, names = model.get_pr_weight(X=X)
    assert names == list(model.estimators_) == list(model.pr_estimators_) == [str(k) for k in range(model.n_clusters)]
    np.testing.assert_allclose(weights.sum(axis=1), 1.0)
    if kind == "regressor":
        experts = np.column_stack([model.estimators_[key].predict(X) for key in names])
        np.testing.assert_allclose(model.predict(X), np.sum(weights * experts, axis=1), rtol=1e-6)
        assert model.score(X, Y) > 0.8
    else:
        experts = np.column_stack([model.estimators_[key].predict_proba(X)[:, 1] for key in names])
        np.testing.assert_allclose(model.predict_proba(X)[:, 1], np.sum(weights * experts, axis=1), rtol=1e-6)
        assert list(model.classes_) == [0, 1] and model.score(X, LABELS) > 0.8
    # The gates' last probability column, normalised over the experts, is the weight.
    gates = np.column_stack([model.pr_estimators_[key].predict_proba(X[:, model.cluster_features_index_])[:, -1]
                             for key in names])
    np.testing.assert_allclose(weights, gates / gates.sum(axis=1, keepdims=True))
    assert isinstance(model.estimators_["0"], KvXGBRegressor if kind == "regressor" else KvXGBClassifier)


def test_clusters_and_centroids(regressor):
    assert regressor.cluster_features_index_ == [0, 1, 2]
    np.testing.assert_allclose(regressor.scaler_.transform(regressor.centroids_), regressor.centroids_scaled_)
    assert regressor.centroids_.shape == (3, 3)


def test_conventions(regressor):
    params = regressor.get_params()
    assert params["n_clusters"] == 3 and params["max_depth"] == 2 and params["name"] == "moe"
    copy = clone(regressor)
    assert copy.get_params() == params and not hasattr(copy, "estimators_")
    loaded = pickle.loads(pickle.dumps(regressor))
    np.testing.assert_array_equal(loaded.predict(X), regressor.predict(X))
    assert KvMoERegressor().set_params(n_clusters=5).n_clusters == 5


def test_thread_counts_of_the_fits(monkeypatch):
    seen = []
    monkeypatch.setattr(parallel, "DEFAULT_N_JOBS", 1)
    original = parallel.resolve_n_jobs

    def recording(n_jobs=None):
        seen.append(n_jobs)
        return original(n_jobs)

    monkeypatch.setattr("kavrin.models.wrappers.builtin.moe.resolve_n_jobs", recording)
    default = KvMoERegressor(n_clusters=2, n_estimators=5).fit(X, Y)
    two = KvMoERegressor(n_clusters=2, n_estimators=5, n_jobs=2).fit(X, Y)
    assert seen == [None, 2]
    assert default.estimators_["0"].get_params()["n_jobs"] == 1
    assert two.estimators_["1"].get_params()["n_jobs"] == min(2, parallel._usable_cores())


def test_one_cluster_and_named_clustering_features():
    single = KvMoERegressor(n_clusters=1, n_estimators=10).fit(X, Y)
    np.testing.assert_allclose(single.get_pr_weight(X)[0], 1.0)
    np.testing.assert_allclose(single.predict(X), single.estimators_["0"].predict(X), rtol=1e-6)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    by_frame = KvMoERegressor(n_clusters=2, cluster_features=["c", "a"], n_estimators=5).fit(frame, Y)
    by_names = KvMoERegressor(n_clusters=2, cluster_features=["c", "a"], feature_names=["a", "b", "c"],
                              n_estimators=5).fit(X, Y)
    assert by_frame.cluster_features_index_ == by_names.cluster_features_index_ == [2, 0]
    np.testing.assert_allclose(by_frame.predict(frame), by_names.predict(X))
    constrained = KvMoERegressor(n_clusters=2, n_estimators=10, monotone_constraints=(1, 0, 0)).fit(X, X[:, 0] ** 3)
    grid = np.zeros((50, 3))
    grid[:, 0] = np.linspace(-3, 3, 50)
    assert all(np.all(np.diff(expert.predict(grid)) >= 0) for expert in constrained.estimators_.values())


def _dataset(target):
    from kavrin.data.dataset import LocalDataSet

    dataset = LocalDataSet(name="moe")
    dataset.load_dataframe(pd.DataFrame(X, columns=["a", "b", "c"]).assign(y=target))
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_clustering_features_named_through_the_model_zoo(kind):
    from kavrin.models.zoo import LocalModelZoo

    dataset = _dataset(Y if kind == "regressor" else LABELS)
    model_class = KvMoERegressor if kind == "regressor" else KvMoEClassifier
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model_class(n_clusters=2, cluster_features=["c", "a"], n_estimators=5, name="named"))
    zoo.add_model(model_class(n_clusters=2, cluster_features=["d"], n_estimators=5, name="unknown"))
    zoo.train("named")
    rows, labels, _ = dataset.get_X_y_data("train")
    # The same model fitted on the partition as a data frame, whose columns name the features.
    by_frame = model_class(n_clusters=2, cluster_features=["c", "a"], n_estimators=5).fit(
        pd.DataFrame(rows, columns=["a", "b", "c"]), np.ravel(labels))
    assert zoo.get_model("named").cluster_features_index_ == [2, 0]
    np.testing.assert_allclose(zoo.get_model("named").predict(rows), by_frame.predict(rows))
    with pytest.raises(ValueError, match="^cluster_features names 'd', which is not a feature"):
        zoo.train("unknown")


def test_clustering_features_named_through_a_tuner():
    from kavrin.models.tune import ModelTuneGridSearch

    dataset = _dataset(Y)
    scores = [ModelTuneGridSearch(dataset, KvMoERegressor(cluster_features=chosen, n_estimators=5)).run(
        {"n_clusters": [2, 3]}, metric="MSE", cv=3).table.sort_values("n_clusters")["MSE"].tolist()
        for chosen in (["c", "a"], [2, 0])]
    assert np.isfinite(scores[0]).all() and scores[0] == scores[1]


def test_rows_no_gate_claims_go_to_their_nearest_cluster(regressor, monkeypatch):
    model = pickle.loads(pickle.dumps(regressor))
    far = X[:4].copy()

    class Silent:
        def predict_proba(self, rows):
            return np.column_stack([np.ones(len(rows)), np.zeros(len(rows))])

    model.pr_estimators_ = {key: Silent() for key in model.pr_estimators_}
    weights, _ = model.get_pr_weight(far)
    nearest = np.argmin(((model.scaler_.transform(far)[:, None, :] - model.centroids_scaled_) ** 2).sum(-1), axis=1)
    np.testing.assert_array_equal(weights, np.eye(3)[nearest])


@pytest.mark.parametrize("settings, rows, message", [
    ({"n_clusters": 0}, X, "at least 1"),
    ({"n_clusters": 400}, X, "larger than the number of rows"),
    ({"cluster_features": "a"}, X, "not a single value"),
    ({"cluster_features": ["a"]}, X, "not a feature"),
    ({"cluster_features": [5]}, X, "column position"),
    ({"cluster_features": [0, 0]}, X, "each once"),
    ({}, np.array([["a", "b", "c"]] * 10, dtype=object), "numbers only"),
    # Experts whose boosting diverges predict no finite number.
    ({"learning_rate": 1e20}, X, r"for 300 of its 300 training rows: its training diverged. Lower its learning_rate "
                                 r"\(1e\+20\)"),
])
def test_bad_settings_are_refused_and_keep_the_fitted_model(regressor, settings, rows, message):
    model = pickle.loads(pickle.dumps(regressor))
    before = model.predict(X)
    model.set_params(**settings)
    with pytest.raises(ValueError, match=message):
        model.fit(rows, Y[:len(rows)])
    np.testing.assert_array_equal(model.predict(X), before)
    with pytest.raises(TypeError, match="n_clusters"):
        KvMoERegressor(n_clusters=2.0).fit(X, Y)
