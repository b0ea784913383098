"""Sample weights wherever a model is fitted with them (the model zoo's training, every tuner's
fits): a pipeline's last step, and each pipeline's of an ensemble or a search, learns from them;
a model that takes none is fitted without them and says so by name; other estimators, bagging
included, take them as they always did."""

from __future__ import annotations

import functools
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.ensemble import BaggingClassifier, VotingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import GridSearchCV
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from kavrin.data.dataset import LocalDataSet
from kavrin.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from kavrin.models.tune.optuna import ModelTuneOptuna
from kavrin.models.tune.pso import ModelTunePSO
from kavrin.models.wrappers.api import kavrin_sklearn_classifier
from kavrin.models.zoo import LocalModelZoo


def credit(weighted=True):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame(rng.normal(size=(240, 3)) * [1.0, 10.0, 100.0], columns=["x0", "x1", "x2"])
    signal = frame["x0"] - frame["x1"] / 10 + rng.normal(size=240)
    frame["y"] = (signal > 0).astype(int)
    # Weights far from even, so that a fit that drops them scores otherwise.
    frame["w"] = np.where(frame["x2"] > 0, 4.0, 0.25) * rng.uniform(0.5, 1.5, size=240)
    data = LocalDataSet(name="credit")
    data.load_dataframe(frame if weighted else frame.drop(columns="w"))
    data.set_target("y")
    if weighted:
        data.set_sample_weight("w")
    data.set_random_split(test_ratio=0.3, random_state=0)
    return data


def _scaled_logit(C=1.0):
    return make_pipeline(StandardScaler(), LogisticRegression(C=C))


def _by_hand_pipeline(X, y, w):
    return _scaled_logit().fit(X, y, logisticregression__sample_weight=w)


class _Averaged:
    def __init__(self, models):
        self.models = models

    def predict_proba(self, X):
        return np.mean([model.predict_proba(X) for model in self.models], axis=0)


# Each model the zoo trains, the same model fitted by hand on the weighted training rows, and
# whether a warning says it takes no weights.
ZOO_FORMS = {
    "pipeline": (_scaled_logit, _by_hand_pipeline, False),
    "pipeline ending in a pipeline": (
        lambda: Pipeline([("prep", StandardScaler()), ("model", make_pipeline(FunctionTransformer(np.tanh),
                                                                              LogisticRegression()))]),
        lambda X, y, w: Pipeline([("prep", StandardScaler()), ("model", make_pipeline(
            FunctionTransformer(np.tanh), LogisticRegression()))]).fit(X, y, model__logisticregression__sample_weight=w),
        False),
    "voting of pipelines": (
        lambda: VotingClassifier([("pipe", _scaled_logit()), ("logit", LogisticRegression(C=0.1))], voting="soft"),
        lambda X, y, w: _Averaged([_by_hand_pipeline(X, y, w), LogisticRegression(C=0.1).fit(X, y, sample_weight=w)]),
        False),
    "search of a pipeline": (
        lambda: GridSearchCV(_scaled_logit(), {"logisticregression__C": [0.01, 1.0]}, cv=3),
        lambda X, y, w: GridSearchCV(_scaled_logit(), {"logisticregression__C": [0.01, 1.0]}, cv=3).fit(
            X, y, logisticregression__sample_weight=w),
        False),
    "bagging": (lambda: BaggingClassifier(LogisticRegression(), n_estimators=3, random_state=0),
                lambda X, y, w: BaggingClassifier(LogisticRegression(), n_estimators=3, random_state=0).fit(X, y, w),
                False),
    "bagging of pipelines": (
        lambda: BaggingClassifier(_scaled_logit(), n_estimators=3, random_state=0),
        lambda X, y, w: BaggingClassifier(_scaled_logit(), n_estimators=3, random_state=0).fit(X, y, w), False),
    "estimator": (LogisticRegression, lambda X, y, w: LogisticRegression().fit(X, y, sample_weight=w), False),
    "pipeline ending in a model without weights": (
        lambda: make_pipeline(StandardScaler(), KNeighborsClassifier()),
        lambda X, y, w: make_pipeline(StandardScaler(), KNeighborsClassifier()).fit(X, y), True),
    "estimator without weights": (KNeighborsClassifier, lambda X, y, w: KNeighborsClassifier().fit(X, y), True),
}


def _weight_warnings(caught):
    return [str(warning.message) for warning in caught if "sample weights" in str(warning.message)]


@pytest.mark.parametrize("kind", list(ZOO_FORMS))
@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
def test_the_zoo_trains_every_form_with_its_weights_where_they_are_taken(mlflow_home, kind, weighted):
    # A pipeline, or an ensemble of pipelines, stopped the zoo with scikit-learn's "Pipeline.fit does not
    # accept the sample_weight parameter".
    data = credit(weighted)
    make, by_hand, takes_none = ZOO_FORMS[kind]
    zoo = LocalModelZoo(data)
    zoo.add_model(kavrin_sklearn_classifier(make(), name="m"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        zoo.train("m")
    said = ["Model 'm' is fitted without its sample weights"] if weighted and takes_none else []
    assert [text.split(":")[0] for text in _weight_warnings(caught)] == said
    X, y, w = data.get_X_y_data("train")
    test_X, test_y, test_w = data.get_X_y_data("test")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = by_hand(X, np.ravel(y), w).predict_proba(test_X)[:, 1]
    assert zoo.run_logs["m"]["test AUC"] == pytest.approx(roc_auc_score(np.ravel(test_y), expected,
                                                                        sample_weight=test_w), abs=1e-12)


class ScaledLogit(ClassifierMixin, BaseEstimator):
    """A scaler fitted on the rows as they are, then a logistic regression fitted with the weights: what a
    pipeline of the two learns when its last step takes them."""

    def __init__(self, C=1.0):
        self.C = C

    def fit(self, X, y, sample_weight=None):
        self.scaler_ = StandardScaler().fit(X)
        self.logit_ = LogisticRegression(C=self.C).fit(self.scaler_.transform(X), y, sample_weight=sample_weight)
        self.classes_ = self.logit_.classes_
        return self

    def predict_proba(self, X):
        return self.logit_.predict_proba(self.scaler_.transform(X))


# Each model tuned, its parameter, and the same model written without a pipeline.
TUNED_FORMS = {
    "pipeline": (_scaled_logit, "logisticregression__C", ScaledLogit, "C"),
    "voting of pipelines": (
        lambda: VotingClassifier([("pipe", _scaled_logit()), ("logit", LogisticRegression())], voting="soft"),
        "pipe__logisticregression__C",
        lambda: VotingClassifier([("pipe", ScaledLogit()), ("logit", LogisticRegression())], voting="soft"), "pipe__C"),
}

TUNERS = {
    "grid": lambda data, model, name, **kw: ModelTuneGridSearch(data, model).run({name: [0.01, 1.0]}, cv=3, **kw),
    "random": lambda data, model, name, **kw: ModelTuneRandomSearch(data, model).run(
        {name: [0.01, 0.1, 1.0]}, n_iter=2, cv=3, **kw),
    "optuna": lambda data, model, name, **kw: ModelTuneOptuna(data, model).run(
        {name: [0.01, 0.1, 1.0]}, n_iter=2, sampler="random", sampler_args={"seed": 0}, cv=3, **kw),
    "swarm": lambda data, model, name, **kw: ModelTunePSO(data, model).run(
        {name: [0.01, 1.0]}, {name: "float"}, n_iter=1, n_particles=2, cv=3, **kw),
}


def _split_scores(result):
    record = result.value
    return np.array([record[key] for key in sorted(record) if key.startswith("split") and "_test_" in key])


@functools.lru_cache(maxsize=None)
def _written_without_a_pipeline(tuner, kind, weighted):
    _, _, make, name = TUNED_FORMS[kind]
    return _split_scores(TUNERS[tuner](credit(weighted), kavrin_sklearn_classifier(make(), name="m"), name))


WORKERS = [("loky", 1), ("loky", 2), ("threading", 1), ("threading", 2)]
# A pipeline in every worker, weighted or not; an ensemble of pipelines, whose weights take another way, where its
# copies are fitted at once.
TUNED_CASES = ([("pipeline", backend, n_jobs, weighted) for backend, n_jobs in WORKERS for weighted in (True, False)]
               + [("voting of pipelines", backend, 2, True) for backend in ("loky", "threading")])


@pytest.mark.parametrize("tuner", list(TUNERS))
@pytest.mark.parametrize("kind, backend, n_jobs, weighted", TUNED_CASES)
def test_every_tuner_fits_a_pipeline_with_its_weights_in_every_worker(tuner, kind, backend, n_jobs, weighted):
    make, name, _, _ = TUNED_FORMS[kind]
    with warnings.catch_warnings(record=True) as caught, joblib.parallel_config(backend=backend):
        warnings.simplefilter("always")
        result = TUNERS[tuner](credit(weighted), kavrin_sklearn_classifier(make(), name="m"), name, n_jobs=n_jobs)
    assert _weight_warnings(caught) == []
    scores = _split_scores(result)
    assert np.isfinite(scores).all()
    np.testing.assert_allclose(scores, _written_without_a_pipeline(tuner, kind, weighted), rtol=1e-12)


NEIGHBOURS = "kneighborsclassifier__n_neighbors"
NEIGHBOUR_TUNERS = {
    "grid": lambda data, model, **kw: ModelTuneGridSearch(data, model).run({NEIGHBOURS: [3, 5]}, cv=3, **kw),
    "random": lambda data, model, **kw: ModelTuneRandomSearch(data, model).run({NEIGHBOURS: [3, 5]}, n_iter=2, cv=3,
                                                                               **kw),
    "optuna": lambda data, model, **kw: ModelTuneOptuna(data, model).run(
        {NEIGHBOURS: [3, 5]}, n_iter=2, sampler="random", sampler_args={"seed": 0}, cv=3, **kw),
    "swarm": lambda data, model, **kw: ModelTunePSO(data, model).run(
        {NEIGHBOURS: [3, 5]}, {NEIGHBOURS: "int"}, n_iter=1, n_particles=2, cv=3, **kw),
}


@pytest.mark.parametrize("backend, n_jobs, tuner", [("loky", None, "grid"), ("threading", None, "grid")]
                         + [(backend, 2, tuner) for backend in ("loky", "threading") for tuner in NEIGHBOUR_TUNERS])
def test_a_tuned_model_that_takes_no_weights_says_so_once_by_name(mlflow_home, backend, n_jobs, tuner):
    # Named for this test alone: a warning once given is not given again in the process. In worker
    # processes the fits' own warnings stay there: the caller was told nothing.
    name = "knn of %s under %s, %s workers" % (tuner, backend, n_jobs)
    model = kavrin_sklearn_classifier(make_pipeline(StandardScaler(), KNeighborsClassifier()), name=name)
    with warnings.catch_warnings(record=True) as caught, joblib.parallel_config(backend=backend):
        warnings.simplefilter("default")
        result = NEIGHBOUR_TUNERS[tuner](credit(), model, n_jobs=n_jobs)
    assert np.isfinite(_split_scores(result)).all()
    assert _weight_warnings(caught) == ["Model %r is fitted without its sample weights: its last step "
                                        "'kneighborsclassifier' (KNeighborsClassifier) takes none." % name]
