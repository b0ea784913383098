"""Benchmark: stored size and report export time of results on a 1M-row classification data set.

A logistic regression on 1,000,000 rows (800k training, 200k test rows, continuous scores):
- the accuracy table (metrics, ROC and precision-recall curves, confusion matrices of both
  partitions): the size of its registered file, the time to register it, and the size and
  export time of the report that holds it;
- one-feature slicing of the test partition on each of the five features: the size of its
  registered file, whose segments list their rows.
Run: ``python bench/bench_result_size.py`` (this tree), or ``--src OTHER/src`` to measure the
code of another tree the same way; compare two trees in the same session.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd


def _arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                      "src"), help="the source tree whose kavrin is measured")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    return parser.parse_args()


def _best(function, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def _file_of(suite, name):
    listing = suite.list_registered_tests(name)
    run = suite.mlflow_client.get_run(listing["Id"][0])
    home = os.environ["MLFLOW_HOME"]
    return os.path.join(home, "mlruns", run.info.experiment_id, run.info.run_id, "artifacts", name + ".json")


def main():
    arguments = _arguments()
    sys.path.insert(0, arguments.src)
    warnings.simplefilter("ignore")
    home = tempfile.mkdtemp(prefix="bench_result_size_")
    os.environ["MLFLOW_HOME"] = home
    try:
        _measure(arguments, home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def _measure(arguments, home):

    from sklearn.linear_model import LogisticRegression

    import kavrin
    from kavrin.data.dataset import LocalDataSet
    from kavrin.models.wrappers.api import kavrin_sklearn_classifier
    from kavrin.testsuite.suite import LocalTestSuite

    print("kavrin from", os.path.dirname(kavrin.__file__))
    rng = np.random.default_rng(0)
    features = rng.normal(size=(arguments.rows, 5))
    margin = features @ np.array([1.0, -0.5, 0.25, 0.0, 0.75])
    target = (rng.random(arguments.rows) < 1 / (1 + np.exp(-margin))).astype(int)
    frame = pd.DataFrame(features, columns=["x%d" % position for position in range(5)]).assign(y=target)
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_task_type("Classification")
    dataset.set_random_split(test_ratio=0.2, random_state=0)
    model = kavrin_sklearn_classifier(LogisticRegression(), name="logistic")
    X, y, _ = dataset.get_X_y_data("train")
    model.fit(X, np.ravel(y))
    suite = LocalTestSuite(dataset=dataset, model=model, name="bench")

    start = time.perf_counter()
    accuracy = suite.diagnose_accuracy_table()
    print("accuracy table: computed in %.2f s" % (time.perf_counter() - start))
    register = _best(lambda: suite.register("accuracy", accuracy), arguments.repeats)
    print("accuracy table: registered in %.2f s, file %.2f MB"
          % (register, os.path.getsize(_file_of(suite, "accuracy")) / 1e6))
    report = os.path.join(home, "report.html")
    export = _best(lambda: suite.export_report(report), arguments.repeats)
    print("accuracy table: report exported in %.2f s, report %.2f MB" % (export, os.path.getsize(report) / 1e6))

    slicing = [suite.diagnose_slicing_accuracy(features="x%d" % position) for position in range(5)]
    for position, result in enumerate(slicing):
        suite.register("slicing-x%d" % position, result)
    size = sum(os.path.getsize(_file_of(suite, "slicing-x%d" % position)) for position in range(5))
    print("slicing, five features: files %.2f MB" % (size / 1e6))
    load = _best(lambda: [suite.load_registered_test("slicing-x%d" % position) for position in range(5)],
                 arguments.repeats)
    print("slicing, five features: loaded in %.2f s" % load)


if __name__ == "__main__":
    main()
