import re
import warnings

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.testsuite.base import TestBase
from kavrin.testsuite.diagnose.accuracy_table import AccuracyTable
from kavrin.testsuite.diagnose.fairness import FairnessTest
from kavrin.testsuite.diagnose.mitigate_binning import MitigateUnFairBinning
from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_analysis import ResidualAnalysis
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.diagnose.residual_interpret import ResidualInterpret
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from kavrin.testsuite.diagnose.slicing_fairness import SlicingFairness
from kavrin.testsuite.diagnose.slicing_overfit import SlicingOverfit
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from kavrin.testsuite.diagnose.slicing_robustness import SlicingRobustness
from kavrin.testsuite.explain.ale import ALEExplainer
from kavrin.testsuite.explain.lime_explainer import LIMEExplainer
from kavrin.testsuite.explain.pfi import PFIExplainer
from kavrin.testsuite.explain.shap_explainer import SHAPExplainer
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from tests.testsuite.diagnose.conftest import make_dataset, regression_frame
from tests.testsuite.diagnose.fairness_data import with_protected


def test_base_keeps_its_inputs_and_offers_metric_defaults():
    models = [object(), object()]
    test = TestBase("ds", models)
    assert test.dataset == "ds" and test.model is models
    assert (test.REGRESSION_METRIC_DEFAULT, test.CLASSIFICATION_METRIC_DEFAULT) == ("MSE", "AUC")
    assert test.REGRESSION_METRICS == ["MSE", "MAE", "R2"]
    assert test.CLASSIFICATION_METRICS == ["ACC", "AUC", "F1", "LogLoss", "Brier"]
    assert (test.FAIRNESS_METRIC_REGRESSION, test.FAIRNESS_METRIC_CLASSIFICATION) == ("SMD", "AIR")
    assert not hasattr(test, "key")


# -- the partition checks every test makes before its model sees the rows ---------------------------


class Partitions:
    """A data set of one partition, "p", as ``get_X_y_data`` gives it."""

    feature_names = ["a", "b", "c"]
    target_feature_name = "t"

    def __init__(self, X, y, task_type=REGRESSION):
        self.X, self.y, self.task_type = np.asarray(X), y, task_type

    def get_X_y_data(self, dataset):
        assert dataset == "p"
        return self.X, self.y, None


ROWS = np.arange(12.0).reshape(4, 3)


@pytest.mark.parametrize("X, y, target, message", [
    (ROWS[:0], np.zeros((0, 1)), False, "The partition 'p' has no rows"),
    (ROWS, None, True, "The data set has no target"),
    (ROWS, np.array([[1.0], [np.nan], [np.nan], [0.0]]), True,
     "The target 't' of 'p' has 2 missing value(s); the test needs a finite target for every sample: drop those "
     "rows or impute the target (the data set's impute_missing, or the Imputation of the data processing panel)."),
    (ROWS, np.array([[1.0], [np.inf], [0.0], [0.0]]), True,
     "The target 't' of 'p' has 1 infinite value(s); the test needs a finite target for every sample: drop those "
     "rows."),
    (ROWS, np.array([[-np.inf], [np.nan], [np.nan], [0.0]]), True, "has 2 missing and 1 infinite value(s)"),
    (ROWS, np.array([["a"], [None], ["b"], ["a"]], dtype=object), True, "has 1 missing value(s)"),
])
def test_a_partition_without_rows_or_a_finite_target_is_refused(X, y, target, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        TestBase(Partitions(X, y), None)._checked_data("p", target=target)


def test_a_target_is_read_only_when_the_test_uses_it_and_one_class_warns():
    y = np.array([[1.0], [np.nan], [1.0], [1.0]])
    X, read_y, weights = TestBase(Partitions(ROWS, y), None)._checked_data("p", target=False)
    assert X is not None and read_y is y and weights is None
    with pytest.warns(UserWarning, match="The target of 'p' holds the class 1 only: AUC"):
        TestBase(Partitions(ROWS, np.ones((4, 1)), CLASSIFICATION), None)._checked_data("p")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TestBase(Partitions(ROWS, np.ones((4, 1))), None)._checked_data("p")  # one value of a regression target


@pytest.mark.parametrize("X, message", [
    (np.array([[0.0, np.inf, -np.inf], [1.0, 2.0, -np.inf]]), "'b' (1 row), 'c' (2 rows); the test needs"),
    (np.array([["t", np.inf, 1.0], ["u", 2.0, 3.0]], dtype=object), "'b' (1 row); the test needs"),
])
def test_infinite_features_are_refused_by_name(X, message):
    test = TestBase(Partitions(X, None), None)
    with pytest.raises(ValueError, match="Model features holding infinite values: " + re.escape(message)):
        test._require_finite_features(X, "the test")
    test._require_finite_features(np.where((X == np.inf) | (X == -np.inf), 0.0, X), "the test")


@pytest.fixture(scope="module")
def later():
    """A regression data set whose extra partition "later" has a NaN and an infinite target."""
    dataset = make_dataset(with_protected(regression_frame(200)))
    dataset.set_protected_features(["Gender", "Age", "w_pro", "w_ref"])
    frame = dataset.to_df().iloc[:50].copy()
    frame.loc[frame.index[3], "y"] = np.nan
    frame.loc[frame.index[7], "y"] = -np.inf
    dataset.set_raw_extra_data("later", frame)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    return dataset, KvSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())


GROUPS = {"Gender": {"feature": "Gender", "protected": "F", "reference": "M"}}


@pytest.mark.parametrize("test, kwargs", [
    (PFIExplainer, {}),
    (ResidualInterpret, {}),
    (ResidualAnalysis, {}),
    (ResidualClusterTest, {}),
    (ReliabilityTest, {"train_dataset": "train", "test_dataset": "later"}),
    (ReliabilityTest, {"train_dataset": "later", "test_dataset": "test"}),
    (ResilienceTest, {}),
    (RobustnessTest, {}),
    (AccuracyTable, {"test_dataset": "later"}),
    (SlicingAccuracy, {}),
    (SlicingOverfit, {"test_dataset": "later"}),
    (SlicingReliability, {"test_dataset": "later", "train_dataset": "train"}),
    (SlicingRobustness, {}),
    (SlicingFairness, {"group_config": GROUPS}),
    (FairnessTest, {"group_config": GROUPS, "metric": "PR"}),
    (MitigateUnFairBinning, {"group_config": GROUPS}),
])
def test_every_test_that_scores_the_target_refuses_a_missing_or_infinite_one(later, test, kwargs):
    dataset, model = later
    if not any(key.endswith("dataset") for key in kwargs):
        kwargs = dict(kwargs, dataset="later")
    with pytest.raises(ValueError, match=re.escape("The target 'y' of 'later' has 1 missing and 1 infinite value(s)")):
        test(dataset, model).run(**kwargs)


@pytest.mark.parametrize("test", [ALEExplainer, LIMEExplainer, SHAPExplainer, PFIExplainer, RobustnessTest])
def test_every_test_refuses_an_empty_partition(later, test):
    dataset, model = later
    dataset.set_test_idx([])
    try:
        with pytest.raises(ValueError, match="The partition 'test' has no rows"):
            test(dataset, model).run(dataset="test", **({"features": "x0"} if test is ALEExplainer else {}))
    finally:
        dataset.set_random_split(test_ratio=0.5, random_state=0)


def test_infinite_features_are_named_by_pfi_lime_and_residual_clusters(later):
    dataset, model = later
    frame = dataset.to_df().iloc[:40].copy()
    frame.loc[frame.index[2], "x1"] = np.inf
    dataset.set_raw_extra_data("wide", frame)
    for test in (PFIExplainer, LIMEExplainer, ResidualClusterTest):
        with pytest.raises(ValueError, match=re.escape("Model features holding infinite values: 'x1' (1 row)")):
            test(dataset, model).run(dataset="wide")
