"""Which registered version the testing panels test, when two experiments register one name on one data set."""

from __future__ import annotations

import pytest
from tests.dashboard.dashboard_helpers import choose, classification_dataset, small_dataset
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import (ExplainabilityPanel, FairnessPanel, ModelComparePanel, ModelTestPanel,
                                     WeaknessSlicingPanel)
from kavrin.data.dataset import LocalDataSet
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


@pytest.fixture
def three_class_store(demo_store):
    """"trio" registered with a model on a 0/1 target, then registered again with three
    classes, as a store from before such targets were refused can hold it; "E" loads it."""
    from kavrin.models.wrappers.sklearn import KvSKLearnClassifier
    from sklearn.linear_model import LogisticRegression

    dataset = classification_dataset("trio")
    dataset.set_protected_features(["x2"])
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvSKLearnClassifier(LogisticRegression(), name="logit"))
    zoo.train("logit")
    zoo.register("logit")
    frame = dataset.get_frame(dataset="main")
    frame.loc[frame.index[:5], "y"] = 2
    trio = LocalDataSet(name="trio")
    trio.load_dataframe(frame)
    trio.set_task_type("Classification")
    trio.set_protected_features(["x2"])
    trio.set_random_split(test_ratio=0.3, random_state=0)
    trio.register(override=True)
    experiment = Experiment("E")
    experiment.data_load("trio")
    return experiment


@pytest.mark.parametrize("panel_class", [ModelComparePanel, ExplainabilityPanel, FairnessPanel, ModelTestPanel])
def test_a_panel_on_a_target_the_suite_refuses_opens_and_refuses_each_test(three_class_store, panel_class):
    panel = panel_class(three_class_store)
    panel.show_panel()
    assert panel.model_list == ["logit"]
    suite = panel.explainability_obj.ts if panel_class is ExplainabilityPanel else panel.ts
    with pytest.raises(ValueError, match=r"The classification target 'y' holds 3 values \(0, 1 and 2\)"):
        suite.compare_accuracy_table()
    # Asking whether it has something is answered, not refused.
    assert not hasattr(suite, "compare_accuracy_table") and getattr(suite, "dataset", "none") == "none"
