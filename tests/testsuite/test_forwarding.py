"""Declared test methods: binding, type checks, readiness, conversions and the runner call."""

from __future__ import annotations

import inspect

import numpy as np
import pytest

from kavrin.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel
from kavrin.testsuite.compare.base import Comparer
from kavrin.testsuite.diagnose.base import Diagnoser
from kavrin.testsuite.explain.base import Explainer
from kavrin.testsuite.interpret.base import Interpreter
from kavrin.testsuite.suite import DIAGNOSER, EXPLAINER
from kavrin.utils import forwarding
from kavrin.utils.forwarding import Runner, Target, forward, runs
from kavrin.utils.helper import HashableDict
from tests.testsuite.standins import NoDocs, StandInAnalysis, StandInHost, StandInSuite

DATASET, MODEL = object(), object()
GROUPS = {"g1": {"feature": "sex", "protected": "F", "reference": "M"}}
# Each message names calls that exist: set_dataset, set_model, the constructor's arguments and the loaders.
NO_DATASET = ("Dataset cannot be empty. Set the dataset using set_dataset, or pass it as TestSuite(dataset=...); "
              "a registered data set is loaded with DataSet().load_registered_data(name).")
NO_MODEL = ("Model cannot be empty. Set the model using set_model, or pass it as TestSuite(model=...); a registered "
            "model is loaded with LocalModelZoo(...).load_registered_model(name).")
NO_COMPARER = ("Please enable model comparison by building the suite with the models to compare: "
               "TestSuite(dataset=..., model=..., models=[...]).")
RUNNER_FIELD = {"explain": "explainer", "diagnose": "diagnoser", "compare": "comparer",
                "interpret": "interpreter", "get": "interpreter"}


def _runner(suite, method):
    return getattr(suite, "_LocalTestSuite__" + RUNNER_FIELD[method.split("_")[0]])


@pytest.fixture
def ready(recorders):
    return StandInSuite(dataset=DATASET, model=MODEL, models=[MODEL])


@pytest.mark.parametrize("method, args, kwargs, expected", [
    ("explain_hstatistic", (), {}, {"features": None, "dataset": "test", "sample_size": 5000, "percentiles": (0, 1),
                                    "grid_resolution": 10, "response_method": "auto", "random_state": 0}),
    ("explain_shap", (), {"baseline_sample_index": 3},
     {"dataset": "test", "sample_index": 0, "baseline_dataset": "train", "baseline_sample_index": 3,
      "baseline_sample_size": 500, "random_state": 0}),
    ("explain_lime", ("train", 3, 0), {}, {"dataset": "train", "sample_index": 3, "centered": 0, "random_state": 0}),
    ("diagnose_residual_interpret", (), {"learning_rate": 0.05, "subsample": 0.5},
     {"dataset": "test", "n_estimators": 100, "max_depth": 2, "xgb_kwargs": {"learning_rate": 0.05, "subsample": 0.5}}),
    ("diagnose_residual_interpret", ("main", 10), {},
     {"dataset": "main", "n_estimators": 10, "max_depth": 2, "xgb_kwargs": {}}),
    ("diagnose_slicing_reliability", (["a", "b"],), {"test_size": 1, "alpha": np.float32(0.25), "bins": {"a": [0, 1]}},
     {"features": ("a", "b"), "train_dataset": "test", "test_dataset": "test", "test_size": 1.0, "method": "uniform",
      "bins": {"a": (0, 1)}, "n_estimators": 1000, "threshold": None, "metric": "width", "alpha": 0.25,
      "max_depth": 5, "random_state": 0}),
    ("diagnose_mitigate_unfair_thresholding", (GROUPS,), {},
     {"group_config": GROUPS, "favorable_label": 1, "dataset": "test", "metric": None, "performance_metric": None,
      "proba_cutoff": None}),
    ("diagnose_resilience", (), {"alphas": (0.1, 0.2), "metric": None},
     {"dataset": "test", "method": "worst-sample", "metric": None, "alphas": (0.1, 0.2), "n_clusters": 10,
      "random_state": 0}),
    ("compare_slicing_accuracy", ("x1",), {"threshold": 2},
     {"features": "x1", "dataset": "test", "metric": None, "method": "uniform", "bins": 10, "n_estimators": 1000,
      "threshold": 2}),
    ("compare_reliability", (), {"alpha": 1}, {"train_dataset": "test", "test_dataset": "test", "test_size": 0.5,
                                              "alpha": 1.0, "max_depth": 5, "random_state": 0}),
    ("get_main_effects", (), {}, {}),
    ("interpret_effects", (), {}, {"features": None, "dataset": "test", "grid_size": 200}),
])
def test_every_parameter_reaches_the_runner_by_keyword(ready, method, args, kwargs, expected):
    result = getattr(ready, method)(*args, **kwargs)
    ((name, received, returned),) = _runner(ready, method).calls
    assert name == method and returned is result
    assert received == expected and list(received) == list(expected)
    for key, value in expected.items():
        assert type(received[key]) is type(value) or isinstance(value, dict), key


def test_converted_and_unconverted_values(ready):
    features, bins = ["age", "income"], {"age": [0, 10]}
    ready.diagnose_slicing_fairness(GROUPS, features=features, bins=bins)
    ready.interpret_effects_moe_average(features)
    ready.diagnose_residual_interpret(learning_rate=0.05)
    (_, fairness, _), = ready._LocalTestSuite__diagnoser.calls[:1]
    assert isinstance(fairness["group_config"], HashableDict) and fairness["group_config"] == GROUPS
    assert fairness["features"] == ("age", "income") and fairness["bins"] is bins
    assert ready._LocalTestSuite__interpreter.calls[0][1]["features"] is features
    assert isinstance(ready._LocalTestSuite__diagnoser.calls[1][1]["xgb_kwargs"], HashableDict)


def test_defaults_are_made_once_and_shared(ready):
    ready.explain_hstatistic()
    ready.explain_hstatistic()
    first, second = (call[1]["percentiles"] for call in ready._LocalTestSuite__explainer.calls)
    assert first is second == (0, 1)


def test_conversions_run_in_the_declared_order_after_readiness(recorders, monkeypatch):
    seen = []
    monkeypatch.setattr(forwarding, "hash_list_dict", lambda value: seen.append(value) or value)
    not_ready = StandInSuite(dataset=DATASET)
    with pytest.raises(EmptyModel):
        not_ready.diagnose_slicing_fairness(GROUPS, features="age")
    assert seen == []
    ready = StandInSuite(dataset=DATASET, model=MODEL, models=[])
    ready.diagnose_slicing_fairness(GROUPS, features="age")
    ready.compare_slicing_accuracy("x1")
    assert seen == ["age", GROUPS, 10]


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("explain_hstatistic", (), {"percentiles": [0, 1]}, "Argument 'percentiles' has incorrect type (expected tuple, got list)"),
    ("explain_hstatistic", (), {"sample_size": True}, "Argument 'sample_size' has incorrect type (expected int, got bool)"),
    ("explain_hstatistic", (), {"sample_size": np.int64(5)}, "Argument 'sample_size' has incorrect type (expected int, got int64)"),
    ("explain_hstatistic", (), {"dataset": None}, "Argument 'dataset' has incorrect type (expected str, got NoneType)"),
    ("explain_hstatistic", (), {"grid_resolution": 2.0, "percentiles": [1]}, "Argument 'percentiles' has incorrect type"),
    ("explain_shap", (), {"baseline_sample_index": "3"}, "Argument 'baseline_sample_index' has incorrect type (expected int, got str)"),
    ("explain_shap", (), {"sample_index": None}, "Argument 'sample_index' has incorrect type (expected int, got NoneType)"),
    ("diagnose_resilience", (), {"alphas": [0.1, 0.2]}, "Argument 'alphas' has incorrect type (expected tuple, got list)"),
    ("diagnose_resilience", (), {"n_clusters": 10.0}, "Argument 'n_clusters' has incorrect type (expected int, got float)"),
    ("diagnose_slicing_reliability", (), {"metric": None}, "Argument 'metric' has incorrect type (expected str, got NoneType)"),
    ("diagnose_slicing_reliability", (), {"test_size": "0.5"}, "Argument 'test_size' has incorrect type (expected float, got str)"),
    # float conversions come before the other checks, whatever the parameter order
    ("diagnose_slicing_reliability", (), {"train_dataset": 1, "alpha": None}, "Argument 'alpha' has incorrect type"),
    ("diagnose_slicing_fairness", (GROUPS,), {"favorable_label": True}, "Argument 'favorable_label' has incorrect type (expected int, got bool)"),
    ("compare_slicing_accuracy", (("a", "b"),), {}, "Argument 'features' has incorrect type (expected str, got tuple)"),
    ("compare_reliability", (), {"alpha": None}, "Argument 'alpha' has incorrect type (expected float, got NoneType)"),
    ("interpret_effects_moe_average", ("a",), {"grid_size": np.int32(5)}, "Argument 'grid_size' has incorrect type"),
])
def test_wrong_types_are_refused_before_readiness(recorders, method, args, kwargs, message):
    empty = StandInSuite()
    with pytest.raises(TypeError) as error:
        getattr(empty, method)(*args, **kwargs)
    assert str(error.value).startswith(message)


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("diagnose_slicing_fairness", (), {}, "diagnose_slicing_fairness() takes at least 2 positional arguments (1 given)"),
    ("interpret_effects_moe_average", (), {"dataset": "test"}, "interpret_effects_moe_average() takes at least 2 positional arguments (1 given)"),
    ("get_main_effects", (1,), {}, "get_main_effects() takes exactly 1 positional argument (2 given)"),
    ("diagnose_residual_interpret", ("test", 1, 2, 3), {}, "diagnose_residual_interpret() takes at most 4 positional arguments (5 given)"),
    ("explain_lime", (), {"sample_idx": 1}, "explain_lime() got an unexpected keyword argument 'sample_idx'"),
    ("explain_lime", ("test",), {"dataset": "train"}, "explain_lime() multiple values for argument 'dataset'"),
])
def test_binding_errors(ready, method, args, kwargs, message):
    with pytest.raises(TypeError) as error:
        getattr(ready, method)(*args, **kwargs)
    assert str(error.value) == message
    assert _runner(ready, method).calls == []


@pytest.mark.parametrize("held, method, args, error, message", [
    ({}, "explain_lime", (), EmptyDataset, NO_DATASET),
    ({"model": MODEL}, "diagnose_slicing_fairness", (GROUPS,), EmptyDataset, NO_DATASET),
    ({"dataset": DATASET}, "interpret_effects_moe_average", ("a",), EmptyModel, NO_MODEL),
    ({"dataset": DATASET, "models": [MODEL]}, "get_main_effects", (), EmptyModel, NO_MODEL),
    ({}, "compare_reliability", (), ComparisonNotEnable, NO_COMPARER),
    ({"dataset": DATASET, "model": MODEL}, "compare_slicing_accuracy", ("x1",), ComparisonNotEnable, NO_COMPARER),
    ({"models": [MODEL]}, "compare_reliability", (), ComparisonNotEnable, NO_COMPARER),
])
def test_readiness(recorders, held, method, args, error, message):
    with pytest.raises(error) as raised:
        getattr(StandInSuite(**held), method)(*args)
    assert raised.value.args == (message,)


def test_comparison_suite_compares_without_a_model(recorders):
    suite = StandInSuite(dataset=DATASET, models=[MODEL, MODEL])
    suite.compare_reliability()
    comparer = suite._LocalTestSuite__comparer
    assert (comparer.dataset, comparer.model) == (DATASET, [MODEL, MODEL])
    assert [call[0] for call in comparer.calls] == ["compare_reliability"]


def test_runner_errors_pass_through_unchanged(recorders):
    suite = StandInSuite(dataset=DATASET, model=MODEL)
    failure = KeyError("no such partition")

    def fail(**_):
        raise failure

    suite._LocalTestSuite__explainer.explain_lime = fail
    with pytest.raises(KeyError) as raised:
        suite.explain_lime()
    assert raised.value is failure


def test_methods_introspect_as_declared():
    method = StandInSuite.explain_hstatistic
    assert str(inspect.signature(method)) == (
        "(self, features: 'Union[Tuple, List]' = None, dataset: 'str' = 'test', sample_size: 'int' = 5000, "
        "percentiles: 'Tuple' = (0, 1), grid_resolution: 'int' = 10, response_method: 'str' = 'auto', "
        "random_state: 'int' = 0)")
    assert (method.__name__, method.__qualname__) == ("explain_hstatistic", "StandInSuite.explain_hstatistic")
    assert method.__doc__ == StandInAnalysis.run.__doc__
    assert StandInSuite.get_main_effects.__doc__ == StandInHost.get_main_effects.__doc__
    assert str(inspect.signature(StandInSuite.diagnose_residual_interpret)) == (
        "(self, dataset: 'str' = 'test', n_estimators: 'int' = 100, max_depth: 'int' = 2, **xgb_kwargs)")
    assert inspect.signature(StandInSuite.compare_slicing_accuracy).parameters["features"].default is inspect._empty
    assert StandInSuite.explain_lime.__annotations__["centered"] == "bool"


def test_declaration_mistakes_fail_when_the_class_is_made():
    def stub(self, dataset: str = "test", *, sample_index: int = 0):
        ...

    with pytest.raises(TypeError, match="needs a Target"):
        forward("explainer", StandInAnalysis.run)
    with pytest.raises(ValueError, match="no parameter 'bin' to convert"):
        forward(DIAGNOSER, StandInAnalysis.run, converts=("bin",))(lambda self, bins=10: None)
    with pytest.raises(TypeError, match="sample_index is neither"):
        forward(EXPLAINER, StandInAnalysis.run)(stub)
    with pytest.raises(AttributeError):
        forward(EXPLAINER, StandInHost.run_local_fi)
    assert forward(EXPLAINER, NoDocs.run)(lambda self: None).__doc__ is None


# ---------------------------------------------------------------- runner side

class _Runner(Runner):
    run_plain = runs(StandInAnalysis)
    run_importance = runs(StandInAnalysis, "run_fi")
    run_spread = runs(StandInAnalysis, spread="xgb_kwargs")
    run_cutoffs = runs(StandInAnalysis, none_means={"proba_cutoff": 20})


@pytest.mark.parametrize("method, settings, expected", [
    ("run_plain", {"dataset": "test", "bins": 10}, ("run", {"dataset": "test", "bins": 10})),
    ("run_importance", {"dataset": "main"}, ("run_fi", {"dataset": "main"})),
    ("run_spread", {"dataset": "test", "max_depth": 2, "xgb_kwargs": HashableDict(learning_rate=0.05)},
     ("run", {"dataset": "test", "max_depth": 2, "learning_rate": 0.05})),
    ("run_spread", {"dataset": "test", "xgb_kwargs": HashableDict()}, ("run", {"dataset": "test"})),
    ("run_cutoffs", {"proba_cutoff": None, "metric": None}, ("run", {"proba_cutoff": 20, "metric": None})),
    ("run_cutoffs", {"proba_cutoff": 30}, ("run", {"proba_cutoff": 30})),
])
def test_runner_methods_run_the_analysis_on_the_runner_inputs(method, settings, expected):
    kind, ran_on_dataset, ran_on_model, received = getattr(_Runner(DATASET, MODEL), method)(**settings)
    assert (kind, received) == expected
    assert ran_on_dataset is DATASET and ran_on_model is MODEL
    assert _Runner.run_importance.__doc__ == StandInAnalysis.run_fi.__doc__


@pytest.mark.parametrize("runner, inputs", [
    (Explainer, (None, None)), (Diagnoser, (DATASET, "not a model")), (Interpreter, (DATASET, MODEL)),
    (Comparer, (DATASET, [])), (Comparer, (None, [MODEL])),
])
def test_runners_are_built_from_anything(runner, inputs):
    built = runner(*inputs)
    assert (built.dataset, built.model) == inputs


class _NeedsProbabilities:
    """An analysis whose model turns out to give no class probabilities."""

    def __init__(self, dataset, model, key=None):
        if key is not None:
            self.key = key
        self.model = model

    def run(self, **settings):
        from kavrin.exceptions import NoProbabilities

        raise NoProbabilities(self.model)


class _Keyed(_NeedsProbabilities):
    def __init__(self, dataset, model):
        super().__init__(dataset, model, key="diagnose_fairness")


class _Probing(Runner):
    keyed = runs(_Keyed)
    unkeyed = runs(_NeedsProbabilities)


@pytest.mark.parametrize("method, named", [("keyed", "diagnose_fairness"), ("unkeyed", "_NeedsProbabilities")])
def test_a_model_without_probabilities_is_told_by_the_analysis_that_needed_them(method, named):
    from kavrin.exceptions import NoProbabilities

    model = type("Model", (), {"name": "sgd"})()
    with pytest.raises(NoProbabilities, match="^Model sgd gives no class probabilities: it has no predict_proba, "
                                              "and " + named + " needs them.") as raised:
        getattr(_Probing(DATASET, model), method)()
    assert raised.value.model is model and raised.value.needed_by == named
