import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from kavrin.models.wrappers import api
from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor


def proba(X):
    return np.column_stack([1 - X[:, 0], X[:, 0]])


@pytest.mark.parametrize(
    "factory, argument, cls",
    [
        (api.kavrin_sklearn_regressor, LinearRegression(), KvSKLearnRegressor),
        (api.kavrin_sklearn_classifier, LogisticRegression(), KvSKLearnClassifier),
        (api.kavrin_arbitrary_regressor, len, KvRegressor),
        (api.kavrin_arbitrary_classifier, proba, KvClassifier),
    ],
)
def test_the_functions_the_zoo_refers_users_to_make_models(factory, argument, cls):
    model = factory(argument, name="m")
    assert type(model) is cls and model.name == "m"
