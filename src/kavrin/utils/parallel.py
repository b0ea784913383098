"""Thread counts for the model fits the system makes on its own behalf."""

from __future__ import annotations

import contextlib
import ctypes
import numbers
import sys
import threading

import joblib
from threadpoolctl import ThreadpoolController

from kavrin.utils.argcheck import type_error

# One thread: a single thread never waits for a descheduled team member, so a fit takes about
# the same time on a busy machine as on an idle one. Read at every call, so that a process on
# a machine of its own may raise it (to -1 for every core).
DEFAULT_N_JOBS = 1


def _usable_cores():
    # joblib honours the process's CPU affinity and a container's CPU quota.
    return max(1, int(joblib.cpu_count()))


def resolve_n_jobs(n_jobs=None):
    """Turn an ``n_jobs`` argument into the thread count of a fit the system makes itself.

    Parameters
    ----------
    n_jobs : int or None, default=None
        None takes ``DEFAULT_N_JOBS``, one thread unless the process changed it, which holds
        up on a machine whose cores are busy. A positive count is used as given, capped at
        the usable cores (more threads than cores only compete with each other). A negative
        count follows scikit-learn: -1 means every usable core, -2 all but one, and so on,
        never fewer than one.

    Returns
    -------
    int
        The thread count, at least 1 and at most the number of usable cores (those of the
        process's CPU affinity and CPU quota).

    Raises
    ------
    TypeError
        If ``n_jobs`` is neither None nor an integer (booleans are refused).
    ValueError
        If ``n_jobs`` is 0.

    Notes
    -----
    The analyses fit helper models of their own: the quantile models of the reliability
    test, the k-means and XGBoost meta-models of the resilience rankings, and the forests and
    boosters of later tests. scikit-learn's histogram boosting and k-means, XGBoost and
    LightGBM run on OpenMP teams whose idle threads spin while they wait for the others. On a
    machine whose cores are busy (a notebook server shared by a team) a team spanning every
    core waits for descheduled members at every barrier: on a loaded 8-core machine
    (``bench/bench_threads.py``) the reliability test's quantile fits on 14k rows took over
    two minutes with eight threads and one to two seconds with one. OpenMP's passive wait
    policy would tame every-core teams (within a factor of about three of one thread, either
    way), but it is read once, when the runtime starts, so the package cannot set it for a
    user's process. Hence the rule:

    - an analysis that has an ``n_jobs`` argument passes it here; one that has none calls
      ``resolve_n_jobs()``, whose default ``DEFAULT_N_JOBS`` (1) holds up under any load; a
      process on a machine of its own may set ``kavrin.utils.parallel.DEFAULT_N_JOBS = -1``;
    - estimators with a thread parameter of their own (``n_jobs`` of XGBoost, LightGBM and
      scikit-learn's forests) get the count as that parameter, and the fit and its
      predictions run inside :func:`limit_threads`, which also caps the OpenMP and BLAS
      pools of estimators without one (histogram boosting, k-means, PCA);
    - the user's own models keep their settings: they never run inside
      :func:`limit_threads`.

    Compiled kernels of this package that split rows over plain threads (no spin-waiting)
    are not subject to the one-thread default and may use every usable core (-1).

    Examples
    --------
    An analysis with an ``n_jobs`` argument hands it to its own estimators:

    >>> from xgboost import XGBClassifier  # doctest: +SKIP
    >>> n_threads = resolve_n_jobs(n_jobs)  # doctest: +SKIP
    >>> with limit_threads(n_threads):  # doctest: +SKIP
    ...     XGBClassifier(n_jobs=n_threads).fit(X, y)
    """
    if n_jobs is None:
        n_jobs = DEFAULT_N_JOBS
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
        raise type_error("n_jobs", "int", n_jobs)
    n_jobs = int(n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning; use a positive thread count, "
                         "-1 for every core or None for the default.")
    cores = _usable_cores()
    if n_jobs < 0:
        return max(1, cores + 1 + n_jobs)
    return min(n_jobs, cores)


class _PhdrInfo(ctypes.Structure):
    # The head of the C library's ``struct dl_phdr_info``, up to its two load counters.
    _fields_ = [("addr", ctypes.c_size_t), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong)]


def _loader_counter():
    """A function giving a value that changes whenever the process loads or unloads a shared
    library, or None where the platform offers no cheap one."""
    try:
        libc = ctypes.CDLL(None)
    except OSError:
        return None
    if hasattr(libc, "dl_iterate_phdr"):
        # The loader numbers its loads and unloads: reading them takes one callback, on the first
        # object, however many libraries are loaded.
        callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_PhdrInfo), ctypes.c_size_t, ctypes.c_void_p)
        counts = []

        def first_object(info, size, _):
            if size >= ctypes.sizeof(_PhdrInfo):
                counts.append((info.contents.adds, info.contents.subs))
            return 1

        callback = callback_type(first_object)
        iterate = libc.dl_iterate_phdr
        iterate.argtypes = [callback_type, ctypes.c_void_p]
        iterate.restype = ctypes.c_int

        def counter():
            counts.clear()
            iterate(callback, None)
            return counts[0] if counts else None

        return counter if counter() is not None else None
    if hasattr(libc, "_dyld_image_count"):
        image_count = libc._dyld_image_count
        image_count.restype = ctypes.c_uint32
        return image_count
    return None


class _Controllers:
    """The thread pools of the loaded OpenMP and BLAS libraries, found once and found again
    only when the process may have loaded a library since: a new module was imported or,
    where the loader tells, any shared library was loaded (a ``ctypes`` load included)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._controller = None
        self._stamp = None
        self._counter = _loader_counter()

    def _current_stamp(self):
        return len(sys.modules), None if self._counter is None else self._counter()

    def get(self):
        with self._lock:
            stamp = self._current_stamp()
            if self._controller is None or stamp != self._stamp:
                # Scanning every loaded library takes milliseconds; reading the stamp microseconds.
                self._controller = ThreadpoolController()
                self._stamp = stamp
            return self._controller


_CONTROLLERS = _Controllers()


# A BLAS pool without OpenMP is one for the whole process, and only one thread at a time may set
# it: blocks overlapping in several threads (the fits of a search in joblib's threading backend)
# each put back what they found, which may be another block's limit, so the pool could stay at
# one thread once they are all done. The last block to end puts back what the first one found.
_BLOCKS_LOCK = threading.Lock()
_blocks = {"count": 0}


def _process_wide_pools(controller):
    return [pool for pool in controller.lib_controllers
            if pool.user_api == "blas" and getattr(pool, "threading_layer", None) != "openmp"]


def _restore_process_wide(found):
    for pool, n_threads in found:
        if n_threads is None or pool.get_num_threads() == n_threads:
            continue
        release = getattr(type(pool), "clear_controlling_thread", None)
        if release is not None:
            # The thread that set it last may be another one, whose setting would be kept.
            release(force=True)
        pool.set_num_threads(n_threads)
        if release is not None:
            release()


@contextlib.contextmanager
def limit_threads(n_jobs=None):
    """Cap the OpenMP and BLAS thread pools for the fits and predictions of a block.

    Every OpenMP and BLAS library loaded when the block starts (those of scikit-learn,
    NumPy, XGBoost, LightGBM) runs at most the resolved number of threads until it ends;
    the previous limits come back afterwards, also on an error (for a BLAS pool shared by the
    whole process, blocks overlapping in several threads leave it as the first of them found
    it). Use it around the system's own helper models only, never around the user's model.

    Parameters
    ----------
    n_jobs : int or None, default=None
        As for :func:`resolve_n_jobs`; an already resolved count passes unchanged.

    Yields
    ------
    int
        The resolved thread count, to hand to estimators that take their own (``n_jobs`` of
        XGBoost, LightGBM and scikit-learn's forests).
    """
    n_threads = resolve_n_jobs(n_jobs)
    controller = _CONTROLLERS.get()
    with _BLOCKS_LOCK:
        if not _blocks["count"]:
            _blocks["found"] = [(pool, pool.get_num_threads()) for pool in _process_wide_pools(controller)]
        _blocks["count"] += 1
    try:
        with controller.limit(limits=n_threads):
            yield n_threads
    finally:
        with _BLOCKS_LOCK:
            _blocks["count"] -= 1
            if not _blocks["count"]:
                _restore_process_wide(_blocks.pop("found"))


def kernel_threads(n_jobs=None):
    """The thread count of a compiled kernel of this package.

    The kernels split rows over plain threads that never spin while they wait, so they take
    every usable core by default: None behaves as -1. Any other value is resolved as by
    :func:`resolve_n_jobs` (capped at the usable cores, negative counts from the top).

    Parameters
    ----------
    n_jobs : int or None, default=None
        The caller's ``n_jobs``-style argument, if it has one.

    Returns
    -------
    int
        At least 1 and at most the number of usable cores.
    """
    return resolve_n_jobs(-1 if n_jobs is None else n_jobs)
