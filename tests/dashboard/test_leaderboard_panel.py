"""The leaderboard panel: which registered versions it ranks, its table, and following the data set."""

from __future__ import annotations

import pandas as pd
import pytest
from sklearn.linear_model import Ridge
from tests.dashboard.dashboard_helpers import alert_texts, small_dataset, trained_zoo
from tests.dashboard.model_panel_helpers import choose, experiment_with, regression
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import ModelLeaderboardPanel, ModelTestPanel, ModelZooPanel
from kavrin.models import zoo as zoo_module
from kavrin.models.wrappers.builtin.xgb import KvXGBRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo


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
    calls = []
    monkeypatch.setattr(module, "leaderboard_of", lambda ds, models: calls.append(ds.name) or pd.DataFrame())
    panel = panel_class(experiment=experiment)
    panel.raise_errors = True
    panel.show_panel()
    choose(panel.dataset_select, "beta")
    assert calls == ["alpha", "beta"]


@pytest.mark.parametrize("panel_class", [ModelLeaderboardPanel, ModelZooPanel])
def test_another_experiment_on_the_dataset_sees_and_deletes_only_its_own_versions(experiment, panel_class):
    register(experiment, "alpha", "ridge", alpha=3.0)
    other = Experiment("B")
    other.data_load("alpha")

    def rows(panel):
        if panel_class is ModelZooPanel:
            return panel.leaderboard_out.desserts
        return panel.leaderboard_out.items

    def shown(panel):
        """Registered name to the parameters the panel's registered leaderboard shows."""
        table = panel.leaderboard_out
        names = [row[0] if panel_class is ModelZooPanel else row["Model"] for row in rows(panel)]
        return {name: table.item_to_edit[name]["desserts"] for name in names}

    def opened(owner):
        panel = panel_class(experiment=owner)
        panel.raise_errors = True
        panel.show_panel()
        return panel

    assert shown(opened(other)) == {}
    register(other, "alpha", "ridge", alpha=7.0)
    theirs = opened(other)
    assert shown(theirs) == {"ridge": [["estimator", "Ridge(alpha=7.0)"]]}
    browser_event(theirs.leaderboard_out, "click_btn", rows(theirs)[0])
    assert shown(theirs) == {}
    assert shown(opened(experiment)) == {"ridge": [["estimator", "Ridge(alpha=3.0)"]]}
    assert experiment.get_mlflow_experiment().tags["models"] == "alpha:ridge"


@pytest.mark.parametrize("panel_class", [ModelLeaderboardPanel, ModelZooPanel, ModelTestPanel])
def test_a_model_stored_unfitted_is_named_and_the_panel_works_on_the_others(experiment, monkeypatch, panel_class):
    zoo = LocalModelZoo(dataset=small_dataset("alpha"))
    zoo.add_model(KvXGBRegressor(n_estimators=2), name="broken")
    with monkeypatch.context() as before_the_check:
        before_the_check.setattr(zoo_module, "can_predict", lambda model: True, raising=False)
        experiment.register_model("broken", modelzoo=zoo)
    register(experiment, "alpha", "lr")
    panel = panel_class(experiment=experiment)
    panel.show_panel()
    assert alert_texts(panel) == [
        "Model broken cannot be loaded: Registered model broken version 1 was never fitted and cannot predict: "
        "delete it (Delete on its row of the experiment's models in RegistryPanel().show_panel()) and register a "
        "trained one."]
    if panel_class is ModelTestPanel:
        choose(panel.target_model_select, "lr")
        assert alert_texts(panel) == [] and panel.switch_dict["performance"]["latest_result"].model == "lr"
    else:
        rows = panel.leaderboard_out.desserts if panel_class is ModelZooPanel else panel.leaderboard_out.items
        assert [row[0] if panel_class is ModelZooPanel else row["Model"] for row in rows] == ["lr"]
