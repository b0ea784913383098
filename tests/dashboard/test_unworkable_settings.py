"""A setting that a panel takes but that its computation cannot work with (values that overflow, a
training that diverges, a comparison with an empty side) is refused by name, as a user types it, and
nothing is listed, registered or left to register as if it were a result."""

from __future__ import annotations

import numpy as np
import pytest
from tests.dashboard.dashboard_helpers import _panel_dataset, choose, housing_frame
from tests.dashboard.model_panel_helpers import click, set_form
from tests.dashboard.test_setting_limits import alert_texts, opened
from tests.dashboard.widget_helpers import browser_event
from tests.diverged_networks import stub_network_output

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import DataProcessingPanel, ModelTestPanel, ModelTunePanel, ModelZooPanel
from kavrin.data.dataset import LocalDataSet
from kavrin.models import KvXGBRegressor
from kavrin.models.zoo import LocalModelZoo

TABS = ["performance", "reliability", "robustness", "resilience"]


def scaling_card(low, high):
    """The processing panel's scaling card: Minmax from ``low`` to ``high`` on x1, then a run."""
    def typed():
        panel = opened(DataProcessingPanel, Experiment("E"))
        panel.dp.vue_select_features([row for row in panel.dp.used_rows if row["name"] in ("x1", "x2")])
        card = panel.dp.scaling_widget
        card.scaling_method = "Minmax"
        card.selected_features = ["x1"]
        card.set_state({"scale_min": low, "scale_max": high})
        browser_event(card, "set", None)
        panel.dp.other_setting_widget.parent_split_func({"register": {"name": "scaled"}})
        assert panel.dp.status == "fail" and LocalDataSet().list_registered_data("scaled_E").empty
        return [panel.dp.msg]

    return typed


def zoo_training(model_type, diverged=None, **values):
    """A training of ``model_type`` with ``values`` typed; a network's output ``diverged`` (see
    ``stub_network_output``) when given."""
    def typed():
        panel = opened(ModelZooPanel, Experiment("E"))
        choose(panel.model_type_select, model_type)
        set_form(panel, **values)
        with pytest.MonkeyPatch.context() as patch:
            if diverged is not None:
                stub_network_output(patch, diverged)
            click(panel.train_btn)
        assert panel.model_zoo.list_model_names() == [] and panel.table_out.desserts == []
        return alert_texts(panel)

    return typed


def tuning(model_type, tuned=None, fixed=(), diverged=None):
    """A tuning run of ``model_type`` with the row ``tuned`` (name, scale, min, max, points) and
    the fixed rows ``fixed`` ((name, value) pairs); a network's output ``diverged`` when given."""
    def typed():
        panel = opened(ModelTunePanel, Experiment("E"))
        choose(panel.model_type_select, model_type)
        if tuned is not None:
            click(panel.add_but)
            row = panel.area.children[-1]
            choose(row.children[0].children[0], tuned[0])
            for cell, text in zip(row.children[1:5], tuned[1:]):
                cell.children[0].v_model = text
        for name, value in fixed:
            click(panel.second_add_but)
            row = panel.area2.children[-1]
            choose(row.children[0].children[0], name)
            row.children[1].children[0].v_model = value
        with pytest.MonkeyPatch.context() as patch:
            if diverged is not None:
                stub_network_output(patch, diverged)
            click(panel.tune_btn)
        assert panel.result_table.items == [] and panel.switch_dict["tune"]["latest_result"] is None
        return alert_texts(panel)

    return typed


def tiny_experiment():
    """An experiment on a regression data set of 60 rows (18 in "test") with the model "xgb"."""
    tiny = _panel_dataset("tiny", housing_frame(60), "price", ["Gender"])
    tiny.register()
    zoo = LocalModelZoo(dataset=tiny)
    zoo.add_model(KvXGBRegressor(n_estimators=5, max_depth=2), name="xgb")
    zoo.train("xgb")
    zoo.register("xgb")
    experiment = Experiment("T")
    experiment.data_load("tiny")
    return experiment


def worst_ratio(tab, value=None, experiment=lambda: Experiment("E")):
    """The model test panel's tab ``tab`` with its "Worst Ratio" typed (its default when None)."""
    def typed():
        panel = opened(ModelTestPanel, experiment())
        panel.selected_item.fire_event("change", TABS.index(tab))
        if value is not None:
            row = panel.whole_panel.children[0].children[panel.param_loc]
            browser_event(dict(zip(panel.param_dict[tab], row.children))["threshold"], "change_func", value)
            # The tab stays shown, with nothing to register.
            with pytest.raises(ValueError, match="no result to register"):
                panel.register_test()
        assert panel.switch_dict[tab]["latest_result"] is None
        return alert_texts(panel)

    return typed


def housing():
    experiment = Experiment("H")
    experiment.data_load("housing")
    return experiment


EMPTY = "so there is nothing to compare the %s ones with: choose a Worst Ratio %s."
CASES = [
    ("scaling card overflows", scaling_card("-1e308", "1e308"),
     "Scaling ('minmax' onto [-1e+308, 1e+308]) of feature 'x1' gives 400 values that are not finite"),
    ("ReLU network diverges", zoo_training("ReLUDNN", np.nan, learning_rate="1e20", epochs="1"),
     "Lower its Learning Rate (1e+20) and train it again."),
    # Infinite log-odds give every row the probability 0 or 1, which are finite.
    ("neural tree diverges to infinity", zoo_training("NeuralTree", np.inf, nn_learning_rate="1e20", epochs="1",
                                                      n_estimators="2"),
     "Lower its Network Learning Rate (1e+20) or Learning Rate (0.1) and train it again."),
    ("neural tree diverges to NaN", zoo_training("NeuralTree", np.nan, nn_learning_rate="1e20", epochs="1",
                                                 n_estimators="2"),
     "Lower its Network Learning Rate (1e+20) or Learning Rate (0.1) and train it again."),
    ("tuning range overflows", tuning("GLM", tuned=("C", "Linear", "0.001", "1e308", "5")),
     "Max of C (1e+308) is too large for the Linear scale, which rounds its candidates to the decimals of their "
     "step: 4 of its 5 candidates overflow to no finite number. Choose a Max of at most 1e+154, or the Logarithmic "
     "scale."),
    ("every tuning candidate diverges", tuning("ReLUDNN", fixed=(("epochs", "1"), ("learning_rate", "1e20")),
                                               diverged=np.inf),
     "All the 1 fits failed; the first one failed with: Model KvReLUDNNClassifier predicts values that are not "
     "finite (NaN or infinite) for 224 of its 224 training rows"),
    ("reliability worst ratio 0", worst_ratio("reliability", "0", housing),
     "Worst Ratio 0 leaves the Unreliable samples empty (0 of the 45 samples tested), "
     + EMPTY % ("Remaining", "of at least 0.023")),
    ("reliability worst ratio 1", worst_ratio("reliability", "1", housing),
     "Worst Ratio 1 leaves the Remaining samples empty (0 of the 45 samples tested), "
     + EMPTY % ("Unreliable", "below 1")),
    ("robustness worst ratio 1", worst_ratio("robustness", "1"),
     "Worst Ratio 1 leaves the Remaining samples empty (0 of the 120 samples tested), "
     + EMPTY % ("Worst", "below 1")),
    ("9 rows at the default 0.1", worst_ratio("reliability", experiment=tiny_experiment),
     "Worst Ratio 0.1 leaves the Unreliable samples empty (0 of the 9 samples tested), "
     + EMPTY % ("Remaining", "of at least 0.112")),
]


@pytest.mark.parametrize("change, message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_setting_its_computation_cannot_work_with_is_refused_by_name(model_store, change, message):
    (shown,) = change()
    assert message in shown
