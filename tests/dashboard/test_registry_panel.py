"""The registry panel, built on a store holding data sets, experiments, models and results."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import warnings

import ipyvuetify as v
import pandas as pd
import pytest
from mlflow import MlflowClient
from sklearn.linear_model import Ridge
from tests.dashboard.dashboard_helpers import (alert_texts, owned_as_the_previous_version_wrote_it, remove_registered_files,
                                              result, small_dataset, trained_zoo)
from tests.dashboard.widget_helpers import browser_event
from tests.utils.test_store_places import ROOT

from kavrin.dashboard import experiment as experiment_module
from kavrin.dashboard.custom_widgets.registry import ACTIONS
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.registry import RegistryPanel
from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.builtin.linear import KvElasticNet
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from kavrin.utils.constants import KAVRIN_DATASET_TAG

PREPROCESSING = {
    "global_settings": {"active": ["x1", "x2"], "target_feature": "y"},
    "features": [
        {"name": "x1", "type": "numerical", "missing": 0, "unique": 30, "imputation": "-", "binning": "-",
         "encoding": "-", "scaling": "Minmax: [0, 1]"},
        {"name": "x2", "type": "numerical", "missing": 2, "unique": 28, "imputation": "Mean", "binning": "-",
         "encoding": "-", "scaling": "-"},
        {"name": "y", "type": "numerical", "missing": 0, "unique": 30, "imputation": "-", "binning": "-",
         "encoding": "-", "scaling": "-"},
    ],
}


@pytest.fixture
def client(demo_store):
    return MlflowClient(tracking_uri="sqlite:///" + demo_store + "/kavrin.db")


@pytest.fixture
def store(demo_store, client):
    """Experiment "E" with raw data "alpha", its processed data, two models on it and three
    results (one without run tags, one whose inputs are no literal); experiment "F" on
    "beta" with a model named like one of E's; a foreign experiment."""
    experiment = Experiment("E")
    raw = small_dataset("alpha", split=False)
    raw.set_raw_extra_data(name="extra", data=raw.raw_data.iloc[:5])
    experiment.data_load(raw)
    processed = small_dataset("alpha_pq_E")
    processed.register(tags={"preprocessing": PREPROCESSING})
    experiment.link_dataset("alpha_pq_E", pq=True)
    zoo = trained_zoo("alpha_pq_E", "lr", dataset=processed)
    zoo.add_model(KvElasticNet(name="glm", alpha=0.3))
    zoo.train("glm")
    for name in ("lr", "glm"):
        experiment.register_model(name, modelzoo=zoo)
    experiment.register_testsuite("accuracy", result(data="alpha_pq_E", inputs={"test_dataset": "test", "x": 1}))
    experiment.fs.register(name="untagged", test_result=result())
    experiment.register_testsuite("odd", result(inputs={"dataset": "train", "value": float("nan")}))

    other = Experiment("F")
    other.data_load(small_dataset("beta"))
    beta_pq = small_dataset("beta_pq_F")
    beta_pq.register()
    other_zoo = LocalModelZoo(dataset=beta_pq)
    other_zoo.add_model(KvElasticNet(name="glm", alpha=0.9))
    other_zoo.train("glm")
    other.register_model("glm", modelzoo=other_zoo)
    client.create_experiment("plain mlflow")
    return experiment


# What deleting or uploading "alpha" prints: E is reset, and its processed data set, linked by
# nothing from then on, is listed with the registered data sets.
RESET_E = ("Experiment E is reset because it is related to data alpha\n"
           "Their processed datasets stay registered and are listed among the registered datasets, where they "
           "can be deleted: alpha_pq_E\n")


@pytest.fixture
def panel(store):
    built = RegistryPanel()
    built.raise_errors = True
    built.show_panel()
    return built


def record(panel, name):
    return next(item for item in panel.exps if item["name"] == name)


def rows(widget, key):
    return [item[key] for item in widget.items]


def click(widget, action, row):
    browser_event(widget, "click_action", {"action": action, "row": row})


# -- construction and the experiment list -------------------------------------------------------------


def test_the_hub_lists_the_dashboard_experiments_only(panel):
    # The foreign experiment made with plain MLflow has none of the link tags: it is left out.
    assert sorted(item["name"] for item in panel.exps) == ["E", "F"]
    e = record(panel, "E")
    assert e["dataset"] == "alpha" and e["tags"] == "{}"
    assert (e["disable_detail"], e["disable_processing"], e["disable_model"], e["disable_testsuite"]) == \
           (False, False, False, False)
    assert panel.exp is None and panel.exp_dict is None and panel.fs_list == [] and panel.models == []


def test_a_new_experiment_has_all_its_actions_disabled(store):
    Experiment("G")
    panel = RegistryPanel()
    g = record(panel, "G")
    assert g["dataset"] == "" and all(g[flag] for flag in ("disable_detail", "disable_processing",
                                                           "disable_model", "disable_testsuite"))


def test_the_frame_has_the_two_tabs(panel):
    assert panel.show_panel() is panel.whole_panel
    navigation = panel.whole_panel.children[0]
    assert navigation.children[0].children == ["Registry Hub"]
    titles = [item.children[-1].children[0].children[0] for item in panel.selected_item.children]
    assert titles == ["DataSet", "Experiment"]
    content = panel.whole_panel.children[1].children[0]
    assert content.children == panel.switch_dict["datasets"]["output_area"]
    panel.selected_item.fire_event("change", 1)
    # Each tab's pages in a card, the experiments' like the data sets'.
    (card,) = content.children
    assert isinstance(card, v.Card) and card.children == [panel.exp_registry_widget]
    assert card.style_ == panel.switch_dict["datasets"]["output_area"][0].style_
    panel.selected_item.fire_event("change", 1)
    assert panel.switch_dict["experiments"]["output_area"] == [card]


def test_a_second_panel_registers_nothing_again(store):
    before = list(LocalDataSet().list_registered_data()["Name"])
    RegistryPanel()
    RegistryPanel()
    assert sorted(LocalDataSet().list_registered_data()["Name"]) == sorted(before)


def test_deleting_an_experiment_clears_it_and_removes_it(panel, client):
    experiment_id = record(panel, "E")["id"]
    click(panel.exp_registry_widget, "delete", panel.exps.index(record(panel, "E")))
    assert [item["name"] for item in panel.exps] == ["F"]
    assert client.get_experiment(experiment_id).lifecycle_stage == "deleted"
    assert rows(panel.exp_registry_widget, "name") == ["F"]


def test_an_experiment_another_hub_deletes_meanwhile_stays_deleted(panel, client, monkeypatch, capsys):
    e = record(panel, "E")
    tags = client.get_experiment(e["id"]).tags
    listed = RegistryPanel._get_experiments_

    def deleted_after_the_listing(self):
        listed(self)
        if client.get_experiment(e["id"]).lifecycle_stage == "active":
            client.delete_experiment(e["id"])

    monkeypatch.setattr(RegistryPanel, "_get_experiments_", deleted_after_the_listing)
    # Deleting its raw data set resets only the experiments still there.
    click(panel.ds_registry_widget, "delete", rows(panel.ds_registry_widget, "Name").index("alpha"))
    assert capsys.readouterr().out == ""
    assert client.get_experiment(e["id"]).lifecycle_stage == "deleted" and client.get_experiment(e["id"]).tags == tags
    # Deleting it on this hub, which still lists it, leaves it as it is.
    panel._delete_experiment_(e)
    assert client.get_experiment(e["id"]).lifecycle_stage == "deleted" and client.get_experiment(e["id"]).tags == tags
    # A user's opening restores it, cleared.
    assert Experiment("E").get_mlflow_experiment().tags["pq_datasets"] == ""


def test_an_experiment_whose_dataset_was_deleted_elsewhere_can_be_deleted(store, client):
    LocalDataSet().delete_registered_data("beta")
    panel = RegistryPanel()
    panel.raise_errors = True
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the deletion does not try to load the data set
        panel._delete_experiment_(record(panel, "F"))
    assert [item["name"] for item in panel.exps] == ["E"]


def test_an_experiment_whose_dataset_files_are_gone_can_be_deleted(panel, client):
    remove_registered_files("alpha")
    with pytest.raises(FileNotFoundError, match="alpha"):
        Experiment("E")
    experiment_id = record(panel, "E")["id"]
    click(panel.exp_registry_widget, "delete", panel.exps.index(record(panel, "E")))
    assert [item["name"] for item in panel.exps] == ["F"]
    assert client.get_experiment(experiment_id).lifecycle_stage == "deleted"


def test_a_dataset_whose_files_are_gone_can_be_deleted(panel, capsys):
    remove_registered_files("alpha")
    widget = panel.ds_registry_widget
    click(widget, "delete", rows(widget, "Name").index("alpha"))
    assert "alpha" not in rows(widget, "Name")
    assert capsys.readouterr().out == RESET_E
    assert Experiment("E").get_mlflow_experiment().tags["raw_dataset"] == ""


def test_models_and_results_of_an_experiment_whose_dataset_files_are_gone_can_be_deleted(panel):
    remove_registered_files("alpha")
    widget = panel.exp_registry_widget
    click(widget, "view_model", panel.exps.index(record(panel, "E")))
    click(widget, "delete", rows(widget, "Name").index("glm"))
    assert rows(widget, "Name") == ["lr"]
    browser_event(widget, "go_back", "All")
    click(widget, "view_testsuite", panel.exps.index(record(panel, "E")))
    click(widget, "delete", rows(widget, "Name").index("accuracy"))
    assert sorted(rows(widget, "Name")) == ["odd", "untagged"]


# -- data sets -----------------------------------------------------------------------------------------


def test_the_dataset_list_leaves_out_split_datasets_and_protects_the_demonstrations(panel):
    names = rows(panel.ds_registry_widget, "Name")
    # Split data sets ("alpha_pq_E", "beta", "beta_pq_F") are the processed ones: not listed here.
    assert names[0] == "alpha" and set(names) == {"alpha", "Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit",
                                                  "Demo-TwCredit"}
    items = {item["Name"]: item for item in panel.all_dataset_list}
    assert items["Demo-CalHouse"]["disable_delete"] is True and "disable_delete" not in items["alpha"]
    assert all(item["disable_detail"] is False for item in items.values())
    panel._get_all_datasets(splitted=True)
    assert {item["Name"] for item in panel.all_dataset_list} == {"beta", "alpha_pq_E", "beta_pq_F"}


def test_only_extra_datasets_can_be_deleted_from_the_splits(panel):
    assert panel._get_data_splits(ds_name="alpha") == [
        {"Name": "main", "sample_size": 30, "disable_delete": True},
        {"Name": "extra", "sample_size": 5, "disable_delete": False}]
    assert [(s["Name"], s["disable_delete"]) for s in panel._get_data_splits(ds_name="beta")] == [
        ("main", True), ("train", True), ("test", True)]
    assert panel._get_data_splits(ds_name="nowhere") == []
    with pytest.raises(TypeError, match="Argument 'ds_name'"):
        panel._get_data_splits(ds_name=None)


def test_a_dataset_page_its_preview_and_back(panel):
    widget = panel.ds_registry_widget
    click(widget, "view_detail", 0)
    assert widget.title == "Data Details" and rows(widget, "Name") == ["main", "extra"]
    assert widget.breadcrumbs == [{"text": "All", "disabled": False, "href": "all"},
                                  {"text": "alpha", "disabled": True, "href": "alpha"}]
    click(widget, "view_processing", 0)
    assert widget.title == "Preview" and [h["text"] for h in widget.headers] == ["x1", "x2", "y"]
    first = widget.headers[0]["value"]
    assert len(widget.items) == 10 and widget.items[0][first] == pytest.approx(small_dataset().raw_data["x1"][0])
    browser_event(widget, "go_back", "alpha")
    assert widget.title == "Data Details"
    browser_event(widget, "go_back", "All")
    assert rows(widget, "Name")[0] == "alpha" and widget.title == "Registered Datasets"


def test_a_preview_shows_columns_named_like_actions_as_values(panel):
    # A data set whose columns are named like row actions, with an extra data set named in
    # its "Name" column: the preview draws every value as text and no action reaches a handler.
    frame = pd.DataFrame({"Name": ["extra"] * 12, "delete": ["yes", "no"] * 6, "view_detail": range(12),
                          "__row": list("abcdefghijkl"), "disable_delete": [True] * 12, "y": [0.5] * 12})
    dataset = LocalDataSet(name="actions")
    dataset.load_dataframe(frame)
    dataset.set_raw_extra_data(name="extra", data=frame.iloc[:3])
    dataset.register()
    widget = panel.ds_registry_widget
    panel._dataset_page_()
    click(widget, "view_detail", rows(widget, "Name").index("actions"))
    click(widget, "view_processing", 0)

    assert widget.title == "Preview"
    assert [header["text"] for header in widget.headers] == list(frame.columns)
    assert not {header["value"] for header in widget.headers} & (set(ACTIONS) | {"__row"})
    assert widget.captions == {}
    shown = [[row[header["value"]] for header in widget.headers] for row in widget.rows]
    assert shown == frame.iloc[:10].values.tolist()
    for action in ACTIONS:
        click(widget, action, 0)
    assert widget.title == "Preview"
    reloaded = LocalDataSet()
    reloaded.load_registered_data("actions")
    assert reloaded.get_data_list() == ["main", "extra"]
    browser_event(widget, "go_back", "actions")
    click(widget, "delete", 1)  # the partition page binds its delete again
    assert rows(widget, "Name") == ["main"]


def test_an_alert_of_the_hub_goes_with_the_next_page_or_delete_that_succeeds(panel, monkeypatch):
    panel.raise_errors = False
    widget = panel.ds_registry_widget
    content = panel.whole_panel.children[1].children[0]

    def alerts():
        return [child.children[0] for child in content.children if type(child).__name__ == "Alert"]

    def broken(ds_name):
        raise ValueError("The store is away")

    splits = panel._get_data_splits
    monkeypatch.setattr(panel, "_get_data_splits", broken)
    click(widget, "view_detail", 0)
    assert alerts() == ["The store is away"] and widget.title == "Registered Datasets"
    monkeypatch.setattr(panel, "_get_data_splits", splits)
    click(widget, "view_detail", 0)
    assert alerts() == [] and widget.title == "Data Details"
    panel.guard(broken)("alpha")
    assert alerts() == ["The store is away"]
    click(widget, "delete", 1)
    assert alerts() == [] and rows(widget, "Name") == ["main"]


def test_deleting_an_extra_dataset_registers_its_parent_without_it(panel):
    widget = panel.ds_registry_widget
    click(widget, "view_detail", 0)
    click(widget, "delete", 0)  # "main" is protected: nothing happens
    assert rows(widget, "Name") == ["main", "extra"]
    click(widget, "delete", 1)
    assert rows(widget, "Name") == ["main"]
    reloaded = LocalDataSet()
    reloaded.load_registered_data("alpha")
    assert reloaded.get_data_list() == ["main"]


def test_deleting_a_dataset_resets_only_the_experiments_built_on_it(panel, capsys, monkeypatch):
    opened = []
    original = Experiment._open_without_data.__func__

    def counting(cls, name):
        opened.append(name)
        return original(cls, name)

    monkeypatch.setattr(Experiment, "_open_without_data", classmethod(counting))
    panel._dataset_page_()
    click(panel.ds_registry_widget, "delete", rows(panel.ds_registry_widget, "Name").index("alpha"))

    assert opened == ["E"]
    assert capsys.readouterr().out == RESET_E
    assert "alpha" not in list(LocalDataSet().list_registered_data()["Name"])
    assert Experiment("E").get_mlflow_experiment().tags["raw_dataset"] == ""
    assert Experiment("F").get_mlflow_experiment().tags["raw_dataset"] == "beta"


def test_processed_datasets_no_experiment_links_are_listed_where_they_can_be_deleted(panel, capsys):
    widget = panel.ds_registry_widget
    # Deleting E's raw data set resets E: its processed data set, with E's models on it, stays.
    click(widget, "delete", rows(widget, "Name").index("alpha"))
    assert capsys.readouterr().out == RESET_E
    assert "alpha_pq_E" in rows(widget, "Name") and "beta_pq_F" not in rows(widget, "Name")
    assert "disable_delete" not in widget.items[rows(widget, "Name").index("alpha_pq_E")]
    assert LocalDataSet().list_registered_data("alpha_pq_E").shape[0] == 1
    # E's models are registered on it: it is kept, with them, until they are deleted.
    panel.raise_errors = False
    click(widget, "delete", rows(widget, "Name").index("alpha_pq_E"))
    assert alert_texts(panel) == ["The dataset 'alpha_pq_E' is kept, as models are registered on it: version 1 of glm "
                                  "(experiment 'E'), version 1 of lr (experiment 'E'). Delete those versions first "
                                  "(LocalModelZoo(LocalDataSet()).delete_registered_model(<model>, 'alpha_pq_E')), "
                                  "then the dataset."]
    assert "alpha_pq_E" in rows(widget, "Name") and LocalDataSet().list_registered_data("alpha_pq_E").shape[0] == 1
    zoo = LocalModelZoo(LocalDataSet())
    for model in ("lr", "glm"):
        zoo.delete_registered_model(model, "alpha_pq_E")
    click(widget, "delete", rows(widget, "Name").index("alpha_pq_E"))
    assert "alpha_pq_E" not in list(LocalDataSet().list_registered_data()["Name"]) + rows(widget, "Name")
    # An experiment deleted on the hub leaves its split data sets to this list too.
    click(panel.exp_registry_widget, "delete", panel.exps.index(record(panel, "F")))
    panel._dataset_page_()
    assert {"beta", "beta_pq_F"} <= set(rows(widget, "Name"))


# -- upload --------------------------------------------------------------------------------------------


class BrowserFile:
    def __init__(self, data):
        self.data = data

    def read(self):
        return self.data


def choose_file(panel, monkeypatch, name, text):
    content = text.encode("utf-8") if isinstance(text, str) else text
    monkeypatch.setattr(panel.file_input_wid, "get_files",
                        lambda timeout=None: [{"name": name, "file_obj": BrowserFile(content)}])
    panel._observe_upload(panel.file_input_wid, "change", [{"name": name, "size": len(content)}])


CSV = "a,b,target\n1,x,0\n2,y,1\n3,x,0\n"


def test_the_upload_form_follows_the_data_type_and_the_file(panel, monkeypatch):
    assert panel.register_btn.disabled and panel.register_name_wid.v_model == "Dataset"
    assert panel.row_widgets.children == [panel.file_input_wid, panel.data_type_select, panel.register_name_wid,
                                          panel.override, panel.register_btn]
    panel.data_type_select.fire_event("change", "Extra")
    assert panel.register_name_wid.label == "Extra Data Name"
    assert panel.row_widgets.children[2] is panel.parent_dataset_wid
    panel.data_type_select.fire_event("change", "Main")
    assert panel.register_name_wid.label == "Data Name" and panel.parent_dataset_wid not in panel.row_widgets.children
    choose_file(panel, monkeypatch, "loans.csv", CSV)
    assert panel.register_name_wid.v_model == "loans" and not panel.register_btn.disabled
    panel._observe_upload(None, "change", [])
    assert panel.register_btn.disabled and panel.register_name_wid.v_model == "loans"
    assert panel.parent_dataset_wid.items == [item["Name"] for item in panel.all_dataset_list]


def test_uploading_main_data_registers_it_and_resets_the_experiments_on_that_name(panel, monkeypatch, capsys):
    choose_file(panel, monkeypatch, "loans.csv", CSV)
    panel.register_btn.fire_event("click", {})
    assert panel.snackbar.v_model and not panel.error_snackbar.v_model
    assert rows(panel.ds_registry_widget, "Name")[0] == "loans"
    assert "loans" in panel.parent_dataset_wid.items
    assert capsys.readouterr().out == ""

    choose_file(panel, monkeypatch, "alpha.csv", CSV)
    panel.override.v_model = True
    panel.register_btn.fire_event("click", {})
    assert capsys.readouterr().out == RESET_E
    loaded = LocalDataSet()
    loaded.load_registered_data("alpha")
    assert loaded.all_feature_names == ["a", "b", "target"]


@pytest.mark.parametrize("name, refusal", [
    # E's models stand on it: refused as its deletion is.
    ("alpha_pq_E", "The dataset 'alpha_pq_E' is kept, as models are registered on it: version 1 of glm (experiment "
                   "'E'), version 1 of lr (experiment 'E'). Choose another name, or delete those versions first "
                   "(LocalModelZoo(LocalDataSet()).delete_registered_model(<model>, 'alpha_pq_E'))."),
    # E's processing registered it and E links it.
    ("gamma_pq_E", "The dataset 'gamma_pq_E' is the processed dataset of experiment 'E', registered by its "
                   "processing; an upload does not replace it. Choose another name."),
    # A user's own upload.
    ("loans", None),
    # A user's, which E links and on which the version before wrote E as its owner: still the user's.
    ("held_pq_E", None),
    # Experiments and the example notebook load it; the hub does not delete it either.
    ("Demo-TwCredit", "'Demo-TwCredit' is the name of a demonstration dataset, which the hub keeps as it is: "
                      "experiments and the example notebook load it. Upload the file under another name."),
])
def test_an_upload_with_override_replaces_no_experiment_s_processed_data_nor_what_models_stand_on(
        panel, store, monkeypatch, name, refusal):
    store.register_dataset(small_dataset("gamma", rows=12), name="gamma_pq_E")
    small_dataset("loans", rows=12).register()
    small_dataset("held_pq_E", rows=12).register()
    store.link_dataset("held_pq_E", pq=True)
    owned_as_the_previous_version_wrote_it(store, "held_pq_E")

    def rows_of(name):
        loaded = LocalDataSet()
        loaded.load_registered_data(name)
        return loaded.shape[0]

    before, listed = rows_of(name), LocalDataSet().list_registered_data()
    choose_file(panel, monkeypatch, name + ".csv", CSV)
    panel.override.v_model = True
    panel.register_btn.fire_event("click", {})
    if refusal is None:
        assert panel.snackbar.v_model and rows_of(name) == 3
    else:
        assert panel.error_snackbar.children == [refusal] and not panel.snackbar.v_model
        assert rows_of(name) == before and LocalDataSet().list_registered_data().equals(listed)


# The hub's upload with Override of "alpha", E's raw data set, in a process that dies the
# moment the function named by the first argument is called.
_KILLED_UPLOAD = textwrap.dedent("""
    import os
    import sys

    from kavrin.dashboard.experiment import Experiment
    from kavrin.dashboard.panels.registry import RegistryPanel
    from kavrin.data.base import DataSetBase
    from kavrin.utils import store

    class BrowserFile:
        def read(self):
            return b"a,b,target\\n1,x,0\\n2,y,1\\n3,x,0\\n"

    hub = RegistryPanel()
    hub.raise_errors = True
    hub.show_panel()
    hub.file_input_wid.get_files = lambda timeout=None: [{"name": "alpha.csv", "file_obj": BrowserFile()}]
    hub.register_name_wid.v_model = "alpha"
    hub.override.v_model = True
    owner, name = sys.argv[1].split(".")
    setattr({"store": store, "DataSetBase": DataSetBase, "Experiment": Experiment}[owner], name,
            lambda *args, **kwargs: os._exit(9))
    hub.register_btn.fire_event("click", {})
    print(hub.error_snackbar.children, file=sys.stderr)
""")


@pytest.mark.parametrize("kill_at, replaced", [
    ("store.mark_complete", False),  # the upload is not listed yet, E is marked for its reset
    ("DataSetBase._discard_replaced", True),  # listed; the replaced registration and E's reset not yet done
    ("Experiment._finish_reset", True),  # the hub starts on E's reset
])
def test_an_upload_killed_over_a_raw_dataset_leaves_its_experiments_reset_or_the_dataset_unreplaced(
        store, client, demo_store, kill_at, replaced):
    def rows_of(name):
        loaded = LocalDataSet()
        loaded.load_registered_data(name)
        return loaded.shape[0]

    def others():
        listed = LocalDataSet().list_registered_data()
        return listed[listed["Name"] != "alpha"][["Name", "Updated Time"]].reset_index(drop=True)

    before, own_tags = others(), store.get_mlflow_experiment().tags
    other_tags = Experiment("F").get_mlflow_experiment().tags
    environment = dict(os.environ, MLFLOW_HOME=demo_store,
                       PYTHONPATH=os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", _KILLED_UPLOAD, kill_at], capture_output=True, text=True,
                          env=environment, cwd=ROOT, timeout=600)
    assert done.returncode == 9, done.stderr

    reopened = Experiment("E")  # the next open, in a fresh object
    tags = reopened.get_mlflow_experiment().tags
    assert (rows_of("alpha") == 3) is replaced
    reset = [tags[key] for key in ("raw_dataset", "pq_datasets", "models")] == ["", "", ""]
    assert reset or not replaced
    assert experiment_module.RESET_TAG not in tags and (reset or tags == own_tags)
    assert reopened.list_testsuite().empty is reset
    assert others().equals(before) and rows_of("alpha_pq_E") == 30
    assert Experiment("F").get_mlflow_experiment().tags == other_tags


def test_uploading_under_a_taken_name_shows_the_reason(panel, monkeypatch):
    choose_file(panel, monkeypatch, "alpha.csv", CSV)
    panel.register_btn.fire_event("click", {})
    assert panel.error_snackbar.v_model and not panel.snackbar.v_model
    assert "already registered" in panel.error_snackbar.children[0]


def test_uploading_under_a_name_no_experiment_can_load_is_refused_before_anything_is_written(panel, monkeypatch):
    choose_file(panel, monkeypatch, "x,y.csv", CSV)
    before = list(LocalDataSet().list_registered_data()["Name"])
    panel.register_btn.fire_event("click", {})
    assert panel.error_snackbar.v_model and not panel.snackbar.v_model
    assert panel.error_snackbar.children == [
        "Invalid dataset name 'x,y': it cannot contain ',', as the processed dataset named after it could never be "
        "linked to an experiment (',' separates the linked names)."]
    assert list(LocalDataSet().list_registered_data()["Name"]) == before


def test_uploading_extra_data(panel, monkeypatch):
    panel.data_type_select.v_model = "Extra"
    panel.parent_dataset_wid.v_model = "alpha"
    choose_file(panel, monkeypatch, "extra.csv", "x1,x2,y\n1,2,3\n")
    panel.register_btn.fire_event("click", {})
    assert panel.error_snackbar.children == ['This name is registered before. Please check "Override" to register.']

    panel.override.v_model = True
    panel.register_btn.fire_event("click", {})
    assert panel.snackbar.v_model
    loaded = LocalDataSet()
    loaded.load_registered_data("alpha")
    assert loaded.raw_extra_data["extra"].shape == (1, 3)

    panel.parent_dataset_wid.v_model = None
    panel.register_btn.fire_event("click", {})
    assert panel.error_snackbar.v_model and "name" in panel.error_snackbar.children[0].lower()


def test_a_file_with_a_header_and_no_rows_is_refused(panel, monkeypatch):
    choose_file(panel, monkeypatch, "empty.csv", "a,b,target\n")
    panel.register_btn.fire_event("click", {})
    assert panel.error_snackbar.v_model and not panel.snackbar.v_model
    assert panel.error_snackbar.children == ["The file 'empty.csv' has no rows; a dataset needs at least one."]
    assert "empty" not in list(LocalDataSet().list_registered_data()["Name"])


def test_a_file_that_is_not_utf8_is_reported_in_the_panel(panel, monkeypatch):
    panel.raise_errors = False
    choose_file(panel, monkeypatch, "bad.csv", b"a,b\n\xff\xfe,1\n")
    panel.register_btn.fire_event("click", {})
    assert not panel.snackbar.v_model and not panel.error_snackbar.v_model
    alert = panel.whole_panel.children[1].children[0].children[0]
    assert "utf-8" in alert.children[0]


# -- experiment pages ---------------------------------------------------------------------------------


def test_the_data_details_of_an_experiment_show_its_raw_and_processed_splits(panel):
    widget = panel.exp_registry_widget
    click(widget, "view_detail", panel.exps.index(record(panel, "E")))
    assert widget.title == "Data Details" and [(row["dataset"], row["Name"]) for row in widget.items] == [
        ("alpha", "main"), ("alpha", "extra"), ("alpha_pq_E", "main"), ("alpha_pq_E", "train"),
        ("alpha_pq_E", "test")]
    assert widget.breadcrumbs[1] == {"text": "E", "disabled": True, "href": "E"}
    assert panel.exp.name == "E"


def test_the_processing_steps_come_from_the_registered_tags(panel):
    widget = panel.exp_registry_widget
    click(widget, "view_processing", panel.exps.index(record(panel, "E")))
    assert widget.title == "Processing"
    assert [(r["name"], r["active"], r["target_feature"], r["sample_weight"]) for r in widget.items] == [
        ("x1", "Yes", "-", "-"), ("x2", "Yes", "-", "-"), ("y", "-", "Yes", "-")]
    assert "missing" not in widget.items[0] and widget.items[0]["scaling"] == "Minmax: [0, 1]"


def test_the_models_page_shows_each_version_with_its_own_parameters(panel, store):
    widget = panel.exp_registry_widget
    # A second version of "glm" on E's processed data: the newest version of "glm" in the
    # store is F's, so every row must read its own version.
    processed = LocalDataSet()
    processed.load_registered_data("alpha_pq_E")
    zoo = LocalModelZoo(dataset=processed)
    zoo.add_model(KvElasticNet(name="glm", alpha=0.7))
    zoo.add_model(KvSKLearnRegressor(Ridge(alpha=2.0), name="wrapped"))
    zoo.train_all(silent=True)
    zoo.register("glm")
    zoo.register("wrapped")
    click(widget, "view_model", panel.exps.index(record(panel, "E")))
    assert widget.title == "Model" and panel.ds_names == ["alpha_pq_E"]
    shown = [(r["Name"], r["Version"]) for r in widget.items]
    assert sorted(shown) == [("glm", 1), ("glm", 3), ("lr", 1), ("wrapped", 1)]

    alphas = {}
    for position, (name, version) in enumerate(shown):
        click(widget, "view_model", position)
        assert widget.title == "Parameters"
        alphas[(name, version)] = {row["Parameter"]: row["Value"] for row in widget.items}
        browser_event(widget, "go_back", "E")
    assert alphas[("glm", 1)] == {"alpha": "0.3", "l1_ratio": "0.5"}
    assert alphas[("glm", 3)] == {"alpha": "0.7", "l1_ratio": "0.5"}
    assert alphas[("wrapped", 1)] == {"estimator": "Ridge(alpha=2.0)"}
    assert alphas[("lr", 1)] == {"estimator": "LinearRegression()"}


def test_deleting_a_model_removes_it_from_the_experiment_only(panel):
    widget = panel.exp_registry_widget
    click(widget, "view_model", panel.exps.index(record(panel, "E")))
    click(widget, "delete", rows(widget, "Name").index("glm"))
    assert rows(widget, "Name") == ["lr"]
    assert Experiment("E").get_mlflow_experiment().tags["models"] == "alpha_pq_E:lr"
    versions = panel.model_zoo.list_registered_models("glm")
    assert [tags["dataset"] for tags in versions["Tags"]] == ["beta_pq_F"]


def test_a_version_of_another_experiment_is_listed_but_not_deleted(panel):
    # F registers "glm" on E's processed data set too: E's page lists that version, and its
    # Delete names F and deletes nothing.
    other = Experiment("F")
    processed = LocalDataSet()
    processed.load_registered_data("alpha_pq_E")
    zoo = LocalModelZoo(dataset=processed)
    zoo.add_model(KvElasticNet(name="glm", alpha=0.5))
    zoo.train("glm")
    other.register_model("glm", modelzoo=zoo)
    widget = panel.exp_registry_widget
    click(widget, "view_model", panel.exps.index(record(panel, "E")))
    shown = [(item["Name"], item["Version"]) for item in widget.items]
    assert sorted(shown) == [("glm", 1), ("glm", 3), ("lr", 1)]

    panel.raise_errors = False
    click(widget, "delete", shown.index(("glm", 3)))
    assert alert_texts(panel) == ["Version 3 of glm belongs to experiment 'F', not to experiment 'E': delete it "
                                  "from that experiment."]
    assert sorted((item["Name"], item["Version"]) for item in widget.items) == sorted(shown)
    click(widget, "delete", shown.index(("glm", 1)))
    assert sorted((item["Name"], item["Version"]) for item in widget.items) == [("glm", 3), ("lr", 1)]
    assert [tags["dataset"] for tags in panel.model_zoo.list_registered_models("glm")["Tags"]] == [
        "beta_pq_F", "alpha_pq_E"]
    assert other.get_mlflow_experiment().tags["models"] == "beta_pq_F:glm,alpha_pq_E:glm"


def test_an_experiment_stored_under_a_name_with_a_comma_can_be_deleted(store, client):
    client.create_experiment("a,b", tags={"pq_datasets": "{}", "raw_dataset": "", "models": "{}"})
    built = RegistryPanel()
    built.raise_errors = True
    click(built.exp_registry_widget, "delete", built.exps.index(record(built, "a,b")))
    assert "a,b" not in rows(built.exp_registry_widget, "name")
    assert client.get_experiment_by_name("a,b").lifecycle_stage == "deleted"


def test_the_results_page_shows_every_row_it_can_read(panel):
    widget = panel.exp_registry_widget
    click(widget, "view_testsuite", panel.exps.index(record(panel, "E")))
    assert widget.title == "Testsuite" and [h["value"] for h in widget.headers] == [
        "Name", "update_time", "dataset", "model", "data", "delete"]
    by_name = {item["Name"]: item for item in widget.items}
    assert by_name["accuracy"]["dataset"] == "alpha_pq" and by_name["accuracy"]["data"] == "test"
    assert by_name["untagged"]["dataset"] == "" and "data" not in by_name["untagged"]
    assert by_name["odd"]["dataset"] == "small" and by_name["odd"]["data"] == "train"
    assert set(by_name) == {"accuracy", "untagged", "odd"}


@pytest.mark.parametrize("inputs, data", [
    ("{'dataset': 'train', 'value': nan}", "train"),
    ("{'test_dataset': 'test', 'bounds': [-inf, inf], 'weights': (nan, 1.5)}", "test"),
    ("{'dataset': nan}", None),
    ("{'dataset': 'train', 'value': __import__('os')}", "absent"),
])
def test_a_stored_result_whose_inputs_hold_non_finite_numbers_shows_its_data(panel, client, store, inputs, data):
    listing = store.fs.list_registered_tests()
    run_id = listing.loc[listing["Name"] == "accuracy", "Id"].iloc[0]
    client.set_tag(run_id, "inputs", inputs)  # as results stored before non-finite numbers read back
    click(panel.exp_registry_widget, "view_testsuite", panel.exps.index(record(panel, "E")))
    shown = next(item for item in panel.exp_registry_widget.items if item["Name"] == "accuracy")
    assert shown.get("data", "absent") == data


def test_deleting_a_result_shows_the_page_again_without_it(panel):
    widget = panel.exp_registry_widget
    click(widget, "view_testsuite", panel.exps.index(record(panel, "E")))
    click(widget, "delete", rows(widget, "Name").index("accuracy"))
    assert sorted(rows(widget, "Name")) == ["odd", "untagged"]
    browser_event(widget, "go_back", "All")
    assert widget.title == "Experiments"


def test_going_back_by_name_opens_the_models_and_unknown_names_do_nothing(panel):
    panel._go_back_("F")
    assert panel.exp_registry_widget.title == "Model" and panel.exp.name == "F"
    panel._go_back_("nobody")
    assert panel.exp.name == "F"
    panel._go_back_("DataSets")
    assert panel.ds_registry_widget.title == "Registered Datasets"


@pytest.fixture
def linked(store):
    """Experiment "N" as notebook code builds one: raw data "gamma" with a model registered on
    it, and two processed data sets of its own names, "n-split" (registered without processing
    steps, two models) and "n-steps" (with them)."""
    experiment = Experiment("N")
    gamma = small_dataset("gamma")
    experiment.data_load(gamma)
    experiment.register_model("on-raw", modelzoo=trained_zoo("gamma", "on-raw", dataset=gamma))
    split = small_dataset("n-split")
    split.register()
    small_dataset("n-steps").register(tags={"preprocessing": PREPROCESSING})
    experiment.link_dataset("n-split", pq=True)
    experiment.link_dataset("n-steps", pq=True)
    zoo = trained_zoo("n-split", "m1", "m2", dataset=split)
    for name in ("m1", "m2"):
        experiment.register_model(name, modelzoo=zoo)
    built = RegistryPanel()
    built.raise_errors = True
    return built


def test_the_pages_of_an_experiment_read_the_datasets_it_links(linked):
    widget = linked.exp_registry_widget
    n = record(linked, "N")
    assert (n["dataset"], n["disable_detail"], n["disable_processing"], n["disable_model"]) == \
           ("gamma", False, False, False)
    position = linked.exps.index(n)

    click(widget, "view_detail", position)
    assert [(row["dataset"], row["Name"]) for row in widget.items] == [
        ("gamma", "main"), ("gamma", "train"), ("gamma", "test"), ("n-split", "main"), ("n-split", "train"),
        ("n-split", "test"), ("n-steps", "main"), ("n-steps", "train"), ("n-steps", "test")]

    browser_event(widget, "go_back", "All")
    click(widget, "view_model", position)
    assert sorted((row["Name"], row["dataset"]) for row in widget.items) == [
        ("m1", "n-split"), ("m2", "n-split"), ("on-raw", "gamma")]
    click(widget, "delete", rows(widget, "Name").index("on-raw"))
    assert sorted(rows(widget, "Name")) == ["m1", "m2"]
    assert "gamma:on-raw" not in Experiment("N").get_mlflow_experiment().tags["models"]

    browser_event(widget, "go_back", "All")
    click(widget, "view_processing", position)
    assert widget.title == "Processing"
    assert [(row["dataset"], row["name"]) for row in widget.items] == [
        ("n-split", "No processing steps recorded"), ("n-steps", "x1"), ("n-steps", "x2"), ("n-steps", "y")]
    assert widget.items[3]["target_feature"] == "Yes"


def test_a_processed_dataset_deleted_since_it_was_linked_says_so(linked):
    LocalDataSet().delete_registered_data("n-steps")
    click(linked.exp_registry_widget, "view_processing", linked.exps.index(record(linked, "N")))
    assert [(row["dataset"], row["name"]) for row in linked.exp_registry_widget.items] == [
        ("n-split", "No processing steps recorded"), ("n-steps", "Not registered")]


# The Model action also follows the versions the experiment registered (m1, m2 and on-raw
# here), which its model page lists whatever the links say.
@pytest.mark.parametrize("tags, flags", [
    ({"raw_dataset": "", "pq_datasets": "n-split", "models": ""}, (False, False, False)),
    ({"raw_dataset": "", "pq_datasets": "", "models": "n-split:m1"}, (True, True, False)),
    ({"raw_dataset": "{}", "pq_datasets": "{}", "models": "{}"}, (True, True, False)),
])
def test_the_action_flags_follow_the_linked_names(linked, client, tags, flags):
    experiment_id = record(linked, "N")["id"]
    for key, value in tags.items():
        client.set_experiment_tag(experiment_id, key, value)
    linked._get_experiments_()
    n = record(linked, "N")
    assert (n["disable_detail"], n["disable_processing"], n["disable_model"]) == flags
    click(linked.exp_registry_widget, "view_model", linked.exps.index(n))
    assert sorted(rows(linked.exp_registry_widget, "Name")) == ["m1", "m2", "on-raw"]


def test_the_registry_experiment_is_never_listed(panel):
    assert KAVRIN_DATASET_TAG not in [item["name"] for item in panel.exps]
    assert "Default" not in [item["name"] for item in panel.exps]

