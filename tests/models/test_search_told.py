"""A parameter search of scikit-learn's kind is told by what it shows in public (the parameters it
is made with; once fitted, its results beside the best estimator it refitted), fitted or not; the
estimators that take some of those parameters, or keep results of their own, are no search."""

from __future__ import annotations

import numpy as np
import pytest
from sklearn.calibration import CalibratedClassifierCV
from sklearn.experimental import enable_halving_search_cv  # noqa: F401 - makes the halving searches importable
from sklearn.feature_selection import RFECV
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import (GridSearchCV, HalvingGridSearchCV, HalvingRandomSearchCV, RandomizedSearchCV,
                                     TunedThresholdClassifierCV)
from sklearn.pipeline import make_pipeline

from kavrin.models.base import is_search
from kavrin.models.tune.optuna import OptunaSearchCV
from kavrin.models.tune.pso import PSOSearchCV
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier

GRID = {"C": [0.5, 1.0]}

KINDS = {
    "grid": (lambda: GridSearchCV(LogisticRegression(), GRID, cv=2), True),
    "grid without refit": (lambda: GridSearchCV(LogisticRegression(), GRID, cv=2, refit=False), True),
    "randomized": (lambda: RandomizedSearchCV(LogisticRegression(), GRID, n_iter=2, cv=2, random_state=0), True),
    "halving grid": (lambda: HalvingGridSearchCV(LogisticRegression(), GRID, cv=2), True),
    "halving randomized": (lambda: HalvingRandomSearchCV(LogisticRegression(), GRID, cv=2, random_state=0), True),
    "threshold tuning keeping its results": (
        lambda: TunedThresholdClassifierCV(LogisticRegression(), cv=2, store_cv_results=True), False),
    "feature elimination": (lambda: RFECV(LogisticRegression(), cv=2), False),
    "calibration": (lambda: CalibratedClassifierCV(LogisticRegression(), cv=2), False),
    "pipeline": (lambda: make_pipeline(LogisticRegression()), False),
    "estimator": (LogisticRegression, False),
}


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_search_is_told_fitted_or_not(kind):
    make, expected = KINDS[kind]
    estimator = make()
    assert is_search(estimator) is expected
    X = np.random.default_rng(0).normal(size=(80, 3))
    estimator.fit(X, (X[:, 0] > 0).astype(int))
    assert is_search(estimator) is expected
    # A model of the package holding it is none, nor is its class.
    assert not is_search(KvSKLearnClassifier(estimator, name="m")) and not is_search(type(estimator))


@pytest.mark.parametrize("search", [lambda: OptunaSearchCV(LogisticRegression(), {}, None),
                                    lambda: PSOSearchCV(LogisticRegression(), {"C": [0.1, 1.0]})],
                         ids=["optuna", "pso"])
def test_the_tuners_searches_are_searches(search):
    assert is_search(search())
