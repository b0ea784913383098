"""Benchmark: split-conformal reliability on 100k rows x 30 features, kavrin against MAPIE.

The partition "main" of 100k rows is shared: half calibrates, half is evaluated, as the
reliability test does by default. The model under test (a linear or logistic regression) was
trained on other rows. Printed per task: coverage, mean width and best-of-3 time of

- kavrin's whole ``ReliabilityTest.run`` (fetching, predicting, conformal computation, the
  result's per-sample lists and the chart);
- kavrin's conformal computation alone (the predictions, ``_run_*`` and ``_eval_*``);
- MAPIE on the same calibration and evaluation rows: for regression its conformalized quantile
  regressor with the same gradient-boosting estimator (the same method; MAPIE fits three
  quantile models on the target, kavrin two on the residual) and its split-conformal regressor
  with absolute residuals (a cheaper method: one constant width); for classification its
  split-conformal classifier with the "lac" score (kavrin's score);

and the ratio kavrin / MAPIE. A last block times the NumPy steps that a compiled kernel could
take over (conformal scores, their quantile, set membership) against the whole computation.

Run: ``python bench/bench_reliability.py [--threads N]`` (N threads for the OpenMP and BLAS pools
of both sides; kavrin's default thread count when omitted).
"""

from __future__ import annotations

import argparse
import logging
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")

from mapie.classification import SplitConformalClassifier  # noqa: E402
from mapie.regression import ConformalizedQuantileRegressor, SplitConformalRegressor  # noqa: E402
from sklearn.ensemble import HistGradientBoostingRegressor  # noqa: E402
from sklearn.linear_model import LinearRegression, LogisticRegression  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from kavrin.data.dataset import LocalDataSet  # noqa: E402
from kavrin.utils import parallel  # noqa: E402
from kavrin.testsuite.diagnose.reliability import ReliabilityTest, _set_membership  # noqa: E402

N_ROWS, N_FEATURES, REPEATS, ALPHA, SEED = 100_000, 30, 3, 0.1, 0


def make_rows(task, n_rows, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, N_FEATURES))
    signal = X[:, :5] @ np.array([2.0, -1.0, 0.5, 1.5, -0.5])
    if task == "regression":
        y = signal + rng.normal(size=n_rows) * (0.3 + np.abs(X[:, 5]))
    else:
        y = (rng.random(n_rows) < 1.0 / (1.0 + np.exp(-signal))).astype(int)
    return X, y


def make_case(task):
    X, y = make_rows(task, N_ROWS, SEED)
    frame = pd.DataFrame(X, columns=["x%02d" % i for i in range(N_FEATURES)])
    frame["y"] = y
    dataset = LocalDataSet(name="bench")
    dataset.load_dataframe(frame)
    X_train, y_train = make_rows(task, 20_000, SEED + 1)
    model = LinearRegression() if task == "regression" else LogisticRegression(max_iter=1000)
    model.fit(X_train, y_train)
    model.name = type(model).__name__
    return dataset, model, X, y


def best_of(function):
    times, result = [], None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def halves(X, y):
    cal_idx, eval_idx = train_test_split(np.arange(len(y)), test_size=0.5, random_state=SEED)
    return X[cal_idx], y[cal_idx], X[eval_idx], y[eval_idx]


def interval_stats(low, high, y):
    return np.mean((low <= y) & (y <= high)), np.mean(np.abs(high - low))


def regression():
    dataset, model, X, y = make_case("regression")
    X_cal, y_cal, X_eval, y_eval = halves(X, y)
    rows = []

    def kavrin_run():
        return ReliabilityTest(dataset, model).run("main", "main", alpha=ALPHA, random_state=SEED)

    seconds, result = best_of(kavrin_run)
    rows.append(("kavrin ReliabilityTest.run", seconds, *result.table.iloc[0][["Avg.Coverage", "Avg.Width"]]))

    def kavrin_core():
        model_qr, qval = ReliabilityTest._run_regressor(X=X_cal, y=y_cal, prediction=model.predict(X_cal),
                                                        alpha=ALPHA, random_state=SEED)
        low, high, _, _ = ReliabilityTest._eval_regressor(model_qr=model_qr, calibration_qval=qval, X=X_eval,
                                                          y=y_eval, prediction=model.predict(X_eval))
        return low, high

    seconds, (low, high) = best_of(kavrin_core)
    rows.append(("kavrin conformal computation", seconds, *interval_stats(low, high, y_eval)))

    # MAPIE's conformalized quantile regression on the same fitting / threshold halves.
    fit_idx, thr_idx = train_test_split(np.arange(len(y_cal)), test_size=0.5, random_state=SEED)

    def mapie_cqr():
        peer = ConformalizedQuantileRegressor(
            HistGradientBoostingRegressor(loss="quantile", max_depth=5, random_state=SEED),
            confidence_level=1 - ALPHA)
        peer.fit(X_cal[fit_idx], y_cal[fit_idx]).conformalize(X_cal[thr_idx], y_cal[thr_idx])
        return peer.predict_interval(X_eval)[1]

    seconds, intervals = best_of(mapie_cqr)
    rows.append(("MAPIE ConformalizedQuantileRegressor", seconds,
                 *interval_stats(intervals[:, 0, 0], intervals[:, 1, 0], y_eval)))

    def mapie_split():
        peer = SplitConformalRegressor(estimator=model, confidence_level=1 - ALPHA, prefit=True)
        return peer.conformalize(X_cal, y_cal).predict_interval(X_eval)[1]

    seconds, intervals = best_of(mapie_split)
    rows.append(("MAPIE SplitConformalRegressor", seconds,
                 *interval_stats(intervals[:, 0, 0], intervals[:, 1, 0], y_eval)))
    return rows


def classification():
    dataset, model, X, y = make_case("classification")
    X_cal, y_cal, X_eval, y_eval = halves(X, y)
    rows = []

    def kavrin_run():
        return ReliabilityTest(dataset, model).run("main", "main", alpha=ALPHA, random_state=SEED)

    seconds, result = best_of(kavrin_run)
    rows.append(("kavrin ReliabilityTest.run", seconds, *result.table.iloc[0][["Avg.Coverage", "Avg.Width"]]))

    def kavrin_core():
        quantile = ReliabilityTest._run_classifier(y=y_cal, prediction=model.predict_proba(X_cal)[:, 1],
                                                   alpha=ALPHA)
        return ReliabilityTest._eval_classifier(quantile=quantile, y=y_eval,
                                                prediction=model.predict_proba(X_eval)[:, 1])

    seconds, (_, covered, size) = best_of(kavrin_core)
    rows.append(("kavrin conformal computation", seconds, covered.mean(), size.mean()))

    def mapie_split():
        peer = SplitConformalClassifier(estimator=model, confidence_level=1 - ALPHA, conformity_score="lac",
                                        prefit=True)
        return peer.conformalize(X_cal, y_cal).predict_set(X_eval)[1][:, :, 0]

    seconds, sets = best_of(mapie_split)
    rows.append(("MAPIE SplitConformalClassifier (lac)", seconds,
                 sets[np.arange(len(y_eval)), y_eval].mean(), sets.sum(axis=1).mean()))
    return rows


def numpy_steps():
    """The loops a compiled kernel could take over, on 50k calibration and 50k evaluated rows."""
    rng = np.random.default_rng(SEED)
    n = N_ROWS // 2
    residual, q_low, q_high = rng.normal(size=n), -np.abs(rng.normal(size=n)), np.abs(rng.normal(size=n))
    probability, labels = rng.random(n), rng.integers(0, 2, size=n)

    def regression_scores():
        scores = np.max(np.vstack([(residual - q_low) * -1, (residual - q_high) * 1]), axis=0)
        return np.quantile(scores, 0.9)

    def classification_scores():
        return np.quantile(np.abs(labels - probability), 0.9)

    def membership():
        return _set_membership(0.6, probability)

    def set_list():
        return ReliabilityTest.predict_interval_classifier(0.6, probability)

    return [(name, best_of(function)[0]) for name, function in [
        ("regression conformal scores + quantile", regression_scores),
        ("classification scores + quantile", classification_scores),
        ("set membership (vectorised)", membership),
        ("list of per-row sets (Python objects)", set_list),
    ]]


def print_rows(title, rows):
    print("\n" + title)
    print("%-40s %9s %9s %9s %14s" % ("", "seconds", "coverage", "width", "kavrin / this"))
    kavrin_run, kavrin_core = rows[0][1], rows[1][1]
    for name, seconds, coverage, width in rows:
        ratio = "" if name.startswith("kavrin") else "%5.2f / %5.2f" % (kavrin_run / seconds, kavrin_core / seconds)
        print("%-40s %9.3f %9.4f %9.3f %14s" % (name, seconds, coverage, width, ratio))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None)
    # Both sides run the same thread count: kavrin's own fits by its default, the peer's
    # by the pool limit below.
    threads = parser.parse_args().threads or parallel.resolve_n_jobs()
    parallel.DEFAULT_N_JOBS = threads
    # MAPIE's quantile regressor reports crossed quantiles through the root logger.
    logging.disable(logging.INFO)
    print("%d rows x %d features, alpha %.2f, best of %d; threads: %s" % (
        N_ROWS, N_FEATURES, ALPHA, REPEATS, threads))
    print("ratio columns: whole run / MAPIE and conformal computation / MAPIE")
    with threadpool_limits(limits=threads):
        print_rows("Regression: prediction intervals", regression())
        print_rows("Classification: prediction sets", classification())
        print("\nNumPy steps a kernel could replace (50k rows each)")
        for name, seconds in numpy_steps():
            print("%-40s %9.4f s" % (name, seconds))


if __name__ == "__main__":
    main()
