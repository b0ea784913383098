"""Browser test harness: JupyterLab on localhost, driven through Debian's chromium by Playwright.

One JupyterLab server and one browser serve the whole session; each test opens its own
notebook (and so its own kernel) in a new page. Tests of this folder carry the marker
``browser`` and skip with the reason when chromium, Playwright or JupyterLab is missing
(under CI, where ``.ci/run`` installs them, they fail instead).
Screenshots and the server log go to ``kavrin-browser-artifacts`` in the system's temporary
folder, never into the source tree.
"""

from __future__ import annotations

import importlib.util
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from tests.conftest import skip_or_fail

HERE = Path(__file__).resolve().parent
ARTIFACTS = Path(tempfile.gettempdir()) / "kavrin-browser-artifacts"
# The server's log, one per pytest-xdist worker, as each worker starts its own server.
_LAB_LOG = "jupyterlab%s.log" % ("-" + os.environ["PYTEST_XDIST_WORKER"]
                                 if os.environ.get("PYTEST_XDIST_WORKER") else "")
SOURCES = HERE.parents[1] / "src"

CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
]

# Settings of a fresh JupyterLab that would put pop-ups over the widgets under test.
_LAB_SETTINGS = {
    "@jupyterlab/apputils-extension/notification.jupyterlab-settings": {
        "fetchNews": "false",
        "checkForUpdates": False,
    },
    # Saved notebooks keep their widgets' state, as a user who reopens them needs.
    "@jupyter-widgets/jupyterlab-manager/plugin.jupyterlab-settings": {"saveState": True},
}


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "browser: drives JupyterLab in headless chromium (needs chromium, Playwright)"
    )


def pytest_collection_modifyitems(config, items):
    for item in items:
        if HERE in Path(str(item.fspath)).resolve().parents:
            item.add_marker(pytest.mark.browser)
            # Under pytest-xdist (``--dist loadgroup``) the tests of a file stay on one worker, in
            # the order they are written; each worker has its own JupyterLab and browser.
            item.add_marker(pytest.mark.xdist_group("browser-" + Path(str(item.fspath)).stem))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "_report_" + report.when, report)


def _missing():
    if shutil.which("chromium") is None:
        return "Debian's chromium is not installed (apt-get install chromium)"
    for module, package in (("playwright", "playwright"), ("jupyterlab", "jupyterlab")):
        if importlib.util.find_spec(module) is None:
            return "%s is not installed (pip install '.[test]')" % package
    return None


@pytest.fixture(scope="session")
def lab(tmp_path_factory):
    """A JupyterLab server on 127.0.0.1 with a token, serving a temporary folder."""
    reason = _missing()
    if reason:
        skip_or_fail(reason)
    ARTIFACTS.mkdir(exist_ok=True)
    base = tmp_path_factory.mktemp("jupyterlab")
    root = base / "notebooks"
    root.mkdir()
    settings = base / "settings"
    for relative, values in _LAB_SETTINGS.items():
        path = settings / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(values))
    port = _free_port()
    token = secrets.token_hex(16)
    env = dict(os.environ)
    env.update(
        PYTHONPATH=os.pathsep.join(filter(None, [str(SOURCES), env.get("PYTHONPATH")])),
        JUPYTER_CONFIG_DIR=str(base / "config"),
        JUPYTER_RUNTIME_DIR=str(base / "runtime"),
        JUPYTERLAB_SETTINGS_DIR=str(settings),
        JUPYTERLAB_WORKSPACES_DIR=str(base / "workspaces"),
        IPYTHONDIR=str(base / "ipython"),
        MLFLOW_HOME=str(base / "mlflow"),
    )
    log = open(ARTIFACTS / _LAB_LOG, "w")
    command = [
        sys.executable, "-m", "jupyterlab",
        "--no-browser",
        "--allow-root",
        "--ServerApp.ip=127.0.0.1",
        "--ServerApp.port=%d" % port,
        "--ServerApp.port_retries=0",
        "--IdentityProvider.token=" + token,
        "--ServerApp.root_dir=" + str(root),
        "--LabApp.expose_app_in_browser=True",
    ]
    process = subprocess.Popen(command, cwd=root, env=env, stdout=log, stderr=subprocess.STDOUT)
    server = _Lab("http://127.0.0.1:%d" % port, token, root, process)
    try:
        server.wait_until_up(timeout=120)
        yield server
    finally:
        server.stop()
        log.close()


@pytest.fixture(scope="session")
def browser(lab):
    """A browser context of headless Debian chromium, launched by Playwright with its own
    executable."""
    from playwright.sync_api import sync_playwright

    playwright = sync_playwright().start()
    try:
        chromium = playwright.chromium.launch(
            executable_path=shutil.which("chromium"), headless=True, args=CHROMIUM_FLAGS
        )
        # One context for the session, so its pages share JupyterLab's cached scripts.
        context = chromium.new_context(viewport={"width": 1280, "height": 900})
        yield context
        context.close()
        chromium.close()
    finally:
        playwright.stop()


@pytest.fixture
def notebook(lab, browser, request):
    """Open a notebook of the given code cells in a new page, or with no cells the notebook
    ``name`` as it lies on disk, outputs and all; returns a :class:`Notebook`."""
    pages = []

    def open_notebook(cells=None, name=None):
        if name is None:
            name = request.node.name.replace("[", "-").replace("]", "") + ".ipynb"
        if cells is not None:
            lab.write_notebook(name, cells)
        page = browser.new_page()
        pages.append(page)
        page.notebook_path = name
        page.set_default_timeout(60_000)
        # A workspace of its own keeps the tabs of earlier tests out of this page.
        workspace = "w%d" % len(lab.workspaces)
        lab.workspaces.append(workspace)
        page.goto("%s/lab/workspaces/%s/tree/%s?reset&token=%s"
                  % (lab.url, workspace, name, lab.token), wait_until="domcontentloaded")
        page.wait_for_function(_FIND_NOTEBOOK + "(path) => Boolean(findNotebook(path))", arg=name)
        page.evaluate(_FIND_NOTEBOOK + _WAIT_FOR_KERNEL, name)
        return Notebook(page, lab.root, name)

    yield open_notebook
    call = getattr(request.node, "_report_call", None)
    for number, page in enumerate(pages):
        if call is not None and call.failed:
            # What the page showed when the test failed, for the one who reads the failure.
            page.screenshot(path=str(ARTIFACTS / ("failed-%s-%d.png" % (request.node.name, number))))
        page.evaluate(_FIND_NOTEBOOK + _SHUT_DOWN_KERNEL, page.notebook_path)
        page.close()


@pytest.fixture
def notebook7(lab, browser):
    """Open a saved notebook in Notebook 7, served by the same server, in a new page; returns
    the page. Its kernel is shut down after the test."""
    opened = []

    def open_saved(name):
        if importlib.util.find_spec("notebook") is None:
            skip_or_fail("Notebook 7 is not installed (pip install '.[test]')")
        page = browser.new_page()
        opened.append((page, name))
        page.set_default_timeout(60_000)
        page.goto("%s/notebooks/%s?token=%s" % (lab.url, name, lab.token), wait_until="domcontentloaded")
        return page

    yield open_saved
    for page, name in opened:
        page.close()
        lab.shut_down_sessions(name)


class Notebook:
    """A notebook open in JupyterLab: run its cells, wait for the kernel's files, take screenshots."""

    def __init__(self, page, folder, path):
        self.page = page
        self.folder = folder
        self.path = path

    def run_cell(self, index):
        """Run cell ``index`` to completion; fail with the traceback if it raised."""
        outputs = self.page.evaluate(_FIND_NOTEBOOK + _RUN_CELL, [self.path, index])
        errors = [output for output in outputs if output.get("output_type") == "error"]
        assert not errors, "\n".join("\n".join(e.get("traceback", [])) for e in errors)
        return outputs

    def save(self):
        """Save the notebook, outputs included, as JupyterLab does (signing it as trusted)."""
        self.page.evaluate(_FIND_NOTEBOOK + _SAVE, self.path)
        return self.folder / self.path

    def wait_for_file(self, name, timeout=30):
        """Wait until the kernel has written ``name`` in the notebook folder; return its JSON."""
        path = self.folder / name
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if path.exists():
                try:
                    return json.loads(path.read_text())
                except json.JSONDecodeError:
                    pass  # still being written
            time.sleep(0.1)
        raise AssertionError("the kernel did not write %s within %s s" % (name, timeout))

    def screenshot(self, name, locator=None):
        """Save a screenshot under the artifacts folder and return its path."""
        path = ARTIFACTS / name
        # Finished transitions, so a dialog is shown as it stands once opened, not half faded in.
        (locator or self.page).screenshot(path=str(path), animations="disabled")
        return path


class _Lab:
    def __init__(self, url, token, root, process):
        self.url, self.token, self.root, self.process = url, token, root, process
        self.workspaces = []

    def wait_until_up(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("JupyterLab exited; see %s" % (ARTIFACTS / _LAB_LOG))
            try:
                with urllib.request.urlopen(self._api("status"), timeout=2) as response:
                    if response.status == 200:
                        return
            except (urllib.error.URLError, ConnectionError, TimeoutError):
                pass
            time.sleep(0.25)
        raise RuntimeError("JupyterLab did not start within %s s" % timeout)

    def write_notebook(self, name, cells):
        import nbformat

        book = nbformat.v4.new_notebook()
        book.cells = [nbformat.v4.new_code_cell(source) for source in cells]
        book.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3",
                                       "language": "python"}
        nbformat.write(book, str(self.root / name))

    def shut_down_sessions(self, path):
        """Shut down the kernels of the server's sessions of the notebook ``path``."""
        with urllib.request.urlopen(self._api("sessions"), timeout=10) as response:
            sessions = json.loads(response.read())
        for session in sessions:
            if session.get("path") == path:
                request = urllib.request.Request(self._api("sessions/" + session["id"]), method="DELETE")
                urllib.request.urlopen(request, timeout=30).close()

    def stop(self):
        if self.process.poll() is None:
            # The server's own shutdown also stops the kernels it started.
            try:
                urllib.request.urlopen(
                    urllib.request.Request(self._api("shutdown"), method="POST"), timeout=10
                ).close()
            except (urllib.error.URLError, ConnectionError, TimeoutError):
                pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def _api(self, path):
        return "%s/api/%s?token=%s" % (self.url, path, self.token)


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# Each snippet below is one JavaScript function evaluated in the page; _FIND_NOTEBOOK is
# prepended to give it the notebook panel of a path.
_FIND_NOTEBOOK = """
const findNotebook = (path) => {
  const app = window.jupyterapp;
  if (!app) return null;
  for (const widget of app.shell.widgets('main')) {
    if (widget.context && widget.context.path === path && widget.sessionContext) return widget;
  }
  return null;
};
"""

_WAIT_FOR_KERNEL = """
async (path) => {
  const panel = findNotebook(path);
  await panel.context.ready;
  await panel.sessionContext.ready;
  const deadline = Date.now() + 60000;
  while (!(panel.sessionContext.session && panel.sessionContext.session.kernel
           && panel.sessionContext.session.kernel.status === 'idle')) {
    if (Date.now() > deadline) throw new Error('the kernel did not become idle');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
"""

_RUN_CELL = """
async ([path, index]) => {
  const app = window.jupyterapp;
  const panel = findNotebook(path);
  app.shell.activateById(panel.id);
  panel.content.activeCellIndex = index;
  await app.commands.execute('notebook:run-cell');
  const cell = panel.content.widgets[index];
  const deadline = Date.now() + 120000;
  while (cell.model.executionCount === null
         || panel.sessionContext.session.kernel.status !== 'idle') {
    if (Date.now() > deadline) throw new Error('cell ' + index + ' did not finish');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return cell.model.outputs.toJSON();
}
"""

_SAVE = """
async (path) => {
  const panel = findNotebook(path);
  await panel.context.save();
}
"""

_SHUT_DOWN_KERNEL = """
async (path) => {
  const panel = findNotebook(path);
  if (panel) await panel.sessionContext.shutdown();
}
"""
