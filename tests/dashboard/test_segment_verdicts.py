"""A segment whose fairness score cannot be computed keeps its stored weak flag, a plain false, but is
shown as not computable wherever a segment table is shown: the fairness panel, the HTML report that a
suite or the dashboard exports, and the notebook view of registered results; missing scores show empty."""

from __future__ import annotations

import re

import numpy as np
import pandas as pd
import pytest
from tests.dashboard.dashboard_helpers import _panel_dataset
from tests.dashboard.test_fairness_panel import add_group, show
from tests.dashboard.test_report_view import _table

from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import FairnessPanel
from kavrin.dashboard.utils.report import NOT_COMPUTABLE
from kavrin.models import KvXGBClassifier
from kavrin.models.zoo import LocalModelZoo
from kavrin.testsuite.suite import LocalTestSuite

GROUPS = {"Gender": {"feature": "Gender", "protected": 1, "reference": 0}}
FEATURES = ["x1", "x2"]
COLUMNS = ["Feature", "Segment", "Size", "AIR", "Threshold", "Weak"]


@pytest.fixture
def trained(demo_store):
    """A classification data set where each Gender keeps to its own half of x2, so that no
    segment of x2 holds both groups and none has an adverse impact ratio, while the segments of
    x1 have one; and its model "xgb", trained and registered."""
    rng = np.random.default_rng(5)
    rows = 300
    gender = rng.integers(0, 2, rows)
    frame = pd.DataFrame({"x1": rng.normal(size=rows),
                          "x2": np.where(gender == 1, rng.uniform(0, 1, rows), rng.uniform(2, 3, rows)),
                          "Gender": gender})
    frame["approved"] = (frame["x1"] + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    dataset = _panel_dataset("verdicts", frame, "approved", ["Gender"])
    dataset.register()
    zoo = LocalModelZoo(dataset=dataset)
    zoo.add_model(KvXGBClassifier(n_estimators=10, max_depth=2), name="xgb")
    zoo.train("xgb")
    zoo.register("xgb")
    return dataset, zoo.get_model("xgb")


def report_rows(path):
    """The cells of every segment table of an exported report, one list per row."""
    page = re.sub(r"<script.*?</script>", "", path.read_text(encoding="utf-8"), flags=re.S)
    rows = []
    for table in re.findall(r'<table class="kv-table">(.*?)</table>', page, flags=re.S):
        heads = re.findall(r"<th>(.*?)</th>", table.split("</thead>")[0])
        if "Weak" in heads:
            rows += [re.findall(r"<td>(.*?)</td>", row) for row in re.findall(r"<tr>(.*?)</tr>",
                                                                                table.split("<tbody>")[1])]
    return rows


def check_verdicts(rows, air, weak):
    """Every row without an AIR shows no verdict and an empty score, every other one its own."""
    assert rows and any(row[air] in ("", None) for row in rows) and any(row[air] not in ("", None) for row in rows)
    for row in rows:
        if row[air] in ("", None):
            assert row[weak] == NOT_COMPUTABLE, row
        else:
            assert row[weak] != NOT_COMPUTABLE, row


def test_the_suite_keeps_the_flag_and_its_report_shows_no_verdict(trained, tmp_path):
    dataset, model = trained
    suite = LocalTestSuite(dataset=dataset, model=model, name="verdicts")
    result = suite.diagnose_slicing_fairness(group_config=GROUPS, features=tuple((name,) for name in FEATURES),
                                             method="uniform", bins=4, metric="AIR")
    records = result.value["x2"]["Gender"] + result.value["x1"]["Gender"]
    unknown = [record for record in records if np.isnan(record["AIR"])]
    # The stored record keeps its plain boolean: a score that is no number is never weak.
    assert all(np.isnan(record["AIR"]) for record in result.value["x2"]["Gender"])
    assert len(unknown) < len(records) and all(record["Weak"] is False for record in unknown)
    suite.register("slicing", result)
    stored = suite.load_registered_test("slicing")["table"]["Gender"]
    assert stored["Weak"].dtype == bool and not stored.loc[stored["AIR"].isna(), "Weak"].any()
    suite.export_report(str(tmp_path / "report.html"))
    rows = report_rows(tmp_path / "report.html")
    check_verdicts(rows, COLUMNS.index("AIR"), COLUMNS.index("Weak"))
    assert all("NaN" not in cell for row in rows for cell in row)


def test_the_panel_its_export_and_the_report_view_show_no_verdict(trained, tmp_path):
    experiment = Experiment("V")
    experiment.data_load("verdicts")
    panel = FairnessPanel(experiment)
    panel.raise_errors = True
    panel.show_panel()
    add_group(panel, "Gender", "1", "0")
    panel.param_dict["diagnose"]["binning_method"]["output"] = "Uniform"
    panel.param_dict["diagnose"]["bins"]["output"] = 4
    show(panel, "diagnose")
    grid = panel.data_grid
    assert grid.headers == COLUMNS + ["Group"] and len(grid.desserts) == 8
    check_verdicts(grid.desserts, COLUMNS.index("AIR"), COLUMNS.index("Weak"))
    # What the panel registers keeps the plain flags.
    stored = panel.switch_dict["diagnose"]["latest_result"].table["Gender"]
    assert stored["Weak"].dtype == bool and not stored.loc[stored["AIR"].isna(), "Weak"].any()

    panel.register_test_general()
    experiment.export_report(str(tmp_path / "report.html"))
    check_verdicts(report_rows(tmp_path / "report.html"), COLUMNS.index("AIR"), COLUMNS.index("Weak"))

    table = _table(experiment.report())
    check_verdicts(table.desserts, table.headers.index("AIR"), table.headers.index("Weak"))

