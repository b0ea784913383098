"""The local tracking store's shared mechanics: set-up under a file lock, paged searches and registrations that are complete or invisible.

A registration (a data set, a model, a test result) makes a run tagged as pending, writes
every artifact, and only then tags the run complete; listings and loads see complete runs
alone, so a process killed half-way leaves nothing that is listed but cannot be loaded.
Registrations of one store run one at a time, under a file lock, so the registration that
holds it may remove the pending runs and the half-written files that killed processes left
behind.

Every artifact is found relative to the store it belongs to (the folder of its database),
never through the absolute path recorded when the run was made: a store folder that is
moved, restored from a backup or copied keeps working, and an object bound to one store
never writes into another.
"""

from __future__ import annotations

import contextlib
import errno
import functools
import logging
import os
import shutil
import sqlite3
import tempfile
import threading
import urllib.parse
import urllib.request

_PAGE_SIZE = 1000
# The run tag that tells how far a registration went; runs registered before it existed
# carry none and count as complete when their artifacts are there.
STATE_TAG = "kavrin.registration"
PENDING = "pending"
COMPLETE = "complete"
_SQLITE_PREFIX = "sqlite:///"
# A store's home folder holds its database and its folder of artifacts.
DATABASE = "kavrin.db"
ARTIFACTS = "mlruns"
# Inside the folder of artifacts: where registrations write their files before they are
# placed into their run (same disk, so placing them is a rename).
STAGING = ".staging"
# Beside the database: one lock for creating and migrating it, one for registrations.
SETUP_LOCK_SUFFIX = ".setup.lock"
REGISTRATION_LOCK_SUFFIX = ".registration.lock"
# Loggers that report the creation of a new store's tables, which is no news to a user.
_SETUP_LOGGERS = ("mlflow.store.db.utils", "alembic")

_ready = set()
_ready_guard = threading.Lock()


class LeftoverWarning(UserWarning):
    """A registration is complete, but what it replaces could not be removed from the store
    yet: it is out of every listing and load already, and a later registration removes it."""


def all_pages(search, **kwargs):
    """Every entry of a paged MLflow search, following its page tokens.

    Parameters
    ----------
    search : callable
        A search method of an MLflow client (``search_runs``, ``search_experiments``,
        ``search_registered_models``, ``search_model_versions``).
    **kwargs
        Its arguments, except ``max_results`` and ``page_token``.

    Returns
    -------
    list
    """
    entries = []
    page_token = None
    while True:
        page = search(max_results=_PAGE_SIZE, page_token=page_token, **kwargs)
        entries.extend(page)
        page_token = page.token
        if not page_token:
            return entries


def _database_path(tracking_uri):
    if not tracking_uri.startswith(_SQLITE_PREFIX):
        return None
    return tracking_uri[len(_SQLITE_PREFIX):]


def store_home(tracking_uri):
    """The home folder of the local store of ``tracking_uri`` (the folder of its database), or None.

    Parameters
    ----------
    tracking_uri : str
        A tracking URI; only "sqlite:///" URIs name a local store.

    Returns
    -------
    str or None
        The home as the URI writes it ("sqlite:///" + home + "/kavrin.db").
    """
    database = _database_path(tracking_uri)
    if database is None:
        return None
    suffix = "/" + DATABASE
    if database.endswith(suffix):
        return database[: -len(suffix)]
    return os.path.dirname(database)


def artifact_root(tracking_uri):
    """The folder of artifacts of the local store of ``tracking_uri``, or None for another store."""
    home = store_home(tracking_uri)
    return None if home is None else home + "/" + ARTIFACTS


# -- errors of writing into a store ----------------------------------------------------------

_FULL_ERRNOS = (errno.ENOSPC, errno.EDQUOT)
_READ_ONLY_ERRNOS = (errno.EROFS, errno.EACCES, errno.EPERM)
# What SQLite says, inside the store's own exception, when it cannot write.
_FULL_TEXTS = ("database or disk is full",)
_READ_ONLY_TEXTS = ("readonly database",)
# A file that may not grow (a limit on file sizes, "ulimit -f") fails with EFBIG, which SQLite
# reports as a bare I/O error; so does a write that the disk lost.
_CANNOT_GROW_ERRNOS = (errno.EFBIG,)
_CANNOT_GROW_TEXTS = ("disk I/O error",)


def _causes(error):
    seen = []
    while error is not None and all(error is not known for known in seen):
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


def _write_problem(error, home):
    """The clear error that stands for a failed write into the store at ``home``, or None."""
    for cause in _causes(error):
        text = str(cause)
        number = getattr(cause, "errno", None)
        if number in _FULL_ERRNOS or any(part in text for part in _FULL_TEXTS):
            return OSError("Cannot write into the tracking store at %s: the tracking store's disk is full. "
                           "Free some space there and try again." % home)
        if number in _CANNOT_GROW_ERRNOS or any(part in text for part in _CANNOT_GROW_TEXTS):
            return OSError("Cannot write into the tracking store at %s: its files could not be written (%s), as "
                           "when its disk is full or a limit on the size of files is reached. Free some space "
                           "there or raise the limit (ulimit -f), and try again."
                           % (home, "file too large" if number in _CANNOT_GROW_ERRNOS else "disk I/O error"))
        if number in _READ_ONLY_ERRNOS or any(part in text for part in _READ_ONLY_TEXTS):
            return PermissionError("Cannot write into the tracking store at %s: the store is read-only for "
                                   "this process. It can still be listed, loaded and exported; to register, "
                                   "point MLFLOW_HOME at a store you can write (set_mlflow_home)." % home)
    return None


class _TheStoreRefused(logging.Filter):
    """Holds back MLflow's record (with its traceback) of a write that the store refused as
    read-only, full or unable to grow: :func:`store_writes` tells that refusal in its own words."""

    def filter(self, record):
        error = record.exc_info[1] if record.exc_info else None
        return error is None or _write_problem(error, "") is None


# MLflow's logger that prints every failed statement of the store with its traceback.
_STORE_ERROR_LOGGER = "mlflow.store.db.utils"
_THE_STORE_REFUSED = _TheStoreRefused()
_quieted = 0
_quieted_guard = threading.Lock()


@contextlib.contextmanager
def _quiet_store_refusals():
    """Hold back, while the block runs, what MLflow logs of the store's refusals alone; the
    logger is left as it was, so that every other record, and those of writes outside such
    a block, still show."""
    global _quieted
    logger = logging.getLogger(_STORE_ERROR_LOGGER)
    with _quieted_guard:
        if _quieted == 0:
            logger.addFilter(_THE_STORE_REFUSED)
        _quieted += 1
    try:
        yield
    finally:
        with _quieted_guard:
            _quieted -= 1
            if _quieted == 0:
                logger.removeFilter(_THE_STORE_REFUSED)


@contextlib.contextmanager
def store_writes(tracking_uri):
    """Turn a failed write into the store of ``tracking_uri`` into a clear error naming the store.

    A full disk, or a file of the store that cannot grow (a limit on file sizes), raises
    ``OSError`` and a read-only store ``PermissionError``, each saying which store it is; any
    other error passes unchanged. The store's refusal is told once, by that error: MLflow's
    own log of it is held back.
    """
    with _quiet_store_refusals():
        try:
            yield
        except Exception as error:
            problem = _write_problem(error, store_home(tracking_uri) or tracking_uri)
            if problem is None:
                raise
            raise problem from error


def cannot_write(error):
    """Whether ``error`` (or an error that led to it) says that the store is read-only, its disk
    full or its files unable to grow."""
    return _write_problem(error, "") is not None


@contextlib.contextmanager
def unless_unwritable(tracking_uri):
    """Run writes that opening an object only does on the way, and skip them on a store that cannot be written.

    The writes of opening an object that is stored already are bookkeeping that it can
    open without; on a read-only store, or one whose disk is full, they are left out, so
    the object still opens to list, load and export. Any other error passes unchanged.
    """
    try:
        with store_writes(tracking_uri):
            yield
    except OSError as error:
        if not cannot_write(error):
            raise


@contextlib.contextmanager
def _quiet(names):
    """Hold back INFO records of the named loggers; the user's logging set-up is left as it is."""
    loggers = [logging.getLogger(name) for name in names]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        if logger.getEffectiveLevel() < logging.WARNING:
            logger.setLevel(logging.WARNING)
    try:
        yield
    finally:
        for logger, level in zip(loggers, levels):
            logger.setLevel(level)


def _file_lock(path):
    from filelock import FileLock

    return FileLock(path)


@functools.lru_cache(maxsize=1)
def _latest_schema():
    from mlflow.store.db.utils import _get_latest_schema_revision

    return _get_latest_schema_revision()


def _schema_is_current(database):
    """Whether the database exists with every table of the installed MLflow (read, never written)."""
    if not os.path.isfile(database):
        return False
    try:
        connection = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(database)), uri=True)
        try:
            versions = [row[0] for row in connection.execute("SELECT version_num FROM alembic_version")]
        finally:
            connection.close()
    except sqlite3.Error:
        return False
    return versions == [_latest_schema()]


def prepare_store(tracking_uri):
    """Create and migrate the SQLite store of ``tracking_uri`` if it is new or older than MLflow.

    One process at a time sets a store up, under a file lock beside the database, so that
    processes that open a new store at once all find it complete. A store that is up to
    date is only read, so a read-only store can be opened. Each process does this once per
    store, and again only when the database has gone since.

    Parameters
    ----------
    tracking_uri : str
        A "sqlite:///" tracking URI; any other URI is left to MLflow.
    """
    database = _database_path(tracking_uri)
    if database is None:
        return
    with _ready_guard:
        if tracking_uri in _ready and os.path.exists(database):
            return
    if not _schema_is_current(database):
        from mlflow.tracking import MlflowClient

        with store_writes(tracking_uri), _quiet(_SETUP_LOGGERS), _file_lock(database + SETUP_LOCK_SUFFIX):
            client = MlflowClient(tracking_uri=tracking_uri, registry_uri=tracking_uri)
            # The first request of each side creates its tables, or checks them.
            client.search_experiments(max_results=1)
            client.search_registered_models(max_results=1)
    with _ready_guard:
        _ready.add(tracking_uri)


def open_store():
    """The store named by ``MLFLOW_HOME``, set up: ``(home, tracking_uri, artifact_folder)``."""
    from kavrin.utils.tracking import get_mlflow_config

    config = get_mlflow_config()
    prepare_store(config[1])
    return config


def open_experiment(name, tags):
    """The id of the experiment ``name`` of MLflow's current tracking store, made with ``tags`` when new.

    An experiment that exists is only read (so a read-only store opens) and becomes MLflow's
    active experiment, its tags as they are.
    """
    import mlflow
    from mlflow.exceptions import MlflowException
    from mlflow.protos.databricks_pb2 import RESOURCE_ALREADY_EXISTS, ErrorCode

    if mlflow.get_experiment_by_name(name) is None:
        try:
            with store_writes(mlflow.get_tracking_uri()):
                return mlflow.create_experiment(name, tags=tags)
        except MlflowException as error:
            # Another process made it in the meantime.
            if error.error_code != ErrorCode.Name(RESOURCE_ALREADY_EXISTS):
                raise
    mlflow.set_experiment(name)
    return mlflow.get_experiment_by_name(name).experiment_id


@contextlib.contextmanager
def registration_lock(mlflow_client, wait=True):
    """A file lock held while registering into, or deleting from, the store of ``mlflow_client``.

    A process killed while holding it releases it. A store that is not a local SQLite
    database gets no lock. Failed writes inside it raise the clear errors of
    :func:`store_writes`. It gives whether it is held: with ``wait`` false, a lock that
    another registration holds is not waited for, and gives False.
    """
    from filelock import Timeout

    tracking_uri = mlflow_client.tracking_uri
    with store_writes(tracking_uri):
        database = _database_path(tracking_uri)
        if database is None:
            yield True
            return
        lock = _file_lock(database + REGISTRATION_LOCK_SUFFIX)
        try:
            lock.acquire(timeout=-1 if wait else 0)
        except Timeout:
            yield False
            return
        try:
            yield True
        finally:
            lock.release()


@contextlib.contextmanager
def staging_folder(mlflow_client):
    """A new, empty folder inside the store of ``mlflow_client`` for the files of one registration.

    Call it while holding :func:`registration_lock`: then the folders that killed
    registrations left behind are removed first. The folder is removed on leaving, with
    whatever was not placed into a run (:func:`put_artifacts`).
    """
    root = artifact_root(mlflow_client.tracking_uri)
    if root is None:
        folder = tempfile.mkdtemp(prefix="kavrin_")
    else:
        staging = os.path.join(root, STAGING)
        if os.path.isdir(staging):
            for entry in os.listdir(staging):
                shutil.rmtree(os.path.join(staging, entry), ignore_errors=True)
        os.makedirs(staging, exist_ok=True)
        folder = tempfile.mkdtemp(dir=staging)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def put_artifacts(mlflow_client, run, *paths):
    """Move files or folders to the top of a run's artifact folder, in the client's store.

    Each path keeps its base name there; a file of that name already there is replaced. The
    paths should lie in a :func:`staging_folder` of the same store, so that placing them is
    a rename and a kill never leaves half a file in the run. A run whose artifacts are not
    on this disk gets them through the tracking client.
    """
    folder = artifact_folder(run, mlflow_client)
    if folder is None:
        for path in paths:
            if os.path.isdir(path):
                mlflow_client.log_artifacts(run.info.run_id, path, artifact_path=os.path.basename(path))
            else:
                mlflow_client.log_artifact(run.info.run_id, path)
        return
    os.makedirs(folder, exist_ok=True)
    for path in paths:
        shutil.move(path, os.path.join(folder, os.path.basename(path)))


def pending(tags=None):
    """The tags of a new registration run: ``tags`` and the pending mark."""
    marked = dict(tags or {})
    marked[STATE_TAG] = PENDING
    return marked


def mark_complete(mlflow_client, run_id):
    """Mark a registration run complete; the last thing a registration writes."""
    mlflow_client.set_tag(run_id, STATE_TAG, COMPLETE)


def is_bookkeeping_tag(key):
    """Whether a run tag is the store's or this package's own, not one a user gave."""
    return key.startswith("mlflow.") or key == STATE_TAG


def _recorded_folder(run):
    parsed = urllib.parse.urlparse(run.info.artifact_uri or "")
    if parsed.scheme not in ("", "file"):
        return None
    return urllib.request.url2pathname(parsed.path)


def artifact_folder(run, mlflow_client):
    """The local folder of a run's artifacts in the store of ``mlflow_client``, or None when they are not on this disk.

    A run of the store's own layout (its folder of artifacts, then the experiment id, the
    run id and "artifacts") is found under the folder of artifacts of the store the client
    opened, wherever the store was when the run was made; a run of an experiment given a
    location of its own is found where that location says.

    Parameters
    ----------
    run : mlflow.entities.Run
        The run.
    mlflow_client : mlflow.MlflowClient
        The client of the store that holds the run.

    Returns
    -------
    str or None
    """
    recorded = _recorded_folder(run)
    root = artifact_root(mlflow_client.tracking_uri)
    if recorded is None or root is None:
        return recorded
    layout = [run.info.experiment_id, run.info.run_id, "artifacts"]
    if os.path.normpath(recorded).split(os.sep)[-3:] == layout:
        return os.path.join(root, *layout)
    return recorded


def artifact_path(run, mlflow_client, path):
    """The local path of one artifact of a run (see :func:`artifact_folder`), or None."""
    folder = artifact_folder(run, mlflow_client)
    return None if folder is None else os.path.join(folder, path)


def has_artifacts(run, mlflow_client, *paths):
    """Whether the run's artifact folder holds every one of ``paths``."""
    folder = artifact_folder(run, mlflow_client)
    if folder is None:
        # Artifacts elsewhere cannot be checked here; the run is taken at its word.
        return True
    return all(os.path.isfile(os.path.join(folder, path)) for path in paths)


def is_complete(run, legacy_complete):
    """Whether a registration run is complete.

    Parameters
    ----------
    run : mlflow.entities.Run
        The run.
    legacy_complete : callable
        Decides for a run registered before runs were marked: called with the run, it says
        whether everything it should hold is there.
    """
    state = run.data.tags.get(STATE_TAG)
    if state is None:
        return bool(legacy_complete(run))
    return state == COMPLETE


def discard_run(mlflow_client, run):
    """Delete a run, then remove its folder of artifacts (errors there are ignored)."""
    mlflow_client.delete_run(run.info.run_id)
    folder = artifact_folder(run, mlflow_client)
    if folder is None:
        return
    run_folder = os.path.dirname(folder.rstrip(os.sep))
    if os.path.basename(run_folder) == run.info.run_id:
        shutil.rmtree(run_folder, ignore_errors=True)


def discard_orphans(mlflow_client, experiment_id, finished=None):
    """Remove the runs of an experiment that killed registrations left pending.

    Call it while holding :func:`registration_lock`: then no registration is under way and
    every pending run is an orphan.

    Parameters
    ----------
    mlflow_client : mlflow.MlflowClient
        Client of the store.
    experiment_id : str
        The experiment.
    finished : callable, default=None
        Called with a pending run, says whether the registration had in fact written all
        it needs (it then gets its mark instead of being removed).
    """
    orphans = all_pages(
        mlflow_client.search_runs, experiment_ids=[experiment_id],
        filter_string="tags.`%s` = '%s'" % (STATE_TAG, PENDING),
    )
    for run in orphans:
        if finished is not None and finished(run):
            mark_complete(mlflow_client, run.info.run_id)
        else:
            discard_run(mlflow_client, run)
