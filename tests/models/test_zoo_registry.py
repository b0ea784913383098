import copy
import os

import numpy as np
import pytest
from mlflow.entities import ViewType
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

from kavrin.models.wrappers.arbitrary import KvClassifier, KvRegressor
from kavrin.models.wrappers.builtin.linear import KvElasticNet
from kavrin.models.wrappers.builtin.xgb import KvXGBRegressor
from kavrin.models.wrappers.scored import KvScoredRegressor
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models import zoo as zoo_module
from kavrin.models.zoo import LocalModelZoo
from kavrin.utils.constants import KAVRIN_MODEL_TAG

pytestmark = pytest.mark.usefixtures("mlflow_home")


@pytest.fixture
def zoo(regression_dataset):
    zoo = LocalModelZoo(regression_dataset, experiment_name="registry-zoo")
    zoo.add_model(KvSKLearnRegressor(LinearRegression(), name="xgb"))
    zoo.add_model(KvElasticNet(name="enet", alpha=0.01))
    zoo.train_all(silent=True)
    return zoo


def active_runs(zoo):
    return zoo.mlflow_client.search_runs([zoo.experiment_id], run_view_type=ViewType.ACTIVE_ONLY)


def store_is_empty(zoo):
    return active_runs(zoo) == [] and zoo.mlflow_client.search_registered_models() == []


def test_register_list_load_delete_round_trip(zoo, regression_dataset, mlflow_home):
    X = regression_dataset.get_X_y_data(dataset="test")[0]
    zoo.register("xgb")
    zoo.register("xgb", description="second")

    listing = zoo.list_registered_models()
    assert list(listing.columns[:2]) == ["Name", "Version"] and "Tags" in listing.columns
    assert listing.to_dict("records")[0]["Name"] == "xgb" and listing.loc[0, "Version"] == 2
    versions = zoo.list_registered_models("xgb")
    assert list(versions.index) == [0, 1] and list(versions["Version"]) == [1, 2]
    assert all(type(v) is int for v in versions["Version"])
    assert versions.loc[1, "Tags"] == {"dataset": "reg-data"} and versions.loc[1, "Description"] == "second"

    latest = zoo.load_registered_model("xgb")
    first = zoo.load_registered_model("xgb", version=1)
    assert (latest.name, first.name) == ("xgb-2", "xgb-1")
    assert zoo.get_model("xgb").name == "xgb" and zoo.list_model_names() == ["xgb", "enet"]
    np.testing.assert_allclose(latest.predict(X), zoo.get_model("xgb").predict(X))

    version = zoo.mlflow_client.get_model_version("xgb", "2")
    assert version.source == zoo.experiment_id + "/" + version.run_id
    assert os.path.isfile(os.path.join(mlflow_home, "mlruns", zoo.experiment_id, version.run_id, "artifacts",
                                       "xgb.pkl"))
    registered = zoo.mlflow_client.get_registered_model("xgb")
    assert registered.tags == {"artifact_type": KAVRIN_MODEL_TAG, "experiment_id": zoo.experiment_id}

    zoo.delete_registered_model("xgb", "reg-data")
    assert zoo.list_registered_models().empty
    assert active_runs(zoo) == []
    with pytest.raises(ValueError, match=r"^Cannot find registered model xgb\.$"):
        zoo.load_registered_model("xgb")


def test_register_name_becomes_file_and_registered_model(zoo, mlflow_home):
    zoo.register("enet", register_name="best")
    version = zoo.mlflow_client.get_model_version("best", "1")
    folder = os.path.join(mlflow_home, "mlruns", zoo.experiment_id, version.run_id, "artifacts")
    assert os.listdir(folder) == ["best.pkl"]
    loaded = zoo.load_registered_model("best")
    assert isinstance(loaded, KvElasticNet) and loaded.name == "best-1"


def test_version_tags_take_the_zoos_dataset_and_leave_the_callers_dict(zoo):
    tags = {"dataset": "elsewhere", "owner": "risk"}
    zoo.register("xgb", tags=tags)
    assert tags == {"dataset": "elsewhere", "owner": "risk"}
    assert zoo.mlflow_client.get_model_version("xgb", "1").tags == {"dataset": "reg-data", "owner": "risk"}


def test_registered_models_are_shared_across_zoos(zoo, regression_dataset):
    zoo.register("xgb")
    other = LocalModelZoo(regression_dataset)
    other.add_model(KvSKLearnRegressor(LinearRegression(), name="xgb"))
    other.train("xgb")
    other.register("xgb")
    assert other.load_registered_model("xgb").name == "xgb-2"
    tags = zoo.mlflow_client.get_registered_model("xgb").tags
    assert tags["experiment_id"] == zoo.experiment_id


def test_version_stored_under_runs_prefix_is_looked_up_in_the_loading_zoo(zoo):
    zoo._register_model("xgb", zoo.get_model("xgb"), register_name="plain")
    assert zoo.mlflow_client.get_model_version("plain", "1").source.startswith("runs:/")
    assert zoo.load_registered_model("plain").name == "plain-1"


def test_register_into_an_existing_run_of_the_zoo(zoo, regression_dataset):
    run_id = zoo.mlflow_client.create_run(zoo.experiment_id).info.run_id
    zoo.register("xgb", run_id=run_id)
    zoo.register("enet", run_id=run_id)
    assert zoo.mlflow_client.get_model_version("xgb", "1").run_id == run_id
    assert sorted(a.path for a in zoo.mlflow_client.list_artifacts(run_id)) == ["enet.pkl", "xgb.pkl"]
    with pytest.raises(ValueError, match="already holds xgb.pkl"):
        zoo.register("xgb", run_id=run_id)

    foreign = LocalModelZoo(regression_dataset, experiment_name="elsewhere")
    foreign_run = foreign.mlflow_client.create_run(foreign.experiment_id).info.run_id
    with pytest.raises(ValueError, match="is not an active run of the model zoo's experiment"):
        zoo.register("xgb", register_name="moved", run_id=foreign_run)
    with pytest.raises(ValueError, match="^Cannot find run nope.$"):
        zoo.register("xgb", register_name="moved", run_id="nope")
    assert [m.name for m in zoo.mlflow_client.search_registered_models()] == ["enet", "xgb"]


@pytest.mark.parametrize("register_name", ["a/b", "..", "../x", "x\\y", "x:y", "a*b", "", " lead", "trail.",
                                           ".hidden", "x" * 252, "new\nline"])
def test_unsafe_registered_names_are_refused_before_anything_is_written(zoo, register_name):
    with pytest.raises(ValueError, match="Invalid model name"):
        zoo.register("xgb", register_name=register_name)
    assert store_is_empty(zoo)


@pytest.mark.parametrize("register_name", ["credit score v1.2", "Model_7-final", "modèle"])
def test_ordinary_names_are_accepted(zoo, register_name):
    zoo.register("xgb", register_name=register_name)
    assert zoo.load_registered_model(register_name).name == register_name + "-1"


def test_model_that_cannot_be_saved_leaves_nothing(zoo):
    zoo.add_model(KvRegressor(lambda X: X[:, 0], name="lambda"))
    with pytest.raises(Exception, match="pickle|lambda"):
        zoo.register("lambda")
    assert store_is_empty(zoo)


@pytest.mark.parametrize("failing_step", ["put_artifacts", "create_model_version"])
def test_registration_failing_part_way_leaves_no_run_or_version(zoo, monkeypatch, mlflow_home, failing_step):
    def fail(*args, **kwargs):
        raise RuntimeError("store failure")

    monkeypatch.setattr(zoo_module if failing_step == "put_artifacts" else zoo.mlflow_client, failing_step, fail)
    with pytest.raises(RuntimeError, match="store failure"):
        zoo.register("xgb")
    assert store_is_empty(zoo)
    folder = os.path.join(mlflow_home, "mlruns", zoo.experiment_id)
    assert not os.path.exists(folder) or not os.listdir(folder)


def test_failed_new_version_keeps_the_earlier_ones(zoo, monkeypatch):
    zoo.register("xgb")
    run_id = zoo.mlflow_client.create_run(zoo.experiment_id).info.run_id
    monkeypatch.setattr(zoo.mlflow_client, "create_model_version",
                        lambda *a, **k: (_ for _ in ()).throw(RuntimeError("store failure")))
    with pytest.raises(RuntimeError):
        zoo.register("xgb", run_id=run_id)
    monkeypatch.undo()
    assert list(zoo.list_registered_models("xgb")["Version"]) == [1]
    assert zoo.mlflow_client.list_artifacts(run_id) == []
    assert zoo.mlflow_client.get_run(run_id).info.lifecycle_stage == "active"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda z: z.register("xgb", tags=["a"]), "'tags' has incorrect type \\(expected dict, got list\\)"),
        (lambda z: z.register(None), "'name' has incorrect type"),
        (lambda z: z.load_registered_model("xgb", version="1"), "'version' has incorrect type"),
        (lambda z: z.load_registered_model("xgb", version=True), "expected int, got bool"),
        (lambda z: z.list_registered_models(format=None), "'format' has incorrect type"),
        (lambda z: z.delete_registered_model("xgb", None), "'dataset' has incorrect type"),
        (lambda z: z.delete_registered_model("xgb"), "positional argument"),
    ],
)
def test_argument_types_are_checked_before_anything_is_written(zoo, call, message):
    with pytest.raises(TypeError, match=message):
        call(zoo)
    assert store_is_empty(zoo)


def test_load_failures(zoo, mlflow_home):
    with pytest.raises(ValueError, match=r"^Cannot find registered model nope\.$"):
        zoo.load_registered_model("nope", version=1)
    zoo.register("xgb")
    with pytest.raises(ValueError, match=r"^Cannot find registered dataset version 9\.$"):
        zoo.load_registered_model("xgb", version=9)
    version = zoo.mlflow_client.get_model_version("xgb", "1")
    os.remove(os.path.join(mlflow_home, "mlruns", zoo.experiment_id, version.run_id, "artifacts", "xgb.pkl"))
    with pytest.raises(FileNotFoundError):
        zoo.load_registered_model("xgb")


def predict_first_column(X):
    return np.asarray(X)[:, 0]


def learn_nothing(X, y, sample_weight):
    pass


@pytest.mark.parametrize("model", [
    KvElasticNet(alpha=0.01),  # a built-in model
    KvXGBRegressor(n_estimators=2),
    KvSKLearnRegressor(LinearRegression()),
], ids=type)
def test_a_model_never_fitted_is_refused_naming_it_before_anything_is_written(zoo, model):
    zoo.add_model(model, name="untrained")
    with pytest.raises(NotFittedError, match="^Model untrained is not fitted: train it .train or train_all. before "
                                             "registering it.$"):
        zoo.register("untrained", register_name="kept")
    assert store_is_empty(zoo)
    zoo.train("untrained")
    zoo.register("untrained", register_name="kept")
    assert zoo.load_registered_model("kept").name == "kept-1"


@pytest.mark.parametrize("model", [
    KvRegressor(predict_first_column),
    # Its function may predict with what was trained elsewhere: nothing says it cannot.
    KvRegressor(predict_first_column, fit_function=learn_nothing),
    KvClassifier(predict_first_column),
    KvScoredRegressor(None, prediction_name="score"),
], ids=["KvRegressor", "KvRegressor with a training function", "KvClassifier", "KvScoredRegressor"])
def test_models_with_nothing_to_learn_register_as_they_are(zoo, model):
    zoo.add_model(model, name="ready")
    zoo.register("ready")
    assert type(zoo.load_registered_model("ready")) is type(model)


def test_register_of_an_unknown_model_writes_nothing(zoo):
    with pytest.raises(ValueError, match="^Model nope not found$"):
        zoo.register("nope")
    assert store_is_empty(zoo)


def test_a_model_registered_with_outputs_that_are_not_finite_still_loads(classification_dataset):
    # Diverged trainings are refused when a model is fitted; one stored before that is read as stored.
    from kavrin.models.wrappers.builtin.neural_tree import KvNeuralTreeClassifier

    X, y, _ = classification_dataset.get_X_y_data(dataset="train")
    model = KvNeuralTreeClassifier(n_estimators=2, epochs=1, name="nt").fit(X, y.ravel())
    for weights in model.net_.parameters():
        weights.data.fill_(np.inf)
    zoo = LocalModelZoo(classification_dataset)
    zoo.add_model(model)
    zoo.register("nt")
    loaded = zoo.load_registered_model("nt")
    assert loaded.name == "nt-1" and not np.isfinite(loaded.decision_function(X)).all()


def model_runs(zoo, mlflow_home):
    """The active runs of the zoo's experiment that hold a model file: run id to its files."""
    found = {}
    for run in active_runs(zoo):
        folder = os.path.join(mlflow_home, "mlruns", zoo.experiment_id, run.info.run_id, "artifacts")
        files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        if any(name.endswith(".pkl") for name in files):
            found[run.info.run_id] = files
    return found


def run_of(zoo, name, version):
    return zoo.mlflow_client.get_model_version(name, str(version)).run_id


@pytest.mark.parametrize("stored_before_marks", [False, True], ids=["marked", "stored-before-marks"])
def test_a_deletion_stopped_after_its_versions_leaves_its_runs_to_the_next_registration(
        zoo, regression_dataset, monkeypatch, mlflow_home, stored_before_marks):
    from kavrin.utils import registry
    from kavrin.utils.store import STATE_TAG

    client = zoo.mlflow_client
    zoo.register("xgb")
    zoo.register("xgb")
    zoo.register("enet")
    other_data = copy.copy(regression_dataset)
    other_data.name = "other-data"
    other = LocalModelZoo(other_data, experiment_name="other-zoo")
    other.add_model(zoo.get_model("xgb"), name="xgb")
    other.register("xgb")
    other.register("xgb", register_name="lone")
    # A run of the other zoo whose version went the same way stays: it is that zoo's to tidy.
    other_orphan = run_of(other, "lone", 1)
    client.delete_registered_model("lone")
    doomed = [run_of(zoo, "xgb", 1), run_of(zoo, "xgb", 2)]
    if stored_before_marks:
        for run in active_runs(zoo):
            client.delete_tag(run.info.run_id, STATE_TAG)
    # An unmarked run filling its file, as a registration of an earlier version (without the lock) does.
    under_way = client.create_run(zoo.experiment_id).info.run_id
    folder = os.path.join(mlflow_home, "mlruns", zoo.experiment_id, under_way, "artifacts")
    os.makedirs(folder)
    with open(os.path.join(folder, "late.pkl"), "wb") as handle:
        handle.write(b"x")

    def killed(*args, **kwargs):
        raise SystemExit("killed")

    with monkeypatch.context() as patch, pytest.raises(SystemExit):
        patch.setattr(registry, "remove_model_run_file", killed)
        zoo.delete_registered_model("xgb", "reg-data")
    assert [int(v) for v in zoo.list_registered_models("xgb")["Version"]] == [3]
    assert set(doomed) <= set(model_runs(zoo, mlflow_home))

    fresh = LocalModelZoo(regression_dataset, experiment_name="registry-zoo")
    fresh.add_model(zoo.get_model("enet"), name="enet")
    fresh.register("enet", register_name="fresh")
    assert model_runs(zoo, mlflow_home) == {run_of(zoo, "enet", 1): ["enet.pkl"],
                                            run_of(zoo, "fresh", 1): ["fresh.pkl"], under_way: ["late.pkl"]}
    for run_id in doomed:
        assert client.get_run(run_id).info.lifecycle_stage == "deleted"
        assert not os.path.exists(os.path.join(mlflow_home, "mlruns", zoo.experiment_id, run_id))
    assert fresh.load_registered_model("enet").name == "enet-1"
    assert fresh.load_registered_model("xgb").name == "xgb-3"
    assert model_runs(other, mlflow_home) == {run_of(other, "xgb", 3): ["xgb.pkl"], other_orphan: ["lone.pkl"]}
