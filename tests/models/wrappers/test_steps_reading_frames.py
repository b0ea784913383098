"""Where the package fits a wrapped estimator on the data set's matrix (the zoo, the tuners), one
whose step of the user's own takes the matrix for a data frame (it picks columns by name, as
``FunctionTransformer(lambda df: df[["x1", "x2"]])`` does) is fitted on a data frame of the data
set's features, as the user fits it; every other is fitted on the matrix as before. A column
transformer that picks by name a column that is not a feature (a protected feature, the target)
is refused naming that column and what it is, not the text a feature holds."""

from __future__ import annotations

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import mean_squared_error
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, StandardScaler

from kavrin.data.dataset import LocalDataSet
from kavrin.models.tune.grid_search import ModelTuneGridSearch
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite
from tests.conftest import JOBLIB_BACKENDS

FEATURES = ["x0", "x1", "x2", "x3"]


def _regression(weights=False, rows=300):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(rows, 4))
    frame = pd.DataFrame(X, columns=FEATURES)
    frame["y"] = X[:, 1] - 0.5 * X[:, 2] + 0.6 * rng.normal(size=rows)
    if weights:
        frame["w"] = rng.uniform(0.5, 2.0, size=rows)
    dataset = LocalDataSet(name="frames")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    if weights:
        dataset.set_sample_weight("w")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


class PickByName(BaseEstimator, TransformerMixin):
    """A step of the user's own that reads a data frame by its column names."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X[["x1", "x2"]]


def _by_names(df):
    return df[["x1", "x2"]]


def _by_loc(df):
    return df.loc[:, ["x1", "x2"]]


def _by_position(X):
    return X[:, [1, 2]]


# What reads the rows first, each picking x1 and x2 (module functions, which a registered model stores).
FRAME_READERS = {
    "function indexing by names": lambda: FunctionTransformer(_by_names),
    "function reading a frame's attribute": lambda: FunctionTransformer(_by_loc),
    "step of the user's own": PickByName,
}


def _pipeline(reader):
    return make_pipeline(reader(), LinearRegression())


def _by_hand(reader, dataset):
    """The pipeline fitted as the user fits it: on a data frame of the features, weighted."""
    frame = dataset.get_frame("train", columns=dataset.feature_names)
    _, y, w = dataset.get_X_y_data("train")
    return _pipeline(reader).fit(frame, np.ravel(y), linearregression__sample_weight=w)


def _test_mse(predict, dataset):
    _, y, w = dataset.get_X_y_data("test")
    return mean_squared_error(np.ravel(y), predict(dataset.get_frame("test", columns=dataset.feature_names)),
                              sample_weight=w)


@pytest.mark.parametrize("weights", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("reader", list(FRAME_READERS))
def test_the_zoo_fits_a_step_reading_a_frame_on_a_frame_as_the_user_would(mlflow_home, reader, weights):
    # The zoo raised the user function's IndexError ("only integers, slices ...") or AttributeError.
    dataset = _regression(weights)
    hand = _by_hand(FRAME_READERS[reader], dataset)
    model = KvSKLearnRegressor(_pipeline(FRAME_READERS[reader]), name="p")
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.train("p")
    assert zoo.leaderboard().loc["p", "test MSE"] == pytest.approx(_test_mse(hand.predict, dataset), abs=1e-12)
    np.testing.assert_allclose(model.estimator[-1].coef_, hand[-1].coef_, rtol=0, atol=1e-12)
    # The tests score it as they score the pipeline the user fitted, registered and loaded back too.
    zoo.register("p")
    for scored in (model, zoo.load_registered_model("p")):
        suite = LocalTestSuite(dataset=dataset, model=scored)
        assert suite.diagnose_accuracy_table().table.loc["test", "MSE"] == pytest.approx(
            _test_mse(hand.predict, dataset), abs=1e-12)


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
def test_permutation_importance_gives_a_step_of_the_users_own_frames_in_every_worker(mlflow_home, backend, n_jobs):
    dataset = _regression()
    importances = []
    for made in (lambda: FunctionTransformer(_by_position), PickByName):
        zoo = LocalModelZoo(dataset)
        zoo.add_model(KvSKLearnRegressor(_pipeline(made), name="p"))
        zoo.train("p")
        with joblib.parallel_config(backend=backend, n_jobs=n_jobs):
            importances.append(LocalTestSuite(dataset=dataset, model=zoo.get_model("p")).explain_pfi(
                n_repeats=3).table["Importance"].to_numpy())
    np.testing.assert_allclose(importances[1], importances[0], rtol=0, atol=1e-12)


@pytest.mark.parametrize("weights", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("reader", ["function indexing by names", "step of the user's own"])
def test_a_search_fits_a_step_reading_a_frame_on_frames(mlflow_home, reader, weights):
    # "All the 6 fits failed": each fit was handed the matrix.
    dataset = _regression(weights)
    tables = []
    for made in (lambda: FunctionTransformer(_by_position), FRAME_READERS[reader]):
        result = ModelTuneGridSearch(dataset, KvSKLearnRegressor(_pipeline(made), name="p")).run(
            param_grid={"linearregression__fit_intercept": [True, False]}, cv=3)
        tables.append(result.table.drop(columns="Time"))
    # The same columns picked by position from the matrix: the same scores.
    pd.testing.assert_frame_equal(tables[1], tables[0])


# Read the matrix by position, the function was called once a fit; so it stays.
CALLS = []


def _second_and_third(X):
    CALLS.append(type(X))
    return X[:, [1, 2]]


def _out_of_range(X):
    CALLS.append(type(X))
    return X[:, 7]


def test_a_step_reading_the_matrix_is_fitted_on_it_as_before(mlflow_home):
    dataset = _regression()
    X, y, _ = dataset.get_X_y_data("train")
    hand = _pipeline(lambda: FunctionTransformer(_second_and_third)).fit(X, np.ravel(y))
    CALLS.clear()
    model = KvSKLearnRegressor(_pipeline(lambda: FunctionTransformer(_second_and_third)), name="p")
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.train("p")
    assert CALLS[0] is np.ndarray and not hasattr(model.estimator, "feature_names_in_")
    np.testing.assert_array_equal(model.estimator[-1].coef_, hand[-1].coef_)


@pytest.mark.parametrize("function, error, told", [
    # Fitted again on a frame, it gives the user's own refusal there.
    (lambda df: df[["x1", "nope"]], KeyError, "nope"),
    # An error of its own on the matrix is not a step taking it for a frame: not fitted again.
    (_out_of_range, IndexError, "index 7 is out of bounds"),
], ids=["names no feature", "out of range"])
def test_a_step_that_fails_otherwise_gives_its_own_error(mlflow_home, function, error, told):
    dataset = _regression()
    CALLS.clear()
    zoo = LocalModelZoo(dataset)
    zoo.add_model(KvSKLearnRegressor(_pipeline(lambda: FunctionTransformer(function)), name="p"))
    with pytest.raises(error, match=told):
        zoo.train("p")
    if function is _out_of_range:
        assert CALLS == [np.ndarray]


# -- a column transformer naming what is not a feature -----------------------------------------------

def _mixed(rows=300):
    """Numbers x1 and x2, text t, a protected feature c, an inactive column u, weights w."""
    rng = np.random.default_rng(9)
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": rng.normal(size=rows),
                          "t": rng.choice(["a", "b"], size=rows).astype(object),
                          "c": rng.choice(["u", "v"], size=rows).astype(object),
                          "u": rng.normal(size=rows), "w": rng.uniform(0.5, 2.0, size=rows)})
    frame["y"] = (frame["x1"] + (frame["t"] == "a") + rng.normal(size=rows) > 0.5).astype(int)
    dataset = LocalDataSet(name="roles")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_sample_weight("w")
    dataset.set_feature_type("t", "categorical")
    dataset.set_protected_features(["c"])
    dataset.set_active_features(["x1", "x2", "t"])
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def _naming(*columns):
    return make_pipeline(ColumnTransformer([("numbers", StandardScaler(), ["x1", "x2"]),
                                            ("text", OneHotEncoder(handle_unknown="ignore"), ["t", *columns])]),
                         LogisticRegression())


NOT_FEATURES = {
    "protected": (["c"], "the column c (a protected feature), which is not a feature of the data set",
                  ", or make c a feature by leaving it out of the data set's set_protected_features()"),
    "target": (["y"], "the column y (the target), which is not a feature of the data set", ""),
    "inactive": (["u"], "the column u (an inactive column), which is not a feature of the data set",
                 ", or make u a feature by naming it in the data set's set_active_features()"),
    "several": (["c", "w", "gone"], "the columns c (a protected feature), w (the sample weights), gone (no column of "
                "the data set), which are not features of the data set",
                ", or make c a feature by leaving it out of the data set's set_protected_features()"),
}


@pytest.mark.parametrize("case", list(NOT_FEATURES))
def test_a_column_transformer_naming_what_is_no_feature_is_refused_naming_it(mlflow_home, case):
    # The zoo said "takes numbers, and the feature t holds text: encode it first"; the cause was only in __cause__.
    columns, named, ways = NOT_FEATURES[case]
    dataset = _mixed()
    zoo = LocalModelZoo(dataset)
    zoo.add_model(KvSKLearnClassifier(_naming(*columns), name="q"))
    with pytest.raises(ValueError) as refusal:
        zoo.train("q")
    assert str(refusal.value) == ("Model q picks by name %s: models are given the data set's features alone (x1, x2, "
                                  "t). Pick only features in its column transformer%s." % (named, ways))
    # A search names the columns too.
    with pytest.raises(ValueError, match=r"failed with: Model q \(Pipeline\) picks by name the columns? %s, which "
                                         r"(is|are) not among the features it is given \(x1, x2, t\)"
                                         % ", ".join(columns)):
        ModelTuneGridSearch(dataset, KvSKLearnClassifier(_naming(*columns), name="q")).run(
            param_grid={"logisticregression__C": [0.1, 1.0]}, cv=3)


def test_a_column_transformer_naming_features_only_is_trained_on_them(mlflow_home):
    dataset = _mixed()
    zoo = LocalModelZoo(dataset)
    model = KvSKLearnClassifier(_naming(), name="q")
    zoo.add_model(model)
    zoo.train("q")
    _, y, w = dataset.get_X_y_data("train")
    hand = _naming().fit(dataset.get_frame("train", columns=dataset.feature_names), np.ravel(y),
                         logisticregression__sample_weight=w)
    np.testing.assert_allclose(model.estimator[-1].coef_, hand[-1].coef_, rtol=0, atol=1e-12)
