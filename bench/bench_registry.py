"""Benchmark: the registry hub's list pages against the bare MLflow searches that return their records.

A temporary store holds 500 registered data sets, 50 dashboard experiments, 500 model versions
on one experiment's processed data set and 500 test results in that experiment. Each page is
built by the panel and timed beside the searches it cannot do without, interleaved, in one run:
- data-set page: one search of runs over the data-set experiment;
- experiment page: the search of experiments plus one search of runs over the listed ones' ids;
- model page: the searches of registered models and of model versions;
- result page: one search of runs over the experiment.
The target is a ratio of at most 2 for each page.
Run: ``python bench/bench_registry.py`` (about two minutes, most of it filling the store).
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

N_DATASETS = 500
N_EXPERIMENTS = 50
N_MODELS = 500
N_RESULTS = 500
REPEATS = 7


def fill_store():
    from sklearn.linear_model import LinearRegression

    from kavrin.dashboard.experiment import Experiment
    from kavrin.data.dataset import LocalDataSet
    from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
    from kavrin.models.zoo import LocalModelZoo
    from kavrin.utils.results import ValidationResult

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(20, 3)), columns=["x1", "x2", "y"])
    dataset = LocalDataSet()
    dataset.load_dataframe(frame)
    for index in range(N_DATASETS):
        dataset.register(name="data-%03d" % index)
    for index in range(N_EXPERIMENTS):
        Experiment("experiment-%02d" % index).data_load("data-%03d" % index)
    bench = Experiment("bench")
    bench.data_load("data-499")
    processed = LocalDataSet(name="data-499_pq_bench")
    processed.load_dataframe(frame)
    processed.set_random_split(test_ratio=0.3, random_state=0)
    processed.register()
    bench.link_dataset("data-499_pq_bench", pq=True)
    zoo = LocalModelZoo(dataset=processed)
    for index in range(N_MODELS):
        name = "model-%02d" % (index % 50)
        zoo.add_model(KvSKLearnRegressor(LinearRegression(), name=name), replace=True)
        zoo.train(name)
        bench.register_model(name, modelzoo=zoo)
    for index in range(N_RESULTS):
        result = ValidationResult(key="diagnose_accuracy_table", data="data-499_pq_bench", model="model-00",
                                  inputs={"dataset": "test", "metric": None, "run": index})
        bench.register_testsuite("result-%03d" % index, result)


def interleaved(page, searches):
    page_times, search_times = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        page()
        page_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        searches()
        search_times.append(time.perf_counter() - start)
    return statistics.median(page_times), statistics.median(search_times)


def main():
    temporary_store("kavrin_bench_registry_")
    warnings.simplefilter("ignore")
    started = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):
        fill_store()
    print("store filled in %.0f s" % (time.perf_counter() - started))

    from kavrin.dashboard.panels.registry import RegistryPanel
    from kavrin.utils.constants import KAVRIN_DATASET_TAG, KAVRIN_MODEL_TAG
    from kavrin.utils.store import all_pages

    panel = RegistryPanel()
    client = panel.mlflow_client
    record = next(item for item in panel.exps if item["name"] == "bench")
    data_experiment = client.get_experiment_by_name(KAVRIN_DATASET_TAG).experiment_id

    def data_searches():
        all_pages(client.search_runs, experiment_ids=[data_experiment], filter_string="",
                  order_by=["attributes.start_time DESC"])

    listed = [item["id"] for item in panel.exps]

    def experiment_searches():
        all_pages(client.search_experiments)
        all_pages(client.search_runs, experiment_ids=listed, filter_string="")

    def model_searches():
        all_pages(client.search_registered_models, filter_string="tags.artifact_type = '%s'" % KAVRIN_MODEL_TAG)
        all_pages(client.search_model_versions)

    def result_searches():
        all_pages(client.search_runs, experiment_ids=[record["id"]], filter_string="")

    pages = [
        ("data-set page", panel._dataset_page_, data_searches),
        ("experiment page", panel._index_page_, experiment_searches),
        ("model page", lambda: panel._view_model_(record), model_searches),
        ("result page", lambda: panel._view_testsuite_(record), result_searches),
    ]
    for label, page, searches in pages:
        page_time, search_time = interleaved(page, searches)
        rows = len(panel.ds_registry_widget.items) if label == "data-set page" else len(
            panel.exp_registry_widget.items)
        print("%-16s %4d rows   panel %8.4f s   searches %8.4f s   ratio %5.2f"
              % (label, rows, page_time, search_time, page_time / search_time))


if __name__ == "__main__":
    main()
