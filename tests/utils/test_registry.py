import os

import pytest

from kavrin.utils import registry, store
from kavrin.utils.constants import KAVRIN_MODEL_TAG


@pytest.fixture
def client(mlflow_home):
    from mlflow import MlflowClient

    return MlflowClient(tracking_uri="sqlite:///" + mlflow_home + "/kavrin.db")


@pytest.fixture
def experiment_id(client, mlflow_home):
    return client.create_experiment("models", artifact_location="file://" + mlflow_home + "/mlruns/models")


def add_version(client, experiment_id, name, dataset, tagged=True, files=("{name}.pkl",), owner=None):
    """Register a version of ``name`` the way a model zoo does, holding ``files`` in a new run
    (registered by the dashboard experiment of id ``owner``, when given)."""
    from mlflow.exceptions import MlflowException

    run = client.create_run(experiment_id)
    folder = run.info.artifact_uri[len("file://"):]
    os.makedirs(folder, exist_ok=True)
    for pattern in files:
        with open(os.path.join(folder, pattern.format(name=name)), "wb") as handle:
            handle.write(b"model")
    try:
        client.create_registered_model(name, tags={"artifact_type": KAVRIN_MODEL_TAG} if tagged else None)
    except MlflowException:
        pass
    tags = {"dataset": dataset} if owner is None else {"dataset": dataset, registry.OWNER_TAG: owner}
    version = client.create_model_version(name, source=experiment_id + "/" + run.info.run_id,
                                          run_id=run.info.run_id, tags=tags)
    return version, folder


def names(frame):
    return list(frame["Name"])


def test_listing_without_a_name_has_one_row_per_kavrin_model(client, experiment_id):
    add_version(client, experiment_id, "b", "d1")
    add_version(client, experiment_id, "b", "d2")
    add_version(client, experiment_id, "a", "d1")
    add_version(client, experiment_id, "foreign", "d1", tagged=False)
    client.create_registered_model("empty", tags={"artifact_type": KAVRIN_MODEL_TAG})

    frame = registry.list_registered_models_(mlflow_client=client, name=None, experiment_id=experiment_id,
                                             format="frame", flat=False)
    assert list(frame.columns) == ["Name", "Version", "Description", "Created Time", "Tags"]
    assert names(frame) == ["a", "b"] and list(frame.index) == [0, 1]
    assert list(frame["Version"]) == [1, 2] and frame.loc[1, "Tags"] == {"dataset": "d2"}


@pytest.mark.parametrize("name", ["x'y", 'q"q', "both'\"quotes", "a_b", "M"])
def test_listing_by_name_matches_exactly(client, experiment_id, name):
    for other in ("a_b", "aXb", "m", "M", "x'y", "q\"q", "both'\"quotes"):
        add_version(client, experiment_id, other, "d-" + other)
    add_version(client, experiment_id, name, "second")
    frame = registry.list_registered_models_(mlflow_client=client, name=name, experiment_id=None,
                                             format="frame", flat=False)
    assert names(frame) == [name, name] and list(frame["Version"]) == [1, 2]
    assert [tags["dataset"] for tags in frame["Tags"]] == ["d-" + name, "second"]
    assert registry.list_registered_models_(mlflow_client=client, name="missing", experiment_id=None,
                                            format="frame", flat=False).empty


def test_listing_follows_every_page(client, experiment_id, monkeypatch):
    monkeypatch.setattr(store, "_PAGE_SIZE", 2)
    for index in range(5):
        add_version(client, experiment_id, "m%d" % index, "d")
    add_version(client, experiment_id, "m3", "d")
    frame = registry.list_registered_models_(mlflow_client=client, name=None, experiment_id=None,
                                             format="frame", flat=False)
    assert names(frame) == ["m0", "m1", "m2", "m3", "m4"] and frame.loc[3, "Version"] == 2


def test_flat_listing_spreads_the_tags(client, experiment_id):
    add_version(client, experiment_id, "a", "d1")
    frame = registry.list_registered_models_(mlflow_client=client, name="a", experiment_id=None,
                                             format="frame", flat=True)
    assert "Tags" not in frame.columns and frame.loc[0, "Tags.dataset"] == "d1"


def test_unknown_format_is_refused(client):
    with pytest.raises(ValueError, match="Invalid format 'dict'"):
        registry.list_registered_models_(mlflow_client=client, name=None, experiment_id=None, format="dict",
                                         flat=False)


def test_delete_removes_the_versions_of_one_dataset_and_their_files(client, experiment_id):
    kept, kept_folder = add_version(client, experiment_id, "m", "keep")
    gone, gone_folder = add_version(client, experiment_id, "m", "drop")
    shared_run_file, user_folder = add_version(client, experiment_id, "m", "drop", files=("{name}.pkl", "notes.txt"))

    registry.delete_registered_model_(mlflow_client=client, name="m", dataset="drop", experiment_id=experiment_id)
    frame = registry.list_registered_models_(mlflow_client=client, name="m", experiment_id=None, format="frame",
                                             flat=False)
    assert list(frame["Version"]) == [1]
    assert os.listdir(kept_folder) == ["m.pkl"]
    assert not os.path.exists(gone_folder) and client.get_run(gone.run_id).info.lifecycle_stage == "deleted"
    # A run that holds other files is not the registry's to delete.
    assert os.listdir(user_folder) == ["notes.txt"]
    assert client.get_run(shared_run_file.run_id).info.lifecycle_stage == "active"

    registry.delete_registered_model_(mlflow_client=client, name="m", dataset="keep", experiment_id=None)
    assert client.search_registered_models() == []


def test_versions_sharing_a_file_keep_it_until_the_last_goes(client, experiment_id):
    first, folder = add_version(client, experiment_id, "m", "keep")
    client.create_model_version("m", source=first.source, run_id=first.run_id, tags={"dataset": "drop"})
    registry.delete_registered_model_(mlflow_client=client, name="m", dataset="drop", experiment_id=None)
    assert os.listdir(folder) == ["m.pkl"]


@pytest.mark.parametrize("name, dataset, message", [("nope", "d", r"^Cannot find registered model nope\.$"),
                                                    ("m", "other", "has no version of the dataset other")])
def test_delete_of_nothing_is_an_error(client, experiment_id, name, dataset, message):
    add_version(client, experiment_id, "m", "d")
    with pytest.raises(ValueError, match=message):
        registry.delete_registered_model_(mlflow_client=client, name=name, dataset=dataset, experiment_id=None)
    assert len(registry.model_versions(client, "m")) == 1


def test_an_experiment_deletes_and_lists_only_its_own_versions(client, experiment_id):
    first = client.create_experiment("A")
    second = client.create_experiment("B")
    add_version(client, experiment_id, "m", "d", owner=first)
    add_version(client, experiment_id, "m", "d", owner=second)
    add_version(client, experiment_id, "m", "d")  # stored before versions named their experiment
    add_version(client, experiment_id, "m", "d", owner=first)

    def listed(owner, claims=()):
        frame = registry.list_model_versions_(mlflow_client=client, dataset="d", owner=owner, claims=claims)
        return list(frame["Version"])

    assert listed(None) == [1, 2, 3, 4]
    assert listed(first) == [1, 4] and listed(second, claims={"d:m"}) == [2, 3]
    with pytest.raises(ValueError, match="has no version of the dataset d registered by this experiment: version 1 "
                                         "belongs to experiment 'A'; version 2 belongs to experiment 'B'; version 3 "
                                         "belongs to no dashboard experiment; version 4 belongs to experiment 'A'."):
        registry.delete_registered_model_(mlflow_client=client, name="m", dataset="d", owner="elsewhere")
    assert listed(None) == [1, 2, 3, 4]

    registry.delete_registered_model_(mlflow_client=client, name="m", dataset="d", owner=second, claims={"d:m"})
    assert listed(None) == [1, 4]
    registry.delete_registered_model_(mlflow_client=client, name="m", dataset="d", owner=first)
    assert client.search_registered_models() == []
