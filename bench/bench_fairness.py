"""Benchmark: fairness metrics of 4 groups on 100k rows against fairlearn's MetricFrame.

kavrin computes AIR, the precision ratio and the recall ratio of 4 protected groups against one
reference group with ``calculate_metric`` (membership weights per row, from a group
configuration parsed once). fairlearn computes the selection rate, precision and recall of the
5 groups of the sensitive feature with one ``MetricFrame`` and divides by the reference group's
values, the same numbers (checked below). Two cases: plain 0/1 membership, and membership
weights equal to sample weights (``sample_params`` on fairlearn's side). One thread each side;
the ratio is kavrin / fairlearn (best of 3). Run: ``python bench/bench_fairness.py``.
"""

from __future__ import annotations

import sys
import time
import warnings

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from kavrin.testsuite.utils.fairness import calculate_metric, parse_group_config  # noqa: E402

N_ROWS, REPEATS = 100_000, 3
GROUPS = ["ref", "g1", "g2", "g3", "g4"]
METRICS = ("AIR", "PR", "RR")


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    group = np.array(GROUPS, dtype=object)[rng.integers(0, len(GROUPS), N_ROWS)]
    y = (rng.random(N_ROWS) < 0.4).astype(int)
    shift = np.select([group == name for name in GROUPS], np.linspace(0.0, 0.2, len(GROUPS)))
    prediction = ((rng.random(N_ROWS) + 0.3 * y + shift) > 0.7).astype(int)
    weight = rng.uniform(0.2, 2.0, N_ROWS)
    return group, y, prediction, weight


def ours(group, y, prediction, weight):
    config = {name: {"feature": "group", "protected": name, "reference": "ref"} for name in GROUPS[1:]}
    parsed = parse_group_config(data=group[:, None], feature_names=["group"], group_config=config)
    scores = {}
    for name, entry in parsed.items():
        protected, reference = entry["protected"], entry["reference"]
        if weight is not None:
            protected, reference = protected * weight, reference * weight
        scores[name] = {metric: calculate_metric(metric=metric, y=y, prediction=prediction, protected=protected,
                                                 reference=reference) for metric in METRICS}
    return scores


def fairlearn(group, y, prediction, weight):
    from fairlearn.metrics import MetricFrame, selection_rate
    from sklearn.metrics import precision_score, recall_score

    functions = {"AIR": selection_rate, "PR": precision_score, "RR": recall_score}
    params = None if weight is None else {metric: {"sample_weight": weight} for metric in METRICS}
    by_group = MetricFrame(metrics=functions, y_true=y, y_pred=prediction, sensitive_features=group,
                           sample_params=params).by_group
    return {name: {metric: by_group.loc[name, metric] / by_group.loc["ref", metric] for metric in METRICS}
            for name in GROUPS[1:]}


def paired_best(first, second, *args_pairs):
    """Best times of two functions, run alternately so that a change of load hits both."""
    times = ([], [])
    for _ in range(REPEATS):
        for function, args, bucket in ((first, args_pairs[0], times[0]), (second, args_pairs[1], times[1])):
            start = time.perf_counter()
            function(*args)
            bucket.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def main():
    warnings.simplefilter("ignore")
    group, y, prediction, weight = make_data()
    print("rows %d, groups %d (and one reference), metrics %s; one thread each side"
          % (N_ROWS, len(GROUPS) - 1, ", ".join(METRICS)))
    print("%-24s %10s %12s %8s" % ("case", "kavrin s", "fairlearn s", "ratio"))
    with threadpool_limits(limits=1):
        for label, weights in (("0/1 membership", None), ("weighted membership", weight)):
            ours_scores, peer_scores = ours(group, y, prediction, weights), fairlearn(group, y, prediction, weights)
            for name in GROUPS[1:]:
                for metric in METRICS:
                    assert np.isclose(ours_scores[name][metric], peer_scores[name][metric], rtol=1e-12)
            data = (group, y, prediction, weights)
            ours_time, peer_time = paired_best(ours, fairlearn, data, data)
            print("%-24s %10.3f %12.3f %8.2f" % (label, ours_time, peer_time, ours_time / peer_time))


if __name__ == "__main__":
    main()
