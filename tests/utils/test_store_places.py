"""Where a store is kept: moved or copied, a second store, a read-only store, a full disk."""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import shlex
import shutil
import subprocess
import sys
import textwrap

import pytest

from kavrin.data.dataset import LocalDataSet
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils import store
from kavrin.utils.tracking import clear_mlflow_home, set_mlflow_home
from tests.conftest import copy_store, reset_mlflow_state
from tests.utils import store_child


def _tree(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, files in os.walk(folder) for name in files)


def _use(monkeypatch, home):
    monkeypatch.setenv("MLFLOW_HOME", str(home))
    reset_mlflow_state()


def test_a_moved_store_is_read_and_written_where_it_now_is(mlflow_home, tmp_path, monkeypatch):
    store_child.fill_store()
    reset_mlflow_state()
    moved = tmp_path / "restored" / "store"
    shutil.move(mlflow_home, moved)
    _use(monkeypatch, moved)
    store_child.check_loads(report=str(tmp_path / "report.html"))
    store_child.fill_store(("ds2", "lin2", "acc2"))
    store_child.check_loads(("ds2", "lin2", "acc2"))
    # Nothing goes back to where the store was registered first.
    assert not os.path.exists(mlflow_home)


def test_a_copied_store_never_touches_the_original(mlflow_home, tmp_path, monkeypatch):
    store_child.fill_store()
    original = _tree(mlflow_home)
    copy = tmp_path / "colleague"
    shutil.copytree(mlflow_home, copy)
    _use(monkeypatch, copy)
    store_child.fill_store(("ds2", "lin2", "acc2"))
    store_child.check_loads()
    store_child.check_loads(("ds2", "lin2", "acc2"))
    dataset, zoo, suite = LocalDataSet(), store_child.build_zoo(store_child.build_dataset()), store_child.build_suite()
    dataset.delete_registered_data("ds")
    zoo.delete_registered_model("lin", "kills")
    suite.delete_registed_test("acc")
    assert _tree(mlflow_home) == original
    _use(monkeypatch, mlflow_home)
    store_child.check_loads()


def test_objects_built_under_one_store_keep_registering_into_it(mlflow_home, tmp_path, monkeypatch,
                                                                  _mlflow_template_db):
    dataset = store_child.build_dataset()
    zoo = store_child.build_zoo(dataset)
    suite = store_child.build_suite()
    second = tmp_path / "second"
    copy_store(_mlflow_template_db, second)
    set_mlflow_home(str(second))
    # A new object of the second store, opened first, makes MLflow look there by default.
    LocalTestSuite(name="other")
    dataset.register(name="ds")
    zoo.register(store_child.MODEL, register_name="lin")
    suite.register("acc", store_child.result())
    assert suite.load_registered_test("acc")["value"] == {"AUC": 0.5}
    assert zoo.load_registered_model("lin").name == "lin-1"
    clear_mlflow_home()
    assert not os.path.exists(second)
    _use(monkeypatch, mlflow_home)
    store_child.check_loads(report=str(tmp_path / "report.html"))


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _python(code, *args, mounts=None, env=None, stderr=False):
    """Run Python ``code`` in a new process; with ``mounts``, in a mount namespace of its own after them.

    Mounts are how a store really becomes read-only or full for a process that runs as
    root, whom file modes do not stop; the test is skipped where they cannot be made.
    Returns what the process printed: its output, with ``stderr`` its output and its errors.
    """
    command = "exec %s -c %s %s" % (shlex.quote(sys.executable), shlex.quote(code),
                                    " ".join(shlex.quote(str(arg)) for arg in args))
    prefix = []
    if mounts is not None:
        if shutil.which("unshare") is None:
            pytest.skip("needs unshare(1) to mount a read-only or small file system")
        prefix = ["unshare", "--mount", "--propagation", "private"]
        probe = subprocess.run(prefix + ["sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            pytest.skip("cannot mount in a namespace of its own here: " + probe.stderr.strip())
        command = mounts + " && " + command
    environment = dict(os.environ, **(env or {}))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, environment.get("PYTHONPATH")]))
    done = subprocess.run(prefix + ["sh", "-c", command], capture_output=True, text=True, timeout=600,
                          env=environment, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr
    return (done.stdout, done.stderr) if stderr else done.stdout


@contextlib.contextmanager
def _without_write_permission(folder):
    """Take the write permission off a folder tree (which stops a process that is not root)."""
    modes = {}
    for root, folders, files in os.walk(folder):
        for path in [root] + [os.path.join(root, name) for name in files]:
            modes[path] = os.stat(path).st_mode
            os.chmod(path, modes[path] & ~0o222)
    try:
        yield
    finally:
        for path, mode in modes.items():
            os.chmod(path, mode)


# Every kind of write into the store, each followed by a line that tells how it failed.
WRITES = textwrap.dedent("""
    def writes():
        from kavrin.data.dataset import LocalDataSet
        from tests.utils import store_child

        dataset = store_child.build_dataset()
        zoo = store_child.build_zoo(dataset)
        suite = store_child.build_suite()
        return {
            "register data": lambda: dataset.register(name="new"),
            "register model": lambda: zoo.register(store_child.MODEL, register_name="new"),
            "register result": lambda: suite.register("new", store_child.result()),
            "delete data": lambda: LocalDataSet().delete_registered_data("ds"),
            "delete model": lambda: zoo.delete_registered_model("lin", "kills"),
            "delete result": lambda: suite.delete_registed_test("acc"),
        }

    def attempt(label, write):
        try:
            write()
        except Exception as error:
            print(label, "|", type(error).__name__, "|", str(error).replace("\\n", " "), flush=True)
        else:
            print(label, "| written", flush=True)
""")

READ_ONLY = WRITES + textwrap.dedent("""
    import sys
    from tests.utils import store_child

    store_child.check_loads(report=sys.argv[1])
    for label, write in writes().items():
        attempt(label, write)
    store_child.check_loads()
""")


def test_a_read_only_store_lists_loads_and_exports_and_refuses_writes_clearly(mlflow_home, tmp_path):
    store_child.fill_store()
    before = _tree(mlflow_home)
    report = tmp_path / "report.html"
    if os.geteuid() == 0:
        home = shlex.quote(mlflow_home)
        output, errors = _python(READ_ONLY, report, mounts="mount --bind %s %s && mount -o remount,bind,ro %s" % (
            home, home, home), stderr=True)
    else:
        with _without_write_permission(mlflow_home):
            output, errors = _python(READ_ONLY, report, stderr=True)
    # The export says where it wrote the report; the other lines tell how each write failed.
    lines = [line for line in output.splitlines() if not line.startswith("Report written to ")]
    assert len(lines) == 6, output
    for line in lines:
        label, kind, message = line.split(" | ")
        assert kind == "PermissionError", line
        assert message.startswith("Cannot write into the tracking store at %s: the store is read-only" % mlflow_home)
    assert "Traceback" not in errors, errors
    assert os.path.getsize(report) > 0
    assert _tree(mlflow_home) == before


def test_an_up_to_date_store_is_opened_without_its_setup_lock(mlflow_home):
    store.prepare_store("sqlite:///%s/kavrin.db" % mlflow_home)
    assert LocalDataSet().list_registered_data().empty
    assert not os.path.exists(os.path.join(mlflow_home, "kavrin.db" + store.SETUP_LOCK_SUFFIX))


FULL_DISK = WRITES + textwrap.dedent("""
    import os, sys
    import numpy as np
    import pandas as pd
    from kavrin.data.dataset import LocalDataSet
    from tests.utils import store_child

    home = os.environ["MLFLOW_HOME"]
    big = LocalDataSet(name="big")
    big.load_dataframe(pd.DataFrame(np.random.default_rng(0).normal(size=(400_000, 4)), columns=list("abcd")))
    attempt("register big data", lambda: big.register(name="big"))
    # Then nothing is left at all.
    with open(os.path.join(home, "filler"), "wb", buffering=0) as handle:
        try:
            while True:
                handle.write(b"x" * 4096)
        except OSError:
            pass
    for label, write in writes().items():
        attempt(label, write)
    store_child.check_loads()
    assert LocalDataSet().list_registered_data()["Name"].tolist() == ["ds"]
    os.remove(os.path.join(home, "filler"))
    store_child.fill_store(("ds2", "lin2", "acc2"))
    store_child.check_loads()
    store_child.check_loads(("ds2", "lin2", "acc2"))
    print("recovered")
""")


def test_a_full_disk_is_named_as_such_and_corrupts_nothing(mlflow_home, tmp_path):
    store_child.fill_store()
    disk = tmp_path / "disk"
    disk.mkdir()
    quoted = shlex.quote(str(disk))
    mounts = "mount -t tmpfs -o size=6m tmpfs %s && cp -a %s/. %s" % (quoted, shlex.quote(mlflow_home), quoted)
    output, errors = _python(FULL_DISK, mounts=mounts, env={"MLFLOW_HOME": str(disk)}, stderr=True)
    lines = output.splitlines()
    assert lines[-1] == "recovered", output
    assert "Traceback" not in errors, errors
    for line in lines[:-1]:
        label, kind, message = line.split(" | ")
        assert kind == "OSError", line
        assert message.startswith("Cannot write into the tracking store at %s: the tracking store's disk is full"
                                  % disk), line


FILE_SIZE_LIMIT = WRITES + textwrap.dedent("""
    import os, resource, sqlite3
    from kavrin.data.dataset import LocalDataSet
    from tests.utils import store_child

    database = os.path.join(os.environ["MLFLOW_HOME"], "kavrin.db")
    connection = sqlite3.connect(database)
    connection.execute("VACUUM")  # no free page left inside it
    connection.close()
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # The database may not grow (Python ignores the signal that the limit sends).
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(database), hard))
    dataset = store_child.build_dataset()
    tags = {"note%d" % number: "x" * 4000 for number in range(20)}
    attempt("register data", lambda: dataset.register(name="grown", tags=tags))
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    store_child.check_loads()
    assert "grown" not in LocalDataSet().list_registered_data()["Name"].tolist()
    dataset.register(name="grown", tags=tags)
    print("recovered")
""")


def test_a_store_that_cannot_grow_is_named_as_such_and_corrupts_nothing(mlflow_home):
    store_child.fill_store()
    output, errors = _python(FILE_SIZE_LIMIT, stderr=True)
    refusal, recovered = output.splitlines()
    assert recovered == "recovered", output
    assert "Traceback" not in errors, errors
    assert refusal.startswith("register data | OSError | Cannot write into the tracking store at %s: its files could "
                              "not be written (disk I/O error), as when its disk is full or a limit on the size of "
                              "files is reached." % mlflow_home), refusal


@pytest.mark.parametrize("error, kind, words", [
    (OSError(errno.ENOSPC, "No space left on device"), OSError, "the tracking store's disk is full"),
    (RuntimeError("(sqlite3.OperationalError) database or disk is full"), OSError,
     "the tracking store's disk is full"),
    (OSError(errno.EFBIG, "File too large"), OSError, r"its files could not be written \(file too large\)"),
    (RuntimeError("(sqlite3.OperationalError) disk I/O error"), OSError,
     r"its files could not be written \(disk I/O error\)"),
    (OSError(errno.EROFS, "Read-only file system"), PermissionError, "the store is read-only"),
    (PermissionError(errno.EACCES, "Permission denied"), PermissionError, "the store is read-only"),
    (RuntimeError("(sqlite3.OperationalError) attempt to write a readonly database"), PermissionError,
     "the store is read-only"),
])
def test_failed_writes_are_named_by_what_stopped_them(error, kind, words):
    def wrapped():
        try:
            raise error
        except Exception as inner:
            raise RuntimeError("the store's own wording") from inner

    with pytest.raises(kind, match="tracking store at /s/home: " + words) as caught:
        with store.store_writes("sqlite:////s/home/kavrin.db"):
            wrapped()
    assert type(caught.value) is kind and caught.value.__cause__.__cause__ is error


def test_other_failures_pass_unchanged():
    with pytest.raises(ValueError, match="^no$"):
        with store.store_writes("sqlite:////s/home/kavrin.db"):
            raise ValueError("no")


def test_mlflow_s_log_of_a_write_the_store_refused_is_held_back_there_alone():
    logger = logging.getLogger("mlflow.store.db.utils")
    shown = []
    handler = logging.Handler()
    handler.emit = shown.append
    logger.addHandler(handler)
    before = (logger.level, list(logger.handlers), list(logger.filters))

    def failing_as_mlflow_logs_it(text):
        try:
            raise RuntimeError("(sqlite3.OperationalError) " + text)
        except RuntimeError as error:
            logger.exception("SQLAlchemy database error. The following exception is caught.\n%s", error)
            raise

    try:
        with pytest.raises(PermissionError, match="the store is read-only"):
            with store.store_writes("sqlite:////s/home/kavrin.db"):
                with store.store_writes("sqlite:////s/home/kavrin.db"):  # as a write inside a lock's block
                    pass
                failing_as_mlflow_logs_it("attempt to write a readonly database")
        with pytest.raises(RuntimeError):
            with store.store_writes("sqlite:////s/home/kavrin.db"):
                failing_as_mlflow_logs_it("database is locked")
        # The user's own MLflow calls, outside kavrin's writes.
        with pytest.raises(RuntimeError):
            failing_as_mlflow_logs_it("attempt to write a readonly database")
        after = (logger.level, list(logger.handlers), list(logger.filters))
    finally:
        logger.removeHandler(handler)
    assert after == before
    assert [str(record.exc_info[1]) for record in shown] == ["(sqlite3.OperationalError) database is locked",
                                                              "(sqlite3.OperationalError) attempt to write a "
                                                              "readonly database"]
