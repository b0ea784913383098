"""What a user reads when a call names something that does not exist: the wrong name and the choices."""

import pytest

from kavrin.testsuite.suite import LocalTestSuite
from tests.testsuite.diagnose.conftest import LogisticClassifierStandIn, classification_frame, make_dataset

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
