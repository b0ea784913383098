"""scikit-learn's cloning, searches and inspection work on the models themselves."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone, is_classifier, is_regressor
from sklearn.inspection import partial_dependence, permutation_importance
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV

from kavrin.models import KvXGBClassifier, KvXGBRegressor
from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
from kavrin.models.wrappers.builtin.linear import KvElasticNet, KvLogisticRegression
from kavrin.models.wrappers.scored import KvScoredClassifier, KvScoredRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor

RNG = np.random.default_rng(7)
X = RNG.normal(size=(120, 3))
Y_REG = 3 * X[:, 0] - X[:, 1] + 0.05 * RNG.normal(size=120)
Y_CLS = (X[:, 0] - 0.5 * X[:, 1] > 0).astype(int)


class _LeastSquares:
    """A training and prediction function pair sharing fitted coefficients."""

    def __init__(self):
        self.coef = None

    def fit(self, X, y, sample_weight, ridge=0.0):
        X = np.asarray(X)
        self.coef = np.linalg.solve(X.T @ X + ridge * np.eye(X.shape[1]), X.T @ np.ravel(y))

    def predict(self, X, ridge=0.0):
        return np.asarray(X) @ self.coef

    def proba(self, X):
        p = 1 / (1 + np.exp(-4 * (np.asarray(X) @ self.coef - 0.5)))
        return np.column_stack([1 - p, p])


def _scored(kind):
    table = pd.DataFrame(X, columns=["a", "b", "c"])
    truth = _LeastSquares()
    truth.fit(X, Y_REG if kind == "reg" else Y_CLS, None)
    table["pred"] = truth.predict(X)
    table["proba"] = truth.proba(X)[:, 1]
    table["y"] = Y_REG if kind == "reg" else Y_CLS

    class OneTable:
        name, prediction_name, prediction_proba_name = "t", "pred", "proba"
        all_feature_names = list(table.columns)

        def get_data_list(self):
            return ["main"]

        def get_X_y_data(self, dataset):
            return X, table[["y"]].to_numpy(), None

        def get_data(self, dataset, active_sample=True, active_feature=False):
            return table.to_numpy()

    if kind == "reg":
        return KvScoredRegressor(OneTable(), name="s")
    return KvScoredClassifier(OneTable(), name="s")


def _arbitrary(kind):
    pair = _LeastSquares()
    if kind == "reg":
        return KvRegressor(pair.predict, pair.fit, name="f", ridge=0.0)
    return KvClassifier(pair.proba, pair.fit, name="f", ridge=0.0)


REGRESSORS = [
    ("sklearn", lambda: KvSKLearnRegressor(Ridge(), name="r"), {"alpha": [0.1, 10.0]}),
    ("arbitrary", lambda: _arbitrary("reg"), {"ridge": [0.0, 5.0]}),
    ("scored", lambda: _scored("reg"), None),
    ("elastic net", lambda: KvElasticNet(name="e", alpha=0.01), {"alpha": [0.01, 0.1]}),
    ("xgboost", lambda: KvXGBRegressor(n_estimators=20, max_depth=2, name="x", n_jobs=1), {"max_depth": [1, 2]}),
]
CLASSIFIERS = [
    ("sklearn", lambda: KvSKLearnClassifier(LogisticRegression(), name="l"), {"C": [0.1, 1.0]}),
    ("arbitrary", lambda: _arbitrary("cls"), {"ridge": [0.0, 5.0]}),
    ("scored", lambda: _scored("cls"), None),
    ("logistic", lambda: KvLogisticRegression(name="g"), {"C": [0.1, 1.0]}),
    ("xgboost", lambda: KvXGBClassifier(n_estimators=20, max_depth=2, name="x", n_jobs=1), {"max_depth": [1, 2]}),
]
ALL = [(label, make, grid, Y_REG) for label, make, grid in REGRESSORS] + [
    (label, make, grid, Y_CLS) for label, make, grid in CLASSIFIERS]
IDS = ["reg-" + r[0] for r in REGRESSORS] + ["cls-" + c[0] for c in CLASSIFIERS]


@pytest.mark.parametrize("label, make, grid, y", ALL, ids=IDS)
def test_clone_gives_a_working_copy_with_the_same_parameters(label, make, grid, y):
    model = make().fit(X, y)
    twin = clone(model)
    assert type(twin) is type(model) and twin is not model and twin.name == model.name
    assert twin.get_params().keys() == model.get_params().keys()
    if label in ("sklearn", "elastic net", "logistic", "xgboost"):
        assert not twin.__sklearn_is_fitted__()
    np.testing.assert_allclose(twin.fit(X, y).predict(X), model.predict(X))


@pytest.mark.parametrize("label, make, grid, y", [case for case in ALL if case[2]],
                         ids=[i for i, case in zip(IDS, ALL) if case[2]])
def test_grid_search_fits_copies_with_weights_and_leaves_the_model_alone(label, make, grid, y):
    model = make()
    before = model.get_params()
    search = GridSearchCV(model, grid, cv=3).fit(X, y, sample_weight=np.ones(len(y)))
    assert type(search.best_estimator_) is type(model)
    key = next(iter(grid))
    params = search.best_estimator_.get_params()
    effective = params["estimator"].get_params() if "estimator" in params else params
    assert effective[key] == search.best_params_[key]
    assert model.get_params() == before
    assert np.isfinite(search.best_score_)


@pytest.mark.parametrize("label, make, grid, y", ALL, ids=IDS)
def test_inspection_functions_accept_the_model(label, make, grid, y):
    model = make().fit(X, y)
    assert is_regressor(model) == (y is Y_REG) and is_classifier(model) == (y is Y_CLS)
    if label == "scored":
        return  # stored predictions exist for the stored rows only
    importance = permutation_importance(model, X, y, n_repeats=3, random_state=0).importances_mean
    assert importance[0] > importance[2]
    curve = partial_dependence(model, X, features=[0], grid_resolution=5, kind="average")
    average = curve["average"][0]
    assert average.shape == (5,) and average[-1] > average[0]


def test_sklearn_wrapper_is_searched_as_a_flat_parameter_space():
    search = GridSearchCV(KvSKLearnRegressor(LinearRegression(), name="lr"), {"fit_intercept": [True, False]}, cv=3)
    search.fit(X, Y_REG)
    assert search.best_estimator_.name == "lr"
    assert search.best_estimator_.estimator.fit_intercept == search.best_params_["fit_intercept"]
