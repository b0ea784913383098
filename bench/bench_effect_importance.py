"""Benchmark: effect and feature importance of a depth-6 XGBoost classifier on 30 features
(every pair an interaction: 465 effects), over a test partition of 200k rows.

Two sides in one run:

- today's path: the effects evaluated block by block, each block's variances merged into the
  running ones (``InterpretFANOVA.calculate_fi``);
- the path before it, reproduced here: one rows x effects matrix of every effect (zeros, the
  evaluated effects assigned into it), then ``np.nanvar`` over all of it.

Printed side by side: the peak memory above the starting RSS, as a fraction of one rows x
effects float64 matrix (target for today's path: at most 0.5), each side measured once in a
fresh process whose high-water mark is reset after loading (Linux ``/proc/self/clear_refs``),
and the time of today's path against the old one (target: at most 1.0), both timed in this
process in turn, the median of several rounds. The two sides' variances agree to about 1e-12
(the old side's single pass over the whole column is the less exact of the two).

Run: ``python bench/bench_effect_importance.py [rows]`` (default 200000). The machine is shared:
read the ratios, not the absolute times.
"""

from __future__ import annotations

import json
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

SRC = __file__.rsplit("/bench/", 1)[0] + "/src"
sys.path.insert(0, SRC)

from kavrin.models import KvXGBClassifier  # noqa: E402
from kavrin.testsuite.interpret.fanova.base import InterpretFANOVA, _shares  # noqa: E402
from kavrin.testsuite.interpret.fanova.tree_constant.base import as_rows, effect_key  # noqa: E402

N_FEATURES, N_TRAIN, N_TREES, DEPTH, ROUNDS = 30, 20_000, 100, 6, 5


def old_variances(host, X):
    """The variances as the path before blocks computed them: the whole matrix, then np.nanvar."""
    extractor = host.model.fanova_extractor_
    positions = [extractor._position.get(effect_key(fidx)) for _, fidx in host._effects()]
    rows = as_rows(X, len(extractor.feature_names))
    values = np.zeros((rows.shape[0], len(positions)))
    known = [column for column, position in enumerate(positions) if position is not None]
    values[:, known] = extractor._evaluate(rows, [positions[column] for column in known])
    return np.nanvar(np.asarray(values, dtype=float), axis=0)


def old_fi(host, X):
    importance = np.zeros(host.dataset.n_features)
    for share, (_, fidx) in zip(_shares(old_variances(host, X)), host._effects()):
        importance[list(fidx)] += share / len(fidx)
    return importance


def new_fi(host, X):
    return host.calculate_fi(X)[1]


def make_host(model):
    names = ["x%02d" % index for index in range(N_FEATURES)]
    return InterpretFANOVA(model=model, dataset=types.SimpleNamespace(n_features=N_FEATURES, feature_names=names))


def _memory():
    status = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(status["VmRSS"].split()[0]) * 1024, int(status["VmHWM"].split()[0]) * 1024


def measure(side, folder):
    """One side's peak memory above the RSS it starts from, in a fresh process."""
    with open(os.path.join(folder, "model.pkl"), "rb") as handle:
        model = pickle.load(handle)
    X = np.load(os.path.join(folder, "X.npy"))
    host = make_host(model)
    function = old_fi if side == "old" else new_fi
    function(host, X[:100])  # the lazy allocations of a first call are not part of the peak
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")
    start, _ = _memory()
    function(host, X)
    _, peak = _memory()
    print(json.dumps({"above": peak - start, "matrix": X.shape[0] * len(host._effects()) * 8}))


def peak_fraction(side, folder):
    out = subprocess.run([sys.executable, __file__, "--measure", side, folder], check=True, capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=SRC)).stdout
    record = json.loads(out.strip().splitlines()[-1])
    return record["above"] / record["matrix"]


def main(n_rows):
    rng = np.random.default_rng(0)
    weights = rng.normal(size=N_FEATURES)
    X_train = rng.normal(size=(N_TRAIN, N_FEATURES))
    y_train = (X_train @ weights + X_train[:, 0] * X_train[:, 1] + rng.normal(size=N_TRAIN) > 0).astype(int)
    model = KvXGBClassifier(n_estimators=N_TREES, max_depth=DEPTH, n_jobs=4).fit(X_train, y_train)
    model.extract_model_info(X_train)
    host = make_host(model)
    X = rng.normal(size=(n_rows, N_FEATURES))
    n_effects = len(host._effects())
    print("depth-%d XGBoost classifier, %d trees, %d features (%d effects), %d test rows; one rows x effects "
          "matrix: %.0f MB" % (DEPTH, N_TREES, N_FEATURES, n_effects, n_rows, n_rows * n_effects * 8 / 1e6))

    old, new = old_variances(host, X), host._effect_moments(X, host._effects()).variances()
    disagreement = float(np.max(np.abs(new - old) / np.maximum(np.abs(old), np.finfo(float).tiny)))
    print("  largest relative difference of the variances, today against before: %.1e (must be <= 1e-11)"
          % disagreement)
    assert disagreement <= 1e-11
    np.testing.assert_allclose(new_fi(host, X), old_fi(host, X), rtol=1e-11, atol=0)

    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "model.pkl"), "wb") as handle:
            pickle.dump(model, handle)
        np.save(os.path.join(folder, "X.npy"), X)
        old_peak, new_peak = peak_fraction("old", folder), peak_fraction("new", folder)
    print("  peak memory above the start, in rows x effects matrices: before %.2f, today %.2f (target <= 0.5)"
          % (old_peak, new_peak))

    times = {"old": [], "new": []}
    for _ in range(ROUNDS):
        for side, function in (("old", old_fi), ("new", new_fi)):
            start = time.perf_counter()
            function(host, X)
            times[side].append(time.perf_counter() - start)
    old_time, new_time = statistics.median(times["old"]), statistics.median(times["new"])
    print("  feature importance: before %.3f s, today %.3f s (medians of %d rounds)" % (old_time, new_time, ROUNDS))
    print("  ratio today / before: %.3f (target <= 1.0)" % (new_time / old_time))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--measure":
        measure(sys.argv[2], sys.argv[3])
    else:
        main(int(sys.argv[1]) if len(sys.argv) > 1 else 200_000)
