"""The model zoo panel: its forms, training under numbered names, registering and deleting."""

from __future__ import annotations

import pytest
from tests.dashboard.dashboard_helpers import trained_zoo
from tests.dashboard.model_panel_helpers import (
    alert_texts,
    choose,
    classification_dataset,
    click,
    content,
    experiment_with,
    notices,
    regression,
    set_form,
)
from tests.dashboard.widget_helpers import browser_event

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import ModelLeaderboardPanel, ModelTunePanel, ModelZooPanel
from kavrin.dashboard.panels._model_support import is_hidden
from kavrin.dashboard.panels.config import MODEL_DICT, MODEL_NAME_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT


def zoo_panel(experiment):
    panel = ModelZooPanel(experiment=experiment)
    panel.raise_errors = True
    panel.show_panel()
    return panel


@pytest.fixture
def experiment(demo_store):
    return experiment_with(regression("alpha"), regression("beta", rows=40), classification_dataset("clf"))


@pytest.fixture
def panel(experiment):
    return zoo_panel(experiment)


def trained_names(panel):
    return [row[0] for row in panel.table_out.desserts]


# -- construction ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("panel_class, tab", [(ModelZooPanel, "train"), (ModelLeaderboardPanel, "leaderboard"),
                                              (ModelTunePanel, "tune")])
def test_construction_settings_and_zoo(experiment, panel_class, tab):
    built = panel_class(experiment=experiment)
    assert built.param_dict == {tab: {}} and list(built.switch_dict) == [tab]
    assert built.model_zoo.experiment_name == "alpha:E" and built.ds.name == "alpha"
    given = {}
    assert panel_class(experiment=experiment, param_dict=given).param_dict is given and given == {}
    with pytest.raises(TypeError, match="Argument 'param_dict' has incorrect type .expected dict, got list"):
        panel_class(experiment=experiment, param_dict=[])


def test_the_model_type_follows_the_task_of_the_panel_dataset(panel):
    assert panel.model_type_select.v_model == "XGBoost" and panel.model_type == "xgb"
    assert panel.model_obj == "KvXGBRegressor" and panel.name_wid.v_model == "XGBoost"
    assert [w.v_model for w in panel.initial_params] == ["100", "6", [], []]
    # Three fields to a row; each list of features ("Monotone Increasing") half of a row.
    assert [cell.sm for cell in panel.param_row.children] == ["4", "4", "6", "6"]
    choose(panel.dataset_select, "clf")
    assert panel.model_obj == "KvXGBClassifier" and panel.model_type == "xgb" and panel.name_wid.v_model == "XGBoost"
    assert panel.model_zoo.experiment_name == "clf:E"


def test_changing_the_model_type_rebuilds_the_form_and_resets_the_name(panel):
    panel.name_wid.v_model = "mine"
    old = panel.initial_params[0]
    choose(panel.model_type_select, "GLM")
    assert panel.model_obj == "KvElasticNet" and panel.name_wid.v_model == "GLM" and panel.model is None
    assert [w.label for w in panel.initial_params] == ["Regularisation", "L1 Ratio"]
    assert [cell.children[0] for cell in panel.param_row.children] == panel.initial_params
    assert old.comm is None  # the replaced form is closed


# -- the forms: every offered kind ------------------------------------------------------------------------


@pytest.mark.parametrize("task", ["alpha", "clf"])
@pytest.mark.parametrize("model_type", list(MODEL_NAME_GENERAL))
def test_every_offered_kind_trains_from_its_form_defaults(experiment, task, model_type):
    panel = zoo_panel(experiment)
    choose(panel.dataset_select, task)
    choose(panel.model_type_select, MODEL_NAME_GENERAL[model_type])
    click(panel.train_btn)
    entry = MODEL_NAME_DICT[model_type][task == "clf"]
    model = panel.model_zoo.get_model(MODEL_NAME_GENERAL[model_type])
    assert type(model) is MODEL_DICT[entry] and trained_names(panel) == [MODEL_NAME_GENERAL[model_type]]
    table = MODEL_PARAM_DICT[entry]
    reported = model.get_params()
    for name, setting in table.items():
        if setting["type"] is not list:
            assert reported[name] == setting["default"]
    shown = panel.table_out.item_to_edit[MODEL_NAME_GENERAL[model_type]]["desserts"]
    assert [row[0] for row in shown] == [name for name in reported if name in table]


def test_the_trained_table_ranks_by_the_task_score(panel):
    set_form(panel, n_estimators="3")
    for depth in ("1", "4"):
        set_form(panel, max_depth=depth)
        click(panel.train_btn)
    assert panel.table_out.headers == ["Model", "Start Time", "Duration", "train MSE", "test MSE", "train MAE",
                                       "test MAE"]
    scores = [row[4] for row in panel.table_out.desserts]
    assert scores == sorted(scores) and all(round(value, 4) == value for row in panel.table_out.desserts
                                            for value in row[2:])
    choose(panel.dataset_select, "clf")
    assert panel.table_out.desserts == [] and is_hidden(panel.trained_card)
    set_form(panel, n_estimators="3")
    click(panel.train_btn)
    click(panel.train_btn)
    assert panel.table_out.headers[3:] == ["train AUC", "test AUC", "train ACC", "test ACC"]
    auc = [row[4] for row in panel.table_out.desserts]
    assert auc == sorted(auc, reverse=True)


# -- the panel's own parameter tables -----------------------------------------------------------------------


def test_monotone_lists_offer_the_panel_dataset_features_and_reach_the_model(experiment, demo_store):
    panel = zoo_panel(experiment)
    other = zoo_panel(experiment_with(classification_dataset("other"), name="F"))
    assert panel.model_param_dict["KvXGBRegressor"]["mono_increasing_list"]["info"] == ["x1", "x2"]
    assert other.model_param_dict["KvXGBClassifier"]["mono_increasing_list"]["info"] == ["a", "b", "c"]
    assert MODEL_PARAM_DICT["KvXGBRegressor"]["mono_increasing_list"]["info"] == []
    set_form(panel, n_estimators="2", mono_increasing_list=["x2"], mono_decreasing_list=["x1", "x2"])
    click(panel.train_btn)
    assert panel.model_zoo.get_model("XGBoost").get_params()["monotone_constraints"] == (-1, 1)

    choose(panel.dataset_select, "clf")
    assert panel.initial_params[-1].items == ["a", "b", "c"]
    set_form(panel, n_estimators="2", mono_decreasing_list=["c"])
    click(panel.train_btn)
    assert panel.model_zoo.get_model("XGBoost").get_params()["monotone_constraints"] == (0, 0, -1)


# -- names ---------------------------------------------------------------------------------------------------


def test_a_name_trained_again_is_numbered_past_the_names_taken(panel):
    choose(panel.model_type_select, "GLM")
    for typed in ("GLM", "GLM", "GLM_v3", "GLM"):
        panel.name_wid.v_model = typed
        click(panel.train_btn)
    assert panel.model_zoo.list_model_names() == ["GLM", "GLM_v2", "GLM_v3", "GLM_v4"]
    assert set(trained_names(panel)) == {"GLM", "GLM_v2", "GLM_v3", "GLM_v4"}
    choose(panel.dataset_select, "beta")  # a new zoo: the counter goes on
    panel.name_wid.v_model = "GLM"
    click(panel.train_btn)
    click(panel.train_btn)
    assert panel.model_zoo.list_model_names() == ["GLM", "GLM_v5"]


@pytest.mark.parametrize("typed, message", [
    ("two words", "There can not be space in model name"),
    ("", "a registered name cannot be empty"),
    ("a/b", "cannot contain '/'"),
    ("a:b", 'cannot contain any of < > : " | ? *'),
    ("a,b", "cannot contain ','"),
])
def test_a_name_that_cannot_be_registered_is_refused_before_training(panel, typed, message):
    panel.raise_errors = False
    choose(panel.model_type_select, "DecisionTree")
    panel.name_wid.v_model = typed
    click(panel.train_btn)
    click(panel.train_btn)
    alerts = alert_texts(content(panel))
    assert len(alerts) == 1 and message in alerts[0] and alert_texts(notices(panel)) == []
    assert panel.model_zoo.list_model_names() == [] and panel.table_out.desserts == []
    assert not panel.train_btn.disabled and is_hidden(panel.model_train_progress)
    panel.name_wid.v_model = "fine"
    click(panel.train_btn)
    assert alert_texts(content(panel)) == [] and trained_names(panel) == ["fine"]


@pytest.mark.parametrize("model_type, values, message", [
    ("XGBoost", {"n_estimators": "-5"}, "Number of Trees must be a whole number from 1 to 5000; got -5."),
    ("XGBoost", {"n_estimators": "0"}, "Number of Trees must be a whole number from 1 to 5000; got 0."),
    ("XGBoost", {"max_depth": ""}, "Max Depth must be a whole number from 1 to 20; got an empty field."),
    ("LightGBM", {"n_estimators": "abc"}, "Number of Trees must be a whole number from 1 to 5000; got 'abc'."),
    ("LightGBM", {"learning_rate": "0"}, "Learning Rate must be a number of at least 0.001; got 0."),
    ("GLM", {"l1_ratio": "1.5"}, "L1 Ratio must be a number from 0 to 1; got 1.5."),
    ("DecisionTree", {"min_samples_leaf": "0"}, "Min Samples per Leaf must be a whole number from 1 to 10000; got 0."),
])
def test_a_parameter_the_form_does_not_take_is_refused_before_training(panel, model_type, values, message):
    panel.raise_errors = False
    choose(panel.model_type_select, model_type)
    set_form(panel, **values)
    click(panel.train_btn)
    assert alert_texts(content(panel)) == [message]
    assert panel.model_zoo.list_model_names() == [] and is_hidden(panel.trained_card)
    assert not panel.train_btn.disabled and is_hidden(panel.model_train_progress)


def test_a_failed_training_keeps_nothing_and_its_alert_goes_with_the_next_training(panel, monkeypatch):
    panel.raise_errors = False
    choose(panel.model_type_select, "GLM")
    train = panel.model_zoo.train

    def broken(name):
        raise ValueError("The solver did not converge")

    monkeypatch.setattr(panel.model_zoo, "train", broken)
    click(panel.train_btn)
    assert alert_texts(content(panel)) == ["The solver did not converge"]
    assert panel.model_zoo.list_model_names() == [] and is_hidden(panel.trained_card)
    assert not panel.train_btn.disabled and is_hidden(panel.model_train_progress)
    monkeypatch.setattr(panel.model_zoo, "train", train)
    click(panel.train_btn)
    assert trained_names(panel) == ["GLM"] and alert_texts(content(panel)) == []


def test_an_interrupted_training_keeps_nothing_and_the_interrupt_goes_on(panel, monkeypatch):
    choose(panel.model_type_select, "GLM")

    def interrupted(model, X, y, sample_weight=None):
        raise KeyboardInterrupt  # Kernel > Interrupt while the model fits

    monkeypatch.setattr(MODEL_DICT["KvElasticNet"], "fit", interrupted)
    with pytest.raises(KeyboardInterrupt):
        click(panel.train_btn)
    assert panel.model_zoo.list_model_names() == [] and is_hidden(panel.trained_card)
    assert not panel.train_btn.disabled and is_hidden(panel.model_train_progress)


# -- registering and deleting ---------------------------------------------------------------------------------


def test_registering_a_trained_row_lists_it_on_the_registered_leaderboard(panel, experiment):
    assert is_hidden(panel.register_card)
    choose(panel.model_type_select, "GLM")
    click(panel.train_btn)
    browser_event(panel.table_out, "click_btn", panel.table_out.desserts[0])
    assert panel.snackbar.v_model is True and panel.table_out.disable_click is False
    assert experiment.get_mlflow_experiment().tags["models"] == "alpha:GLM"
    board = panel.leaderboard_out
    assert board.headers == ["Model", "train MSE", "test MSE", "train MAE", "test MAE"]
    assert [row[0] for row in board.desserts] == ["GLM"] and not is_hidden(panel.register_card)
    assert board.item_to_edit["GLM"] == {"desserts": [["alpha", "1.0"], ["l1_ratio", "0.5"]],
                                         "headers": ["Parameter", "Value"]}
    assert all(round(value, 4) == value for value in board.desserts[0][1:])


def test_a_failed_registration_gives_the_register_buttons_back(panel, monkeypatch):
    panel.raise_errors = False
    choose(panel.model_type_select, "GLM")
    click(panel.train_btn)

    def refuse(name, modelzoo=None):
        raise ValueError("the store is read-only")

    monkeypatch.setattr(panel.experiment, "register_model", refuse)
    browser_event(panel.table_out, "click_btn", panel.table_out.desserts[0])
    assert alert_texts(content(panel)) == ["the store is read-only"]
    assert panel.table_out.disable_click is False and panel.snackbar.v_model is False


@pytest.mark.parametrize("panel_class", [ModelZooPanel, ModelLeaderboardPanel])
def test_a_delete_removes_only_the_versions_of_the_dataset_the_table_lists(experiment, panel_class):
    for dataset in ("alpha", "beta"):
        experiment.register_model("lr", modelzoo=trained_zoo(dataset, "lr"))
    panel = panel_class(experiment=experiment)
    panel.raise_errors = True
    panel.show_panel()
    choose(panel.dataset_select, "beta")
    table = panel.leaderboard_out
    row = table.desserts[0] if panel_class is ModelZooPanel else table.items[0]
    browser_event(table, "click_btn", row)
    left = panel.model_zoo.list_registered_models("lr")
    assert [tags["dataset"] for tags in left["Tags"]] == ["alpha"]
    assert experiment.get_mlflow_experiment().tags["models"] == "alpha:lr"
    rows = table.desserts if panel_class is ModelZooPanel else table.items
    assert rows == []
    if panel_class is ModelZooPanel:
        assert is_hidden(panel.register_card)  # no registered model left on this data set
    else:
        assert [header["value"] for header in table.headers] == ["param", "delete"]


@pytest.mark.parametrize("launcher, panel_class", [("model_train", ModelZooPanel), ("model_tune", ModelTunePanel),
                                                   ("model_leaderboard", ModelLeaderboardPanel)])
def test_the_launchers_open_the_model_panels(experiment, monkeypatch, launcher, panel_class):
    built = []
    monkeypatch.setattr(panel_class, "show_panel",
                        lambda self, shown=panel_class.show_panel: built.append(self) or shown(self))
    tree = getattr(experiment, launcher)()
    assert len(built) == 1 and tree is built[0].whole_panel
    assert built[0].dataset_select.disabled  # a single-dataset experiment offers its own data sets only
    assert built[0].dataset_list == ["alpha", "beta", "clf"]


def test_without_split_data_the_panels_say_so(demo_store):
    experiment = Experiment("Empty")
    experiment.data_load("Demo-CalHouse")  # registered without a train/test split
    panel = zoo_panel(experiment)
    panel.raise_errors = False
    assert panel.ds.data is None and panel.model_obj == "KvXGBClassifier"
    assert panel.model_param_dict["KvXGBClassifier"]["mono_increasing_list"]["info"] == []
    click(panel.train_btn)
    assert "No dataset with a train/test split" in alert_texts(content(panel))[0]
    tuner = ModelTunePanel(experiment=experiment)
    tuner.show_panel()
    click(tuner.add_but)
    tuner.raise_errors = False
    click(tuner.tune_btn)
    assert "No dataset with a train/test split" in alert_texts(content(tuner))[0]
