"""What a user reads when a call names something that does not exist (the wrong name and the choices), or
gets input it cannot work on (the column or the partition)."""

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import (
    LinearRegressorStandIn,
    LogisticClassifierStandIn,
    classification_frame,
    make_dataset,
    regression_frame,
)

GROUPS = {"g": {"feature": "group", "protected": 1, "reference": 0}}
# The model's features, or every column where a column of any role is accepted.
LISTS = ("x0, x1, x2, x3", "x0, x1, x2, x3, group, y")


@pytest.fixture(scope="module")
def suite():
    frame = classification_frame(400, n_features=4)
    frame.insert(4, "group", (frame["x3"] > 0).astype(int))
    dataset = make_dataset(frame)
    dataset.set_protected_features(["group"])
    models = [LogisticClassifierStandIn([2.0, -1.0, 0.0, 0.0], name=name) for name in ("a", "b")]
    suite = LocalTestSuite(dataset=dataset, model=models[0], models=models, name="messages")
    return suite


@pytest.mark.parametrize("call", [
    lambda ts: ts.diagnose_accuracy_table(metric="mse"),
    lambda ts: ts.diagnose_slicing_accuracy(features="x0", metric="mse"),
    lambda ts: ts.diagnose_robustness(metric="mse"),
    lambda ts: ts.diagnose_resilience(metric="mse"),
    lambda ts: ts.diagnose_mitigate_unfair_thresholding(group_config=GROUPS, performance_metric="mse"),
    lambda ts: ts.compare_accuracy_table(metric="mse"),
    lambda ts: ts.compare_slicing_overfit(features="x0", metric="mse"),
], ids=["accuracy", "slicing", "robustness", "resilience", "thresholding", "compare-accuracy", "compare-overfit"])
def test_unknown_metric_names_the_value_and_the_choices(suite, call):
    with pytest.raises(ValueError) as info:
        call(suite)
    assert str(info.value) == ("Invalid metric name encountered. Got 'mse'; the metric names are MSE, MAE, R2, "
                               "ACC, AUC, F1, LogLoss, Brier.")


@pytest.mark.parametrize("call, error", [
    (lambda ts: ts.explain_hstatistic(features=("x0", "nope")), ValueError),
    (lambda ts: ts.explain_pdp(features="nope"), ValueError),
    (lambda ts: ts.explain_ale(features=[("nope",)]), ValueError),
    (lambda ts: ts.diagnose_slicing_accuracy(features="nope"), Exception),
    (lambda ts: ts.diagnose_residual_analysis(features="nope"), ValueError),
    (lambda ts: ts.compare_slicing_accuracy(features="nope"), ValueError),
    (lambda ts: ts.get_dataset().eda_1d(feature="nope"), ValueError),
    (lambda ts: ts.get_dataset().eda_2d(feature_x="x0", feature_y="nope"), ValueError),
    (lambda ts: ts.get_dataset().eda_correlation(features=["x0", "nope"]), ValueError),
], ids=["hstatistic", "pdp", "ale", "slicing", "residuals", "compare-slicing", "eda_1d", "eda_2d", "correlation"])
def test_unknown_feature_has_one_wording_listing_the_features(suite, call, error):
    with pytest.raises(error) as info:
        call(suite)
    message = str(info.value)
    assert "Feature 'nope' is not in the provided feature_names list. The data set's features are: " in message
    listed = message.split("features are: ")[1].rstrip(".")
    assert listed in LISTS


def test_unknown_built_in_data_set_lists_the_built_in_names():
    from kavrin import DataSet

    with pytest.raises(RuntimeError, match="^The specified data does not exist. The built-in data sets are: "
                                           "BikeSharing, TaiwanCredit, SimuCredit, CaliforniaHousing;"):
        DataSet().load("Taiwan")


def _with(column, values):
    def change(frame):
        frame[column] = values(frame)
        return frame
    return change


def _unchanged(frame):
    return frame


class FirstFeatureStandIn(LinearRegressorStandIn):
    """A fixed linear model of the first feature alone, which reads no other column: it predicts
    whatever the others hold."""

    def predict(self, X):
        self.calls += 1
        return np.asarray(np.asarray(X)[:, 0], dtype=float) * self.coef[0]


def _bad_input_suite(change):
    """A regression suite on 60 rows changed by ``change``, with the extra partitions "one" and "three" of its
    first rows."""
    frame = change(regression_frame(60))
    dataset = make_dataset(frame)
    dataset.set_raw_extra_data("one", frame.iloc[:1])
    dataset.set_raw_extra_data("three", frame.iloc[:3])
    return LocalTestSuite(dataset=dataset, model=FirstFeatureStandIn([2.0, 0.0, 0.0]), name="bad-input")


def _none_in_the_first_row(frame):
    frame["x2"] = frame["x2"].astype(object)
    frame.loc[0, "x2"] = None
    return frame


# (change of the table, call, fragments of the message)
BAD_INPUTS = {
    "lime-none": (_none_in_the_first_row, lambda ts: ts.explain_lime(dataset="main"),
                  ["Sample 0 of 'main'", "'x2'", "impute"]),
    "lime-all-missing": (_with("x2", lambda frame: np.nan), lambda ts: ts.explain_lime(),
                         ["without a value in 'test': 'x2'"]),
    "lime-date": (_with("x2", lambda frame: pd.date_range("2020-01-01", periods=len(frame))),
                  lambda ts: ts.explain_lime(), ["'x2'", "the LIME explainer can only be fitted on numbers"]),
    "lime-mixed": (_with("x2", lambda frame: np.where(np.arange(len(frame)) % 3, frame["x2"], "n/a").astype(object)),
                   lambda ts: ts.explain_lime(), ["'x2'", "the LIME explainer can only be fitted on numbers"]),
    "reliability-one-row": (_unchanged, lambda ts: ts.diagnose_reliability(train_dataset="one"),
                            ["partition 'one'", "1 row"]),
    "reliability-one-row-split": (_unchanged,
                                  lambda ts: ts.diagnose_reliability(train_dataset="one", test_dataset="one"),
                                  ["partition 'one'", "0 calibration and 1 evaluated"]),
    "slicing-reliability-one-row": (_unchanged,
                                    lambda ts: ts.diagnose_slicing_reliability(features="x0", train_dataset="one",
                                                                               test_dataset="one"),
                                    ["partition 'one'", "0 calibration"]),
    "pca-all-missing": (_with("x2", lambda frame: np.nan), lambda ts: ts.get_dataset().eda_pca(),
                        ["'main' has 0", "every row: 'x2'"]),
    "pca-one-row": (_unchanged, lambda ts: ts.get_dataset().eda_pca(dataset="one", n_components=1),
                    ["needs at least 2 rows", "'one' has 1"]),
    "pca-fewer-rows-than-components": (_unchanged, lambda ts: ts.get_dataset().eda_pca(dataset="three"),
                                       ["(n_components=4) needs at least 4 rows", "'three' has 3"]),
    "cblof-one-row": (_unchanged, lambda ts: ts.get_dataset().detect_outlier_cblof(dataset="one"),
                      ["'one' (1 row(s))", "n_clusters=10"]),
    "load-huge-integer": (_unchanged, lambda ts: ts.get_dataset().load_dataframe(
        pd.DataFrame({"count": pd.Series([1, 10 ** 400, 3], dtype=object), "y": [1.0, 2.0, 3.0]})),
                          ["Column 'count'", "too large for a float"]),
}


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("case", sorted(BAD_INPUTS))
def test_bad_input_is_refused_naming_the_column_or_partition(case, mlflow_home):
    change, call, fragments = BAD_INPUTS[case]
    suite = _bad_input_suite(change)
    names = suite.get_dataset().all_feature_names
    with pytest.raises(ValueError) as info:
        call(suite)
    for fragment in fragments:
        assert fragment in str(info.value)
    assert suite.get_dataset().all_feature_names == names  # nothing lost


@pytest.mark.parametrize("call", [
    lambda ts: ts.diagnose_accuracy_table(),
    lambda ts: ts.explain_pfi(n_repeats=1),
    lambda ts: ts.compare_accuracy_table(),
], ids=["accuracy", "pfi", "compare-accuracy"])
def test_a_model_that_cannot_take_missing_values_names_the_features(call, mlflow_home):
    """The tests hand the model a matrix: its refusal names the data set's features, not "column 1"."""
    from kavrin.models import KvGLMTreeRegressor

    frame = regression_frame(60)
    frame.loc[::2, "x1"] = np.nan
    dataset = make_dataset(frame)
    X, y, _ = dataset.get_X_y_data("train")
    complete = ~np.isnan(X).any(axis=1)
    model = KvGLMTreeRegressor(name="glm").fit(X[complete], y[complete])
    suite = LocalTestSuite(dataset=dataset, model=model, models=[model], name="gaps")
    with pytest.raises(ValueError, match=r"^KvGLMTreeRegressor cannot take missing values; \d+ rows have some, in x1\. "):
        call(suite)


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("value, counted", [(np.nan, "1 missing"), (-np.inf, "1 infinite")],
                         ids=["missing-target", "infinite-target"])
def test_a_target_with_a_missing_or_infinite_value_is_refused_naming_the_partition(value, counted, mlflow_home):
    # The suite refuses such a data set, so the data set's own analyses are called on it directly.
    frame = regression_frame(60)
    frame.loc[0, "y"] = value
    dataset = make_dataset(frame)
    refused = "^The target 'y' of 'main' has " + counted + r" value\(s\); every model"
    with pytest.raises(ValueError, match=refused):
        dataset.feature_select_xgbpfi(dataset="main")
    with pytest.raises(ValueError, match=refused):
        dataset.feature_select_rcit(dataset="main", n_forwards=1)
    with pytest.raises(ValueError, match=refused):
        LocalTestSuite(dataset=dataset, model=LinearRegressorStandIn([2.0, 0.0, 0.0]))
