"""Which models are taken: a model is asked to predict a few rows of its data set where it is put
under test, compared, registered or loaded. One that predicts is taken with its own numbers, made
anywhere, trained or ready, whatever it holds; one that cannot (a part never fitted, a pipeline
that scikit-learn refuses to predict with, an answer the tests cannot read), or whose training the
zoo refused as diverged, is refused by name, the part that failed and the error; so is a
classifier fitted elsewhere on classes other than a classification target's 0 and 1."""

from __future__ import annotations

import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, TransformerMixin, clone
from sklearn.calibration import CalibratedClassifierCV
from sklearn.compose import ColumnTransformer, TransformedTargetRegressor
from sklearn.ensemble import (AdaBoostRegressor, BaggingRegressor, RandomForestClassifier, StackingClassifier,
                              StackingRegressor, VotingClassifier, VotingRegressor)
from sklearn.exceptions import NotFittedError
from sklearn.feature_selection import SelectFromModel
from sklearn.frozen import FrozenEstimator
from sklearn.inspection import partial_dependence
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, mean_squared_error, roc_auc_score
from sklearn.model_selection import GridSearchCV, RandomizedSearchCV, TunedThresholdClassifierCV
from sklearn.multiclass import OneVsRestClassifier
from sklearn.multioutput import MultiOutputClassifier
from sklearn.pipeline import FeatureUnion, Pipeline, make_pipeline
from sklearn.preprocessing import FunctionTransformer, Normalizer, OneHotEncoder, StandardScaler
from sklearn.svm import SVC, LinearSVC

from kavrin.data.dataset import LocalDataSet
from kavrin.exceptions import NotFinitePredictions
from kavrin.models import KvXGBClassifier, KvXGBRegressor
from kavrin.models.base import ModelBaseClassifier, can_predict, rows_of
from kavrin.models.wrappers.api import kavrin_arbitrary_classifier
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite


class OwnClassifier:
    """A classifier of the user's own: it learns, but keeps what it learns under a name without
    the trailing "_" that scikit-learn's fitted-state check looks for."""

    def fit(self, X, y, sample_weight=None):
        self.learnt = LogisticRegression().fit(X, y, sample_weight=sample_weight)
        return self

    def predict_proba(self, X):
        return self.learnt.predict_proba(X)


class ReadyPredictor:
    """A model made elsewhere, as a validation team receives it: it predicts, and has no fit."""

    def __init__(self, learnt):
        self.learnt = learnt

    def predict_proba(self, X):
        return self.learnt.predict_proba(X)


class OwnModel(ClassifierMixin, ModelBaseClassifier):
    """A model class of the user's own on the package's base, keeping no ``is_fitted_``."""

    def __init__(self, learnt=None, name="own model"):
        self.learnt = learnt
        self.name = name

    def fit(self, X, y, sample_weight=None):
        self.learnt = LogisticRegression().fit(X, y)
        return self

    def _predict_proba(self, X):
        return self.learnt.predict_proba(X)


@pytest.fixture
def credit(mlflow_home):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(600, 3))
    frame = pd.DataFrame(X, columns=["x1", "x2", "x3"])
    frame["y"] = (X[:, 0] - X[:, 1] + rng.normal(size=600) > 0).astype(int)
    dataset = LocalDataSet(name="credit")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def _learnt_elsewhere(dataset):
    X, y, _ = dataset.get_X_y_data("train")
    return LogisticRegression().fit(X, np.ravel(y))


def _made_anywhere(kind, dataset):
    if kind == "own classifier trained by the zoo":
        model = KvSKLearnClassifier(OwnClassifier(), name="plain")
        zoo = LocalModelZoo(dataset)
        zoo.add_model(model)
        zoo.train("plain")
        return model, model.estimator.learnt
    learnt = _learnt_elsewhere(dataset)
    if kind == "ready predictor without fit":
        return KvSKLearnClassifier(ReadyPredictor(learnt), name="ready"), learnt
    if kind == "own classifier trained elsewhere":
        own = OwnClassifier()
        own.learnt = learnt
        return KvSKLearnClassifier(own, name="own"), learnt
    return OwnModel(learnt), learnt


MADE_ANYWHERE = ["own classifier trained by the zoo", "ready predictor without fit", "own classifier trained elsewhere",
                 "own model class"]


@pytest.mark.parametrize("kind", MADE_ANYWHERE)
def test_a_model_made_anywhere_trained_or_ready_is_validated(credit, kind):
    model, learnt = _made_anywhere(kind, credit)
    suite = LocalTestSuite(dataset=credit, model=model, name="anywhere")
    X, y, _ = credit.get_X_y_data("test")
    table = suite.diagnose_accuracy_table().table
    assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), learnt.predict_proba(X)[:, 1]))


@pytest.mark.parametrize("kind", MADE_ANYWHERE)
def test_partial_dependence_takes_a_model_made_anywhere(credit, kind):
    # scikit-learn's partial dependence asks the model's fitted-state hook, which answers as the
    # test suite does.
    model, learnt = _made_anywhere(kind, credit)
    X, _, _ = credit.get_X_y_data("test")
    pdp = LocalTestSuite(dataset=credit, model=model, name="anywhere").explain_pdp(features="x1", grid_resolution=5).table
    expected = partial_dependence(learnt, X=X, features=[0], grid_resolution=5, percentiles=(0, 1), kind="average",
                                  response_method="predict_proba")["average"].ravel()
    np.testing.assert_allclose(pdp["Effect"].to_numpy(dtype=float), expected, rtol=1e-9)


def test_a_trained_model_of_the_users_own_registers_and_loads(credit):
    model, _ = _made_anywhere("own classifier trained by the zoo", credit)
    zoo = LocalModelZoo(credit)
    zoo.add_model(model)
    zoo.register("plain")
    loaded = zoo.load_registered_model("plain")
    X, _, _ = credit.get_X_y_data("test")
    np.testing.assert_array_equal(loaded.predict_proba(X), model.predict_proba(X))


def test_an_estimator_that_reports_being_untrained_is_refused_until_fitted(credit):
    model = KvSKLearnClassifier(LogisticRegression(), name="logit")
    with pytest.raises(NotFittedError, match=r"^Model 'logit' is not trained: train it first"):
        LocalTestSuite(dataset=credit, model=model)
    X, y, _ = credit.get_X_y_data("train")
    model.fit(X, np.ravel(y))
    LocalTestSuite(dataset=credit, model=model)


@pytest.fixture
def amounts(credit):
    """A regression data set of the credit rows' features."""
    frame = credit.to_df()
    frame["y"] = frame["x1"] * 100.0
    dataset = LocalDataSet(name="amounts")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


@pytest.fixture
def prices(mlflow_home):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(300, 2)) * 1000.0
    frame = pd.DataFrame(X, columns=["x1", "x2"])
    frame["y"] = 3.0 * X[:, 0] + rng.normal(size=300)
    dataset = LocalDataSet(name="prices")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


@pytest.fixture
def diverged(prices):
    """A booster whose training the zoo refused as diverged: it keeps the broken fit."""
    model = KvXGBRegressor(n_estimators=5, learning_rate=1e10, name="boost")
    zoo = LocalModelZoo(prices)
    zoo.add_model(model)
    with pytest.raises(NotFinitePredictions, match="Lower its learning_rate"):
        zoo.train("boost")
    X, _, _ = prices.get_X_y_data("train")
    assert not np.isfinite(model.predict(X)).all()
    return zoo, model


REFUSED_AS_DIVERGED = (r"^Model 'boost' is not trained: its last training was refused, as its predictions were not "
                       r"all finite numbers; train it again with a smaller learning_rate, for example with a model "
                       r"zoo \(zoo.train\('boost'\)\) or with its own fit\(X, y\).$")


def test_a_model_whose_training_diverged_is_refused_as_not_trained(prices, diverged):
    zoo, model = diverged
    for given in ({"model": model}, {"models": [model]}):
        with pytest.raises(NotFittedError, match=REFUSED_AS_DIVERGED):
            LocalTestSuite(dataset=prices, **given)
    # Training it again as it was would diverge again: registering says so too.
    with pytest.raises(NotFittedError, match=r"^Model boost is not fitted: its last training was refused, as its "
                                             r"predictions were not all finite numbers; train it again with a smaller "
                                             r"learning_rate \(zoo.train\('boost'\)\) before registering it.$"):
        zoo.register("boost")
    # The mark goes with the model where it goes.
    with pytest.raises(NotFittedError, match=REFUSED_AS_DIVERGED):
        LocalTestSuite(dataset=prices, model=pickle.loads(pickle.dumps(model)))


@pytest.mark.parametrize("how", ["zoo", "own fit"])
def test_a_diverged_model_trained_again_is_taken(prices, diverged, how):
    zoo, model = diverged
    model.set_params(learning_rate=0.3)
    if how == "zoo":
        zoo.train("boost")
    else:
        X, y, _ = prices.get_X_y_data("train")
        model.fit(X, y)
    assert can_predict(model)
    LocalTestSuite(dataset=prices, model=model)


def _engines():
    import catboost
    import lightgbm
    import xgboost
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    return {
        "lightgbm": (lambda: lightgbm.LGBMClassifier(n_estimators=5, verbose=-1), False),
        "xgboost": (lambda: xgboost.XGBClassifier(n_estimators=5), False),
        "pipeline": (lambda: make_pipeline(StandardScaler(), LogisticRegression()), False),
        # CatBoost offers no fitted-state hook, but tells its own state (is_fitted()).
        "catboost": (lambda: catboost.CatBoostClassifier(iterations=5, verbose=0, allow_writing_files=False), False),
        # A subclass that keeps scikit-learn's fit keeps what it learns where scikit-learn's check looks.
        "subclass of a scikit-learn estimator": (lambda: SubclassedLogit(), False),
    }


class SubclassedLogit(LogisticRegression):
    """The user's own class on scikit-learn's logistic regression, keeping its fit."""


@pytest.mark.parametrize("engine", list(_engines()))
def test_estimators_of_other_engines_are_judged_by_what_they_report(credit, engine):
    make, taken_unfitted = _engines()[engine]
    model = KvSKLearnClassifier(make(), name=engine)
    assert can_predict(model) is taken_unfitted
    zoo = LocalModelZoo(credit)
    zoo.add_model(model)
    if not taken_unfitted:
        # Stored untrained, it would load but every analysis of it would fail.
        with pytest.raises(NotFittedError, match=r"^Model %s is not fitted: train it \(train or train_all\)" % engine):
            zoo.register(engine)
        assert zoo.list_registered_models().empty
    zoo.train(engine)
    assert can_predict(model)
    LocalTestSuite(dataset=credit, model=model)
    zoo.register(engine)
    X, _, _ = credit.get_X_y_data("test")
    np.testing.assert_array_equal(zoo.load_registered_model(engine).predict_proba(X), model.predict_proba(X))


def _logit_from_parts(dataset, scaler):
    """A logistic regression fitted on the training rows as ``scaler``, fitted there, scales them."""
    X, y, _ = dataset.get_X_y_data("train")
    return LogisticRegression().fit(StandardScaler().fit(X).transform(X), np.ravel(y))


def _partly_fitted(kind, dataset):
    """A pipeline some of whose steps were fitted elsewhere and one never was, and the step
    the refusal names."""
    logit = _logit_from_parts(dataset, StandardScaler())
    if kind == "scaler before a fitted logit":
        return Pipeline([("scaler", StandardScaler()), ("logit", logit)]), r"step 'scaler' \(StandardScaler\)"
    if kind == "nested, beside passthrough and None":
        prep = Pipeline([("keep", "passthrough"), ("scaler", StandardScaler())])
        return Pipeline([("prep", prep), ("none", None), ("logit", logit)]), r"step 'prep__scaler' \(StandardScaler\)"
    X, y, _ = dataset.get_X_y_data("train")
    union_logit = LogisticRegression().fit(np.hstack([X, X]), np.ravel(y))
    union = FeatureUnion([("a", StandardScaler()), ("b", StandardScaler())])
    return Pipeline([("union", union), ("logit", union_logit)]), r"step 'union__a' \(StandardScaler\)"


@pytest.mark.parametrize("kind", ["scaler before a fitted logit", "nested, beside passthrough and None",
                                  "feature union before a fitted logit"])
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_a_pipeline_with_a_step_never_fitted_is_refused_naming_the_step(credit, kind, wrapped):
    # The pipeline's own check reads its last step alone: taken, it failed at the first test
    # with "This StandardScaler instance is not fitted yet".
    pipeline, step = _partly_fitted(kind, credit)
    if wrapped:
        model = KvSKLearnClassifier(pipeline, name="pipe")
    else:
        model = pipeline
        model.name = "pipe"
    refused = r"^Model 'pipe' is not trained: its %s is not fitted; train it first, for example with a model zoo" % step
    for given in ({"model": model}, {"models": [model]}):
        with pytest.raises(NotFittedError, match=refused):
            LocalTestSuite(dataset=credit, name="pipe", **given)
    taken = KvSKLearnClassifier(_learnt_elsewhere(credit), name="taken")
    suite = LocalTestSuite(dataset=credit, model=taken, name="pipe")
    with pytest.raises(NotFittedError, match=refused):
        suite.set_model(model)
    assert suite.get_model() is taken
    with pytest.raises(NotFittedError, match=r"^Models 'pipe' \(its %s is not fitted\), 'untrained' are not" % step):
        LocalTestSuite(dataset=credit, models=[model, KvSKLearnClassifier(LogisticRegression(), name="untrained")])
    if wrapped:
        zoo = LocalModelZoo(credit)
        zoo.add_model(model)
        with pytest.raises(NotFittedError, match=r"^Model pipe is not fitted: its %s is not fitted; train it \(train "
                                                 r"or train_all\) before registering it.$" % step):
            zoo.register("pipe")
        assert zoo.list_registered_models().empty
        zoo.train("pipe")
        LocalTestSuite(dataset=credit, model=model, name="pipe")


@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_pipelines_of_fitted_steps_are_taken_as_before(credit, wrapped):
    X, y, _ = credit.get_X_y_data("train")
    scaler = StandardScaler().fit(X)
    pipelines = {"fitted whole": make_pipeline(StandardScaler(), LogisticRegression()).fit(X, np.ravel(y)),
                 "fitted step by step": Pipeline([("scaler", scaler), ("keep", "passthrough"),
                                                  ("logit", _logit_from_parts(credit, scaler))])}
    test_X, test_y, _ = credit.get_X_y_data("test")
    for name, pipeline in pipelines.items():
        if wrapped:
            model = KvSKLearnClassifier(pipeline, name=name)
        else:
            model = pipeline
            model.name = name
        table = LocalTestSuite(dataset=credit, model=model, name="pipe").diagnose_accuracy_table().table
        proba = pipeline.predict_proba(test_X)[:, 1]
        assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(test_y), proba))
        assert table.loc["test", "ACC"] == pytest.approx(accuracy_score(np.ravel(test_y), proba > 0.5))
        if wrapped:
            zoo = LocalModelZoo(credit)
            zoo.add_model(model)
            zoo.register(name)
            np.testing.assert_array_equal(zoo.load_registered_model(name).predict_proba(test_X),
                                          pipeline.predict_proba(test_X))


class OwnScaler(TransformerMixin, BaseEstimator):
    """A transformer of the user's own, keeping what it learns under a name without the trailing
    "_" that scikit-learn's fitted-state check looks for."""

    def fit(self, X, y=None):
        self.centre = np.mean(X, axis=0)
        return self

    def transform(self, X):
        return np.asarray(X) - self.centre


class PlainTransformer:
    """A transformer made without scikit-learn's base, which scikit-learn's check cannot judge."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.tanh(np.asarray(X))


def _ready_step(kind, X, y):
    if kind == "function never fitted":
        return FunctionTransformer(np.tanh)
    if kind == "stateless scaler never fitted":
        return Normalizer()
    if kind == "own transformer fitted":
        return OwnScaler().fit(X)
    if kind == "plain transformer":
        return PlainTransformer()
    if kind == "feature union of an own part and a dropped one":
        return FeatureUnion([("own", OwnScaler()), ("gone", "drop")]).fit(X)
    if kind == "selection by a model fitted elsewhere":
        return SelectFromModel(LogisticRegression().fit(X, y), prefit=True)
    return ColumnTransformer([("scaled", StandardScaler(), [0]), ("gone", "drop", [1])],
                             remainder="passthrough").fit(X)


@pytest.mark.parametrize("kind", ["function never fitted", "stateless scaler never fitted", "own transformer fitted",
                                  "plain transformer", "feature union of an own part and a dropped one",
                                  "selection by a model fitted elsewhere", "column transformer with drop"])
def test_a_ready_step_that_scikit_learns_check_misjudges_is_taken(credit, kind):
    # Each transforms as it is; scikit-learn's check takes it (or a part of it) for one never
    # fitted. They were taken before steps were judged one by one, and must still be.
    X, y, _ = credit.get_X_y_data("train")
    step = _ready_step(kind, X, np.ravel(y))
    pipeline = Pipeline([("prep", step), ("logit", LogisticRegression().fit(step.transform(X), np.ravel(y)))])
    model = KvSKLearnClassifier(pipeline, name="ready")
    table = LocalTestSuite(dataset=credit, model=model, name="pipe").diagnose_accuracy_table().table
    test_X, test_y, _ = credit.get_X_y_data("test")
    proba = pipeline.predict_proba(test_X)[:, 1]
    assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(test_y), proba))
    zoo = LocalModelZoo(credit)
    zoo.add_model(model)
    zoo.register("ready")
    np.testing.assert_array_equal(zoo.load_registered_model("ready").predict_proba(test_X),
                                  pipeline.predict_proba(test_X))


@pytest.mark.parametrize("kind", ["scaler and logit", "stateless function and logit", "fitted scaler and logit",
                                  "scaler and a model of the package", "scaler and the user's own that tells",
                                  "scaler and a classifier without probabilities"])
def test_a_pipeline_whose_last_step_is_untrained_is_refused_as_before(credit, kind):
    # Its own check finds it untrained, as it always did: the words are the previous version's. A last
    # step that says it is not fitted was taken for one the check misjudges, with advice on "_".
    X, _, _ = credit.get_X_y_data("train")
    first, last = {
        "scaler and logit": (StandardScaler(), LogisticRegression()),
        "stateless function and logit": (FunctionTransformer(np.tanh), LogisticRegression()),
        "fitted scaler and logit": (StandardScaler().fit(X), LogisticRegression()),
        "scaler and a model of the package": (StandardScaler(), KvXGBClassifier()),
        "scaler and the user's own that tells": (StandardScaler(), TellingClassifier()),
        "scaler and a classifier without probabilities": (StandardScaler(), SVC()),
    }[kind]
    model = KvSKLearnClassifier(Pipeline([("prep", first), ("logit", last)]), name="pipe")
    with pytest.raises(NotFittedError) as refused:
        LocalTestSuite(dataset=credit, model=model, name="pipe")
    assert str(refused.value) == ("Model 'pipe' is not trained: train it first, for example with a model zoo (zoo = "
                                  "LocalModelZoo(dataset); zoo.add_model(model); zoo.train('pipe')) or with its own "
                                  "fit(X, y).")
    zoo = LocalModelZoo(credit)
    zoo.add_model(model)
    with pytest.raises(NotFittedError) as refused:
        zoo.register("pipe")
    assert str(refused.value) == "Model pipe is not fitted: train it (train or train_all) before registering it."


WITHOUT_PROBABILITIES = {"SVC": SVC, "LinearSVC": LinearSVC,
                         "pipeline ending in SVC": lambda: make_pipeline(StandardScaler(), SVC())}


@pytest.mark.parametrize("kind", list(WITHOUT_PROBABILITIES))
def test_a_wrapped_classifier_without_probabilities_is_refused_until_trained(credit, kind):
    # Its missing probabilities stopped the look at it, so that it was taken untrained.
    model = KvSKLearnClassifier(WITHOUT_PROBABILITIES[kind](), name="svm")
    with pytest.raises(NotFittedError) as refused:
        LocalTestSuite(dataset=credit, model=model, name="svm")
    assert str(refused.value) == ("Model 'svm' is not trained: train it first, for example with a model zoo (zoo = "
                                  "LocalModelZoo(dataset); zoo.add_model(model); zoo.train('svm')) or with its own "
                                  "fit(X, y).")
    X, y, _ = credit.get_X_y_data("train")
    model.fit(X, np.ravel(y))
    # Trained, it is taken: each test that needs probabilities says so.
    assert LocalTestSuite(dataset=credit, model=model, name="svm").get_model() is model


def _fitted_on(dataset, labels):
    """A logistic regression fitted on the training rows with their 0 and 1 written as ``labels``
    (of three labels, the third for the rows whose first feature is above 1)."""
    X, y, _ = dataset.get_X_y_data("train")
    codes = np.ravel(y).astype(int)
    if len(labels) > 2:
        codes = np.where(X[:, 0] > 1, 2, codes)
    written = np.asarray(labels, dtype=object)[codes]
    return LogisticRegression().fit(X, np.asarray(written.tolist()))


OTHER_CLASSES = [
    pytest.param([-1, 1], r"\[-1, 1\]", r", or, if its second class \(1\) stands for", id="minus-one-one"),
    pytest.param([1, 2], r"\[1, 2\]", r", or, if its second class \(2\) stands for", id="one-two"),
    pytest.param(["no", "yes"], r"\['no', 'yes'\]", r", or, if its second class \('yes'\) stands for", id="no-yes"),
    pytest.param(["0", "1"], r"\['0', '1'\]", r", or, if its second class \('1'\) stands for", id="zero-one-as-text"),
    pytest.param([0, 1, 2], r"\[0, 1, 2\]", r"; a classifier of more than two classes is not supported", id="three"),
]


def _refused_wherever_a_suite_takes_it(credit, model, refused):
    """``model`` is refused, with the message ``refused``, as a suite's model, among its models
    and by set_model, which keeps the model the suite had."""
    taken = KvSKLearnClassifier(_learnt_elsewhere(credit), name="taken")
    for given in ({"model": model}, {"models": [taken, model]}):
        with pytest.raises(ValueError, match=refused):
            LocalTestSuite(dataset=credit, name="classes", **given)
    suite = LocalTestSuite(dataset=credit, model=taken, name="classes")
    with pytest.raises(ValueError, match=refused):
        suite.set_model(model)
    assert suite.get_model() is taken


@pytest.mark.parametrize("labels, classes, way", OTHER_CLASSES)
def test_a_classifier_of_other_classes_is_refused_where_it_is_given(credit, amounts, labels, classes, way):
    # Taken, its labels were compared with the target's 0 and 1: a model of -1 and 1 scored
    # an accuracy of its 1s alone, and "no"/"yes" ended the accuracy table in scikit-learn's words.
    model = KvSKLearnClassifier(_fitted_on(credit, labels), name="other")
    refused = (r"^Model 'other' was fitted on the classes %s, but the data set's target 'y' is labelled 0 and 1, "
               r"which every test compares the model's labels with: fit it on labels 0 and 1 \(encode the labels it "
               r"learns from as 0 and 1, or train it in a model zoo: zoo.add_model\(model\); zoo.train\('other'\)\)"
               % classes) + way
    _refused_wherever_a_suite_takes_it(credit, model, refused)
    # Given before a data set, it can only meet a classification target of 0 and 1.
    with pytest.raises(ValueError, match=r"^Model 'other' was fitted on the classes %s, but a data set's "
                                         r"classification target is labelled 0 and 1" % classes):
        LocalTestSuite(model=model, name="classes")
    # A regression data set reads no labels of it; one of 0 and 1 set in its place does.
    suite = LocalTestSuite(dataset=amounts, model=model, name="classes")
    with pytest.raises(ValueError, match=refused):
        suite.set_dataset(credit)
    assert suite.get_dataset() is amounts
    suite.set_dataset(None)
    zoo = LocalModelZoo(credit)
    zoo.add_model(model)
    with pytest.raises(ValueError, match=r"^Model 'other' was fitted on the classes %s, .*train it in a model zoo: "
                                         r"zoo.train\('other'\)\)" % classes):
        zoo.register("other")
    assert zoo.list_registered_models().empty
    # Trained by the zoo, it holds the data set's classes.
    zoo.train("other")
    LocalTestSuite(dataset=credit, model=model, name="classes")
    zoo.register("other")


def test_an_estimator_of_other_classes_given_as_it_is_is_refused(credit):
    learnt = _fitted_on(credit, [-1, 1])
    refused = r"^Model of type LogisticRegression was fitted on the classes \[-1, 1\], but the data set's target 'y'"
    _refused_wherever_a_suite_takes_it(credit, learnt, refused)


def test_several_classifiers_of_other_classes_are_named_together(credit):
    models = [KvSKLearnClassifier(_fitted_on(credit, [1, 2]), name="a"), KvSKLearnClassifier(_learnt_elsewhere(credit)),
              KvSKLearnClassifier(_fitted_on(credit, ["no", "yes"]))]
    with pytest.raises(ValueError, match=r"^Models 'a' \(classes \[1, 2\]\), of type KvSKLearnClassifier "
                                         r"\(classes \['no', 'yes'\]\) were fitted on classes other than 0 and 1"):
        LocalTestSuite(dataset=credit, models=models, name="classes")


def test_wrapping_the_probabilities_reads_the_second_class_as_1(credit):
    # The way on the refusal names: its labels mapped, -1 to 0 and 1 to 1.
    learnt = _fitted_on(credit, [-1, 1])
    wrapped = kavrin_arbitrary_classifier(KvSKLearnClassifier(learnt, name="other").predict_proba, name="mapped")
    table = LocalTestSuite(dataset=credit, model=wrapped, name="classes").diagnose_accuracy_table().table
    X, y, _ = credit.get_X_y_data("test")
    mapped = (learnt.predict(X) == 1).astype(int)
    assert table.loc["test", "ACC"] == pytest.approx(accuracy_score(np.ravel(y), mapped))
    assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), learnt.predict_proba(X)[:, 1]))


@pytest.mark.parametrize("labels", [[0, 1], [0.0, 1.0], [False, True]], ids=["int", "float", "bool"])
def test_a_classifier_of_classes_0_and_1_is_taken_with_the_same_numbers(credit, labels):
    learnt = _fitted_on(credit, labels)
    model = KvSKLearnClassifier(learnt, name="zero-one")
    table = LocalTestSuite(dataset=credit, model=model, name="classes").diagnose_accuracy_table().table
    X, y, _ = credit.get_X_y_data("test")
    proba = learnt.predict_proba(X)[:, 1]
    assert table.loc["test", "ACC"] == pytest.approx(accuracy_score(np.ravel(y), (proba > 0.5).astype(int)))
    assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), proba))
    zoo = LocalModelZoo(credit)
    zoo.add_model(model)
    zoo.register("zero-one")


class UnmarkedClassifier(ClassifierMixin, BaseEstimator):
    """A classifier of the user's own on scikit-learn's base, keeping what it learns under a name
    without the trailing "_" that scikit-learn's fitted-state check looks for."""

    def fit(self, X, y, sample_weight=None):
        self.learnt = LogisticRegression().fit(X, y, sample_weight=sample_weight)
        return self

    def predict(self, X):
        return self.learnt.predict(X)

    def predict_proba(self, X):
        return self.learnt.predict_proba(X)


class MarkedClassifier(UnmarkedClassifier):
    """The same, keeping its classes in ``classes_`` as scikit-learn's classifiers do."""

    def fit(self, X, y, sample_weight=None):
        super().fit(X, y, sample_weight=sample_weight)
        self.classes_ = self.learnt.classes_
        return self


class TellingClassifier(UnmarkedClassifier):
    """The same, telling scikit-learn whether it is fitted."""

    def __sklearn_is_fitted__(self):
        return hasattr(self, "learnt")


_KEEP_IT = ('keep what it learns in an attribute ending in "_", as scikit-learn\'s estimators do, or give it a method '
            '__sklearn_is_fitted__() that tells whether it is fitted')
# Each fitted whole by Pipeline.fit, as a user fits one; what scikit-learn's check reads, and the way on.
REFUSED_BY_SCIKIT_LEARN = {
    "own classifier last": (
        lambda: Pipeline([("scaler", StandardScaler()), ("own", UnmarkedClassifier())]),
        "takes its last step 'own' (UnmarkedClassifier) for one never fitted, as the step lacks an attribute ending "
        'in "_": ' + _KEEP_IT),
    "classifier without scikit-learn's base last": (
        lambda: Pipeline([("scaler", StandardScaler()), ("own", OwnClassifier())]),
        "cannot judge its last step 'own' (OwnClassifier), as the step lacks scikit-learn's BaseEstimator as a base "
        "class: derive its class from scikit-learn's BaseEstimator (from sklearn.base import BaseEstimator); and "
        + _KEEP_IT),
    "own transformer last of a nested pipeline": (
        lambda: Pipeline([("prep", Pipeline([("scaler", StandardScaler()), ("centre", OwnScaler())])),
                          ("logit", LogisticRegression())]),
        "takes its step 'prep__centre' (OwnScaler), the last of its pipeline 'prep', for one never fitted, as the "
        'step lacks an attribute ending in "_": ' + _KEEP_IT),
}


def _predicts_in_scikit_learn(pipeline, X):
    """Whether scikit-learn's own prediction of the pipeline answers (one before 1.8 only warns
    where later ones refuse)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pipeline.predict_proba(X)
    except Exception:  # noqa: BLE001 - any refusal
        return False
    return True


@pytest.mark.parametrize("kind", list(REFUSED_BY_SCIKIT_LEARN))
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_a_pipeline_scikit_learn_refuses_to_predict_with_is_refused_naming_its_step(credit, kind, wrapped):
    # Each step is fitted, but the pipeline's own check reads its last step, which keeps what it
    # learnt where the check does not look: taken, it failed at its first prediction with "This
    # Pipeline instance is not fitted yet".
    make, reason = REFUSED_BY_SCIKIT_LEARN[kind]
    X, y, _ = credit.get_X_y_data("train")
    pipeline = make().fit(X, np.ravel(y))
    model = KvSKLearnClassifier(pipeline, name="pipe") if wrapped else pipeline
    model.name = "pipe"
    if _predicts_in_scikit_learn(pipeline, X):
        LocalTestSuite(dataset=credit, model=model, name="pipe")
        return
    refused = "Model 'pipe' cannot predict: scikit-learn's fitted check, which a pipeline's predictions read, " + reason
    taken = KvSKLearnClassifier(_learnt_elsewhere(credit), name="taken")
    for given in ({"model": model}, {"models": [taken, model]}, {"model": model, "models": [model]}):
        with pytest.raises(NotFittedError) as refusal:
            LocalTestSuite(dataset=credit, name="pipe", **given)
        assert str(refusal.value) == refused + "."
    suite = LocalTestSuite(dataset=credit, model=taken, name="pipe")
    with pytest.raises(NotFittedError, match="^" + re.escape(refused + ".") + "$"):
        suite.set_model(model)
    assert suite.get_model() is taken
    with pytest.raises(NotFittedError) as refusal:
        LocalTestSuite(dataset=credit, models=[model, KvSKLearnClassifier(LogisticRegression(), name="untrained")])
    assert str(refusal.value).startswith("Model 'untrained' is not trained: train it first")
    assert str(refusal.value).endswith(" " + refused + ".")
    if wrapped:
        # Training it again fits it the same way: the zoo says so, and stores nothing.
        zoo = LocalModelZoo(credit)
        zoo.add_model(model)
        with pytest.raises(NotFittedError, match="^" + re.escape(refused.replace("'pipe' cannot predict:", "pipe cannot "
                                                                                "predict, so it is not registered:")
                                                                 + ".") + "$"):
            zoo.register("pipe")
        assert zoo.list_registered_models().empty
        with pytest.raises(NotFittedError, match="^" + re.escape(refused.replace("'pipe' cannot", "pipe is trained but "
                                                                                "cannot") + ".") + "$"):
            zoo.train("pipe")


def test_a_pipeline_with_a_step_never_fitted_that_scikit_learn_refuses_is_refused_for_what_it_reads_first(credit):
    # Its prediction stops at the pipeline's own check of its last step, before the scaler is read.
    X, y, _ = credit.get_X_y_data("train")
    pipeline = Pipeline([("scaler", StandardScaler()), ("own", UnmarkedClassifier().fit(X, np.ravel(y)))])
    if _predicts_in_scikit_learn(make_pipeline(StandardScaler(), UnmarkedClassifier()).fit(X, np.ravel(y)), X):
        pytest.skip("this scikit-learn predicts with a pipeline whose last step it takes for one never fitted")
    model = KvSKLearnClassifier(pipeline, name="pipe")
    with pytest.raises(NotFittedError) as refusal:
        LocalTestSuite(dataset=credit, model=model, name="pipe")
    assert str(refusal.value) == (
        "Model 'pipe' cannot predict: scikit-learn's fitted check, which a pipeline's predictions read, takes its last "
        "step 'own' (UnmarkedClassifier) for one never fitted, as the step lacks an attribute ending in \"_\": "
        + _KEEP_IT + ".")


@pytest.mark.parametrize("last", [MarkedClassifier, TellingClassifier], ids=["classes_", "__sklearn_is_fitted__"])
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_a_pipeline_whose_own_last_step_says_it_is_fitted_is_taken(credit, last, wrapped):
    # The way on the refusal names: scikit-learn then predicts, and so do the tests.
    X, y, _ = credit.get_X_y_data("train")
    pipeline = Pipeline([("scaler", StandardScaler()), ("own", last())]).fit(X, np.ravel(y))
    model = KvSKLearnClassifier(pipeline, name="own") if wrapped else pipeline
    model.name = "own"
    table = LocalTestSuite(dataset=credit, model=model, name="pipe").diagnose_accuracy_table().table
    test_X, test_y, _ = credit.get_X_y_data("test")
    proba = pipeline.predict_proba(test_X)[:, 1]
    assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(test_y), proba))
    if wrapped:
        zoo = LocalModelZoo(credit)
        zoo.add_model(model)
        zoo.train("own")
        zoo.register("own")
        np.testing.assert_array_equal(zoo.load_registered_model("own").predict_proba(test_X),
                                      pipeline.predict_proba(test_X))


class UnmarkedRegressor(RegressorMixin, BaseEstimator):
    """A regressor of the user's own on scikit-learn's base, keeping what it learns under a name
    without the trailing "_" that scikit-learn's fitted-state check looks for."""

    def fit(self, X, y, sample_weight=None):
        self.learnt = Ridge().fit(X, y, sample_weight=sample_weight)
        return self

    def predict(self, X):
        return self.learnt.predict(X)


class KeptModels(BaseEstimator):
    """An ensemble of the user's own that averages models fitted elsewhere (by another team, say):
    its fit keeps them as they are."""

    def __init__(self, models=()):
        self.models = models

    def fit(self, X, y):
        self.models_ = list(self.models)
        return self

    def predict_proba(self, X):
        return np.mean([model.predict_proba(X) for model in self.models_], axis=0)

    def predict(self, X):
        return self.predict_proba(X).argmax(axis=1)


def _own_last(task):
    """A pipeline whose last step keeps what it learns where scikit-learn's check does not look."""
    return Pipeline([("scaler", StandardScaler()), ("own", UnmarkedClassifier() if task == "c" else UnmarkedRegressor())])


def _centred_inside(last):
    """A pipeline of a pipeline ending in a transformer of the user's own, then ``last``."""
    return Pipeline([("prep", Pipeline([("scaler", StandardScaler()), ("centre", OwnScaler())])), ("model", last)])


def _fitted(make):
    return lambda X, y: make().fit(X, y)


def _trained_apart(X, y, last):
    """A pipeline whose scaler was never fitted, its last step fitted on the rows as they are."""
    return Pipeline([("scaler", StandardScaler()), ("model", last.fit(X, y))])


class SaysUnfitted(TransformerMixin, BaseEstimator):
    """A stateless transformer of the user's own whose fitted-state hook says it is never fitted."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.arcsinh(np.asarray(X, dtype=float))

    def __sklearn_is_fitted__(self):
        return False


class KeepsSpare(ClassifierMixin, BaseEstimator):
    """An ensemble of the user's own that keeps, beside the model it predicts with, a pipeline it
    never predicts through, whose scaler was never fitted."""

    def fit(self, X, y):
        self.logit_ = LogisticRegression().fit(X, y)
        self.classes_ = self.logit_.classes_
        self.spare_ = _trained_apart(X, y, LogisticRegression())
        return self

    def predict_proba(self, X):
        return self.logit_.predict_proba(X)

    def predict(self, X):
        return self.logit_.predict(X)


class LinkedStep(TransformerMixin, BaseEstimator):
    """A centring step of the user's own that may keep a link back to what holds it."""

    def fit(self, X, y=None):
        self.mean_ = np.mean(X, axis=0)
        return self

    def transform(self, X):
        return np.asarray(X) - self.mean_


def _linked_to_its_ensemble(X, y):
    vote = VotingClassifier([("pipe", make_pipeline(LinkedStep(), LogisticRegression()))], voting="soft").fit(X, y)
    for pipeline in vote.estimators_:
        pipeline.steps[0][1].owner_ = vote
    return vote


def _linked_to_its_pipeline(X, y):
    pipeline = make_pipeline(LinkedStep(), LogisticRegression()).fit(X, y)
    pipeline.steps[0][1].pipeline_ = pipeline
    return pipeline


def _preprocessing_choices():
    return (Pipeline([("prep", "passthrough"), ("logit", LogisticRegression())]),
            {"prep": [make_pipeline(StandardScaler(), FunctionTransformer(np.arcsinh))]})


class HeldPipelines(ClassifierMixin, BaseEstimator):
    """An ensemble of the user's own that averages the pipeline it holds as ``how`` says (in nested
    lists, in a (name, pipeline) pair, or in an attribute without "_"): one never fitted, or what
    ``make(X, y)`` gives."""

    def __init__(self, how="nested lists", make=None):
        self.how = how
        self.make = make

    def fit(self, X, y):
        pipeline = self.make(X, y) if self.make else make_pipeline(StandardScaler(), LogisticRegression())
        self.classes_ = np.array([0, 1])
        if self.how == "nested lists":
            self.members_ = [[pipeline]]
        elif self.how == "pairs":
            self.members_ = [("a", pipeline)]
        else:
            self.members = pipeline
        return self

    def _pipelines(self):
        if self.how == "nested lists":
            return [pipeline for group in self.members_ for pipeline in group]
        if self.how == "pairs":
            return [pipeline for _, pipeline in self.members_]
        return [self.members]

    def predict_proba(self, X):
        return np.mean([pipeline.predict_proba(X) for pipeline in self._pipelines()], axis=0)


class IndexesRows(TransformerMixin, BaseEstimator):
    """A step of the user's own that reads its rows as a list and fails on them."""

    def fit(self, X, y=None):
        self.width_ = np.shape(X)[1]
        return self

    def fit_transform(self, X, y=None):
        # While it is fitted its rows pass as they are; only later does it read them as a list.
        self.fit(X)
        return np.asarray(X)

    def transform(self, X):
        return list(X)[:, 0]


def _with_copies_never_fitted(ensemble, attribute):
    """``ensemble``, fitted, its fitted copies in ``attribute`` replaced by a pipeline never fitted."""
    never = make_pipeline(StandardScaler(), LogisticRegression())
    setattr(ensemble, attribute, [never] if attribute == "estimators_" else never)
    return ensemble


_LACKS_MARK = 'for one never fitted, as the step lacks an attribute ending in "_": ' + _KEEP_IT
# Each fitted by its own fit, as a user fits one, holding a fitted pipeline that scikit-learn
# refuses to predict with; the task, and what the refusal says of it, the part named from the model.
ENSEMBLES_REFUSED = {
    "voting": ("c", _fitted(lambda: VotingClassifier([("pipe", _own_last("c")), ("logit", LogisticRegression())],
                                                     voting="soft")),
               "takes its step 'pipe__own' (UnmarkedClassifier), the last of its pipeline 'pipe', " + _LACKS_MARK),
    "stacking, as its final estimator": (
        "c", _fitted(lambda: StackingClassifier([("logit", LogisticRegression())], final_estimator=_own_last("c"), cv=2)),
        "takes its step 'final_estimator__own' (UnmarkedClassifier), the last of its pipeline 'final_estimator', "
        + _LACKS_MARK),
    "one-vs-rest": ("c", _fitted(lambda: OneVsRestClassifier(_own_last("c"))),
                    "takes its step 'estimators[0]__own' (UnmarkedClassifier), the last of its pipeline 'estimators[0]', "
                    + _LACKS_MARK),
    "grid search, refitted": ("c", _fitted(lambda: GridSearchCV(_own_last("c"), {"scaler__with_mean": [True]}, cv=2)),
                              "takes its step 'best_estimator__own' (UnmarkedClassifier), the last of its pipeline "
                              "'best_estimator', " + _LACKS_MARK),
    "voting inside a pipeline": (
        "c", _fitted(lambda: Pipeline([("scaler", StandardScaler()),
                                       ("vote", VotingClassifier([("pipe", _own_last("c"))], voting="soft"))])),
        "takes its step 'vote__pipe__own' (UnmarkedClassifier), the last of its pipeline 'vote__pipe', " + _LACKS_MARK),
    "voting of a model of the package": (
        "c", _fitted(lambda: VotingClassifier([("kv", KvSKLearnClassifier(_own_last("c"), name="kv"))], voting="soft")),
        "takes its step 'kv__own' (UnmarkedClassifier), the last of its pipeline 'kv', " + _LACKS_MARK),
    "the user's own, of a pipeline without scikit-learn's base last": (
        "c", lambda X, y: KeptModels([Pipeline([("scaler", StandardScaler()), ("own", OwnClassifier())]).fit(X, y)]).fit(X, y),
        "cannot judge its step 'models[0]__own' (OwnClassifier), the last of its pipeline 'models[0]', as the step "
        "lacks scikit-learn's BaseEstimator as a base class: derive its class from scikit-learn's BaseEstimator (from "
        "sklearn.base import BaseEstimator); and " + _KEEP_IT),
    "bagging": ("r", _fitted(lambda: BaggingRegressor(_own_last("r"), n_estimators=3, random_state=0)),
                "takes its step 'estimators[0]__own' (UnmarkedRegressor), the last of its pipeline 'estimators[0]', "
                + _LACKS_MARK),
    "target transformed": ("r", _fitted(lambda: TransformedTargetRegressor(_own_last("r"), transformer=StandardScaler())),
                           "takes its step 'regressor__own' (UnmarkedRegressor), the last of its pipeline 'regressor', "
                           + _LACKS_MARK),
    # The first that its prediction reaches is named.
    "voting of two such pipelines": (
        "r", _fitted(lambda: VotingRegressor([("own", _own_last("r")), ("centred", _centred_inside(Ridge()))])),
        "takes its step 'own__own' (UnmarkedRegressor), the last of its pipeline 'own', " + _LACKS_MARK),
    "voting of the second such pipeline": (
        "r", _fitted(lambda: VotingRegressor([("ridge", Ridge()), ("centred", _centred_inside(Ridge()))])),
        "takes its step 'centred__prep__centre' (OwnScaler), the last of its pipeline 'centred__prep', "
        + _LACKS_MARK),
}

# Each predicts, fitted by its own fit or of parts fitted elsewhere: taken as before.
ENSEMBLES_TAKEN = {
    "voting of pipelines": ("c", _fitted(lambda: VotingClassifier(
        [("pipe", make_pipeline(StandardScaler(), LogisticRegression())), ("own", make_pipeline(OwnScaler(), MarkedClassifier()))],
        voting="soft"))),
    "voting of the user's own, not in a pipeline": ("c", _fitted(lambda: VotingClassifier(
        [("own", UnmarkedClassifier()), ("logit", LogisticRegression())], voting="soft"))),
    "voting of a pipeline whose last step tells": ("c", _fitted(lambda: VotingClassifier(
        [("pipe", Pipeline([("scaler", StandardScaler()), ("own", TellingClassifier())]))], voting="soft"))),
    "stacking": ("c", _fitted(lambda: StackingClassifier([("pipe", make_pipeline(OwnScaler(), LogisticRegression()))],
                                                         final_estimator=LogisticRegression(), cv=2))),
    "calibrated": ("c", _fitted(lambda: CalibratedClassifierCV(make_pipeline(StandardScaler(), LogisticRegression()),
                                                               cv=2))),
    "grid search": ("c", _fitted(lambda: GridSearchCV(make_pipeline(StandardScaler(), LogisticRegression()),
                                                      {"logisticregression__C": [0.1, 1.0]}, cv=2))),
    "pipeline ending in voting": ("c", _fitted(lambda: Pipeline([("scaler", StandardScaler()), ("vote", VotingClassifier(
        [("pipe", make_pipeline(FunctionTransformer(np.tanh), LogisticRegression()))], voting="soft"))]))),
    "voting of a frozen pipeline": ("c", lambda X, y: VotingClassifier(
        [("frozen", FrozenEstimator(make_pipeline(StandardScaler(), LogisticRegression()).fit(X, y))),
         ("logit", LogisticRegression())], voting="soft").fit(X, y)),
    "the user's own, of pipelines fitted elsewhere": ("c", lambda X, y: KeptModels(
        [Pipeline([("prep", FunctionTransformer(np.tanh)), ("logit", LogisticRegression().fit(np.tanh(X), y))]),
         make_pipeline(StandardScaler(), LogisticRegression()).fit(X, y)]).fit(X, y)),
    "random forest": ("c", _fitted(lambda: RandomForestClassifier(n_estimators=10, random_state=0))),
    "bagging": ("r", _fitted(lambda: BaggingRegressor(make_pipeline(OwnScaler(), Ridge()), n_estimators=3,
                                                      random_state=0))),
    "target transformed": ("r", _fitted(lambda: TransformedTargetRegressor(make_pipeline(StandardScaler(), Ridge()),
                                                                           transformer=StandardScaler()))),
    "adaboost": ("r", _fitted(lambda: AdaBoostRegressor(Ridge(), n_estimators=3, random_state=0))),
    # Refitted, a search predicts through its best estimator, whatever the template it chose holds.
    "grid search over preprocessing choices": ("c", _fitted(lambda: GridSearchCV(*_preprocessing_choices(), cv=2))),
    "randomized search over preprocessing choices": ("c", _fitted(lambda: RandomizedSearchCV(
        *_preprocessing_choices(), n_iter=1, cv=2, random_state=0))),
    "grid search over last steps of the user's own": ("c", _fitted(lambda: GridSearchCV(
        Pipeline([("scaler", StandardScaler()), ("model", LogisticRegression())]),
        {"model": [MarkedClassifier(), TellingClassifier()]}, cv=2))),
    "the user's own, keeping a pipeline it never predicts through": ("c", _fitted(KeepsSpare)),
    "voting of a pipeline whose stateless step says it is unfitted": ("c", _fitted(lambda: VotingClassifier(
        [("pipe", make_pipeline(SaysUnfitted(), LogisticRegression())), ("logit", LogisticRegression())],
        voting="soft"))),
    "voting whose step links back to it": ("c", _linked_to_its_ensemble),
    "pipeline whose step links back to it": ("c", _linked_to_its_pipeline),
    "tuned threshold": ("c", _fitted(lambda: TunedThresholdClassifierCV(
        make_pipeline(StandardScaler(), LogisticRegression()), cv=2))),
    "stacking of pipelines": ("r", _fitted(lambda: StackingRegressor(
        [("pipe", make_pipeline(StandardScaler(), Ridge())), ("ridge", Ridge())], cv=2))),
}

# Each holds a pipeline with a step never fitted beside a fitted last step; the steps named.
ENSEMBLES_PARTLY_TRAINED = {
    "voting of a frozen pipeline": (
        lambda X, y: VotingClassifier([("frozen", FrozenEstimator(_trained_apart(X, y, LogisticRegression()))),
                                       ("logit", LogisticRegression())], voting="soft").fit(X, y),
        "its step 'frozen__scaler' (StandardScaler) is not fitted"),
    "the user's own, of pipelines fitted elsewhere": (
        lambda X, y: KeptModels([make_pipeline(StandardScaler(), LogisticRegression()).fit(X, y),
                                 _trained_apart(X, y, LogisticRegression())]).fit(X, y),
        "its step 'models[1]__scaler' (StandardScaler) is not fitted"),
    "a pipeline of frozen parts": (
        lambda X, y: Pipeline([("prep", FrozenEstimator(Pipeline([("scaler", StandardScaler())]))),
                               ("model", FrozenEstimator(_trained_apart(X, y, LogisticRegression())))]),
        "its step 'prep__scaler' (StandardScaler) is not fitted"),
    # Whose prediction reads a pipeline never fitted at all, by its part's name.
    "voting whose fitted copies are a pipeline never fitted": (
        lambda X, y: _with_copies_never_fitted(VotingClassifier(
            [("pipe", make_pipeline(StandardScaler(), LogisticRegression()))], voting="soft").fit(X, y), "estimators_"),
        "its step 'estimators[0]__logisticregression' (LogisticRegression) is not fitted"),
    "stacking whose final estimator is a pipeline never fitted": (
        lambda X, y: _with_copies_never_fitted(StackingClassifier(
            [("logit", LogisticRegression())], final_estimator=LogisticRegression(), cv=2).fit(X, y),
            "final_estimator_"),
        "its step 'final_estimator__logisticregression' (LogisticRegression) is not fitted"),
    "the user's own, of a pipeline in nested lists": (
        lambda X, y: HeldPipelines("nested lists").fit(X, y),
        "its step 'members[0][0]__logisticregression' (LogisticRegression) is not fitted"),
    "the user's own, of a pipeline in a (name, pipeline) pair": (
        lambda X, y: HeldPipelines("pairs").fit(X, y), "its step 'a__logisticregression' (LogisticRegression) is not fitted"),
    "the user's own, of a pipeline in an attribute without '_'": (
        lambda X, y: HeldPipelines("attribute").fit(X, y),
        "its step 'members__logisticregression' (LogisticRegression) is not fitted"),
}


def _made(kind, table, credit, prices):
    task, make = table[kind][:2]
    dataset = credit if task == "c" else prices
    X, y, _ = dataset.get_X_y_data("train")
    with warnings.catch_warnings():
        # A search whose every score fails says so, and refits all the same.
        warnings.simplefilter("ignore")
        return dataset, make(X, np.ravel(y)), KvSKLearnClassifier if task == "c" else KvSKLearnRegressor


def _given(ensemble, wrap, wrapped):
    model = wrap(ensemble, name="ens") if wrapped else ensemble
    model.name = "ens"
    return model


def _answers(model, X):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return model.predict_proba(X)[:, 1] if hasattr(model, "predict_proba") else model.predict(X)


def _refused_at_every_entry(dataset, model, wrap, refused, zoo_refused, wrapped):
    """``model`` is refused with ``refused`` as a suite's model, among its models and by set_model,
    which keeps the suite's model; wrapped, the zoo refuses to register it with ``zoo_refused`` and
    stores nothing."""
    X, y, _ = dataset.get_X_y_data("train")
    learnt = (LogisticRegression() if wrap is KvSKLearnClassifier else Ridge()).fit(X, np.ravel(y))
    taken = wrap(learnt, name="taken")
    for given in ({"model": model}, {"models": [taken, model]}, {"model": model, "models": [model]}):
        with pytest.raises(NotFittedError) as refusal:
            LocalTestSuite(dataset=dataset, name="ens", **given)
        assert str(refusal.value) == refused
    suite = LocalTestSuite(dataset=dataset, model=taken, name="ens")
    with pytest.raises(NotFittedError) as refusal:
        suite.set_model(model)
    assert str(refusal.value) == refused
    assert suite.get_model() is taken
    if wrapped:
        zoo = LocalModelZoo(dataset)
        zoo.add_model(model)
        with pytest.raises(NotFittedError) as refusal:
            zoo.register("ens")
        assert str(refusal.value) == zoo_refused
        assert zoo.list_registered_models().empty
        return zoo
    return None


@pytest.mark.parametrize("kind", list(ENSEMBLES_REFUSED))
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_an_ensemble_holding_a_pipeline_scikit_learn_refuses_is_refused_naming_it(credit, prices, kind, wrapped):
    # Its own fitted check reads its own attributes: taken, it failed at its first prediction with
    # scikit-learn's "This Pipeline instance is not fitted yet".
    dataset, ensemble, wrap = _made(kind, ENSEMBLES_REFUSED, credit, prices)
    model = _given(ensemble, wrap, wrapped)
    X, _, _ = dataset.get_X_y_data("test")
    try:
        _answers(ensemble, X)
    except Exception:  # noqa: BLE001 - any refusal
        pass
    else:
        # A scikit-learn before 1.8 only warns of such a pipeline, and predicts.
        LocalTestSuite(dataset=dataset, model=model, name="ens")
        return
    reason = "scikit-learn's fitted check, which a pipeline's predictions read, " + ENSEMBLES_REFUSED[kind][2]
    zoo = _refused_at_every_entry(dataset, model, wrap, "Model 'ens' cannot predict: " + reason + ".",
                                  "Model ens cannot predict, so it is not registered: " + reason + ".", wrapped)
    if zoo is not None:
        # Trained again, it holds the same kind of pipeline.
        with pytest.raises(NotFittedError) as refusal, warnings.catch_warnings():
            warnings.simplefilter("ignore")
            zoo.train("ens")
        assert str(refusal.value) == "Model ens is trained but cannot predict: " + reason + "."


@pytest.mark.parametrize("kind", list(ENSEMBLES_PARTLY_TRAINED))
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_an_ensemble_holding_a_pipeline_with_a_step_never_fitted_is_refused_naming_it(credit, kind, wrapped):
    X, y, _ = credit.get_X_y_data("train")
    make, steps = ENSEMBLES_PARTLY_TRAINED[kind]
    model = _given(make(X, np.ravel(y)), KvSKLearnClassifier, wrapped)
    # The zoo takes only models of the package: one given unwrapped is wrapped there.
    added = "model" if wrapped else "kavrin_sklearn_classifier(model, name='ens')"
    _refused_at_every_entry(
        credit, model, KvSKLearnClassifier,
        "Model 'ens' is not trained: " + steps + "; train it first, for example with a model zoo (zoo = "
        "LocalModelZoo(dataset); zoo.add_model(" + added + "); zoo.train('ens')) or with its own fit(X, y).",
        "Model ens is not fitted: " + steps + "; train it (train or train_all) before registering it.", wrapped)


@pytest.mark.parametrize("kind", list(ENSEMBLES_TAKEN))
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_an_ensemble_that_predicts_is_taken_with_its_own_numbers(credit, prices, kind, wrapped):
    dataset, ensemble, wrap = _made(kind, ENSEMBLES_TAKEN, credit, prices)
    model = _given(ensemble, wrap, wrapped)
    table = LocalTestSuite(dataset=dataset, model=model, name="ens").diagnose_accuracy_table().table
    X, y, _ = dataset.get_X_y_data("test")
    answers = _answers(ensemble, X)
    if wrap is KvSKLearnClassifier:
        assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), answers))
    else:
        assert table.loc["test", "MSE"] == pytest.approx(mean_squared_error(np.ravel(y), answers))
    if wrapped:
        zoo = LocalModelZoo(dataset)
        zoo.add_model(model)
        zoo.register("ens")
        np.testing.assert_array_equal(_answers(zoo.load_registered_model("ens"), X), answers)


# Each fitted as a user fits it, its prediction failing or its answer unreadable: what the refusal says of it.
CANNOT_PREDICT = {
    "multi-output": (
        lambda X, y: MultiOutputClassifier(LogisticRegression()).fit(X, np.column_stack([y, y])),
        "its predict_proba gives a list of 2 tables for 5 rows, where the tests read a table of class probabilities, "
        "a row per row and a column per class"),
    "the user's own, of a pipeline whose step fails": (
        lambda X, y: HeldPipelines("pairs", make=lambda X, y: make_pipeline(IndexesRows(), LogisticRegression()).fit(
            X, y)).fit(X, y),
        "its step 'a__indexesrows' (IndexesRows) raised TypeError: list indices must be integers or slices, not "
        "tuple"),
    # Wrapped, its missing probabilities stopped the look at it, and it was taken.
    "search without refit": (
        lambda X, y: GridSearchCV(LogisticRegression(), {"C": [1.0]}, cv=2, refit=False).fit(X, y),
        "it raised AttributeError: This 'GridSearchCV' has no attribute 'predict'"),
}


@pytest.mark.parametrize("kind", list(CANNOT_PREDICT))
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "raw"])
def test_a_model_whose_prediction_fails_is_refused_naming_the_part_and_the_error(credit, kind, wrapped):
    # Taken, its first analysis failed in scikit-learn's words, without the model's name.
    X, y, _ = credit.get_X_y_data("train")
    make, failure = CANNOT_PREDICT[kind]
    model = _given(make(X, np.ravel(y)), KvSKLearnClassifier, wrapped)
    _refused_at_every_entry(credit, model, KvSKLearnClassifier, "Model 'ens' cannot predict: " + failure + ".",
                            "Model ens cannot predict, so it is not registered: " + failure + ".", wrapped)


@pytest.mark.parametrize("search", [GridSearchCV, RandomizedSearchCV])
def test_a_search_over_preprocessing_choices_is_taken_wherever_a_model_is_given(credit, search):
    from kavrin.dashboard.experiment import Experiment

    settings = {"n_iter": 1, "random_state": 0} if search is RandomizedSearchCV else {}
    X, y, _ = credit.get_X_y_data("train")
    test_X, test_y, _ = credit.get_X_y_data("test")
    fitted = search(*_preprocessing_choices(), cv=2, **settings).fit(X, np.ravel(y))
    hand = roc_auc_score(np.ravel(test_y), fitted.predict_proba(test_X)[:, 1])
    model = KvSKLearnClassifier(fitted, name="search")
    taken = KvSKLearnClassifier(_learnt_elsewhere(credit), name="taken")
    for given in ({"model": model}, {"model": taken, "models": [taken, model]}):
        suite = LocalTestSuite(dataset=credit, name="search", **given)
    assert suite.compare_accuracy_table().value["search"]["AUC"]["test"] == pytest.approx(hand)
    suite.set_model(model)
    assert suite.diagnose_accuracy_table().table.loc["test", "AUC"] == pytest.approx(hand)
    zoo = LocalModelZoo(credit)
    zoo.add_model(model)
    zoo.register("search")
    np.testing.assert_array_equal(zoo.load_registered_model("search").predict_proba(test_X),
                                  fitted.predict_proba(test_X))
    experiment = Experiment("accepting")
    experiment.register_dataset(credit)
    experiment.register_model("search", modelzoo=zoo)
    # Trained by the zoo, it is scored as the suite scores it, and registered.
    untrained = KvSKLearnClassifier(search(*_preprocessing_choices(), cv=2, **settings), name="trained")
    zoo.add_model(untrained)
    zoo.train("trained")
    scored = LocalTestSuite(dataset=credit, model=untrained, name="search").diagnose_accuracy_table().table
    assert zoo.leaderboard().loc["trained", "test AUC"] == pytest.approx(scored.loc["test", "AUC"])
    zoo.register("trained")


def test_a_model_given_before_its_data_set_is_asked_once_the_data_set_is_set(credit):
    X, y, _ = credit.get_X_y_data("train")
    make, steps = ENSEMBLES_PARTLY_TRAINED["voting whose fitted copies are a pipeline never fitted"]
    # Nothing tells it is not fitted, until it is asked to predict rows.
    model = KvSKLearnClassifier(make(X, np.ravel(y)), name="ens")
    suite = LocalTestSuite(model=model, name="later")
    with pytest.raises(NotFittedError, match=r"^Model 'ens' is not trained: " + re.escape(steps) + "; train it first"):
        suite.set_dataset(credit)
    assert suite.get_dataset() is None
    suite.set_model(KvSKLearnClassifier(_learnt_elsewhere(credit), name="taken"))
    suite.set_dataset(credit)
    assert suite.get_dataset() is credit


@pytest.mark.parametrize("gappy_rows", [150, 2500])
def test_a_model_that_takes_no_missing_values_is_asked_the_first_whole_rows_wherever_they_lie(mlflow_home,
                                                                                                gappy_rows):
    # Asked only among the first 100 rows, it was refused with "Input X contains NaN".
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 3))
    frame = pd.DataFrame(X.copy(), columns=["x1", "x2", "x3"])
    frame["y"] = (X[:, 0] - X[:, 1] > 0).astype(int)
    frame.loc[:gappy_rows - 1, "x2"] = np.nan
    dataset = LocalDataSet(name="gappy")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    np.testing.assert_array_equal(rows_of(dataset), X[gappy_rows:gappy_rows + 5])
    model = KvSKLearnClassifier(LogisticRegression().fit(X, frame["y"]), name="logit")
    LocalTestSuite(dataset=dataset, model=model, name="gappy")
    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.register("logit")


@pytest.mark.parametrize("missing", ["some rows", "every row"])
def test_a_model_that_takes_no_missing_values_is_judged_on_rows_without_them(credit, missing):
    # The gaps of a data set are named by the analyses that read them; the model is asked for rows
    # it can take, where there are any.
    frame = credit.to_df()
    if missing == "some rows":
        frame.loc[::2, "x2"] = np.nan
    else:
        frame["x2"] = np.nan
    gappy = LocalDataSet(name="gappy")
    gappy.load_dataframe(frame)
    gappy.set_target("y")
    gappy.set_random_split(test_ratio=0.3, random_state=0)
    model = KvSKLearnClassifier(_learnt_elsewhere(credit), name="logit")
    if missing == "some rows":
        LocalTestSuite(dataset=gappy, model=model, name="gappy")
        return
    # Its first rows are asked, gaps and all; the refusal names the feature that holds them.
    np.testing.assert_array_equal(rows_of(gappy), frame[["x1", "x2", "x3"]].to_numpy()[:5])
    with pytest.raises(NotFittedError, match=r"^Model 'logit' cannot predict: it raised ValuesNotTaken: Model logit "
                                             r"\(LogisticRegression\) cannot take missing values; 5 rows have some, in "
                                             r"x2\. .*ds\.impute_missing\(features=\['x2'\]\) then ds\.preprocess\(\)"):
        LocalTestSuite(dataset=gappy, model=model, name="gappy")


# -- the rows a model is asked: those its tests read -------------------------------------------------


def _left_out(layout, spoiled):
    """A data set whose rows 0-4 no test reads (left out of both partitions, or made inactive),
    the first three holding a value the model below refuses: a category it never saw, or an
    infinite number; and the model, fitted on the rows the tests read."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 3))
    frame = pd.DataFrame(X, columns=["x1", "x2", "x3"])
    frame["c"] = rng.choice(["a", "b"], size=400)
    frame["y"] = (X[:, 0] - X[:, 1] + (frame["c"] == "a") + rng.normal(size=400) > 0).astype(int)
    if spoiled == "unseen category":
        frame.loc[:2, "c"] = "z"
    else:
        frame.loc[:2, "x1"] = np.inf
    dataset = LocalDataSet(name="left-out")
    dataset.load_dataframe(frame if spoiled == "unseen category" else frame.drop(columns="c"))
    dataset.set_target("y")
    if layout == "left out of both partitions":
        dataset.set_train_idx(np.arange(5, 250))
        dataset.set_test_idx(np.arange(250, 400))
    elif layout == "only a test partition":
        dataset.set_test_idx(np.arange(5, 400))
    else:
        dataset.set_active_samples(np.arange(5, 400))
        dataset.set_random_split(test_ratio=0.4, random_state=0)
    fitted_on = "test" if layout == "only a test partition" else "train"
    X, y, _ = dataset.get_X_y_data(fitted_on)
    if spoiled == "unseen category":
        # An unseen category ends the encoder's transform, as it does by default.
        estimator = make_pipeline(ColumnTransformer([("c", OneHotEncoder(handle_unknown="error"), [3])],
                                                    remainder="passthrough"), LogisticRegression())
    else:
        estimator = LogisticRegression()
    return dataset, KvSKLearnClassifier(estimator.fit(X, np.ravel(y)), name="refuses")


LAYOUTS = ["left out of both partitions", "only a test partition", "made inactive"]


@pytest.mark.parametrize("spoiled", ["unseen category", "infinite number"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_model_is_asked_rows_its_tests_read_at_every_entry(mlflow_home, monkeypatch, layout, spoiled):
    # Asked the first rows of the whole table, it was refused for values no test reads, at every entry.
    from kavrin.dashboard.experiment import Experiment
    from kavrin.dashboard.panels.base import load_usable_model
    from kavrin.models import zoo as zoo_module

    dataset, model = _left_out(layout, spoiled)
    assert rows_of(dataset).shape == (5, dataset.n_features)
    partition = "test"
    X, y, _ = dataset.get_X_y_data(partition)
    hand = roc_auc_score(np.ravel(y), model.estimator.predict_proba(X)[:, 1])

    def scored(suite):
        return suite.diagnose_accuracy_table(train_dataset=partition, test_dataset=partition).table.loc["test", "AUC"]

    taken = KvSKLearnClassifier(model.estimator, name="taken")
    assert scored(LocalTestSuite(dataset=dataset, model=model, name="rows")) == pytest.approx(hand)
    compared = LocalTestSuite(dataset=dataset, model=taken, models=[taken, model], name="rows")
    assert compared.compare_accuracy_table(train_dataset=partition, test_dataset=partition) \
        .value["refuses"]["AUC"]["test"] == pytest.approx(hand)
    compared.set_model(model)
    assert scored(compared) == pytest.approx(hand)
    later = LocalTestSuite(model=model, name="rows")
    later.set_dataset(dataset)
    assert scored(later) == pytest.approx(hand)

    zoo = LocalModelZoo(dataset)
    zoo.add_model(model)
    zoo.register("refuses")
    loaded = zoo.load_registered_model("refuses")
    assert scored(LocalTestSuite(dataset=dataset, model=loaded, name="rows")) == pytest.approx(hand)
    experiment = Experiment("rows-read")
    experiment.register_dataset(dataset)
    experiment.register_model("refuses", modelzoo=zoo)
    # A model stored before models were asked to predict where they are registered loads with its numbers.
    with monkeypatch.context() as before_the_look:
        before_the_look.setattr(zoo_module, "refusal_on", lambda model, dataset: None)
        zoo.register("refuses", register_name="stored-earlier")
    stored = load_usable_model(zoo, "stored-earlier", 1)
    assert scored(LocalTestSuite(dataset=dataset, model=stored, name="rows")) == pytest.approx(hand)


def test_a_model_refusing_values_in_rows_its_tests_read_is_refused_as_before(mlflow_home):
    # Where the first rows read hold the value, the model cannot predict what its tests read.
    dataset, model = _left_out("left out of both partitions", "unseen category")
    dataset.set_train_idx(np.arange(0, 250))
    with pytest.raises(NotFittedError, match=r"^Model 'refuses' cannot predict: its step 'columntransformer__c' "
                                             r"\(OneHotEncoder\) raised ValueError: Found unknown categories \['z'\]"):
        LocalTestSuite(dataset=dataset, model=model, name="rows")


# -- an estimator given as it is, without the name every test reads ------------------------------------


def _unwrapped(kind, dataset):
    from lightgbm import LGBMClassifier
    from xgboost import XGBClassifier

    X, y, _ = dataset.get_X_y_data("train")
    made = {"logistic regression": LogisticRegression(),
            "pipeline": make_pipeline(StandardScaler(), LogisticRegression()),
            "search": GridSearchCV(LogisticRegression(), {"C": [0.1, 1.0]}, cv=2),
            "xgboost": XGBClassifier(n_estimators=5, n_jobs=1),
            "lightgbm": LGBMClassifier(n_estimators=5, n_jobs=1, verbose=-1), "ridge": Ridge()}[kind]
    return made.fit(X, np.ravel(y))


UNWRAPPED = {"logistic regression": ("LogisticRegression", "classifier"), "pipeline": ("Pipeline", "classifier"),
             "search": ("GridSearchCV", "classifier"), "xgboost": ("XGBClassifier", "classifier"),
             "lightgbm": ("LGBMClassifier", "classifier"), "ridge": ("Ridge", "regressor")}


@pytest.mark.parametrize("kind", list(UNWRAPPED))
def test_an_estimator_given_unwrapped_is_refused_where_it_is_given_naming_the_wrapper(credit, prices, kind):
    # Taken, every analysis stopped with "AttributeError: 'LogisticRegression' object has no attribute 'name'".
    from kavrin.exceptions import ModelNotSupported

    type_name, task = UNWRAPPED[kind]
    dataset = prices if task == "regressor" else credit
    estimator = _unwrapped(kind, dataset)
    refused = ("Model of type %s is not a model of the package and has no name, which every test names its results "
               "by: wrap it as one first, for example with kavrin_sklearn_%s(model, name='m') (from "
               "kavrin.models.wrappers.api)." % (type_name, task))
    wrap = KvSKLearnRegressor if task == "regressor" else KvSKLearnClassifier
    taken = wrap(_unwrapped(kind, dataset), name="taken")
    for given in ({"model": estimator}, {"model": taken, "models": [taken, estimator]}):
        with pytest.raises(ModelNotSupported) as refusal:
            LocalTestSuite(dataset=dataset, name="unwrapped", **given)
        assert str(refusal.value) == refused
    # Given before its data set, the estimator's own kind picks the wrapper.
    with pytest.raises(ModelNotSupported) as refusal:
        LocalTestSuite(model=estimator, name="unwrapped")
    assert str(refusal.value) == refused
    suite = LocalTestSuite(dataset=dataset, model=taken, name="unwrapped")
    with pytest.raises(ModelNotSupported) as refusal:
        suite.set_model(estimator)
    assert str(refusal.value) == refused and suite.get_model() is taken
    # As the model zoo refuses it, named or not.
    for name in ("m", None):
        with pytest.raises(ModelNotSupported, match="wrap your model using kavrin.models.wrappers.api."
                                                    "kavrin_sklearn_%s" % task):
            LocalModelZoo(dataset).add_model(estimator, name=name)
    # Not trained yet, the way on wraps it, as the zoo it points to takes only models of the package.
    with pytest.raises(NotFittedError) as refusal:
        LocalTestSuite(dataset=dataset, model=clone(estimator), name="unwrapped")
    way = "zoo.add_model(kavrin_sklearn_%s(model, name='m')); zoo.train('m')" % task
    assert way in str(refusal.value)
    # The way on: wrapped, it is taken with its own numbers.
    X, y, _ = dataset.get_X_y_data("test")
    table = LocalTestSuite(dataset=dataset, model=wrap(estimator, name="m"), name="unwrapped") \
        .diagnose_accuracy_table().table
    if task == "regressor":
        assert table.loc["test", "MSE"] == pytest.approx(mean_squared_error(np.ravel(y), estimator.predict(X)))
    else:
        assert table.loc["test", "AUC"] == pytest.approx(roc_auc_score(np.ravel(y), estimator.predict_proba(X)[:, 1]))


def test_an_estimator_given_unwrapped_that_names_other_features_is_refused_naming_the_wrapper(credit):
    # Given as it is, it was handed the data set's rows as they are: scored on other features than its own.
    from kavrin.exceptions import ModelNotSupported

    columns = ["x3", "x1", "x2"]
    X, y, _ = credit.get_X_y_data("train")
    estimator = LogisticRegression().fit(pd.DataFrame(X, columns=["x1", "x2", "x3"])[columns], np.ravel(y))
    estimator.name = "named"
    refused = ("Model 'named' is not a model of the package and names the features it was fitted on (%s), which "
               "are not the data set's features in their order (x1, x2, x3): wrap it first, for example with "
               "kavrin_sklearn_classifier(model, name='named') (from kavrin.models.wrappers.api), which gives it "
               "its features by name." % ", ".join(columns))
    taken = KvSKLearnClassifier(_learnt_elsewhere(credit), name="taken")
    for given in ({"model": estimator}, {"model": taken, "models": [taken, estimator]}):
        with pytest.raises(ModelNotSupported) as refusal:
            LocalTestSuite(dataset=credit, name="unwrapped", **given)
        assert str(refusal.value) == refused
    suite = LocalTestSuite(model=estimator, name="unwrapped")
    with pytest.raises(ModelNotSupported) as refusal:
        suite.set_dataset(credit)
    assert str(refusal.value) == refused and suite.get_dataset() is None
    in_order = LogisticRegression().fit(pd.DataFrame(X, columns=["x1", "x2", "x3"]), np.ravel(y))
    in_order.name = "in order"
    LocalTestSuite(dataset=credit, model=in_order, name="unwrapped")
