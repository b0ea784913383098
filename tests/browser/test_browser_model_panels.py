"""The model panels in a real JupyterLab page: train and register, rank, tune and register a tuned model."""

from __future__ import annotations

import re
import textwrap

from tests.browser.dashboard_cells import REPOSITORY, panel_alert, type_setting
from tests.browser.test_browser_chart_labels import _CHARTS, _clashes

# Kernel-side checks report to the test by writing small JSON files beside the notebook.
_SETUP = """
import json, pathlib
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

experiment = Experiment("ModelPanels")
experiment.data_load("Demo-CalHouse")
data = experiment.get_dataset()
data.set_random_split(test_ratio=0.3, random_state=0)
data.register(name="CalHouse-split")
experiment.link_dataset("CalHouse-split", pq=True)
apply_css()
"""

_TRAIN = "experiment.model_train()"
_LEADERBOARD = "experiment.model_leaderboard()"
_TUNE = "experiment.model_tune()"

_CHECK = """
from kavrin.utils.registry import list_model_versions_

# The browser session's notebooks share one store: only the models of this data set count.
versions = list_model_versions_(mlflow_client=experiment.mlflow_client, dataset="CalHouse-split")
write("state.json", {
    "models": experiment.get_mlflow_experiment().tags["models"],
    "registered": sorted(set(versions["Name"])),
})
"""

_VUE_PROBLEMS = ("Failed to resolve component", "[Vue warn]", "Unknown custom element")

# The first chart of a panel, drawn at the size of its box and still.
_LAID_OUT = """
(root) => {
  const element = root.querySelector('.kavrin-content [_echarts_instance_]');
  const chart = element && window.echarts.getInstanceByDom(element);
  return chart && chart.getWidth() === element.clientWidth && chart.getZr().animation.isFinished();
}
"""

# Whether an element lies within the card that holds it, its text not cut off.
_WITHIN_CARD = """
(element) => {
  const card = element.closest('.v-card').getBoundingClientRect();
  const box = element.getBoundingClientRect();
  return box.left >= card.left - 1 && box.right <= card.right + 1 && element.scrollWidth <= element.clientWidth + 1;
}
"""


def _cell(source):
    return textwrap.dedent(source).strip()


def choose(page, panel, label, item, position=0):
    """Choose ``item`` in the select labelled ``label`` of ``panel`` (the one at ``position``)."""
    panel.locator(".v-select", has_text=label).nth(position).click()
    page.locator(".v-menu__content.menuable__content__active .v-list-item", has_text=item).first.click()
    page.locator(".v-menu__content.menuable__content__active").wait_for(state="detached")


def opened(notebook, cells, height):
    """A notebook of ``cells`` at 1280 pixels wide, its first cell run; returns it, its page and
    the list of the page's Vue problems (console messages), which should stay empty."""
    book = notebook(cells)
    page = book.page
    page.set_viewport_size({"width": 1280, "height": height})
    problems = []
    page.on("console", lambda message: problems.append(message.text)
            if any(text in message.text for text in _VUE_PROBLEMS) else None)
    book.run_cell(0)
    return book, page, problems


def test_the_model_panels_by_clicks(notebook):
    from playwright.sync_api import expect

    # The tuning panel shown whole.
    book, page, problems = opened(notebook, [_cell(_SETUP), _TRAIN, _LEADERBOARD, _TUNE, _cell(_CHECK)], 1500)

    # Model training: a logistic regression, trained and registered.
    book.run_cell(1)
    train = page.locator(".kavrin-panel").nth(0)
    train.get_by_text("Model Parameters").wait_for()
    train.get_by_text("Monotone Decreasing").wait_for()
    train.scroll_into_view_if_needed()
    book.screenshot("model-train-form.png", train)

    # No trees: refused before anything trains, named as the form labels it; a count the
    # model takes trains it and the alert goes.
    type_setting(train, "Number of Trees", "0", within=".v-card")
    train.get_by_role("button", name="Train").click()
    alert = panel_alert(train)
    alert.wait_for()
    assert alert.inner_text().strip() == "Number of Trees must be a whole number from 1 to 5000; got 0."
    xgboost = train.locator("tr").filter(has=page.get_by_role("cell", name="XGBoost", exact=True))
    assert xgboost.count() == 0
    book.screenshot("model-train-refused-trees.png", train)
    type_setting(train, "Number of Trees", "5", within=".v-card")
    train.get_by_role("button", name="Train").click()
    xgboost.wait_for()
    alert.wait_for(state="detached")

    choose(page, train, "Model Type", "GLM")
    expect(train.get_by_role("textbox", name="Model Name")).to_have_value("GLM")
    train.get_by_role("button", name="Train").click()
    trained = train.locator("tr").filter(has=page.get_by_role("cell", name="GLM", exact=True))
    trained.wait_for()
    train.get_by_role("button", name="Train").click()
    train.locator("tr").filter(has=page.get_by_role("cell", name="GLM_v2", exact=True)).wait_for()
    trained.locator("button").last.click()  # its register button
    page.get_by_text("Model Registered").wait_for()
    registered = train.locator(".v-card", has_text="Registered Model Leaderboard")
    registered.locator("tr", has_text="GLM").wait_for()
    page.get_by_text("Model Registered").wait_for(state="hidden")  # the snackbar times out
    train.scroll_into_view_if_needed()
    book.screenshot("model-train.png", train)

    # The leaderboard panel lists the registered model, with its parameters.
    book.run_cell(2)
    board = page.locator(".kavrin-panel").nth(1)
    row = board.locator("tbody tr", has_text="GLM")
    row.wait_for()
    assert board.locator("th").all_inner_texts()[:3] == ["Model", "train MSE", "test MSE"]
    board.scroll_into_view_if_needed()
    book.screenshot("model-leaderboard.png", board)
    row.locator("button").first.click()  # the parameter dialog
    dialog = page.locator(".v-dialog--active")
    dialog.get_by_text("Model Parameters:").wait_for()
    assert "l1_ratio" in dialog.locator("td").all_inner_texts()
    book.screenshot("model-leaderboard-parameters.png")
    page.mouse.click(5, 450)  # outside the dialog, which closes it
    dialog.wait_for(state="detached")

    # Model tuning: a small grid search of a decision tree, then register its best row.
    book.run_cell(3)
    tune = page.locator(".kavrin-panel").nth(2)
    tune.get_by_text("Tuning Parameters").wait_for()
    choose(page, tune, "Model Type", "DecisionTree")
    expect(tune.get_by_role("textbox", name="Model Name")).to_have_value("DecisionTree-Tuned")
    tune.get_by_role("button", name="ADD").first.click()  # a tuned max_depth, 3 to 6
    tune.get_by_text("Parameter: Integer").wait_for()
    tune.get_by_role("button", name="ADD").last.click()  # a fixed parameter
    choose(page, tune, "Parameter: Integer", "min_samples_leaf", position=1)
    tune.locator(".v-select", has_text="Search Metrics").click()
    for metric in ("MAE", "R2"):
        page.locator(".menuable__content__active .v-list-item", has_text=metric).click()
    page.keyboard.press("Escape")
    tune.get_by_role("button", name="Tune").click()
    leaderboard = tune.locator(".v-card", has_text="Tuning Leaderboard")
    leaderboard.locator("tbody tr").first.wait_for()
    page.wait_for_selector(".kavrin-panel [_echarts_instance_]")
    assert leaderboard.locator("tbody tr").count() == 4
    # Each axis of the search's chart shows its whole name, clear of every other text, at the
    # window widths people use.
    names = ["Index", "max_depth", "min_samples_leaf", "MSE", "MAE", "R2"]
    for width in (1440, 1280):
        page.set_viewport_size({"width": width, "height": 1500})
        page.wait_for_function(_LAID_OUT, arg=tune.element_handle())
        [chart] = page.evaluate(_CHARTS, tune.element_handle())
        drawn = {item["text"] for item in chart["texts"] if str(item["owner"]).startswith("parallelAxis")}
        assert chart["width"] >= 0.85 * chart["card"]  # the card's width, but for its paddings
        assert set(names) <= drawn
        assert _clashes(chart, checked=lambda item: item["text"] in names) == []
        tune.scroll_into_view_if_needed()
        book.screenshot("model-tune-%d.png" % width, tune)
    leaderboard.locator("tbody tr").first.locator(".v-icon").last.click()  # its register icon
    page.get_by_text("Model Registered").last.wait_for()

    book.run_cell(4)
    state = book.wait_for_file("state.json")
    assert state["registered"] == ["DecisionTree-Tuned", "GLM"]
    assert set(state["models"].split(",")) == {"CalHouse-split:GLM", "CalHouse-split:DecisionTree-Tuned"}
    book.screenshot("model-tune-registered.png", tune)
    assert problems == []


# Two experiments on one split data set: "ShareA" registered an XGBoost model on it as versions
# were registered before they named their experiment (no experiment's id on the version, an
# entry in its record), "ShareB" links it and registers nothing yet.
_SHARED_SETUP = """
import json, pathlib
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css
from kavrin.data.dataset import LocalDataSet
from kavrin.models import KvXGBRegressor
from kavrin.models.zoo import LocalModelZoo

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

def register_xgboost(experiment, depth, unowned=False):
    zoo = LocalModelZoo(dataset=shared)
    zoo.add_model(KvXGBRegressor(n_estimators=10, max_depth=depth), name="XGBoost")
    zoo.train("XGBoost")
    if unowned:
        zoo.register("XGBoost")
        experiment._set_experiment_tag_("models", "Shared-split:XGBoost")
    else:
        experiment.register_model("XGBoost", modelzoo=zoo)

first, second = Experiment("ShareA"), Experiment("ShareB")  # the demonstration data sets are there
if "Shared-split" not in list(LocalDataSet().list_registered_data()["Name"]):
    data = LocalDataSet()
    data.load_registered_data("Demo-CalHouse")
    data.set_random_split(test_ratio=0.3, random_state=0)
    data.register(name="Shared-split")
shared = LocalDataSet()
shared.load_registered_data("Shared-split")
for experiment in (first, second):
    experiment.link_dataset("Shared-split", pq=True)
register_xgboost(first, depth=2, unowned=True)
apply_css()
"""

_SHARED_CHECK = """
from kavrin.utils.registry import OWNER_TAG, list_model_versions_

versions = list_model_versions_(mlflow_client=first.mlflow_client, dataset="Shared-split")
write("shared.json", {
    "owners": [tags.get(OWNER_TAG) for tags in versions["Tags"]],
    "first": first.experiment_id,
    "first_models": first.get_mlflow_experiment().tags["models"],
    "first_board": list(first.get_models().models),
})
"""


def test_an_experiment_leaderboard_neither_lists_nor_deletes_another_experiment_model(notebook):
    book, page, problems = opened(notebook, [_cell(_SHARED_SETUP), "second.model_leaderboard()",
                                             "register_xgboost(second, depth=3)", "second.model_leaderboard()",
                                             _cell(_SHARED_CHECK)], 1200)

    # ShareB's leaderboard: ShareA's model is not its own.
    book.run_cell(1)
    empty = page.locator(".kavrin-panel").nth(0)
    empty.get_by_text("Registered Model Leaderboard").wait_for()
    empty.get_by_text("No data available").wait_for()
    assert empty.locator("tbody tr", has_text="XGBoost").count() == 0

    # ShareB registers its own XGBoost: its leaderboard lists that one, and its Delete takes it alone.
    book.run_cell(2)
    book.run_cell(3)
    board = page.locator(".kavrin-panel").nth(1)
    row = board.locator("tbody tr", has_text="XGBoost")
    row.wait_for()
    assert row.count() == 1
    row.locator("button").first.click()  # the parameter dialog: ShareB's version, of depth 3
    dialog = page.locator(".v-dialog--active")
    dialog.get_by_text("Model Parameters:").wait_for()
    cells = dialog.locator("td").all_inner_texts()
    assert cells[cells.index("max_depth") + 1] == "3"
    page.mouse.click(5, 450)
    dialog.wait_for(state="detached")
    board.scroll_into_view_if_needed()
    book.screenshot("model-leaderboard-shared.png", board)
    row.locator("button").last.click()  # its delete icon
    row.wait_for(state="detached")
    board.get_by_text("No data available").wait_for()

    book.run_cell(4)
    state = book.wait_for_file("shared.json")
    assert state["owners"] == [state["first"]]
    assert state["first_models"] == "Shared-split:XGBoost" and state["first_board"] == ["XGBoost"]
    assert problems == []


# A model registered unfitted, as an earlier release let a stopped training do, beside a trained one.
_UNFITTED_SETUP = """
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css
from kavrin.data.dataset import LocalDataSet
from kavrin.models import KvXGBRegressor
from kavrin.models import zoo as zoo_module
from kavrin.models.zoo import LocalModelZoo

experiment = Experiment("Unfitted")
data = LocalDataSet()
data.load_registered_data("Demo-CalHouse")
data.set_random_split(test_ratio=0.3, random_state=0)
data.register(name="Unfitted-split")
experiment.link_dataset("Unfitted-split", pq=True)
split = LocalDataSet()
split.load_registered_data("Unfitted-split")
zoo = LocalModelZoo(dataset=split)
zoo.add_model(KvXGBRegressor(n_estimators=5, max_depth=2), name="Trained")
zoo.train("Trained")
zoo.add_model(KvXGBRegressor(n_estimators=5, max_depth=2), name="Untrained")
checked, zoo_module.refusal_on = zoo_module.refusal_on, lambda model, dataset: None
for name in ("Trained", "Untrained"):
    experiment.register_model(name, modelzoo=zoo)
zoo_module.refusal_on = checked
apply_css()
"""


def test_a_leaderboard_opens_on_a_model_stored_unfitted_and_names_it(notebook):
    book, page, problems = opened(notebook, [_cell(_UNFITTED_SETUP), _LEADERBOARD], 900)
    book.run_cell(1)
    board = page.locator(".kavrin-panel").nth(0)
    board.locator("tbody tr", has_text="Trained").wait_for()
    alert = panel_alert(board)
    alert.wait_for()
    assert alert.inner_text().strip().startswith(
        "Model Untrained cannot be loaded: Registered model Untrained version 1 was never fitted")
    assert board.locator("tbody tr").count() == 1
    book.screenshot("model-leaderboard-unfitted.png", board)
    assert problems == []


# A regression data set of 30 rows: 21 in "train", of which the tuning panel fits candidates on
# 16, fewer than a mixture of 20 experts needs.
_SMALL_SETUP = """
import json, pathlib
import numpy as np, pandas as pd
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css
from kavrin.data.dataset import LocalDataSet
from kavrin.utils.registry import list_model_versions_

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(30, 3)), columns=["a", "b", "c"])
frame["y"] = frame["a"] - frame["b"] + rng.normal(scale=0.1, size=30)
small = LocalDataSet(name="Tune-small")
small.load_dataframe(frame)
small.set_random_split(test_ratio=0.3, random_state=0)
experiment = Experiment("TuneFailures")
experiment.data_load(small)
apply_css()
"""

_SMALL_CHECK = """
versions = list_model_versions_(mlflow_client=experiment.mlflow_client, dataset="Tune-small")
write("small.json", {"registered": sorted(set(versions["Name"]))})
"""


def _tuned_row(tune, low, high, points):
    """Type the range of the last tuned row, as a person does."""
    row = tune.locator(".v-card", has_text="Tuning Parameters").locator(".kavrin-model-row").last
    for label, value in (("Min", low), ("Max", high), ("Points", points)):
        field = row.locator(".v-text-field").filter(has=tune.page.locator("label", has_text=re.compile("^%s$" % label)))
        field = field.locator("input")
        field.fill(value)
        field.press("Enter")


def test_a_tuning_search_names_its_failed_fits_and_refuses_a_range_past_a_double(notebook):
    book, page, problems = opened(notebook, [_cell(_SMALL_SETUP), _TUNE, _cell(_SMALL_CHECK)], 1500)
    book.run_cell(1)
    tune = page.locator(".kavrin-panel").nth(0)
    tune.get_by_text("Tuning Parameters").wait_for()

    # A mixture of 1 and of 20 experts: the second has more experts than rows, and its fit fails.
    choose(page, tune, "Model Type", "MoE")
    tune.get_by_role("button", name="ADD").first.click()
    tune.get_by_text("Parameter: Integer").wait_for()
    _tuned_row(tune, "1", "20", "2")
    tune.get_by_role("button", name="Tune", exact=True).click()
    leaderboard = tune.locator(".v-card", has_text="Tuning Leaderboard")
    rows = leaderboard.locator("tbody tr")
    rows.first.wait_for()
    page.wait_for_selector(".kavrin-panel [_echarts_instance_]")
    assert rows.count() == 2
    failed = rows.filter(has=page.get_by_role("cell", name="20", exact=True))
    fitted = rows.filter(has=page.get_by_role("cell", name="1", exact=True))
    # The failed candidate's score is blank and it has no register icon; the note beside the
    # board says why.
    assert [text.strip() for text in failed.locator("td").all_inner_texts()] == ["1", "20", "", ""]
    assert failed.locator(".v-icon").count() == 0 and fitted.locator(".v-icon").count() == 1
    note = leaderboard.locator(".v-alert")
    assert note.inner_text().strip() == (
        "Every score is empty for candidate 1: its fit failed (n_clusters (20) is larger than the number of rows "
        "(16)), so it has no model to register.")
    assert panel_alert(tune).count() == 1  # the note: no error
    for width in (1440, 1280):
        page.set_viewport_size({"width": width, "height": 1500})
        page.wait_for_function(_LAID_OUT, arg=tune.element_handle())
        # The note reads whole within the leaderboard's card.
        assert page.evaluate(_WITHIN_CARD, note.element_handle()), width
        tune.scroll_into_view_if_needed()
        book.screenshot("model-tune-failed-fit-%d.png" % width, tune)
    fitted.locator(".v-icon").click()
    page.get_by_text("Model Registered").last.wait_for()
    book.run_cell(2)
    assert book.wait_for_file("small.json") == {"registered": ["MoE-Tuned"]}

    # A linear range up to 1e300 rounds its candidates past a double: refused by the bound to
    # change, and the last run's board goes.
    choose(page, tune, "Model Type", "GLM")
    tune.get_by_role("button", name="ADD").first.click()
    tune.get_by_text("Parameter: Continuous").wait_for()
    _tuned_row(tune, "0.001", "1e300", "5")
    tune.get_by_role("button", name="Tune", exact=True).click()
    error = panel_alert(tune).filter(has_text="Max of alpha")
    error.wait_for()
    assert panel_alert(tune).count() == 1
    assert error.inner_text().strip() == (
        "Max of alpha (1e+300) is too large for the Linear scale, which rounds its candidates to the decimals of "
        "their step: 4 of its 5 candidates overflow to no finite number. Choose a Max of at most 1e+154, or the "
        "Logarithmic scale.")
    assert failed.count() == 0 and fitted.count() == 0
    tune.scroll_into_view_if_needed()
    book.screenshot("model-tune-refused-range.png", tune)
    assert problems == []


# Four models registered on one small data set: "broken", a pipeline of the user's own last step
# that keeps what it learns without the "_" scikit-learn's fitted check looks for, fitted and
# registered past that check as an earlier release did; "unfitted", such a step alone, never
# fitted (nothing says so until it predicts); and the trained "lr" and "ridge". The kernel writes
# the board of the two trained ones alone.
_UNSCORABLE_SETUP = """
import json, pathlib, sys
sys.path.insert(0, %r)
import numpy as np
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._model_support import leaderboard_of, rounded
from kavrin.dashboard.panels.style import apply_css
from kavrin.models import zoo as zoo_module
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.models.zoo import LocalModelZoo
from tests.dashboard.dashboard_helpers import small_dataset
from tests.dashboard.test_leaderboard_panel import UnmarkedRidge

experiment = Experiment("Unscorable")
data = small_dataset("unscorable")
experiment.data_load(data)
X, y, _ = data.get_X_y_data("train")
zoo = LocalModelZoo(dataset=data)
zoo.add_model(KvSKLearnRegressor(Pipeline([("scaler", StandardScaler()), ("own", UnmarkedRidge())]).fit(
    X, np.ravel(y))), name="broken")
zoo.add_model(KvSKLearnRegressor(UnmarkedRidge()), name="unfitted")
# Both stored past today's check, as an earlier version stored them.
checked, zoo_module.refusal_on = zoo_module.refusal_on, lambda model, dataset: None
experiment.register_model("broken", modelzoo=zoo)
experiment.register_model("unfitted", modelzoo=zoo)
zoo_module.refusal_on = checked
for name, alpha in (("lr", 1.0), ("ridge", 50.0)):
    zoo.add_model(KvSKLearnRegressor(Ridge(alpha=alpha)), name=name)
    zoo.train(name)
    experiment.register_model(name, modelzoo=zoo)
good = [zoo.load_registered_model(name=name, version=1) for name in ("lr", "ridge")]
pathlib.Path("unscorable.json").write_text(json.dumps(component.json_safe_records(rounded(leaderboard_of(data, good)))))
apply_css()
""" % str(REPOSITORY)

_UNSCORABLE_ALERT = (
    "Model broken cannot be loaded: Registered model broken version 1 cannot predict, as scikit-learn's fitted check, "
    "which a pipeline's predictions read, takes its last step 'own' (UnmarkedRidge) for one never fitted, as the step "
    "lacks an attribute ending in \"_\": keep what it learns in an attribute ending in \"_\", as scikit-learn's "
    "estimators do, or give it a method __sklearn_is_fitted__() that tells whether it is fitted; then delete the "
    "model (Delete on its row of the experiment's models in RegistryPanel().show_panel()) and register it trained "
    "again. Model unfitted cannot be loaded: Registered model unfitted version 1 cannot predict, as it raised "
    "AttributeError: 'UnmarkedRidge' object has no attribute 'learnt': delete it (Delete on its row of the "
    "experiment's models in RegistryPanel().show_panel()) and register one that predicts.")


def _board_rows(board):
    """The cells of each row of a leaderboard's table, as shown."""
    return [[text.strip() for text in row.locator("td").all_inner_texts()] for row in board.locator("tbody tr").all()]


def test_the_leaderboard_and_zoo_rank_the_models_that_predict_and_name_those_that_cannot(notebook):
    book, page, problems = opened(notebook, [_cell(_UNSCORABLE_SETUP), _LEADERBOARD, _TRAIN], 1100)
    expected = book.wait_for_file("unscorable.json")
    assert [row["Model"] for row in expected] == ["lr", "ridge"]
    for position, cell in ((0, 1), (1, 2)):
        book.run_cell(cell)
        panel = page.locator(".kavrin-panel").nth(position)
        board = panel if position == 0 else panel.locator(".v-card", has_text="Registered Model Leaderboard")
        board.locator("tbody tr", has_text="ridge").wait_for()
        alert = panel_alert(panel).filter(has_text="cannot be loaded")
        assert alert.inner_text().strip() == _UNSCORABLE_ALERT
        # The two that predict, in the kernel's order, each with every score the kernel has for it.
        shown = _board_rows(board)
        assert [row[0] for row in shown] == ["lr", "ridge"]
        for row, scores in zip(shown, expected):
            assert [str(value) for key, value in scores.items() if key != "Model"] == row[1:len(scores)], row
        for width in (1280, 1440):
            page.set_viewport_size({"width": width, "height": 1100})
            # The alert reads whole within the panel.
            assert page.evaluate(_WITHIN_CARD.replace(".v-card", ".kavrin-panel"), alert.element_handle()), width
            panel.scroll_into_view_if_needed()
            book.screenshot("model-%s-unscorable-%d.png" % (("leaderboard", "zoo")[position], width), panel)
    assert problems == []
