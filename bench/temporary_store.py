"""The tracking store of a benchmark: a new temporary folder, removed when the benchmark ends."""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile


def temporary_store(prefix):
    """Make a new temporary folder the tracking store of this process (``MLFLOW_HOME``) and
    remove it, with everything the benchmark stored there, when the process exits (also after
    an error or an interrupt); returns its path."""
    home = tempfile.mkdtemp(prefix=prefix)
    os.environ["MLFLOW_HOME"] = home
    creator = os.getpid()

    def remove():
        # A worker process forked from this one leaves the store to it.
        if os.getpid() == creator:
            shutil.rmtree(home, ignore_errors=True)

    atexit.register(remove)
    return home
