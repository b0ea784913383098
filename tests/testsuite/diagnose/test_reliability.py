import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split

from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose import reliability
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.utils.results import ValidationResult
from tests.testsuite.diagnose.conftest import (
    classification_frame,
    LinearRegressorStandIn,
    make_dataset,
    pool_threads,
    regression_frame,
    true_classification_model,
    true_regression_model,
)


class ConstantModel:
    def __init__(self, value):
        self.value = value

    def predict(self, X):
        return np.full(len(X), self.value)


def stub_table(low, high):
    return {"low": {"quantile": 0.05, "sign": -1, "model": ConstantModel(low)},
            "high": {"quantile": 0.95, "sign": 1, "model": ConstantModel(high)}}


class Untouchable:
    """A data set or model that fails any use, to show a call stopped before touching it."""

    name = "untouchable"

    def __getattr__(self, item):
        raise AssertionError("touched " + item)


@pytest.fixture(scope="module")
def regression_setup():
    dataset = make_dataset(regression_frame(400))  # 200 rows in "test"
    model = true_regression_model()
    return dataset, model, ReliabilityTest(dataset, model).run()


@pytest.fixture(scope="module")
def classification_setup():
    dataset = make_dataset(classification_frame(600))
    model = true_classification_model()
    return dataset, model, ReliabilityTest(dataset, model).run(alpha=0.2)


# -- prediction sets -------------------------------------------------------------------------


@pytest.mark.parametrize("y, prediction, alpha, expected", [
    # scores 0.25, 0.5, 0.25: the threshold is the ceil(4 (1 - alpha))-th smallest
    ([1, 1, 0], [0.75, 0.5, 0.25], 0.5, 0.25),
    ([1, 1, 0], [0.75, 0.5, 0.25], 0.25, 0.5),
    ([[1.0], [1.0], [0.0]], [0.75, 0.5, 0.25], 0.5, 0.25),
    # 3 rows cannot certify 80 %: every set must hold both labels
    ([1, 1, 0], [0.75, 0.5, 0.25], 0.2, np.inf),
])
def test_classifier_threshold_is_the_conformal_order_statistic(y, prediction, alpha, expected):
    quantile = ReliabilityTest._run_classifier(y=np.array(y), prediction=np.array(prediction), alpha=alpha)
    assert quantile == pytest.approx(expected)


@pytest.mark.parametrize("n, alpha", [(20, 0.05), (19, 0.05), (44, 0.05), (99, 0.1), (1000, 0.1), (7, 0.3)])
def test_classifier_threshold_matches_the_rank_rule(n, alpha):
    rng = np.random.default_rng(n)
    probability = rng.random(n)
    y = (rng.random(n) < probability).astype(int)
    rank = int(np.ceil(round((n + 1) * (1 - alpha), 9)))
    quantile = ReliabilityTest._run_classifier(y=y, prediction=probability, alpha=alpha)
    assert quantile == np.sort(np.abs(y - probability))[rank - 1]


@pytest.mark.parametrize("n_calibration, alpha", [(20, 0.05), (44, 0.05), (30, 0.1)])
def test_prediction_sets_keep_their_coverage_on_small_calibration_sets(n_calibration, alpha):
    # Calibrated probabilities, so the scores of calibration and new rows are exchangeable;
    # the average over many calibration draws is the coverage the method guarantees.
    rng = np.random.default_rng(0)
    n_trials, n_new = 3000, 40
    coverage = []
    for _ in range(n_trials):
        probability = rng.random(n_calibration + n_new)
        y = (rng.random(probability.size) < probability).astype(int)
        quantile = ReliabilityTest._run_classifier(y=y[:n_calibration], prediction=probability[:n_calibration],
                                                   alpha=alpha)
        _, covered, _ = ReliabilityTest._eval_classifier(quantile=quantile, y=y[n_calibration:],
                                                         prediction=probability[n_calibration:])
        coverage.append(covered.mean())
    assert np.mean(coverage) >= 1 - alpha - 0.005


@pytest.mark.parametrize("alpha", [0, 0.0, 1, 1.5, -0.1, float("nan")])
def test_alpha_outside_zero_one_is_refused(alpha):
    with pytest.raises(ValueError, match="alpha"):
        ReliabilityTest(Untouchable(), Untouchable()).run(alpha=alpha)
    with pytest.raises(ValueError, match="alpha"):
        ReliabilityTest._run_classifier(y=np.array([0, 1]), prediction=np.array([0.2, 0.7]), alpha=alpha)
    with pytest.raises(ValueError, match="alpha"):
        ReliabilityTest._run_regressor(X=np.zeros((4, 1)), y=np.zeros(4), prediction=np.zeros(4), alpha=alpha)


@pytest.mark.parametrize("quantile, probabilities, expected", [
    (0.25, [0.875, 0.125, 0.5, 0.75, 0.25], [{1}, {0}, set(), {1}, {0}]),
    (0.625, [0.5, 0.375, 0.25, 0.875], [{0, 1}, {0, 1}, {0}, {1}]),
])
def test_prediction_sets_include_labels_whose_score_reaches_the_threshold(quantile, probabilities, expected):
    sets = ReliabilityTest.predict_interval_classifier(quantile, np.array(probabilities))
    assert sets == expected
    sets[0].add(7)
    assert 7 not in ReliabilityTest.predict_interval_classifier(quantile, np.array(probabilities))[0]


@pytest.mark.parametrize("quantile, y, probabilities, coverage, width", [
    (0.25, [1, 1, 1, 0], [0.5, 0.875, 0.125, 0.875], [False, True, False, False], [0, 1, 1, 1]),
    (0.625, [0.0, 1.0, 0.0], [0.5, 0.5, 0.25], [True, True, True], [2, 2, 1]),
])
def test_prediction_set_coverage_and_size(quantile, y, probabilities, coverage, width):
    sets, covered, size = ReliabilityTest._eval_classifier(quantile=quantile, y=np.array(y),
                                                           prediction=np.array(probabilities))
    assert covered.tolist() == coverage and size.tolist() == width
    assert [len(s) for s in sets] == width


@pytest.mark.parametrize("label", [2, -1])
def test_prediction_sets_refuse_labels_other_than_0_and_1(label):
    with pytest.raises(IndexError):
        ReliabilityTest._eval_classifier(quantile=0.3, y=np.array([0, label]), prediction=np.array([0.2, 0.7]))


# -- regression intervals --------------------------------------------------------------------


@pytest.mark.parametrize("low, high, qval, y, lower, upper, coverage, width", [
    # both ends inclusive
    (-1.0, 2.0, 0.5, [-1.5, 2.5, 2.6, -1.6], -1.5, 2.5, [True, True, False, False], 4.0),
    # a negative correction narrows the band
    (-1.0, 2.0, -0.25, [0.0, 1.8], -0.75, 1.75, [True, False], 2.5),
    # crossed quantile estimates: the width stays a distance
    (1.0, -1.0, 0.0, [0.0, 1.0], 1.0, -1.0, [False, False], 2.0),
])
def test_intervals_from_quantiles_and_correction(low, high, qval, y, lower, upper, coverage, width):
    n = len(y)
    ends_low, ends_high, covered, widths = ReliabilityTest._eval_regressor(
        model_qr=stub_table(low, high), calibration_qval=qval, X=np.zeros((n, 2)), y=np.array(y),
        prediction=np.zeros(n))
    assert ends_low.tolist() == [lower] * n and ends_high.tolist() == [upper] * n
    assert covered.tolist() == coverage and widths.tolist() == [width] * n


def test_interval_predictions_follow_table_order():
    low, high = ReliabilityTest.predict_interval_regressor(stub_table(5.0, -5.0), np.zeros((2, 1)))
    assert low.tolist() == [5.0, 5.0] and high.tolist() == [-5.0, -5.0]


@pytest.mark.parametrize("alpha, max_depth, random_state", [(0.1, 5, 0), (0.2, 3, 7)])
def test_quantile_table_holds_the_two_fitted_residual_estimators(alpha, max_depth, random_state):
    frame = regression_frame(60)
    X, y = frame.iloc[:, :-1].to_numpy(), frame["y"].to_numpy()
    model_qr, _ = ReliabilityTest._run_regressor(X=X, y=y, prediction=np.zeros(60), alpha=alpha,
                                                 max_depth=max_depth, random_state=random_state)
    assert list(model_qr) == ["low", "high"]
    assert [(e["quantile"], e["sign"]) for e in model_qr.values()] == [(alpha / 2, -1), (1 - alpha / 2, 1)]
    for entry in model_qr.values():
        estimator = entry["model"]
        assert isinstance(estimator, HistGradientBoostingRegressor)
        assert (estimator.loss, estimator.quantile, estimator.max_depth, estimator.random_state) == (
            "quantile", entry["quantile"], max_depth, random_state)


@pytest.mark.parametrize("n_rows, level", [
    (7, 1.0),      # 4 calibration rows: 0.9 * 5 / 4 exceeds 1, so the largest score
    (40, 0.945),   # 20 calibration rows: 0.9 * 21 / 20
])
def test_calibration_uses_the_finite_sample_level(n_rows, level):
    frame = regression_frame(n_rows, seed=3)
    X, y = frame.iloc[:, :-1].to_numpy(), frame["y"].to_numpy()
    prediction = 2.0 * X[:, 0]
    model_qr, qval = ReliabilityTest._run_regressor(X=X, y=y, prediction=prediction, alpha=0.1, random_state=4)
    _, val_idx = train_test_split(np.arange(n_rows), test_size=0.5, random_state=4)
    residual = (y - prediction)[val_idx]
    q_low, q_high = ReliabilityTest.predict_interval_regressor(model_qr, X[val_idx])
    scores = np.maximum(q_low - residual, residual - q_high)
    assert qval == pytest.approx(np.quantile(scores, level))


@pytest.mark.parametrize("kwargs, name", [
    ({"max_depth": True}, "max_depth"),
    ({"max_depth": 5.0}, "max_depth"),
    ({"random_state": None}, "random_state"),
    ({"random_state": np.int64(0)}, "random_state"),
    ({"alpha": "0.1"}, "alpha"),
])
def test_regressor_calibration_checks_argument_types(kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        ReliabilityTest._run_regressor(X=np.zeros((4, 1)), y=np.zeros(4), prediction=np.zeros(4), **kwargs)


def test_regressor_calibration_needs_two_rows():
    with pytest.raises(ValueError):
        ReliabilityTest._run_regressor(X=np.zeros((1, 1)), y=np.zeros(1), prediction=np.zeros(1))


# -- charts ----------------------------------------------------------------------------------


def test_interval_chart_draws_three_lines_over_ascending_response():
    options = ReliabilityTest._visualize_prediction_interval(
        y=np.array([3.0, 1.0, 2.0]), pred=np.array([30.0, 10.0, 20.0]), low=np.array([2.0, 0.0, 1.0]),
        high=np.array([4.0, 2.0, 3.0]))
    assert [s["name"] for s in options["series"]] == ["Pred", "Low", "High"]
    assert [s["data"] for s in options["series"]] == [
        [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]], [[1.0, 0.0], [2.0, 1.0], [3.0, 2.0]],
        [[1.0, 2.0], [2.0, 3.0], [3.0, 4.0]]]
    assert options["title"]["text"] == "Reliability Test" and options["tooltip"]["show"] is False
    assert (options["xAxis"][0]["name"], options["yAxis"][0]["name"]) == ("Actual Response", "Prediction Values")


def test_interval_chart_lines_pass_through_evenly_spaced_samples_of_a_large_partition():
    from kavrin.testsuite.diagnose import reliability

    rng = np.random.default_rng(0)
    n = reliability.CHART_POINTS * 5 + 3
    y = rng.normal(size=n)
    options = ReliabilityTest._visualize_prediction_interval(y=y, pred=2 * y, low=y - 1, high=y + 1)
    ordered = np.sort(y)
    for series, shift in zip(options["series"], (None, -1, 1)):
        points = np.array(series["data"])
        assert points.shape == (reliability.CHART_POINTS, 2)
        assert points[0, 0] == ordered[0] and points[-1, 0] == ordered[-1]
        assert np.all(np.diff(points[:, 0]) >= 0)
        expected = 2 * points[:, 0] if shift is None else points[:, 0] + shift
        assert np.allclose(points[:, 1], expected)


def test_set_chart_draws_the_calibration_curve_and_each_sample_set():
    y = np.array([0, 1, 1, 0, 1])
    pred = np.array([0.95, 0.05, 0.5, 0.45, 0.97])
    options = ReliabilityTest._visualize_prediction_set(y=y, pred=pred,
                                                        prediction_sets=[{1}, {0}, {1, 0}, set(), {1}])
    curve, *points = options["series"]
    # three occupied bins, in ascending mean probability; empty bins are left out
    assert curve["name"] == "Calib Curve"
    assert curve["data"] == [[0.05, 1.0], [0.475, 0.5], [0.96, 0.5]]
    assert {s["name"]: s["data"] for s in points} == {
        "Pred Set: {1}": [[0.95, 0.0], [0.97, 1.0]], "Pred Set: {0}": [[0.05, 1.0]],
        "Pred Set: {0, 1}": [[0.5, 1.0]], "Pred Set: {}": [[0.45, 0.0]]}
    assert (options["xAxis"][0]["min"], options["xAxis"][0]["max"]) == (-0.05, 1.05)
    assert options["yAxis"][0]["name"] == "Probability of Being Grounded"
    assert options["tooltip"]["precision"] == 4


def test_set_chart_refuses_foreign_labels():
    with pytest.raises(KeyError):
        ReliabilityTest._visualize_prediction_set(y=np.array([0]), pred=np.array([0.3]), prediction_sets=[{2}])


# -- the test --------------------------------------------------------------------------------


def test_test_is_a_test_base_with_its_key():
    test = ReliabilityTest(dataset="ds", model="m")
    assert isinstance(test, TestBase) and (test.dataset, test.model, test.key) == ("ds", "m",
                                                                                   "diagnose_reliability")
    assert ReliabilityTest.run.__doc__.splitlines()[0] == "Evaluates model reliability using split conformal prediction."


def test_regression_result_on_a_shared_partition(regression_setup):
    dataset, model, result = regression_setup
    assert isinstance(result, ValidationResult)
    assert (result.key, result.data, result.model) == ("diagnose_reliability", "synthetic", model.name)
    assert list(result.inputs.items()) == [
        ("alpha", 0.1), ("max_depth", 5), ("random_state", 0), ("test_dataset", "test"), ("test_size", 0.5),
        ("train_dataset", "test"), ("width_threshold", 0.1)]
    interval = result.value["interval"]
    assert list(result.value) == ["interval", "data_info"]
    assert list(interval) == ["X", "y", "sample_idx", "Prediction", "Coverage", "Width"]
    # 100 rows calibrate and 100 are evaluated, in the split's permuted order
    _, expected_idx = train_test_split(np.arange(200), test_size=0.5, random_state=0)
    assert interval["sample_idx"] == expected_idx.tolist()
    X, y, _ = dataset.get_X_y_data(dataset="test")
    assert np.allclose(interval["X"], X[expected_idx]) and np.allclose(interval["y"], y[expected_idx, 0])
    assert np.allclose(interval["Prediction"], 2.0 * X[expected_idx, 0])
    assert all(type(c) is bool for c in interval["Coverage"]) and min(interval["Width"]) >= 0
    info = result.value["data_info"]
    assert list(info.items())[:2] == [("dataset1", "test"), ("dataset2", "test")]
    assert (info["name1"], info["name2"]) == ("Unreliable", "Remaining")
    assert len(info["sample_idx1"]) == 10 and len(info["sample_idx2"]) == 90
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == sorted(interval["sample_idx"])
    width = dict(zip(interval["sample_idx"], interval["Width"]))
    ordered = [width[i] for i in info["sample_idx1"] + info["sample_idx2"]]
    assert ordered == sorted(ordered, reverse=True)
    assert list(result.table.columns) == ["Avg.Width", "Avg.Coverage"] and result.table.index.tolist() == [0]
    assert result.table.dtypes.tolist() == [np.float64, np.float64]
    assert result.table.iloc[0].tolist() == pytest.approx([np.mean(interval["Width"]),
                                                           np.mean(interval["Coverage"])])
    assert "chart_id" in result.options and [s["name"] for s in result.options["series"]] == ["Pred", "Low", "High"]


def test_classification_result_marks_empty_and_double_sets(classification_setup):
    dataset, model, result = classification_setup
    interval, info = result.value["interval"], result.value["data_info"]
    X, y, _ = dataset.get_X_y_data(dataset="test")
    positions = np.array(interval["sample_idx"])
    assert np.allclose(interval["Prediction"], model.predict_proba(X[positions])[:, 1])
    assert set(interval["Width"]) <= {0, 1, 2} and {0, 2} & set(interval["Width"])
    width = dict(zip(interval["sample_idx"], interval["Width"]))
    assert info["sample_idx1"] == sorted(info["sample_idx1"], key=interval["sample_idx"].index)
    assert all(width[i] != 1 for i in info["sample_idx1"]) and all(width[i] == 1 for i in info["sample_idx2"])
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == sorted(interval["sample_idx"])
    for cov, size in zip(interval["Coverage"], interval["Width"]):
        assert cov is (True if size == 2 else False if size == 0 else cov)
    assert np.mean(interval["Coverage"]) == pytest.approx(0.8, abs=0.1)
    assert result.table["Avg.Coverage"].iloc[0] == pytest.approx(np.mean(interval["Coverage"]))
    assert result.options["series"][0]["name"] == "Calib Curve"


@pytest.mark.parametrize("width_threshold, n_unreliable", [
    (0.0, 0), (0.1, 10), (0.29, 28), (1.0, 100), (1.5, 100), (-0.05, 95),
])
def test_width_threshold_marks_the_widest_share(regression_setup, width_threshold, n_unreliable):
    dataset, model, default = regression_setup
    result = ReliabilityTest(dataset, model).run(width_threshold=width_threshold)
    info = result.value["data_info"]
    assert len(info["sample_idx1"]) == n_unreliable and len(info["sample_idx2"]) == 100 - n_unreliable
    assert info["sample_idx1"] + info["sample_idx2"] == (default.value["data_info"]["sample_idx1"]
                                                        + default.value["data_info"]["sample_idx2"])
    assert result.inputs["width_threshold"] == width_threshold


def test_partitions_by_name_use_every_row_in_order():
    dataset = make_dataset(regression_frame(120), test_ratio=0.25)
    model = true_regression_model()
    results = [ReliabilityTest(dataset, model).run("train", "test", test_size=size) for size in (0.2, 0.8)]
    assert results[0].value == results[1].value
    info = results[0].value["data_info"]
    assert results[0].value["interval"]["sample_idx"] == list(range(30))
    assert sorted(info["sample_idx1"] + info["sample_idx2"]) == list(range(30))
    assert len(info["sample_idx1"]) == 3


@pytest.mark.parametrize("n_rows, test_size, n_evaluated", [(14, 0.5, 4), (20, 0.5, 5), (40, 0.25, 5)])
def test_shared_partition_is_split_by_test_size(n_rows, test_size, n_evaluated):
    dataset = make_dataset(classification_frame(n_rows, seed=1))
    result = ReliabilityTest(dataset, true_classification_model()).run(test_size=test_size)
    assert len(result.value["interval"]["sample_idx"]) == n_evaluated


def test_regression_with_nine_evaluated_rows_marks_none():
    dataset = make_dataset(regression_frame(36))  # 18 test rows, 9 evaluated
    result = ReliabilityTest(dataset, true_regression_model()).run()
    info = result.value["data_info"]
    assert info["sample_idx1"] == [] and len(info["sample_idx2"]) == 9


def test_runs_are_repeatable_and_seeded_without_global_state(regression_setup):
    dataset, model, default = regression_setup
    state = np.random.get_state()
    again = ReliabilityTest(dataset, model).run()
    assert np.array_equal(np.random.get_state()[1], state[1])
    assert again.value == default.value and again.table.equals(default.table)
    other = ReliabilityTest(dataset, model).run(random_state=1)
    assert other.value["interval"]["sample_idx"] != default.value["interval"]["sample_idx"]


@pytest.mark.parametrize("kwargs, name", [
    ({"max_depth": True}, "max_depth"),
    ({"random_state": None}, "random_state"),
    ({"train_dataset": None}, "train_dataset"),
    ({"test_dataset": b"test"}, "test_dataset"),
    ({"test_size": "0.5"}, "test_size"),
    ({"width_threshold": None}, "width_threshold"),
])
def test_argument_types_are_checked_before_any_work(kwargs, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        ReliabilityTest(Untouchable(), Untouchable()).run(**kwargs)


@pytest.mark.parametrize("kwargs, error", [
    ({"train_dataset": "nowhere", "test_dataset": "test"}, ValueError),
    ({"test_size": 1}, ValueError),
    ({"test_size": 0.0}, ValueError),
])
def test_bad_partitions_fail(regression_setup, kwargs, error):
    dataset, model, _ = regression_setup
    with pytest.raises(error):
        ReliabilityTest(dataset, model).run(**kwargs)


def test_unknown_task_type_fails_before_predicting():
    class OddDataSet:
        name, task_type = "odd", "Clustering"

        def get_X_y_data(self, dataset):
            return np.zeros((10, 2)), np.zeros((10, 1)), None

    model = true_regression_model(2)
    with pytest.raises(ValueError, match="Clustering"):
        ReliabilityTest(OddDataSet(), model).run()
    assert model.calls == 0



def test_quantile_models_run_on_one_thread_and_the_model_on_its_own(monkeypatch):
    # The module's fixture leaves two threads to every pool: the model under test sees them.
    seen = []

    class Recording(HistGradientBoostingRegressor):
        def fit(self, X, y, sample_weight=None):
            seen.append(("fit", pool_threads()))
            return super().fit(X, y, sample_weight)

        def predict(self, X):
            seen.append(("predict", pool_threads()))
            return super().predict(X)

    class RecordingModel(LinearRegressorStandIn):
        def predict(self, X):
            seen.append(("model", pool_threads()))
            return super().predict(X)

    monkeypatch.setattr(reliability, "HistGradientBoostingRegressor", Recording)
    ReliabilityTest(make_dataset(regression_frame(80)), RecordingModel([2.0, 0.0, 0.0])).run()
    assert [step for step, _ in seen] == ["model", "fit", "fit", "predict", "predict", "predict", "predict"]
    assert [threads for step, threads in seen] == [{2}] + [{1}] * 6
