"""What a model answers is read as the numbers it holds, wherever it is asked (an array, a list,
a tuple, a series or a data frame), and refused at the look at a model when it holds none; a
model that takes no missing value is named, with the features that hold them in the rows it is
given and the way to fill them, where an analysis gives it such rows."""

from __future__ import annotations

import re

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
from kavrin.exceptions import UnreadAnswer, ValuesNotTaken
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


# -- answers read by their labels, their width and their length ----------------------------------------

class Labelled:
    """A probability function answering a data frame of the columns ``labels``, each holding the
    probability of the class it stands for (``stands_for``, the classes 0 and 1 by position)."""

    def __init__(self, estimator, labels, stands_for=(0, 1)):
        self.estimator, self.labels, self.stands_for = estimator, labels, stands_for

    def __call__(self, X):
        proba = self.estimator.predict_proba(X)
        return pd.DataFrame({label: proba[:, cls] for label, cls in zip(self.labels, self.stands_for)})


class FramedLogistic(LogisticRegression):
    """A classifier of the user's own whose probabilities come as a data frame, the last class first."""

    def predict_proba(self, X):
        proba = super().predict_proba(X)
        return pd.DataFrame(proba[:, ::-1], columns=self.classes_[::-1])


# The labels of a probability frame's columns, and what the column of class 1 holds when read.
LABELS = {
    "the classes in their order": ([0, 1], (0, 1), False),
    "the classes in another order": ([1, 0], (1, 0), False),
    "the classes as text, in another order": (["1", "0"], (1, 0), False),
    # Labels that are not the classes say nothing: the columns are read by position.
    "other labels": (["p1", "p0"], (1, 0), True),
}


@pytest.mark.parametrize("labels", list(LABELS))
def test_class_probabilities_given_as_a_frame_are_read_by_their_labels(mlflow_home, labels):
    # Columns [1, 0] were read by position: AUC 0.06 where the model's own probabilities give 0.94.
    columns, stands_for, by_position = LABELS[labels]
    dataset = _dataset()
    learnt = _learnt(dataset, LogisticRegression())
    model = KvClassifier(Labelled(learnt, columns, stands_for), name="labelled")
    X, y, _ = dataset.get_X_y_data("test")
    proba = learnt.predict_proba(X)
    expected = proba[:, ::-1] if by_position else proba
    np.testing.assert_allclose(model.predict_proba(X), expected)
    np.testing.assert_array_equal(model.predict(X), np.argmax(expected, axis=1))
    table = LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table
    assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), expected[:, 1]))


def test_a_wrapped_classifier_answering_a_frame_of_its_classes_is_read_by_them(mlflow_home):
    dataset = _dataset()
    model = KvSKLearnClassifier(FramedLogistic(), name="framed")
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.train("framed")
    train_X, train_y, _ = dataset.get_X_y_data("train")
    X, y, _ = dataset.get_X_y_data("test")
    hand = LogisticRegression().fit(train_X, np.ravel(train_y)).predict_proba(X)
    np.testing.assert_allclose(model.predict_proba(X), hand)
    assert zoo.leaderboard().loc["framed", "test AUC"] == pytest.approx(roc_auc_score(np.ravel(y), hand[:, 1]))


def _three_columns(form):
    def answer(X):
        values = np.column_stack([np.full(len(X), 0.3), np.full(len(X), 0.7), np.zeros(len(X))])
        return FORMS[form](values) if form != "data frame" else pd.DataFrame(values, columns=[0, 1, 2])
    return answer


@pytest.mark.parametrize("form", ["array", "list", "data frame"])
def test_three_columns_of_probabilities_for_two_classes_are_refused_by_name(mlflow_home, form):
    # They were taken, and the second column read as the class 1 without a word.
    dataset = _dataset()
    model = KvClassifier(_three_columns(form), name="wide")
    for given in ({"model": model}, {"models": [model]}):
        with pytest.raises(NotFittedError) as refusal:
            LocalTestSuite(dataset=dataset, **given)
        assert str(refusal.value) == ("Model 'wide' cannot predict: its predict_proba gives values of shape (5, 3) "
                                      "for 5 rows, where the tests read a table of class probabilities, a row per "
                                      "row and a column per class, of which it has 2.")
    X = dataset.get_X_y_data("test")[0]
    refused = ("Model wide (KvClassifier) answers what the tests cannot read: its predict_proba gives values of "
               "shape (150, 3) for 150 rows, where the tests read a table of class probabilities, a row per row and a "
               "column per class, of which it has 2.")
    for method in (model.predict_proba, model.predict):
        with pytest.raises(UnreadAnswer) as refusal:
            method(X)
        assert str(refusal.value) == refused


class OneShort:
    """Answers what ``estimator`` predicts in the form ``form``, a row short of any call of more
    rows than the look at a model asks."""

    def __init__(self, estimator, form):
        self.answering = Answering(estimator, form)

    def __call__(self, X):
        answer = self.answering(X)
        return answer if len(X) <= 5 else answer[:-1]


@pytest.mark.parametrize("backend, n_jobs", [(None, None)] + JOBLIB_BACKENDS[1::2])
@pytest.mark.parametrize("make, form", [(KvClassifier, "array"), (KvClassifier, "list"),
                                        (KvClassifier, "data frame"), (KvRegressor, "series"),
                                        (KvRegressor, "tuple")])
def test_an_answer_of_another_number_of_rows_is_refused_by_name_at_every_call(mlflow_home, make, form, backend,
                                                                              n_jobs):
    # It passed the look, then failed in scikit-learn's words: "Found input variables with inconsistent numbers of
    # samples: [700, 699]".
    regression = make is KvRegressor
    dataset = _dataset(regression=regression)
    learnt = _learnt(dataset, LinearRegression() if regression else LogisticRegression())
    model = make(OneShort(learnt, form), name="short")
    suite = LocalTestSuite(dataset=dataset, model=model)
    method = "predict" if regression else "predict_proba"
    refused = (r"^Model short \(%s\) answers what the tests cannot read: its %s gives values of shape \((\d+)%s\) "
               r"for (\d+) rows, where the tests read" % (make.__name__, method, "," if regression else ", 2"))
    with pytest.raises(UnreadAnswer, match=refused) as refusal:
        if backend is None:
            suite.diagnose_accuracy_table()
        else:
            with joblib.parallel_config(backend=backend, n_jobs=n_jobs):
                suite.explain_pfi(n_repeats=2)
    answered, asked = map(int, re.match(refused, str(refusal.value)).groups())
    assert answered == asked - 1


STRING_FORMS = {
    "array": lambda values: values.astype(str),
    "list": lambda values: values.astype(str).tolist(),
    "tuple": lambda values: tuple(values.astype(str).tolist()),
    "data frame": lambda values: pd.DataFrame(values.astype(str)),
    "series": lambda values: pd.Series(values.astype(str)),
    "objects": lambda values: values.astype(str).astype(object),
}


# A series holds one column: no class probabilities.
@pytest.mark.parametrize("make, form", [(KvRegressor, form) for form in STRING_FORMS]
                         + [(KvClassifier, form) for form in STRING_FORMS if form != "series"])
def test_numbers_written_as_text_are_read_as_numbers_in_every_form(mlflow_home, make, form):
    # An array of them was refused ("values that are not numbers"), a data frame of them read.
    regression = make is KvRegressor
    dataset = _dataset(regression=regression)
    learnt = _learnt(dataset, LinearRegression() if regression else LogisticRegression())
    predict = learnt.predict if regression else learnt.predict_proba
    model = make(lambda X: STRING_FORMS[form](predict(X)), name="texts")
    X, y, _ = dataset.get_X_y_data("test")
    table = LocalTestSuite(dataset=dataset, model=model).diagnose_accuracy_table().table
    if regression:
        assert table.loc["test", "MSE"] == pytest.approx(mean_squared_error(np.ravel(y), predict(X)))
    else:
        assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), predict(X)[:, 1]))
    np.testing.assert_allclose(getattr(model, "predict" if regression else "predict_proba")(X), predict(X))
