"""What a model answers is read as the numbers it holds, wherever it is asked (an array, a list,
a tuple, a series or a data frame), and refused at the look at a model when it holds none; a
model that takes no missing value is named, with the features that hold them in the rows it is
given and the way to fill them, where an analysis gives it such rows."""

from __future__ import annotations

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, mean_absolute_error, mean_squared_error, roc_auc_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from kavrin.data.dataset import LocalDataSet
from kavrin.exceptions import ValuesNotTaken
from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite
from tests.conftest import JOBLIB_BACKENDS


def _dataset(regression=False, gaps=0.0):
    rng = np.random.default_rng(11)
    X = rng.normal(size=(500, 3))
    frame = pd.DataFrame(X, columns=["x1", "x2", "x3"])
    signal = X[:, 0] - 2 * X[:, 1]
    frame["y"] = signal + rng.normal(size=500) if regression else (signal + rng.normal(size=500) > 0).astype(int)
    if gaps:
        frame.loc[rng.random(500) < gaps, "x1"] = np.nan
    dataset = LocalDataSet(name="answers")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    if regression:
        dataset.set_task_type("Regression")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def _learnt(dataset, estimator):
    X, y, _ = dataset.get_X_y_data("train")
    whole = ~np.isnan(X).any(axis=1)
    return estimator.fit(X[whole], np.ravel(y)[whole])


# -- answers in other forms than an array ---------------------------------------------------------

FORMS = {
    "array": lambda values: values,
    "list": lambda values: values.tolist(),
    "tuple": lambda values: tuple(map(tuple, values)) if values.ndim == 2 else tuple(values),
    "data frame": lambda values: pd.DataFrame(values, columns=["p0", "p1"] if values.ndim == 2 else ["y"]),
    "nullable data frame": lambda values: pd.DataFrame(values).astype("Float64"),
    "series": lambda values: pd.Series(values),
    "list of one-value lists": lambda values: values.reshape(-1, 1).tolist(),
}
CLASSIFIER_FORMS = ["array", "list", "tuple", "data frame", "nullable data frame"]
REGRESSOR_FORMS = ["array", "list", "tuple", "data frame", "series", "list of one-value lists"]


class Answering:
    """A prediction function answering what ``estimator`` predicts in another form."""

    def __init__(self, estimator, form):
        self.estimator, self.form = estimator, form

    def __call__(self, X):
        predict = getattr(self.estimator, "predict_proba", self.estimator.predict)
        return FORMS[self.form](np.asarray(predict(X)))


@pytest.mark.parametrize("form", CLASSIFIER_FORMS)
def test_a_classifiers_answer_is_read_as_its_two_class_columns(mlflow_home, form):
    # A data frame or a list of [p0, p1] lists passed the look, then every analysis failed in words
    # naming no model: "(slice(None, None, None), 1)", "list indices must be integers or slices".
    dataset = _dataset()
    learnt = _learnt(dataset, LogisticRegression())
    model = KvClassifier(Answering(learnt, form), name="answers")
    X, y, _ = dataset.get_X_y_data("test")
    proba = learnt.predict_proba(X)[:, 1]
    table = LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table
    assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), proba))
    assert table.loc["test", "ACC"] == pytest.approx(accuracy_score(np.ravel(y), proba > 0.5))
    np.testing.assert_array_equal(model.predict(X), (proba > 0.5).astype(int))
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.register("answers")
    loaded = zoo.load_registered_model("answers")
    np.testing.assert_allclose(loaded.predict_proba(X), learnt.predict_proba(X))
    suite = LocalTestSuite(dataset=dataset, model=loaded, models=[loaded])
    assert suite.compare_accuracy_table().value[loaded.name]["AUC"]["test"] == pytest.approx(table.loc["test", "AUC"])


@pytest.mark.parametrize("form", REGRESSOR_FORMS)
def test_a_regressors_answer_is_read_as_one_number_per_row(mlflow_home, form):
    # A list was taken, and every score was NaN without an error.
    dataset = _dataset(regression=True)
    learnt = _learnt(dataset, LinearRegression())
    model = KvRegressor(Answering(learnt, form), name="answers")
    X, y, _ = dataset.get_X_y_data("test")
    table = LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table
    assert table.loc["test", "MSE"] == pytest.approx(mean_squared_error(np.ravel(y), learnt.predict(X)))
    assert table.loc["test", "MAE"] == pytest.approx(mean_absolute_error(np.ravel(y), learnt.predict(X)))
    assert model.predict(X).shape == (X.shape[0],)
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.register("answers")
    np.testing.assert_allclose(zoo.load_registered_model("answers").predict(X), learnt.predict(X))


def _ragged(X):
    return [[0.5, 0.5]] * (len(X) - 1) + [[1.0]]


UNREAD = {
    "texts": (lambda X: [["low", "high"]] * len(X), KvClassifier,
              "its predict_proba gives values that are not numbers for 5 rows ('low', 'high', 'low'), where the "
              "tests read numbers"),
    "rows of other lengths": (_ragged, KvClassifier, "its predict_proba gives a list for 5 rows"),
    "one column": (lambda X: [[0.5]] * len(X), KvClassifier,
                   "its predict_proba gives values of shape (5, 1) for 5 rows, where the tests read a table of class "
                   "probabilities"),
    "a regressor's texts": (lambda X: pd.DataFrame({"y": ["high"] * len(X)}), KvRegressor,
                            "its predict gives values that are not numbers for 5 rows ('high', 'high', 'high'), where "
                            "the tests read numbers"),
    "a dictionary": (lambda X: {"y": np.zeros(len(X))}, KvRegressor, "its predict gives values of shape () for 5 rows"),
    "a row too few": (lambda X: np.zeros(len(X) - 1).tolist(), KvRegressor,
                      "its predict gives values of shape (4,) for 5 rows, where the tests read one value per row"),
}


@pytest.mark.parametrize("kind", list(UNREAD))
def test_an_answer_that_holds_no_numbers_to_read_is_refused_where_the_model_is_given(mlflow_home, kind):
    function, make, failure = UNREAD[kind]
    dataset = _dataset(regression=make is KvRegressor)
    model = make(function, name="odd")
    for given in ({"model": model}, {"models": [model]}):
        with pytest.raises(NotFittedError) as refusal:
            LocalTestSuite(dataset=dataset, **given)
        assert str(refusal.value).startswith("Model 'odd' cannot predict: " + failure)
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    with pytest.raises(NotFittedError, match="^Model odd cannot predict, so it is not registered: "):
        zoo.register("odd")


# -- missing values in the rows an analysis gives ---------------------------------------------------

GAPPY_MODELS = {
    "pipeline": lambda dataset: KvSKLearnClassifier(_learnt(dataset, make_pipeline(StandardScaler(),
                                                                                    LogisticRegression())),
                                                    name="gappy"),
    "prediction function": lambda dataset: KvClassifier(_learnt(dataset, LogisticRegression()).predict_proba,
                                                        name="gappy"),
    "regressor": lambda dataset: KvSKLearnRegressor(_learnt(dataset, Ridge()), name="gappy"),
}
KINDS = {"pipeline": "Pipeline", "prediction function": "KvClassifier", "regressor": "Ridge"}
ANALYSES = {
    "accuracy table": lambda suite: suite.diagnose_accuracy_table(),
    "slicing": lambda suite: suite.diagnose_slicing_accuracy(features="x2"),
    "robustness": lambda suite: suite.diagnose_robustness(n_repeats=2),
    "comparison": lambda suite: suite.compare_accuracy_table(),
}


@pytest.mark.parametrize("analysis", list(ANALYSES))
@pytest.mark.parametrize("kind", list(GAPPY_MODELS))
def test_a_model_that_takes_no_missing_values_is_named_with_the_features_holding_them(mlflow_home, kind, analysis):
    # It passed the look on whole rows, then its first analysis stopped with "Input X contains NaN".
    dataset = _dataset(regression=kind == "regressor", gaps=0.15)
    model = GAPPY_MODELS[kind](dataset)
    suite = LocalTestSuite(dataset=dataset, model=model, models=[model])
    with pytest.raises(ValuesNotTaken, match=r"^Model gappy \(%s\) cannot take missing values; \d+ rows have some, "
                                             r"in x1\. Impute them first \(for example, for the data set ds: "
                                             r"ds\.impute_missing\(features=\['x1'\]\) then ds\.preprocess\(\)\)"
                                             % KINDS[kind]):
        ANALYSES[analysis](suite)


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
def test_permutation_importance_names_the_features_with_gaps_from_every_worker(mlflow_home, backend, n_jobs):
    dataset = _dataset(gaps=0.15)
    suite = LocalTestSuite(dataset=dataset, model=GAPPY_MODELS["pipeline"](dataset))
    with joblib.parallel_config(backend=backend, n_jobs=n_jobs), \
            pytest.raises(ValuesNotTaken, match=r"^Model gappy \(Pipeline\) cannot take missing values; .* in x1\. "):
        suite.explain_pfi(n_repeats=2)


def test_the_way_the_refusal_names_fills_the_gaps(mlflow_home):
    dataset = _dataset(gaps=0.15)
    dataset.impute_missing(features=["x1"])
    dataset.preprocess()
    assert not np.isnan(dataset.get_X_y_data("main")[0]).any()
    zoo = LocalModelZoo(dataset)
    zoo.add_model(KvSKLearnClassifier(make_pipeline(StandardScaler(), LogisticRegression()), name="filled"))
    zoo.train("filled")
    LocalTestSuite(dataset=dataset, model=zoo.get_model("filled")).diagnose_accuracy_table()
