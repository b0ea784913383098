"""Which registered version the testing panels test, when two experiments register one name on one data set."""

from __future__ import annotations

import pytest
from tests.dashboard.dashboard_helpers import choose, small_dataset
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import ExplainabilityPanel, ModelComparePanel, ModelTestPanel, WeaknessSlicingPanel
from kavrin.models import KvXGBRegressor
from kavrin.models.zoo import LocalModelZoo


def register_xgb(experiment, dataset, trees):
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvXGBRegressor(n_estimators=trees, max_depth=2), name="xgb")
    zoo.train("xgb")
    experiment.register_model("xgb", modelzoo=zoo)


@pytest.fixture
def experiment(demo_store):
    """Experiment "A" registered "xgb" of 5 trees on its data set; "B" registered its own, of 17 trees."""
    dataset = small_dataset("alpha", rows=80)
    experiment = Experiment("A")
    experiment.data_load(dataset)
    register_xgb(experiment, dataset, trees=5)
    register_xgb(Experiment("B"), dataset, trees=17)
    return experiment


# The select a person chooses the model under test in, and where the panel keeps what it loaded.
PANELS = [(ModelTestPanel, "target_model_select", "target_model"),
          (WeaknessSlicingPanel, "target_model_select", "target_model"),
          (ExplainabilityPanel, "model_select", "model"),
          (ModelComparePanel, "model_select", "models")]


@pytest.mark.parametrize("panel_class, select, loaded", PANELS)
def test_a_panel_tests_its_experiment_s_version_and_names_another_experiment_s_apart(experiment, panel_class,
                                                                                      select, loaded):
    panel = panel_class(experiment)
    panel.raise_errors = True
    panel.show_panel()
    assert panel.model_list == ["xgb", "xgb (B)"]

    def tested():
        models = getattr(panel, loaded)
        return [(model.name, model.get_params()["n_estimators"])
                for model in (models if isinstance(models, list) else [models])]

    assert tested() == [("xgb", 5)]
    if panel_class is ModelComparePanel:
        panel.model_select.v_models = ["xgb (B)", "xgb"]
        browser_event(panel.model_select, "change_func", ["xgb (B)", "xgb"])
        assert tested() == [("xgb (B)", 17), ("xgb", 5)]
    else:
        choose(getattr(panel, select), "xgb (B)")
        assert tested() == [("xgb (B)", 17)]
    panel.register_test_general()
    assert "xgb (B)" in experiment.list_testsuite()["Tags"].iloc[0]["model"]
