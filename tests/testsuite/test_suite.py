"""The test suite object: construction, runners, setters, class layout and its tracking experiment."""

from __future__ import annotations

import inspect
import re

import mlflow
import numpy as np
import pandas as pd
import pytest
from mlflow.exceptions import MlflowException
from mlflow.tracking import MlflowClient
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression

from kavrin.data.dataset import LocalDataSet
from kavrin.exceptions import EmptyDataset, EmptyModel
from kavrin.testsuite import suite as suite_module
from kavrin.testsuite.diagnose.base import Diagnoser
from kavrin.testsuite.suite import DIAGNOSER, LocalTestSuite
from kavrin.utils.forwarding import forward, runs
from kavrin.utils.results import ValidationResult
from tests.testsuite.standins import AccuracyStandIn, StandInSuite

DATASET, OTHER_DATASET, MODEL = object(), object(), object()
RUNNERS = ("explainer", "diagnoser", "interpreter", "comparer")


def _runners(suite):
    return {name: getattr(suite, "_LocalTestSuite__" + name) for name in RUNNERS}


# The test methods, which forward to the runners (kept sorted: each test adds its own line).
TEST_METHODS = {
    "compare_accuracy_table",
    "compare_fairness",
    "compare_reliability",
    "compare_residual_cluster",
    "compare_resilience",
    "compare_robustness",
    "compare_slicing_accuracy",
    "compare_slicing_fairness",
    "compare_slicing_overfit",
    "compare_slicing_reliability",
    "compare_slicing_robustness",
    "diagnose_accuracy_table",
    "diagnose_fairness",
    "diagnose_mitigate_unfair_binning",
    "diagnose_mitigate_unfair_thresholding",
    "diagnose_reliability",
    "diagnose_residual_analysis",
    "diagnose_residual_cluster",
    "diagnose_residual_interpret",
    "diagnose_resilience",
    "diagnose_robustness",
    "diagnose_slicing_accuracy",
    "diagnose_slicing_fairness",
    "diagnose_slicing_overfit",
    "diagnose_slicing_reliability",
    "diagnose_slicing_robustness",
    "explain_ale",
    "explain_hstatistic",
    "explain_lime",
    "explain_pdp",
    "explain_pfi",
    "explain_shap",
    "get_interactions",
    "get_main_effects",
    "interpret_coef",
    "interpret_effects",
    "interpret_effects_moe_average",
    "interpret_ei",
    "interpret_fi",
    "interpret_global_tree",
    "interpret_llm_pc",
    "interpret_llm_profile",
    "interpret_llm_summary",
    "interpret_llm_violin",
    "interpret_local_ei",
    "interpret_local_fi",
    "interpret_local_linear_fi",
    "interpret_local_moe_weights",
    "interpret_local_tree",
    "interpret_moe_cluster_analysis",
}


def test_class_layout():
    methods = [name for name, value in vars(LocalTestSuite).items() if callable(value) or isinstance(value, classmethod)]
    assert set(methods) >= TEST_METHODS
    assert {name for name in methods if name.split("_")[0] in ("explain", "diagnose", "compare", "interpret")} \
        <= TEST_METHODS
    assert [name for name in methods if name not in TEST_METHODS] == [
        "__init__", "_setup", "_validate", "get_dataset", "set_dataset", "get_model", "set_model",
        "_LocalTestSuite__check_compare", "_init_mlflow", "list", "_register_test", "register",
        "delete_registed_test", "load_registered_test", "list_registered_tests", "display_test_results",
        "export_report"]
    assert isinstance(vars(LocalTestSuite)["list"], classmethod)
    assert str(inspect.signature(LocalTestSuite.__init__)) == (
        "(self, dataset: 'LocalDataSet' = None, model: 'base.ModelBase' = None, "
        "models: 'List[base.ModelBase]' = None, name: 'str' = 'testsuite')")
    assert LocalTestSuite.get_dataset.__doc__ == "Return the dataset object."
    assert LocalTestSuite.set_model.__doc__.startswith("Set model for test suite.")


@pytest.mark.parametrize("held, built", [
    ({}, set()),
    ({"model": MODEL}, set()),
    ({"dataset": DATASET}, set()),
    ({"dataset": DATASET, "model": MODEL}, {"explainer", "diagnoser", "interpreter"}),
    ({"dataset": DATASET, "models": []}, {"comparer"}),
    ({"dataset": DATASET, "model": MODEL, "models": [MODEL]}, set(RUNNERS)),
])
def test_runners_built_from_what_is_held(recorders, held, built):
    suite = LocalTestSuite(**held)
    runners = _runners(suite)
    assert {name for name, runner in runners.items() if runner is not None} == built
    for name in built - {"comparer"}:
        assert (runners[name].dataset, runners[name].model) == (DATASET, MODEL)
    assert suite.get_dataset() is held.get("dataset") and suite.get_model() is held.get("model")


def test_setters_rebuild_what_their_sources_allow(recorders):
    models = [MODEL]
    suite = LocalTestSuite(dataset=DATASET, models=models)
    first_comparer = _runners(suite)["comparer"]
    assert suite.set_model(MODEL) is None
    assert _runners(suite)["comparer"] is not first_comparer and _runners(suite)["comparer"].model is models
    suite.set_dataset(OTHER_DATASET)
    assert {runner.dataset for runner in _runners(suite).values()} == {OTHER_DATASET}
    before = _runners(suite)
    suite.set_model(None)
    after = _runners(suite)
    assert all(after[name] is before[name] for name in ("explainer", "diagnoser", "interpreter"))
    assert after["comparer"] is not before["comparer"]
    with pytest.raises(EmptyModel):
        suite._validate()
    suite.set_dataset(None)
    with pytest.raises(EmptyDataset):
        suite._validate()
    suite._LocalTestSuite__check_compare()


def test_a_failing_runner_in_a_setter_keeps_the_new_value_and_later_runners(recorders, monkeypatch):
    suite = LocalTestSuite(dataset=DATASET, model=MODEL)
    old = _runners(suite)

    def refuse(dataset, model):
        raise RuntimeError("cannot diagnose")

    monkeypatch.setattr(suite_module, "Diagnoser", refuse)
    with pytest.raises(RuntimeError, match="cannot diagnose"):
        suite.set_dataset(OTHER_DATASET)
    now = _runners(suite)
    assert suite.get_dataset() is OTHER_DATASET
    assert now["explainer"].dataset is OTHER_DATASET
    assert now["diagnoser"] is old["diagnoser"] and now["interpreter"] is old["interpreter"]


@pytest.mark.parametrize("kwargs, message", [
    ({"models": (MODEL,)}, "Argument 'models' has incorrect type (expected list, got tuple)"),
    ({"name": 3}, "Argument 'name' has incorrect type (expected str, got int)"),
    ({"models": "m", "name": 3}, "Argument 'models' has incorrect type (expected list, got str)"),
    ({"name": np.str_("suite")}, "Argument 'name' has incorrect type (expected str, got str_)"),
])
def test_constructor_refuses_wrong_types_before_touching_anything(mlflow_home, kwargs, message):
    with pytest.raises(TypeError) as error:
        LocalTestSuite(**kwargs)
    assert str(error.value) == message
    assert [e.name for e in MlflowClient(tracking_uri="sqlite:///%s/kavrin.db" % mlflow_home).search_experiments()] \
        == ["Default"]


def _untrained_models():
    from sklearn.linear_model import LinearRegression

    from kavrin.models import (KvDecisionTreeClassifier, KvGLMTreeRegressor, KvLGBMRegressor, KvMoERegressor,
                               KvNeuralTreeRegressor, KvReLUDNNClassifier, KvXGBClassifier)
    from kavrin.models.wrappers.builtin.linear import KvLogisticRegression
    from kavrin.models.wrappers.sklearn import KvSKLearnRegressor

    return {
        "scikit-learn": KvSKLearnRegressor(LinearRegression(), name="x"),
        "xgboost": KvXGBClassifier(name="x"),
        "lightgbm": KvLGBMRegressor(name="x"),
        "glm-tree": KvGLMTreeRegressor(name="x"),
        "neural-tree": KvNeuralTreeRegressor(name="x"),
        "relu-network": KvReLUDNNClassifier(name="x"),
        "mixture": KvMoERegressor(name="x"),
        "decision-tree": KvDecisionTreeClassifier(name="x"),
        "linear": KvLogisticRegression(name="x"),
    }


@pytest.mark.parametrize("kind", list(_untrained_models()))
def test_an_untrained_model_is_refused_by_name_where_the_suite_takes_it(mlflow_home, kind):
    model = _untrained_models()[kind]
    refused = r"^Model 'x' is not trained: train it first, for example with a model zoo \(.*zoo.train\('x'\)\)"
    for given in ({"model": model}, {"models": [MODEL, model]}):
        with pytest.raises(NotFittedError, match=refused):
            LocalTestSuite(name="untrained", **given)
    assert [e.name for e in MlflowClient(tracking_uri="sqlite:///%s/kavrin.db" % mlflow_home).search_experiments()] \
        == ["Default"]
    suite = LocalTestSuite(model=MODEL, name="untrained")
    with pytest.raises(NotFittedError, match=refused):
        suite.set_model(model)
    assert suite.get_model() is MODEL


def test_models_that_need_no_training_and_trained_ones_are_taken(mlflow_home):
    from kavrin.models import KvXGBRegressor
    from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
    from kavrin.models.wrappers.scored import KvScoredRegressor

    frame = pd.DataFrame({"a": np.arange(8.0), "p": np.arange(8.0), "y": np.arange(8.0)})
    dataset = LocalDataSet(name="stored")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.5, random_state=0)
    X, y, _ = dataset.get_X_y_data("train")
    models = [KvRegressor(lambda X: X[:, 0], name="function"),
              KvRegressor(lambda X: X[:, 0], fit_function=lambda X, y, w: None, name="function with training"),
              KvClassifier(lambda X: np.full((len(X), 2), 0.5), name="probabilities"),
              KvScoredRegressor(dataset, prediction_name="p", name="stored"),
              KvXGBRegressor(n_estimators=2, name="trained").fit(X, y)]
    suite = LocalTestSuite(dataset=dataset, model=models[0], models=models, name="taken")
    for model in models:
        suite.set_model(model)
    assert suite.get_model() is models[-1]


def test_several_untrained_models_are_named_together(mlflow_home):
    from kavrin.models import KvGLMTreeRegressor

    with pytest.raises(NotFittedError, match=r"^Models 'a', of type KvGLMTreeRegressor are not trained: train them "
                                             r"first.*zoo.train_all\(\)"):
        LocalTestSuite(models=[KvGLMTreeRegressor(name="a"), MODEL, KvGLMTreeRegressor()])


def _given_twice(kind):
    from kavrin.models import KvGLMTreeRegressor
    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier

    if kind == "untrained":
        return KvGLMTreeRegressor(name="twice"), NotFittedError
    X = np.arange(12.0).reshape(6, 2)
    return KvSKLearnClassifier(LogisticRegression().fit(X, [1, 1, 1, 2, 2, 2]), name="twice"), ValueError


@pytest.mark.parametrize("kind", ["untrained", "fitted on classes 1 and 2"])
def test_a_model_given_as_model_and_among_models_is_named_once(mlflow_home, kind):
    # Named twice, the refusal read as if two models were wrong.
    model, error = _given_twice(kind)
    with pytest.raises(error) as alone:
        LocalTestSuite(model=model, name="twice")
    for given in ({"model": model, "models": [model]}, {"model": model, "models": [MODEL, model]},
                  {"models": [model, model]}):
        with pytest.raises(error) as refusal:
            LocalTestSuite(name="twice", **given)
        assert str(refusal.value) == str(alone.value) and str(refusal.value).startswith("Model 'twice' ")


def test_suite_experiment_is_created_once_and_shared(mlflow_home):
    first = LocalTestSuite(name="credit")
    second = LocalTestSuite(name="credit")
    assert first.experiment_id == second.experiment_id and first.experiment_name == "credit"
    assert first.mlflow_tag == "kavrin_testsuite"
    experiment = first.mlflow_client.get_experiment(first.experiment_id)
    assert experiment.tags == {"type": "kavrin_testsuite", "register_purpose": "True"}
    listing = LocalTestSuite.list()
    assert list(listing.columns) == ["Name", "Creation Time"] and listing["Name"].tolist() == ["credit"]


def test_unnamed_suites_get_fresh_experiments(mlflow_home):
    suites = [LocalTestSuite(name=None) for _ in range(2)]
    assert [suite.name for suite in suites] == [None, None]
    assert all(re.fullmatch(r"testsuite-[0-9a-f]{8}", suite.experiment_name) for suite in suites)
    assert suites[0].experiment_id != suites[1].experiment_id


def test_an_experiment_of_the_name_made_elsewhere_is_reopened_and_not_listed(mlflow_home):
    client = MlflowClient(tracking_uri="sqlite:///%s/kavrin.db" % mlflow_home)
    assert LocalTestSuite.list().empty and list(LocalTestSuite.list().columns) == ["Name", "Creation Time"]
    other_id = client.create_experiment("dashboard", tags={"pq_datasets": "{}"})
    suite = LocalTestSuite(name="dashboard")
    assert suite.experiment_id == other_id
    assert client.get_experiment(other_id).tags == {"pq_datasets": "{}"}
    assert LocalTestSuite.list().empty


def test_listing_reads_the_local_store_whatever_the_process_uri(mlflow_home, tmp_path, monkeypatch):
    LocalTestSuite(name="credit")
    monkeypatch.chdir(tmp_path)
    mlflow.set_tracking_uri("sqlite:///" + str(tmp_path / "elsewhere.db"))
    assert LocalTestSuite.list()["Name"].tolist() == ["credit"]


def test_a_deleted_experiment_of_the_name_cannot_be_reopened(mlflow_home):
    suite = LocalTestSuite(name="gone")
    suite.mlflow_client.delete_experiment(suite.experiment_id)
    with pytest.raises(MlflowException):
        LocalTestSuite(name="gone")


class _AccuracySuite(StandInSuite):
    @forward(DIAGNOSER, AccuracyStandIn.run, converts=("groups",))
    def diagnose_standin(self, dataset: str = "test", threshold: float = 0.5, groups=None):
        ...


def test_a_declared_test_runs_on_a_real_data_set_and_model(mlflow_home, monkeypatch):
    monkeypatch.setattr(Diagnoser, "diagnose_standin", runs(AccuracyStandIn), raising=False)
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=200), "x2": rng.normal(size=200)})
    frame["y"] = (frame["x1"] + 0.3 * rng.normal(size=200) > 0).astype(int)
    dataset = LocalDataSet()
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = LogisticRegression().fit(X, y.ravel())
    model.name = "logistic"
    suite = _AccuracySuite(dataset=dataset, model=model)
    result = suite.diagnose_standin(threshold=1, groups=["a", "b"])
    assert isinstance(result, ValidationResult)
    assert result.inputs == {"dataset": "test", "threshold": 1.0, "groups": ("a", "b")}
    assert type(result.inputs["threshold"]) is float and result.value["ACC"] == pytest.approx(
        np.mean(dataset.get_X_y_data(dataset="test")[1].ravel() == 0))
    assert suite.diagnose_standin().value["ACC"] > 0.8
