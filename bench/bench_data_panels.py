"""Benchmark: the data panels against the library calls they make, on a 1M-row, 30-feature data set.

A temporary store holds one registered data set of 1,000,000 rows and 30 features (25 numerical,
4 categorical, a numerical target). Each panel action is timed beside the same library calls made
directly, interleaved, in one run (medians):
- opening the summary panel and its numeric tab: the load of the registered data set, one
  ``summary()`` and the first feature's chart, loading counted in both sides;
- a table refresh of the processing panel after a type change: one ``summary()``;
- a processing run (imputation and scaling of 10 features, a 20% split, registration): the data
  set's own preprocessing, split and registration calls on a copy of the data set;
- each exploration tab: its analysis call plus drawing its chart (2-D, 3-D, correlation, PCA;
  UMAP on 50,000 rows when umap-learn is installed).
The target is a ratio of at most 1.1 for each.
Run: ``python bench/bench_data_panels.py`` (several minutes).
"""

from __future__ import annotations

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

ROWS = 1_000_000
UMAP_ROWS = 50_000
REPEATS = 4


def make_frame(rows):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(rows, 25)), columns=["x%02d" % i for i in range(25)])
    frame.iloc[::97, :10] = np.nan
    for index in range(4):
        frame["c%d" % index] = rng.choice(["a", "b", "c", "d", "e"], rows)
    frame["y"] = frame["x00"].fillna(0) + rng.normal(size=rows)
    return frame


def interleaved(name, panel_side, library_side, repeats=REPEATS):
    # Each side goes first every other turn, so that what the first run leaves warm favours neither.
    times = {panel_side: [], library_side: []}
    for turn in range(repeats):
        for side in ((panel_side, library_side) if turn % 2 == 0 else (library_side, panel_side)):
            start = time.perf_counter()
            side()
            times[side].append(time.perf_counter() - start)
    panel, library = statistics.median(times[panel_side]), statistics.median(times[library_side])
    print("%-34s panel %7.2f s  library %7.2f s  ratio %.2f" % (name, panel, library, panel / library), flush=True)
    return panel / library


def chart(options):
    import vizorane as vz

    # What an output area of the panels receives for a chart.
    return vz.render.utils.chart_outputs([options])


def main():
    temporary_store("bench-data-panels-")
    warnings.simplefilter("ignore")
    from kavrin.dashboard.experiment import Experiment
    from kavrin.dashboard.panels import (
        DataProcessingPanel,
        DataSummaryPanel,
        EDA2DPanel,
        EDAMultivariatePanel,
        Scatter3DPanel,
    )
    from kavrin.data.dataset import LocalDataSet
    from kavrin.data.exploration.eda_pca import EDAPCA

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        source = LocalDataSet(name="big")
        source.load_dataframe(make_frame(ROWS))
        source.register()
        experiment = Experiment("bench")
        experiment.data_load("big")

    def loaded():
        dataset = LocalDataSet()
        dataset.load_registered_data("big")
        return dataset

    ratios = {}

    # -- opening the summary panel and its first chart
    def open_summary():
        panel = DataSummaryPanel(experiment)
        panel.raise_errors = True
        panel.show_panel()
        panel.switch_tab_general(1)

    def summary_calls():
        dataset = loaded()
        dataset.summary(dataset="main")
        chart(dataset.eda_1d("x00", plot_type="histogram", dataset="main", bins=10).options)

    ratios["summary panel: open"] = interleaved("summary panel: open + first chart", open_summary, summary_calls)

    # -- a processing table refresh after a type change
    processing = DataProcessingPanel(experiment)
    processing.raise_errors = True
    processing.show_panel()
    # Each side its own alternation, so both summarise the same types.
    panel_kinds = iter(["categorical", "numerical"] * REPEATS)
    library_kinds = iter(["categorical", "numerical"] * REPEATS)

    def refresh():
        processing._change_feature_type_({"name": "x24"}, next(panel_kinds))

    plain = loaded()

    def one_summary():
        plain.set_feature_type("x24", next(library_kinds))
        plain.summary()

    ratios["processing: table refresh"] = interleaved("processing: table refresh", refresh, one_summary)

    # -- a processing run
    processing._change_feature_type_({"name": "x24"}, "numerical")
    rows = {row["name"]: row for row in processing.dp.used_rows}
    processing._select_features_([rows[name] for name in rows if name != "y"])
    numbers = ["x%02d" % i for i in range(10)]
    processing._set_preprocess_("imputation", {name: "Mean" for name in numbers})
    processing._set_preprocess_("scaling", {name: "Minmax: [0, 1]" for name in numbers})

    def panel_run():
        processing.dp.other_setting_widget.parent_split_func(
            {"split": {"ratio": "0.2", "random_state": "0"}, "register": {"name": "big_pq"}})
        assert processing.dp.status == "success"

    def library_run():
        work = processing.ds.raw_copy()
        work.set_active_features([name for name in rows if name != "y"] + ["y"])
        work.set_target("y")
        work.set_task_type("Regression")
        for name in numbers:
            work.impute_missing(features=[name], method="mean", fill_value=None)
            work.scale_numerical(features=[name], method="minmax", minmax_range=(0, 1))
        work.preprocess()
        work.set_random_split(test_ratio=0.2, random_state=0)
        work.register(name="big_pq_direct", tags={"preprocessing": {}}, override=True)

    ratios["processing: run"] = interleaved("processing: run", panel_run, library_run)

    # -- exploration tabs: the analysis and its chart
    eda2d = EDA2DPanel(experiment)
    eda2d.show_panel()
    settings2d = {key: value["output"] for key, value in eda2d.param_dict["eda2d"].items()}
    size = int(eda2d.ds.shape[0] * settings2d["sample_size"])
    ratios["2-D"] = interleaved("2-D chart", eda2d._update_eda, lambda: chart(eda2d.ds.eda_2d(
        feature_x=settings2d["feature_x"], feature_y=settings2d["feature_y"], dataset="main", sample_size=size,
        smoother_order=2).options))

    eda3d = Scatter3DPanel(experiment)
    eda3d.show_panel()
    settings3d = {key: value["output"] for key, value in eda3d.param_dict["eda3d"].items()}
    ratios["3-D"] = interleaved("3-D scatter", eda3d._update_eda, lambda: chart(eda3d.ds.eda_3d(
        feature_x=settings3d["feature_x"], feature_y=settings3d["feature_y"], feature_z=settings3d["feature_z"],
        dataset="main", sample_size=size).options))

    multivariate = EDAMultivariatePanel(experiment)
    multivariate.show_panel()
    ratios["correlation"] = interleaved("correlation", multivariate._update_corr,
                                        lambda: chart(multivariate.ds.eda_correlation(dataset="main").options))

    def panel_pca():
        multivariate.pca_params = {"n_components": None}  # a new analysis each time, as after a change
        multivariate._update_pca()

    def library_pca():
        analysis = EDAPCA(multivariate.ds)
        result = analysis.run(n_components=5, dataset="main")
        chart(result.options)
        chart(analysis.visualize_pca_scatter(result.table.values, 0, 1, 2, sample_method="random",
                                             sample_size=size).options)

    ratios["PCA"] = interleaved("PCA", panel_pca, library_pca)

    try:
        import umap  # noqa: F401
    except ImportError:
        print("UMAP: umap-learn is not installed; skipped")
    else:
        from kavrin.data.exploration.eda_umap import EDAUMAP

        with contextlib.redirect_stdout(io.StringIO()):
            small = LocalDataSet(name="umap50k")
            small.load_dataframe(make_frame(UMAP_ROWS))
            small.register()
            experiment.support_multiple_datasets()
        multivariate.load_experiment_data(name="umap50k")
        small_rows = multivariate.ds.shape[0]

        def panel_umap():
            multivariate.umap_params = {"n_components": None, "n_neighbors": None}
            multivariate._update_umap()

        def library_umap():
            analysis = EDAUMAP(multivariate.ds)
            result = analysis.run(n_components=5, dataset="main", n_neighbors=10)
            chart(analysis.visualize_umap_scatter(result.table.values, 0, 1, 2, sample_method="random",
                                                  sample_size=int(small_rows * 0.01)).options)

        library_umap()  # compiles umap-learn's kernels, which neither side should pay
        ratios["UMAP"] = interleaved("UMAP (50k rows)", panel_umap, library_umap, repeats=2)
    worst = max(ratios.values())
    print("worst ratio %.2f (target 1.1)" % worst)


if __name__ == "__main__":
    main()
