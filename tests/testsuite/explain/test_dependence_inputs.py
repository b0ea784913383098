"""Partial dependence and H-statistic of models made of prediction functions, and of numbers held as text."""

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.testsuite.explain.hstatistic import HStatistics
from kavrin.testsuite.explain.pdp import PDPExplainer
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from tests.testsuite.explain.conftest import FrameData, MissingAwareAdditive, numeric_data, with_missing

RUNS = [
    (PDPExplainer, {"features": "x0", "grid_resolution": 6}),
    (PDPExplainer, {"features": ("x0", "x1"), "grid_resolution": 4}),
    (HStatistics, {"features": ("x0", "x1", "x2"), "grid_resolution": 4}),
]


def outputs(result):
    """Every grid and effect array of a result, of one feature, a pair or several groups."""
    values = result.value if isinstance(result.value, list) else [result.value]
    if result.key != "explain_pdp":
        return [result.table.to_numpy()]
    found = []
    for value in values:
        grids = value["Value"] if isinstance(value["Value"], list) else [value["Value"]]
        found.extend(grids + [value["Effect"]])
    return found


@pytest.fixture(scope="module")
def fitted():
    """Per task, data whose target mixes every feature, and an estimator fitted on its train partition that
    takes missing values."""
    models = {}
    for task, estimator in ((CLASSIFICATION, HistGradientBoostingClassifier),
                            (REGRESSION, HistGradientBoostingRegressor)):
        data = numeric_data(n_rows=300, task_type=task)
        for partition, (X, _) in data.partitions.items():
            y = X[:, 0] + X[:, 1] * X[:, 2]
            data.partitions[partition] = X, ((y > 0).astype(float) if task == CLASSIFICATION else y).reshape(-1, 1)
        X, y = data.partitions["train"]
        models[task] = data, estimator(max_iter=10, random_state=0).fit(X, np.ravel(y))
    return models


@pytest.mark.parametrize("explainer, kwargs", RUNS)
@pytest.mark.parametrize("task", [CLASSIFICATION, REGRESSION])
@pytest.mark.parametrize("share_missing", [0.0, 0.1])
def test_a_model_made_of_a_prediction_function_explains_as_the_estimator_it_calls(fitted, task, share_missing,
                                                                                  explainer, kwargs):
    data, estimator = fitted[task]
    data = with_missing(data, column=0, share=share_missing)
    if task == CLASSIFICATION:
        wrapped, made = KvSKLearnClassifier(estimator), KvClassifier(lambda X: estimator.predict_proba(X))
        # Until it is trained, such a model holds its classes as the list [0, 1], and so does one stored that way.
        classes = made.classes_
    else:
        wrapped, made = KvSKLearnRegressor(estimator), KvRegressor(lambda X: estimator.predict(X))
    expected, got = (outputs(explainer(data, model).run(**kwargs)) for model in (wrapped, made))
    for want, have in zip(expected, got, strict=True):
        np.testing.assert_array_equal(have, want)
    if task == CLASSIFICATION:
        assert made.classes_ is classes and classes == [0, 1]


def text_held(data, column, gap):
    """A copy of ``data`` whose ``column`` holds its numbers as text, a missing value as ``gap``."""
    X, y = data.partitions["test"]
    text = X.astype(object)
    text[:, column] = [gap if np.isnan(value) else repr(float(value)) for value in X[:, column]]
    return FrameData({"test": (text, y)}, data.feature_names, data.feature_types)


@pytest.mark.parametrize("explainer, kwargs", RUNS + [(PDPExplainer, {"features": None, "grid_resolution": 12})])
@pytest.mark.parametrize("few_values", [False, True])
@pytest.mark.parametrize("share_missing, gap", [(0.0, None), (0.1, np.nan), (0.1, None)])
def test_a_numerical_feature_held_as_text_is_explained_as_its_numbers(explainer, kwargs, few_values, share_missing,
                                                                      gap):
    data = numeric_data(n_rows=200)
    X = data.partitions["test"][0]
    if few_values:
        # As text, 10.0 sorts before 2.0: a grid of the texts would be out of order.
        X[:, 0] = np.random.default_rng(5).choice([-1.5, 0.25, 2.0, 10.0], size=X.shape[0])
    floats = with_missing(data, column=0, share=share_missing)
    texts = text_held(floats, 0, gap)
    held = texts.partitions["test"][0].copy()
    expected = explainer(floats, MissingAwareAdditive()).run(**kwargs)
    got = explainer(texts, MissingAwareAdditive()).run(**kwargs)
    for want, have in zip(outputs(expected), outputs(got), strict=True):
        np.testing.assert_array_equal(have, want)
        assert np.asarray(have).dtype == float
    # The data set's own rows keep their text.
    assert texts.partitions["test"][0].tolist() == held.tolist()


@pytest.mark.parametrize("explainer", [PDPExplainer, HStatistics])
def test_a_numerical_feature_holding_no_number_is_refused_by_name(explainer):
    data = text_held(numeric_data(n_rows=50), 0, np.nan)
    data.partitions["test"][0][7, 0] = "n/a"
    with pytest.raises(ValueError, match=r"^Feature 'x0' is typed numerical but holds 'n/a', which is not a number; "
                                         r"replace it, or make the feature categorical with set_feature_type\("):
        explainer(data, MissingAwareAdditive()).run(features=("x0", "x1"))
