"""Coverage of the reliability test against MAPIE's split-conformal methods, on the same data,
model, alpha and calibration rows."""

import numpy as np
import pytest
from mapie.classification import SplitConformalClassifier
from mapie.regression import SplitConformalRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.model_selection import train_test_split

from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from tests.testsuite.diagnose.conftest import classification_frame, make_dataset, regression_frame

N_ROWS = 8000  # 4000 in "test": 2000 calibrate and 2000 are evaluated


def noise(alpha, n_evaluated):
    """Three standard deviations of a coverage measured on n rows, calibrated on as many."""
    return 3 * np.sqrt(2 * alpha * (1 - alpha) / n_evaluated)


def fitted(estimator, dataset):
    X, y, _ = dataset.get_X_y_data(dataset="train")
    estimator.fit(X, y[:, 0])
    estimator.name = type(estimator).__name__
    return estimator


def shared_split(dataset, random_state):
    X, y, _ = dataset.get_X_y_data(dataset="test")
    cal_idx, eval_idx = train_test_split(np.arange(X.shape[0]), test_size=0.5, random_state=random_state)
    return X[cal_idx], y[cal_idx, 0], X[eval_idx], y[eval_idx, 0]


@pytest.fixture(scope="module")
def regression_case():
    dataset = make_dataset(regression_frame(N_ROWS, seed=11))
    return dataset, fitted(LinearRegression(), dataset)


@pytest.fixture(scope="module")
def classification_case():
    dataset = make_dataset(classification_frame(N_ROWS, seed=12))
    return dataset, fitted(LogisticRegression(), dataset)


@pytest.mark.parametrize("alpha, random_state", [(0.1, 0), (0.2, 5)])
def test_regression_coverage_agrees_with_mapie(regression_case, alpha, random_state):
    dataset, model = regression_case
    result = ReliabilityTest(dataset, model).run(alpha=alpha, random_state=random_state)
    ours = result.table["Avg.Coverage"].iloc[0]

    X_cal, y_cal, X_eval, y_eval = shared_split(dataset, random_state)
    peer = SplitConformalRegressor(estimator=model, confidence_level=1 - alpha, prefit=True)
    peer.conformalize(X_cal, y_cal)
    _, intervals = peer.predict_interval(X_eval)
    theirs = np.mean((intervals[:, 0, 0] <= y_eval) & (y_eval <= intervals[:, 1, 0]))

    tolerance = noise(alpha, len(y_eval))
    assert abs(ours - theirs) <= tolerance
    assert ours >= 1 - alpha - tolerance


@pytest.mark.parametrize("alpha, random_state", [(0.1, 0), (0.2, 5)])
def test_classification_coverage_agrees_with_mapie(classification_case, alpha, random_state):
    dataset, model = classification_case
    result = ReliabilityTest(dataset, model).run(alpha=alpha, random_state=random_state)
    ours = result.table["Avg.Coverage"].iloc[0]

    X_cal, y_cal, X_eval, y_eval = shared_split(dataset, random_state)
    peer = SplitConformalClassifier(estimator=model, confidence_level=1 - alpha, conformity_score="lac",
                                    prefit=True)
    peer.conformalize(X_cal, y_cal)
    _, sets = peer.predict_set(X_eval)
    theirs = np.mean(sets[np.arange(len(y_eval)), y_eval.astype(int), 0])

    tolerance = noise(alpha, len(y_eval))
    assert abs(ours - theirs) <= tolerance
    assert ours >= 1 - alpha - tolerance


@pytest.mark.parametrize("alpha", [0.05, 0.1, 0.3])
@pytest.mark.parametrize("task", ["regression", "classification"])
def test_coverage_on_held_out_rows_reaches_the_target(task, alpha):
    # Calibrated on one partition, evaluated on another that neither the model nor the
    # calibration has seen.
    frame = (regression_frame if task == "regression" else classification_frame)(12000, seed=21)
    dataset = make_dataset(frame, test_ratio=0.25)
    dataset.set_raw_extra_data("holdout", (regression_frame if task == "regression"
                                           else classification_frame)(6000, seed=22))
    model = fitted(LinearRegression() if task == "regression" else LogisticRegression(), dataset)
    result = ReliabilityTest(dataset, model).run(train_dataset="test", test_dataset="holdout", alpha=alpha)
    coverage = result.table["Avg.Coverage"].iloc[0]
    assert coverage >= 1 - alpha - noise(alpha, 3000)
    assert len(result.value["interval"]["sample_idx"]) == 6000
