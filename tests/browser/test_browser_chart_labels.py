"""Every panel in a real JupyterLab page at the window widths people use: the labels of every
chart read (none covers another) and every named bar carries its own name.

One notebook per width opens the thirteen panels of an experiment on a sample of the
TaiwanCredit data (22 features, so 231 feature pairs) and the registry, goes through their
tabs, and reads each drawn chart from the page: the texts ECharts drew, each axis label with
its axis and category, and the window of every category axis.
"""

from __future__ import annotations

import re
import textwrap

import pytest

from tests.browser.dashboard_cells import choose
from tests.browser.test_browser_charts import _overlap

_SETUP = """
import json, pathlib
from kavrin.data.dataset import LocalDataSet
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.registry import RegistryPanel
from kavrin.dashboard.panels.style import apply_css

if "twc" not in list(LocalDataSet().list_registered_data()["Name"]):
    data = LocalDataSet(name="twc")
    data.load("TaiwanCredit")
    data.load_dataframe(data.data.dropna().sample(1500, random_state=0).reset_index(drop=True))
    data.set_target("FlagDefault")
    data.set_protected_features(["SEX"])
    data.set_random_split(test_ratio=0.3, random_state=0)
    data.register()
experiment = Experiment("ChartLabels")
experiment.data_load("twc", override=True)
if not experiment.get_mlflow_experiment().tags.get("models"):
    from kavrin.models import KvXGBClassifier
    from kavrin.models.wrappers.builtin.moe import KvMoEClassifier
    from kavrin.models.zoo import LocalModelZoo
    data = LocalDataSet()
    data.load_registered_data("twc")
    zoo = LocalModelZoo(dataset=data)
    for name, model in (("xgb", KvXGBClassifier(n_estimators=30, max_depth=2)),
                        ("moe", KvMoEClassifier(n_clusters=3, n_estimators=10, max_depth=2))):
        zoo.add_model(model, name=name)
        zoo.train(name)
        experiment.register_model(name, modelzoo=zoo)
apply_css()
"""

_LAUNCHERS = ["data_summary", "data_process", "eda_2d", "eda_3d", "eda_multivariate", "model_train",
              "model_leaderboard", "model_tune", "model_compare", "model_test", "test_explainability",
              "test_weakness", "test_fairness"]

# Each drawn chart of a root element: its title, the texts it drew (axis labels with their axis
# and category position, the title, series and reference-line labels) as the four corners of
# a box one em high, and the names of bars on a shown category axis whose label is not drawn.
_CHARTS = """
(root) => Array.from(root.querySelectorAll('.kavrin-content [_echarts_instance_]')).map((element) => {
  const chart = window.echarts.getInstanceByDom(element);
  const texts = [];
  chart.getZr().flush();
  chart.getZr().storage.getDisplayList(true).forEach((el) => {
    const style = el.style;
    const text = style && style.text;
    if (typeof text !== 'string' || !text.trim() || el.invisible || el.ignore) return;
    let node = el, owner = null, tick = null;
    while (node) {
      if (tick === null && typeof node.anid === 'string' && node.anid.startsWith('label_')) {
        tick = Number(node.anid.slice(6));
      }
      if (node.__ecComponentInfo) {
        owner = node.__ecComponentInfo.mainType + node.__ecComponentInfo.index;
        break;
      }
      node = node.parent || node.__hostTarget;
    }
    const box = el.getBoundingRect();
    const size = parseFloat((/([0-9.]+)px/.exec(style.font || '') || [0, '12'])[1]);
    const anchor = style.y || 0;
    const top = style.textBaseline === 'middle' ? anchor - size / 2
      : (style.textBaseline === 'top' || style.textBaseline === 'hanging') ? anchor : anchor - size;
    const m = el.getComputedTransform() || [1, 0, 0, 1, 0, 0];
    const corners = [[box.x, top], [box.x + box.width, top], [box.x + box.width, top + size], [box.x, top + size]]
      .map(([x, y]) => [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]]);
    texts.push({text, owner, tick: /^[xy]Axis/.test(owner || '') ? tick : null, corners});
  });
  const drawn = new Set(texts.filter((item) => item.tick !== null).map((item) => item.owner + ':' + item.tick));
  const missing = [];
  const windows = {};
  chart.getModel().eachSeries((series) => {
    const system = series.coordinateSystem;
    if (series.subType !== 'bar' || !system || !system.getBaseAxis) return;
    const axis = system.getBaseAxis();
    const model = axis.model;
    if (axis.type !== 'category' || model.get('show') === false || model.get(['axisLabel', 'show']) === false) return;
    const key = model.mainType + model.componentIndex;
    const extent = axis.scale.getExtent();
    const names = axis.scale.getOrdinalMeta().categories;
    windows[key] = [extent[0], extent[1], names.length];
    for (let position = Math.ceil(extent[0]); position <= Math.floor(extent[1]); position += 1) {
      if (!drawn.has(key + ':' + position)) missing.push(key + ' ' + names[position]);
    }
  });
  const title = chart.getOption().title;
  const card = element.closest('.v-card');
  return {title: title && title.length ? String(title[0].text) : '', texts, missing, windows,
          width: chart.getWidth(), height: chart.getHeight(), card: card ? card.clientWidth : null};
})
"""

_SETTLED = """
([root, count, previous]) => {
  const drawn = Array.from(root.querySelectorAll('.kavrin-content [_echarts_instance_]'));
  return drawn.length === count && drawn.every((element) => {
    const chart = window.echarts.getInstanceByDom(element);
    return chart && !previous.includes(element.getAttribute('_echarts_instance_'))
      && chart.getZr().animation.isFinished();
  });
}
"""

# The pixel position on the page of bar ``index`` of the first chart of a panel.
_BAR = """
([element, index]) => {
  const chart = window.echarts.getInstanceByDom(element);
  const option = chart.getOption();
  const value = option.series[0].data[index].value;
  const point = chart.convertToPixel({seriesIndex: 0}, [value[0], value[1] / 2]);
  const box = element.getBoundingClientRect();
  return {x: box.left + point[0], y: box.top + point[1], name: value[0]};
}
"""

_SELECTED = ("(element) => window.echarts.getInstanceByDom(element).getModel().getSeriesByIndex(0)"
             ".getSelectedDataIndices()")


def _cell(source):
    return textwrap.dedent(source).strip()


def _clashes(chart, checked=None):
    """Pairs of drawn texts that overlap, where one is ``checked`` (by default, one that is an
    axis label or the title)."""
    texts = [item for item in chart["texts"] if item["owner"]]
    checked = checked or (lambda item: item["tick"] is not None or item["owner"].startswith("title"))
    checked = [item for item in texts if checked(item)]
    return [(a["text"], a["owner"], b["text"], b["owner"]) for a in checked for b in texts
            if a is not b and (b not in checked or id(a) < id(b)) and _overlap(a["corners"], b["corners"])]


class _Walk:
    """The panels of one page, opened one after the other, with what their charts show."""

    def __init__(self, book, width):
        self.book, self.page, self.width = book, book.page, width
        self.panel = None
        self.shown = []
        self.problems = []

    def open(self, cell, charts, wait_text=None):
        self.book.run_cell(cell)
        self.panel = self.page.locator(".kavrin-panel").nth(cell - 1)
        self.panel.wait_for()
        if wait_text:
            self.panel.get_by_text(wait_text).first.wait_for()
        return self.settle(charts, [])

    def tab(self, name, charts, wait_text=None):
        previous = self.ids()
        self.panel.locator(".v-list--nav .v-list-item", has_text=re.compile("^%s$" % re.escape(name))).click()
        if wait_text:
            self.panel.get_by_text(wait_text).first.wait_for()
        return self.settle(charts, previous)

    def settle(self, charts, previous):
        """Wait until ``charts`` charts are drawn, none of them one of ``previous``; read them."""
        if charts:
            self.page.wait_for_function(_SETTLED, arg=[self.panel.element_handle(), charts, previous],
                                        timeout=180_000)
        self.shown = self.page.evaluate(_CHARTS, self.panel.element_handle())
        return self.shown

    def ids(self):
        return [element.get_attribute("_echarts_instance_")
                for element in self.panel.locator(".kavrin-content [_echarts_instance_]").all()]

    def check(self, name):
        """Screenshot the panel (and a chart below the window's height on its own) and note
        every chart whose labels do not read."""
        self.panel.scroll_into_view_if_needed()
        self.book.screenshot("labels-%d-%s.png" % (self.width, name), self.panel)
        last = self.panel.locator(".kavrin-content .v-card:has([_echarts_instance_])").last
        if self.shown and last.bounding_box()["y"] + last.bounding_box()["height"] > self.page.viewport_size["height"]:
            last.scroll_into_view_if_needed()
            self.book.screenshot("labels-%d-%s-chart.png" % (self.width, name), last)
        for chart in self.shown:
            clashes = _clashes(chart)
            # A chart fills the card it is drawn in, but for the paddings of the card and the output.
            unfilled = chart["card"] is not None and chart["width"] < 0.85 * chart["card"]
            cut = cut_labels(chart)
            if clashes or chart["missing"] or unfilled or cut:
                self.problems.append((name, chart["title"], clashes[:5], chart["missing"][:5],
                                      (chart["width"], chart["card"]) if unfilled else None, cut[:5]))


def cut_labels(chart):
    """The axis labels of a chart (as ``_CHARTS`` reads it) that reach past its left or right
    edge, where the page cuts them."""
    return [item["text"] for item in chart["texts"] if item["tick"] is not None
            and not all(-0.5 <= x <= chart["width"] + 0.5 for x, _ in item["corners"])]


@pytest.mark.parametrize("width", [1280, 1440])
def test_every_panel_draws_readable_labels_and_every_named_bar(notebook, width):
    cells = [_cell(_SETUP)] + ["experiment.%s()" % name for name in _LAUNCHERS] + ["RegistryPanel().show_panel()"]
    book = notebook(cells)
    book.page.set_viewport_size({"width": width, "height": 1000})
    book.run_cell(0)
    walk = _Walk(book, width)
    cell = {name: number for number, name in enumerate(_LAUNCHERS + ["registry"], start=1)}

    walk.open(cell["data_summary"], 0, wait_text="samples")
    walk.check("summary-overall")
    walk.tab("Numeric", 1)
    walk.check("summary-numeric")
    walk.tab("Categorical", 1)
    walk.check("summary-categorical")
    walk.open(cell["data_process"], 0, wait_text="LIMIT_BAL")
    walk.check("processing")

    # The default chart of the 2-D panel is a box plot of a sample: it says so.
    [chart] = walk.open(cell["eda_2d"], 1)
    assert re.match(r"A random sample of \d+ of 1,500 rows", chart["title"])
    walk.check("eda-2d")
    walk.open(cell["eda_3d"], 1)
    walk.check("eda-3d")
    walk.open(cell["eda_multivariate"], 1)
    walk.check("multivariate-correlation")
    walk.tab("PCA", 2)
    walk.check("multivariate-pca")

    walk.open(cell["model_train"], 0, wait_text="Model Parameters")
    walk.check("model-train")
    walk.open(cell["model_leaderboard"], 0, wait_text="moe")
    walk.check("model-leaderboard")
    walk.open(cell["model_tune"], 0, wait_text="Tuning Parameters")
    walk.check("model-tune")

    # The comparison of both models.
    walk.open(cell["model_compare"], 1)
    previous = walk.ids()
    walk.panel.locator(".v-select__slot", has_text="Models").click()
    walk.page.locator(".menuable__content__active .v-list-item", has_text="xgb").click()
    walk.page.keyboard.press("Escape")
    walk.settle(1, previous)
    walk.check("compare-performance")
    for tab, charts in (("Reliability", 2), ("Robustness", 1), ("Resilience", 1)):
        walk.tab(tab, charts)
        walk.check("compare-" + tab.lower())
        if tab == "Robustness":
            # Set axis ends are written at the ticks' precision.
            numbers = [item["text"] for item in walk.shown[0]["texts"] if item["owner"] == "yAxis0"
                       and item["tick"] is not None]
            assert numbers and all(len(text.split(".")[-1]) <= 3 for text in numbers), numbers

    walk.open(cell["model_test"], 1)
    walk.check("test-performance")
    for tab in ("Reliability", "Robustness", "Resilience"):
        walk.tab(tab, 3)
        walk.check("test-" + tab.lower())
    # The distances come largest first, the first highlighted; a click moves the highlight.
    walk.tab("Reliability", 3)
    distances = walk.panel.locator(".kavrin-content [_echarts_instance_]").first
    heights = [bar["value"][1] for bar in walk.page.evaluate(
        "(element) => window.echarts.getInstanceByDom(element).getOption().series[0].data",
        distances.element_handle())]
    assert heights == sorted(heights, reverse=True)
    assert walk.page.evaluate(_SELECTED, distances.element_handle()) == [0]
    bar = walk.page.evaluate(_BAR, [distances.element_handle(), 2])
    walk.page.mouse.click(bar["x"], bar["y"])
    walk.page.wait_for_function(
        """([root, name]) => {
          const drawn = root.querySelectorAll('.kavrin-content [_echarts_instance_]');
          const chart = drawn.length === 3 && window.echarts.getInstanceByDom(drawn[1]);
          return chart && chart.getOption().title[0].text === name && chart.getZr().animation.isFinished();
        }""", arg=[walk.panel.element_handle(), bar["name"]])
    assert walk.page.evaluate(_SELECTED, distances.element_handle()) == [2]
    # A second click on the bar shown keeps it highlighted.
    walk.page.mouse.click(bar["x"], bar["y"])
    walk.page.wait_for_function("(element) => window.echarts.getInstanceByDom(element).getZr().animation"
                                ".isFinished()", arg=distances.element_handle())
    assert walk.page.evaluate(_SELECTED, distances.element_handle()) == [2]
    walk.settle(3, [])
    walk.check("test-reliability-clicked")

    # Explanations of the mixture of experts: its most important feature highlighted in view,
    # the one whose effect is drawn beside it.
    importance, effect = walk.open(cell["test_explainability"], 2)
    [(axis, (low, high, count))] = importance["windows"].items()
    assert count == 22 and low <= count - 1 <= high
    top = [item["text"] for item in importance["texts"] if item["owner"] == axis and item["tick"] == count - 1]
    assert top and effect["title"].startswith(top[0] + " ")
    walk.check("explain-global")
    walk.tab("Local", 2)
    walk.check("explain-local")
    previous = walk.ids()
    choose(walk.page, walk.panel, "Method", "Post-hoc Explainability")
    walk.settle(2, previous)
    walk.check("explain-local-post-hoc")

    # The weakest segments, then compared with the other model: both y axes are drawn.
    walk.open(cell["test_weakness"], 1)
    walk.check("weakness")
    previous = walk.ids()
    walk.panel.locator(".v-select__slot", has_text="Select Comparison Models").click()
    walk.page.locator(".menuable__content__active .v-list-item", has_text="xgb").click()
    walk.page.keyboard.press("Escape")
    [compared] = walk.settle(1, previous)
    for axis in ("yAxis0", "yAxis1"):
        drawn = [item for item in compared["texts"] if item["owner"] == axis and item["tick"] is not None]
        assert drawn and min(x for item in drawn for x, _ in item["corners"]) >= 0, axis
    walk.check("weakness-compared")

    walk.open(cell["test_fairness"], 0, wait_text="Fairness Settings")
    walk.panel.get_by_role("button", name="ADD").click()
    walk.panel.locator(".kavrin-content .v-container.pb-0 > .row").first.wait_for()
    walk.check("fairness-settings")
    for tab in ("Disparity Metrics", "Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding",
                "Bias Mitigation-Binning"):
        walk.tab(tab, 1)
        walk.check("fairness-" + tab.lower().replace(" ", "-"))

    walk.open(cell["registry"], 0, wait_text="twc")
    walk.check("registry-datasets")
    walk.tab("Experiment", 0, wait_text="ChartLabels")
    walk.check("registry-experiments")

    assert walk.problems == [], "\n".join(str(problem) for problem in walk.problems)
