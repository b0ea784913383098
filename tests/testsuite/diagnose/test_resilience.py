import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.metrics import mean_squared_error, roc_auc_score

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose import resilience
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from kavrin.utils.results import ValidationResult
from tests.testsuite.diagnose.conftest import (
    LinearRegressorStandIn,
    classification_frame,
    make_dataset,
    pool_threads,
    regression_frame,
    true_classification_model,
    true_regression_model,
)

DEFAULT_FRACTIONS = (0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0)


class Untouchable:
    name = "untouchable"

    def __getattr__(self, item):
        raise AssertionError("touched " + item)


class NaNAtRow(LinearRegressorStandIn):
    def __init__(self, row):
        super().__init__([2.0, 0.0, 0.0], name="nan_at_row")
        self.row = row

    def predict(self, X):
        prediction = super().predict(X)
        prediction[self.row] = np.nan
        return prediction


@pytest.fixture(scope="module")
def regression_setup():
    dataset = make_dataset(regression_frame(50))  # 25 rows in "test"
    model = true_regression_model()
    return dataset, model, ResilienceTest(dataset, model).run()


def residuals(dataset, model, partition="test"):
    X, y, _ = dataset.get_X_y_data(dataset=partition)
    return np.abs(y[:, 0] - model.predict(X))


def mahalanobis_reference(X):
    centred = X - X.mean(axis=0)
    precision = np.linalg.pinv(np.cov(X, rowvar=False, ddof=1).reshape(X.shape[1], -1), rcond=1e-10,
                               hermitian=True)
    return np.einsum("ij,jk,ik->i", centred, precision, centred)


# -- rankings --------------------------------------------------------------------------------


def test_worst_sample_is_the_absolute_residual_per_row():
    scores = ResilienceTest._eval_worst_samples(y=np.array([[1.0], [2.0], [3.0]]), prediction=np.array([2.0, 2.0, 0.5]))
    assert scores.tolist() == [1.0, 0.0, 2.5]
    labels = ResilienceTest._eval_worst_samples(y=np.array([1, 0]), prediction=np.array([0, 0]))
    assert labels.dtype.kind == "i" and labels.tolist() == [1, 0]


def _degenerate(kind, n_rows):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(n_rows, 4)) * [1.0, 10.0, 0.1, 3.0]
    if kind == "constant feature":
        X[:, 2] = 0.3
    elif kind == "collinear columns":
        X[:, 3] = 2.0 * X[:, 0] - X[:, 1]
    elif kind == "more features than rows":
        X = rng.normal(size=(5, 8))
    return X


# Whether rounding leaves an exact zero or a tiny variance depends on the row count.
@pytest.mark.parametrize("n_rows", [40, 2000])
@pytest.mark.parametrize("kind", ["full rank", "constant feature", "collinear columns", "more features than rows"])
def test_outer_sample_is_the_mahalanobis_distance_over_components_with_variance(kind, n_rows):
    X = _degenerate(kind, n_rows)
    scores = ResilienceTest._eval_outer_samples(X=X)
    assert scores.shape == (X.shape[0],) and np.all(np.isfinite(scores))
    assert np.allclose(scores, mahalanobis_reference(X), rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("X", [np.ones((1, 3)), np.full((6, 2), 4.0)])
def test_outer_sample_without_any_variance_scores_zero(X):
    assert ResilienceTest._eval_outer_samples(X=X).tolist() == [0.0] * X.shape[0]


def test_outer_sample_scores_the_centre_zero():
    X = np.array([[0.0, 0.0], [1.0, 2.0], [-1.0, -2.0], [2.0, -1.0], [-2.0, 1.0]])
    scores = ResilienceTest._eval_outer_samples(X=X)
    assert scores[0] == pytest.approx(0.0, abs=1e-12) and np.all(scores[1:] > 0)


@pytest.mark.parametrize("y", [np.arange(9.0), np.array([0, 1, 1, 0, 1, 0, 0, 1, 1])])
def test_hard_sample_scores_every_row_with_a_probability(y):
    X = np.random.default_rng(0).normal(size=(9, 2))
    scores = ResilienceTest._eval_hard_samples(X=X, y=y, random_state=3)
    assert scores.shape == (9,) and np.all((scores >= 0) & (scores <= 1))
    assert np.array_equal(scores, ResilienceTest._eval_hard_samples(X=X, y=y, random_state=3))


def test_hard_sample_on_two_rows_labels_none_hard_and_on_one_row_fails():
    assert ResilienceTest._eval_hard_samples(X=np.array([[0.0], [1.0]]), y=np.array([0.0, 1.0])).shape == (2,)
    with pytest.raises(ValueError):
        ResilienceTest._eval_hard_samples(X=np.array([[0.0]]), y=np.array([0.0]))


def test_worst_cluster_gives_each_row_its_cluster_mean_residual():
    rng = np.random.default_rng(2)
    X = np.vstack([rng.normal(loc=centre, size=(10, 2)) for centre in (0.0, 8.0, 16.0)])
    y, prediction = rng.normal(size=30), rng.normal(size=30)
    scores = ResilienceTest._eval_worst_cluster(X, y, prediction=prediction, n_clusters=3, random_state=1)
    labels = KMeans(n_clusters=3, random_state=1).fit(X).labels_
    expected = pd.Series(np.abs(y - prediction)).groupby(labels).transform("mean").to_numpy()
    assert np.allclose(scores, expected) and len(np.unique(scores)) == 3


def test_worst_cluster_needs_as_many_rows_as_clusters():
    with pytest.raises(ValueError):
        ResilienceTest._eval_worst_cluster(np.zeros((3, 1)), np.zeros(3), prediction=np.zeros(3), n_clusters=4)


def _with_missing_values(X):
    X = X.copy()
    X[[0, 3, 7], 0] = np.nan
    X[5, 1] = np.nan
    X[:, 2] = np.nan
    return X


@pytest.mark.parametrize("ranking", [
    lambda X: ResilienceTest._eval_outer_samples(X=X),
    lambda X: ResilienceTest._eval_worst_cluster(X, np.arange(40.0), prediction=np.zeros(40), n_clusters=3),
])
def test_rankings_take_a_missing_feature_value_as_its_column_median(ranking):
    X = _with_missing_values(np.random.default_rng(4).normal(size=(40, 3)) * [1.0, 5.0, 1.0])
    filled = pd.DataFrame(X).fillna(pd.DataFrame(X).median()).fillna(0.0).to_numpy()
    scores = ranking(X)
    assert np.all(np.isfinite(scores)) and np.allclose(scores, ranking(filled), rtol=1e-12, atol=0)
    assert np.isnan(X).sum() == 44  # the caller's array is left alone


class NaNBlindModel(LinearRegressorStandIn):
    def predict(self, X):
        self.calls += 1
        return np.nan_to_num(np.asarray(X, dtype=float)) @ self.coef


@pytest.mark.parametrize("method", ["outer-sample", "worst-cluster", "hard-sample"])
def test_runs_on_a_partition_with_missing_feature_values(method):
    frame = regression_frame(80)
    frame.iloc[[1, 4, 9, 30, 60], 1] = np.nan
    frame.iloc[[2, 50], 2] = np.nan
    dataset = make_dataset(frame)
    assert np.isnan(dataset.get_X_y_data(dataset="test")[0]).any()
    result = ResilienceTest(dataset, NaNBlindModel([2.0, 0.0, 0.0])).run(method=method, n_clusters=4)
    assert np.all(np.isfinite(result.table["MSE"].to_numpy()[1:]))


def test_a_target_with_missing_values_is_refused_before_predicting():
    frame = regression_frame(40)
    frame.loc[frame.index[::7], "y"] = np.nan
    dataset = make_dataset(frame)
    model = true_regression_model()
    with pytest.raises(ValueError, match=r"target 'y' of 'main' has 6 missing value"):
        ResilienceTest(dataset, model).run(dataset="main")
    assert model.calls == 0


@pytest.mark.parametrize("ranking", [
    lambda rs: ResilienceTest._eval_hard_samples(X=np.zeros((4, 1)), y=np.zeros(4), random_state=rs),
    lambda rs: ResilienceTest._eval_worst_cluster(np.zeros((4, 1)), np.zeros(4), prediction=np.zeros(4),
                                                  n_clusters=2, random_state=rs),
])
@pytest.mark.parametrize("random_state", [True, 0.0, np.int64(0), None])
def test_seeded_rankings_take_an_exact_int_seed(ranking, random_state):
    with pytest.raises(TypeError, match="'random_state'"):
        ranking(random_state)


# -- the test --------------------------------------------------------------------------------


def test_test_is_a_test_base_with_its_key():
    test = ResilienceTest("ds", "m")
    assert isinstance(test, TestBase) and test.key == "diagnose_resilience"
    assert ResilienceTest.run.__doc__.splitlines()[0] == (
        "Evaluate model resilience by analyzing performance on challenging data subsets.")


def test_default_run_scores_nested_worst_fractions(regression_setup):
    dataset, model, result = regression_setup
    assert isinstance(result, ValidationResult)
    assert (result.key, result.data, result.model) == ("diagnose_resilience", "synthetic", model.name)
    assert list(result.inputs.items()) == [("alphas", None), ("dataset", "test"), ("method", "worst-sample"),
                                           ("metric", None), ("n_clusters", 10), ("random_state", 0)]
    assert tuple(result.value) == DEFAULT_FRACTIONS and list(result.value)[2] == 0.3
    infos = [entry["data_info"] for entry in result.value.values()]
    assert [len(info["sample_idx1"]) for info in infos] == [2, 5, 7, 10, 12, 15, 17, 20, 22, 25]
    ranking = infos[0]["sample_idx1"] + infos[0]["sample_idx2"]
    error = residuals(dataset, model)
    assert error[ranking].tolist() == sorted(error, reverse=True)
    X, y, _ = dataset.get_X_y_data(dataset="test")
    for info, entry in zip(infos, result.value.values()):
        assert list(info) == ["dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2"]
        assert (info["dataset1"], info["dataset2"], info["name1"], info["name2"]) == (
            "test", "test", "Non-resilient", "Remaining")
        assert info["sample_idx1"] + info["sample_idx2"] == ranking
        worst = info["sample_idx1"]
        assert entry["score"] == pytest.approx(mean_squared_error(y[worst, 0], model.predict(X[worst])))
    assert list(result.table.columns) == ["MSE"] and tuple(result.table.index) == DEFAULT_FRACTIONS
    assert result.table["MSE"].tolist() == [entry["score"] for entry in result.value.values()]
    assert result.table.index.name is None and result.table.columns.name is None
    series = result.options["series"]
    assert [point[0] for point in series[0]["data"]] == list(DEFAULT_FRACTIONS)
    assert result.options["title"]["text"] == "Resilience Performance"
    assert (result.options["xAxis"][0]["name"], result.options["yAxis"][0]["name"]) == (
        "Fractions of Worst Samples", "MSE")


@pytest.mark.parametrize("alphas, keys, worst_sizes", [
    ((), [], []),
    ((0.5, 0.2, 0.5), [0.5, 0.2], [12, 5]),
    ((1.0, 1.5), [1.0, 1.5], [25, 25]),
    ((-0.2,), [-0.2], [20]),    # a cut of -5 leaves the last five as the remaining ones
])
def test_fractions_are_cut_by_slicing(regression_setup, alphas, keys, worst_sizes):
    dataset, model, default = regression_setup
    result = ResilienceTest(dataset, model).run(alphas=alphas)
    assert list(result.value) == keys and result.table.index.tolist() == keys
    ranking = default.value[0.1]["data_info"]["sample_idx1"] + default.value[0.1]["data_info"]["sample_idx2"]
    for entry, size in zip(result.value.values(), worst_sizes):
        info = entry["data_info"]
        assert info["sample_idx1"] == ranking[:size] and info["sample_idx2"] == ranking[size:]
    assert result.inputs["alphas"] == alphas
    if not alphas:
        assert result.table.shape == (0, 1) and result.options["series"][0]["data"] == []


@pytest.mark.parametrize("rows, alphas, message", [
    # 7 rows in "test": the default 0.1 cuts none of them.
    (14, None, "The default fraction 0.1 (alphas None takes 0.1 to 1.0) leaves the Non-resilient samples empty "
               "(0 of the 7 samples of partition 'test'), so there is no score to compute: test a partition of "
               "at least 10 samples, or pass alphas of at least 0.143."),
    # A cut of -50 leaves every one of the 25 rows to the remaining ones.
    (50, (0.5, -2.0), "The fraction -2 of alphas leaves the Non-resilient samples empty (0 of the 25 samples of "
                      "partition 'test'), so there is no score to compute: pass alphas of at least 0.04."),
])
def test_a_fraction_cutting_no_sample_is_refused_before_the_model_predicts(rows, alphas, message):
    with pytest.raises(ValueError) as refused:
        ResilienceTest(make_dataset(regression_frame(rows)), Untouchable()).run(alphas=alphas)
    assert str(refused.value) == message


def test_scores_are_weighted_by_the_sample_weights():
    frame = regression_frame(60)
    frame.insert(3, "w", np.random.default_rng(9).uniform(0.5, 2.0, size=60))
    dataset = make_dataset(frame)
    dataset.set_sample_weight("w")
    model = true_regression_model()
    result = ResilienceTest(dataset, model).run(alphas=(0.5,))
    X, y, w = dataset.get_X_y_data(dataset="test")
    worst = result.value[0.5]["data_info"]["sample_idx1"]
    expected = mean_squared_error(y[worst, 0], model.predict(X[worst]), sample_weight=w[worst])
    assert result.value[0.5]["score"] == pytest.approx(expected)
    assert expected != pytest.approx(mean_squared_error(y[worst, 0], model.predict(X[worst])))


@pytest.mark.parametrize("metric, column", [(None, "AUC"), ("ACC", "ACC"), ("MSE", "MSE")])
def test_classification_metric_defaults_to_auc_and_any_metric_is_used(metric, column):
    dataset = make_dataset(classification_frame(200))
    model = true_classification_model()
    result = ResilienceTest(dataset, model).run(metric=metric, alphas=(1.0,))
    assert list(result.table.columns) == [column]
    if column == "AUC":
        X, y, _ = dataset.get_X_y_data(dataset="test")
        assert result.value[1.0]["score"] == pytest.approx(roc_auc_score(y[:, 0], model.predict_proba(X)[:, 1]))


@pytest.mark.parametrize("method, kwargs", [
    ("worst-sample", {}),
    ("outer-sample", {}),
    ("hard-sample", {"random_state": 3}),
    ("worst-cluster", {"n_clusters": 4, "random_state": 3}),
])
def test_every_method_ranks_every_row_once(regression_setup, method, kwargs):
    dataset, model, default = regression_setup
    state = np.random.get_state()
    result = ResilienceTest(dataset, model).run(method=method, alphas=(0.2, 1.0), **kwargs)
    assert np.array_equal(np.random.get_state()[1], state[1])
    info = result.value[0.2]["data_info"]
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(25))
    assert result.value[1.0]["score"] == pytest.approx(default.value[1.0]["score"])
    assert result.value == ResilienceTest(dataset, model).run(method=method, alphas=(0.2, 1.0), **kwargs).value


def test_outer_sample_ignores_the_seed_and_the_model(regression_setup):
    dataset, model, _ = regression_setup
    first = ResilienceTest(dataset, model).run(method="outer-sample", random_state=1)
    other = ResilienceTest(dataset, LinearRegressorStandIn([0.0, 1.0, 5.0])).run(method="outer-sample", random_state=2)
    assert [e["data_info"] for e in first.value.values()] == [e["data_info"] for e in other.value.values()]


def test_samples_without_a_worstness_come_first():
    dataset = make_dataset(regression_frame(50))
    result = ResilienceTest(dataset, NaNAtRow(row=6)).run(alphas=(0.1,))
    assert result.value[0.1]["data_info"]["sample_idx1"][0] == 6


@pytest.mark.parametrize("kwargs, name", [
    ({"dataset": None}, "dataset"),
    ({"method": None}, "method"),
    ({"metric": 1}, "metric"),
    ({"alphas": [0.1, 0.2]}, "alphas"),
    ({"n_clusters": 10.0}, "n_clusters"),
    ({"random_state": True}, "random_state"),
])
def test_argument_types_are_checked_before_any_work(kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        ResilienceTest(Untouchable(), Untouchable()).run(**kwargs)


@pytest.mark.parametrize("kwargs, message", [
    ({"metric": "RMSE"}, "Invalid metric name encountered."),
    ({"method": "best-sample"}, "Invalid method 'best-sample'"),
    ({"method": "best-sample", "alphas": ()}, "Invalid method 'best-sample'"),
    ({"dataset": "nowhere"}, "nowhere"),
])
def test_bad_values_fail_clearly(regression_setup, kwargs, message):
    dataset, model, _ = regression_setup
    with pytest.raises(ValueError, match=message):
        ResilienceTest(dataset, model).run(**kwargs)


def _recording(cls, seen):
    class Recording(cls):
        def fit(self, X, *args, **kwargs):
            seen.append((cls.__name__, getattr(self, "n_jobs", None), pool_threads()))
            return super().fit(X, *args, **kwargs)

    return Recording


@pytest.mark.parametrize("method, classes", [
    ("outer-sample", ["PCA"]),
    ("hard-sample", ["XGBRegressor", "XGBClassifier"]),
    ("worst-cluster", ["KMeans"]),
])
def test_rankings_fit_their_own_models_on_one_thread(monkeypatch, method, classes):
    seen = []
    for name in classes:
        monkeypatch.setattr(resilience, name, _recording(getattr(resilience, name), seen))
    ResilienceTest(make_dataset(regression_frame(60)), true_regression_model()).run(method=method, n_clusters=3)
    assert [name for name, _, _ in seen] == classes
    for name, n_jobs, threads in seen:
        assert threads == {1} and n_jobs == (1 if name.startswith("XGB") else None)
