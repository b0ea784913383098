"""Notebook cells shared by the browser tests of the model-testing panels."""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]

# The data sets and models of the dashboard tests, registered once per browser session (the
# session's notebooks share one store), and the experiment "E" on the credit data set.
SETUP = """
import json, pathlib, sys
sys.path.insert(0, %r)
from kavrin.data.dataset import LocalDataSet
if "credit" not in list(LocalDataSet().list_registered_data()["Name"]):
    from tests.dashboard.dashboard_helpers import register_panel_models
    register_panel_models()
from kavrin.dashboard.experiment import Experiment

experiment = Experiment("E")

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))
""" % str(REPOSITORY)

# Writes the experiment's registered results, newest first, to "registered.json".
REGISTERED = """
listing = experiment.list_testsuite()
write("registered.json", [{"name": name, "tags": tags} for name, tags in zip(listing["Name"], listing["Tags"])])
"""

VUE_PROBLEMS = ("Failed to resolve component", "[Vue warn]", "Unknown custom element")


def credit_panel(name, experiment, protected, launcher, edit):
    """A cell that registers the credit data set, changed by the code ``edit`` (which edits
    ``frame``), as the data set ``name`` (a variable of that name too) with the protected
    features ``protected``; trains the XGBoost model "xgb-<name>" on it, registers both in the
    experiment ``experiment`` and opens the panel of the launcher ``launcher``."""
    return "\n".join([
        "import numpy as np",
        "import pandas as pd",
        "from kavrin.dashboard.panels.style import apply_css",
        "from kavrin.models import KvXGBClassifier",
        "from kavrin.models.zoo import LocalModelZoo",
        "from tests.dashboard.dashboard_helpers import _panel_dataset, credit_frame",
        "",
        "frame = credit_frame()",
        textwrap.dedent(edit).strip(),
        "%s = _panel_dataset(%r, frame, 'approved', %r)" % (name, name, list(protected)),
        "%s.register(override=True)" % name,
        "experiment = Experiment(%r)" % experiment,
        "experiment.data_load(%r, override=True)" % name,
        "zoo = LocalModelZoo(dataset=%s)" % name,
        "zoo.add_model(KvXGBClassifier(n_estimators=10, max_depth=2), name=%r)" % ("xgb-" + name),
        "zoo.train(%r)" % ("xgb-" + name),
        "experiment.register_model(%r, modelzoo=zoo)" % ("xgb-" + name),
        "apply_css()",
        "experiment.%s()" % launcher,
    ])


def cell(source):
    """A cell's source without the indentation of its Python string."""
    return textwrap.dedent(source).strip()


def charts(panel):
    return panel.locator(".kavrin-content [_echarts_instance_]")


def wait_for_charts(page, panel, count, previous=()):
    """Wait until ``count`` charts are drawn in the panel, none of them one of ``previous``."""
    page.wait_for_function(
        """([root, count, previous]) => {
          const drawn = Array.from(root.querySelectorAll('.kavrin-content [_echarts_instance_]'));
          return drawn.length === count && drawn.every((element) => !previous.includes(
            element.getAttribute('_echarts_instance_')));
        }""",
        arg=[panel.element_handle(), count, list(previous)],
    )
    return [element.get_attribute("_echarts_instance_") for element in charts(panel).all()]


def choose(page, panel, label, item):
    """Open the select labelled ``label`` and click its entry ``item``."""
    field = panel.locator(".v-select").filter(has=page.locator("label", has_text=re.compile("^%s$" % label)))
    field.click()
    page.locator(".menuable__content__active .v-list-item", has_text=re.compile("^%s$" % item)).click()


def type_setting(panel, label, value, within=".kavrin-settings"):
    """Type ``value`` into the number field labelled ``label`` (among the fields of ``within``
    in the panel) and confirm it, as a person does."""
    field = panel.locator(within + " .v-text-field").filter(has_text=label).locator("input")
    field.fill(value)
    field.press("Enter")


def panel_alert(panel):
    """The alert above the panel's content (at most one is shown)."""
    return panel.locator(".kavrin-content .v-alert")


def open_panel(notebook, panel_cell, *more_cells):
    """Open a notebook that sets the experiment up, shows a panel and lists the registered
    results (then ``more_cells``); run the first two cells. Returns the notebook, its page,
    the panel's locator and the list of the page's Vue problems (console messages), which
    should stay empty."""
    book = notebook([cell(SETUP), cell(panel_cell), cell(REGISTERED)] + [cell(source) for source in more_cells])
    page = book.page
    # The width the panels' charts are laid out for (two cards of about 420 pixels).
    page.set_viewport_size({"width": 1600, "height": 1000})
    problems = []
    page.on("console", lambda message: problems.append(message.text)
            if any(text in message.text for text in VUE_PROBLEMS) else None)
    book.run_cell(0)
    book.run_cell(1)
    return book, page, page.locator(".kavrin-panel"), problems


def register_shown_result(book, page, panel):
    """Register the shown tab's result through the panel's dialog; returns the experiment's
    registered results, newest first, as the kernel lists them."""
    panel.get_by_role("button", name="Register").click()
    dialog = page.locator(".v-dialog--active")
    dialog.get_by_role("button", name="Register").click()
    dialog.get_by_text("Result registered").wait_for()
    dialog.get_by_role("button", name="Cancel").click()
    dialog.wait_for(state="detached")
    (book.folder / "registered.json").unlink(missing_ok=True)
    book.run_cell(2)
    return book.wait_for_file("registered.json")


def charts_fit_their_cards(page, panel):
    """Whether every chart of the panel lies within the card that holds it."""
    return page.evaluate(
        """(root) => Array.from(root.querySelectorAll('.kavrin-content [_echarts_instance_]')).every((chart) => {
          const card = chart.closest('.v-card').getBoundingClientRect();
          const box = chart.getBoundingClientRect();
          return box.left >= card.left - 1 && box.right <= card.right + 1;
        })""",
        panel.element_handle(),
    )


# Whether ``expected`` chart holders are on the page, each drawn or showing why it is not.
CHARTS_SETTLED = """
(expected) => {
  const holders = document.querySelectorAll('.vizorane-chart');
  return holders.length === expected && Array.from(holders).every(
    (holder) => holder.querySelector('canvas') || holder.textContent.includes('vizorane:'));
}
"""


def settled_charts(page, expected, timeout=60_000):
    """Wait until ``expected`` chart holders of the page are settled (drawn, or showing why
    not); return what each shows instead of a chart (empty for a drawn one)."""
    from playwright.sync_api import TimeoutError as PlaywrightTimeout

    try:
        page.wait_for_function(CHARTS_SETTLED, arg=expected, timeout=timeout)
    except PlaywrightTimeout:
        # What the page shows instead, for the one who reads the failure: each holder's state
        # and the output areas that show an error or are still loading.
        shown = page.evaluate(
            """() => ({
              holders: Array.from(document.querySelectorAll('.vizorane-chart'), (holder) =>
                holder.querySelector('canvas') ? 'drawn' : holder.textContent.slice(0, 200) || 'empty'),
              outputs: Array.from(document.querySelectorAll('.jp-OutputArea-output'), (output) =>
                output.textContent).filter((text) => /error|loading/i.test(text)).map(
                (text) => text.slice(0, 300)),
            })"""
        )
        raise AssertionError("%d chart holders expected to settle; the page shows %s"
                             % (expected, shown)) from None
    return page.evaluate(
        """() => Array.from(document.querySelectorAll('.vizorane-chart'),
                            (holder) => holder.querySelector('canvas') ? '' : holder.textContent)"""
    )


# The state of a drawn chart element: its width, its title, and the bars it highlights (the
# selected bars of its first series: their names and the colours they are drawn in, as
# "#rrggbb").
_CHART_STATE = """
(element) => {
  const chart = window.echarts.getInstanceByDom(element);
  const series = chart.getModel().getSeriesByIndex(0);
  const data = series.getData();
  const title = chart.getOption().title;
  const shown = series.getSelectedDataIndices().map((index) => data.indexOfRawIndex(index));
  const context = document.createElement('canvas').getContext('2d');
  const colour = (fill) => { context.fillStyle = fill; return context.fillStyle; };
  return {width: chart.getWidth(), title: title && title.length ? String(title[0].text) : '',
          highlighted: shown.map((index) => data.getName(index)),
          colours: shown.map((index) => colour(data.getItemGraphicEl(index).style.fill))};
}
"""


def chart_state(page, chart):
    """The width, title and highlighted bars (``highlighted`` names, ``colours``) of a drawn
    chart (a locator of its chart element), with the pointer out of the way and the chart's
    transitions over."""
    page.mouse.move(0, 0)
    page.wait_for_function("(element) => window.echarts.getInstanceByDom(element).getZr().animation.isFinished()",
                           arg=chart.element_handle())
    return page.evaluate(_CHART_STATE, chart.element_handle())


def toggle_side_bar(page, chart):
    """Open or close JupyterLab's left side bar, as a person makes room beside a notebook,
    and wait until ``chart`` (a locator of a chart element) is laid out at its new width."""
    width = chart_state(page, chart)["width"]
    page.evaluate("() => window.jupyterapp.commands.execute('application:toggle-left-area')")
    page.wait_for_function("([element, width]) => window.echarts.getInstanceByDom(element).getWidth() !== width",
                           arg=[chart.element_handle(), width])
