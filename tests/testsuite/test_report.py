"""The report view of registered results and the standalone HTML report."""

from __future__ import annotations

import datetime
import html
import json
import re
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

import vizorane as vz
from kavrin.dashboard.utils import report as report_module
from kavrin.dashboard.utils.report import create_html_reprt
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.testsuite.utils import report_entries
from kavrin.testsuite.utils.report_entries import chart_list, report_entry, split_table
from kavrin.utils.results import ValidationResult

HOSTILE = "</script><script>alert('x')</script>"


def _chart(chart_id, **extra):
    option = {"chart_id": chart_id, "series": [{"type": "bar", "data": [1, 2]}], "visualMap": None}
    option.update(extra)
    return option


def _result(**fields):
    base = dict(key="k", data="credit", model="gbm", inputs={"dataset": "test"}, value={}, table=None, options=None)
    base.update(fields)
    return ValidationResult(**base)


@pytest.fixture
def suite(mlflow_home):
    return LocalTestSuite(name="credit")


@pytest.fixture
def captured(monkeypatch):
    """Entries handed to the page maker, which returns a marker page."""
    calls = []

    def make(suite_name, entries):
        calls.append((suite_name, entries))
        return "<html>%d entries</html>" % len(entries)

    monkeypatch.setattr(report_module, "create_html_reprt", make)
    return calls


@pytest.mark.parametrize("options, expected", [
    (None, []), ({}, []),
    (_chart("one"), ["one"]),
    ({"a": _chart("a"), "b": _chart("b")}, ["a", "b"]),
    ({"group": {"x": _chart("x"), "y": _chart("y")}, "z": _chart("z")}, ["x", "y", "z"]),
])
def test_chart_list(options, expected):
    assert [chart["chart_id"] for chart in chart_list(options)] == expected


def test_split_table_rounds_numbers_and_lists_label_levels():
    frame = pd.DataFrame([[0.1234567, "nan", 3]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("b", "z")]))
    assert split_table(frame) == {"index": [0], "columns": [["a", "x"], ["a", "y"], ["b", "z"]],
                                  "data": [[0.123457, "nan", 3]]}


def test_report_entry_writes_missing_numbers_as_null_and_leaves_text_alone():
    loaded = {"data": "Finance", "model": ["m1", "m2"], "inputs": {"dept": "Finance", "x": None},
              "table": {"t": pd.DataFrame({"nan_share": [np.nan, 0.5], "label": ["NaN", "Finance"]})},
              "options": {"g": _chart("c", xAxis={"nameGap": "auto", "name": "auto"}, yAxis=[{"nameGap": 5}])}}
    entry = report_entry("acc", loaded)
    assert list(entry) == ["name", "data", "model", "inputs", "tables", "plots", "registered"]
    assert entry["name"] == "acc" and entry["registered"] == ""
    assert (entry["data"], entry["model"]) == ('"Finance"', '["m1", "m2"]')
    assert entry["inputs"] == '{"dept": "Finance", "x": null}'
    assert json.loads(entry["tables"]) == [{"index": [0, 1], "columns": ["nan_share", "label"],
                                            "data": [[None, "NaN"], [0.5, "Finance"]]}]
    plots = json.loads(entry["plots"])
    assert plots[0]["xAxis"] == {"nameGap": 40, "name": "auto"} and plots[0]["yAxis"] == [{"nameGap": 5}]


def test_export_takes_the_newest_run_of_each_name_oldest_name_first(suite, captured, tmp_path):
    suite.register("a", _result(key="a"))
    suite.register("b", _result(key="b-old", table={"t1": pd.DataFrame({"v": [1]}), "t2": pd.DataFrame({"w": [2]})}))
    suite.register("c", _result(key="c", options={"g": {"x": _chart("x"), "y": _chart("y")}}))
    suite.register("b", _result(key="b-new", table=pd.DataFrame({"v": [1.0, np.nan]})))
    suite.export_report(str(tmp_path / "report.html"))
    ((name, entries),) = captured
    assert name == "credit" and [entry["name"] for entry in entries] == ["a", "c", "b"]
    assert [len(json.loads(entry["plots"])) for entry in entries] == [0, 2, 0]
    assert json.loads(entries[2]["tables"]) == [{"index": ["0", "1"], "columns": ["v"], "data": [[1.0], [None]]}]
    assert (tmp_path / "report.html").read_text(encoding="utf-8") == "<html>3 entries</html>"


def test_export_paths(suite, captured, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    suite.export_report()
    assert sorted(p.name for p in work.iterdir()) == ["report.html"]
    nested = work / "out" / "q3" / "credit.html"
    suite.export_report(str(nested))
    assert nested.read_text(encoding="utf-8") == "<html>0 entries</html>"


def test_a_failed_export_leaves_an_existing_file_as_it_was(suite, tmp_path, monkeypatch):
    target = tmp_path / "report.html"
    target.write_text("previous", encoding="utf-8")

    def fail(suite_name, entries):
        raise RuntimeError("layout failed")

    monkeypatch.setattr(report_module, "create_html_reprt", fail)
    with pytest.raises(RuntimeError):
        suite.export_report(str(target))
    assert target.read_text(encoding="utf-8") == "previous"


def test_the_page_escapes_every_text_and_embeds_charts_inertly():
    entry = report_entry("<b>acc</b>", {
        "data": HOSTILE, "model": "m & co", "inputs": {"note": HOSTILE},
        "table": pd.DataFrame({HOSTILE: [HOSTILE]}, index=[HOSTILE]),
        "options": _chart("c", title={"text": HOSTILE})})
    page = create_html_reprt("<i>suite</i>", [entry])
    assert "alert('x')</script>" not in page and "<b>acc" not in page and "<i>suite" not in page
    assert "&lt;b&gt;acc&lt;/b&gt;" in page and "m &amp; co" in page
    assert "testsuite-generated Report: &lt;i&gt;suite&lt;/i&gt;" in page
    option = re.search(r'<script type="application/json" id="kv-chart-0-0-option">(.*?)</script>', page).group(1)
    assert json.loads(option)["title"]["text"] == HOSTILE
    assert json.loads(option)["figsize"] == {"height": 400, "width": "100%"}


def info_rows(page):
    """The label and text of each line above the first result, as the page shows them."""
    block = re.search(r'<table class="kv-info">(.*?)</table>', page, flags=re.S).group(1)
    return [(label, html.unescape(text))
            for label, text in re.findall(r"<tr><th>(.*?)</th><td>(.*?)</td></tr>", block, flags=re.S)]


def test_the_page_reads_as_a_person_writes():
    entry = report_entry("summary", {
        "data": "TaiwanCredit", "model": None,
        "inputs": {"dataset": "test", "features": ["PAY_1", "AGE"], "silent": False, "shuffle": True,
                   "percentiles": [0, 1.0], "threshold": 0.05, "bins": None,
                   "group_config": {"Female vs male": {"feature": "SEX", "protected": 2}}},
        "table": {"empty": pd.DataFrame({"a": []}), "full": pd.DataFrame(
            {"AUC": [0.8], "Weak": [True]}, index=["xgb2_-_-_train"])},
        "options": None, "name": "summary-1700000000000"})
    page = create_html_reprt("credit", [entry])
    rows = info_rows(page)
    assert [label for label, _ in rows] == ["Registered:", "Data:", "Inputs:"]  # no model line for data
    assert rows[1][1] == "TaiwanCredit"
    assert rows[2][1].split("\n") == [
        "dataset: test", "features: PAY_1, AGE", "silent: no", "shuffle: yes", "percentiles: 0, 1",
        "threshold: 0.05", "bins: none", "group_config: Female vs male: (feature: SEX; protected: 2)"]
    assert "null" not in page.split("<script")[0] and "{" not in rows[2][1]
    # The table without rows is left out; the joined row label reads as its levels.
    assert page.count('<table class="kv-table">') == 1
    assert "<th>xgb2 / train</th>" in page and "_-_-_" not in page and "<td>yes</td>" in page


def test_each_result_says_when_it_was_registered(suite, tmp_path, monkeypatch):
    suite.register("now", _result())
    loaded = suite.load_registered_test("now")
    stamp = int(loaded["name"].rsplit("-", 1)[1])
    moment = datetime.datetime.fromtimestamp(stamp / 1000).strftime("%Y-%m-%d %H:%M:%S")
    assert report_entry("now", loaded)["registered"] == moment
    monkeypatch.setattr(report_entries, "SESSION_START_MS", stamp + 1)
    assert report_entry("now", loaded)["registered"] == moment + " (an earlier session)"
    suite.export_report(str(tmp_path / "report.html"))
    assert ("Registered:", moment + " (an earlier session)") in info_rows((tmp_path / "report.html").read_text())


def test_export_prints_the_path_it_wrote_and_returns_nothing(suite, captured, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert suite.export_report("out/report.html") is None
    assert capsys.readouterr().out == "Report written to %s\n" % (tmp_path / "out" / "report.html")


def test_a_page_without_charts_carries_no_scripts():
    page = create_html_reprt("credit", [])
    assert "<script" not in page and "testsuite-generated Report: credit" in page


class _StandInReport:
    """Stand-in of the notebook report view: records what it is given."""

    built = []

    def __init__(self, ts, panel_height=800, overflow_y="scroll"):
        self.ts, self.whole_panel = ts, None
        _StandInReport.built.append(self)

    def show_panel(self, component_list):
        self.component_list = component_list
        self.whole_panel = ("card", self.ts.name)
        return self.whole_panel


@pytest.fixture
def report_view(monkeypatch):
    _StandInReport.built = []
    monkeypatch.setitem(sys.modules, "kavrin.dashboard.report",
                        types.SimpleNamespace(ReportTemplate=_StandInReport))
    return _StandInReport.built


def test_display_shows_the_named_suite_in_listing_order(suite, report_view):
    suite.register("a", _result())
    suite.register("b", _result())
    suite.register("a", _result())
    card = LocalTestSuite(name="other").display_test_results("credit")
    (view,) = report_view
    assert card == ("card", "credit") and view.ts.name == "credit" and view.ts.experiment_id == suite.experiment_id
    assert view.component_list == ["a", "b"]


def test_display_passes_a_given_list_unchanged(suite, report_view):
    entries = [{"name": "a", "display_table": False, "display_plot": True}]
    suite.display_test_results("fresh", entries)
    assert report_view[0].component_list is entries
    assert "fresh" in LocalTestSuite.list()["Name"].tolist()


@pytest.mark.browser
@pytest.mark.usefixtures("chromium")
def test_exported_report_shows_its_tables_and_draws_its_charts(suite, tmp_path):
    rng = np.random.default_rng(3)
    bar = vz.barplot(x=["f1", "f2", "f3"], y=[0.3, 0.5, 0.2]).set_title("Importance of " + HOSTILE).render()
    scatter = vz.scatterplot(x=rng.normal(size=50), y=rng.normal(size=50)).render()
    suite.register("diagnose_accuracy_table", _result(
        table=pd.DataFrame({("AUC", "train"): [0.91, 0.88], ("AUC", "test"): [0.85, np.nan]}, index=["gbm", "glm"]),
        options={("AUC", "train"): bar, "spread": scatter}))
    suite.register("explain_pfi", _result(inputs={"note": HOSTILE}, options=vz.lineplot([0, 1, 2], [1, 0, 1]).render()))
    path = tmp_path / "report.html"
    suite.export_report(str(path))
    run = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader",
         "--enable-unsafe-swiftshader", "--virtual-time-budget=10000", "--dump-dom", path.as_uri()],
        capture_output=True, text=True, timeout=180)
    dom = run.stdout
    assert "testsuite-generated Report: credit" in dom, run.stderr[-2000:]
    # Each chart holder is followed by the script element of its options; ECharts draws a
    # canvas inside the holder.
    holders = [chunk.split("<script", 1)[0] for chunk in dom.split('<div class="kv-chart" id="')[1:]]
    assert [holder.split('"', 1)[0] for holder in holders] == ["kv-chart-0-0", "kv-chart-0-1", "kv-chart-1-0"]
    assert all("<canvas" in holder for holder in holders), run.stderr[-2000:]
    # The missing score shows empty, as in the dashboard.
    assert "AUC / train" in dom and "0.91" in dom and "<th>glm</th><td>0.88</td><td></td>" in dom
    shown = re.sub(r'<script type="application/json".*?</script>', "", dom, flags=re.S)
    assert "<script>alert" not in shown and "&lt;script&gt;alert(" in shown
