"""Location of the local tracking store: home folder, database URI and artifact folder.

The home folder comes from the environment variable ``MLFLOW_HOME`` (default
``~/kavrin_mlflow``) and is read again on every call; it holds the SQLite database
"kavrin.db" and the artifact folder "mlruns".
"""

from __future__ import annotations

import importlib
import os
import shutil

from kavrin.utils.argcheck import check_exact
from kavrin.utils.store import ARTIFACTS as _ARTIFACTS
from kavrin.utils.store import DATABASE as _DATABASE
from kavrin.utils.store import REGISTRATION_LOCK_SUFFIX, SETUP_LOCK_SUFFIX

_DEFAULT_HOME = os.path.join("~", "kavrin_mlflow")
# Files and folders the store itself creates in its home; nothing else is ever removed.
_STORE_ENTRIES = (_DATABASE, _DATABASE + "-journal", _DATABASE + "-wal", _DATABASE + "-shm", _ARTIFACTS,
                  _DATABASE + SETUP_LOCK_SUFFIX, _DATABASE + REGISTRATION_LOCK_SUFFIX)
# MLflow keeps its default artifact location in these modules; experiments created without
# an explicit location put their artifacts there.
_MLFLOW_DEFAULT_LOCATION_MODULES = (
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
)


def _artifact_uri(artifact_folder):
    if artifact_folder.startswith("/"):
        return "file://" + artifact_folder
    return "file:///" + artifact_folder


def _point_mlflow_default_location(artifact_uri):
    for module_name in _MLFLOW_DEFAULT_LOCATION_MODULES:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            # Releases without the file store still have the tracking defaults.
            continue
        module.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = artifact_uri


def get_mlflow_home():
    """Return the tracking-store home folder, creating it when missing.

    Also points MLflow's default artifact location at the store's "mlruns" folder.
    """
    home = os.path.expanduser(os.environ.get("MLFLOW_HOME", _DEFAULT_HOME))
    os.makedirs(home, exist_ok=True)
    _point_mlflow_default_location(_artifact_uri(home + "/" + _ARTIFACTS))
    return home


def set_mlflow_home(mlflow_home: str = None):
    """Set the tracking-store home folder (``MLFLOW_HOME``) and create it.

    Parameters
    ----------
    mlflow_home : str, default=None
        The folder; ``None`` selects the default ``~/kavrin_mlflow``. A leading "~" is
        expanded to the user's home.
    """
    check_exact("mlflow_home", mlflow_home, str, allow_none=True)
    home = os.path.expanduser(_DEFAULT_HOME if mlflow_home is None else mlflow_home)
    os.environ["MLFLOW_HOME"] = home
    os.makedirs(home, exist_ok=True)


def get_mlflow_config():
    """Return ``(home, tracking_uri, artifact_folder)`` of the tracking store."""
    home = get_mlflow_home()
    return home, "sqlite:///" + home + "/" + _DATABASE, home + "/" + _ARTIFACTS


def clear_mlflow_home():
    """Delete everything registered: the store's database and artifact folder.

    Only the store's own entries are removed, and the home folder itself only when it is
    empty afterwards, so pointing ``MLFLOW_HOME`` at a folder that holds other files never
    loses them.
    """
    home = get_mlflow_home()
    for entry in _STORE_ENTRIES:
        path = os.path.join(home, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    if not os.listdir(home):
        os.rmdir(home)
