import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestRegressor
from sklearn.metrics import accuracy_score, mean_squared_error

from kavrin.testsuite.diagnose.residual_analysis import random_subsample
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest, grow_forest
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.utils.kmedoids import KMedoids
from tests.testsuite.diagnose.conftest import (
    LinearRegressorStandIn,
    LogisticClassifierStandIn,
    classification_frame,
    make_dataset,
    regression_frame,
    true_classification_model,
    true_regression_model,
)

class Untouchable:
    """A data set that fails any use."""

    def __getattr__(self, item):
        raise AssertionError("touched " + item)


SMALL = {"n_clusters": 3, "rf_n_estimators": 20, "sample_size": 80}


def weighted(frame, seed=2):
    frame = frame.copy()
    frame.insert(0, "w", np.random.default_rng(seed).uniform(0.5, 2.0, len(frame)))
    return frame


@pytest.fixture(scope="module")
def regression():
    return make_dataset(regression_frame(300)), true_regression_model()


@pytest.fixture(scope="module")
def weighted_regression():
    dataset = make_dataset(weighted(regression_frame(300)))
    dataset.set_sample_weight("w")
    return dataset, true_regression_model()


@pytest.fixture(scope="module")
def classification():
    dataset = make_dataset(weighted(classification_frame(300)))
    dataset.set_sample_weight("w")
    return dataset, true_classification_model()


def hamming_reference(leaves_a, leaves_b):
    return (leaves_a[:, None, :] != leaves_b[None, :, :]).mean(axis=2)


def test_pairwise_distances_are_leaf_hamming_distances():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    forest = RandomForestRegressor(n_estimators=15, max_depth=4, random_state=0).fit(X, X[:, 0])
    full = ResidualClusterTest.get_pairwise_distances(forest, X)
    leaves = forest.apply(X)
    assert np.array_equal(full, hamming_reference(leaves, leaves))
    assert np.array_equal(full, full.T) and not np.diag(full).any()
    subidx = np.array([7, 3, 50])
    assert np.array_equal(ResidualClusterTest.get_pairwise_distances(forest, X, subidx), full[:, subidx])
    deep = RandomForestRegressor(n_estimators=3, random_state=0).fit(np.arange(600.0)[:, None], np.arange(600.0))
    rows = np.arange(600.0)[:, None]
    assert np.array_equal(ResidualClusterTest.get_pairwise_distances(deep, rows, [0, 599]),
                          hamming_reference(deep.apply(rows), deep.apply(rows)[[0, 599]]))


def single_cluster_response(dataset, model, response_type, **kwargs):
    result = ResidualClusterTest(dataset, model).run(response_type=response_type, n_clusters=1,
                                                     rf_n_estimators=5, **kwargs)
    return result, result.value["clusters"][0]["residual"]


@pytest.mark.parametrize("response_type, expected", [("abs_residual", [0.2, 0.8]), ("sq_residual", [0.04, 0.64])])
def test_classification_residual_responses(response_type, expected):
    frame = pd.DataFrame({"x0": np.ones(40), "y": np.tile([1, 0], 20)})
    dataset = make_dataset(frame)
    model = LogisticClassifierStandIn([np.log(4.0)])  # probability of label 1: 0.8
    result, mean = single_cluster_response(dataset, model, response_type)
    _, y, _ = dataset.get_X_y_data(dataset="test")
    response = np.where(y.ravel() == 1, *expected)
    assert mean == pytest.approx(response.mean())
    assert result.options["cluster_residual"]["series"][0]["markLine"]["data"][0]["yAxis"] == pytest.approx(
        response.mean())


def test_regression_squared_residual():
    frame = pd.DataFrame({"x0": np.ones(20), "y": np.full(20, 5.0)})
    dataset = make_dataset(frame)
    dataset.set_task_type("Regression")
    _, mean = single_cluster_response(dataset, LinearRegressorStandIn([8.0]), "sq_residual")
    assert mean == 9.0


def test_perturbation_response_averages_the_perturbed_residuals(regression, monkeypatch):
    dataset, model = regression
    calls = []

    def unperturbed(self, X, predict_func, n_repeats, perturb_features, perturb_method, noise_level, bar=None):
        calls.append((n_repeats, perturb_features, perturb_method, noise_level))
        return np.repeat(np.ravel(predict_func(X))[:, None], n_repeats, axis=1)

    plain = ResidualClusterTest(dataset, model).run(response_type="sq_residual", **SMALL)
    monkeypatch.setattr(RobustnessTest, "_repeat_perturb_pred", unperturbed)
    perturbed = ResidualClusterTest(dataset, model).run(response_type="sq_residual_perturb", n_repeats=4,
                                                        perturb_features=("x0",), noise_level=[1], **SMALL)
    assert calls == [(4, ("x0",), "normal", [1])]
    assert np.array_equal(plain.value["cluster_labels"], perturbed.value["cluster_labels"])
    assert plain.table.iloc[:, :2].equals(perturbed.table.iloc[:, :2])


@pytest.mark.parametrize("case", ["regression", "classification"])
@pytest.mark.parametrize("response_type", ["abs_residual_perturb", "pi_width"])
def test_every_response_runs_on_both_tasks(request, case, response_type):
    dataset, model = request.getfixturevalue(case)
    result = ResidualClusterTest(dataset, model).run(response_type=response_type, **SMALL)
    assert list(result.table.columns) == [result.table.columns[0], "Size", response_type]
    assert sum(record["size"] for record in result.value["clusters"].values()) == len(result.value["cluster_y"])


def test_pi_width_on_test_keeps_the_evaluated_rows_with_their_weights(weighted_regression):
    dataset, model = weighted_regression
    result = ResidualClusterTest(dataset, model).run(response_type="pi_width", **SMALL)
    X_test, y_test, w_test = dataset.get_X_y_data(dataset="test")
    positions = np.concatenate([record["data_info"]["sample_idx1"] for record in result.value["clusters"].values()])
    evaluated = np.sort(positions)
    assert 0 < evaluated.size < X_test.shape[0] and evaluated.max() < X_test.shape[0]
    labels, X = result.value["cluster_labels"], result.value["cluster_X"]
    weights = result.value["cluster_sample_weight"]
    for cluster, record in result.value["clusters"].items():
        rows = np.flatnonzero(labels == cluster)
        original = np.asarray(record["data_info"]["sample_idx1"])
        assert np.array_equal(X[rows], X_test[original]) and np.array_equal(weights[rows], w_test[original])
        if rows.size:
            assert record["score"] == pytest.approx(mean_squared_error(
                y_test.ravel()[original], model.predict(X_test[original]), sample_weight=w_test[original]))


def test_pi_width_on_another_partition_takes_every_row(regression):
    dataset, model = regression
    result = ResidualClusterTest(dataset, model).run(dataset="train", response_type="pi_width", **SMALL)
    X_train, _, _ = dataset.get_X_y_data(dataset="train")
    assert np.array_equal(result.value["cluster_X"], X_train)


def test_pi_width_classification_scores_labels_with_acc(classification):
    dataset, model = classification
    result = ResidualClusterTest(dataset, model).run(response_type="pi_width", metric="ACC", **SMALL)
    X_test, y_test, w_test = dataset.get_X_y_data(dataset="test")
    scores = [record["score"] for record in result.value["clusters"].values() if record["size"]]
    assert scores and not np.isnan(scores).any()
    record = next(record for record in result.value["clusters"].values() if record["size"])
    rows = np.asarray(record["data_info"]["sample_idx1"])
    assert record["score"] == pytest.approx(accuracy_score(y_test.ravel()[rows], model.predict(X_test[rows]),
                                                           sample_weight=w_test[rows]))


def test_clusters_equal_k_medoids_on_the_full_distance_matrix(weighted_regression):
    dataset, model = weighted_regression
    np.random.seed(123)
    untouched = np.random.random()
    np.random.seed(123)
    small = ResidualClusterTest(dataset, model).run(n_clusters=4, sample_size=1000, rf_n_estimators=20)
    assert np.random.random() == untouched  # no subsample: the global generator is left alone
    result = ResidualClusterTest(dataset, model).run(n_clusters=4, sample_size=60, random_state=7, rf_n_estimators=20)
    value = result.value
    X, n = value["cluster_X"], len(value["cluster_y"])
    forest = value["cluster_pred_func"].forest
    subidx = random_subsample(n, 60, 7)
    proximity = ResidualClusterTest.get_pairwise_distances(forest, X, subidx)
    kmedoids = KMedoids(n_clusters=4, method="pam", metric="precomputed", random_state=7).fit(proximity[subidx])
    assert np.array_equal(kmedoids.predict(proximity), value["cluster_labels"])
    assert np.array_equal(value["cluster_pred_func"](X), value["cluster_labels"])
    assert np.array_equal(value["cluster_pred_func"](X[:5]), value["cluster_labels"][:5])
    assert list(value) == ["feature_importance", "cluster_X", "cluster_y", "cluster_sample_weight", "cluster_labels",
                           "cluster_pred_func", "clusters"]
    assert list(value["clusters"]) == [0, 1, 2, 3]
    _, _, weights = dataset.get_X_y_data(dataset="test")
    for cluster, record in value["clusters"].items():
        info = record["data_info"]
        assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(n))
        assert (info["name1"], info["name2"], info["dataset1"]) == ("Cluster-%d" % cluster, "Remaining", "test")
        rows = np.asarray(info["sample_idx1"])
        assert record["score"] == pytest.approx(mean_squared_error(
            value["cluster_y"].ravel()[rows], model.predict(X[rows]), sample_weight=weights[rows]))
    again = ResidualClusterTest(dataset, model).run(n_clusters=4, sample_size=60, random_state=7, rf_n_estimators=20)
    assert np.array_equal(again.value["cluster_labels"], value["cluster_labels"])
    assert small.table.shape == (4, 3)


def test_alternating_clusters_on_leaf_distances_are_all_used(regression):
    # Leaf distances tie many rows at 0; the start must not put two medoids on such rows.
    dataset, model = regression
    result = ResidualClusterTest(dataset, model).run(cluster_method="alternate", n_clusters=10, rf_n_estimators=20)
    assert (result.table["Size"] > 0).all()


def test_an_empty_cluster_has_nan_score_and_response():
    frame = pd.DataFrame({"x0": np.tile([0.0, 1.0], 30), "y": np.tile([0.0, 3.0], 30)})
    dataset = make_dataset(frame)
    dataset.set_task_type("Regression")
    result = ResidualClusterTest(dataset, LinearRegressorStandIn([1.0])).run(n_clusters=3, rf_n_estimators=5)
    records = result.value["clusters"]
    empty = [cluster for cluster, record in records.items() if record["size"] == 0]
    assert empty
    for cluster in empty:
        record = records[cluster]
        assert np.isnan(record["score"]) and np.isnan(record["residual"]) and record["data_info"]["sample_idx1"] == []
    assert result.table["Size"].dtype == float and np.isnan(result.table.iloc[-1]["abs_residual"])


def bar_labels(options, panel=0):
    return options["series"][panel]["x_value"]


@pytest.mark.parametrize("metric, sign, scores, performance_order", [
    ("MSE", -1, [0.1, 0.4, np.nan], ["2", "1", "0"]),
    ("R2", 1, [0.8, 0.3, np.nan], ["1", "0", "2"]),
])
def test_cluster_figures_order_the_bars(metric, sign, scores, performance_order):
    table = pd.DataFrame({0: {metric: scores[0], "Size": 10, "abs_residual": 0.2},
                          1: {metric: scores[1], "Size": 5, "abs_residual": 0.5},
                          2: {metric: scores[2], "Size": 0, "abs_residual": np.nan}}).T
    table = table.sort_values("abs_residual", ascending=False)
    assert list(table.index) == [1, 0, 2] and table["Size"].tolist() == [5.0, 10.0, 0.0]
    residual = ResidualClusterTest._cluster_figure(table, "abs_residual", True, 0.3, "Cluster Residual")
    performance = ResidualClusterTest._cluster_figure(table, metric, sign <= 0, 0.25, "Cluster Performance")
    assert bar_labels(residual) == bar_labels(residual, 1) == ["2", "1", "0"]
    assert bar_labels(performance) == performance_order
    assert residual["title"]["text"] == "Cluster Residual"
    assert residual["yAxis"][0]["name"] == "abs_residual" and residual["xAxis"][1]["name"] == "Cluster ID"


def test_result_table_charts_and_inputs(regression):
    dataset, model = regression
    result = ResidualClusterTest(dataset, model).run(response_type="sq_residual", alpha=1, **SMALL)
    assert result.key == "diagnose_residual_cluster" and result.func is None
    assert list(result.options) == ["cluster_residual", "cluster_performance", "feature_importance"]
    assert list(result.table.columns) == ["MSE", "Size", "sq_residual"]
    assert result.table["sq_residual"].is_monotonic_decreasing
    importance = result.options["feature_importance"]
    assert importance["title"]["text"] == "Feature Importance for RF sq_residual Model"
    assert importance["yAxis"][0]["data"] == list(np.array(dataset.feature_names)[
        np.argsort(result.value["feature_importance"])])
    assert list(result.inputs) == sorted(result.inputs) and len(result.inputs) == 14
    assert result.inputs["metric"] is None and result.inputs["alpha"] == 1.0 and type(result.inputs["alpha"]) is float


@pytest.mark.parametrize("kwargs, error, message", [
    ({"n_clusters": True}, TypeError, "Argument 'n_clusters' has incorrect type"),
    ({"n_clusters": np.int64(3)}, TypeError, "Argument 'n_clusters' has incorrect type"),
    ({"sample_size": None}, TypeError, r"Argument 'sample_size' has incorrect type \(expected int, got NoneType\)"),
    ({"metric": 5}, TypeError, "Argument 'metric' has incorrect type"),
    ({"alpha": "0.1"}, TypeError, "alpha"),
    ({"metric": "Gini"}, ValueError, "Invalid metric name encountered."),
    ({"response_type": "ABS_RESIDUAL"}, ValueError, "Invalid response_type"),
    ({"cluster_method": "fasterpam"}, ValueError, "Invalid cluster_method"),
    ({"n_clusters": 500}, ValueError, "between 1 and the number of points"),
])
def test_bad_arguments(regression, kwargs, error, message):
    dataset, model = regression
    # Type errors come before the data set is touched.
    test = ResidualClusterTest(Untouchable() if error is TypeError else dataset, model)
    with pytest.raises(error, match=message):
        test.run(**{**SMALL, **kwargs})


def test_a_forest_grown_in_blocks_for_the_progress_bar_is_the_forest_fitted_at_once():
    frame = regression_frame(300)
    X, y = frame[["x0", "x1", "x2"]].to_numpy(), frame["y"].to_numpy()
    weights = np.random.default_rng(4).uniform(0.5, 2.0, len(y))
    once = RandomForestRegressor(n_estimators=23, max_depth=4, random_state=3).fit(X, y, sample_weight=weights)

    class Bar:
        n = 0

        def update(self, steps=1):
            self.n += steps

    bar = Bar()
    grown = grow_forest(RandomForestRegressor(n_estimators=23, max_depth=4, random_state=3), X, y, weights, bar)
    assert bar.n == 23 and len(grown.estimators_) == 23 and grown.get_params()["warm_start"] is False
    np.testing.assert_array_equal(grown.predict(X), once.predict(X))
    np.testing.assert_array_equal(grown.feature_importances_, once.feature_importances_)
