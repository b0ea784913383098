"""Processes that run the processing panel of experiment "E" again, or reset it, and are killed on the way.

Run as ``python processing_child.py JOB ...``, each JOB "POINT,NAME,HOME": in the store at
HOME, open experiment "E" and its processing panel, run it with the register name NAME
(``build_experiment`` made "src_pq" the one registered before), or with NAME ``RESET`` reset
the experiment (``clear``), and kill the process at POINT (see ``kill_at``). The modules are
imported once and every job runs in a process forked from this one; each job's exit code is
printed as "JOB CODE": ``KILLED`` when it was killed, 0 when the run ended first.
"""

from __future__ import annotations

import os
import sys
import traceback

import numpy as np
import pandas as pd

EXPERIMENT = "E"
PROCESSED = "src_pq_" + EXPERIMENT
KILLED = 77
RESET = "reset"
# The client calls that write into the store (besides registering), counted by the points "write<n>".
WRITES = ("set_experiment_tag", "delete_experiment_tag", "set_tag", "set_model_version_tag", "delete_run")


def source_dataset():
    from kavrin.data.dataset import LocalDataSet

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=40), "b": rng.normal(size=40)})
    frame["y"] = 2 * frame["a"] - frame["b"] + rng.normal(scale=0.1, size=40)
    frame.loc[::7, "a"] = np.nan
    dataset = LocalDataSet(name="src")
    dataset.load_dataframe(frame)
    return dataset


def open_panel():
    from kavrin.dashboard.experiment import Experiment
    from kavrin.dashboard.panels import DataProcessingPanel

    experiment = Experiment(EXPERIMENT)
    panel = DataProcessingPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    return experiment, panel


def run_processing(panel, register_name="src_pq"):
    """Tick "a" and "b", impute "a", split, and run as the dialog's Run does."""
    dp = panel.dp
    rows = {row["name"]: row for row in dp.used_rows}
    dp.vue_select_features([rows["a"], rows["b"]])
    panel._set_preprocess_("imputation", {"a": "Mean"})
    dp.other_setting_widget.register_name = register_name
    dp.other_setting_widget.parent_split_func({"register": {"name": register_name},
                                               "split": {"ratio": "0.25", "random_state": "1"}})
    return dp


def build_experiment():
    """Experiment "E" on the raw data "src", processed by its panel into "src_pq_E", on which
    the experiment registered "lr", and which holds "old", a version stored before versions
    named their experiment, which the experiment's record of models claims."""
    from sklearn.linear_model import LinearRegression

    from kavrin.data.dataset import LocalDataSet
    from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
    from kavrin.models.zoo import LocalModelZoo

    from kavrin.dashboard.experiment import Experiment

    experiment = Experiment(EXPERIMENT)
    experiment.data_load(source_dataset())
    _, panel = open_panel()
    assert run_processing(panel).status == "success"
    processed = LocalDataSet()
    processed.load_registered_data(PROCESSED)
    zoo = LocalModelZoo(dataset=processed)
    for name in ("lr", "old"):
        zoo.add_model(KvSKLearnRegressor(LinearRegression(), name=name))
        zoo.train(name)
    experiment.register_model("lr", modelzoo=zoo)
    zoo.register("old")
    experiment._set_experiment_tag_("models", PROCESSED + ":old")
    return experiment


def kill_at(point):
    """Make the process exit with ``KILLED`` at ``point``: "tag", after the first write of an
    experiment tag; "complete", before a new registration is marked complete; "replace",
    before the registration it replaces is removed; "write<n>", after the n-th of the store
    writes ``WRITES``."""
    from mlflow.tracking import MlflowClient

    from kavrin.utils import store

    if point.startswith("write"):
        left = [int(point[len("write"):])]
        for method in WRITES:
            _hook(MlflowClient, method, True, left)
        return
    owner, method, after = {"tag": (MlflowClient, "set_experiment_tag", True),
                            "complete": (store, "mark_complete", False),
                            "replace": (store, "discard_run", False)}[point]
    _hook(owner, method, after, [1])


def _hook(owner, method, after, left):
    """Make ``method`` of ``owner`` exit the process when ``left`` (shared by the hooks) counts down to 0."""
    original = getattr(owner, method)

    def hooked(*args, **kwargs):
        done = original(*args, **kwargs) if after else None
        left[0] -= 1
        if left[0] == 0:
            os._exit(KILLED)
        return done if after else original(*args, **kwargs)

    setattr(owner, method, hooked)


def _run(point, name, home):
    os.environ["MLFLOW_HOME"] = home
    if name == RESET:
        from kavrin.dashboard.experiment import Experiment

        experiment = Experiment(EXPERIMENT)
        kill_at(point)
        experiment.clear()
        print("the reset ended without being killed", file=sys.stderr)
        return
    _, panel = open_panel()
    kill_at(point)
    dp = run_processing(panel, name)
    print("the run under %s ended without being killed: %s %s" % (name, dp.status, dp.msg), file=sys.stderr)


def main(jobs):
    # Everything is imported before forking, so that no job pays for it; no store is opened yet.
    import mlflow.store.model_registry.sqlalchemy_store  # noqa: F401
    import mlflow.store.tracking.sqlalchemy_store  # noqa: F401

    import kavrin.dashboard.experiment  # noqa: F401
    import kavrin.dashboard.panels  # noqa: F401

    started = {}
    for job in jobs:
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                _run(*job.split(","))
                code = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(code)
        started[job] = pid
    for job, pid in started.items():
        _, status = os.waitpid(pid, 0)
        print(job, os.waitstatus_to_exitcode(status), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
