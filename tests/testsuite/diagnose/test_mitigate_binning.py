import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import mean_squared_error, roc_auc_score

from kavrin.testsuite.diagnose.mitigate_binning import MitigateUnFairBinning
from kavrin.testsuite.utils.fairness import calculate_metric, parse_group_config
from kavrin.testsuite.utils.slicing_utils import get_slicing_bins
from tests.testsuite.diagnose.conftest import (make_dataset, regression_frame, true_classification_model,
                                               true_regression_model)
from tests.testsuite.diagnose.fairness_data import fairness_dataset, group_config, with_protected

GENDER = {"Gender": {"feature": "Gender", "protected": "F", "reference": "M"}}


def groups_of(dataset, config, partition="test"):
    return parse_group_config(data=dataset.get_protected_data(dataset=partition),
                              feature_names=dataset.protected_feature_names, group_config=config)


def binned(X, column, edges):
    """The reference binning: every value replaced by its bin's mean, bins found by digitize."""
    X = X.copy()
    idx = np.digitize(X[:, column], bins=np.asarray(edges)[1:-1], right=False)
    for val in np.unique(idx):
        X[idx == val, column] = X[idx == val, column].mean()
    return X


@pytest.fixture(scope="module")
def regression():
    dataset, model = fairness_dataset("regression"), true_regression_model()
    config = group_config()
    return dataset, model, config, MitigateUnFairBinning(dataset, model).run(group_config=config)


def test_result_layout(regression):
    dataset, model, config, result = regression
    assert result.key == "diagnose_mitigate_unfair_binning" and result.model == model.name
    assert list(result.inputs) == ["binning_features", "binning_method", "bins", "dataset", "favorable_label",
                                   "group_config", "metric", "performance_metric"]
    assert result.inputs["binning_features"] is None and result.inputs["group_config"] is config
    assert list(result.value) == ["x0", "x1", "x2"]
    fairness, performance = result.table["Fairness"], result.table["Performance"]
    assert list(result.table) == ["Fairness", "Performance"]
    assert fairness.index.name == performance.index.name == "Features"
    assert fairness.columns.tolist() == ["Gender", "Age", "Weights"] and performance.columns.tolist() == ["MSE"]
    assert list(result.options) == ["Gender", "Age", "Weights"]
    assert fairness.loc["x1", "Age"] == result.value["x1"]["Fairness"]["Age"]


def test_binned_scores_equal_the_reference_binning(regression):
    dataset, model, config, result = regression
    X, y, _ = dataset.get_X_y_data(dataset="test")
    groups = groups_of(dataset, config)
    edges = np.linspace(X[:, 0].min(), X[:, 0].max(), 11)
    prediction = model.predict(binned(X, 0, edges))
    assert result.value["x0"]["Performance"]["MSE"] == pytest.approx(mean_squared_error(y.ravel(), prediction))
    for name, group in groups.items():
        expected = calculate_metric(metric="SMD", y=y, prediction=prediction, protected=group["protected"],
                                    reference=group["reference"])
        assert result.value["x0"]["Fairness"][name] == pytest.approx(expected)
    # The model ignores x2: binning it changes nothing, and the dashed lines mark the baseline.
    baseline = model.predict(X)
    assert result.value["x2"]["Performance"]["MSE"] == pytest.approx(mean_squared_error(y.ravel(), baseline))
    line = result.options["Gender"]["series"][0]["markLine"]["data"][0]["xAxis"]
    assert line == pytest.approx(result.value["x2"]["Performance"]["MSE"])


@pytest.mark.parametrize("binning_features, entries", [
    ("x1", ["x1"]),
    (("x2", "x0"), ["x2", "x0"]),
    ([], []),
    (["x1", "x1"], ["x1"]),
])
def test_binning_features_forms(binning_features, entries):
    dataset, model = fairness_dataset("regression", n_rows=60), true_regression_model()
    result = MitigateUnFairBinning(dataset, model).run(group_config=GENDER, binning_features=binning_features)
    assert list(result.value) == entries and result.inputs["binning_features"] is binning_features
    assert result.table["Fairness"].index.tolist() == entries == result.table["Performance"].index.tolist()
    assert list(result.options) == ["Gender"]


def test_classification_scores_probabilities_and_labels_where_the_metric_needs_them():
    dataset, model = fairness_dataset("classification"), true_classification_model()
    X, y, _ = dataset.get_X_y_data(dataset="test")
    group = groups_of(dataset, GENDER)["Gender"]
    air = MitigateUnFairBinning(dataset, model).run(group_config=GENDER, binning_features="x2")
    expected_air = calculate_metric(metric="AIR", y=y, prediction=model.predict_proba(X)[:, 1],
                                    protected=group["protected"], reference=group["reference"])
    assert air.value["x2"]["Fairness"]["Gender"] == pytest.approx(expected_air)
    assert air.value["x2"]["Performance"]["AUC"] == pytest.approx(roc_auc_score(y.ravel(),
                                                                                model.predict_proba(X)[:, 1]))
    for metric in ("PR", "RR"):
        result = MitigateUnFairBinning(dataset, model).run(group_config=GENDER, metric=metric,
                                                           binning_features=("x0", "x2"))
        expected = calculate_metric(metric=metric, y=y, prediction=model.predict(X), protected=group["protected"],
                                    reference=group["reference"])
        assert result.value["x2"]["Fairness"]["Gender"] == pytest.approx(expected)
        assert np.isfinite(result.value["x0"]["Fairness"]["Gender"])


def test_a_categorical_feature_keeps_its_values():
    frame = with_protected(pd.DataFrame({"x0": np.tile([0.0, 1.0, 2.0, 3.0], 25),
                                         "x1": np.linspace(-1, 1, 100), "x2": np.zeros(100),
                                         "y": np.linspace(0, 5, 100)}))
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    assert dataset.feature_types[0] == "categorical"
    model = true_regression_model()
    result = MitigateUnFairBinning(dataset, model).run(group_config=GENDER, binning_features=["x0", "x1"],
                                                       bins=2)
    X, y, _ = dataset.get_X_y_data(dataset="test")
    assert result.value["x0"]["Performance"]["MSE"] == pytest.approx(mean_squared_error(y.ravel(), model.predict(X)))


@pytest.mark.parametrize("method, bins", [
    ("quantile", 4),
    ("precompute", {"x0": [-1.0, 0.0, 1.0], "x1": [0.0, 1.0], "x2": [-5.0, 5.0]}),
])
def test_other_binning_methods(method, bins):
    dataset, model = fairness_dataset("regression", n_rows=80), true_regression_model()
    result = MitigateUnFairBinning(dataset, model).run(group_config=GENDER, binning_method=method, bins=bins)
    X, y, _ = dataset.get_X_y_data(dataset="test")
    edges = (np.unique(np.quantile(X[:, 0], np.linspace(0, 1, 5))) if method == "quantile" else bins["x0"])
    expected = mean_squared_error(y.ravel(), model.predict(binned(X, 0, edges)))
    assert result.value["x0"]["Performance"]["MSE"] == pytest.approx(expected)


def test_xgboost_stump_bins():
    dataset, model = fairness_dataset("regression", n_rows=120), true_regression_model()
    result = MitigateUnFairBinning(dataset, model).run(group_config=GENDER, binning_method="auto-xgb1", bins=8,
                                                       binning_features="x0")
    X, y, weights = dataset.get_X_y_data(dataset="test")
    bins, _ = get_slicing_bins(X=X, residuals=y.ravel() - model.predict(X), sample_weight=weights,
                               feature_names=dataset.feature_names, feature_types=dataset.feature_types,
                               method="auto-xgb1", bins=8)
    expected = mean_squared_error(y.ravel(), model.predict(binned(X, 0, bins["x0"])))
    assert len(bins["x0"]) > 2 and result.value["x0"]["Performance"]["MSE"] == pytest.approx(expected)


def test_partial_precomputed_bins_name_the_missing_feature():
    dataset, model = fairness_dataset("regression", n_rows=40), true_regression_model()
    with pytest.raises(KeyError, match="No bins for feature 'x1'"):
        MitigateUnFairBinning(dataset, model).run(group_config=GENDER, binning_method="precompute",
                                                  bins={"x0": [0, 1]})


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(favorable_label=True), TypeError, "favorable_label"),
    (dict(binning_method=None), TypeError, "binning_method"),
    (dict(performance_metric=1), TypeError, "performance_metric"),
    (dict(binning_features=3), TypeError, "binning_features"),
    (dict(metric="smd"), ValueError, "Unknown fairness metric 'smd'"),
    (dict(performance_metric="AUCPR"), ValueError, "Invalid metric name encountered."),
    (dict(binning_features=["x9"]), KeyError, "x9"),
    (dict(binning_method="kmeans"), ValueError, "Unknown binning method"),
])
def test_bad_arguments(kwargs, error, message):
    dataset = fairness_dataset("regression", n_rows=40)
    with pytest.raises(error, match=message):
        MitigateUnFairBinning(dataset, true_regression_model()).run(GENDER, **kwargs)


def test_no_groups_keeps_the_performance():
    dataset, model = fairness_dataset("regression", n_rows=40), true_regression_model()
    result = MitigateUnFairBinning(dataset, model).run(group_config={})
    assert result.table["Fairness"].shape == (3, 0) and result.options == {}
    assert result.value["x0"]["Fairness"] == {} and "MSE" in result.value["x0"]["Performance"]


@pytest.mark.parametrize("zone", [None, "Europe/Berlin"])
def test_missing_dates_stay_missing_and_out_of_their_bins_mean(zone):
    """A zoned feature's bin means stay in its zone (the previous version gave the model
    zone-less UTC times in their place)."""
    rng = np.random.default_rng(3)
    frame = with_protected(pd.DataFrame({"x0": rng.normal(size=200), "y": rng.normal(size=200)}))
    days = pd.Series(pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 360, 200), unit="D"))
    frame.insert(1, "day", days if zone is None else days.dt.tz_localize(zone))
    frame.loc[::10, "day"] = pd.NaT
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    seen = []

    class DateModel:
        name = "dates"

        def predict(self, X):
            seen.append(pd.to_datetime(X[:, 1]))
            return np.asarray(X[:, 0], dtype=float)

    MitigateUnFairBinning(dataset, DateModel()).run(group_config=GENDER, binning_features="day", bins=2)
    original = pd.to_datetime(dataset.get_X_y_data(dataset="test")[0][:, 1])
    binned_days = seen[-1]
    assert binned_days.tz == original.tz and str(original.tz) == str(zone)
    missing = original.isna()
    assert missing.any() and binned_days[missing].isna().all()
    present = ~missing
    first = present & (original < original[present].min() + (original[present].max() - original[present].min()) / 2)
    assert binned_days[first].nunique() == 1
    assert abs(binned_days[first][0] - original[first].mean()) < pd.Timedelta("1us")


class RecordingRegressor:
    """The true regression model reading a missing value as 0, as a model that takes missing
    values does; it keeps every feature matrix it predicts."""

    name = "recording"

    def __init__(self):
        self.seen = []

    def predict(self, X):
        self.seen.append(np.array(X, dtype=float))
        return 2.0 * np.nan_to_num(self.seen[-1][:, 0])


@pytest.mark.parametrize("method, bins, hand_edges", [
    ("uniform", 4, lambda present: np.linspace(present.min(), present.max(), 5)),
    ("quantile", 4, lambda present: np.unique(np.quantile(present, np.linspace(0, 1, 5)))),
    ("precompute", {"x0": [-1.0, 0.0, 1.0]}, lambda present: np.array([-1.0, 0.0, 1.0])),
])
def test_missing_numbers_stay_missing_and_out_of_their_bins_mean(method, bins, hand_edges):
    rng = np.random.default_rng(4)
    frame = with_protected(regression_frame(200))
    frame.loc[rng.random(200) < 0.25, "x0"] = np.nan
    dataset = make_dataset(frame)
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    model = RecordingRegressor()
    result = MitigateUnFairBinning(dataset, model).run(group_config=GENDER, binning_features="x0",
                                                       binning_method=method, bins=bins)
    X, y, _ = dataset.get_X_y_data(dataset="test")
    column = X[:, 0].astype(float)
    rows = np.flatnonzero(~np.isnan(column))
    # By hand: each present value takes the mean of the present values of its bin.
    expected = column.copy()
    codes = np.digitize(column[rows], bins=hand_edges(column[rows])[1:-1])
    for code in np.unique(codes):
        expected[rows[codes == code]] = column[rows[codes == code]].mean()
    assert rows.size < column.size and np.unique(codes).size > 1
    np.testing.assert_array_equal(model.seen[-1][:, 0], expected)  # NaN exactly where the value misses
    hand_X = X.astype(float)
    hand_X[:, 0] = expected
    assert result.value["x0"]["Performance"]["MSE"] == pytest.approx(
        mean_squared_error(y.ravel(), model.predict(hand_X)))
