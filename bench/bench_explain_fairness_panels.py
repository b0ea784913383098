"""Benchmark: the explainability and fairness panels' tabs against the library calls they make.

A temporary store holds a registered classification data set of 1M rows and 30 features (with
two protected columns, Gender and Age, besides them) and an XGBoost model of 100 trees on it.
Each computing tab is run by its panel (the tab's update, as the panel base runs it) and beside
it the same suite calls made directly on the panel's suite, interleaved, in one run; the target
is a ratio of at most 1.1 per tab. Also reported:
- a tab switch's group configuration (which reuses the feature kinds the editor found) beside
  typing the two protected columns once, as the configuration did on every tab switch before;
- the test suites alive after ten model changes of the explainability panel (the click data of
  a replaced suite is released, so one suite stays).
Run: ``python bench/bench_explain_fairness_panels.py [rows]`` (about ten minutes at 1M rows).
"""

from __future__ import annotations

import contextlib
import gc
import io
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")
from temporary_store import temporary_store  # noqa: E402  (the script's folder is on the path)

N_ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
N_FEATURES = 30
REPEATS = 6


def fill_store():
    from kavrin.dashboard.experiment import Experiment
    from kavrin.data.dataset import LocalDataSet
    from kavrin.models import KvXGBClassifier
    from kavrin.models.zoo import LocalModelZoo

    rng = np.random.default_rng(0)
    values = rng.normal(size=(N_ROWS, N_FEATURES)).astype(np.float64)
    frame = pd.DataFrame(values, columns=["x%02d" % i for i in range(N_FEATURES)])
    frame["Gender"] = rng.integers(0, 2, N_ROWS)
    frame["Age"] = rng.integers(18, 80, N_ROWS)
    signal = values[:, 0] + values[:, 1] * values[:, 2] + 0.3 * frame["Gender"].to_numpy()
    frame["y"] = (signal + rng.normal(size=N_ROWS) > 0).astype(int)
    dataset = LocalDataSet(name="big")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_protected_features(["Gender", "Age"])
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    dataset.register()
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvXGBClassifier(n_estimators=100, max_depth=3), name="xgb")
    zoo.train("xgb")
    zoo.register("xgb")
    zoo.register("xgb")  # a second version, for the model changes
    experiment = Experiment("bench")
    experiment.data_load("big")
    return experiment


def interleaved(panel_action, library_calls):
    """Medians of REPEATS runs of each; each side goes first every other turn, so that what
    the first run leaves warm (caches, thread pools) favours neither."""
    times = {panel_action: [], library_calls: []}
    for turn in range(REPEATS):
        order = (panel_action, library_calls) if turn % 2 == 0 else (library_calls, panel_action)
        for action in order:
            start = time.perf_counter()
            action()
            times[action].append(time.perf_counter() - start)
    return statistics.median(times[panel_action]), statistics.median(times[library_calls])


def report(label, panel_time, library_time):
    print("%-32s panel %8.3f s   library %8.3f s   ratio %5.3f" % (label, panel_time, library_time,
                                                                    panel_time / library_time))


def explainability(experiment):
    from kavrin.dashboard.panels import ExplainabilityPanel
    from kavrin.dashboard.panels.explainability import INHERENT, POST_HOC

    panel = ExplainabilityPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    panel.selected_item.fire_event("change", 1)
    suite = panel.explainability_obj.ts
    settings = panel.param_dict
    for method in (INHERENT, POST_HOC):
        settings["global"]["method"]["output"] = settings["local"]["method"]["output"] = method
        panel._update_global()
        feature = panel.switch_dict["global"]["latest_result"].inputs["feature"]
        if method == INHERENT:
            global_calls = [lambda: suite.interpret_fi(dataset="test"),
                            lambda: suite.interpret_effects(features=feature, dataset="test")]
            local_calls = [lambda: suite.interpret_local_fi(sample_index=0, dataset="test"),
                           lambda: suite.interpret_local_ei(sample_index=0, dataset="test")]
        else:
            global_calls = [lambda: suite.explain_pfi(dataset="test"),
                            lambda: suite.explain_pdp(features=feature, dataset="test")]
            local_calls = [lambda: suite.explain_lime(dataset="test", sample_index=0),
                           lambda: suite.explain_shap(dataset="test", sample_index=0, baseline_sample_size=100)]
        report("explainability global, " + method.split()[0].lower(),
               *interleaved(panel._update_global, lambda: [call() for call in global_calls]))
        report("explainability local, " + method.split()[0].lower(),
               *interleaved(panel._update_local, lambda: [call() for call in local_calls]))

    return panel


def model_changes(panel):
    """Change the panel's model ten times (two versions in turn); count the suites left."""
    from kavrin.testsuite.suite import LocalTestSuite

    for version in range(10):
        panel.related_models["xgb"] = 1 + version % 2
        panel.model_select.v_model = "xgb"
        panel.model_select.fire_event("change", "xgb")
    gc.collect()
    alive = sum(isinstance(item, LocalTestSuite) and item.get_dataset() is panel.ds for item in gc.get_objects())
    print("suites of the panel's data set alive after 10 model changes of the explainability panel: %d" % alive)


def fairness(experiment):
    from kavrin.dashboard.panels import FairnessPanel
    from kavrin.data.utils.checks import check_type

    panel = FairnessPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    panel.add_one_line()  # Gender, its first two categories
    panel.select_feature.v_model = "Age"
    panel.select_feature.fire_event("change", "Age")
    panel.add_one_line()  # Age, the default ranges
    config = panel.get_group_config()
    suite = panel.ts
    dataset = "test"
    features = [[name] for name in panel.ds.feature_names]
    classification = {"favorable_label": 1, "metric": "AIR", "performance_metric": "ACC"}
    tabs = [
        ("metrics", panel._update_metrics,
         lambda: suite.diagnose_fairness(group_config=config, dataset=dataset, metric="AIR")),
        ("diagnose", panel._update_diagnose,
         lambda: suite.diagnose_slicing_fairness(group_config=config, dataset=dataset, features=features,
                                                 method="auto-xgb1", bins=5, metric="AIR")),
        ("two_sample_test", panel._update_two_sample_test,
         lambda: suite.diagnose_fairness(group_config=config, dataset=dataset)),
        ("thresholding", panel._update_thresholding,
         lambda: suite.diagnose_mitigate_unfair_thresholding(group_config=config, dataset=dataset,
                                                             proba_cutoff=30, **classification)),
        ("binning", panel._update_binning,
         lambda: suite.diagnose_mitigate_unfair_binning(group_config=config, dataset=dataset,
                                                        binning_method="auto-xgb1", bins=10, **classification)),
    ]
    for name, update, calls in tabs:
        panel.selected_item.fire_event("change", list(panel.switch_dict).index(name))
        report("fairness " + name, *interleaved(update, calls))

    protected = panel.ds.protected_data

    def typing_each_switch():
        for feature in ("Gender", "Age"):
            check_type(protected[[feature]])

    report("group configuration / typing", *interleaved(panel.get_group_config, typing_each_switch))


def main():
    # The SHAP library, imported by the first SHAP explanation, keeps the frames of that call
    # (and so its suite) for good; imported first here, it keeps none of the panels' suites.
    import shap  # noqa: F401

    temporary_store("kavrin_bench_panels_")
    warnings.simplefilter("ignore")
    started = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):
        experiment = fill_store()
    print("store filled in %.0f s (%d rows, %d features)" % (time.perf_counter() - started, N_ROWS, N_FEATURES))
    with contextlib.redirect_stderr(io.StringIO()):
        model_changes(explainability(experiment))
        fairness(experiment)


if __name__ == "__main__":
    main()
