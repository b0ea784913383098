"""Benchmark: test-suite forwarding, result artifacts, registration round trips and report export.

Prints kavrin's timings beside a reference and the ratio kavrin / reference:
- forwarding: a declared suite method (binding, type checks, readiness, one conversion, the
  runner call) against calling the runner method directly;
- artifact: writing a result with a 100k x 30 table (NaN cells, a two-level column index)
  against the plain ``json.dumps(frame.to_dict(), cls=NumpyEncoder)`` that writes NaN tokens
  and cannot hold tuple keys (so the reference gets the columns joined beforehand);
- register, load and export: a 10k x 30 table result in a temporary store, against writing
  and reading the same JSON file directly.
Run: ``python bench/bench_suite.py``.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin.testsuite import suite as suite_module  # noqa: E402
from kavrin.testsuite.suite import DIAGNOSER, LocalTestSuite  # noqa: E402
from kavrin.testsuite.utils.artifact import artifact_text, rebuild_table  # noqa: E402
from kavrin.utils.forwarding import Runner, forward, runs  # noqa: E402
from kavrin.utils.helper import NumpyEncoder  # noqa: E402
from kavrin.utils.results import ValidationResult  # noqa: E402

REPEATS = 3


def best_of(function, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def report(label, seconds, reference):
    print("%-34s kavrin %9.4f s   reference %9.4f s   ratio %6.2f" % (label, seconds, reference, seconds / reference))


class _Analysis:
    def __init__(self, dataset, model):
        pass

    def run(self, **settings):
        """No-op analysis."""
        return settings


class _Diagnoser(Runner):
    diagnose_bench = runs(_Analysis)


class _Suite(LocalTestSuite):
    @forward(DIAGNOSER, _Analysis.run, converts=("bins",))
    def diagnose_bench(self, features=None, dataset: str = "test", metric: str = None, method: str = "uniform",
                       bins=10, n_estimators: int = 1000, threshold=None, alpha: float = 0.1):
        ...


def bench_forwarding(calls=20_000):
    suite_module.Diagnoser = _Diagnoser
    original = LocalTestSuite._init_mlflow
    LocalTestSuite._init_mlflow = lambda self: None
    try:
        suite = _Suite(dataset=object(), model=object())
    finally:
        LocalTestSuite._init_mlflow = original
    runner = suite._LocalTestSuite__diagnoser

    def through_suite():
        for _ in range(calls):
            suite.diagnose_bench(dataset="train", bins=5)

    def direct():
        for _ in range(calls):
            runner.diagnose_bench(features=None, dataset="train", metric=None, method="uniform", bins=5,
                                  n_estimators=1000, threshold=None, alpha=0.1)

    report("forwarding (%d calls)" % calls, best_of(through_suite), best_of(direct))


def make_table(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(n_rows, 30))
    values[rng.random(size=values.shape) < 0.01] = np.nan
    columns = pd.MultiIndex.from_tuples([("metric%d" % (i // 3), "part%d" % (i % 3)) for i in range(30)])
    return pd.DataFrame(values, columns=columns)


def bench_artifact(n_rows=100_000):
    frame = make_table(n_rows)
    result = ValidationResult(key="bench", data="d", model="m", inputs={}, value={}, table=frame, options=None)
    flat = frame.copy()
    flat.columns = ["_-_-_".join(label) for label in frame.columns]

    def reference():
        return json.dumps({"table": flat.to_dict()}, cls=NumpyEncoder)

    report("artifact text (%dk x 30)" % (n_rows // 1000), best_of(lambda: artifact_text(result)), best_of(reference))
    text = artifact_text(result)
    report("table rebuild (%dk x 30)" % (n_rows // 1000),
           best_of(lambda: rebuild_table(json.loads(text)["table"])),
           best_of(lambda: pd.DataFrame(json.loads(text)["table"])))


def bench_store(n_rows=10_000, n_results=10):
    home = tempfile.mkdtemp(prefix="kavrin_bench_")
    os.environ["MLFLOW_HOME"] = home
    try:
        _bench_store(home, n_rows, n_results)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def _bench_store(home, n_rows, n_results):
    suite = LocalTestSuite(name="bench")
    frame = make_table(n_rows)
    result = ValidationResult(key="bench", data="d", model="m", inputs={"dataset": "test"}, value={}, table=frame,
                              options={"chart": {"chart_id": "c", "series": [{"type": "bar", "data": [1, 2]}]}})
    counter = iter(range(10_000))
    register_time = best_of(lambda: suite.register("r%d" % next(counter), result))
    path = os.path.join(home, "plain.json")

    def plain_write():
        with open(path, "w") as handle:
            handle.write(artifact_text(result))

    report("register (%dk x 30)" % (n_rows // 1000), register_time, best_of(plain_write))

    def plain_read():
        with open(path) as handle:
            return rebuild_table(json.load(handle)["table"])

    report("load (%dk x 30)" % (n_rows // 1000), best_of(lambda: suite.load_registered_test("r0")), best_of(plain_read))
    for index in range(n_results - REPEATS):
        suite.register("extra%d" % index, result)
    target = os.path.join(home, "report.html")
    export_time = best_of(lambda: suite.export_report(target), repeats=1)
    report("export (%d results of %dk x 30)" % (n_results, n_rows // 1000), export_time,
           n_results * best_of(plain_read))
    print("report file: %.1f MB" % (os.path.getsize(target) / 1e6))


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    bench_forwarding()
    bench_artifact()
    bench_store()
