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
import sklearn
from catboost import CatBoostClassifier
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.calibration import CalibratedClassifierCV
from sklearn.ensemble import BaggingClassifier, StackingClassifier, VotingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import get_scorer, roc_auc_score
from sklearn.model_selection import GridSearchCV
from sklearn.multiclass import OneVsOneClassifier, OneVsRestClassifier
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler
from sklearn.tree import DecisionTreeClassifier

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


def _catboost():
    return CatBoostClassifier(iterations=20, depth=2, random_seed=0, thread_count=1, verbose=0,
                              allow_writing_files=False)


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
    # A CatBoost model cannot ask for the weights through scikit-learn's metadata routing: given them as they are.
    "calibration of a CatBoost model": (
        lambda: CalibratedClassifierCV(_catboost(), cv=3),
        lambda X, y, w: CalibratedClassifierCV(_catboost(), cv=3).fit(X, y, sample_weight=w), False),
    "voting beside a CatBoost model": (
        lambda: VotingClassifier([("cat", _catboost()), ("logit", LogisticRegression())], voting="soft"),
        lambda X, y, w: _Averaged([_catboost().fit(X, y, sample_weight=w),
                                   LogisticRegression().fit(X, y, sample_weight=w)]),
        False),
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


# -- ensembles that take the weights to their parts by scikit-learn's metadata routing ---------
#
# Each fitted by hand as a caller of that routing fits it: each pipeline's last step, each
# estimator of an ensemble and each calibration asks for the weights, a pipeline's other steps
# for none, a search's scorer for none (a search scores its candidates unweighted).

def routed(estimator, wanted=True):
    return estimator.set_fit_request(sample_weight=wanted)


def _routed_pipeline(C=1.0):
    return make_pipeline(routed(StandardScaler(), False), routed(LogisticRegression(C=C)))


def _tree():
    return DecisionTreeClassifier(max_depth=3, random_state=0)


def _soft(estimators):
    return VotingClassifier(estimators, voting="soft")


def _by_routing(build):
    def fit(X, y, w, C=1.0):
        with sklearn.config_context(enable_metadata_routing=True):
            return build(C).fit(X, y, sample_weight=w)
    return fit


def _unweighted(make):
    return lambda X, y, w, C=1.0: make(C).fit(X, y)


TAKES_NONE = "Model 'm' is fitted with its sample weights where its parts take them, but %s takes none and is " \
             "fitted without them."

# Each model (of its parameter C), the same model fitted by hand with its weights routed, and the warning on its
# weights.
ROUTED_FORMS = {
    "voting": (
        lambda C: _soft([("logit", LogisticRegression(C=C)), ("tree", _tree())]),
        _by_routing(lambda C: _soft([("logit", routed(LogisticRegression(C=C))), ("tree", routed(_tree()))])), None),
    "stacking of pipelines": (
        lambda C: StackingClassifier([("pipe", _scaled_logit(C)), ("logit", LogisticRegression(C=0.1))],
                                     final_estimator=_scaled_logit()),
        _by_routing(lambda C: StackingClassifier([("pipe", _routed_pipeline(C)),
                                                  ("logit", routed(LogisticRegression(C=0.1)))],
                                                 final_estimator=_routed_pipeline())), None),
    "one-vs-rest": (lambda C: OneVsRestClassifier(LogisticRegression(C=C)),
                    _by_routing(lambda C: OneVsRestClassifier(routed(LogisticRegression(C=C)))), None),
    "one-vs-rest of a pipeline": (lambda C: OneVsRestClassifier(_scaled_logit(C)),
                                  _by_routing(lambda C: OneVsRestClassifier(_routed_pipeline(C))), None),
    "calibration of a one-vs-one": (
        lambda C: CalibratedClassifierCV(OneVsOneClassifier(LogisticRegression(C=C)), cv=3),
        _by_routing(lambda C: CalibratedClassifierCV(OneVsOneClassifier(routed(LogisticRegression(C=C))), cv=3)),
        None),
    "calibration of a pipeline": (lambda C: CalibratedClassifierCV(_scaled_logit(C), cv=3),
                                  _by_routing(lambda C: CalibratedClassifierCV(_routed_pipeline(C), cv=3)), None),
    "bagging of a calibration of a pipeline": (
        lambda C: BaggingClassifier(CalibratedClassifierCV(_scaled_logit(C), cv=3), n_estimators=3, random_state=0),
        _by_routing(lambda C: BaggingClassifier(routed(CalibratedClassifierCV(_routed_pipeline(C), cv=3)),
                                                n_estimators=3, random_state=0)), None),
    "pipeline ending in a voting of pipelines": (
        lambda C: make_pipeline(StandardScaler(), _soft([("a", _scaled_logit(C)), ("b", _scaled_logit(0.1))])),
        _by_routing(lambda C: make_pipeline(routed(StandardScaler(), False),
                                            _soft([("a", _routed_pipeline(C)), ("b", _routed_pipeline(0.1))]))), None),
    "calibration of a voting of pipelines": (
        lambda C: CalibratedClassifierCV(_soft([("a", _scaled_logit(C)), ("tree", _tree())]), cv=3),
        _by_routing(lambda C: CalibratedClassifierCV(_soft([("a", _routed_pipeline(C)), ("tree", routed(_tree()))]),
                                                     cv=3)), None),
    "search of a voting of pipelines": (
        lambda C: GridSearchCV(_soft([("pipe", _scaled_logit(C)), ("logit", LogisticRegression())]),
                               {"logit__C": [0.01, 1.0]}, cv=3, scoring="roc_auc"),
        _by_routing(lambda C: GridSearchCV(_soft([("pipe", _routed_pipeline(C)),
                                                  ("logit", routed(LogisticRegression()))]),
                                           {"logit__C": [0.01, 1.0]}, cv=3,
                                           scoring=get_scorer("roc_auc").set_score_request(sample_weight=False))),
        None),
    "voting beside a model without weights": (
        lambda C: _soft([("knn", KNeighborsClassifier()), ("logit", LogisticRegression(C=C))]),
        _by_routing(lambda C: _soft([("knn", KNeighborsClassifier()), ("logit", routed(LogisticRegression(C=C)))])),
        TAKES_NONE % "'knn' (KNeighborsClassifier)"),
    "stacking beside a pipeline without weights": (
        lambda C: StackingClassifier([("knn", make_pipeline(StandardScaler(), KNeighborsClassifier())),
                                      ("pipe", _scaled_logit(C))]),
        _by_routing(lambda C: StackingClassifier([("knn", make_pipeline(routed(StandardScaler(), False),
                                                                        KNeighborsClassifier())),
                                                  ("pipe", _routed_pipeline(C))])),
        TAKES_NONE % "'knn__kneighborsclassifier' (KNeighborsClassifier)"),
    "calibration of a model without weights": (
        lambda C: CalibratedClassifierCV(KNeighborsClassifier(), cv=3),
        _by_routing(lambda C: CalibratedClassifierCV(KNeighborsClassifier(), cv=3)),
        TAKES_NONE % "'estimator' (KNeighborsClassifier)"),
    "one-vs-rest of a model without weights": (
        lambda C: OneVsRestClassifier(KNeighborsClassifier()),
        _unweighted(lambda C: OneVsRestClassifier(KNeighborsClassifier())),
        "Model 'm' is fitted without its sample weights: 'estimator' (KNeighborsClassifier) takes none."),
    "one-vs-rest of a CatBoost model": (
        lambda C: OneVsRestClassifier(_catboost()), _unweighted(lambda C: OneVsRestClassifier(_catboost())),
        "Model 'm' is fitted without its sample weights: 'estimator' (CatBoostClassifier) cannot ask for them "
        "through scikit-learn's metadata routing."),
    "voting of models without weights": (
        lambda C: _soft([("knn", KNeighborsClassifier()), ("few", KNeighborsClassifier(n_neighbors=3))]),
        _unweighted(lambda C: _soft([("knn", KNeighborsClassifier()), ("few", KNeighborsClassifier(n_neighbors=3))])),
        "Model 'm' is fitted without its sample weights: 'knn' (KNeighborsClassifier), 'few' (KNeighborsClassifier) "
        "take none."),
}


def _asked_for(parts):
    """What each of ``parts`` asks for under scikit-learn's metadata routing, as set on it."""
    return [None if "_metadata_request" not in vars(part) else part._metadata_request._serialize() for part in parts]


def _parts_of(estimator):
    return [estimator] + [value for value in estimator.get_params(deep=True).values()
                          if hasattr(value, "fit") and not isinstance(value, type)]


@pytest.mark.parametrize("kind", list(ROUTED_FORMS))
@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
def test_the_zoo_trains_an_ensemble_with_its_weights_routed_to_its_parts(mlflow_home, kind, weighted):
    # A one-vs-rest, or a pipeline or search ending in a voting of pipelines, stopped the zoo with scikit-learn's
    # raw refusal of the weights; a calibration of a pipeline fitted the pipeline without them.
    data = credit(weighted)
    make, by_hand, said = ROUTED_FORMS[kind]
    estimator = make(1.0)
    parts = _parts_of(estimator)
    asked = _asked_for(parts)
    zoo = LocalModelZoo(data)
    zoo.add_model(kavrin_sklearn_classifier(estimator, name="m"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        zoo.train("m")
    told = _weight_warnings(caught)
    if not weighted:
        # Unweighted, a bagging still gives its estimator the counts of the rows it draws, which scikit-learn's
        # calibration of a pipeline keeps for the calibration alone, saying so itself.
        told = [text for text in told if "'m'" in text]
    assert told == ([said] if weighted and said else [])
    # What was set on its parts to route the weights is put back.
    assert _asked_for(parts) == asked and not sklearn.get_config()["enable_metadata_routing"]
    X, y, w = data.get_X_y_data("train")
    test_X, test_y, test_w = data.get_X_y_data("test")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = (by_hand(X, np.ravel(y), w) if weighted else make(1.0).fit(X, np.ravel(y))).predict_proba(test_X)
    assert zoo.run_logs["m"]["test AUC"] == pytest.approx(roc_auc_score(np.ravel(test_y), expected[:, 1],
                                                                        sample_weight=test_w), abs=1e-12)


def test_a_one_vs_one_is_fitted_with_its_weights_routed_to_its_estimator():
    # It gives no probabilities, which the zoo's training needs: its decisions tell its fit.
    X, y, w = credit().get_X_y_data("train")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = kavrin_sklearn_classifier(OneVsOneClassifier(LogisticRegression()), name="m").fit(X, np.ravel(y), w)
    assert _weight_warnings(caught) == []
    by_hand = _by_routing(lambda C: OneVsOneClassifier(routed(LogisticRegression(C=C))))(X, np.ravel(y), w)
    np.testing.assert_allclose(model.decision_function(X), by_hand.decision_function(X), rtol=1e-12)
    unweighted = OneVsOneClassifier(LogisticRegression()).fit(X, np.ravel(y))
    assert not np.allclose(model.decision_function(X), unweighted.decision_function(X))


class Refuses(ClassifierMixin, BaseEstimator):
    def fit(self, X, y, sample_weight=None):
        raise RuntimeError("cannot learn these rows")


def test_the_requests_set_to_route_the_weights_are_put_back_when_the_fit_fails():
    with sklearn.config_context(enable_metadata_routing=True):
        asking = LogisticRegression().set_fit_request(sample_weight=False).set_score_request(sample_weight=True)
    search = GridSearchCV(_soft([("pipe", _scaled_logit()), ("logit", asking), ("refuses", Refuses())]),
                          {"logit__C": [1.0]}, cv=2, scoring="roc_auc", error_score="raise")
    parts = _parts_of(search)
    asked = _asked_for(parts)
    X, y, w = credit().get_X_y_data("train")
    with pytest.raises(RuntimeError, match="cannot learn these rows"):
        kavrin_sklearn_classifier(search, name="m").fit(X, np.ravel(y), w)
    assert _asked_for(parts) == asked and search.scoring == "roc_auc"
    assert asking._metadata_request.fit.requests == {"sample_weight": False}
    assert not sklearn.get_config()["enable_metadata_routing"]


class RoutedByHand(ClassifierMixin, BaseEstimator):
    """A model of ROUTED_FORMS fitted with its weights routed by hand: what the tuners' fits of the same model
    wrapped are to give."""

    def __init__(self, kind="voting", C=1.0):
        self.kind = kind
        self.C = C

    def fit(self, X, y, sample_weight=None):
        make, by_hand, _ = ROUTED_FORMS[self.kind]
        self.model_ = make(self.C).fit(X, y) if sample_weight is None else by_hand(X, y, sample_weight, C=self.C)
        self.classes_ = self.model_.classes_
        return self

    def predict_proba(self, X):
        return self.model_.predict_proba(X)


# The parameter C of each model tuned, as its wrapper's search names it.
ROUTED_C = {
    "one-vs-rest of a pipeline": "estimator__logisticregression__C",
    "calibration of a pipeline": "estimator__logisticregression__C",
    "pipeline ending in a voting of pipelines": "votingclassifier__a__logisticregression__C",
    "voting beside a model without weights": "logit__C",
}


@functools.lru_cache(maxsize=None)
def _routed_by_hand(tuner, kind, weighted):
    return _split_scores(TUNERS[tuner](credit(weighted), kavrin_sklearn_classifier(RoutedByHand(kind), name="hand"),
                                       "C"))


ROUTED_TUNED_CASES = ([("grid", kind, backend, n_jobs, weighted) for kind in ROUTED_C
                       for backend, n_jobs in [("loky", 2), ("threading", 2)] for weighted in (True, False)]
                      + [(tuner, kind, "loky", 2, True) for tuner in ("random", "optuna", "swarm")
                         for kind in ("one-vs-rest of a pipeline", "voting beside a model without weights")])


@pytest.mark.parametrize("tuner, kind, backend, n_jobs, weighted", ROUTED_TUNED_CASES)
def test_every_tuner_fits_an_ensemble_with_its_weights_routed_in_every_worker(tuner, kind, backend, n_jobs,
                                                                              weighted):
    make, _, said = ROUTED_FORMS[kind]
    # Named for this case alone: a warning once given is not given again in the process.
    name = "%s by %s under %s, weighted %s" % (kind, tuner, backend, weighted)
    with warnings.catch_warnings(record=True) as caught, joblib.parallel_config(backend=backend):
        warnings.simplefilter("default")
        result = TUNERS[tuner](credit(weighted), kavrin_sklearn_classifier(make(1.0), name=name), ROUTED_C[kind],
                               n_jobs=n_jobs)
    # In worker processes the fits' own warnings stay there: the caller is told before them.
    assert _weight_warnings(caught) == ([said.replace("'m'", repr(name))] if weighted and said else [])
    scores = _split_scores(result)
    assert np.isfinite(scores).all()
    np.testing.assert_allclose(scores, _routed_by_hand(tuner, kind, weighted), rtol=1e-12)
