"""Benchmark: the model panels' actions against the library calls they make, on 1M rows and 30 features.

A temporary store holds a regression data set of 1,000,000 rows and 30 features, split 70/30,
as the raw data set of a dashboard experiment. Each action is done by the panel (its click
handler, as the browser reaches it) and by the library calls alone, interleaved, in one run:
- train: the model zoo panel's "Train" click against ``LocalModelZoo.add_model`` and ``train``
  of the same model (a decision tree of depth 4);
- register: a click on a trained row's register button against ``Experiment.register_model``
  plus the registered leaderboard it refreshes (the experiment's record of its data sets, the
  listing of versions, loading the model, and the test suite's accuracy comparison);
- tune: the tuning panel's "Tune" click (a grid of three depths) against the grid tuner's
  ``run`` with a hold-out split of the same size and the same settings.
The target is a ratio of at most 1.1 for each action.
Run: ``python bench/bench_model_panels.py`` (several minutes; ``--rows`` for a quick run).
"""

from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")
from temporary_store import temporary_store  # noqa: E402  (the script's folder is on the path)

REPEATS = 6
FEATURES = 30


def make_dataset(rows):
    from kavrin.data.dataset import LocalDataSet

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(rows, FEATURES)), columns=["x%02d" % i for i in range(FEATURES)])
    frame["y"] = frame["x00"] - 2 * frame["x01"] * (frame["x02"] > 0) + rng.normal(scale=0.5, size=rows)
    dataset = LocalDataSet(name="bench-data")
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    return dataset


def interleaved(panel_action, library_calls):
    """Median times of both sides, run in turns; every other turn the library goes first, so
    that neither side always follows the other (its garbage, its cache)."""
    times = {panel_action: [], library_calls: []}
    for turn in range(REPEATS):
        for action in (panel_action, library_calls) if turn % 2 == 0 else (library_calls, panel_action):
            start = time.perf_counter()
            action()
            times[action].append(time.perf_counter() - start)
    return statistics.median(times[panel_action]), statistics.median(times[library_calls])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    arguments = parser.parse_args()
    temporary_store("kavrin_bench_model_panels_")
    warnings.simplefilter("ignore")

    from sklearn.model_selection import train_test_split

    from kavrin.dashboard.experiment import Experiment
    from kavrin.dashboard.panels import ModelTunePanel, ModelZooPanel
    from kavrin.models import KvDecisionTreeRegressor
    from kavrin.models.tune import ModelTuneGridSearch
    from kavrin.testsuite.suite import LocalTestSuite
    from kavrin.utils.registry import list_model_versions_

    started = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):
        experiment = Experiment("bench")
        experiment.data_load(make_dataset(arguments.rows))
        zoo_panel = ModelZooPanel(experiment=experiment)
        zoo_panel.raise_errors = True
        zoo_panel.show_panel()
        tune_panel = ModelTunePanel(experiment=experiment)
        tune_panel.raise_errors = True
        tune_panel.show_panel()
    print("store and panels ready in %.0f s (%d rows, %d features)" % (time.perf_counter() - started,
                                                                     arguments.rows, FEATURES))
    zoo, ds = zoo_panel.model_zoo, zoo_panel.ds

    # Train: the form of a depth-4 decision tree.
    zoo_panel.model_type_select.v_model = "DecisionTree"
    zoo_panel.model_type_select.fire_event("change", "DecisionTree")
    zoo_panel.initial_params[0].v_model = "4"
    zoo_panel.name_wid.v_model = "tree"
    counter = iter(range(10 ** 6))

    def library_train():
        name = "library-%d" % next(counter)
        zoo.add_model(KvDecisionTreeRegressor(max_depth=4, min_samples_leaf=1), name=name)
        zoo.train(name)

    report("train", *interleaved(lambda: zoo_panel.train_btn.fire_event("click", {}), library_train))

    # Register: the row of "tree" in the trained table, and the same registration and refresh.
    row = next(row for row in zoo_panel.table_out.desserts if row[0] == "tree")

    def library_register():
        experiment.register_model(name="tree", modelzoo=zoo)
        experiment.get_mlflow_experiment()  # whether the data set is one of the experiment's
        versions = list_model_versions_(mlflow_client=zoo.mlflow_client, dataset=ds.name)
        selected = {name: int(version) for name, version in zip(versions["Name"], versions["Version"])}
        models = [zoo.load_registered_model(name=name, version=version) for name, version in selected.items()]
        LocalTestSuite(ds, models=models).compare_accuracy_table(train_dataset="train", test_dataset="test")

    report("register", *interleaved(lambda: zoo_panel.table_out.vue_click_btn(row), library_register))

    # Tune: a grid of three depths of a decision tree, scored by MSE on a 20 % hold-out.
    tune_panel.model_type_select.v_model = "DecisionTree"
    tune_panel.model_type_select.fire_event("change", "DecisionTree")
    tune_panel.add_but.fire_event("click", {})
    cells = tune_panel.area.children[0].children
    for cell, value in zip(cells[1:5], ("Linear", "2", "4", "3")):
        cell.children[0].v_model = value
    rows = tune_panel.ds.train_x.shape[0]

    def library_tune():
        train, valid = train_test_split(np.arange(rows), test_size=0.2)
        ModelTuneGridSearch(tune_panel.ds, KvDecisionTreeRegressor()).run(
            param_grid={"max_depth": [2, 3, 4]}, cv=[(train, valid)], metric=["MSE"])

    report("tune", *interleaved(lambda: tune_panel.tune_btn.fire_event("click", {}), library_tune))


def report(label, panel_time, library_time):
    print("%-9s panel %8.3f s   library %8.3f s   ratio %5.3f" % (label, panel_time, library_time,
                                                                  panel_time / library_time))


if __name__ == "__main__":
    main()
