import copy
import pickle
import warnings

import numpy as np
import pytest
import sklearn
from catboost import CatBoostRegressor
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.compose import TransformedTargetRegressor
from sklearn.ensemble import BaggingRegressor, VotingRegressor
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import FunctionTransformer, QuantileTransformer, StandardScaler
from sklearn.svm import LinearSVC
from sklearn.tree import DecisionTreeRegressor

import kavrin.models.base as model_base
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor

X = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0], [4.0, 1.0], [5.0, 0.0]])
Y_REG = X[:, 0] * 2.0 + X[:, 1]
Y_CLS = np.array([0, 0, 0, 1, 1, 1])


class NoWeights:
    """An estimator whose fit takes no sample weights."""

    def fit(self, X, y):
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)

    def set_params(self, **params):
        return self


class OddNames(NoWeights):
    def fit(self, data, target):
        return self


class WeightedTypeError(NoWeights):
    """Takes weights, but refuses these ones with a TypeError."""

    def fit(self, X, y, sample_weight=None):
        if sample_weight is not None:
            raise TypeError("weights must be numbers")
        return super().fit(X, y)


class CopiesItself(NoWeights):
    """Copies itself its own way, as some estimators do."""

    def __deepcopy__(self, memo):
        twin = CopiesItself()
        twin.__dict__.update(self.__dict__)
        return twin


def test_name_and_estimator_are_kept_as_given():
    estimator = LinearRegression()
    assert KvSKLearnRegressor(estimator).name is None
    model = KvSKLearnRegressor(estimator, name="m1")
    params = model.get_params()
    assert list(params) == ["name", "estimator"] and params["name"] == "m1"
    assert params["estimator"] is estimator
    assert model.get_params(deep=False) == params


@pytest.mark.parametrize("cls", [KvSKLearnRegressor, KvSKLearnClassifier])
@pytest.mark.parametrize("name, got", [(3, "int"), (np.str_("a"), "str_")])
def test_name_type_is_checked_at_construction_only(cls, name, got):
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got %s\)" % got):
        cls(LinearRegression(), name=name)
    model = cls(LinearRegression()).set_params(name=name)
    assert model.name is name


def test_constructor_takes_estimator_and_name_only():
    with pytest.raises(TypeError):
        KvSKLearnRegressor(LinearRegression(), "n", "extra")
    with pytest.raises(TypeError):
        KvSKLearnRegressor(LinearRegression(), alpha=1.0)


def test_fit_fits_the_callers_estimator_in_place_and_forwards_attributes():
    estimator = LinearRegression()
    model = KvSKLearnRegressor(estimator, name="lr")
    assert model.__sklearn_is_fitted__() is False
    assert model.fit(X, Y_REG) is model
    assert model.__sklearn_is_fitted__() is True
    assert model.coef_ is estimator.coef_
    np.testing.assert_allclose(model.predict(X), Y_REG, atol=1e-9)
    with pytest.raises(AttributeError, match="feature_importances_"):
        model.feature_importances_


def test_fit_passes_weights_to_the_estimator():
    weights = np.array([1.0, 1.0, 1.0, 1.0, 1.0, 100.0])
    weighted = KvSKLearnRegressor(DecisionTreeRegressor(max_depth=1, random_state=0)).fit(X, Y_REG, weights)
    plain = KvSKLearnRegressor(DecisionTreeRegressor(max_depth=1, random_state=0)).fit(X, Y_REG)
    assert not np.allclose(weighted.predict(X), plain.predict(X))


@pytest.mark.parametrize("weights", [None, np.ones(6)])
def test_estimator_without_weights_is_fitted_unweighted(weights):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = KvSKLearnRegressor(NoWeights(), name="mean").fit(X, Y_REG, sample_weight=weights)
    np.testing.assert_allclose(model.predict(X), np.mean(Y_REG))
    said = [] if weights is None else ["Model 'mean' is fitted without its sample weights: its fit takes none."]
    assert [str(warning.message) for warning in caught] == said


def test_a_warning_the_filters_hid_is_shown_once_they_show_it(monkeypatch):
    monkeypatch.setattr(model_base, "_TOLD", set())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("ignore")
        KvSKLearnRegressor(NoWeights(), name="hidden").fit(X, Y_REG, sample_weight=np.ones(6))
        warnings.simplefilter("default")
        for _ in range(2):
            KvSKLearnRegressor(NoWeights(), name="hidden").fit(X, Y_REG, sample_weight=np.ones(6))
    assert [str(warning.message) for warning in caught] == [
        "Model 'hidden' is fitted without its sample weights: its fit takes none."]


ROWS = np.random.default_rng(0).normal(size=(40, 3))
TARGET = ROWS @ [2.0, -1.0, 0.5] + np.random.default_rng(1).normal(size=40)
WEIGHTS = np.random.default_rng(2).uniform(0.1, 5.0, 40)


def _ridge_pipeline():
    return make_pipeline(StandardScaler(), Ridge(alpha=3.0))


# Each model, and the same model fitted by hand with its weights where they are taken.
WEIGHED_WHERE_TAKEN = {
    "pipeline": (_ridge_pipeline, lambda: _ridge_pipeline().fit(ROWS, TARGET, ridge__sample_weight=WEIGHTS)),
    "pipeline ending in a pipeline": (
        lambda: Pipeline([("prep", StandardScaler()), ("model", make_pipeline(FunctionTransformer(np.tanh), Ridge()))]),
        lambda: Pipeline([("prep", StandardScaler()), ("model", make_pipeline(FunctionTransformer(np.tanh), Ridge()))])
        .fit(ROWS, TARGET, model__ridge__sample_weight=WEIGHTS)),
    "search of a pipeline": (
        lambda: GridSearchCV(_ridge_pipeline(), {"ridge__alpha": [0.1, 3.0]}, cv=2),
        lambda: GridSearchCV(_ridge_pipeline(), {"ridge__alpha": [0.1, 3.0]}, cv=2).fit(
            ROWS, TARGET, ridge__sample_weight=WEIGHTS)),
    "pipeline ending in a search": (
        lambda: make_pipeline(StandardScaler(), GridSearchCV(Ridge(), {"alpha": [0.1, 3.0]}, cv=2)),
        lambda: make_pipeline(StandardScaler(), GridSearchCV(Ridge(), {"alpha": [0.1, 3.0]}, cv=2)).fit(
            ROWS, TARGET, gridsearchcv__sample_weight=WEIGHTS)),
    "voting of pipelines": (
        lambda: VotingRegressor([("pipe", _ridge_pipeline()), ("tree", DecisionTreeRegressor(max_depth=2, random_state=0))]),
        lambda: _averaged([_ridge_pipeline().fit(ROWS, TARGET, ridge__sample_weight=WEIGHTS),
                           DecisionTreeRegressor(max_depth=2, random_state=0).fit(ROWS, TARGET, sample_weight=WEIGHTS)])),
    # An ensemble that takes the weights as they are keeps its own way with them.
    "bagging of pipelines": (
        lambda: BaggingRegressor(_ridge_pipeline(), n_estimators=3, random_state=0),
        lambda: BaggingRegressor(_ridge_pipeline(), n_estimators=3, random_state=0).fit(ROWS, TARGET, WEIGHTS)),
    # What transforms the target learns nothing from the weights, as it takes none.
    "transformed target of a pipeline": (
        lambda: TransformedTargetRegressor(_ridge_pipeline(), transformer=QuantileTransformer(n_quantiles=20)),
        lambda: _routed(lambda: TransformedTargetRegressor(
            make_pipeline(StandardScaler().set_fit_request(sample_weight=False),
                          Ridge(alpha=3.0).set_fit_request(sample_weight=True)),
            transformer=QuantileTransformer(n_quantiles=20)))),
    # Parts that cannot ask for them through scikit-learn's metadata routing, given them as they are.
    "voting beside a CatBoost model and one fitted with any keyword": (
        lambda: VotingRegressor([("cat", _catboost()), ("any", AnyKeyword()), ("ridge", Ridge(alpha=3.0))]),
        lambda: _averaged([_catboost().fit(ROWS, TARGET, sample_weight=WEIGHTS),
                           AnyKeyword().fit(ROWS, TARGET, sample_weight=WEIGHTS),
                           Ridge(alpha=3.0).fit(ROWS, TARGET, sample_weight=WEIGHTS)])),
    "transformed target": (
        lambda: TransformedTargetRegressor(Ridge(alpha=3.0), transformer=QuantileTransformer(n_quantiles=20)),
        lambda: TransformedTargetRegressor(Ridge(alpha=3.0), transformer=QuantileTransformer(n_quantiles=20)).fit(
            ROWS, TARGET, sample_weight=WEIGHTS)),
}


def _catboost():
    return CatBoostRegressor(iterations=20, depth=2, random_seed=0, thread_count=1, verbose=0, allow_writing_files=False)


class AnyKeyword(RegressorMixin, BaseEstimator):
    """A model of the user's own whose fit takes the weights among keywords of any name."""

    def fit(self, X, y, **fit_params):
        self.ridge_ = Ridge(alpha=0.5).fit(X, y, **fit_params)
        return self

    def predict(self, X):
        return self.ridge_.predict(X)


def _routed(make):
    with sklearn.config_context(enable_metadata_routing=True):
        return make().fit(ROWS, TARGET, sample_weight=WEIGHTS)


class _averaged:
    def __init__(self, models):
        self.models = models

    def predict(self, X):
        return np.mean([model.predict(X) for model in self.models], axis=0)


@pytest.mark.parametrize("kind", list(WEIGHED_WHERE_TAKEN))
def test_weights_reach_what_takes_them(kind):
    make, by_hand = WEIGHED_WHERE_TAKEN[kind]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = KvSKLearnRegressor(make(), name="m").fit(ROWS, TARGET, sample_weight=WEIGHTS)
    assert [str(warning.message) for warning in caught if "sample weights" in str(warning.message)] == []
    np.testing.assert_allclose(model.predict(ROWS), by_hand().predict(ROWS), rtol=1e-12)
    unweighted = KvSKLearnRegressor(make()).fit(ROWS, TARGET)
    assert not np.allclose(unweighted.predict(ROWS), model.predict(ROWS))


def test_an_ensembles_parts_ask_for_what_they_asked_before_once_it_is_fitted():
    # The weights reach its pipelines by scikit-learn's metadata routing, asked for by its parts for that fit alone.
    with sklearn.config_context(enable_metadata_routing=True):
        asking = Ridge().set_score_request(sample_weight=True)
    ensemble = VotingRegressor([("pipe", _ridge_pipeline()), ("ridge", asking)])
    parts = [part for part in ensemble.get_params(deep=True).values() if hasattr(part, "fit")]
    KvSKLearnRegressor(ensemble).fit(ROWS, TARGET, sample_weight=WEIGHTS)
    assert [part for part in parts if "_metadata_request" in vars(part)] == [asking]
    assert asking._metadata_request.score.requests == {"sample_weight": True}
    assert asking._metadata_request.fit.requests == {"sample_weight": None}
    assert not sklearn.get_config()["enable_metadata_routing"]


# Each model, what it is fitted as, and what the warning says takes no weights.
TAKES_NONE = {
    "pipeline ending in a model without weights": (
        lambda: make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=3)),
        lambda: make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=3)).fit(ROWS, TARGET),
        "Model 'm' is fitted without its sample weights: its last step 'kneighborsregressor' (KNeighborsRegressor) "
        "takes none."),
    "search of a model without weights": (
        lambda: GridSearchCV(KNeighborsRegressor(), {"n_neighbors": [3, 5]}, cv=2),
        lambda: GridSearchCV(KNeighborsRegressor(), {"n_neighbors": [3, 5]}, cv=2).fit(ROWS, TARGET),
        "Model 'm' is fitted without its sample weights: what it fits last, 'estimator' (KNeighborsRegressor), takes "
        "none."),
    "voting of a pipeline ending in a model without weights": (
        lambda: VotingRegressor([("knn", make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=3))),
                                 ("pipe", _ridge_pipeline())]),
        lambda: _averaged([make_pipeline(StandardScaler(), KNeighborsRegressor(n_neighbors=3)).fit(ROWS, TARGET),
                           _ridge_pipeline().fit(ROWS, TARGET, ridge__sample_weight=WEIGHTS)]),
        "Model 'm' is fitted with its sample weights where its parts take them, but 'knn__kneighborsregressor' "
        "(KNeighborsRegressor) takes none and is fitted without them."),
    "voting beside a model without weights": (
        lambda: VotingRegressor([("knn", KNeighborsRegressor(n_neighbors=3)), ("ridge", Ridge(alpha=3.0))]),
        lambda: _averaged([KNeighborsRegressor(n_neighbors=3).fit(ROWS, TARGET),
                           Ridge(alpha=3.0).fit(ROWS, TARGET, sample_weight=WEIGHTS)]),
        "Model 'm' is fitted with its sample weights where its parts take them, but 'knn' (KNeighborsRegressor) "
        "takes none and is fitted without them."),
    "voting of a pipeline beside models the routing cannot give them": (
        lambda: VotingRegressor([("knn", KNeighborsRegressor(n_neighbors=3)), ("cat", _catboost()),
                                 ("any", AnyKeyword()), ("pipe", _ridge_pipeline())]),
        lambda: _averaged([KNeighborsRegressor(n_neighbors=3).fit(ROWS, TARGET), _catboost().fit(ROWS, TARGET),
                           AnyKeyword().fit(ROWS, TARGET),
                           _ridge_pipeline().fit(ROWS, TARGET, ridge__sample_weight=WEIGHTS)]),
        "Model 'm' is fitted with its sample weights where its parts take them, but 'knn' (KNeighborsRegressor) "
        "takes none and 'cat' (CatBoostRegressor), 'any' (AnyKeyword) cannot ask for them through scikit-learn's "
        "metadata routing and are fitted without them."),
    "ensemble of the user's own handing its weights to a pipeline": (
        lambda: HandsWeightsOn(), lambda: HandsWeightsOn().fit(ROWS, TARGET),
        "Model 'm' is fitted without its sample weights: it hands them to a pipeline as they are, which takes them "
        "only for a step it names, and they cannot be routed to its parts."),
}


class HandsWeightsOn:
    """An ensemble of the user's own, made without scikit-learn's base, that fits a pipeline with the weights
    it is given, as they are."""

    def fit(self, X, y, sample_weight=None):
        weights = {} if sample_weight is None else {"sample_weight": sample_weight}
        self.pipeline = _ridge_pipeline().fit(X, y, **weights)
        return self

    def predict(self, X):
        return self.pipeline.predict(X)


@pytest.mark.parametrize("kind", list(TAKES_NONE))
def test_a_model_that_takes_no_weights_is_fitted_without_them_and_says_so_by_name(kind):
    make, by_hand, said = TAKES_NONE[kind]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = KvSKLearnRegressor(make(), name="m").fit(ROWS, TARGET, sample_weight=WEIGHTS)
    assert [str(warning.message) for warning in caught] == [said]
    np.testing.assert_allclose(model.predict(ROWS), by_hand().predict(ROWS), rtol=1e-12)


def test_weights_follow_the_requests_of_a_caller_who_routes_them():
    with sklearn.config_context(enable_metadata_routing=True):
        pipeline = make_pipeline(StandardScaler().set_fit_request(sample_weight=True),
                                 Ridge(alpha=3.0).set_fit_request(sample_weight=True))
        model = KvSKLearnRegressor(pipeline).fit(ROWS, TARGET, sample_weight=WEIGHTS)
    by_hand = make_pipeline(StandardScaler(), Ridge(alpha=3.0)).fit(
        ROWS, TARGET, standardscaler__sample_weight=WEIGHTS, ridge__sample_weight=WEIGHTS)
    np.testing.assert_allclose(model.predict(ROWS), by_hand.predict(ROWS), rtol=1e-12)


def test_pipeline_fits_without_weights():
    # A pipeline refuses a sample_weight keyword with ValueError, even a None one.
    pipeline = Pipeline([("model", LinearRegression())])
    model = KvSKLearnRegressor(pipeline).fit(X, Y_REG)
    np.testing.assert_allclose(model.predict(X), Y_REG)


def test_estimator_with_other_argument_names_fails_on_the_retry():
    with pytest.raises(TypeError, match="unexpected keyword argument 'X'"):
        KvSKLearnRegressor(OddNames()).fit(X, Y_REG)


def test_type_error_of_a_weighted_fit_is_not_hidden_by_an_unweighted_retry():
    model = KvSKLearnRegressor(WeightedTypeError())
    with pytest.raises(TypeError, match="weights must be numbers"):
        model.fit(X, Y_REG, sample_weight=np.ones(6))
    assert not hasattr(model.estimator, "mean_")


def test_set_params_routes_name_estimator_and_estimator_parameters():
    old, new = Ridge(alpha=1.0), Ridge(alpha=1.0)
    model = KvSKLearnRegressor(old, name="a")
    assert model.set_params() is model
    model.set_params(name="b", estimator=new, alpha=5.0)
    assert model.name == "b" and model.estimator is new
    assert new.alpha == 5.0 and old.alpha == 1.0
    model.set_params(fit_intercept=False)
    assert new.fit_intercept is False


@pytest.mark.parametrize("params", [{"ridge__alpha": 2.0}, {"name": "c", "estimator": Ridge(), "no_such": 1}])
def test_refused_set_params_leaves_the_wrapper_as_it_was(params):
    estimator = Ridge()
    model = KvSKLearnRegressor(estimator, name="a")
    with pytest.raises(ValueError, match="Invalid parameter"):
        model.set_params(**params)
    assert model.name == "a" and model.estimator is estimator


def test_nested_keys_reach_a_composite_estimator_unchanged():
    model = KvSKLearnRegressor(Pipeline([("ridge", Ridge())]))
    model.set_params(ridge__alpha=3.0)
    assert model.estimator.named_steps["ridge"].alpha == 3.0


def test_classifier_probabilities_and_optional_decision_function():
    model = KvSKLearnClassifier(LogisticRegression(), name="logit").fit(X, Y_CLS)
    np.testing.assert_allclose(model.predict_proba(X), model.estimator.predict_proba(X))
    np.testing.assert_array_equal(model.predict(X), model.estimator.predict(X))
    np.testing.assert_allclose(model.decision_function(X), model.estimator.decision_function(X))
    np.testing.assert_array_equal(model.classes_, [0, 1])

    svc = KvSKLearnClassifier(LinearSVC()).fit(X, Y_CLS)
    assert hasattr(svc, "decision_function")
    with pytest.raises(AttributeError, match="predict_proba"):
        svc._predict_proba(X)
    assert not hasattr(KvSKLearnClassifier(NoWeights()), "decision_function")


def test_fitted_state_of_objects_that_are_no_estimators():
    assert KvSKLearnRegressor("not an estimator").__sklearn_is_fitted__() is False


@pytest.mark.parametrize("estimator", [LinearRegression(), CopiesItself()])
def test_pickle_and_deepcopy_restore_the_wrapper(estimator):
    model = KvSKLearnRegressor(estimator, name="p").fit(X, Y_REG)
    for restored in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model), copy.copy(model)):
        assert type(restored) is KvSKLearnRegressor and restored.name == "p"
        np.testing.assert_allclose(restored.predict(X), model.predict(X))


def test_half_built_instance_does_not_recurse():
    bare = KvSKLearnRegressor.__new__(KvSKLearnRegressor)
    with pytest.raises(AttributeError, match="anything"):
        bare.anything
