"""Chart outputs in a real JupyterLab page: each one draws on a page that has no ECharts yet."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

from tests.browser.conftest import ARTIFACTS
from tests.browser.dashboard_cells import settled_charts

_CHARTS = """
import vizorane as vz
from kavrin.utils.results import ValidationResult

def bars():
    return dict(vz.barplot(x=["a", "b", "c"], y=[3, 1, 2]).render(), figsize={"width": 300, "height": 200})

def line():
    return dict(vz.lineplot([0, 1, 2], [1, 0, 1]).render(), figsize={"width": 300, "height": 200})

def result(key):
    return ValidationResult(key=key, options={"bars": bars(), "more": {"line": line()}})
"""

# Each cell builds charts that are never shown before the ones it shows.
_SILENT_THEN_SHOWN = {
    "vizorane_plot": ("""
        hidden = vz.vizorane_plot(bars(), return_html=True, silent=True)
        vz.vizorane_plot(line())
        """, 1),
    "result_plot": ("""
        built = result("built").plot(figsize=(3, 2))
        result("shown").plot(figsize=(3, 2))
        """, 2),
    "returned_html": ("""
        from IPython.display import HTML, display
        hidden = vz.vizorane_plot(bars(), return_html=True, silent=True)
        display(HTML(vz.vizorane_plot(line(), return_html=True, silent=True)))
        """, 1),
}


def _cell(source):
    return textwrap.dedent(source).strip()


@pytest.mark.parametrize("case", sorted(_SILENT_THEN_SHOWN))
def test_a_shown_chart_draws_after_charts_built_silently_in_its_cell(notebook, case):
    source, shown = _SILENT_THEN_SHOWN[case]
    book = notebook([_cell(_CHARTS) + "\n\n" + _cell(source)])
    book.run_cell(0)
    assert settled_charts(book.page, shown) == [""] * shown


def test_a_reopened_and_an_exported_notebook_draw_every_saved_chart(notebook, notebook7, browser, tmp_path):
    cells = [
        # A chart redrawn in place: only the last output stays in the saved notebook.
        _cell(_CHARTS) + "\n\n" + _cell("""
        from IPython.display import clear_output
        vz.vizorane_plot(bars())
        clear_output(wait=True)
        vz.vizorane_plot(line())
        """),
        _cell(_SILENT_THEN_SHOWN["result_plot"][0]),
    ]
    book = notebook(cells)
    for index in range(len(cells)):
        book.run_cell(index)
    assert settled_charts(book.page, 3) == [""] * 3
    saved = book.save()

    # A new page has no ECharts of its own: only the saved outputs can bring it.
    reopened = notebook(name=book.path)
    assert settled_charts(reopened.page, 3) == [""] * 3
    reopened.screenshot("charts-reopened.png")
    assert settled_charts(notebook7(book.path), 3) == [""] * 3

    run = subprocess.run([sys.executable, "-m", "nbconvert", "--to", "html", "--output-dir", str(tmp_path),
                          str(saved)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    page = browser.new_page()
    try:
        # The exported page names script hosts on the internet; only the file itself may load.
        page.route("**/*", lambda route: route.continue_() if route.request.url.startswith("file:")
                   else route.abort())
        page.goto((tmp_path / saved.with_suffix(".html").name).as_uri(), wait_until="domcontentloaded")
        assert settled_charts(page, 3) == [""] * 3
    finally:
        page.close()


# Charts of widget output areas, as the dashboard draws them: two areas, one with a 3-D
# chart, and the report view of a result with one chart.
_OUTPUT_AREAS = """
import ipywidgets
from kavrin.dashboard.panels import component
from kavrin.dashboard.report import ReportTemplate

def solid():
    return dict(vz.scatter3Dplot(x=[0, 1, 2], y=[1, 0, 1], z=[0, 1, 0]).render(), figsize={"width": 300, "height": 200})

class Suite:
    name = "charts"

    def load_registered_test(self, name, run_id=None):
        return {"data": "d", "model": "m", "inputs": {}, "table": None, "options": {"bars": bars()}}

areas = [ipywidgets.Output(), ipywidgets.Output()]
component.show_outputs(areas[0], bars())
component.show_outputs(areas[0], bars(), line())
component.show_outputs(areas[1], solid())
ipywidgets.VBox(areas + [ReportTemplate(Suite(), panel_height=300).show_panel(["result"])])
"""


def test_charts_of_output_areas_draw_live_and_from_the_saved_widget_state(notebook, notebook7):
    book = notebook([_cell(_CHARTS) + "\n\n" + _cell(_OUTPUT_AREAS)])
    book.run_cell(0)
    assert settled_charts(book.page, 4) == [""] * 4
    saved = book.save()
    state = json.loads(saved.read_text())["metadata"]["widgets"]["application/vnd.jupyter.widget-state+json"]
    # One copy of ECharts in the saved notebook: in the shared library widget, not per area.
    libraries = [model for model in state["state"].values() if model["model_name"] == "VueTemplateModel"
                 and "echarts" in model["state"]]
    assert len(libraries) == 1 and saved.read_text().count("Licensed to the Apache Software Foundation") == 1
    assert saved.stat().st_size < 2.5 * 2**20

    # New pages, whose kernels have no widgets: the saved state alone draws the charts.
    reopened = notebook(name=book.path)
    assert settled_charts(reopened.page, 4) == [""] * 4
    reopened.screenshot("charts-output-areas-reopened.png", reopened.page.locator(".jp-Cell-outputArea").first)
    page = notebook7(book.path)
    assert settled_charts(page, 4) == [""] * 4
    page.locator(".jp-Cell-outputArea").first.screenshot(path=str(ARTIFACTS / "charts-output-areas-notebook7.png"))


# ---------------------------------------------------------------- readable charts in the report

# Every text an ECharts chart draws, as the four corners of its (possibly rotated) box in the
# chart's own pixels; and the extent of each value axis. The box is the text's measured width
# by 1.2 times its font size (the drawing library's own text height depends on the fonts of
# the machine).
_CHART_TEXTS = """
(id) => {
  const holder = document.getElementById(id);
  const chart = echarts.getInstanceByDom(holder.querySelector('.vizorane-box > div'));
  const texts = [];
  chart.getZr().flush();
  chart.getZr().storage.getDisplayList(true).forEach((element) => {
    const style = element.style;
    const text = style && style.text;
    if (typeof text !== 'string' || !text.trim() || element.invisible) return;
    const box = element.getBoundingRect();
    const size = parseFloat((/([0-9.]+)px/.exec(style.font || '') || [0, '12'])[1]);
    const height = 1.2 * size;
    const anchor = style.y || 0;
    const top = style.textBaseline === 'middle' ? anchor - height / 2
      : (style.textBaseline === 'top' || style.textBaseline === 'hanging') ? anchor : anchor - height;
    const m = element.getComputedTransform() || [1, 0, 0, 1, 0, 0];
    const corners = [[box.x, top], [box.x + box.width, top], [box.x + box.width, top + height],
                     [box.x, top + height]].map(([x, y]) => [m[0] * x + m[2] * y + m[4],
                                                             m[1] * x + m[3] * y + m[5]]);
    texts.push({text: text, corners: corners});
  });
  const model = chart.getModel();
  const extents = {};
  ['xAxis', 'yAxis'].forEach((key) => {
    model.getComponent(key) && model.eachComponent(key, (axis, index) => {
      extents[key + index] = axis.axis.scale.getExtent();
    });
  });
  return {texts: texts, extents: extents, height: chart.getHeight()};
}
"""


def _overlap(first, second, margin=0.5):
    """Whether two convex quadrilaterals overlap by more than ``margin`` pixels (separating axes)."""
    for polygon in (first, second):
        for k in range(4):
            (x0, y0), (x1, y1) = polygon[k], polygon[(k + 1) % 4]
            normal = (y0 - y1, x1 - x0)
            length = (normal[0] ** 2 + normal[1] ** 2) ** 0.5 or 1.0
            a = [(x * normal[0] + y * normal[1]) / length for x, y in first]
            b = [(x * normal[0] + y * normal[1]) / length for x, y in second]
            if max(a) < min(b) + margin or max(b) < min(a) + margin:
                return False
    return True


def _boxes(texts, wanted):
    return [(item["text"], item["corners"]) for item in texts if item["text"] in wanted]


def _clashes(first, second):
    return [(a, b) for i, (a, pa) in enumerate(first) for j, (b, pb) in enumerate(second)
            if (first is not second or i < j) and _overlap(pa, pb)]


def _readme_report(path):
    """The README's set-up (fewer trees), its charts registered and exported as the report."""
    import vizorane as vz
    from kavrin import DataSet, TestSuite
    from kavrin.models import KvXGBClassifier
    from kavrin.utils.results import ValidationResult

    ds = DataSet(name="TaiwanCredit")
    ds.load("TaiwanCredit")
    ds.set_protected_features(["SEX"])
    ds.set_random_split(test_ratio=0.3, random_state=0)
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = KvXGBClassifier(n_estimators=60, max_depth=2, name="xgb2").fit(X, y.ravel())
    ts = TestSuite(dataset=ds, model=model, name="readable-charts")
    results = {
        "slicing_accuracy": ts.diagnose_slicing_accuracy(features="AGE", metric="AUC", threshold=0.6),
        "slicing_overfit": ts.diagnose_slicing_overfit(features="LIMIT_BAL", metric="AUC"),
        "shap": ts.explain_shap(sample_index=3),
        "accuracy": ts.diagnose_accuracy_table(),
        "ale": ts.explain_ale(features="PAY_1"),
        "main_effect": ts.interpret_effects(features="PAY_1"),
    }
    # Contributions whose largest is negative and whose values are long numbers.
    names = ["LIMIT_BAL", "BILL_AMT1", "PAY_AMT2", "AGE"]
    stems = vz.barstemplot(x=names, y=[0.02, -0.03, 0.05, -0.12], value=[230000.5, 123456.75, 3987, 35])
    results["contributions"] = ValidationResult(key="explain_shap", options=stems.render(),
                                                value={"Name": names, "Value": [230000.5, 123456.75, 3987, 35]})
    for name, result in results.items():
        ts.register(name=name, test_result=result)
    ts.export_report(path=str(path))
    return results


def test_report_charts_read_at_half_width(browser, tmp_path, mlflow_home):
    from vizorane.plot.barstem import _value_text

    results = _readme_report(tmp_path / "report.html")
    page = browser.new_page()
    try:
        page.goto((tmp_path / "report.html").as_uri())
        page.wait_for_function("() => Array.from(document.querySelectorAll('div.kv-chart'))"
                               ".every((holder) => holder.querySelector('canvas'))")
        # Charts that grew to fit their labels are laid out again once the page has settled.
        page.wait_for_timeout(1000)
        # Sections follow registration order; the first chart of each is the one checked.
        drawn = {name: page.evaluate(_CHART_TEXTS, "kv-chart-%d-0" % number)
                 for number, name in enumerate(results)}
        for number, name in enumerate(results):
            page.locator("#kv-chart-%d-0" % number).screenshot(path=str(ARTIFACTS / ("report-%s.png" % name)))
        page.locator("#kv-chart-3-2").screenshot(path=str(ARTIFACTS / "report-confusion-matrix.png"))
        confusion = page.evaluate(_CHART_TEXTS, "kv-chart-3-2")
    finally:
        page.close()

    for name, feature in (("slicing_accuracy", "AGE"), ("slicing_overfit", "LIMIT_BAL")):
        texts = drawn[name]["texts"]
        segments = _boxes(texts, {record["Segment"] for record in results[name].value
                                  if isinstance(record, dict) and "Segment" in record} or
                          set(results[name].table["Segment"]))
        assert len(segments) >= 5, name
        assert _clashes(segments, segments) == [], name
        assert _clashes(_boxes(texts, {feature}), segments) == [], name
        # Nothing is cut off at the bottom of the chart.
        lowest = max(y for _, corners in segments + _boxes(texts, {feature}) for _, y in corners)
        assert lowest <= drawn[name]["height"], name

    # The weak-segment threshold lies below every segment's AUC, yet its line is drawn.
    low, high = drawn["slicing_accuracy"]["extents"]["yAxis0"]
    assert low <= 0.6 <= high

    # Value labels beside the bars never cover the feature names.
    for name in ("shap", "contributions"):
        value = results[name].value
        texts = drawn[name]["texts"]
        names = _boxes(texts, set(value["Name"]))
        values = _boxes(texts, {_value_text(item) for item in value["Value"]})
        assert len(names) == len(value["Name"]) and len(values) >= len(set(value["Value"])) - 1, name
        assert _clashes(names, values) == [], name
    assert {"230000", "123457"} <= {item["text"] for item in drawn["contributions"]["texts"]}

    # The confusion matrix's colour scale reads its ends: the largest count appears twice,
    # in its cell and at the top of the scale.
    counts = [item["text"] for item in confusion["texts"]]
    largest = max(int(float(text)) for text in counts if text.replace(".", "").isdigit())
    assert sum(text in (str(largest), "%d.00" % largest) for text in counts) == 2, counts

    ale_texts = {item["text"] for item in drawn["ale"]["texts"]}
    assert {"Accumulated Local Effects of PAY_1", "PAY_1", "Accumulated local effect"} <= ale_texts
    assert {"PAY_1", "Main effect"} <= {item["text"] for item in drawn["main_effect"]["texts"]}


def test_an_untrusted_notebook_says_to_trust_it_instead_of_an_empty_area(notebook, lab):
    import nbformat

    import vizorane as vz
    from vizorane.render._html import UNTRUSTED_TEXT

    chart = dict(vz.barplot(x=["a", "b"], y=[1, 2]).render(), figsize={"width": 300, "height": 200})
    book = nbformat.v4.new_notebook()
    cell = nbformat.v4.new_code_cell("vz.vizorane_plot(chart)", execution_count=1)
    cell.outputs = [nbformat.v4.new_output("display_data", data={
        "text/html": vz.vizorane_plot(chart, return_html=True, silent=True), "text/plain": "<chart>"})]
    book.cells = [cell]
    book.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    # Written without a signature: the notebook is not trusted when opened.
    nbformat.write(book, str(lab.root / "untrusted.ipynb"))
    opened = notebook(name="untrusted.ipynb")
    holder = opened.page.locator(".jp-OutputArea-output").first
    holder.wait_for()
    assert holder.inner_text().strip() == UNTRUSTED_TEXT
    assert opened.page.locator(".jp-OutputArea-output canvas").count() == 0
    opened.screenshot("chart-untrusted.png", holder)
