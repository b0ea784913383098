"""Processes that register into the tracking store named by MLFLOW_HOME and are killed on the way.

Run as ``python store_child.py JOB ...``, each JOB "KIND,NAME,STEP": KIND is "dataset",
"model" or "result"; STEP is "before:" or "after:" and a tracking-client method (or "move",
the placing of one artifact into its run, or "write_frame", the writing of one table of a
data set), where the job's process kills itself with SIGKILL, or "loop=SECONDS": register
NAME-0, NAME-1, ... until killed that long after starting.
The modules are imported once and every job runs in a process forked from this one, all
at the same time; each job's exit code is printed as "JOB CODE".
"""

from __future__ import annotations

import os
import shutil
import signal
import sys
import time
import traceback

import numpy as np
import pandas as pd

SUITE_NAME = "kills"
ZOO_EXPERIMENT = "kills-zoo"
MODEL = "lin"


def build_dataset():
    from kavrin.data.dataset import LocalDataSet

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=40), "x2": rng.normal(size=40), "y": rng.normal(size=40)})
    dataset = LocalDataSet(name="kills")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_random_split(test_ratio=0.25, random_state=0)
    return dataset


def build_zoo(dataset):
    from sklearn.linear_model import LinearRegression

    from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
    from kavrin.models.zoo import LocalModelZoo

    zoo = LocalModelZoo(dataset, experiment_name=ZOO_EXPERIMENT)
    zoo.add_model(KvSKLearnRegressor(LinearRegression(), name=MODEL))
    zoo.train(MODEL)
    return zoo


def build_suite():
    from kavrin.testsuite.suite import LocalTestSuite

    return LocalTestSuite(name=SUITE_NAME)


def result():
    from kavrin.utils.results import ValidationResult

    return ValidationResult(key="diagnose_accuracy_table", data="kills", model=MODEL, inputs={"dataset": "test"},
                            value={"AUC": 0.5}, table=pd.DataFrame({"AUC": [0.5, 0.6]}), options=None)


def fill_store(names=("ds", "lin", "acc")):
    """Register a data set, a model and a result under ``names`` into the store of MLFLOW_HOME."""
    dataset = build_dataset()
    dataset.register(name=names[0])
    build_zoo(dataset).register(MODEL, register_name=names[1])
    build_suite().register(names[2], result())


def check_loads(names=("ds", "lin", "acc"), report=None):
    """Assert that what :func:`fill_store` registered under ``names`` is listed and loads; export a report."""
    from kavrin.data.dataset import LocalDataSet

    dataset = LocalDataSet()
    assert names[0] in dataset.list_registered_data()["Name"].tolist()
    dataset.load_registered_data(names[0])
    assert dataset.shape[0] == 40
    zoo = build_zoo(build_dataset())
    assert names[1] in zoo.list_registered_models()["Name"].tolist()
    assert zoo.load_registered_model(names[1]).name == names[1] + "-1"
    suite = build_suite()
    assert names[2] in suite.list_registered_tests()["Name"].tolist()
    assert suite.load_registered_test(names[2])["value"] == {"AUC": 0.5}
    if report is not None:
        suite.export_report(report)
        assert os.path.getsize(report) > 0


def registrar(kind):
    """A function that registers one thing of ``kind`` under a name."""
    if kind == "dataset":
        dataset = build_dataset()
        return lambda name: dataset.register(name=name)
    if kind == "model":
        zoo = build_zoo(build_dataset())
        return lambda name: zoo.register(MODEL, register_name=name)
    suite = build_suite()
    return lambda name: suite.register(name, result())


def _die():
    os.kill(os.getpid(), signal.SIGKILL)


def kill_at(step):
    """Make the process kill itself before or after the first call of one step."""
    when, method = step.split(":")
    if method == "move":
        owner = shutil
    elif method == "write_frame":
        from kavrin.data import _registration as owner
    else:
        from mlflow.tracking import MlflowClient as owner
    original = getattr(owner, method)

    def hooked(*args, **kwargs):
        if when == "before":
            _die()
        answer = original(*args, **kwargs)
        _die()
        return answer

    setattr(owner, method, hooked)


def _run(kind, name, step, ready):
    register = registrar(kind)
    if step.startswith("loop"):
        os.write(ready, b"r")
        count = 0
        while True:
            register("%s-%d" % (name, count))
            count += 1
    kill_at(step)
    register(name)
    print("the registration of %s ended without being killed" % name, file=sys.stderr)


def _fork(job):
    ready_read, ready_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            _run(*job.split(","), ready_write)
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(1)
    os.close(ready_write)
    return pid, ready_read


def main(jobs):
    # Everything is imported before forking, so that no job pays for it; the store is not
    # opened yet.
    import mlflow.store.model_registry.sqlalchemy_store  # noqa: F401
    import mlflow.store.tracking.sqlalchemy_store  # noqa: F401
    import sklearn.linear_model  # noqa: F401

    import kavrin.models.wrappers.sklearn  # noqa: F401
    import kavrin.models.zoo  # noqa: F401
    import kavrin.testsuite.suite  # noqa: F401

    build_dataset()
    result()

    started = {job: _fork(job) for job in jobs}
    for job, (pid, ready) in started.items():
        if ",loop=" in job:
            if os.read(ready, 1):
                time.sleep(float(job.split("=")[1]))
            os.kill(pid, signal.SIGKILL)
    for job, (pid, _) in started.items():
        _, status = os.waitpid(pid, 0)
        print(job, os.waitstatus_to_exitcode(status), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
