"""Controls and tables that fit where JupyterLab shows them: windows of 1280 and 1440 pixels
with the file browser open give a panel a notebook cell's width, far less than the window."""

from __future__ import annotations

import re

import pytest

from tests.browser import test_browser_test_panels as testing_panels
from tests.browser.dashboard_cells import SETUP, VUE_PROBLEMS, cell, wait_for_charts

WIDTHS = (1280, 1440)

# Whether each of ``texts`` is drawn whole in ``root``: every label or chosen value holding it
# lies within each box that clips it (a field's label, a select's value, their fields).
_SHOWN_WHOLE = """
([root, texts]) => {
  const leaves = Array.from(root.querySelectorAll('label, .v-select__selection, .v-list-item__title'));
  const clips = (element) => {
    const style = getComputedStyle(element);
    return style.overflowX !== 'visible' || element.matches('.v-input__slot, .v-list-item');
  };
  return Object.fromEntries(texts.map((text) => {
    const found = leaves.filter((element) => element.textContent.trim() === text);
    const whole = found.length > 0 && found.every((element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      const drawn = range.getBoundingClientRect();
      for (let box = element; box && box !== root; box = box.parentElement) {
        if (box !== element && !clips(box)) continue;
        const limit = box.getBoundingClientRect();
        if (drawn.left < limit.left - 0.5 || drawn.right > limit.right + 0.5) return false;
      }
      return element.scrollWidth <= element.clientWidth;
    });
    return [text, whole ? 'whole' : (found.length ? 'cut' : 'missing')];
  }));
}
"""

# The tables of ``root`` that scroll sideways: their width and the width shown.
_SCROLLED_TABLES = """
(root) => Array.from(root.querySelectorAll('.v-data-table__wrapper'))
  .filter((wrapper) => wrapper.scrollWidth > wrapper.clientWidth)
  .map((wrapper) => [wrapper.scrollWidth, wrapper.clientWidth])
"""


# A panel shown with the dashboard's style sheet.
_PANEL = "from kavrin.dashboard.panels.style import apply_css\napply_css()\n%s"


def _opened(notebook, cells, width, height=900):
    """A notebook of ``cells`` in a window ``width`` pixels wide; its first cell run."""
    book = notebook(cells)
    page = book.page
    page.set_viewport_size({"width": width, "height": height})
    problems = []
    page.on("console", lambda message: problems.append(message.text)
            if any(text in message.text for text in VUE_PROBLEMS) else None)
    book.run_cell(0)
    return book, page, problems


def _shown_whole(page, root, *texts):
    return page.evaluate(_SHOWN_WHOLE, [root.element_handle(), list(texts)])


def _whole(*texts):
    return {text: "whole" for text in texts}


def _choose(page, root, label, item):
    root.locator(".v-select", has_text=label).first.click()
    page.locator(".menuable__content__active .v-list-item", has_text=re.compile("^%s$" % re.escape(item))).click()
    page.locator(".menuable__content__active").wait_for(state="detached")


@pytest.mark.parametrize("width", WIDTHS)
def test_the_explainability_methods_read_whole(notebook, width):
    book, page, problems = _opened(notebook, [cell(SETUP), _PANEL % "experiment.test_explainability()"], width)
    book.run_cell(1)
    panel = page.locator(".kavrin-panel")
    drawn = wait_for_charts(page, panel, 2)
    assert _shown_whole(page, panel, "Inherent Interpretability") == _whole("Inherent Interpretability")
    panel.scroll_into_view_if_needed()
    book.screenshot("layout-explainability-%d.png" % width, panel)
    _choose(page, panel.locator(".kavrin-settings"), "Method", "Post-hoc Explainability")
    wait_for_charts(page, panel, 2, drawn)
    assert _shown_whole(page, panel, "Post-hoc Explainability") == _whole("Post-hoc Explainability")
    book.screenshot("layout-explainability-post-hoc-%d.png" % width, panel)
    assert problems == []


@pytest.mark.parametrize("width", WIDTHS)
def test_the_weakness_comparison_caption_reads_whole(notebook, width):
    book, page, problems = _opened(notebook, [testing_panels._setup("layout%d" % width),
                                              "experiment.test_weakness()"], width)
    book.run_cell(1)
    panel = page.locator(".kavrin-panel")
    panel.locator(".kavrin-content tbody tr").first.wait_for()
    assert _shown_whole(page, panel, "Select Comparison Models") == _whole("Select Comparison Models")
    panel.scroll_into_view_if_needed()
    book.screenshot("layout-weakness-%d.png" % width, panel)
    assert problems == []


_MODEL_SETUP = """
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css

experiment = Experiment("ModelLayout%d")
experiment.data_load("Demo-CalHouse", override=True)
apply_css()
"""


@pytest.mark.parametrize("width", WIDTHS)
def test_the_model_form_and_the_tuning_rows_read_whole(notebook, width):
    book, page, problems = _opened(notebook, [cell(_MODEL_SETUP % width), "experiment.model_train()",
                                              "experiment.model_tune()"], width, height=1200)
    book.run_cell(1)
    train = page.locator(".kavrin-panel").nth(0)
    train.get_by_text("Monotone Decreasing").wait_for()
    assert _shown_whole(page, train, "Monotone Increasing", "Monotone Decreasing") == _whole(
        "Monotone Increasing", "Monotone Decreasing")
    train.scroll_into_view_if_needed()
    book.screenshot("layout-model-train-%d.png" % width, train)

    # A tuned and a fixed row of a continuous parameter (the regularisation of GLM).
    book.run_cell(2)
    tune = page.locator(".kavrin-panel").nth(1)
    tune.get_by_text("Tuning Parameters").wait_for()
    _choose(page, tune, "Model Type", "GLM")
    tune.get_by_role("button", name="ADD").first.click()
    tune.get_by_role("button", name="ADD").last.click()
    rows = tune.locator(".kavrin-model-row", has_text="Parameter: Continuous")
    rows.nth(1).wait_for()
    assert _shown_whole(page, tune, "Parameter: Continuous") == _whole("Parameter: Continuous")
    # Each row on one line, its close button inside the card.
    assert page.evaluate("""(rows) => rows.map((row) => {
      const cells = Array.from(row.children, (child) => child.getBoundingClientRect());
      const card = row.closest('.v-card').getBoundingClientRect();
      return cells.every((box) => box.top + box.height / 2 > cells[0].top && box.top + box.height / 2 < cells[0].bottom)
        && cells[cells.length - 1].right <= card.right;
    })""", rows.element_handles()) == [True, True]
    tune.scroll_into_view_if_needed()
    book.screenshot("layout-model-tune-%d.png" % width, tune)
    assert problems == []


# The Taiwan credit data (23 features, segments of six-digit amounts) with "SEX" protected,
# and an XGBoost model on it; registered once per browser session.
_FAIRNESS_SETUP = """
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css
from kavrin.data.dataset import LocalDataSet
from kavrin.models import KvXGBClassifier
from kavrin.models.zoo import LocalModelZoo

name = "TwCredit-fair"
if name not in list(LocalDataSet().list_registered_data()["Name"]):
    data = LocalDataSet(name=name)
    data.load("TaiwanCredit")
    data.set_protected_features(["SEX"])
    data.set_random_split(test_ratio=0.3, random_state=0)
    data.register()
    zoo = LocalModelZoo(dataset=data)
    zoo.add_model(KvXGBClassifier(n_estimators=10, max_depth=2), name="xgb")
    zoo.train("xgb")
    zoo.register("xgb")
experiment = Experiment("FairnessLayout%d")
experiment.data_load(name, override=True)
apply_css()
"""


@pytest.mark.parametrize("width", WIDTHS)
def test_the_fairness_diagnose_table_shows_every_column(notebook, width):
    book, page, problems = _opened(notebook, [cell(_FAIRNESS_SETUP % width), "experiment.test_fairness()"], width)
    book.run_cell(1)
    panel = page.locator(".kavrin-panel")
    panel.get_by_text("Fairness Settings").wait_for()
    panel.get_by_role("button", name="ADD").click()
    panel.locator(".kavrin-content .v-container.pb-0 > .row").first.wait_for()
    tabs = ["Settings", "Disparity Metrics", "Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding",
            "Bias Mitigation-Binning"]
    assert _shown_whole(page, panel, *tabs) == _whole(*tabs)

    panel.locator(".v-list-item", has_text="Diagnose").click()
    wait_for_charts(page, panel, 1)
    table = panel.locator(".kavrin-content table").first
    headers = table.locator("th").all_inner_texts()
    assert headers == ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak", "Group"]
    assert page.evaluate(_SCROLLED_TABLES, panel.element_handle()) == []
    # Every header and cell lies inside the table's card.
    assert page.evaluate("""(table) => {
      const card = table.closest('.v-card').getBoundingClientRect();
      return Array.from(table.querySelectorAll('th, td')).every((cell) => {
        const box = cell.getBoundingClientRect();
        return box.left >= card.left - 0.5 && box.right <= card.right + 0.5;
      });
    }""", table.element_handle())
    panel.scroll_into_view_if_needed()
    book.screenshot("layout-fairness-diagnose-%d.png" % width, panel)
    assert problems == []


_REGISTRY_SETUP = """
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.registry import RegistryPanel
from kavrin.dashboard.panels.style import apply_css

Experiment("credit-%d").data_load("Demo-SimuCredit", override=True)
apply_css()
hub = RegistryPanel()
hub.show_panel()
"""


@pytest.mark.parametrize("width", WIDTHS)
def test_the_registry_experiments_sit_in_a_card_with_dates_on_one_line(notebook, width):
    book, page, problems = _opened(notebook, [cell(_REGISTRY_SETUP % width)], width)
    hub = page.locator(".kavrin-panel")
    # An exact name: a processed data set that no experiment links any more is listed too.
    hub.locator(".registry-table tr").filter(has=page.get_by_role("cell", name="Demo-SimuCredit", exact=True)).wait_for()
    hub.locator(".v-list-item", has_text="Experiment").click()
    hub.locator(".registry-table tr", has_text="credit-%d" % width).wait_for()
    layout = page.evaluate("""(root) => {
      const content = root.querySelector('.kavrin-content');
      const widget = content.querySelector('.registry-widget');
      const card = widget.parentElement.closest('.v-card');
      const rows = Array.from(widget.querySelectorAll('tbody tr'));
      const lines = (cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        return new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top))).size;
      };
      const edge = content.getBoundingClientRect().right;
      const inner = card ? card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).paddingRight) : edge;
      return {
        card: Boolean(card && content.contains(card)),
        dateLines: rows.map((row) => lines(row.children[1])),
        gaps: rows.map((row) => {
          const button = row.lastElementChild.querySelector('button').getBoundingClientRect();
          return [Math.round(edge - button.right), button.right <= inner + 0.5];
        }),
      };
    }""", hub.element_handle())
    assert layout["card"]
    assert layout["dateLines"] and set(layout["dateLines"]) == {1}
    assert all(gap >= 12 and inside for gap, inside in layout["gaps"]), layout["gaps"]
    assert page.evaluate(_SCROLLED_TABLES, hub.element_handle()) == []
    hub.scroll_into_view_if_needed()
    book.screenshot("layout-registry-experiments-%d.png" % width, hub)
    assert problems == []


_MULTIVARIATE = """
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import EDAMultivariatePanel
from kavrin.dashboard.panels.style import apply_css

apply_css()
experiment = Experiment("MultivariateLayout%d")
experiment.data_load("Demo-TwCredit", override=True)
panel = EDAMultivariatePanel(experiment)
panel.show_panel()
"""

# How much a chart draws in the outer strip of its picture, side by side (its white background
# aside): a 3-D box cut by the chart's edge draws there.
_DRAWN_AT_EDGES = """
async ([element, strip]) => {
  const chart = window.echarts.getInstanceByDom(element);
  const picture = new Image();
  await new Promise((resolve) => {
    picture.onload = resolve;
    picture.src = chart.getDataURL({type: 'png', pixelRatio: 1, backgroundColor: '#ffffff'});
  });
  const canvas = document.createElement('canvas');
  canvas.width = picture.width;
  canvas.height = picture.height;
  const context = canvas.getContext('2d');
  context.drawImage(picture, 0, 0);
  const pixels = context.getImageData(0, 0, picture.width, picture.height).data;
  const sides = {left: 0, right: 0, top: 0, bottom: 0};
  for (let y = 0; y < picture.height; y++) {
    for (let x = 0; x < picture.width; x++) {
      const at = 4 * (y * picture.width + x);
      if (pixels[at] > 240 && pixels[at + 1] > 240 && pixels[at + 2] > 240) continue;
      if (x < strip) sides.left++;
      if (x >= picture.width - strip) sides.right++;
      if (y < strip) sides.top++;
      if (y >= picture.height - strip) sides.bottom++;
    }
  }
  return sides;
}
"""


@pytest.mark.parametrize("width", WIDTHS)
def test_the_pca_scatter_lies_inside_its_card(notebook, width):
    book, page, problems = _opened(notebook, [cell(_MULTIVARIATE % width)], width)
    panel = page.locator(".kavrin-panel")
    panel.locator("[_echarts_instance_]").first.wait_for()
    panel.locator(".v-list-item", has_text="PCA").click()
    page.wait_for_function("(root) => root.querySelectorAll('.kavrin-content [_echarts_instance_]').length === 2"
                           " && Array.from(root.querySelectorAll('.kavrin-content [_echarts_instance_]'))"
                           ".every((element) => element.querySelector('canvas'))", arg=panel.element_handle())
    scatter = panel.locator(".kavrin-content [_echarts_instance_]").nth(1)
    page.wait_for_function("(element) => window.echarts.getInstanceByDom(element).getOption().title[0].text"
                           " === 'PC Scatter Plot'", arg=scatter.element_handle())
    # Drawn once the view has settled in its card.
    page.wait_for_timeout(1000)
    boxes = page.evaluate("""(element) => {
      const card = element.closest('.v-card').getBoundingClientRect();
      return {card: [card.left, card.top, card.right, card.bottom],
              canvases: Array.from(element.querySelectorAll('canvas'), (canvas) => {
                const box = canvas.getBoundingClientRect();
                return [box.left, box.top, box.right, box.bottom];
              })};
    }""", scatter.element_handle())
    left, top, right, bottom = boxes["card"]
    assert boxes["canvases"] and all(box[0] >= left - 0.5 and box[1] >= top - 0.5 and box[2] <= right + 0.5
                                     and box[3] <= bottom + 0.5 for box in boxes["canvases"]), boxes
    width_drawn, height_drawn = (boxes["canvases"][0][2] - boxes["canvases"][0][0],
                                 boxes["canvases"][0][3] - boxes["canvases"][0][1])
    assert abs(width_drawn - height_drawn) <= 1, (width_drawn, height_drawn)
    assert page.evaluate(_DRAWN_AT_EDGES, [scatter.element_handle(), 3]) == {"left": 0, "right": 0, "top": 0,
                                                                           "bottom": 0}
    panel.scroll_into_view_if_needed()
    book.screenshot("layout-pca-%d.png" % width, panel)
    assert problems == []
