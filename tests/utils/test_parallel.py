import ctypes.util
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import sklearn.cluster  # noqa: F401  (loads scikit-learn's OpenMP runtime)
from threadpoolctl import threadpool_info, threadpool_limits

from kavrin.utils import parallel
from kavrin.utils.parallel import kernel_threads, limit_threads, resolve_n_jobs


@pytest.fixture
def six_cores(monkeypatch):
    monkeypatch.setattr(parallel, "_usable_cores", lambda: 6)


@pytest.mark.parametrize("n_jobs, expected", [
    (None, 1), (1, 1), (4, 4), (np.int64(2), 2),
    (6, 6), (64, 6),            # never more threads than cores
    (-1, 6), (-2, 5), (-6, 1), (-100, 1),
])
def test_thread_counts(six_cores, n_jobs, expected):
    resolved = resolve_n_jobs(n_jobs)
    assert resolved == expected and type(resolved) is int


@pytest.mark.parametrize("n_jobs, expected", [(None, 6), (-1, 6), (2, 2), (64, 6), (-2, 5)])
def test_kernels_take_every_usable_core_by_default(six_cores, n_jobs, expected):
    assert kernel_threads(n_jobs) == expected


@pytest.mark.parametrize("n_jobs, error", [
    (0, ValueError), (True, TypeError), (1.0, TypeError), ("2", TypeError),
])
def test_bad_thread_counts_are_refused(n_jobs, error):
    with pytest.raises(error, match="n_jobs"):
        resolve_n_jobs(n_jobs)


def openmp_threads():
    return {pool["num_threads"] for pool in threadpool_info() if pool["user_api"] == "openmp"}


@pytest.mark.parametrize("n_jobs, inside", [(None, {1}), (2, {2})])
def test_limit_caps_openmp_pools_for_the_block_only(n_jobs, inside):
    with threadpool_limits(limits=3):
        with pytest.raises(RuntimeError):
            with limit_threads(n_jobs) as n_threads:
                assert {n_threads} == openmp_threads() == inside
                raise RuntimeError
        assert openmp_threads() == {3}


def test_the_default_is_read_at_every_call(six_cores, monkeypatch):
    monkeypatch.setattr(parallel, "DEFAULT_N_JOBS", -1)
    assert resolve_n_jobs() == 6


LATE_LOAD = """
import ctypes, json, sys
from threadpoolctl import threadpool_info
from kavrin.utils.parallel import limit_threads

with limit_threads(1):
    pass
known = {pool["filepath"] for pool in threadpool_info()}
ctypes.CDLL(sys.argv[1])  # a library, and no module import
late = [pool["filepath"] for pool in threadpool_info() if pool["filepath"] not in known]
with limit_threads(1):
    inside = {pool["filepath"]: pool["num_threads"] for pool in threadpool_info()}
after = {pool["filepath"]: pool["num_threads"] for pool in threadpool_info()}
print(json.dumps({"late": late, "inside": inside, "after": after}))
"""


def test_a_library_loaded_after_the_first_call_is_limited_too():
    # The thread pools are found once and again only when a library may have been loaded since.
    library = ctypes.util.find_library("gomp")
    if library is None:
        pytest.skip("no OpenMP runtime of the system to load")
    environment = dict(os.environ, OMP_NUM_THREADS="3")
    output = subprocess.run([sys.executable, "-c", LATE_LOAD, library], capture_output=True, text=True,
                            env=environment, check=True).stdout
    found = json.loads(output.splitlines()[-1])
    if not found["late"]:
        pytest.skip("the system's OpenMP runtime was loaded already")
    assert set(found["inside"].values()) == {1}
    assert all(found["after"][path] == 3 for path in found["late"])


def shared_blas_threads():
    return {pool["num_threads"] for pool in threadpool_info()
            if pool["user_api"] == "blas" and pool.get("threading_layer") != "openmp"}


def test_blocks_overlapping_in_threads_leave_a_shared_blas_pool_as_they_found_it():
    found = shared_blas_threads()
    if not found:
        pytest.skip("no BLAS pool shared by the process")
    barrier = threading.Barrier(2)

    def fit(k):
        # The two blocks overlap and end in both orders.
        for round_ in range(20):
            with limit_threads(1):
                barrier.wait()
                time.sleep(0.001 * ((round_ + k) % 2))
    workers = [threading.Thread(target=fit, args=(k,)) for k in range(2)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert shared_blas_threads() == found
