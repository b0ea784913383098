"""Registered results shown in the notebook report and exported, with the real widgets and charts."""

import json
import re

import ipywidgets
import numpy as np
import pandas as pd
import vizorane as vz
from tests.testsuite.diagnose.conftest import make_dataset, regression_frame
from tests.testsuite.interpret.fanova.missing_cells import MISSING_EFFECT, MissingCellModel

from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils.results import ValidationResult


def _outputs(widget):
    found = [widget] if isinstance(widget, ipywidgets.Output) else []
    for child in getattr(widget, "children", []) or []:
        if isinstance(child, ipywidgets.Widget):
            found.extend(_outputs(child))
    return found


def _result():
    line = vz.lineplot(x=np.arange(5), y=np.arange(5) ** 2, label="Pred")
    line.set_title("<b>Finance</b> & co")
    bars = vz.barplot(x=["a", "b"], y=[1.0, np.nan])
    table = pd.DataFrame({"Feature": ["<script>x</script>", "income"], "Score": [0.5, np.nan]})
    return ValidationResult(
        key="diagnose_demo", data="credit", model="logit", inputs={"alpha": 0.1},
        value={("grp", "a"): 1.0}, table={"first": table, "second": table.iloc[:1]},
        options={"line": line.render(), "grp": {("x", "y"): bars.render()}},
    )


def test_registered_result_shows_every_table_and_chart(mlflow_home, monkeypatch):
    from kavrin.dashboard import report as report_module

    drawn = []
    show = report_module.show_outputs

    def recorded(out, *items):
        drawn.extend(items)
        return show(out, *items)

    monkeypatch.setattr(report_module, "show_outputs", recorded)
    suite = LocalTestSuite(name="report-it")
    suite.register(name="demo", test_result=_result())
    card = suite.display_test_results("report-it")
    outputs = _outputs(card)
    assert len(outputs) == 2 and all(out.outputs for out in outputs)
    assert [o["title"]["text"] for o in drawn if o.get("title")][:1] == ["<b>Finance</b> & co"]


def test_exported_report_escapes_text_and_embeds_the_charts(mlflow_home, tmp_path):
    suite = LocalTestSuite(name="report-export")
    suite.register(name="demo", test_result=_result())
    path = tmp_path / "out" / "report.html"
    suite.export_report(path=str(path))
    page = path.read_text()
    assert "<script>x</script>" not in page and "&lt;script&gt;x&lt;/script&gt;" in page
    assert "<b>Finance</b>" not in page
    assert 'src="http' not in page and "src='http" not in page
    assert page.count("echarts") > 1


def _page_charts(page):
    """The chart options the exported page draws, in page order."""
    return [json.loads(text) for text in re.findall(r'<script type="application/json" id="kv-chart-[\d-]+-option">'
                                                    r"(.*?)</script>", page)]


def test_an_effect_with_a_missing_cell_is_reported_beside_its_curve_and_one_from_before_as_it_was(
        mlflow_home, tmp_path, monkeypatch):
    from kavrin.dashboard import report as report_module

    frame = regression_frame(200)
    frame.loc[:19, "x0"] = np.nan
    dataset = make_dataset(frame)
    shown = []
    monkeypatch.setattr(report_module, "show_outputs", lambda out, *items: shown.extend(items))
    suite = LocalTestSuite(dataset=dataset, model=MissingCellModel(names=("x0", "x1")), name="report-effects")
    suite.register(name="gappy", test_result=suite.interpret_effects(features="x0", grid_size=5))
    # A result registered before missing values had a cell: its record holds no "Missing".
    suite.set_model(MissingCellModel(shares=(None, None), names=("x0", "x1")))
    before = suite.interpret_effects(features="x0", grid_size=5)
    suite.register(name="before", test_result=before)
    assert "Missing" not in suite.load_registered_test("before")["value"]
    assert suite.load_registered_test("gappy")["value"]["Missing"] == MISSING_EFFECT["a"]
    path = tmp_path / "report.html"
    suite.export_report(path=str(path))
    # Registered first, reported first.
    gappy, old = _page_charts(path.read_text())
    assert gappy["series"][1]["data"] == [["missing", MISSING_EFFECT["a"]]] and gappy["xAxis"][1]["data"] == [
        "missing"]
    # The earlier result draws the chart it was registered with.
    for key in ("series", "title", "grid", "tooltip"):
        assert old[key] == json.loads(json.dumps(before.options[key]))
    assert len(old["xAxis"]) == 1
    # The notebook report view draws both as registered.
    suite.display_test_results("report-effects")
    charts = [item for item in shown if isinstance(item, dict) and "series" in item]
    assert sorted(len(chart["series"]) for chart in charts) == [1, 2]
