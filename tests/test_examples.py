"""The end-to-end validation example runs on a small sample and writes a complete report."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "validate.py"


@pytest.fixture
def example():
    found = importlib.util.spec_from_file_location("kavrin_example_validate", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.UndefinedMetricWarning")
def test_validation_example_writes_its_report(example, mlflow_home, tmp_path, capsys):
    output = tmp_path / "report" / "report.html"
    output.parent.mkdir()
    path = example.main(str(output), rows=1200, suite_name="example-smoke")

    assert path == str(output.resolve())
    progress = [line for line in capsys.readouterr().out.splitlines() if re.match(r"\[\s*\d+/\d+\] ", line)]
    steps = [re.match(r"\[\s*\d+/\d+\] (.+?)\s{2,}", line).group(1) for line in progress]
    assert len(steps) == 16 and progress[-1].startswith("[16/16]")

    page = output.read_text(encoding="utf-8")
    # One report section per step, in the order the steps ran, each with its charts drawn
    # from inline options (the data summary is the one table-only result).
    assert re.findall(r"<h3>(.*?)</h3>", page) == steps
    sections = page.split('<section class="kv-entry">')[1:]
    assert [("kv-chart" in section.split('<div class="kv-charts">')[1]) for section in sections] \
        == [step != "Data summary" for step in steps]
    assert "XGB-depth2" in page and "XGB-depth4" in page and "Female vs male" in page


@pytest.mark.parametrize("given, written", [
    ("out", "out/report.html"),  # an existing folder
    ("out/report", "out/report.html"),
    ("out/report.html", "out/report.html"),
    ("notes.txt", "notes.txt.html"),  # an existing file that is no page is not overwritten
    ("out/page.htm", "out/page.htm"),
])
def test_the_report_path_is_a_page_file(example, tmp_path, given, written):
    (tmp_path / "out").mkdir()
    (tmp_path / "notes.txt").write_text("mine")
    assert example.report_path(str(tmp_path / given)) == str(tmp_path / written)


@pytest.mark.parametrize("given, make_folders, refusal", [
    ("notes.txt/sub/report", True, "notes.txt is a file, not a folder"),
    ("new/report.html", False, "the folder .*new does not exist"),
    ("deep/er/page", False, "the folder .*deep/er does not exist"),
])
def test_a_path_the_report_cannot_go_to_is_refused(example, tmp_path, given, make_folders, refusal):
    (tmp_path / "notes.txt").write_text("mine")
    with pytest.raises(ValueError, match=refusal):
        example.report_path(str(tmp_path / given), make_folders=make_folders)


def test_the_default_report_folder_is_made_when_missing(tmp_path):
    # Only the default's own folder is made: a fresh checkout has no kavrin_report/ yet.
    done = subprocess.run([sys.executable, str(EXAMPLE), "--rows", "100"], capture_output=True, text=True,
                          timeout=600, cwd=tmp_path, env=dict(os.environ, MLFLOW_HOME=str(tmp_path / "store")))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "kavrin_report" / "report.html").is_file()


@pytest.mark.parametrize("given, refusal", [
    (os.path.join("notes.txt", "report.html"), "notes.txt is a file, not a folder"),
    ("", "Cannot write the report to '': the path is empty; name a file, or a folder to write report.html into."),
    (" ", "Cannot write the report to ' ': the path is blank; name a file, or a folder to write report.html into."),
    (os.path.join("out", " "), "its file name is blank; name the file."),
    # A trailing separator names a folder, which must exist.
    ("nofolder" + os.sep, "the folder %s does not exist" % os.path.join("{tmp}", "nofolder")),
], ids=["under a file", "empty", "blank", "blank file name", "missing folder"])
def test_a_report_path_that_cannot_be_written_is_refused_before_any_analysis(tmp_path, given, refusal):
    (tmp_path / "notes.txt").write_text("mine")
    (tmp_path / "out").mkdir()
    done = subprocess.run([sys.executable, str(EXAMPLE), "--output", given],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path,
                          env=dict(os.environ, MLFLOW_HOME=str(tmp_path / "store")))
    assert done.returncode == 2 and refusal.format(tmp=os.path.realpath(tmp_path)) in done.stderr
    assert "Traceback" not in done.stderr
    # Nothing ran and nothing was written: no data set was loaded, no store made, no report.
    assert done.stdout == "" and not (tmp_path / "store").exists()
    assert sorted(path.name for path in tmp_path.rglob("*")) == ["notes.txt", "out"]


NOTEBOOK = EXAMPLE.parent / "dashboard.ipynb"


def dataset_selects(widget):
    """The "Dataset" selects in a panel's widget tree."""
    from kavrin.dashboard.panels.component import PanelSelect

    found, stack = [], [widget]
    while stack:
        node = stack.pop()
        if isinstance(node, PanelSelect) and node.label == "Dataset":
            found.append(node)
        stack.extend(child for child in getattr(node, "children", None) or [] if not isinstance(child, str))
    return found


def test_the_dashboard_notebook_runs_and_registers_its_result(mlflow_home):
    import nbformat

    book = nbformat.read(str(NOTEBOOK), as_version=4)
    namespace = {}
    # A notebook shows the value of a cell's last line; running the cells as code is enough here.
    for cell in book.cells:
        if cell.cell_type != "code":
            continue
        *body, last = cell.source.strip().splitlines()
        if last not in ["experiment.%s()" % launcher for launcher in LAUNCHERS]:
            exec(compile(cell.source, str(NOTEBOOK), "exec"), namespace)
            continue
        exec(compile("\n".join(body), str(NOTEBOOK), "exec"), namespace)
        shown = eval(compile(last, str(NOTEBOOK), "eval"), namespace)
        # Every panel can be turned to another of the experiment's data sets: after a
        # processing run by clicks, the model panels open on its result, which has no models.
        assert [select.disabled for select in dataset_selects(shown)] == [False], last

    experiment = namespace["experiment"]
    tags = experiment.get_mlflow_experiment().tags
    # The fairness panel is turned to the data set with protected features through its Dataset select.
    assert tags["raw_dataset"] == "Demo-TwCredit" and tags["single_dataset"] == "False"
    assert list(experiment.list_testsuite()["Name"]) == ["accuracy"]
    assert "credit-demo" in list(experiment.list_experiments()["name"])

    # The hub's pages of the experiment agree with its enabled actions: they read the data
    # sets the notebook linked, whatever their names.
    from kavrin.dashboard.panels.registry import RegistryPanel

    hub = RegistryPanel()
    hub.raise_errors = True
    row = next(item for item in hub.exps if item["name"] == "credit-demo")
    assert not (row["disable_detail"] or row["disable_model"] or row["disable_processing"])
    widget = hub.exp_registry_widget
    hub._view_detail_(row)
    assert {item["dataset"] for item in widget.items} == {"Demo-TwCredit", "credit-demo-split", "TwCredit-protected"}
    hub._view_model_(row)
    assert sorted(item["Name"] for item in widget.items) == ["xgb-depth2", "xgb-depth4", "xgb-protected"]
    hub._view_processing_(row)
    assert [(item["dataset"], item["name"]) for item in widget.items] == [
        ("credit-demo-split", "No processing steps recorded"), ("TwCredit-protected", "No processing steps recorded")]


LAUNCHERS = ("data_summary", "eda_2d", "eda_3d", "eda_multivariate", "data_process", "model_test", "model_compare",
             "test_weakness", "model_train", "model_leaderboard", "model_tune", "test_explainability", "test_fairness")


def test_the_dashboard_notebook_opens_all_thirteen_panels():
    import nbformat

    book = nbformat.read(str(NOTEBOOK), as_version=4)
    code = "\n".join(cell.source for cell in book.cells if cell.cell_type == "code")
    text = "\n".join(cell.source for cell in book.cells if cell.cell_type == "markdown")
    assert [launcher for launcher in LAUNCHERS if "experiment.%s()" % launcher not in code] == []
    assert "not available" not in text


def test_the_credit_models_main_effects_are_its_partial_dependence(example):
    """The example's depth-2 model, on correlated bill and payment columns: each main effect is
    the model's partial dependence over the training rows."""
    from kavrin.models import KvXGBClassifier

    dataset = example.load_data(rows=3000)
    X, y, _ = dataset.get_X_y_data(dataset="train")
    model = KvXGBClassifier(n_estimators=200, max_depth=2, learning_rate=0.1, n_jobs=2).fit(X, y)
    model.interpret(dataset)
    for column, name in enumerate(dataset.feature_names):
        levels = np.unique(np.nanquantile(X[:, column], np.linspace(0, 1, 6)))
        probe = np.repeat(X[None], len(levels), axis=0)
        probe[:, :, column] = levels[:, None]
        dependence = model.estimator.predict(probe.reshape(-1, X.shape[1]), output_margin=True)
        dependence = dependence.reshape(len(levels), -1).mean(axis=1)
        along = np.zeros((len(levels), X.shape[1]))
        along[:, column] = levels
        effect = model.predict_effect(column, along)
        np.testing.assert_allclose(effect - effect.mean(), dependence - dependence.mean(), rtol=0, atol=0.01,
                                   err_msg=name)
