"""Permutation feature importance: ranking, clipping, the unseeded sample and refusals."""

import joblib
import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge

from kavrin.models.wrappers.arbitrary import KvRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.testsuite.explain.pfi import PFIExplainer
from kavrin.utils.constants import CLASSIFICATION
from tests.conftest import JOBLIB_BACKENDS
from tests.testsuite.explain.conftest import FrameData, MissingAwareAdditive, numeric_data, with_missing


def fitted(data):
    X, y = data.partitions["train"]
    return KvSKLearnRegressor(LinearRegression(), name="linear").fit(X, y.ravel())


class WrongSign(RegressorMixin, BaseEstimator):
    """Predicts x0 - x1 for a target x0 + x1: shuffling x1 improves its score."""

    name = "wrong_sign"

    def fit(self, X, y):
        return self

    def predict(self, X):
        return X[:, 0] - X[:, 1]


def test_importances_keep_feature_order_and_the_chart_ranks_them(regression_data):
    result = PFIExplainer(regression_data, fitted(regression_data)).run(n_repeats=3)
    assert (result.key, result.data, result.model) == ("explain_pfi", "frame", "linear")
    assert list(result.inputs) == ["dataset", "n_repeats", "random_state", "sample_size"]
    assert result.value["Name"].tolist() == result.table["Name"].tolist() == ["x0", "x1", "x2"]
    importance = result.value["Importance"]
    assert importance[0] > 0.5 > importance[1] and importance.min() >= 0
    chart = result.options
    assert chart["yAxis"][0]["data"] == list(np.array(["x0", "x1", "x2"])[np.argsort(importance, kind="stable")])
    assert chart["title"]["text"] == "Permutation Feature Importance" and chart["tooltip"]["precision"] == 4


def test_a_feature_whose_shuffling_helps_gets_zero():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 2))
    data = FrameData({"test": (X, (X[:, 0] + X[:, 1]).reshape(-1, 1))}, ["x0", "x1"], ["numerical"] * 2)
    result = PFIExplainer(data, WrongSign()).run(n_repeats=5, random_state=None)
    assert result.value["Importance"][1] == 0.0 and result.inputs["random_state"] is None


def test_the_sample_draws_from_the_unseeded_generator():
    data = numeric_data(n_rows=80)
    model = fitted(data)
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    PFIExplainer(data, model).run(sample_size=80, n_repeats=2)
    assert np.array_equal(np.random.get_state()[1], state)
    runs = []
    for _ in range(2):
        np.random.seed(5)
        runs.append(PFIExplainer(data, model).run(sample_size=40, n_repeats=2).value["Importance"])
    np.testing.assert_array_equal(*runs)
    assert not np.array_equal(np.random.get_state()[1], state)


def trained_closure(data):
    """A prediction-function model whose training function trains what its predictions read."""
    trained = {}
    model = KvRegressor(lambda X: trained["ridge"].predict(X), name="closure",
                        fit_function=lambda X, y, sample_weight: trained.update(ridge=Ridge().fit(X, y)))
    X, y = data.partitions["train"]
    return model.fit(X, y.ravel())


def trained_classifier(data):
    X, y = data.partitions["train"]
    return KvSKLearnClassifier(LogisticRegression(), name="logistic").fit(X, y.ravel())


@pytest.mark.parametrize("data, model", [
    (lambda: numeric_data(), fitted),
    (lambda: numeric_data(task_type=CLASSIFICATION), trained_classifier),
    (lambda: numeric_data(), trained_closure),
    (lambda: with_missing(numeric_data(), column=1, share=0.2), lambda data: MissingAwareAdditive()),
], ids=["wrapped-regressor", "wrapped-classifier", "prediction-function", "missing-values"])
@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
def test_the_user_joblib_backend_leaves_the_importances_as_they_are(data, model, backend, n_jobs):
    data = data()
    explainer = PFIExplainer(data, model(data))
    alone = explainer.run(n_repeats=3).value["Importance"]
    with joblib.parallel_backend(backend, n_jobs=n_jobs):
        under_backend = explainer.run(n_repeats=3).value["Importance"]
    np.testing.assert_array_equal(under_backend, alone)
    assert alone.max() > 0.1


@pytest.mark.parametrize("kwargs, message", [
    (dict(sample_size=None), "'sample_size'.*expected int, got NoneType"),
    (dict(sample_size=True), "'sample_size'.*got bool"),
    (dict(sample_size=3.0), "'sample_size'.*got float"),
    (dict(dataset=None, sample_size=None), "'dataset'.*expected str"),
])
def test_wrong_types_are_refused_before_any_read(regression_data, kwargs, message):
    with pytest.raises(TypeError, match=message):
        PFIExplainer(regression_data, None).run(**kwargs)
    assert regression_data.reads == []
