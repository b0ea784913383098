"""The model test, model comparison and weakness panels in a real JupyterLab page, driven by clicks."""

from __future__ import annotations

import textwrap

from tests.browser.dashboard_cells import (REPOSITORY, chart_state, choose, panel_alert, register_shown_result,
                                           toggle_side_bar, type_setting)
from tests.browser.test_browser_chart_labels import _CHARTS as _DRAWN, _clashes

# Two registered models on a small regression data set; kernel-side checks write JSON files.
_SETUP = """
import json, pathlib
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css
from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(600, 4)), columns=["income", "age", "debt", "tenure"])
frame["score"] = 2 * frame["income"] - frame["debt"] + frame["age"] ** 2 + rng.normal(scale=0.3, size=600)
loans = LocalDataSet(name="loans_%(name)s")
loans.load_dataframe(frame)
loans.set_random_split(test_ratio=0.3, random_state=0)
experiment = Experiment("Browser_%(name)s")
experiment.data_load(loans)
zoo = LocalModelZoo(dataset=loans)
for name, estimator in zip(%(models)r, (LinearRegression(), DecisionTreeRegressor(max_depth=4, random_state=0))):
    zoo.add_model(KvSKLearnRegressor(estimator, name=name))
    zoo.train(name)
    experiment.register_model(name, modelzoo=zoo)
apply_css()
"""

# Another experiment registers its own model of the first model's name on the same data set.
_OTHER = """
other = Experiment("Other_%(name)s")
others = LocalModelZoo(dataset=loans)
others.add_model(KvSKLearnRegressor(LinearRegression(fit_intercept=False), name=%(models)r[0]))
others.train(%(models)r[0])
other.register_model(%(models)r[0], modelzoo=others)
"""

# A classification data set of the same session, with the logistic regression "logit" of the
# experiment.
_CLASSIFIER = """
from sklearn.linear_model import LogisticRegression
from kavrin.models.wrappers.sklearn import KvSKLearnClassifier

rows = rng.normal(size=(300, 2))
approvals = LocalDataSet(name="approvals_%(name)s")
approvals.load_dataframe(pd.DataFrame({"x1": rows[:, 0], "x2": rows[:, 1],
                                       "y": (rows[:, 0] + rng.normal(scale=0.5, size=300) > 0).astype(int)}))
approvals.set_task_type("Classification")
approvals.set_random_split(test_ratio=0.3, random_state=0)
approvals.register()
classifiers = LocalModelZoo(dataset=approvals)
classifiers.add_model(KvSKLearnClassifier(LogisticRegression(), name="logit"))
classifiers.train("logit")
experiment.register_model("logit", modelzoo=classifiers)
"""

# A model test panel whose caller offers a resilience Worst Ratio that the test has no result for.
_OFFERED = """
from kavrin.dashboard.panels import ModelTestPanel

offered = ModelTestPanel(experiment)
offered.param_dict["resilience"]["alpha"]["info"].append("0.15")
offered.show_panel()
"""

_REGISTERED = """
listing = experiment.list_testsuite()
write("registered.json", [[name, tags] for name, tags in zip(listing["Name"], listing["Tags"])])
"""

_VUE_PROBLEMS = ("Failed to resolve component", "[Vue warn]", "Unknown custom element")

# The pixel position, inside its chart element, of the bar of category ``index`` of a drawn bar chart.
_BAR_POSITION = """
([element, index]) => {
  const chart = window.echarts.getInstanceByDom(element);
  const option = chart.getOption();
  const category = option.xAxis[0].data[index];
  const value = option.series[0].data[index].value[1];
  const [x, y] = chart.convertToPixel({seriesIndex: 0}, [category, value / 2]);
  return {x, y, category};
}
"""

_CHART_TITLES = """
(panel) => Array.from(panel.querySelectorAll('.kavrin-content .vizorane-box > div'), (element) => {
  const chart = window.echarts.getInstanceByDom(element);
  const title = chart && chart.getOption().title;
  return title && title.length ? title[0].text : '';
})
"""


def _cell(source):
    return textwrap.dedent(source).strip()


def _setup(name, *more, models=("linear", "tree-d4"), styled=True, long_tenure=False):
    """The set-up cell, on a data set and an experiment of their own (the store lives for the
    session), with the names of its two models (a linear one and a tree) and the cells ``more``;
    ``styled`` shows the dashboard's style sheet, without which the panels must read as well;
    ``long_tenure`` gives the first customer, one of the "test" rows, a tenure far beyond the others'."""
    source = "\n".join(_cell(part) for part in (_SETUP,) + more) % {"name": name, "models": tuple(models)}
    if long_tenure:
        source = source.replace("\nloans = LocalDataSet", '\nframe.loc[0, "tenure"] = 40.0\nloans = LocalDataSet')
    return source if styled else source.replace("\napply_css()", "")


def _open(book, launcher):
    page = book.page
    problems = []
    page.on("console", lambda message: problems.append(message.text)
            if any(text in message.text for text in _VUE_PROBLEMS) else None)
    book.run_cell(0)
    book.run_cell(1)
    panel = page.locator(".kavrin-panel").first
    panel.wait_for()
    return page, panel, problems


def _charts(page, panel, count, previous=()):
    """Wait until ``count`` charts are drawn in the panel's content, none of them one of the
    chart instances ``previous``, their animations over; return their titles."""
    page.wait_for_function(
        """([panel, count, previous]) => {
          const elements = panel.querySelectorAll('.kavrin-content .vizorane-box > div');
          return elements.length === count && Array.from(elements).every((element) => {
            const chart = window.echarts && window.echarts.getInstanceByDom(element);
            return chart && !previous.includes(element.getAttribute('_echarts_instance_'))
              && chart.getZr().animation.isFinished();
          });
        }""",
        arg=[panel.element_handle(), count, list(previous)],
    )
    return page.evaluate(_CHART_TITLES, panel.element_handle())


def _chart_ids(panel):
    """The chart instances drawn in the panel's content."""
    return [element.get_attribute("_echarts_instance_")
            for element in panel.locator(".kavrin-content .vizorane-box > div").all()]


def _tab(panel, name):
    panel.locator(".v-list-item", has_text=name).click()


def test_the_model_test_panel_by_clicks(notebook):
    book = notebook([_setup("test", _CLASSIFIER), "experiment.model_test()", _cell(_REGISTERED), _cell(_OFFERED)])
    page, panel, problems = _open(book, "model_test")
    # Performance: the accuracy table of both partitions and the gap, and the residuals.
    panel.locator(".kavrin-content tbody tr", has_text="GAP").wait_for()
    assert _charts(page, panel, 1) == ["Residual Plot"]
    headers = panel.locator(".kavrin-content thead th").all_inner_texts()
    assert [text.strip() for text in headers] == ["", "MSE", "MAE", "R2"]
    panel.scroll_into_view_if_needed()
    book.screenshot("model-test-performance.png", panel)

    # Reliability: distances, the first feature's densities and the test's own chart.
    _tab(panel, "Reliability")
    titles = _charts(page, panel, 3)
    assert titles[0] == "PSI (Worst vs. Base)" and titles[2] == "Reliability Test"
    # A click on the third bar draws that feature's densities beside the distances.
    distances = panel.locator(".kavrin-content .vizorane-box > div").first
    bar = page.evaluate(_BAR_POSITION, [distances.element_handle(), 2])
    box = distances.bounding_box()
    page.mouse.click(box["x"] + bar["x"], box["y"] + bar["y"])
    page.wait_for_function(
        """([panel, category]) => {
          const elements = panel.querySelectorAll('.kavrin-content .vizorane-box > div');
          if (elements.length !== 3) return false;
          const chart = window.echarts.getInstanceByDom(elements[1]);
          return chart && JSON.stringify(chart.getOption().title).includes(category)
            && chart.getZr().animation.isFinished();
        }""",
        arg=[panel.element_handle(), bar["category"]],
    )
    # The densities fill their card (their size pair is in inches, as the bar chart's).
    densities = panel.locator(".kavrin-content .vizorane-box").nth(1).bounding_box()
    assert densities["width"] > 200 and densities["height"] > 150
    book.screenshot("model-test-reliability-click.png", panel)
    # The clicked bar is the highlighted one, also when the charts are laid out afresh as
    # the side bar closes and opens again (at the window's 1280 pixels).
    density_chart = panel.locator(".kavrin-content .vizorane-box > div").nth(1)
    for turn in range(3):
        shown = chart_state(page, distances)
        assert shown["highlighted"] == [bar["category"]] and shown["colours"] == ["#ff7f0e"], turn
        assert bar["category"] in chart_state(page, density_chart)["title"], turn
        if turn < 2:
            toggle_side_bar(page, distances)
        if turn == 0:
            book.screenshot("model-test-reliability-side-bar-closed.png", panel)

    # Register the reliability result: it carries the clicked feature.
    panel.get_by_role("button", name="Register").click()
    dialog = page.locator(".v-dialog--active")
    dialog.get_by_role("button", name="Register").click()
    dialog.get_by_text("Result registered").wait_for()
    book.screenshot("model-test-registered.png")
    page.mouse.click(5, 450)
    dialog.wait_for(state="detached")
    book.run_cell(2)
    [[name, tags]] = book.wait_for_file("registered.json")
    assert name == "diagnose_reliability" and tags["model"] == "linear"
    assert "'feature': '%s'" % bar["category"] in tags["inputs"]

    # A coverage the test cannot take is named as the panel labels it, and no chart stays;
    # a coverage it takes draws the charts again and the alert goes.
    shown = _chart_ids(panel)
    type_setting(panel, "Expected Coverage", "1.5")
    alert = panel_alert(panel)
    alert.wait_for()
    assert alert.inner_text().strip() == "Expected Coverage must be a number greater than 0 and less than 1; got 1.5."
    assert _chart_ids(panel) == []
    book.screenshot("model-test-refused-coverage.png", panel)
    type_setting(panel, "Expected Coverage", "0.8")
    _charts(page, panel, 3, previous=shown)
    alert.wait_for(state="detached")

    # A tab switch replaces the three charts by three others: wait for the new ones.
    shown = _chart_ids(panel)
    _tab(panel, "Robustness")
    assert _charts(page, panel, 3, previous=shown)[2] == "Perturbed Model Performance"
    shown = _chart_ids(panel)
    _tab(panel, "Resilience")
    titles = _charts(page, panel, 3, previous=shown)
    assert titles[0] == "PSI (Worst vs. Base)"
    book.screenshot("model-test-resilience.png", panel)

    # On the classifier's data set the reliability tab takes neither a coverage nor a Worst Ratio:
    # its unreliable samples are those of an uncertain prediction set.
    book.run_cell(3)
    offered = page.locator(".kavrin-panel").nth(1)
    offered.locator(".kavrin-content tbody tr", has_text="GAP").wait_for()
    shown = _chart_ids(offered)
    choose(page, offered, "Dataset", "approvals_test")
    _charts(page, offered, 1, previous=shown)
    assert "AUC" in offered.locator(".kavrin-content thead th").all_inner_texts()
    shown = _chart_ids(offered)
    _tab(offered, "Reliability")
    assert _charts(page, offered, 3, previous=shown)[2] == "Reliability Test"
    settings = offered.locator(".kavrin-settings .v-input")
    disabled = settings.filter(has=page.locator("input:disabled")).locator("label").all_inner_texts()
    assert disabled == ["Expected Coverage", "Worst Ratio"]
    offered.scroll_into_view_if_needed()
    book.screenshot("model-test-classifier-reliability.png", offered)

    # The resilience test has no result for the offered 0.15: the refusal lists the ratios it takes.
    shown = _chart_ids(offered)
    _tab(offered, "Resilience")
    _charts(page, offered, 3, previous=shown)
    choose(page, offered, "Worst Ratio", "0.15")
    alert = panel_alert(offered)
    alert.wait_for()
    assert alert.inner_text().strip() == ("The resilience test has no result for the Worst Ratio 0.15; choose one of "
                                          "0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9")
    # The alert stands alone: no emptied card of the tab stays below it.
    assert offered.locator(".kavrin-content .v-card").count() == 0
    book.screenshot("model-test-resilience-refused.png", offered)
    choose(page, offered, "Worst Ratio", "0.2")
    _charts(page, offered, 3)
    alert.wait_for(state="detached")
    assert problems == []


# The texts of the elements of ``selector`` in ``root`` that show whole: not cut off within
# their own box, and within the box of their closest ``within`` element.
_WHOLE_TEXTS = """
([root, selector, within]) => Array.from(root.querySelectorAll(selector)).filter((element) => {
  const outer = element.closest(within).getBoundingClientRect();
  const box = element.getBoundingClientRect();
  return element.scrollWidth <= element.clientWidth + 1 && box.left >= outer.left - 1 && box.right <= outer.right + 1;
}).map((element) => element.textContent.replace(/\u00a0/g, ' ').trim())
"""


def _names_read(page, panel):
    """Assert that in every chart of the panel no axis label covers another text and every bar
    in view carries its name."""
    for chart in page.evaluate(_DRAWN, panel.element_handle()):
        assert (_clashes(chart), chart["missing"]) == ([], []), chart["title"]


def test_the_model_comparison_panel_by_clicks(notebook):
    # Two names alike in their first ten characters, on a page without the dashboard's style
    # sheet: the panels show names whole by themselves.
    models = ["regression-linear", "regression-tree-d4"]
    theirs = "regression-linear (Other_compare)"
    book = notebook([_setup("compare", _OTHER, models=models, styled=False), "experiment.model_compare()",
                     "experiment.test_fairness()"])
    page, panel, problems = _open(book, "model_compare")
    _charts(page, panel, 1)
    # Add the second model, and the other experiment's model of the first one's name, told apart
    # by its name, to the comparison through the combobox.
    field = panel.locator(".v-select__slot", has_text="Models")
    field.click()
    menu = page.locator(".menuable__content__active .v-list-item")
    assert [text.strip() for text in menu.all_inner_texts()] == [models[0], theirs, models[1]]
    menu.filter(has_text="tree-d4").click()
    menu.filter(has_text=theirs).click()
    page.keyboard.press("Escape")
    page.wait_for_function(
        """([panel, models]) => {
          const element = panel.querySelector('.kavrin-content .vizorane-box > div');
          const chart = element && window.echarts.getInstanceByDom(element);
          return chart && JSON.stringify(chart.getOption().xAxis[0].data) === JSON.stringify(models)
            && chart.getZr().animation.isFinished();
        }""",
        arg=[panel.element_handle(), models + [theirs]],
    )
    # Each model's name reads whole beside its bars, at both widths, once the chart is laid out.
    chart = panel.locator(".kavrin-content .vizorane-box > div")
    for width in (1440, 1280):
        shown = chart_state(page, chart)["width"]
        page.set_viewport_size({"width": width, "height": 900})
        page.wait_for_function("([element, width]) => window.echarts.getInstanceByDom(element).getWidth() !== width",
                               arg=[chart.element_handle(), shown])
        chart_state(page, chart)
        book.screenshot("model-compare-performance-%d.png" % width, panel)
        _names_read(page, panel)
    for tab, count in (("Reliability", 2), ("Robustness", 1), ("Resilience", 1)):
        previous = _chart_ids(panel)
        _tab(panel, tab)
        assert len(_charts(page, panel, count, previous)) == count
        book.screenshot("model-compare-%s.png" % tab.lower(), panel)
        _names_read(page, panel)

    # The chosen models, and the tabs of the fairness panel, read whole at 1280 and 1440 pixels.
    book.run_cell(2)
    fairness = page.locator(".kavrin-panel").nth(1)
    fairness.locator(".v-list-item", has_text="Thresholding").wait_for()
    tabs = [text.strip() for text in fairness.locator(".v-list-item__title").all_inner_texts()]
    assert "Bias Mitigation-Thresholding" in tabs
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 900})
        chosen = page.evaluate(_WHOLE_TEXTS, [field.element_handle(), ".v-select__selections span", ".v-select__slot"])
        assert chosen == models + [theirs], width
        shown = page.evaluate(_WHOLE_TEXTS, [fairness.element_handle(), ".v-list-item__title", ".v-list-item"])
        assert shown == tabs, width
        book.screenshot("model-compare-models-%d.png" % width, panel.locator(".v-select", has_text="Models"))
        fairness.scroll_into_view_if_needed()
        book.screenshot("fairness-tabs-%d.png" % width, fairness)
    assert problems == []


def test_the_weakness_panel_by_clicks(notebook):
    book = notebook([_setup("weakness", long_tenure=True), "experiment.test_weakness()"])
    page, panel, problems = _open(book, "test_weakness")
    rows = panel.locator(".kavrin-content tbody tr")
    rows.first.wait_for()
    assert rows.count() == 10
    assert _charts(page, panel, 1)[0].startswith("Slicing Accuracy Test: ")
    assert "selected" in rows.nth(0).get_attribute("class")
    # Open the fourth segment: its row is marked and its chart drawn.
    segment = rows.nth(3).locator("td").nth(1).inner_text()
    rows.nth(3).click()
    page.wait_for_function(
        """([row, segment]) => row.classList.contains('selected')
             && Array.from(document.querySelectorAll('.kavrin-content .vizorane-box > div')).some((element) => {
               const chart = window.echarts.getInstanceByDom(element);
               return chart && JSON.stringify(chart.getOption().title).includes(segment)
                 && chart.getZr().animation.isFinished();
             })""",
        arg=[rows.nth(3).element_handle(), segment],
    )
    book.screenshot("weakness-segment-table.png", panel)
    chart_card = panel.locator(".kavrin-content .v-card").nth(1)
    chart_card.scroll_into_view_if_needed()
    book.screenshot("weakness-segment-chart.png", chart_card)

    # In two bins of equal width the long tenure has a segment of its own: an R2 of one row is
    # no number, and the segment shows no verdict.
    choose(page, panel, "Metric", "R2")
    page.wait_for_function("(panel) => panel.querySelector('.kavrin-content thead').textContent.includes('R2')",
                           arg=panel.element_handle())
    type_setting(panel, "Max Num of Bins", "2")
    rows.nth(7).wait_for()
    page.wait_for_function("(panel) => panel.querySelectorAll('.kavrin-content tbody tr').length === 8",
                           arg=panel.element_handle())
    headers = [text.strip() for text in panel.locator(".kavrin-content thead th").all_inner_texts()]
    assert headers == ["Feature", "Segment", "Size", "R2", "Threshold", "Weak"]
    verdicts = [text.strip() for text in panel.locator(".kavrin-content tbody td:nth-child(6)").all_inner_texts()]
    unknown = rows.filter(has_text="not computable")
    assert verdicts.count("not computable") == 1
    cells = [text.strip() for text in unknown.locator("td").all_inner_texts()]
    assert cells[:4] == ["tenure", "[18.11, 40.00]", "1", ""] and cells[5] == "not computable"
    for width in (1440, 1280):
        # Tall enough for the whole panel: its table and its chart.
        page.set_viewport_size({"width": width, "height": 1400})
        # The verdict reads whole within the table's card.
        assert "not computable" in page.evaluate(_WHOLE_TEXTS, [panel.element_handle(), ".kavrin-content td",
                                                                ".v-card"]), width
        panel.scroll_into_view_if_needed()
        book.screenshot("weakness-not-computable-%d.png" % width, panel)
    assert problems == []


# An experiment opened on a small regression data set with its model "lr", and a second data set
# whose first model cannot be loaded: "switch-dated", with the date-time feature "when" in
# Berlin, on which "broken" (a pipeline whose own last step keeps what it learns without the
# "_" scikit-learn's fitted check looks for) was registered past that check, as an earlier
# release did, before the trained "lr-dated". Both pipelines read the two numeric columns only.
_SWITCH_SETUP = """
import json, pathlib, sys
sys.path.insert(0, %r)
import numpy as np, pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css
from kavrin.data.dataset import LocalDataSet
from kavrin.models import zoo as zoo_module
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from tests.dashboard.dashboard_helpers import small_dataset
from tests.dashboard.test_leaderboard_panel import UnmarkedRidge

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

experiment = Experiment("Switch")
first = small_dataset("switch-first", rows=60)
experiment.data_load(first)
zoo = LocalModelZoo(dataset=first)
zoo.add_model(KvSKLearnRegressor(LinearRegression(), name="lr"))
zoo.train("lr")
experiment.register_model("lr", modelzoo=zoo)

rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(80, 2)), columns=["income", "debt"])
frame["when"] = pd.Series(pd.date_range("2024-10-20 23:30", periods=80, freq="5h", tz="Europe/Berlin"))
frame["score"] = 2 * frame["income"] - frame["debt"] + rng.normal(scale=0.3, size=80)
dated = LocalDataSet(name="switch-dated")
dated.load_dataframe(frame)
dated.set_random_split(test_ratio=0.3, random_state=0)
dated.register()
experiment.link_dataset("switch-dated", pq=True)
experiment.support_multiple_datasets()

def numbers_then(step):
    return Pipeline([("numbers", ColumnTransformer([("kept", "passthrough", [0, 1])])), ("model", step)])

X, y, _ = dated.get_X_y_data("train")
dated_zoo = LocalModelZoo(dataset=dated)
dated_zoo.add_model(KvSKLearnRegressor(numbers_then(UnmarkedRidge()).fit(X, np.ravel(y))), name="broken")
dated_zoo.add_model(KvSKLearnRegressor(numbers_then(LinearRegression())), name="lr-dated")
dated_zoo.train("lr-dated")
checked, zoo_module.refusal_on = zoo_module.refusal_on, lambda model, dataset: None
experiment.register_model("broken", modelzoo=dated_zoo)
zoo_module.refusal_on = checked
experiment.register_model("lr-dated", modelzoo=dated_zoo)
apply_css()
""" % str(REPOSITORY)

_BROKEN_NAMED = (
    "Model broken cannot be loaded: Registered model broken version 1 cannot predict, as scikit-learn's fitted check, "
    "which a pipeline's predictions read, takes its last step 'model' (UnmarkedRidge) for one never fitted")

# The name, type and point count of the residual plot's x axis.
_RESIDUAL_AXIS = """
(panel) => {
  const element = panel.querySelector('.kavrin-content .vizorane-box > div');
  const option = window.echarts.getInstanceByDom(element).getOption();
  return {name: option.xAxis[0].name, type: option.xAxis[0].type, points: option.series[0].data.length};
}
"""


def _offered(page, panel, label):
    """The entries of the select labelled ``label``, as its menu lists them (closed again)."""
    panel.locator(".v-select").filter(has=page.locator("label", has_text=label)).click()
    menu = page.locator(".menuable__content__active .v-list-item")
    menu.first.wait_for()
    offered = [text.strip() for text in menu.all_inner_texts()]
    page.keyboard.press("Escape")
    page.locator(".menuable__content__active").wait_for(state="detached")
    return offered


def _at_both_widths(book, page, panel, name):
    for width in (1280, 1440):
        # Tall enough for the whole panel: a weakness table and its chart.
        page.set_viewport_size({"width": width, "height": 1400})
        panel.scroll_into_view_if_needed()
        book.screenshot("%s-%d.png" % (name, width), panel)


def test_a_data_set_whose_first_model_cannot_be_loaded_is_taken_by_clicks_with_it_named(notebook):
    book = notebook([_cell(_SWITCH_SETUP), "experiment.model_test()", _cell(_REGISTERED),
                     "experiment.test_weakness()"])
    page, panel, problems = _open(book, "model_test")
    panel.locator(".kavrin-content tbody tr", has_text="GAP").wait_for()
    shown = _chart_ids(panel)

    # The model test panel takes the data set, names the model it cannot load and offers the other.
    choose(page, panel, "Dataset", "switch-dated")
    alert = panel_alert(panel)
    alert.wait_for()
    assert alert.inner_text().strip().startswith(_BROKEN_NAMED)
    # The alert stands alone, as when the panel opens on the data set: no emptied card of the former one stays.
    assert panel.locator(".kavrin-content .v-card").count() == 0
    assert _offered(page, panel, "Select Model") == ["broken", "lr-dated"]
    _at_both_widths(book, page, panel, "model-test-first-model-broken")

    # Tested with the other model: its scores and residuals, and the alert goes.
    choose(page, panel, "Select Model", "lr-dated")
    panel.locator(".kavrin-content tbody tr", has_text="GAP").wait_for()
    alert.wait_for(state="detached")
    shown = _chart_ids(panel) if _charts(page, panel, 1, previous=shown) else shown
    # The residuals against the date-times in Berlin: drawn on a time axis named with its zone.
    assert _offered(page, panel, "X-Axis:") == ["score", "income", "debt", "when"]
    choose(page, panel, "X-Axis:", "when")
    assert _charts(page, panel, 1, previous=shown) == ["Residual Plot"]
    axis = page.evaluate(_RESIDUAL_AXIS, panel.element_handle())
    assert axis == {"name": "when (Europe/Berlin)", "type": "time", "points": 24}
    _at_both_widths(book, page, panel, "model-test-zoned-residuals")
    [name, tags], *_ = register_shown_result(book, page, panel)
    assert (name, tags["model"]) == ("diagnose_residual", "lr-dated") and "'when'" in tags["inputs"], tags

    # The weakness panel as well: the data set taken, the model named, the other one sliced.
    book.run_cell(3)
    weakness = page.locator(".kavrin-panel").nth(1)
    weakness.locator(".kavrin-content tbody tr").first.wait_for()
    choose(page, weakness, "Dataset", "switch-dated")
    alert = panel_alert(weakness)
    alert.wait_for()
    assert alert.inner_text().strip().startswith(_BROKEN_NAMED)
    assert weakness.locator(".kavrin-content .v-card").count() == 0
    assert _offered(page, weakness, "Select Target Model") == ["broken", "lr-dated"]
    _at_both_widths(book, page, weakness, "weakness-first-model-broken")
    choose(page, weakness, "Select Target Model", "lr-dated")
    weakness.locator(".kavrin-content tbody tr").first.wait_for()
    alert.wait_for(state="detached")
    assert _charts(page, weakness, 1)[0].startswith("Slicing Accuracy Test: ")
    _at_both_widths(book, page, weakness, "weakness-after-broken")
    assert problems == []


# The linear model registered twice: "linear" trained by the zoo on the data set's columns, and
# "reordered", the same regression fitted beforehand on a frame of those columns in reverse order,
# which names them in its own order.
_REORDERED = """
reordered = frame[["tenure", "debt", "age", "income"]]
X, y, _ = loans.get_X_y_data("train")
fitted = LinearRegression().fit(pd.DataFrame(X, columns=loans.feature_names)[list(reordered.columns)], np.ravel(y))
zoo.add_model(KvSKLearnRegressor(fitted, name="reordered"))
experiment.register_model("reordered", modelzoo=zoo)
"""


def test_the_weakness_panel_gives_a_model_its_features_by_name(notebook):
    # Sliced without the data set's feature names, "reordered" was given the columns in the data
    # set's order and its segments read the errors of the wrong features.
    book = notebook([_setup("reordered", _REORDERED), "experiment.test_weakness()"])
    page, panel, problems = _open(book, "test_weakness")
    rows = panel.locator(".kavrin-content tbody tr")
    rows.first.wait_for()
    assert _offered(page, panel, "Select Target Model") == ["linear", "reordered", "tree-d4"]
    tables = {}
    for name in ("reordered", "linear"):
        previous = _chart_ids(panel)
        choose(page, panel, "Select Target Model", name)
        _charts(page, panel, 1, previous)
        tables[name] = rows.all_inner_texts()
        _at_both_widths(book, page, panel, "weakness-%s" % name)
    # The same regression either way: the same segments, sizes and errors.
    assert tables["reordered"] == tables["linear"] and len(tables["linear"]) == 10
    assert problems == []
