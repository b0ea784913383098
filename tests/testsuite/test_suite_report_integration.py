"""Registered results shown in the notebook report and exported, with the real widgets and charts."""

import ipywidgets
import numpy as np
import pandas as pd
import vizorane as vz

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
