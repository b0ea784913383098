"""Benchmark: the date reader against pandas, and the dates a fairness or slicing call reads.

On 1,000,000 rows of date-times (minutes across 200 days, a summer-time change among them):

- an already-typed column (datetime64, naive and in Europe/Berlin): ``read_dates`` against
  ``pandas.to_datetime`` of the same rows written as ISO texts (``format="ISO8601"``), target at
  most 1x: pandas holds such dates already;
- ISO texts, and day-first texts (days only, and with their times of day): ``read_dates``, which
  decides the order of day and month from every text, against ``pandas.to_datetime`` given the
  format, target at most 3x;
- texts with two UTC offsets (a Berlin column written to a file across the change of summer
  time), ISO texts, day-first texts with times and a typed datetime64 column: the dates a
  fairness call (two groups on the feature, one by a range of days and one by a day) and a
  slicing call (10 uniform segments of the feature) read, against ``read_dates`` of the
  column, target at most 1.5x. A call's reading is what it costs on the
  texts beyond what the same call costs on the same rows held as numbers (their days since
  1970, the groups given as those numbers), so the model's predictions and the segments'
  scores are left out. Both calls run on partition "main", every row.

Each side runs alternately, best of 3, in one run; the ratio is kavrin / reference. Run:
``python bench/bench_dates.py`` (``--rows N`` for another size).
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.data.utils.dates import read_dates  # noqa: E402
from kavrin.testsuite.diagnose.fairness import FairnessTest  # noqa: E402
from kavrin.testsuite.diagnose.slicing_accuracy import SlicingAccuracy  # noqa: E402

REPEATS = 3
DAYS = {day: (pd.Timestamp(day) - pd.Timestamp("1970-01-01")).days for day in ("2024-08-01", "2024-09-02", "2024-10-01")}
GROUPS = {"days": {"feature": "D", "protected": {"lower": "2024-08-01", "upper": "2024-10-01"},
                   "reference": {"lower": "2024-10-01", "lower_inclusive": True}},
          "day": {"feature": "D", "protected": "2024-09-02", "reference": {"upper": "2024-08-01"}}}
# The same groups of the rows held as their days since 1970.
NUMBER_GROUPS = {"days": {"feature": "D", "protected": {"lower": DAYS["2024-08-01"], "upper": DAYS["2024-10-01"]},
                          "reference": {"lower": DAYS["2024-10-01"], "lower_inclusive": True}},
                 "day": {"feature": "D", "protected": DAYS["2024-09-02"], "reference": {"upper": DAYS["2024-08-01"]}}}


class Logistic:
    """A fixed model of the first feature, so that the calls cost what their dates cost."""

    name = "logistic"

    def fit(self, X, y, sample_weight=None):
        return self

    def predict_proba(self, X):
        probability = 1.0 / (1.0 + np.exp(-np.asarray(X, dtype=float)[:, 0]))
        return np.column_stack([1.0 - probability, probability])

    def predict(self, X):
        return (self.predict_proba(X)[:, 1] > 0.5).astype(int)


def walls(rows, seed=0):
    rng = np.random.default_rng(seed)
    return pd.Series(pd.Timestamp("2024-07-01") + pd.to_timedelta(rng.integers(0, 200 * 1440, rows), unit="min"))


def best(*functions):
    """Best times of the functions, run alternately so that a change of load hits each."""
    times = [[] for _ in functions]
    for _ in range(REPEATS):
        for function, bucket in zip(functions, times):
            start = time.perf_counter()
            function()
            bucket.append(time.perf_counter() - start)
    return [min(bucket) for bucket in times]


def dataset(column, rows):
    rng = np.random.default_rng(1)
    x0 = rng.normal(size=rows)
    frame = pd.DataFrame({"x0": x0, "x1": rng.normal(size=rows), "D": column, "y": (x0 > 0).astype(int)})
    data = LocalDataSet(name="dates")
    data.load_dataframe(frame)
    data.set_random_split(test_ratio=0.5, random_state=0)
    data.set_protected_features(["D"])
    return data


def row(name, ours, reference, target):
    ratio = ours / reference
    print("%-58s %8.3f s %8.3f s %7.2fx  (target <= %.1fx)%s"
          % (name, ours, reference, ratio, target, "" if ratio <= target else "  MISSED"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    rows = parser.parse_args().rows
    warnings.simplefilter("ignore")
    naive = walls(rows)
    # The hour Berlin's clock shows twice read as the first, so that every text is a date.
    berlin = naive.dt.tz_localize("Europe/Berlin", ambiguous=np.ones(rows, dtype=bool), nonexistent="shift_forward")
    iso = naive.dt.strftime("%Y-%m-%d %H:%M:%S").astype(object)
    print("rows %d; kavrin, reference, ratio" % rows)
    for name, column in (("typed datetime64[ns] / pandas on ISO texts", naive),
                         ("typed datetime64[ns, Europe/Berlin] / pandas on ISO texts", berlin)):
        row(name, *best(lambda: read_dates(column), lambda: pd.to_datetime(iso, format="ISO8601")), 1.0)
    row("ISO texts / pandas, format ISO8601",
        *best(lambda: read_dates(iso), lambda: pd.to_datetime(iso, format="ISO8601")), 3.0)
    for form in ("%d/%m/%Y", "%d/%m/%Y %H:%M:%S"):
        texts = naive.dt.strftime(form).astype(object)
        row("day-first texts %s / pandas, format given" % form,
            *best(lambda: read_dates(texts), lambda: pd.to_datetime(texts, format=form)), 3.0)

    offsets = berlin.astype(str).astype(object)
    assert {text[-6:] for text in offsets[:1000]} == {"+02:00", "+01:00"}
    days = (read_dates(offsets) - pd.Timestamp("1970-01-01")) / pd.Timedelta(1, "D")
    numbers = dataset(days, rows)
    model = Logistic()

    def fairness(data, groups):
        return lambda: FairnessTest(data, model).run(group_config={name: dict(group) for name, group in groups.items()},
                                                    dataset="main")

    def slicing(data, groups):
        return lambda: SlicingAccuracy(data, model).run(features="D", dataset="main", bins=10)

    for form, held in (("texts with two UTC offsets", offsets), ("ISO texts", iso),
                       ("day-first texts with times", naive.dt.strftime("%d/%m/%Y %H:%M:%S").astype(object)),
                       ("typed datetime64[ns]", naive)):
        texts = dataset(held, rows)
        column = texts.protected_data["D"]
        for name, call in (("fairness call on %s / read_dates" % form, fairness),
                           ("slicing call on %s / read_dates" % form, slicing)):
            on_texts, on_numbers, reader = best(call(texts, GROUPS), call(numbers, NUMBER_GROUPS),
                                                lambda: read_dates(column))
            row(name, on_texts - on_numbers, reader, 1.5)


if __name__ == "__main__":
    main()
