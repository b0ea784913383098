"""The tracking store under kills and a second process: registrations complete or invisible, set-up under a lock."""

from __future__ import annotations

import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.utils.constants import KAVRIN_DATASET_TAG
from kavrin.utils.store import PENDING, STATE_TAG, pending
from tests.conftest import copy_store, reset_mlflow_state
from tests.utils import store_child

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_child.py")
# Each kind is stopped after every step of its registration that leaves something behind.
KILL_STEPS = {
    "dataset": ["after:write_frame", "after:create_run", "after:move", "before:set_terminated", "before:set_tag"],
    "model": ["after:create_run", "after:move", "after:create_registered_model", "after:create_model_version"],
    "result": ["after:create_run", "after:move"],
}


def _step_name(step):
    return step.replace(":", "-").replace("_", "-")


@pytest.fixture(scope="module")
def killed_store(tmp_path_factory, _mlflow_template_db):
    """One store into which processes registering every kind were killed at every step."""
    home = tmp_path_factory.mktemp("killed_store")
    copy_store(_mlflow_template_db, home)
    system_temporary = tmp_path_factory.mktemp("killed_store_tmp")
    jobs = ["%s,%s,%s" % (kind, _step_name(step), step) for kind, steps in KILL_STEPS.items() for step in steps]
    # Beside them, one process per kind that registers again and again until it is killed.
    delays = random.Random(11).sample([0.3, 0.6, 0.9, 1.2, 1.5], len(KILL_STEPS))
    jobs += ["%s,random,loop=%s" % (kind, delay) for kind, delay in zip(KILL_STEPS, delays)]
    done = subprocess.run([sys.executable, CHILD, *jobs], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, MLFLOW_HOME=str(home), TMPDIR=str(system_temporary)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [word for job in jobs for word in (job, "-9")], done.stderr
    # Registrations write their files inside the store, never into the system's temporary folder.
    assert os.listdir(system_temporary) == []
    return str(home)


@pytest.fixture
def in_killed_store(killed_store, monkeypatch):
    monkeypatch.setenv("MLFLOW_HOME", killed_store)
    reset_mlflow_state()
    yield killed_store
    reset_mlflow_state()


def _pending_runs(client, experiment_id):
    return client.search_runs([experiment_id], filter_string="tags.`%s` = '%s'" % (STATE_TAG, PENDING))


def test_killed_data_set_registrations_leave_nothing_listed_that_cannot_load(in_killed_store):
    dataset = store_child.build_dataset()
    for name in dataset.list_registered_data()["Name"]:
        LocalDataSet().load_registered_data(name)
    for step in KILL_STEPS["dataset"]:
        # A plain retry under the same name replaces what the killed registration left.
        dataset.register(name=_step_name(step))
        assert dataset.list_registered_data(_step_name(step)).shape[0] == 1
        LocalDataSet().load_registered_data(_step_name(step))
    client = dataset.mlflow_client
    assert _pending_runs(client, client.get_experiment_by_name(KAVRIN_DATASET_TAG).experiment_id) == []
    # What killed registrations were writing went with the next registration.
    assert len(os.listdir(os.path.join(in_killed_store, "mlruns", ".staging"))) == 0


def test_killed_model_registrations_leave_nothing_listed_that_cannot_load(in_killed_store):
    zoo = store_child.build_zoo(store_child.build_dataset())
    for row in zoo.list_registered_models().to_dict("records"):
        zoo.load_registered_model(row["Name"], version=row["Version"])
    for step in KILL_STEPS["model"]:
        zoo.register(store_child.MODEL, register_name=_step_name(step))
        for version in zoo.list_registered_models(_step_name(step))["Version"]:
            zoo.load_registered_model(_step_name(step), version=version)
    # No run of the zoo is left without the version it was made for.
    for run in zoo.mlflow_client.search_runs([zoo.experiment_id]):
        assert zoo.mlflow_client.search_model_versions("run_id = '%s'" % run.info.run_id), run.data.tags


def test_killed_result_registrations_leave_nothing_listed_that_cannot_load(in_killed_store, tmp_path):
    suite = store_child.build_suite()
    for name in suite.list_registered_tests()["Name"]:
        assert suite.load_registered_test(name)["key"] == "diagnose_accuracy_table"
    suite.export_report(str(tmp_path / "before.html"))
    for step in KILL_STEPS["result"]:
        suite.register(_step_name(step), store_child.result())
        assert suite.list_registered_tests(_step_name(step)).shape[0] == 1
    assert _pending_runs(suite.mlflow_client, suite.experiment_id) == []
    suite.export_report(str(tmp_path / "after.html"))


def test_runs_registered_before_marks_count_when_their_files_are_there(mlflow_home, tmp_path):
    dataset = store_child.build_dataset()
    dataset.register(name="old")
    client = dataset.mlflow_client
    (run,) = client.search_runs([client.get_experiment_by_name(KAVRIN_DATASET_TAG).experiment_id])
    client.delete_tag(run.info.run_id, STATE_TAG)
    assert dataset.list_registered_data()["Name"].tolist() == ["old"]
    LocalDataSet().load_registered_data("old")
    # Without its files, or never ended, an unmarked run is one that a kill interrupted.
    client.create_run(run.info.experiment_id, run_name="cut", tags={"kavrin.dataset_name": "cut"})
    assert dataset.list_registered_data()["Name"].tolist() == ["old"]
    dataset.register(name="cut")


def test_orphans_are_removed_by_the_next_registration_and_finished_ones_kept(mlflow_home):
    zoo = store_child.build_zoo(store_child.build_dataset())
    client = zoo.mlflow_client
    orphan = client.create_run(zoo.experiment_id, tags=pending())
    zoo.register(store_child.MODEL, register_name="kept")
    version = client.get_model_version("kept", "1")
    # Killed between its version and its mark: the registration had written everything.
    client.set_tag(version.run_id, STATE_TAG, PENDING)
    zoo.register(store_child.MODEL, register_name="next")
    assert client.get_run(orphan.info.run_id).info.lifecycle_stage == "deleted"
    assert not os.path.exists(os.path.join(mlflow_home, "mlruns", zoo.experiment_id, orphan.info.run_id))
    assert client.get_run(version.run_id).data.tags[STATE_TAG] == "complete"
    assert zoo.load_registered_model("kept").name == "kept-1"


OPEN_AT_ONCE = textwrap.dedent("""
    import logging, sys
    logging.basicConfig(level=logging.INFO, stream=sys.stderr)
    from alembic import command
    from kavrin.testsuite.suite import LocalTestSuite
    from tests.utils.store_child import result

    def upgrade_when_told(*args, upgrade=command.upgrade, **kwargs):
        # Stopped in the middle of setting the store up: its first tables exist, the rest not.
        print("midway", flush=True)
        sys.stdin.readline()
        return upgrade(*args, **kwargs)

    if sys.argv[1] == "first":
        command.upgrade = upgrade_when_told
    print("ready", flush=True)
    sys.stdin.readline()
    suite = LocalTestSuite(name="both")
    suite.register(sys.argv[1], result())
    logging.getLogger("user").info("the user's own line")
""")


def test_two_processes_open_a_new_store_at_once_quietly(tmp_path, monkeypatch):
    home = tmp_path / "new_store"
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, MLFLOW_HOME=str(home),
               PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    first, second = [
        subprocess.Popen([sys.executable, "-c", OPEN_AT_ONCE, name], env=env, cwd=str(tmp_path), text=True,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for name in ("first", "second")]

    def tell(child):
        child.stdin.write("go\n")
        child.stdin.flush()

    for child in (first, second):
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
    tell(first)
    assert first.stdout.readline().strip() == "midway", first.stderr.read()
    # The second opens the store while the first is setting it up, and the first goes on
    # while the second would be setting it up too.
    tell(second)
    time.sleep(1)
    tell(first)
    for child in (first, second):
        _, errors = child.communicate(timeout=300)
        assert child.returncode == 0, errors
        assert "the user's own line" in errors
        for line in ("Creating initial MLflow database tables", "Context impl", "non-transactional DDL",
                     "Updating database tables"):
            assert line not in errors
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    reset_mlflow_state()
    from kavrin.testsuite.suite import LocalTestSuite

    assert sorted(LocalTestSuite(name="both").list_registered_tests()["Name"]) == ["first", "second"]


REGISTER_INTO_RUN_AND_DIE = textwrap.dedent("""
    import sys
    from tests.utils import store_child

    zoo = store_child.build_zoo(store_child.build_dataset())
    store_child.kill_at("before:create_model_version")
    zoo.register(store_child.MODEL, register_name="in-run", run_id=sys.argv[1])
""")


def test_a_model_killed_while_registering_into_a_given_run_can_be_registered_there_again(mlflow_home):
    zoo = store_child.build_zoo(store_child.build_dataset())
    run_id = zoo.mlflow_client.create_run(zoo.experiment_id).info.run_id
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, MLFLOW_HOME=mlflow_home,
               PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    killed = subprocess.run([sys.executable, "-c", REGISTER_INTO_RUN_AND_DIE, run_id], env=env, cwd=root,
                            capture_output=True, text=True, timeout=300)
    assert killed.returncode == -9, killed.stderr
    assert zoo.list_registered_models().empty
    zoo.register(store_child.MODEL, register_name="in-run", run_id=run_id)
    assert zoo.load_registered_model("in-run").name == "in-run-1"
    # Once a version loads that file, the run keeps it.
    with pytest.raises(ValueError, match="already holds in-run.pkl"):
        zoo.register(store_child.MODEL, register_name="in-run", run_id=run_id)
    assert zoo.list_registered_models("in-run")["Version"].tolist() == [1]
