"""A model that names the features it was fitted on (a data frame's columns, as scikit-learn,
XGBoost, LightGBM and CatBoost keep them) is given them by name, in its own order, wherever the
package makes it predict; one that names a feature the data set lacks is refused by name."""

from __future__ import annotations

import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from catboost import CatBoostClassifier, CatBoostRegressor
from lightgbm import LGBMClassifier, LGBMRegressor
from sklearn.compose import ColumnTransformer
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import mean_squared_error, roc_auc_score
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from xgboost import XGBClassifier, XGBRegressor

from kavrin.dashboard.utils.weakness_slicing import WeaknessSlicing
from kavrin.data.dataset import LocalDataSet
from kavrin.exceptions import values_named_by
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite
from tests.conftest import JOBLIB_BACKENDS

FEATURES = ["x1", "x2", "x3"]


def _dataset(regression=False):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(500, 3))
    frame = pd.DataFrame(X, columns=FEATURES)
    signal = 2 * X[:, 0] - X[:, 1] + 0.5 * X[:, 2]
    frame["y"] = signal + rng.normal(size=500) if regression else (signal + rng.normal(size=500) > 0).astype(int)
    dataset = LocalDataSet(name="named")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    if regression:
        dataset.set_task_type("Regression")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


# One thread each: the libraries' own thread pools wait busily on a machine shared with other work.
CLASSIFIERS = {
    "logistic regression": lambda: LogisticRegression(),
    "pipeline picking columns by name": lambda: make_pipeline(
        ColumnTransformer([("scaled", StandardScaler(), ["x1"])], remainder="passthrough"), LogisticRegression()),
    "search": lambda: GridSearchCV(LogisticRegression(), {"C": [0.1, 1.0]}, cv=2),
    "xgboost": lambda: XGBClassifier(n_estimators=20, max_depth=2, n_jobs=1),
    "lightgbm": lambda: LGBMClassifier(n_estimators=20, verbose=-1, n_jobs=1),
    "catboost": lambda: CatBoostClassifier(iterations=20, verbose=0, thread_count=1, allow_writing_files=False),
}
REGRESSORS = {
    "ridge": lambda: Ridge(),
    "xgboost": lambda: XGBRegressor(n_estimators=20, max_depth=2, n_jobs=1),
    "lightgbm": lambda: LGBMRegressor(n_estimators=20, verbose=-1, n_jobs=1),
    "catboost": lambda: CatBoostRegressor(iterations=20, verbose=0, thread_count=1, allow_writing_files=False),
}
# The columns a model is fitted on: the data set's features in another order, or some of them.
ORDERS = {"another order": ["x3", "x1", "x2"], "some of them": ["x2", "x1"]}


def _fitted_by_name(make, dataset, columns):
    X, y, _ = dataset.get_X_y_data("train")
    return make().fit(pd.DataFrame(X, columns=FEATURES)[columns], np.ravel(y))


def _by_name(dataset, partition, columns):
    return pd.DataFrame(dataset.get_X_y_data(partition)[0], columns=FEATURES)[columns]


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("kind", list(CLASSIFIERS))
def test_a_classifier_fitted_on_named_features_is_scored_by_name_at_every_entry(mlflow_home, kind, order):
    # Given the data set's order, it scored an AUC near 0.5, with scikit-learn's warning about names its only sign.
    dataset = _dataset()
    columns = ORDERS[order]
    estimator = _fitted_by_name(CLASSIFIERS[kind], dataset, columns)
    _, y, _ = dataset.get_X_y_data("test")
    hand = roc_auc_score(np.ravel(y), estimator.predict_proba(_by_name(dataset, "test", columns))[:, 1])
    model = KvSKLearnClassifier(estimator, name="named")
    assert LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table.loc["test", "AUC"] \
        == pytest.approx(hand)
    taken = KvSKLearnClassifier(_fitted_by_name(CLASSIFIERS[kind], dataset, FEATURES), name="taken")
    suite = LocalTestSuite(dataset=dataset, model=taken, models=[taken, model])
    assert suite.compare_accuracy_table().value["named"]["AUC"]["test"] == pytest.approx(hand)
    suite.set_model(model)
    assert suite.diagnose_accuracy_table().table.loc["test", "AUC"] == pytest.approx(hand)
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.register("named")
    loaded = zoo.load_registered_model("named")
    assert LocalTestSuite(dataset=dataset, model=loaded).diagnose_accuracy_table().table.loc["test", "AUC"] \
        == pytest.approx(hand)


def _numbers(table):
    return table.select_dtypes("number").to_numpy(dtype=float)


# Analyses that ask a model for other rows than a partition's own: grids, perturbed and sampled copies.
ANALYSES = {
    "partial dependence": lambda suite: _numbers(suite.explain_pdp(features="x1", grid_resolution=5).table),
    "partial dependence of the decision score": lambda suite: _numbers(suite.explain_pdp(
        features="x1", grid_resolution=5, response_method="decision_function").table),
    "accumulated local effects": lambda suite: _numbers(suite.explain_ale(features="x1", grid_resolution=5).table),
    "LIME": lambda suite: _numbers(suite.explain_lime().table),
    "SHAP": lambda suite: _numbers(suite.explain_shap(baseline_sample_size=50).table),
    "H-statistic": lambda suite: _numbers(suite.explain_hstatistic(features=("x1", "x2"), sample_size=200,
                                                                   grid_resolution=5).table),
    "slicing": lambda suite: _numbers(suite.diagnose_slicing_accuracy(features="x1").table),
    "robustness": lambda suite: _numbers(suite.diagnose_robustness(n_repeats=3).table),
    "reliability": lambda suite: _numbers(suite.diagnose_reliability().table),
    # The dashboard's weak segments run the slicing tests themselves.
    "weak segments": lambda suite: _numbers(WeaknessSlicing(suite.get_dataset(), suite.get_model()).slicing_diagnose(
        features=["x1", "x2"], bins=3).table),
}


@pytest.mark.parametrize("analysis", list(ANALYSES))
def test_every_analysis_gives_a_named_model_its_features_by_name(mlflow_home, analysis):
    # A logistic regression fitted on the features in another order learns the same model: the same results.
    dataset = _dataset()
    named = KvSKLearnClassifier(_fitted_by_name(CLASSIFIERS["logistic regression"], dataset, ["x3", "x1", "x2"]),
                                name="m")
    in_order = KvSKLearnClassifier(_fitted_by_name(CLASSIFIERS["logistic regression"], dataset, FEATURES), name="m")
    results = [ANALYSES[analysis](LocalTestSuite(dataset=dataset, model=model)) for model in (named, in_order)]
    np.testing.assert_allclose(results[0], results[1], atol=1e-6)


@pytest.mark.parametrize("kind", list(REGRESSORS))
def test_a_regressor_fitted_on_named_features_is_scored_by_name(mlflow_home, kind):
    dataset = _dataset(regression=True)
    columns = ORDERS["another order"]
    estimator = _fitted_by_name(REGRESSORS[kind], dataset, columns)
    _, y, _ = dataset.get_X_y_data("test")
    hand = mean_squared_error(np.ravel(y), estimator.predict(_by_name(dataset, "test", columns)))
    model = KvSKLearnRegressor(estimator, name="named")
    assert LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table.loc["test", "MSE"] \
        == pytest.approx(hand)


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
@pytest.mark.parametrize("kind", ["logistic regression", "lightgbm"])
def test_permutation_importance_shuffles_a_named_model_by_name_in_every_worker(mlflow_home, kind, backend, n_jobs):
    # The workers of a parallel backend gave the model the data set's order: importances of other features.
    dataset = _dataset()
    columns = ORDERS["another order"]
    model = KvSKLearnClassifier(_fitted_by_name(CLASSIFIERS[kind], dataset, columns), name="named")
    in_order = KvSKLearnClassifier(_fitted_by_name(CLASSIFIERS[kind], dataset, FEATURES), name="in order")
    expected = LocalTestSuite(dataset=dataset, model=in_order).explain_pfi(n_repeats=3).table
    suite = LocalTestSuite(dataset=dataset, model=model)
    with joblib.parallel_config(backend=backend, n_jobs=n_jobs):
        table = suite.explain_pfi(n_repeats=3).table
    # Fitted on the same rows in another order, the model learns the same: the same importances.
    np.testing.assert_allclose(table["Importance"], expected["Importance"], atol=0.02)
    assert table["Importance"].idxmax() == expected["Importance"].idxmax() == 0
    assert "_kavrin_feature_names" not in vars(model)


@pytest.mark.parametrize("kind", ["logistic regression", "pipeline picking columns by name", "lightgbm"])
def test_a_model_fitted_on_the_data_sets_own_order_is_given_names_without_a_warning(mlflow_home, kind):
    # It was given a matrix, which scikit-learn warns of, once per prediction.
    dataset = _dataset()
    model = KvSKLearnClassifier(_fitted_by_name(CLASSIFIERS[kind], dataset, FEATURES), name="named")
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message=".*does not have valid feature names")
        LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table()


def test_a_models_decision_score_is_given_its_features_by_name(mlflow_home):
    dataset = _dataset()
    columns = ORDERS["another order"]
    estimator = _fitted_by_name(CLASSIFIERS["logistic regression"], dataset, columns)
    model = KvSKLearnClassifier(estimator, name="named")
    X = dataset.get_X_y_data("test")[0]
    with values_named_by(dataset.feature_names):
        np.testing.assert_allclose(model.decision_function(X),
                                   estimator.decision_function(_by_name(dataset, "test", columns)))
    # A matrix given outside the package holds the features in the model's own order, as before.
    with pytest.warns(UserWarning, match="does not have valid feature names"):
        np.testing.assert_allclose(model.predict_proba(_by_name(dataset, "test", columns).to_numpy()),
                                   estimator.predict_proba(_by_name(dataset, "test", columns)))


@pytest.mark.parametrize("kind", ["logistic regression", "xgboost", "catboost"])
def test_a_model_naming_a_feature_the_data_set_lacks_is_refused_by_name(mlflow_home, kind):
    # Of as many features as the data set's, it is given them by position (see test_feature_positions).
    dataset = _dataset()
    X, y, _ = dataset.get_X_y_data("train")
    frame = pd.DataFrame(X[:, :2], columns=["x1", "income"])
    model = KvSKLearnClassifier(CLASSIFIERS[kind]().fit(frame, np.ravel(y)), name="named")
    kind_name = type(model.estimator).__name__
    lacking = ("Model named (%s) takes 2 features (x1, income) and the data set has 3 (x1, x2, x3), lacking "
               "'income': it can be given them neither by name nor by position. Fit it on the data set's features, "
               "all or some of them by name" % kind_name)
    taken = KvSKLearnClassifier(_fitted_by_name(CLASSIFIERS[kind], dataset, FEATURES), name="taken")
    for given in ({"model": model}, {"model": taken, "models": [taken, model]}):
        with pytest.raises(NotFittedError) as refusal:
            LocalTestSuite(dataset=dataset, **given)
        assert str(refusal.value) == "Model 'named' cannot predict: it raised ValueError: " + lacking + "."
    suite = LocalTestSuite(dataset=dataset, model=taken)
    with pytest.raises(NotFittedError, match="^Model 'named' cannot predict: .*'income'"):
        suite.set_model(model)
    assert suite.get_model() is taken
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    with pytest.raises(NotFittedError, match="^Model named cannot predict, so it is not registered: .*'income'"):
        zoo.register("named")
    assert zoo.list_registered_models().empty
