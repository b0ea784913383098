"""The leaderboard panel: which registered versions it ranks, its table, and following the data set."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.ensemble import VotingRegressor
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import StandardScaler
from tests.dashboard.dashboard_helpers import alert_texts, classification_dataset, small_dataset, trained_zoo
from tests.dashboard.model_panel_helpers import choose, experiment_with, regression
from tests.dashboard.widget_helpers import browser_event
from tests.utils.test_store_places import ROOT

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import (ExplainabilityPanel, ModelComparePanel, ModelLeaderboardPanel, ModelTestPanel,
                                     ModelZooPanel, WeaknessSlicingPanel)
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._model_support import leaderboard_of, rounded
from kavrin.models import zoo as zoo_module
from kavrin.models.wrappers.builtin.xgb import KvXGBRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier, KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.utils.constants import KAVRIN_MODEL_TAG
from kavrin.utils.registry import list_model_versions_


@pytest.fixture
def experiment(demo_store):
    return experiment_with(regression("alpha"), regression("beta", rows=40))


def leaderboard_panel(experiment):
    panel = ModelLeaderboardPanel(experiment=experiment)
    panel.raise_errors = True
    panel.show_panel()
    return panel


def register(experiment, dataset, name, alpha=1.0):
    zoo = LocalModelZoo(dataset=small_dataset(dataset))
    zoo.add_model(KvSKLearnRegressor(Ridge(alpha=alpha), name=name))
    zoo.train(name)
    experiment.register_model(name, modelzoo=zoo)


def test_the_table_ranks_the_latest_version_registered_on_the_dataset(experiment):
    register(experiment, "alpha", "ridge-Tuned", alpha=1.0)
    register(experiment, "alpha", "ridge-Tuned", alpha=50.0)
    register(experiment, "alpha", "lr")
    register(experiment, "beta", "only-beta")
    trained_zoo("gamma", "elsewhere").register("elsewhere")  # tagged with a data set of no experiment
    panel = leaderboard_panel(experiment)
    table = panel.leaderboard_out
    assert [header["value"] for header in table.headers] == ["Model", "train MSE", "test MSE", "train MAE",
                                                             "test MAE", "param", "delete"]
    assert [row["Model"] for row in table.items] == ["lr", "ridge-Tuned"]  # best test MSE first
    assert all(round(row[column], 4) == row[column] for row in table.items for column in list(row)[1:])
    assert table.item_to_edit["ridge-Tuned"]["desserts"] == [["estimator", "Ridge(alpha=50.0)"]]
    assert set(table.item_to_edit) == {"lr", "ridge-Tuned"}


def test_a_dataset_outside_the_experiment_lists_nothing(experiment):
    gamma = small_dataset("gamma")
    gamma.register()
    register(experiment, "gamma", "lr")
    panel = leaderboard_panel(experiment)
    choose(panel.dataset_select, "gamma")
    assert panel.ds.name == "gamma" and panel.leaderboard_out.items == []
    assert panel._get_registered_leaderboard().empty
    assert [header["value"] for header in panel.leaderboard_out.headers] == ["param", "delete"]


def test_a_dataset_change_shows_that_dataset_models(experiment):
    register(experiment, "alpha", "lr")
    register(experiment, "beta", "other")
    panel = leaderboard_panel(experiment)
    choose(panel.dataset_select, "beta")
    assert panel.model_zoo.experiment_name == "beta:E"
    assert [row["Model"] for row in panel.leaderboard_out.items] == ["other"]
    assert list(panel.leaderboard_out.item_to_edit) == ["other"]


@pytest.mark.parametrize("module_name, panel_class", [("leaderboard", ModelLeaderboardPanel),
                                                      ("model_zoo", ModelZooPanel)])
def test_the_registered_leaderboard_is_computed_once_per_showing(experiment, monkeypatch, module_name, panel_class):
    import importlib

    module = importlib.import_module("kavrin.dashboard.panels." + module_name)
    support = importlib.import_module("kavrin.dashboard.panels._model_support")
    calls = []
    def counted(ds, models, **kwargs):
        calls.append(ds.name)
        return pd.DataFrame()

    for where in (module, support):
        monkeypatch.setattr(where, "leaderboard_of", counted)
    panel = panel_class(experiment=experiment)
    panel.raise_errors = True
    panel.show_panel()
    choose(panel.dataset_select, "beta")
    assert calls == ["alpha", "beta"]


def rows(panel):
    if isinstance(panel, ModelZooPanel):
        return panel.leaderboard_out.desserts
    return panel.leaderboard_out.items


def shown(panel):
    """Registered name to the parameters the panel's registered leaderboard shows."""
    table = panel.leaderboard_out
    names = [row[0] if isinstance(panel, ModelZooPanel) else row["Model"] for row in rows(panel)]
    return {name: table.item_to_edit[name]["desserts"] for name in names}


def opened(panel_class, owner):
    panel = panel_class(experiment=owner)
    panel.raise_errors = True
    panel.show_panel()
    return panel


def ridge(alpha):
    return [["estimator", "Ridge(alpha=%s)" % alpha]]


def register_unowned(dataset, name, alpha, linked_by=()):
    """Register ``name`` as versions were registered before they named their experiment: no
    experiment's id on it, and an entry for it in the records of ``linked_by``."""
    zoo = LocalModelZoo(dataset=small_dataset(dataset))
    zoo.add_model(KvSKLearnRegressor(Ridge(alpha=alpha), name=name))
    zoo.train(name)
    zoo.register(name)
    for experiment in linked_by:
        experiment._set_experiment_tag_("models", dataset + ":" + name)


# The experiment's version carries its id, or was stored before versions named their experiment.
@pytest.mark.parametrize("unowned", [False, True])
@pytest.mark.parametrize("panel_class", [ModelLeaderboardPanel, ModelZooPanel])
def test_another_experiment_on_the_dataset_sees_and_deletes_only_its_own_versions(experiment, panel_class, unowned):
    if unowned:
        register_unowned("alpha", "ridge", alpha=3.0, linked_by=[experiment])
    else:
        register(experiment, "alpha", "ridge", alpha=3.0)
    other = Experiment("B")
    other.data_load("alpha")

    assert shown(opened(panel_class, other)) == {}
    register(other, "alpha", "ridge", alpha=7.0)
    theirs = opened(panel_class, other)
    assert shown(theirs) == {"ridge": ridge(7.0)}
    browser_event(theirs.leaderboard_out, "click_btn", rows(theirs)[0])
    assert shown(theirs) == {}
    assert shown(opened(panel_class, experiment)) == {"ridge": ridge(3.0)}
    assert experiment.get_mlflow_experiment().tags["models"] == "alpha:ridge"
    # The version stays the experiment's whatever becomes of its record of models.
    experiment._write_tag("models", "")
    assert shown(opened(panel_class, experiment)) == {"ridge": ridge(3.0)}


def test_a_version_that_several_records_name_belongs_to_none_and_a_delete_refuses_it(experiment):
    other = Experiment("B")
    other.data_load("alpha")
    register_unowned("alpha", "ridge", alpha=3.0, linked_by=[experiment, other])
    register_unowned("alpha", "lone", alpha=5.0)  # named by no record
    register(other, "alpha", "lone", alpha=6.0)

    for owner in (experiment, other):
        with pytest.raises(ValueError, match="version 1 belongs to no dashboard experiment"):
            owner.delete_model(name="ridge", dataset="alpha")
    assert shown(opened(ModelLeaderboardPanel, other)) == {"lone": ridge(6.0)}
    with pytest.raises(ValueError, match="version 1 belongs to no dashboard experiment"):
        experiment.delete_model(name="lone", dataset="alpha")
    other.delete_model(name="lone", dataset="alpha")
    listing = LocalModelZoo(dataset=small_dataset("x")).list_registered_models()
    assert sorted(zip(listing["Name"], listing["Version"])) == [("lone", 1), ("ridge", 1)]


def test_get_models_holds_the_version_the_leaderboard_shows(experiment):
    register(experiment, "beta", "ridge", alpha=3.0)
    register(experiment, "beta", "ridge", alpha=9.0)
    panel = leaderboard_panel(experiment)
    choose(panel.dataset_select, "beta")
    assert shown(panel) == {"ridge": ridge(9.0)}
    assert experiment.get_models().models["ridge"].get_params()["estimator"].alpha == 9.0


# The leaderboard Delete of experiment "B", in a process that dies the moment the function
# named by the first argument is called.
_KILLED_DELETE = textwrap.dedent("""
    import os
    import sys

    from kavrin.dashboard import experiment as experiment_module
    from kavrin.dashboard.panels import ModelLeaderboardPanel
    from kavrin.utils import registry
    from tests.dashboard.widget_helpers import browser_event

    panel = ModelLeaderboardPanel(experiment=experiment_module.Experiment("B"))
    panel.raise_errors = True
    panel.show_panel()
    owner, name = sys.argv[1].split(".")
    setattr({"registry": registry, "Experiment": experiment_module.Experiment}[owner], name,
            lambda *args, **kwargs: os._exit(9))
    browser_event(panel.leaderboard_out, "click_btn", panel.leaderboard_out.items[0])
""")


@pytest.mark.parametrize("shared, kill_at", [
    (False, "registry.remove_model_run_file"),  # the versions are gone, their files and the link not yet
    (True, "Experiment._unlink_model"),  # only the link is left
])
def test_a_delete_killed_half_way_is_tidied_when_the_experiment_opens_again(demo_store, experiment, shared, kill_at):
    other = Experiment("B")
    other.data_load("alpha")
    register(other, "alpha", "ridge", alpha=7.0)
    if shared:
        register(experiment, "alpha", "ridge", alpha=3.0)
    # What a Delete killed before the registered model itself went left.
    other.mlflow_client.create_registered_model("emptied", tags={"artifact_type": KAVRIN_MODEL_TAG})
    environment = dict(os.environ, MLFLOW_HOME=demo_store,
                       PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", _KILLED_DELETE, kill_at], capture_output=True, text=True,
                          env=environment, cwd=ROOT, timeout=600)
    assert done.returncode == 9, done.stderr
    assert other.get_mlflow_experiment().tags["models"] == "alpha:ridge"

    reopened = Experiment("B")
    assert reopened.get_mlflow_experiment().tags["models"] == ""
    assert shown(opened(ModelLeaderboardPanel, reopened)) == {}
    assert shown(opened(ModelLeaderboardPanel, experiment)) == ({"ridge": ridge(3.0)} if shared else {})
    client = reopened.mlflow_client
    listed = list_model_versions_(mlflow_client=client)
    assert sorted(model.name for model in client.search_registered_models()) == sorted(set(listed["Name"]))
    zoo = LocalModelZoo(dataset=small_dataset("x"))
    for name, version in zip(listed["Name"], listed["Version"]):
        zoo.load_registered_model(name, version=int(version))


LABELS12_REFUSED = (
    "Model labels12 cannot be loaded: Registered model labels12 version 1 was fitted on the classes [1, 2], not the "
    "data set's 0 and 1, which every test compares its labels with: delete it (Delete on its row of the "
    "experiment's models in RegistryPanel().show_panel()) and register a trained one on the data set.")


def store_labels12_beside_logit(experiment, monkeypatch, dataset):
    """Register on ``dataset`` a classifier of the classes 1 and 2 as "labels12", as an earlier
    version registered it, and a trained "logit" beside it."""
    zoo = LocalModelZoo(dataset=dataset)
    X, y, _ = dataset.get_X_y_data("train")
    zoo.add_model(KvSKLearnClassifier(LogisticRegression().fit(X, np.ravel(y).astype(int) + 1)), name="labels12")
    zoo.add_model(KvSKLearnClassifier(LogisticRegression()), name="logit")
    zoo.train("logit")
    with monkeypatch.context() as before_the_check:
        before_the_check.setattr(zoo_module, "refuse_other_classes", lambda *args, **kwargs: None)
        experiment.register_model("labels12", modelzoo=zoo)
    experiment.register_model("logit", modelzoo=zoo)


@pytest.mark.parametrize("panel_class", [ModelLeaderboardPanel, ModelZooPanel, ModelTestPanel])
def test_a_classifier_stored_with_other_classes_is_named_and_the_panel_works_on_the_others(demo_store, monkeypatch,
                                                                                           panel_class):
    # Registered before the zoo refused it, it would be tested with its 1s and 2s compared with 0 and 1.
    dataset = classification_dataset("binary")
    experiment = Experiment("C")
    experiment.data_load(dataset)
    store_labels12_beside_logit(experiment, monkeypatch, dataset)
    panel = panel_class(experiment=experiment)
    panel.show_panel()
    assert alert_texts(panel) == [LABELS12_REFUSED]
    if panel_class is ModelTestPanel:
        choose(panel.target_model_select, "logit")
        assert alert_texts(panel) == [] and panel.switch_dict["performance"]["latest_result"].model == "logit"
    else:
        assert [row[0] if panel_class is ModelZooPanel else row["Model"] for row in rows(panel)] == ["logit"]


def _unfitted_booster(dataset):
    return KvXGBRegressor(n_estimators=2)


def _pipeline_with_a_scaler_never_fitted(dataset):
    # Registered before every step was judged: its fitted Ridge hid the scaler never fitted.
    X, y, _ = dataset.get_X_y_data("train")
    return KvSKLearnRegressor(Pipeline([("scaler", StandardScaler()), ("ridge", Ridge().fit(X, np.ravel(y)))]))


class UnmarkedRidge(RegressorMixin, BaseEstimator):
    """A regressor of the user's own, keeping what it learns under a name without the "_" that
    scikit-learn's fitted-state check looks for."""

    def fit(self, X, y):
        self.learnt = Ridge().fit(X, y)
        return self

    def predict(self, X):
        return self.learnt.predict(X)


def _pipeline_scikit_learn_refuses(dataset):
    # Registered before a pipeline was judged by scikit-learn's own check too: it fails its first prediction.
    X, y, _ = dataset.get_X_y_data("train")
    return KvSKLearnRegressor(Pipeline([("scaler", StandardScaler()), ("own", UnmarkedRidge())]).fit(X, np.ravel(y)))


def _voting_of_a_pipeline_never_fitted(dataset):
    # Its fitted copy replaced by a pipeline never fitted: stored as it was, it fails its first prediction.
    X, y, _ = dataset.get_X_y_data("train")
    voting = VotingRegressor([("pipe", make_pipeline(StandardScaler(), Ridge()))]).fit(X, np.ravel(y))
    voting.estimators_ = [make_pipeline(StandardScaler(), Ridge())]
    return KvSKLearnRegressor(voting)


def _two_outputs(dataset):
    # Its predictions hold two values per row, which no test reads.
    X, y, _ = dataset.get_X_y_data("train")
    return KvSKLearnRegressor(MultiOutputRegressor(Ridge()).fit(X, np.column_stack([np.ravel(y), np.ravel(y)])))


DELETE = "(Delete on its row of the experiment's models in RegistryPanel().show_panel())"
STORED_UNFITTED = [
    (_unfitted_booster, "was never fitted and cannot predict: delete it " + DELETE + " and register a trained one."),
    (_pipeline_with_a_scaler_never_fitted, "cannot predict, as its step 'scaler' (StandardScaler) is not fitted: "
                                           "delete it " + DELETE + " and register a trained one."),
    (_voting_of_a_pipeline_never_fitted, "cannot predict, as its step 'estimators[0]__ridge' (Ridge) is not fitted: "
                                         "delete it " + DELETE + " and register a trained one."),
    (_two_outputs, "cannot predict, as its predict gives values of shape (5, 2) for 5 rows, where the tests read one "
                   "value per row: delete it " + DELETE + " and register one that predicts."),
    (_pipeline_scikit_learn_refuses,
     "cannot predict, as scikit-learn's fitted check, which a pipeline's predictions read, takes its last step 'own' "
     "(UnmarkedRidge) for one never fitted, as the step lacks an attribute ending in \"_\": keep what it learns in an "
     "attribute ending in \"_\", as scikit-learn's estimators do, or give it a method __sklearn_is_fitted__() that "
     "tells whether it is fitted; then delete the model " + DELETE + " and register it trained again."),
]
STORED_IDS = ["never-fitted", "pipeline-step-never-fitted", "voting-of-a-pipeline-never-fitted", "two-outputs",
              "pipeline-scikit-learn-refuses"]


def store_broken_beside_lr(experiment, monkeypatch, stored, dataset_name="alpha"):
    """Register ``stored`` as "broken" past today's check, as an earlier version registered it,
    and a trained "lr" beside it, both on ``dataset_name``."""
    dataset = small_dataset(dataset_name)
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(stored(dataset), name="broken")
    with monkeypatch.context() as before_the_check:
        before_the_check.setattr(zoo_module, "refusal_on", lambda model, dataset: None)
        experiment.register_model("broken", modelzoo=zoo)
    register(experiment, dataset_name, "lr")


@pytest.mark.parametrize("stored, cannot", STORED_UNFITTED, ids=STORED_IDS)
@pytest.mark.parametrize("panel_class", [ModelLeaderboardPanel, ModelZooPanel, ModelTestPanel])
def test_a_model_stored_unfitted_is_named_and_the_panel_works_on_the_others(experiment, monkeypatch, panel_class,
                                                                           stored, cannot):
    store_broken_beside_lr(experiment, monkeypatch, stored)
    panel = panel_class(experiment=experiment)
    panel.show_panel()
    assert alert_texts(panel) == ["Model broken cannot be loaded: Registered model broken version 1 " + cannot]
    if panel_class is ModelTestPanel:
        choose(panel.target_model_select, "lr")
        assert alert_texts(panel) == [] and panel.switch_dict["performance"]["latest_result"].model == "lr"
    else:
        assert [row[0] if panel_class is ModelZooPanel else row["Model"] for row in rows(panel)] == ["lr"]


def loaded_names(panel, loaded):
    models = getattr(panel, loaded)
    return [model.name for model in (models if isinstance(models, list) else [models]) if model is not None]


def choose_model(panel, select, name):
    if isinstance(panel, ModelComparePanel):
        panel.model_select.v_models = [name]
        browser_event(panel.model_select, "change_func", [name])
    else:
        choose(getattr(panel, select), name)


# The select a person chooses the model in, and where the panel keeps what it loaded.
@pytest.mark.parametrize("panel_class, select, loaded", [(ModelComparePanel, "model_select", "models"),
                                                         (ExplainabilityPanel, "model_select", "model"),
                                                         (WeaknessSlicingPanel, "target_model_select", "target_model")])
def test_every_panel_that_lists_models_names_a_stored_pipeline_scikit_learn_refuses(experiment, monkeypatch,
                                                                                   panel_class, select, loaded):
    stored, cannot = STORED_UNFITTED[-1]
    store_broken_beside_lr(experiment, monkeypatch, stored)
    panel = panel_class(experiment=experiment)
    panel.show_panel()
    assert panel.model_list == ["broken", "lr"]
    assert alert_texts(panel) == ["Model broken cannot be loaded: Registered model broken version 1 " + cannot]
    panel.raise_errors = True
    choose_model(panel, select, "lr")
    assert alert_texts(panel) == [] and loaded_names(panel, loaded) == ["lr"]


@pytest.mark.parametrize("panel_class, select, loaded", [(ModelTestPanel, "target_model_select", "target_model"),
                                                         (ModelComparePanel, "model_select", "models")])
def test_a_data_set_whose_first_model_is_a_stored_pipeline_scikit_learn_refuses_is_taken_with_it_named(
        experiment, monkeypatch, panel_class, select, loaded):
    stored, cannot = STORED_UNFITTED[-1]
    store_broken_beside_lr(experiment, monkeypatch, stored, dataset_name="beta")
    panel = panel_class(experiment=experiment)
    panel.show_panel()
    choose(panel.dataset_select, "beta")
    # As the panel opens on beta: both its models offered, the one that cannot predict named.
    assert panel.ds.name == "beta" and panel.model_list == ["broken", "lr"] and loaded_names(panel, loaded) == []
    assert alert_texts(panel) == ["Model broken cannot be loaded: Registered model broken version 1 " + cannot]
    panel.raise_errors = True
    choose_model(panel, select, "lr")
    assert alert_texts(panel) == [] and loaded_names(panel, loaded) == ["lr"]


def test_a_classifier_of_other_classes_is_named_on_the_classification_data_set_chosen(demo_store, monkeypatch):
    # Opened on a regression data set, the panel judged the classifiers of the one chosen by the first:
    # the one of classes 1 and 2 was sliced as if it predicted 0 and 1 (the test suite refused it, and with it
    # the whole choice, in the other panels).
    binary = classification_dataset("binary")
    experiment = experiment_with(regression("alpha"), binary)
    store_labels12_beside_logit(experiment, monkeypatch, binary)
    panel = WeaknessSlicingPanel(experiment=experiment)
    panel.show_panel()
    choose(panel.dataset_select, "binary")
    assert panel.ds.name == "binary" and panel.model_list == ["labels12", "logit"]
    assert panel.target_model is None and alert_texts(panel) == [LABELS12_REFUSED]
    assert [model.name for model in panel.compared_model] == ["logit"]
    panel.raise_errors = True
    choose(panel.target_model_select, "logit")
    assert alert_texts(panel) == [] and panel.target_model.name == "logit"


@pytest.mark.parametrize("panel_class", [ModelLeaderboardPanel, ModelZooPanel])
def test_a_stored_model_whose_prediction_fails_is_named_and_the_others_are_ranked(experiment, monkeypatch,
                                                                                 panel_class):
    # Of a model whose fit is the user's own nothing says it is untrained; stored never fitted (as an earlier
    # version stored it), its first prediction fails, and the leaderboard listed no model at all.
    store_broken_beside_lr(experiment, monkeypatch, lambda dataset: KvSKLearnRegressor(UnmarkedRidge()))
    register(experiment, "alpha", "ridge", alpha=50.0)
    panel = panel_class(experiment=experiment)
    panel.show_panel()
    assert alert_texts(panel) == ["Model broken cannot be loaded: Registered model broken version 1 cannot predict, "
                                  "as it raised AttributeError: 'UnmarkedRidge' object has no attribute 'learnt': "
                                  "delete it " + DELETE + " and register one that predicts."]
    # Ranked as they are without it.
    others = leaderboard_of(panel.ds, [model for name, model in panel._registered.items() if name != "broken"])
    expected = component.json_safe_records(rounded(others))
    assert list(others["Model"]) == ["lr", "ridge"]
    assert rows(panel) == ([list(record.values()) for record in expected] if panel_class is ModelZooPanel
                           else expected)
