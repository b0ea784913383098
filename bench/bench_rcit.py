"""Benchmark: conditional independence tests of a forward sweep on 100k rows, 30 conditioning features.

A forward sweep tests every candidate feature against the target given the same
conditioning set. Three ways of running ten such tests are timed with one BLAS thread each:

- "step by step": each test computed as written, every covariance by ``np.cov`` of the
  stacked feature matrices (the reference of the tests);
- "uncached": ``FeatureSelectRCIT.rcit`` called per candidate, rebuilding the target's and
  the conditioning set's random features every time;
- "per sweep": the conditioning side computed once and shared by the ten tests, as the
  search does (the results are checked to be identical to the uncached ones).

Ratios are per test, against the uncached and the step-by-step runs; at most 1.0 means
the shared side costs nothing extra. Run: ``python bench/bench_rcit.py``.
"""

from __future__ import annotations

import sys
import time
import warnings

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, __file__.rsplit("/bench/", 1)[0] + "/src")
sys.path.insert(0, __file__.rsplit("/bench/", 1)[0])

from kavrin.data.feature_selection.rcit import FeatureSelectRCIT  # noqa: E402
from tests.data.feature_selection.test_rcit import ref_rcit  # noqa: E402

N_ROWS, N_CONDITIONING, N_CANDIDATES, REPEATS = 100_000, 30, 10, 3


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(N_ROWS, N_CONDITIONING))
    candidates = z[:, :N_CANDIDATES] + rng.normal(size=(N_ROWS, N_CANDIDATES))
    y = np.sin(z[:, 0]) + z[:, 1] * z[:, 2] + 0.5 * candidates[:, 3] + rng.normal(size=N_ROWS)
    return candidates, y, z


def best_of(function):
    times, value = [], None
    for _ in range(REPEATS):
        start = time.perf_counter()
        value = function()
        times.append(time.perf_counter() - start)
    return min(times), value


def main():
    warnings.simplefilter("ignore")
    candidates, y, z = make_data()
    columns = [candidates[:, [j]] for j in range(N_CANDIDATES)]
    with threadpool_limits(limits=1):
        reference_s, reference = best_of(lambda: [ref_rcit(x, y, z) for x in columns])
        uncached_s, uncached = best_of(lambda: [FeatureSelectRCIT.rcit(x=x, y=y, z=z) for x in columns])

        def sweep():
            test = FeatureSelectRCIT._test_given(np.hstack([candidates, z]), y,
                                                 list(range(N_CANDIDATES, N_CANDIDATES + N_CONDITIONING)),
                                                 25, 5, 0)
            return [test(x) for x in columns]

        sweep_s, swept = best_of(sweep)
    assert swept == uncached, "the shared side changed a result"
    np.testing.assert_allclose(np.array(uncached), np.array(reference), rtol=1e-4, atol=1e-12)
    print("%d rows, %d conditioning features, %d tests, one thread" % (N_ROWS, N_CONDITIONING, N_CANDIDATES))
    print("%-14s %10s %10s" % ("", "s per test", "ratio"))
    print("%-14s %10.3f" % ("step by step", reference_s / N_CANDIDATES))
    print("%-14s %10.3f %10.3f" % ("uncached", uncached_s / N_CANDIDATES, uncached_s / reference_s))
    print("%-14s %10.3f %10.3f  (vs uncached; %.3f vs step by step)"
          % ("per sweep", sweep_s / N_CANDIDATES, sweep_s / uncached_s, sweep_s / reference_s))


if __name__ == "__main__":
    main()
