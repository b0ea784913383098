"""Benchmark: the model test, model comparison and weakness panels against the library calls they make.

A temporary store holds one regression data set (1M rows and 30 features by default, split 70/30)
with two registered XGBoost models of 100 trees. Each tab's update is timed beside the library
calls it makes, run directly with the same arguments on the same suite, in one run; the two
sides alternate which goes first. The library side of a shift-linked tab of the model test
panel includes the data set's drift test on the test's Sample-pair record; the panel side's
extra work (the distance chart, the chart HTML, the recorded result) is its overhead. The
weakness panel's run is timed beside the slicing test it runs.
The target is a ratio of at most 1.1 for each tab.
Run: ``python bench/bench_test_panels.py [--rows N] [--features K] [--repeats R] [--tabs name ...]``
(about half an hour with the defaults, most of it the tests themselves).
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

WORST = {"name1": "Worst", "name2": "Base"}
LEVELS = (0.1, 0.2, 0.3, 0.4)


def build(rows, features):
    from kavrin.dashboard.experiment import Experiment
    from kavrin.data.dataset import LocalDataSet
    from kavrin.models import KvXGBRegressor
    from kavrin.models.zoo import LocalModelZoo

    rng = np.random.default_rng(0)
    values = rng.normal(size=(rows, features))
    frame = pd.DataFrame(values, columns=["x%02d" % index for index in range(features)])
    frame["y"] = values[:, 0] * values[:, 1] + np.sin(values[:, 2]) + 0.5 * values[:, 3] ** 2 \
        + rng.normal(scale=0.3, size=rows)
    dataset = LocalDataSet(name="bench-data")
    dataset.load_dataframe(frame)
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    experiment = Experiment("bench-panels")
    experiment.data_load(dataset)
    zoo = LocalModelZoo(dataset=dataset)
    for name, depth in (("xgb-a", 4), ("xgb-b", 6)):
        zoo.add_model(KvXGBRegressor(n_estimators=100, max_depth=depth, name=name))
        zoo.train(name)
        experiment.register_model(name, modelzoo=zoo)
    return experiment


def timed(action):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        action()
    return time.perf_counter() - start


def interleaved(panel_action, library_action, repeats):
    panel_times, library_times = [], []
    for repeat in range(repeats):
        pair = [(panel_times, panel_action), (library_times, library_action)]
        for times, action in (pair if repeat % 2 == 0 else pair[::-1]):
            times.append(timed(action))
    return statistics.median(panel_times), statistics.median(library_times)


def test_panel_cases(panel):
    ts, ds = panel.ts, panel.ds

    def drift(record):
        ds.data_drift_test(distance_metric="PSI", **dict(record, **WORST))

    def performance():
        ts.diagnose_accuracy_table(test_dataset="test")
        ts.diagnose_residual_analysis(features="y", dataset="test")

    def reliability():
        result = ts.diagnose_reliability(train_dataset="test", test_dataset="test", width_threshold=0.1, alpha=0.1)
        drift(result.value["data_info"])

    def robustness():
        result = ts.diagnose_robustness(dataset="test", threshold=0.1, perturb_features="All Features",
                                        perturb_method="quantile", noise_levels=LEVELS, metric="MSE", random_state=0)
        drift(result.value[LEVELS[0]]["data_info"])

    def resilience():
        result = ts.diagnose_resilience(dataset="test", method="worst-sample", metric="MSE")
        drift(result.value[0.1]["data_info"])

    return {"test:performance": (panel._update_performance, performance),
            "test:reliability": (panel._update_reliability, reliability),
            "test:robustness": (panel._update_robustness, robustness),
            "test:resilience": (panel._update_resilience, resilience)}


def compare_panel_cases(panel):
    ts = panel.ts
    return {
        "compare:performance": (panel._update_performance, lambda: ts.compare_accuracy_table(test_dataset="test")),
        "compare:reliability": (panel._update_reliability,
                                lambda: ts.compare_reliability(train_dataset="test", test_dataset="test", alpha=0.1)),
        "compare:robustness": (panel._update_robustness,
                               lambda: ts.compare_robustness(dataset="test", perturb_features="All Features",
                                                             perturb_method="quantile", noise_levels=LEVELS,
                                                             metric="MSE", random_state=0)),
        "compare:resilience": (panel._update_resilience,
                               lambda: ts.compare_resilience(dataset="test", method="worst-sample", metric="MSE")),
    }


def weakness_cases(panel):
    from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

    def slicing():
        SlicingAccuracy(panel.ds, panel.target_model).run(features=None, dataset="test", metric="MSE",
                                                          method="uniform", bins=5)

    return {"weakness:performance": (panel._update_diagnose, slicing)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--features", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tabs", nargs="*", default=None, help="names such as test:reliability (default: all)")
    arguments = parser.parse_args()
    warnings.simplefilter("ignore")
    temporary_store("bench_test_panels_")
    from kavrin.dashboard.panels import ModelComparePanel, ModelTestPanel, WeaknessSlicingPanel
    from kavrin.testsuite.suite import LocalTestSuite

    start = time.perf_counter()
    experiment = build(arguments.rows, arguments.features)
    print("store filled in %.0f s (%d rows, %d features)" % (time.perf_counter() - start, arguments.rows,
                                                            arguments.features))
    rows = []
    for make, cases in ((ModelTestPanel, test_panel_cases), (ModelComparePanel, compare_panel_cases),
                        (WeaknessSlicingPanel, weakness_cases)):
        panel = make(experiment)
        panel.raise_errors = True
        if make is ModelComparePanel:
            # Both models compared, as the model select's change sets them.
            panel.models = [panel.load_related_model(name, panel.related_models[name]) for name in panel.model_list]
            panel.ts = LocalTestSuite(panel.ds, models=panel.models)
        for name, (panel_action, library_action) in cases(panel).items():
            if arguments.tabs and name not in arguments.tabs:
                continue
            panel_time, library_time = interleaved(panel_action, library_action, arguments.repeats)
            rows.append((name, panel_time, library_time))
            print("%-22s panel %8.2f s   library %8.2f s   ratio %.3f" % (name, panel_time, library_time,
                                                                        panel_time / library_time), flush=True)
        del panel
    print()
    print("| tab | panel (s) | library calls (s) | ratio |")
    print("|---|---|---|---|")
    for name, panel_time, library_time in rows:
        print("| %s | %.2f | %.2f | %.3f |" % (name, panel_time, library_time, panel_time / library_time))


if __name__ == "__main__":
    main()
