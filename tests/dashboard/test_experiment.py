"""The dashboard experiment against a temporary tracking store."""

from __future__ import annotations

import ast
import datetime
import os
import re
import shlex
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest
from mlflow import MlflowClient
from tests.dashboard.dashboard_helpers import (owned_as_the_previous_version_wrote_it, remove_registered_files, result,
                                              small_dataset, trained_zoo)
from tests.utils.test_store_places import WRITES, _python, _tree

from kavrin.dashboard import experiment as experiment_module
from kavrin.dashboard.experiment import DEMO_DATASETS, Experiment
from kavrin.data._registration import registration_owner
from kavrin.data.base import DataSetBase
from kavrin.data.dataset import LocalDataSet
from kavrin.models.zoo import LocalModelZoo
from kavrin.utils import store
from kavrin.utils.constants import KAVRIN_MODEL_TAG
from kavrin.utils.registry import OWNER_TAG
from kavrin.utils.store import registration_lock

DEMO_NAMES = [name for name, _ in DEMO_DATASETS]


@pytest.fixture
def client(demo_store):
    return MlflowClient(tracking_uri="sqlite:///" + demo_store + "/kavrin.db")


def tags_of(experiment):
    return experiment.get_mlflow_experiment().tags


def zoo_experiments(client):
    return [e.name for e in client.search_experiments() if e.name.startswith("modelzoo-")]


def registered_names():
    return list(LocalDataSet().list_registered_data()["Name"])


# -- construction ---------------------------------------------------------------------------------


def test_a_new_experiment_writes_its_tag_record_and_registers_the_demonstration_data(mlflow_home):
    experiment = Experiment()
    client = MlflowClient(tracking_uri="sqlite:///" + mlflow_home + "/kavrin.db")

    assert experiment.name == "Experiment" and experiment.clear_tag is False
    assert tags_of(experiment) == {"pq_datasets": "{}", "raw_dataset": "", "models": "{}", "single_dataset": "True"}
    # Listed newest first: registered in the order BikeShare, CalHouse, SimuCredit, TwCredit.
    assert registered_names() == DEMO_NAMES[::-1]
    assert len(zoo_experiments(client)) == 1
    assert experiment.ds.data is None and experiment.register_name is None
    assert not hasattr(experiment, "pq_data_name")
    assert experiment.mz.dataset is not experiment.ds and experiment.fs.experiment_id == experiment.experiment_id


def test_reopening_loads_the_raw_dataset_and_changes_no_tag(demo_store, client):
    first = Experiment("E")
    first.data_load("Demo-SimuCredit")
    before = tags_of(first)

    again = Experiment("E")

    assert tags_of(again) == before and again.experiment_id == first.experiment_id
    assert again.ds.name == "Demo-SimuCredit" and again.ds.data is not None
    assert again.pq_data_name == "Demo-SimuCredit_pq_E"
    assert sorted(registered_names()) == sorted(DEMO_NAMES)
    assert len(zoo_experiments(client)) == 2


def test_a_deleted_experiment_is_restored_and_cleared(demo_store, client):
    first = Experiment("E")
    first.data_load("Demo-SimuCredit")
    first.support_multiple_datasets()
    first.register_testsuite("accuracy", result())
    client.delete_experiment(first.experiment_id)

    again = Experiment("E")

    assert again.clear_tag is True and again.experiment_id == first.experiment_id
    assert tags_of(again) == {"pq_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}
    assert again.list_testsuite().empty and again.ds.data is None


@pytest.mark.parametrize("name", [None, 5, True])
def test_a_name_that_is_not_a_text_is_refused_before_the_store_is_touched(demo_store, client, name):
    before = [e.name for e in client.search_experiments()]
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        Experiment(name=name)
    assert [e.name for e in client.search_experiments()] == before


# Names its processed data sets ("<data set>_pq_<name>") could not be registered or linked under.
REFUSED_NAMES = [
    ("a,b", "Invalid experiment name 'a,b': it cannot contain ','"),
    ('say "hi"', """Invalid experiment name 'say "hi"': a registered name cannot contain any of < > : " | ? *."""),
    ("back\\slash", "Invalid experiment name 'back\\\\slash': a registered name cannot contain '/', '\\', '..'"),
    (" lead", "Invalid experiment name ' lead': a registered name cannot start or end with a blank or '.'."),
    ("trail ", "Invalid experiment name 'trail ': a registered name cannot start or end with a blank or '.'."),
    # "x_pq_<name>" (255 bytes at most) and its zoo's "x_pq_<name>:<name>" (500 characters at most).
    ("e" * 248, "Invalid experiment name '%s...': a new experiment name cannot be longer than 247 characters or 250 "
                "bytes in UTF-8, as the names made from it must fit even for a one-character dataset name"
                % ("e" * 55)),
    ("\u00e9" * 126, "Invalid experiment name '%s...': a new experiment name cannot be longer than 247 characters or "
                     "250 bytes" % ("\u00e9" * 55)),
]
REFUSED_IDS = [name[:12] for name, _ in REFUSED_NAMES]


@pytest.mark.parametrize("name, message", REFUSED_NAMES, ids=REFUSED_IDS)
def test_a_new_name_its_processed_datasets_cannot_take_is_refused_before_anything_is_written(demo_store, client,
                                                                                              name, message):
    before = [e.name for e in client.search_experiments()]
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        Experiment(name=name)
    assert [e.name for e in client.search_experiments()] == before


@pytest.mark.parametrize("name", [name for name, _ in REFUSED_NAMES], ids=REFUSED_IDS)
def test_an_experiment_stored_under_such_a_name_still_opens_clears_and_deletes(demo_store, client, name):
    from kavrin.dashboard.panels.registry import RegistryPanel

    client.create_experiment(name, tags=dict(experiment_module.CREATION_TAGS))
    experiment = Experiment(name=name)
    experiment.data_load("Demo-SimuCredit")
    experiment.clear()
    assert tags_of(experiment)["raw_dataset"] == ""
    experiment.data_load("Demo-SimuCredit")
    registry = RegistryPanel()
    registry.raise_errors = True
    registry._delete_experiment_([record for record in registry.exps if record["name"] == name][0])
    assert client.get_experiment(experiment.experiment_id).lifecycle_stage == "deleted"


def test_a_deleted_demonstration_dataset_is_registered_again(demo_store):
    LocalDataSet().delete_registered_data("Demo-CalHouse")
    Experiment("E")
    assert sorted(registered_names()) == sorted(DEMO_NAMES)


def test_an_experiment_whose_raw_dataset_was_deleted_opens_without_data(demo_store):
    first = Experiment("E")
    first.data_load(small_dataset("gone"))
    LocalDataSet().delete_registered_data("gone")

    with pytest.warns(UserWarning, match="gone of experiment E is no longer registered"):
        again = Experiment("E")

    assert again.ds.data is None and tags_of(again)["raw_dataset"] == ""
    again.data_load("Demo-SimuCredit")  # free again, without a clearing
    assert tags_of(again)["raw_dataset"] == "Demo-SimuCredit"


def test_a_raw_dataset_that_is_registered_but_unreadable_stops_the_opening(demo_store, monkeypatch):
    Experiment("E").data_load("Demo-SimuCredit")

    def broken(self, name):
        raise OSError("disk error")

    with monkeypatch.context() as patched:
        patched.setattr(DataSetBase, "load_registered_data", broken)
        with pytest.raises(OSError, match="disk error"):
            Experiment("E")
    assert tags_of(Experiment("E"))["raw_dataset"] == "Demo-SimuCredit"


def test_a_raw_dataset_whose_files_are_gone_is_named_with_the_way_out(demo_store):
    Experiment("E").data_load(small_dataset("kept"))
    remove_registered_files("kept")

    with pytest.raises(FileNotFoundError) as raised:
        Experiment("E")

    message = str(raised.value)
    assert "'kept' of experiment 'E'" in message and "RegistryPanel().show_panel()" in message
    assert "Delete" in message and isinstance(raised.value.__cause__, FileNotFoundError)
    # Opened to be cleared, it does not load the data set.
    cleared = Experiment._open_without_data("E")
    cleared.clear()
    assert tags_of(Experiment("E"))["raw_dataset"] == ""


def test_get_dataset_returns_new_datasets_of_the_linked_names(demo_store):
    experiment = Experiment("E")
    with pytest.raises(ValueError, match="No dataset is linked to experiment E"):
        experiment.get_dataset()
    with pytest.raises(ValueError, match="No processed dataset is linked"):
        experiment.get_dataset(processed=True)
    experiment.data_load("Demo-SimuCredit")
    small_dataset("processed").register()
    experiment.link_dataset("processed", pq=True)

    raw, processed = experiment.get_dataset(), experiment.get_dataset(processed=True)

    assert (raw.name, processed.name) == ("Demo-SimuCredit", "processed")
    assert raw is not experiment.ds


def test_clear_resets_the_record_and_deletes_the_results_only(demo_store):
    experiment = Experiment("E")
    experiment.data_load("Demo-SimuCredit")
    experiment.link_dataset("processed", pq=True)
    experiment.register_testsuite("one", result())
    experiment.register_testsuite("two", result())

    experiment.clear()
    experiment.clear()

    assert tags_of(experiment) == {"pq_datasets": "", "raw_dataset": "", "models": "", "single_dataset": "True"}
    assert experiment.list_testsuite().empty and experiment.ds.data is None
    assert "Demo-SimuCredit" in registered_names()


def test_the_dataset_summary_of_an_experiment_with_and_without_data(demo_store):
    experiment = Experiment("E")
    assert experiment.get_dataset_info() == {"all_feature_names": ["", ""], "task_type": "Classification",
                                             "feature_names": [], "target_name": ""}
    experiment.data_load(small_dataset())
    assert experiment.get_dataset_info() == {"all_feature_names": ["x1", "x2", "y"], "task_type": "Regression",
                                             "feature_names": ["x1", "x2"], "target_name": "y"}


# -- the tag record ----------------------------------------------------------------------------------


def test_links_keep_first_seen_order_without_placeholders_or_repeats(demo_store):
    experiment = Experiment("E")
    experiment.link_dataset("A")
    experiment.link_dataset("B")
    for name in ("x_pq_E", "y_pq_E", "x_pq_E"):
        experiment.link_dataset(name, pq=True)
    zoo = trained_zoo("d", "lr")
    experiment.register_model("lr", modelzoo=zoo)
    experiment.register_model("lr", modelzoo=zoo)

    tags = tags_of(experiment)
    assert tags["raw_dataset"] == "B"
    assert tags["pq_datasets"] == "x_pq_E,y_pq_E"
    assert tags["models"] == "d:lr"


def test_processed_data_and_models_are_read_from_the_first_linked_name(demo_store):
    experiment = Experiment("E")
    zoo = trained_zoo("p_pq_E", "lr")
    zoo.dataset.register()
    experiment.register_model("lr", modelzoo=zoo)
    experiment.link_dataset("p_pq_E", pq=True)
    experiment.link_dataset("other", pq=True)

    assert experiment.get_dataset(processed=True).name == "p_pq_E"
    rebuilt = experiment.get_models()
    assert rebuilt.dataset.name == "p_pq_E" and list(rebuilt.models) == ["lr"]


@pytest.mark.parametrize("linked, models, unlinked, expected_pq, expected_models", [
    # "a_pq_E" is part of the text "data_pq_E" but not linked: nothing changes.
    ("data_pq_E", "data_pq_E:m,raw:n", "a_pq_E", "data_pq_E", "data_pq_E:m,raw:n"),
    ("a_pq_E,data_pq_E", "a_pq_E:k,data_pq_E:m,raw:n", "a_pq_E", "data_pq_E", "data_pq_E:m,raw:n"),
    ("data_pq_E", "data_pq_E:m,raw:n", "data_pq_E", "", "raw:n"),
])
def test_unlinking_a_processed_dataset_compares_whole_names(demo_store, linked, models, unlinked, expected_pq,
                                                            expected_models):
    experiment = Experiment("E")
    client = experiment.mlflow_client
    client.set_experiment_tag(experiment.experiment_id, "pq_datasets", linked)
    client.set_experiment_tag(experiment.experiment_id, "models", models)

    experiment.unlink_dataset(unlinked, pq=True)

    assert tags_of(experiment)["pq_datasets"] == expected_pq
    assert tags_of(experiment)["models"] == expected_models


def test_unlinking_the_raw_dataset_clears_only_on_an_exact_name(demo_store):
    experiment = Experiment("E")
    experiment.data_load("Demo-SimuCredit")
    experiment.unlink_dataset("Demo-Simu")
    assert tags_of(experiment)["raw_dataset"] == "Demo-SimuCredit"
    experiment.unlink_dataset("Demo-SimuCredit")
    assert tags_of(experiment)["raw_dataset"] == ""


def test_delete_model_unlinks_the_entry_of_its_dataset_and_deletes_those_versions(demo_store):
    experiment = Experiment("E")
    zoo_d, zoo_e = trained_zoo("D", "m"), trained_zoo("E", "m")
    experiment.register_model("m", modelzoo=zoo_d)
    experiment.register_model("m", modelzoo=zoo_e)

    experiment.delete_model(name="m", dataset="D")

    assert tags_of(experiment)["models"] == "E:m"
    versions = zoo_e.list_registered_models("m")
    assert [tags["dataset"] for tags in versions["Tags"]] == ["E"]


def owners(name):
    """The experiment id each version of the registered model ``name`` carries, oldest first."""
    frame = LocalModelZoo(dataset=LocalDataSet()).list_registered_models(name)
    return [tags.get(OWNER_TAG) for tags in frame["Tags"]]


@pytest.fixture
def shared(demo_store):
    """Experiments "A" and "B", both linking the split data set "D"; A registered "lr" on it."""
    small_dataset("D").register()
    first, second = Experiment("A"), Experiment("B")
    for experiment in (first, second):
        experiment.link_dataset("D", pq=True)
    first.register_model("lr", modelzoo=trained_zoo("D", "lr"))
    return first, second


def test_an_experiment_never_reaches_the_versions_another_registered(shared):
    first, second = shared
    assert owners("lr") == [first.experiment_id]
    assert list(second.get_models().models) == []
    with pytest.raises(ValueError, match="version 1 belongs to experiment 'A'"):
        second.delete_model(name="lr", dataset="D")
    assert owners("lr") == [first.experiment_id] and tags_of(first)["models"] == "D:lr"
    assert list(first.get_models().models) == ["lr"]

    # Both register the name on the data set: each sees, and deletes, its own version only.
    second.register_model("lr", modelzoo=trained_zoo("D", "lr"))
    assert owners("lr") == [first.experiment_id, second.experiment_id]
    assert second.get_models().models["lr"].name == "lr-2" and first.get_models().models["lr"].name == "lr-1"
    second.delete_model(name="lr", dataset="D")
    assert owners("lr") == [first.experiment_id]
    assert tags_of(second)["models"] == "" and tags_of(first)["models"] == "D:lr"


def test_a_version_stored_before_versions_named_their_experiment_is_the_one_its_record_names(shared):
    first, second = shared
    LocalModelZoo(dataset=LocalDataSet()).delete_registered_model("lr", "D")
    trained_zoo("D", "lr").register("lr")  # no experiment's id on it
    assert list(first.get_models().models) == ["lr"] and list(second.get_models().models) == []
    with pytest.raises(ValueError, match="version 1 belongs to experiment 'A'"):
        second.delete_model(name="lr", dataset="D")
    first.delete_model(name="lr", dataset="D")
    assert LocalModelZoo(dataset=LocalDataSet()).list_registered_models().empty
    assert tags_of(first)["models"] == ""


def test_a_registration_stopped_before_the_link_is_still_the_experiment_s(demo_store, monkeypatch):
    experiment = Experiment("E")
    small_dataset("D").register()
    experiment.link_dataset("D", pq=True)

    def stopped(self, resources, name):
        raise KeyboardInterrupt

    with monkeypatch.context() as patched:
        patched.setattr(Experiment, "_set_experiment_tag_", stopped)
        with pytest.raises(KeyboardInterrupt):
            experiment.register_model("lr", modelzoo=trained_zoo("D", "lr"))
    assert tags_of(experiment)["models"] == "{}" and owners("lr") == [experiment.experiment_id]
    assert list(experiment.get_models().models) == ["lr"]
    experiment.delete_model(name="lr", dataset="D")
    assert LocalModelZoo(dataset=LocalDataSet()).list_registered_models().empty


def test_opening_removes_a_registered_model_without_a_version_unless_a_registration_is_under_way(demo_store):
    client = Experiment("E").mlflow_client
    client.create_registered_model("emptied", tags={"artifact_type": KAVRIN_MODEL_TAG})
    with registration_lock(client):  # a registration that may be filling it holds the store
        Experiment("E")
    assert [model.name for model in client.search_registered_models()] == ["emptied"]
    Experiment("E")
    assert client.search_registered_models() == []


def test_names_with_a_comma_are_refused_before_anything_is_registered(demo_store):
    experiment = Experiment("E")
    zoo = trained_zoo("d", "a,b")
    with pytest.raises(ValueError, match="cannot have ','"):
        experiment.register_model("a,b", modelzoo=zoo)
    assert zoo.list_registered_models().empty
    with pytest.raises(ValueError, match="cannot contain ','"):
        experiment.link_dataset("x,y", pq=True)


def test_registering_a_processed_dataset_links_it_and_again_keeps_every_link(demo_store):
    experiment = Experiment("E")
    experiment.data_load(small_dataset("raw", split=False))
    experiment.register_dataset(small_dataset("p", rows=30), name="p_pq_E")
    assert tags_of(experiment)["pq_datasets"] == "p_pq_E"
    experiment.register_model("lr", modelzoo=trained_zoo("p_pq_E", "lr"))
    experiment.link_dataset("other", pq=True)
    before = tags_of(experiment)
    experiment.register_dataset(small_dataset("p", rows=40), name="p_pq_E")
    assert tags_of(experiment) == before
    assert LocalDataSet().list_registered_data()["Name"].tolist().count("p_pq_E") == 1
    assert experiment.get_dataset(processed=True).shape[0] == 40 and list(experiment.get_models().models) == ["lr"]


@pytest.mark.parametrize("name, message", [
    ("a,b", "holds ','"),
    ("a/b", "Invalid dataset name 'a/b'"),
    ("raw", "linked to this experiment \\(as its raw dataset\\)"),
    ("theirs", "linked to experiment 'F'"),
])
def test_a_processed_name_that_would_replace_what_is_linked_is_refused_before_anything_is_written(
        demo_store, name, message):
    experiment = Experiment("E")
    experiment.data_load(small_dataset("raw", split=False))
    small_dataset("theirs").register()
    Experiment("F").link_dataset("theirs", pq=True)
    listed, tags = LocalDataSet().list_registered_data(), tags_of(experiment)
    with pytest.raises(ValueError, match=message):
        experiment.register_dataset(small_dataset("p", rows=40), name=name)
    assert LocalDataSet().list_registered_data().equals(listed) and tags_of(experiment) == tags


def registered_by_hand(experiment):
    small_dataset("holdout_E", rows=77).register(tags={"purpose": "hold-out"})


def registered_by_another_experiment(experiment):
    other = Experiment("F")
    other.register_dataset(small_dataset("holdout", rows=77), name="holdout_E")
    other.clear()


def registered_by_this_one(experiment):
    experiment.register_dataset(small_dataset("holdout", rows=77), name="holdout_E")
    experiment.unlink_dataset("holdout_E", pq=True)


# What a processing run of "E" under the register name "holdout" records in its tags.
PROCESSING_RECORD = {"preprocessing": {"features": [], "global_settings": {"register": {"name": "holdout"},
                                                                            "active": ["x1", "x2", "y"]}}}


def registered_before_owners_were_kept(experiment, tags=None, reset=False):
    # A registration that writes no owner, on a name registered for the first time.
    with small_dataset("holdout_E", rows=77).registering(tags=tags or {"purpose": "hold-out"}):
        pass
    experiment.link_dataset("holdout_E", pq=True)
    if reset:
        experiment.clear()


def a_user_s_owned_by_the_previous_version(experiment):
    registered_before_owners_were_kept(experiment)
    owned_as_the_previous_version_wrote_it(experiment, "holdout_E")
    experiment.unlink_dataset("holdout_E", pq=True)


def processed_by_the_previous_version(experiment):
    experiment.register_dataset(small_dataset("holdout", rows=77), name="holdout_E", tags=PROCESSING_RECORD)
    owned_as_the_previous_version_wrote_it(experiment, "holdout_E")


NOT_OURS = "is registered, and not by this experiment ("
UNKNOWN = ("is registered, and the store does not show that this experiment's processing registered it; registering "
           "the processed dataset under that name would replace it. Choose another name, or, if it is no longer "
           "needed, delete 'holdout_E' in the registry hub")


@pytest.mark.parametrize("register, refusal", [
    (registered_by_hand, NOT_OURS + "it was registered outside this experiment's processing)"),
    (lambda experiment: (registered_by_hand(experiment), experiment.link_dataset("holdout_E", pq=True)),
     NOT_OURS + "it was registered outside this experiment's processing)"),
    (registered_by_another_experiment, NOT_OURS + "it belongs to experiment 'F')"),
    (registered_by_this_one, None),
    # A link is no sign of whose it is: anyone may link anything.
    (registered_before_owners_were_kept, UNKNOWN),
    (lambda experiment: registered_before_owners_were_kept(experiment, reset=True), UNKNOWN),
    # Its tags hold the record of this experiment's processing, under the name it gives.
    (lambda experiment: registered_before_owners_were_kept(experiment, PROCESSING_RECORD, reset=True), None),
    # The version before wrote the experiment's id on a user's data set it unlinked: no record of processing.
    (a_user_s_owned_by_the_previous_version, UNKNOWN),
    (processed_by_the_previous_version, None),
], ids=["by hand", "by hand, linked", "by another experiment", "by this one", "before owners were kept",
        "the same, reset since", "before owners were kept, by this one's processing",
        "a user's, the owner the version before wrote", "by this one's processing, the owner the version before wrote"])
def test_a_processed_dataset_replaces_only_a_registration_of_the_experiment_s_own(demo_store, register, refusal):
    experiment = Experiment("E")
    register(experiment)
    tags = tags_of(experiment)
    kept = LocalDataSet()
    if refusal is None:
        experiment.register_dataset(small_dataset("p", rows=40), name="holdout_E")
        assert registration_owner(experiment.mlflow_client, "holdout_E") == (True, experiment.experiment_id, True)
    else:
        with pytest.raises(ValueError, match=re.escape("A dataset named 'holdout_E' " + refusal)):
            experiment.register_dataset(small_dataset("p", rows=40), name="holdout_E")
        assert tags_of(experiment) == tags
    kept.load_registered_data("holdout_E")
    assert kept.shape[0] == (77 if refusal else 40)


def test_a_link_to_a_name_without_data_is_passed_over_and_dropped_when_the_experiment_opens(demo_store):
    experiment = Experiment("E")
    experiment.register_dataset(small_dataset("p"), name="p_pq_E")
    experiment.register_model("lr", modelzoo=trained_zoo("p_pq_E", "lr"))
    # As a first registration killed after its link was written leaves it.
    experiment.mlflow_client.set_experiment_tag(experiment.experiment_id, "pq_datasets", "gone_pq_E,p_pq_E")
    assert experiment.get_dataset(processed=True).name == "p_pq_E"
    assert list(experiment.get_models().models) == ["lr"]
    with registration_lock(experiment.mlflow_client):  # a registration under way may be filling it
        Experiment("E")
    assert tags_of(experiment)["pq_datasets"] == "gone_pq_E,p_pq_E"
    Experiment("E")
    assert tags_of(experiment)["pq_datasets"] == "p_pq_E"


def test_a_reset_gives_up_the_experiment_s_models_and_keeps_them_stored(demo_store):
    experiment = Experiment("E")
    experiment.register_dataset(small_dataset("p"), name="p_pq_E")
    experiment.register_model("lr", modelzoo=trained_zoo("p_pq_E", "lr"))
    experiment.clear()
    experiment.register_dataset(small_dataset("p", rows=40), name="p_pq_E")
    assert list(experiment.get_models().models) == []
    assert owners("lr") == [experiment.experiment_id]
    # What it registers from then on is its own again; deleting it leaves the version given up.
    experiment.register_model("lr", modelzoo=trained_zoo("p_pq_E", "lr"))
    assert experiment.get_models().models["lr"].name == "lr-2"
    experiment.delete_model(name="lr", dataset="p_pq_E")
    assert owners("lr") == [experiment.experiment_id] and list(experiment.get_models().models) == []
    with pytest.raises(ValueError, match="version 1 belongs to experiment 'E', which gave it up when it was reset"):
        experiment.delete_model(name="lr", dataset="p_pq_E")


@pytest.fixture
def marked_for_reset(demo_store):
    """Experiment "E" with raw data, a processed data set, a model on it and a result, as a
    reset killed right after marking itself leaves it (opened elsewhere before)."""
    experiment = Experiment("E")
    experiment.data_load(small_dataset("raw", split=False))
    experiment.register_dataset(small_dataset("p"), name="raw_pq_E")
    experiment.register_model("lr", modelzoo=trained_zoo("raw_pq_E", "lr"))
    experiment.register_testsuite("one", result())
    experiment.mlflow_client.set_experiment_tag(experiment.experiment_id, experiment_module.RESET_TAG, "pending")
    return experiment


def test_a_reset_stopped_after_its_mark_is_finished_by_the_next_registration(marked_for_reset):
    experiment = marked_for_reset
    experiment.register_dataset(small_dataset("p", rows=40), name="raw_pq_E")
    assert tags_of(experiment) == {"pq_datasets": "raw_pq_E", "raw_dataset": "", "models": "",
                                   "single_dataset": "True"}
    assert experiment.list_testsuite().empty and list(experiment.get_models().models) == []


def test_a_reset_finished_by_another_process_meanwhile_is_not_finished_again(marked_for_reset, monkeypatch):
    experiment = marked_for_reset

    def another_process():
        # Its opening finishes the reset; then the experiment is set up again.
        other = Experiment("E")
        other.data_load(small_dataset("new", split=False))
        other.register_dataset(small_dataset("p", rows=40), name="new_pq_E")
        other.register_model("lr", modelzoo=trained_zoo("new_pq_E", "lr"))
        other.register_testsuite("two", result())

    waiting = [another_process]
    reading = Experiment.get_mlflow_experiment

    def read_then_wait(self):
        record = reading(self)
        if waiting and experiment_module.RESET_TAG in record.tags:
            waiting.pop()()
        return record

    with monkeypatch.context() as patched:
        patched.setattr(Experiment, "get_mlflow_experiment", read_then_wait)
        # This opening reads the mark, then goes on only once the other process is done.
        Experiment("E")
    assert not waiting
    assert tags_of(experiment) == {"pq_datasets": "new_pq_E", "raw_dataset": "new", "models": "new_pq_E:lr",
                                   "single_dataset": "True"}
    assert experiment.get_models().models["lr"].name == "lr-2"
    assert list(experiment.list_testsuite()["Name"]) == ["two"]


def test_the_longest_experiment_name_takes_a_one_character_dataset_and_a_longer_one_is_refused_up_front(demo_store):
    longest = Experiment("e" * 247)
    longest.data_load(small_dataset("x", split=False))
    longest.register_dataset(small_dataset("x"), name=longest.pq_data_name)
    longest.register_model("lr", modelzoo=trained_zoo(longest.pq_data_name, "lr"))
    assert list(longest.get_models().models) == ["lr"]
    # A five-character data set makes "abcde_pq_<name>" 255 bytes, and its zoo's experiment 502 characters.
    experiment = Experiment("e" * 246)
    experiment.data_load(small_dataset("abcde", split=False))
    listed, tags = LocalDataSet().list_registered_data(), tags_of(experiment)
    with pytest.raises(ValueError, match="would track into the experiment '<processed dataset>:<experiment>' of 502 "
                                         "characters, and the store takes at most 500. Choose a name at least 2 "
                                         "characters shorter."):
        experiment.register_dataset(small_dataset("p"), name=experiment.pq_data_name)
    assert LocalDataSet().list_registered_data().equals(listed) and tags_of(experiment) == tags


def test_a_registration_interrupted_before_it_completes_takes_its_new_link_back(demo_store, monkeypatch):
    experiment = Experiment("E")
    before = tags_of(experiment)

    def interrupted(client, run_id):
        raise KeyboardInterrupt

    monkeypatch.setattr(store, "mark_complete", interrupted)
    with pytest.raises(KeyboardInterrupt):
        experiment.register_dataset(small_dataset("p"), name="p_pq_E")
    assert tags_of(experiment) == before and "p_pq_E" not in registered_names()


def test_support_multiple_datasets_writes_false(demo_store):
    experiment = Experiment("E")
    experiment.support_multiple_datasets()
    experiment.support_multiple_datasets()
    assert tags_of(experiment)["single_dataset"] == "False"


# -- data loading -----------------------------------------------------------------------------------


def test_loading_a_registered_name(demo_store):
    experiment = Experiment("E")
    experiment.data_load("Demo-SimuCredit")
    assert experiment.ds.name == "Demo-SimuCredit" and experiment.ds.data is not None
    assert tags_of(experiment)["raw_dataset"] == "Demo-SimuCredit"
    assert experiment.pq_data_name == "Demo-SimuCredit_pq_E" and experiment.register_name is None


def test_loading_a_dataset_registers_it_and_keeps_the_very_object(demo_store):
    experiment = Experiment("E")
    dataset = small_dataset()
    experiment.data_load(dataset, register_name="mine")
    assert experiment.ds is dataset and experiment.register_name == "mine"
    assert "mine" in registered_names() and tags_of(experiment)["raw_dataset"] == "mine"
    assert experiment.pq_data_name == "mine_pq_E"


def test_a_second_load_needs_a_clearing(demo_store):
    experiment = Experiment("E")
    experiment.data_load("Demo-SimuCredit")
    with pytest.raises(ValueError, match=r"run exp.clear\(\) or set override to True first"):
        experiment.data_load("Demo-CalHouse")
    assert experiment.ds.name == "Demo-SimuCredit"
    experiment.clear()
    experiment.data_load("Demo-CalHouse")
    assert tags_of(experiment)["raw_dataset"] == "Demo-CalHouse"


def test_a_placeholder_raw_dataset_tag_does_not_block_loading(demo_store):
    experiment = Experiment("E")
    experiment.mlflow_client.set_experiment_tag(experiment.experiment_id, "raw_dataset", "{}")
    experiment.data_load("Demo-SimuCredit")
    assert tags_of(experiment)["raw_dataset"] == "Demo-SimuCredit"


def test_a_refused_load_changes_nothing_even_with_override(demo_store):
    experiment = Experiment("E")
    experiment.data_load("Demo-SimuCredit")
    experiment.register_testsuite("kept", result())
    before_ds, before_tags = experiment.ds, tags_of(experiment)

    with pytest.raises(ValueError, match="No registered dataset nowhere"):
        experiment.data_load("nowhere", override=True)
    with pytest.raises(ValueError, match="Register name is exist"):
        experiment.data_load(small_dataset(), register_name="Demo-CalHouse", override=True)
    with pytest.raises(TypeError, match="Argument 'dataset' has incorrect type"):
        experiment.data_load(12, override=True)
    with pytest.raises(TypeError, match="Argument 'register_name' has incorrect type"):
        experiment.data_load(small_dataset(), register_name=5, override=True)

    assert experiment.ds is before_ds and experiment.register_name is None
    assert tags_of(experiment) == before_tags
    assert list(experiment.list_testsuite()["Name"]) == ["kept"]


def test_a_raw_dataset_name_with_a_comma_is_refused_before_anything_is_written(demo_store):
    experiment = Experiment("E")
    experiment.data_load("Demo-SimuCredit")
    experiment.register_testsuite("kept", result())
    small_dataset().register(name="x,y")  # registered outside the dashboard
    before = tags_of(experiment)
    for dataset, register_name in (("x,y", None), (small_dataset(), "p,q"), (small_dataset("r,s"), None)):
        with pytest.raises(ValueError, match="Invalid dataset name '.,.': it cannot contain ','"):
            experiment.data_load(dataset, register_name=register_name, override=True)
    assert tags_of(experiment) == before and experiment.ds.name == "Demo-SimuCredit"
    assert list(experiment.list_testsuite()["Name"]) == ["kept"]
    assert "p,q" not in registered_names() and "r,s" not in registered_names()


def test_a_taken_register_name_leaves_the_dataset_and_register_name(demo_store):
    experiment = Experiment("E")
    mine = small_dataset()
    experiment.data_load(mine, register_name="mine")
    experiment.clear()
    with pytest.raises(ValueError, match="Register name is exist"):
        experiment.data_load(small_dataset(), register_name="mine")
    assert experiment.ds.data is None and experiment.register_name == "mine"


@pytest.mark.parametrize("single, expected", [("False", "False"), ("True", "True"), (None, "True")])
def test_override_keeps_an_experiment_working_with_several_datasets(demo_store, single, expected):
    experiment = Experiment("E")
    experiment.data_load("Demo-SimuCredit")
    client = experiment.mlflow_client
    if single is None:
        client.delete_experiment_tag(experiment.experiment_id, "single_dataset")
    else:
        client.set_experiment_tag(experiment.experiment_id, "single_dataset", single)
    experiment.data_load("Demo-CalHouse", override=True)
    assert tags_of(experiment)["single_dataset"] == expected
    assert tags_of(experiment)["raw_dataset"] == "Demo-CalHouse"


# -- test results ------------------------------------------------------------------------------------


def test_registered_results_carry_run_tags_that_read_back(demo_store):
    experiment = Experiment("E")
    inputs = {"dataset": "test", "alpha": np.float64(0.1), "bins": np.int64(5), "features": ("x1", np.str_("x2")),
              "levels": np.array([0.1, 0.2]), "flag": np.bool_(True), "metric": None}
    experiment.register_testsuite("reliability", result(data="small", model=["a", "b"], inputs=inputs))
    experiment.register_testsuite("other", result(data=None, model=None))

    listing = experiment.list_testsuite()
    assert list(listing.columns) == ["Name", "Start Time", "Tags"]
    tags = dict(zip(listing["Name"], listing["Tags"]))
    assert tags["reliability"]["dataset"] == "small" and tags["reliability"]["model"] == "['a', 'b']"
    assert ast.literal_eval(tags["reliability"]["inputs"]) == {
        "dataset": "test", "alpha": 0.1, "bins": 5, "features": ("x1", "x2"), "levels": [0.1, 0.2],
        "flag": True, "metric": None}
    assert (tags["other"]["dataset"], tags["other"]["model"]) == ("None", "None")


_FAR_SECONDS = pd.Timestamp(np.datetime64("12000-01-01", "s"))


@pytest.mark.parametrize("bound, text", [
    # pandas writes no text of a zoned clock outside the calendar, and raised: its ISO text.
    (_FAR_SECONDS.tz_localize("UTC"), "'12000-01-01T00:00:00+00:00'"),
    (_FAR_SECONDS.tz_localize("UTC").tz_convert("Europe/Berlin"), "'12000-01-01T01:00:00+01:00'"),
    (pd.Timestamp(datetime.datetime.min, tz="UTC").tz_convert(datetime.timezone(-datetime.timedelta(hours=5))),
     "'0000-12-31T19:00:00-05:00'"),
    # Every other date keeps the text the interpreter writes of it.
    (_FAR_SECONDS, "Timestamp('12000-01-01 00:00:00')"),
    (pd.Timestamp("2020-03-01", tz="Europe/Berlin"), "Timestamp('2020-03-01 00:00:00+0100', tz='Europe/Berlin')"),
], ids=["12000-utc", "12000-berlin", "year-0-clock", "12000-naive", "2020-berlin"])
def test_the_inputs_tag_writes_a_date_bound_of_any_year(demo_store, bound, text):
    experiment = Experiment("E")
    inputs = {"group_config": {"END": {"feature": "END", "protected": {"lower": bound, "upper": bound}}}}
    experiment.register_testsuite("far", result(inputs=inputs))
    tag = experiment.list_testsuite()["Tags"].iloc[0]["inputs"]
    assert tag == "{'group_config': {'END': {'feature': 'END', 'protected': {'lower': %s, 'upper': %s}}}}" % (
        text, text)
    stored = experiment.fs.load_registered_test("far")["inputs"]["group_config"]["END"]["protected"]
    assert stored == {"lower": bound.isoformat(), "upper": bound.isoformat()}


def test_deleting_a_result_by_its_run(demo_store):
    experiment = Experiment("E")
    experiment.register_testsuite("twice", result())
    experiment.register_testsuite("twice", result())
    other = experiment.fs.list_registered_tests()
    experiment.register_testsuite("else", result())
    first_run = other["Id"].iloc[0]

    experiment.delete_testsuite("else", first_run)  # the run is not one of "else": nothing goes
    assert len(experiment.list_testsuite()) == 3
    experiment.delete_testsuite(name="twice", run_id=first_run)
    assert sorted(experiment.list_testsuite()["Name"]) == ["else", "twice"]
    with pytest.raises(TypeError, match="Argument 'run_id'"):
        experiment.delete_testsuite("twice", None)


def test_reports_of_the_registered_results(demo_store, tmp_path):
    experiment = Experiment("E")
    experiment.register_testsuite("accuracy", result())
    with pytest.raises(TypeError, match="Argument 'testsuites' has incorrect type"):
        experiment.report(("accuracy",))
    with pytest.raises(ValueError, match="No registered testsuite missing"):
        experiment.report(["missing"])
    assert experiment.report() is not None

    path = tmp_path / "new" / "folder" / "report.html"
    experiment.export_report(str(path))
    assert "accuracy" in path.read_text(encoding="utf-8")
    with pytest.raises(TypeError, match="Argument 'path'"):
        experiment.export_report(None)


# -- listing and launchers ----------------------------------------------------------------------------------


def test_the_experiment_list_leaves_out_zoos_suites_and_the_registry(demo_store, client):
    experiment = Experiment("E")
    client.create_experiment("tagged false", tags={"register_purpose": "False"})
    client.create_experiment("plain")

    listing = experiment.list_experiments()
    assert list(listing.columns) == ["id", "name", "creation_time", "last_update_time", "tags"]
    assert sorted(listing["name"]) == ["Default", "E", "plain"]
    row = listing[listing["name"] == "E"].iloc[0]
    assert row["tags"] == "{'pq_datasets': '{}', 'raw_dataset': '', 'models': '{}', 'single_dataset': 'True'}"


class Recorder:
    built = []

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        Recorder.built.append((self, experiment, data_select_disable, param_dict))

    def show_panel(self):
        return ("tree", self)


TAG_DRIVEN = ["data_process", "model_compare", "model_train", "model_tune", "model_leaderboard", "model_test",
              "test_explainability", "test_weakness", "test_fairness"]
FIXED = ["data_summary", "eda_2d", "eda_3d", "eda_multivariate"]


@pytest.fixture
def recorded_panels(monkeypatch):
    for name in experiment_module.__dict__:
        if name.endswith("Panel"):
            monkeypatch.setattr(experiment_module, name, Recorder)
    Recorder.built = []
    return Recorder


@pytest.mark.parametrize("tag, expected", [("True", True), ("False", False), ("true", False), (None, False)])
def test_launchers_take_data_selection_from_the_single_dataset_tag(demo_store, recorded_panels, tag, expected):
    experiment = Experiment("E")
    client = experiment.mlflow_client
    if tag is None:
        client.delete_experiment_tag(experiment.experiment_id, "single_dataset")
    else:
        client.set_experiment_tag(experiment.experiment_id, "single_dataset", tag)
    for launcher in TAG_DRIVEN + FIXED:
        tree, panel = getattr(experiment, launcher)()
        assert tree == "tree"
    disabled = [flag for _, _, flag, _ in recorded_panels.built]
    assert disabled == [expected] * len(TAG_DRIVEN) + [False] * len(FIXED)
    assert all(built[1] is experiment and built[3] is None for built in recorded_panels.built)


def test_two_launches_build_two_panels(demo_store, recorded_panels):
    experiment = Experiment("E")
    first, second = experiment.model_test()[1], experiment.model_test()[1]
    assert first is not second


def test_the_panel_package_lists_the_thirteen_panels_in_order():
    from kavrin.dashboard import panels

    assert panels.__all__ == ["DataProcessingPanel", "DataSummaryPanel", "EDA2DPanel", "Scatter3DPanel",
                              "EDAMultivariatePanel", "ModelComparePanel", "ModelZooPanel", "ModelTestPanel",
                              "ExplainabilityPanel", "FairnessPanel", "ModelLeaderboardPanel",
                              "WeaknessSlicingPanel", "ModelTunePanel"]
    from kavrin.dashboard.panels.base import BasePanel

    assert all(issubclass(getattr(panels, name), BasePanel) for name in panels.__all__)


def test_no_warning_when_everything_is_in_place(demo_store):
    Experiment("E").data_load("Demo-SimuCredit")
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        Experiment("E")
    assert os.environ["MLFLOW_HOME"] == demo_store


# -- a store that cannot be written ------------------------------------------------------------------

# Opens the experiment "E", a zoo and the hub on the store of MLFLOW_HOME, prints what they
# list, then tries every kind of write, each followed by a line telling how it failed.
UNWRITABLE = WRITES + textwrap.dedent("""
    import os
    from kavrin.dashboard.experiment import Experiment
    from kavrin.dashboard.panels.registry import RegistryPanel
    from kavrin.data.dataset import LocalDataSet
    from kavrin.models.zoo import LocalModelZoo
    from tests.dashboard.dashboard_helpers import trained_zoo

    if os.environ.get("FILL_DISK"):
        with open(os.path.join(os.environ["MLFLOW_HOME"], "filler"), "wb", buffering=0) as handle:
            try:
                while True:
                    handle.write(b"x" * 4096)
            except OSError:
                pass
    experiment = Experiment("E")
    experiment.support_multiple_datasets()  # as it is already
    zoo = LocalModelZoo(dataset=LocalDataSet())
    hub = RegistryPanel()
    hub.raise_errors = True
    hub.show_panel()
    hub._view_model_(next(item for item in hub.exps if item["name"] == "E"))
    shown = experiment.model_leaderboard()
    print("opened", experiment.ds.name, list(experiment.get_models().models), zoo.experiment_id,
          [item["Name"] for item in hub.exp_registry_widget.items], list(zoo.list_registered_models()["Name"]),
          flush=True)
    dashboard_writes = {
        "register model": lambda: experiment.register_model("lr2", modelzoo=trained_zoo("alpha_pq_E", "lr2")),
        "delete model": lambda: experiment.delete_model(name="lr", dataset="alpha_pq_E"),
        "link": lambda: experiment.link_dataset("other", pq=True),
        "clear": experiment.clear,
        "new experiment": lambda: Experiment("new"),
        "hub delete model": lambda: hub._delete_model_(hub.exp_registry_widget.items[0]),
    }
    for label, write in dashboard_writes.items():
        attempt(label, write)
""")


@pytest.mark.parametrize("kind", ["read-only", "full disk"])
def test_a_store_that_cannot_be_written_opens_lists_and_refuses_each_write_clearly(demo_store, tmp_path, kind):
    experiment = Experiment("E")
    experiment.data_load(small_dataset("alpha"))
    processed = small_dataset("alpha_pq_E")
    processed.register()
    experiment.link_dataset("alpha_pq_E", pq=True)
    experiment.register_model("lr", modelzoo=trained_zoo("alpha_pq_E", "lr", dataset=processed))
    experiment.model_leaderboard()
    experiment.support_multiple_datasets()
    # A version stored before versions named their experiment, which the experiment's record names.
    trained_zoo("alpha_pq_E", "old", dataset=processed).register("old")
    experiment._set_experiment_tag_("models", "alpha_pq_E:old")
    home = shlex.quote(demo_store)
    if kind == "read-only":
        before = _tree(demo_store)
        output, errors = _python(UNWRITABLE, mounts="mount --bind %s %s && mount -o remount,bind,ro %s"
                                 % (home, home, home), env={"MLFLOW_HOME": demo_store}, stderr=True)
        assert _tree(demo_store) == before
        expected = ("PermissionError", "Cannot write into the tracking store at %s: the store is read-only" % demo_store)
    else:
        disk = tmp_path / "disk"
        disk.mkdir()
        mounts = "mount -t tmpfs -o size=12m tmpfs %s && cp -a %s/. %s" % (shlex.quote(str(disk)), home,
                                                                          shlex.quote(str(disk)))
        output, errors = _python(UNWRITABLE, mounts=mounts, env={"MLFLOW_HOME": str(disk), "FILL_DISK": "1"},
                                 stderr=True)
        expected = ("OSError", "Cannot write into the tracking store at %s: the tracking store's disk is full" % disk)
    lines = output.splitlines()
    assert lines[0] == "opened alpha ['lr', 'old'] None ['lr', 'old'] ['lr', 'old']", output
    assert len(lines) == 7, output
    for line in lines[1:]:
        label, error_kind, message = line.split(" | ")
        assert (error_kind, message[:len(expected[1])]) == expected, line
    # Each refusal is told once, in those words: MLflow logs none of them.
    assert "Traceback" not in errors and "SQLAlchemy" not in errors, errors
