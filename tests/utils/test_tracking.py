import importlib
import os

import pytest

from kavrin.utils import tracking
from kavrin.utils.tracking import clear_mlflow_home, get_mlflow_config, get_mlflow_home, set_mlflow_home


def mlflow_default_locations():
    return [importlib.import_module(m).DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH
            for m in tracking._MLFLOW_DEFAULT_LOCATION_MODULES]


@pytest.fixture
def user_home(tmp_path, monkeypatch):
    home = tmp_path / "u"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return str(home)


def test_default_home_and_uris(user_home, monkeypatch):
    monkeypatch.delenv("MLFLOW_HOME")
    home, uri, artifacts = get_mlflow_config()
    assert home == user_home + "/kavrin_mlflow"
    assert uri == "sqlite:///" + user_home + "/kavrin_mlflow/kavrin.db"
    assert artifacts == user_home + "/kavrin_mlflow/mlruns"
    assert os.path.isdir(home)
    assert mlflow_default_locations() == ["file://" + artifacts] * 5


@pytest.mark.parametrize(
    "value, home, uri, artifact_uri",
    [
        ("~/store", "{u}/store", "sqlite:///{u}/store/kavrin.db", "file://{u}/store/mlruns"),
        ("store", "store", "sqlite:///store/kavrin.db", "file:///store/mlruns"),
        ("{t}/s/", "{t}/s/", "sqlite:///{t}/s//kavrin.db", "file://{t}/s//mlruns"),
    ],
)
def test_home_from_the_environment_is_not_normalised(user_home, tmp_path, monkeypatch, value, home, uri,
                                                     artifact_uri):
    fill = dict(u=user_home, t=str(tmp_path))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MLFLOW_HOME", value.format(**fill))
    assert get_mlflow_config()[:2] == (home.format(**fill), uri.format(**fill))
    assert os.path.isdir(home.format(**fill))
    assert mlflow_default_locations()[0] == artifact_uri.format(**fill)


def test_set_home_expands_and_checks_its_type(user_home, monkeypatch):
    set_mlflow_home("~/abc")
    assert os.environ["MLFLOW_HOME"] == user_home + "/abc" and os.path.isdir(user_home + "/abc")
    set_mlflow_home()
    assert os.environ["MLFLOW_HOME"] == user_home + "/kavrin_mlflow"
    with pytest.raises(TypeError, match=r"'mlflow_home' has incorrect type \(expected str, got int\)"):
        set_mlflow_home(5)
    assert os.environ["MLFLOW_HOME"] == user_home + "/kavrin_mlflow"


def test_set_home_moves_mlflow_default_only_at_next_lookup(tmp_path):
    get_mlflow_home()
    before = mlflow_default_locations()
    set_mlflow_home(str(tmp_path / "new"))
    assert mlflow_default_locations() == before
    assert get_mlflow_config()[0] == str(tmp_path / "new")
    assert mlflow_default_locations()[0] == "file://" + str(tmp_path / "new") + "/mlruns"


def test_clear_removes_the_store_but_never_foreign_files(tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    clear_mlflow_home()  # no folder yet: created and removed again
    assert not home.exists()

    (home / "mlruns" / "1").mkdir(parents=True)
    (home / "kavrin.db").write_text("db")
    clear_mlflow_home()
    assert not home.exists()

    (home / "mlruns").mkdir(parents=True)
    (home / "kavrin.db").write_text("db")
    (home / "notes.txt").write_text("mine")
    clear_mlflow_home()
    assert sorted(os.listdir(home)) == ["notes.txt"]


def test_store_fixture_gives_a_usable_empty_store(mlflow_home):
    from mlflow.tracking import MlflowClient

    home, uri, _ = get_mlflow_config()
    assert home == mlflow_home
    client = MlflowClient(tracking_uri=uri)
    assert [e.name for e in client.search_experiments()] == ["Default"]
    experiment_id = client.create_experiment("x")
    assert client.get_experiment(experiment_id).artifact_location.startswith("file://" + mlflow_home + "/mlruns")
