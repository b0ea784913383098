"""Benchmark: load, type and summarise a 100k x 30 table.

Prints kavrin's timings beside a plain pandas reference of comparable work
(``DataFrame.describe`` for the statistics, a whole-column ``pd.to_datetime`` /
``pd.to_numeric`` pass for the typing, ``DataFrame.to_numpy`` for the feature matrix) and the
ratio kavrin / reference. The statistics run on the object array that ``get_data`` gives for
a table with text columns, as the data summary calls them. Run: ``python bench/bench_data.py``.
"""

from __future__ import annotations

import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.data.utils.checks import check_type  # noqa: E402
from kavrin.data.utils.statistics import (  # noqa: E402
    analyze_categorical, analyze_mixed, analyze_numerical, analyze_overview)

N_ROWS, REPEATS = 100_000, 3


def make_table(n_rows=N_ROWS, seed=0):
    rng = np.random.RandomState(seed)
    columns = {}
    for i in range(20):
        values = rng.normal(size=n_rows)
        if i % 5 == 0:
            values[rng.rand(n_rows) < 0.01] = np.nan
        columns["num%d" % i] = values
    for i in range(5):
        columns["int%d" % i] = rng.randint(0, 4 if i < 2 else 1000, size=n_rows)
    words = np.array(["w%03d" % k for k in range(300)], dtype=object)
    for i in range(3):
        columns["text%d" % i] = words[rng.randint(0, 300, size=n_rows)]
    mixed = rng.randint(0, 50, size=n_rows).astype(str).astype(object)
    mixed[rng.rand(n_rows) < 0.1] = "n/a"
    columns["mixed"] = mixed
    columns["target"] = rng.normal(size=n_rows)
    return pd.DataFrame(columns)


def best_of(function):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def reference_typing(frame):
    # What a cell-by-cell reading of the typing rules costs: every cell parsed.
    for column in frame.columns:
        series = frame[column]
        if series.dtype == object:
            pd.to_datetime(series, errors="coerce")
        pd.to_numeric(series, errors="coerce")


def overview(ds, data):
    analyze_overview(data, feature_types=ds.all_feature_types)


def per_column(ds, data):
    for position, (name, kind) in enumerate(zip(ds.all_feature_names, ds.all_feature_types)):
        column = data[:, position]
        if kind == "numerical":
            analyze_numerical(name=name, data=column)
        elif kind == "categorical":
            analyze_categorical(name=name, data=column)
        elif kind == "mixed":
            analyze_mixed(name=name, data=column)


def main():
    warnings.simplefilter("ignore")
    frame = make_table()
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    data = ds.get_data("main")
    rows = [
        ("load_dataframe", best_of(lambda: ds.load_dataframe(frame)),
         best_of(lambda: reference_typing(frame.copy()))),
        ("check_type", best_of(lambda: check_type(frame)), best_of(lambda: reference_typing(frame))),
        ("analyze_overview", best_of(lambda: overview(ds, data)), best_of(lambda: frame.describe(include="all"))),
        ("analyze_<type> x30", best_of(lambda: per_column(ds, data)), best_of(lambda: frame.describe(include="all"))),
        ("get_X_y_data", best_of(lambda: ds.get_X_y_data("main")), best_of(lambda: frame.to_numpy())),
    ]
    print("%d rows x %d columns, best of %d" % (frame.shape[0], frame.shape[1], REPEATS))
    print("%-20s %10s %12s %8s" % ("step", "kavrin s", "reference s", "ratio"))
    for name, ours, reference in rows:
        print("%-20s %10.3f %12.3f %8.2f" % (name, ours, reference, ours / reference))


if __name__ == "__main__":
    main()
