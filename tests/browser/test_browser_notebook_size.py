"""The example notebook walked through its panels, saved with its widget state as JupyterLab
saves it: a notebook of a few megabytes whose charts draw again when it is reopened."""

from __future__ import annotations

import json
import shutil

from tests.browser.dashboard_cells import CHARTS_SETTLED, REPOSITORY, settled_charts

EXAMPLE = REPOSITORY / "examples" / "dashboard.ipynb"
WIDGET_STATE = "application/vnd.jupyter.widget-state+json"

# Counts the kernel's returns to idle, so that a click's handling can be waited for.
_COUNT_IDLE = """
(path) => {
  const panel = findNotebook(path);
  const kernel = panel.sessionContext.session.kernel;
  window.__vzIdle = window.__vzIdle || 0;
  kernel.statusChanged.connect((_, status) => { if (status === 'idle') window.__vzIdle += 1; });
}
"""

# Whether every chart holder of a cell is settled: drawn, or showing why it is not.
_CHARTS_SETTLED = """
(cell) => Array.from(cell.querySelectorAll('.vizorane-chart')).every(
  (holder) => holder.querySelector('canvas') || holder.textContent.includes('vizorane:'))
"""


def _settle(page, cell, idle_before):
    """Wait until the kernel has returned to idle since ``idle_before`` returns, the panel of
    the cell no longer shows its progress circle, and every chart of the cell is settled."""
    page.wait_for_function("(count) => window.__vzIdle > count", arg=idle_before, timeout=300_000)
    page.wait_for_function("(cell) => !cell.querySelector('.kavrin-content .v-progress-circular')",
                           arg=cell.element_handle(), timeout=300_000)
    page.wait_for_function(_CHARTS_SETTLED, arg=cell.element_handle(), timeout=60_000)


# Whether the page's charts are settled, or an output names a widget model it lacks.
_SETTLED_OR_MISSING = """
(expected) => Array.from(document.querySelectorAll('.jp-OutputArea-output')).some(
  (output) => output.textContent.includes('model not found')) || (%s)(expected)
""" % CHARTS_SETTLED


def _reopened_charts(page, expected):
    """What each of the ``expected`` charts of a reopened notebook shows (see
    ``settled_charts``). The widget manager of JupyterLab and Notebook 7 counts its widgets as
    restored once the kernel connects, which can come before it has read the notebook's saved
    state; an output drawn in between says "model not found" for good. A user reloads the page
    then, and so does this, twice at most."""
    for attempt in range(3):
        page.wait_for_function(_SETTLED_OR_MISSING, arg=expected, timeout=120_000)
        missing = page.locator(".jp-OutputArea-output", has_text="model not found").count()
        if not missing or attempt == 2:
            return settled_charts(page, expected, timeout=1_000)
        page.reload(wait_until="domcontentloaded")


def _walk_panel(page, cell):
    """Open every tab of the panel shown in ``cell`` that can be opened, one after the other."""
    tabs = cell.locator(".kavrin-panel .v-list--nav .v-list-item")
    for index in range(1, tabs.count()):
        tab = tabs.nth(index)
        if "v-list-item--disabled" in (tab.get_attribute("class") or ""):
            continue
        before = page.evaluate("() => window.__vzIdle")
        tab.click()
        _settle(page, cell, before)


def test_the_example_notebook_walked_through_its_panels_saves_small(notebook, notebook7, lab):
    from tests.browser.conftest import ARTIFACTS, _FIND_NOTEBOOK

    name = "example-walk.ipynb"
    shutil.copy(EXAMPLE, lab.root / name)
    book = notebook(name=name)
    page = book.page
    page.set_viewport_size({"width": 1440, "height": 1000})
    page.evaluate(_FIND_NOTEBOOK + _COUNT_IDLE, name)
    source = json.loads(EXAMPLE.read_text())
    cells = page.locator(".jp-Notebook .jp-Cell")
    panels = []
    for index, cell in enumerate(source["cells"]):
        if cell["cell_type"] != "code":
            continue
        book.run_cell(index)
        shown = cells.nth(index)
        if shown.locator(".kavrin-panel").count():
            shown.locator(".kavrin-panel").first.wait_for()
            _settle(page, shown, 0)
            _walk_panel(page, shown)
            panels.append(index)
            shown.screenshot(path=str(ARTIFACTS / ("example-walk-cell%d.png" % index)), animations="disabled")
    drawn = settled_charts(page, page.locator(".vizorane-chart").count())
    saved = book.save()

    size = saved.stat().st_size
    stored = json.loads(saved.read_text())
    state = stored["metadata"]["widgets"][WIDGET_STATE]["state"]
    outputs = {key: len(json.dumps(model)) for key, model in state.items()
               if model.get("model_name") == "OutputModel"}
    report = {"panels": len(panels), "charts": len(drawn), "notebook_bytes": size,
              "widget_state_bytes": len(json.dumps(state)), "output_widgets": len(outputs),
              "output_widget_bytes": sum(outputs.values()),
              "largest_models": sorted(((len(json.dumps(model)), model.get("model_name"))
                                        for model in state.values()), reverse=True)[:5]}
    (ARTIFACTS / "example-walk-size.json").write_text(json.dumps(report, indent=1))
    assert len(panels) == 14 and drawn and all(text == "" for text in drawn), drawn
    assert size <= 5 * 2**20, report

    # New pages draw the charts again, in JupyterLab and in Notebook 7.
    reopened = notebook(name=name)
    reopened.page.set_viewport_size({"width": 1440, "height": 1000})
    assert _reopened_charts(reopened.page, len(drawn)) == [""] * len(drawn)
    for index in panels:
        reopened.screenshot("example-walk-reopened-cell%d.png" % index,
                            reopened.page.locator(".jp-Notebook .jp-Cell").nth(index))
    page = notebook7(name)
    page.set_viewport_size({"width": 1440, "height": 1000})
    assert _reopened_charts(page, len(drawn)) == [""] * len(drawn)
    for index in panels[-2:]:
        page.locator(".jp-Notebook .jp-Cell").nth(index).screenshot(
            path=str(ARTIFACTS / ("example-walk-notebook7-cell%d.png" % index)), animations="disabled")
