"""Tests that fit models of their own on the features refuse text features up front."""

import numpy as np
import pandas as pd
import pytest

from kavrin.testsuite.diagnose.reliability import ReliabilityTest
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.diagnose.residual_interpret import ResidualInterpret
from kavrin.testsuite.diagnose.resilience import ResilienceTest
from kavrin.testsuite.diagnose.slicing_reliability import SlicingReliability
from tests.testsuite.diagnose.conftest import make_dataset


class TextBlindModel:
    """A model that reads its numerical features only, so that it works with a text column."""

    def __init__(self):
        self.name = "text_blind"
        self.calls = 0

    def _score(self, X):
        self.calls += 1
        return np.asarray(X)[:, [0, 2]].astype(float) @ np.array([2.0, 0.5])

    def predict(self, X):
        return self._score(X)

    def predict_proba(self, X):
        probability = 1.0 / (1.0 + np.exp(-self._score(X)))
        return np.column_stack([1.0 - probability, probability])


def text_dataset(task):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=200), "grade": rng.choice(["g1", "g2"], 200),
                          "b": rng.normal(size=200)})
    score = 2.0 * frame["a"] + 0.5 * frame["b"]
    frame["y"] = score + rng.normal(size=200) if task == "Regression" else (score > 0).astype(int)
    dataset = make_dataset(frame)
    dataset.set_task_type(task)
    return dataset


FITTING = [
    ("Regression", ReliabilityTest, {}),
    ("Regression", ReliabilityTest, {"train_dataset": "train"}),
    ("Regression", SlicingReliability, {"features": "a"}),
    ("Regression", ResidualClusterTest, {}),
    ("Classification", ResidualClusterTest, {"response_type": "pi_width"}),
    ("Regression", ResidualInterpret, {}),
    ("Classification", ResilienceTest, {"method": "outer-sample"}),
    ("Regression", ResilienceTest, {"method": "hard-sample"}),
    ("Regression", ResilienceTest, {"method": "worst-cluster"}),
]


@pytest.mark.parametrize("task, test, kwargs", FITTING)
def test_text_features_are_named_before_the_model_predicts(task, test, kwargs):
    model = TextBlindModel()
    with pytest.raises(ValueError, match=r"not numbers\): 'grade'; .* encode_categorical"):
        test(text_dataset(task), model).run(**kwargs)
    assert model.calls == 0


@pytest.mark.parametrize("task, test, kwargs", [
    ("Classification", ReliabilityTest, {}),
    ("Classification", SlicingReliability, {"features": "grade"}),
    ("Regression", ResilienceTest, {"method": "worst-sample"}),
])
def test_tests_that_fit_nothing_on_the_features_still_take_text(task, test, kwargs):
    assert test(text_dataset(task), TextBlindModel()).run(**kwargs).value
