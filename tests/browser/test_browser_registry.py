"""The registry hub in a real JupyterLab page: upload, browse, preview and delete by clicks."""

from __future__ import annotations

import re
import textwrap

# Kernel-side checks report to the test by writing small JSON files beside the notebook.
_SETUP = """
import json, pathlib
from kavrin.dashboard.experiment import Experiment
from kavrin.utils.results import ValidationResult

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

experiment = Experiment("Browser")
experiment.data_load("Demo-SimuCredit")
for key, inputs in (("diagnose_accuracy_table", {"train_dataset": "train", "test_dataset": "test"}),
                    ("diagnose_resilience", {"dataset": "test", "alpha": 0.1})):
    experiment.register_testsuite(key, ValidationResult(key=key, data="Demo-SimuCredit", model="glm",
                                                        inputs=inputs))
"""

_PANEL = """
from kavrin.dashboard.panels.registry import RegistryPanel
from kavrin.dashboard.panels.style import apply_css

apply_css()
hub = RegistryPanel()
hub.show_panel()
"""

_CHECK = """
from kavrin.data.dataset import LocalDataSet

uploaded = LocalDataSet()
uploaded.load_registered_data("loans_2024")
demonstration = LocalDataSet()
demonstration.load_registered_data("Demo-TwCredit")
write("state.json", {
    "datasets": list(LocalDataSet().list_registered_data()["Name"]),
    "results": list(experiment.list_testsuite()["Name"]),
    "shown": [item.get("Name") for item in hub.ds_registry_widget.items],
    "uploaded_rows": int(uploaded.shape[0]),
    "demonstration": [int(demonstration.shape[0]), demonstration.all_feature_names[:3]],
})
"""

_VUE_PROBLEMS = ("Failed to resolve component", "[Vue warn]", "Unknown custom element")


def title(hub, text):
    """Wait until the registry page titled ``text`` is shown."""
    hub.locator(".registry-widget .v-card__title", has_text=text).wait_for()


def _cell(source):
    return textwrap.dedent(source).strip()


def loans_csv(path, rows):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("amount,region,default\n" + "".join("%d,%s,%d\n" % (1000 + i, "north" if i % 2 else "south",
                                                                        i % 3 == 0) for i in range(rows)))
    return path


def upload(page, hub, csv, override=False):
    """Upload ``csv`` as main data through the hub's dialog under the name it offers, with
    Override checked or not; returns the open dialog."""
    hub.get_by_role("button", name="Upload Data").click()
    dialog = page.locator(".v-dialog--active")
    dialog.locator("input[type=file]").wait_for(state="attached")
    # What an earlier upload reported has gone, so that what is shown next is this one's.
    dialog.locator(".v-snack__wrapper").first.wait_for(state="hidden")
    dialog.locator(".v-snack__wrapper").last.wait_for(state="hidden")
    dialog.locator("input[type=file]").set_input_files(str(csv))
    register = dialog.get_by_role("button", name="Register")
    page.wait_for_function("(button) => !button.disabled", arg=register.element_handle())
    override_box = dialog.get_by_role("checkbox", name="Override")
    if override_box.is_checked() != override:
        dialog.get_by_text("Override").click()
    register.click()
    return dialog


def _open_hub(notebook, setup, *more):
    """Open a notebook of the set-up cell, the hub and ``more`` cells; run the first two.
    Returns the notebook, its page, the hub's locator and the page's Vue problems."""
    book = notebook([_cell(setup), _cell(_PANEL)] + [_cell(source) for source in more])
    page = book.page
    problems = []
    page.on("console", lambda message: problems.append(message.text)
            if any(text in message.text for text in _VUE_PROBLEMS) else None)
    book.run_cell(0)
    book.run_cell(1)
    return book, page, page.locator(".kavrin-panel"), problems


def test_the_registry_hub_by_clicks(notebook, tmp_path):
    csv = loans_csv(tmp_path / "loans_2024.csv", 40)
    book, page, hub, problems = _open_hub(notebook, _SETUP, _CHECK)
    table = hub.locator(".registry-table")
    # Exact names: a processed data set that no experiment links any more is listed too.
    table.locator("tr").filter(has=page.get_by_role("cell", name="Demo-SimuCredit", exact=True)).wait_for()
    hub.scroll_into_view_if_needed()
    book.screenshot("registry-datasets.png", hub)

    # Upload a CSV through the real file input, as main data.
    hub.get_by_role("button", name="Upload Data").click()
    dialog = page.locator(".v-dialog--active")
    dialog.locator("input[type=file]").set_input_files(str(csv))
    register = dialog.get_by_role("button", name="Register")
    page.wait_for_function("(button) => !button.disabled", arg=register.element_handle())
    assert dialog.get_by_role("textbox", name="Data Name").input_value() == "loans_2024"
    register.click()
    dialog.get_by_text("Data Registered").wait_for()
    book.screenshot("registry-upload.png")
    page.mouse.click(5, 450)  # outside the dialog, which closes it
    dialog.wait_for(state="detached")
    table.locator("tr", has_text="loans_2024").wait_for()
    book.run_cell(2)
    state = book.wait_for_file("state.json")
    assert "loans_2024" in state["datasets"] and state["shown"][0] == "loans_2024"
    assert state["uploaded_rows"] == 40
    demonstration = state["demonstration"]

    # The user's own upload is replaced by one of the same name with Override.
    dialog = upload(page, hub, loans_csv(tmp_path / "again" / "loans_2024.csv", 25), override=True)
    dialog.get_by_text("Data Registered").wait_for()
    page.mouse.click(5, 450)
    dialog.wait_for(state="detached")
    (book.folder / "state.json").unlink()
    book.run_cell(2)
    assert book.wait_for_file("state.json")["uploaded_rows"] == 25

    # A demonstration data set is not replaced, Override or not: the refusal names it.
    csv = loans_csv(tmp_path / "demonstration" / "Demo-TwCredit.csv", 12)
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 900})
        dialog = upload(page, hub, csv, override=True)
        shown = dialog.locator(".v-snack__content", has_text="demonstration dataset")
        shown.wait_for()
        assert shown.inner_text().strip() == (
            "'Demo-TwCredit' is the name of a demonstration dataset, which the hub keeps as it is: experiments and "
            "the example notebook load it. Upload the file under another name.")
        assert not dialog.get_by_text("Data Registered").is_visible()
        book.screenshot("registry-upload-demonstration-refused-%d.png" % width)
        page.mouse.click(5, 450)
        dialog.wait_for(state="detached")
    page.set_viewport_size({"width": 1280, "height": 900})
    (book.folder / "state.json").unlink()
    book.run_cell(2)
    assert book.wait_for_file("state.json")["demonstration"] == demonstration
    assert demonstration[1] != ["amount", "region", "default"]

    # Preview the uploaded data, and back by the breadcrumbs.
    table.locator("tr", has_text="loans_2024").get_by_role("button", name="Detail").click()
    title(hub, "Data Details")
    hub.locator(".registry-table tr", has_text="main").get_by_role("button", name="Preview").click()
    title(hub, "Preview")
    assert hub.locator(".registry-table th").all_inner_texts()[:3] == ["amount", "region", "default"]
    assert hub.locator(".registry-table tbody tr").count() == 10
    book.screenshot("registry-preview.png", hub)
    hub.locator(".registry-crumb", has_text="loans_2024").click()
    title(hub, "Data Details")
    hub.locator(".registry-crumb", has_text="All").click()
    table.locator("tr").filter(has=page.get_by_role("cell", name="Demo-TwCredit", exact=True)).wait_for()

    # The experiments: into the results of one, delete a result, and back.
    hub.locator(".v-list-item", has_text="Experiment").click()
    experiments = hub.locator(".registry-table")
    # The session's other notebooks make experiments whose names hold "Browser" too.
    row = experiments.locator("tr").filter(has=page.get_by_role("cell", name="Browser", exact=True))
    row.wait_for()
    assert row.get_by_role("button", name="Model").is_disabled()
    book.screenshot("registry-experiments.png", hub)
    row.get_by_role("button", name="Testsuite").click()
    results = hub.locator(".registry-table tbody tr")
    hub.get_by_text("diagnose_resilience").wait_for()
    assert results.count() == 2
    assert hub.locator(".registry-table tr", has_text="diagnose_accuracy_table").inner_text().split("\t")[-2] == "test"
    book.screenshot("registry-results.png", hub)
    hub.locator(".registry-table tr", has_text="diagnose_resilience").get_by_role("button", name="Delete").click()
    hub.get_by_text("diagnose_resilience").wait_for(state="detached")
    (book.folder / "state.json").unlink()
    book.run_cell(2)
    assert book.wait_for_file("state.json")["results"] == ["diagnose_accuracy_table"]
    hub.locator(".registry-crumb", has_text="All").click()
    title(hub, "Experiments")
    row.get_by_role("button", name="Detail").click()
    title(hub, "Data Details")
    assert hub.locator(".registry-table tbody tr").first.locator("td").all_inner_texts()[:2] == [
        "Demo-SimuCredit", "main"]
    book.screenshot("registry-experiment-data.png", hub)
    assert problems == []


_ACTION_COLUMNS = """
import json, pathlib
import pandas as pd
from kavrin.data.dataset import LocalDataSet

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

frame = pd.DataFrame({"Name": ["extra"] * 12, "delete": ["keep-%d" % i for i in range(12)],
                      "view_detail": [10 * i for i in range(12)], "y": [i % 2 for i in range(12)]})
actions = LocalDataSet(name="actions")
actions.load_dataframe(frame)
actions.set_raw_extra_data(name="extra", data=frame.iloc[:3])
actions.register(override=True)
"""

_ACTION_CHECK = """
kept = LocalDataSet()
kept.load_registered_data("actions")
write("actions.json", {"partitions": kept.get_data_list(), "delete_handler": hub.ds_registry_widget.handle_delete_item})
"""


def test_a_preview_shows_columns_named_like_actions_as_values(notebook):
    # A data column named "delete" or "view_detail" is data: its values are shown as text,
    # no button is drawn for it, and nothing in the preview deletes the extra data set named
    # in the "Name" column.
    book, page, hub, problems = _open_hub(notebook, _ACTION_COLUMNS, _ACTION_CHECK)
    table = hub.locator(".registry-table")
    table.locator("tr", has_text="actions").get_by_role("button", name="Detail").click()
    title(hub, "Data Details")
    table.locator("tr", has_text="main").get_by_role("button", name="Preview").click()
    title(hub, "Preview")

    assert table.locator("th").all_inner_texts()[:4] == ["Name", "delete", "view_detail", "y"]
    assert table.locator("tbody button").count() == 0
    first = table.locator("tbody tr").first.locator("td").all_inner_texts()
    assert first == ["extra", "keep-0", "0", "0"]
    assert table.locator("tbody tr").nth(3).locator("td").all_inner_texts() == ["extra", "keep-3", "30", "1"]
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 900})
        hub.scroll_into_view_if_needed()
        book.screenshot("registry-preview-action-columns-%d.png" % width, hub)
    table.locator("tbody tr").first.locator("td").nth(1).click()  # a click on the cell does nothing
    book.run_cell(2)
    state = book.wait_for_file("actions.json")
    assert state == {"partitions": ["main", "extra"], "delete_handler": None}
    assert problems == []


_LINKED = """
from kavrin.dashboard.experiment import Experiment
from kavrin.data.dataset import LocalDataSet
from kavrin.models.wrappers.builtin.tree import KvDecisionTreeClassifier
from kavrin.models.zoo import LocalModelZoo

# As the example notebook does: processed data sets linked under names of their own.
experiment = Experiment("Linked")
experiment.data_load("Demo-SimuCredit", override=True)
split = experiment.get_dataset()
split.set_random_split(test_ratio=0.3, random_state=0)
split.register(name="linked-split", override=True)
experiment.link_dataset("linked-split", pq=True)
split = LocalDataSet()
split.load_registered_data("linked-split")
zoo = LocalModelZoo(dataset=split)
for depth in (2, 3):
    zoo.add_model(KvDecisionTreeClassifier(max_depth=depth), name="tree-%d" % depth)
    zoo.train("tree-%d" % depth)
    experiment.register_model("tree-%d" % depth, modelzoo=zoo)
"""


_LINKED_CHECK = """
import json, pathlib

kept = LocalDataSet()
kept.load_registered_data("linked-split")
pathlib.Path("linked.json").write_text(json.dumps({
    "shape": list(kept.shape), "features": kept.all_feature_names, "partitions": kept.get_data_list()}))
"""


def test_the_pages_of_an_experiment_show_what_it_links(notebook, tmp_path):
    book, page, hub, problems = _open_hub(notebook, _LINKED, _LINKED_CHECK)
    book.run_cell(2)
    linked = book.wait_for_file("linked.json")
    hub.locator(".v-list-item", has_text="Experiment").click()
    table = hub.locator(".registry-table")
    row = table.locator("tr", has_text="Linked")
    row.wait_for()
    assert not any(row.get_by_role("button", name=name).is_disabled()
                   for name in ("Detail", "Processing", "Model"))

    def cells():
        return [line.split("\t") for line in table.locator("tbody tr").all_inner_texts()]

    def shoot(name):
        for width in (1280, 1440):
            page.set_viewport_size({"width": width, "height": 900})
            hub.scroll_into_view_if_needed()
            book.screenshot("registry-linked-%s-%d.png" % (name, width), hub)

    row.get_by_role("button", name="Detail").click()
    title(hub, "Data Details")
    assert [line[:2] for line in cells()] == [["Demo-SimuCredit", "main"], ["linked-split", "main"],
                                              ["linked-split", "train"], ["linked-split", "test"]]
    shoot("detail")
    hub.locator(".registry-crumb", has_text="All").click()
    row.get_by_role("button", name="Model").click()
    title(hub, "Model")
    assert sorted((line[0], line[2]) for line in cells()) == [("tree-2", "linked-split"), ("tree-3", "linked-split")]
    shoot("model")
    hub.locator(".registry-crumb", has_text="All").click()
    row.get_by_role("button", name="Processing").click()
    title(hub, "Processing")
    assert cells()[0][:2] == ["linked-split", "No processing steps recorded"]
    shoot("processing")

    # An upload with Override under the name of the processed data set the models stand on is
    # refused, naming them, as deleting that data set is; the data set stays as it was.
    hub.locator(".v-list-item", has_text="DataSet").click()
    csv = loans_csv(tmp_path / "linked-split.csv", 12)
    refusal = re.compile(r"^The dataset 'linked-split' is kept, as models are registered on it: version \d+ of tree-2 "
                         r"\(experiment 'Linked'\), version \d+ of tree-3 \(experiment 'Linked'\)\. Choose another "
                         r"name, or delete those versions first \(LocalModelZoo\(LocalDataSet\(\)\)"
                         r"\.delete_registered_model\(<model>, 'linked-split'\)\)\.$")
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 900})
        dialog = upload(page, hub, csv, override=True)
        shown = dialog.locator(".v-snack__content", has_text="is kept, as models are registered on it")
        shown.wait_for()
        assert refusal.match(shown.inner_text().strip()), shown.inner_text()
        assert not dialog.get_by_text("Data Registered").is_visible()
        book.screenshot("registry-upload-refused-%d.png" % width)
        page.mouse.click(5, 450)
        dialog.wait_for(state="detached")
    (book.folder / "linked.json").unlink()
    book.run_cell(2)
    assert book.wait_for_file("linked.json") == linked
    assert linked["features"] != ["amount", "region", "default"]
    assert problems == []
