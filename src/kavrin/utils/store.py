"""The local tracking store's shared mechanics: set-up under a file lock, paged searches and registrations that are complete or invisible.

A registration (a data set, a model, a test result) makes a run tagged as pending, writes
every artifact, and only then tags the run complete; listings and loads see complete runs
alone, so a process killed half-way leaves nothing that is listed but cannot be loaded.
Registrations of one store run one at a time, under a file lock, so the registration that
holds it may remove the pending runs that killed processes left behind.
"""

from __future__ import annotations

import contextlib
import logging
import os
import shutil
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
# Beside the database: one lock for creating and migrating it, one for registrations.
SETUP_LOCK_SUFFIX = ".setup.lock"
REGISTRATION_LOCK_SUFFIX = ".registration.lock"
# Loggers that report the creation of a new store's tables, which is no news to a user.
_SETUP_LOGGERS = ("mlflow.store.db.utils", "alembic")

_ready = set()
_ready_guard = threading.Lock()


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


def prepare_store(tracking_uri):
    """Create and migrate the SQLite store of ``tracking_uri`` if it is new.

    One process at a time sets a store up, under a file lock beside the database, so that
    processes that open a new store at once all find it complete. Each process does this
    once per store, and again only when the database has gone since.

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
    from mlflow.tracking import MlflowClient

    with _quiet(_SETUP_LOGGERS), _file_lock(database + SETUP_LOCK_SUFFIX):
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


def registration_lock(mlflow_client):
    """A file lock held while registering into the store of ``mlflow_client``.

    A process killed while holding it releases it. A store that is not a local SQLite
    database gets no lock.
    """
    database = _database_path(mlflow_client.tracking_uri)
    if database is None:
        return contextlib.nullcontext()
    return _file_lock(database + REGISTRATION_LOCK_SUFFIX)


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


def artifact_folder(run):
    """The local folder of a run's artifacts, or None when they are not on this disk."""
    parsed = urllib.parse.urlparse(run.info.artifact_uri or "")
    if parsed.scheme not in ("", "file"):
        return None
    return urllib.request.url2pathname(parsed.path)


def has_artifacts(run, *paths):
    """Whether the run's artifact folder holds every one of ``paths``."""
    folder = artifact_folder(run)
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
    folder = artifact_folder(run)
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
