"""The registry hub in a real JupyterLab page: upload, browse, preview and delete by clicks."""

from __future__ import annotations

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

write("state.json", {
    "datasets": list(LocalDataSet().list_registered_data()["Name"]),
    "results": list(experiment.list_testsuite()["Name"]),
    "shown": [item.get("Name") for item in hub.ds_registry_widget.items],
})
"""

_VUE_PROBLEMS = ("Failed to resolve component", "[Vue warn]", "Unknown custom element")


def title(hub, text):
    """Wait until the registry page titled ``text`` is shown."""
    hub.locator(".registry-widget .v-card__title", has_text=text).wait_for()


def _cell(source):
    return textwrap.dedent(source).strip()


def test_the_registry_hub_by_clicks(notebook, tmp_path):
    csv = tmp_path / "loans_2024.csv"
    csv.write_text("amount,region,default\n" + "".join("%d,%s,%d\n" % (1000 + i, "north" if i % 2 else "south",
                                                                        i % 3 == 0) for i in range(40)))
    book = notebook([_cell(_SETUP), _cell(_PANEL), _cell(_CHECK)])
    page = book.page
    problems = []
    page.on("console", lambda message: problems.append(message.text)
            if any(text in message.text for text in _VUE_PROBLEMS) else None)
    book.run_cell(0)
    book.run_cell(1)
    hub = page.locator(".kavrin-panel")
    table = hub.locator(".registry-table")
    table.locator("tr", has_text="Demo-SimuCredit").wait_for()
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
    table.locator("tr", has_text="Demo-TwCredit").wait_for()

    # The experiments: into the results of one, delete a result, and back.
    hub.locator(".v-list-item", has_text="Experiment").click()
    experiments = hub.locator(".registry-table")
    row = experiments.locator("tr", has_text="Browser")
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
    hub.locator(".registry-table tr", has_text="Browser").get_by_role("button", name="Detail").click()
    title(hub, "Data Details")
    assert hub.locator(".registry-table tbody tr td").first.inner_text() == "main"
    book.screenshot("registry-experiment-data.png", hub)
    assert problems == []
