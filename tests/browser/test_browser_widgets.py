"""The dashboard's widgets in a real JupyterLab page: rendering, clicks, typing and an upload."""

from __future__ import annotations

import hashlib
import textwrap

MIB = 1024 * 1024

# Kernel-side callbacks report to the test by writing small JSON files beside the notebook.
_WRITE = """
import json, pathlib

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))
"""


def _cell(source, with_write=False):
    code = textwrap.dedent(source).strip()
    return (_WRITE.strip() + "\n\n" + code) if with_write else code


def test_a_row_click_reaches_the_python_callback(notebook):
    book = notebook([
        _cell(with_write=True, source="""
        from kavrin.dashboard.custom_widgets import KavrinRowSelectableTable
        from kavrin.dashboard.panels.style import apply_css

        apply_css()
        table = KavrinRowSelectableTable(
            headers=["Feature", "Type", "Missing"],
            desserts=[["age", "numerical", 0], ["income", "numerical", 12],
                      ["region", "categorical", 3]],
        )

        def show_row(index):
            table.selected_idx = index
            write("clicked.json", index)

        table.on_click(show_row)
        table
        """),
    ])
    book.run_cell(0)
    page = book.page
    first = page.locator("tr.selected")
    first.wait_for()
    assert first.inner_text().split() == ["age", "numerical", "0"]
    headers = page.locator("th.text-left").all_inner_texts()
    assert headers == ["Feature", "Type", "Missing"]
    book.screenshot("table.png")

    page.locator("tr", has_text="region").click()
    assert book.wait_for_file("clicked.json") == 2
    page.locator("tr.selected", has_text="region").wait_for()
    page.mouse.move(5, 5)  # off the row, whose hover colour would cover the marking
    # The style sheet gives the marked row its grey background.
    colour = page.locator("tr.selected").evaluate("row => getComputedStyle(row).backgroundColor")
    assert colour == "rgb(187, 187, 187)"
    book.screenshot("table-click.png")


def test_a_sorted_table_puts_a_score_that_could_not_be_computed_last_either_way(notebook):
    from playwright.sync_api import expect

    book = notebook([
        _cell("""
        from kavrin.dashboard.custom_widgets import KavrinRegisterDataTable

        table = KavrinRegisterDataTable(
            headers=[{"text": "Model", "value": "Model"}, {"text": "LogLoss", "value": "LogLoss"}],
            items=[{"Model": "a", "LogLoss": 0.5}, {"Model": "b", "LogLoss": None},
                   {"Model": "c", "LogLoss": -2.0}, {"Model": "d", "LogLoss": 0.1}],
            sort_metric="LogLoss", sort_asc=False, class_="kv-sorted")
        table
        """),
        _cell("table.sort_asc = True"),
    ])
    book.run_cell(0)
    models = book.page.locator(".kv-sorted tbody tr td:first-child")
    # An empty cell would sort as 0: first of the smallest, or above the negative scores.
    expect(models).to_have_text(["c", "d", "a", "b"])
    book.run_cell(1)
    expect(models).to_have_text(["a", "d", "c", "b"])


def _csv_of_exactly(size):
    lines = ["row,value,label\n"]
    total = len(lines[0])
    index = 0
    while True:
        line = "%d,%d,label_%d\n" % (index, index * index % 9973, index % 17)
        if total + len(line) + 32 > size:
            break
        lines.append(line)
        total += len(line)
        index += 1
    # One last row whose label pads the file to the exact size.
    head = "%d,0," % index
    lines.append(head + "x" * (size - total - len(head) - 1) + "\n")
    data = "".join(lines).encode()
    assert len(data) == size
    return data


def test_a_three_mebibyte_csv_arrives_intact_in_two_pieces(notebook, tmp_path):
    data = _csv_of_exactly(3 * MIB)
    path = tmp_path / "portfolio.csv"
    path.write_bytes(data)
    book = notebook([
        _cell(with_write=True, source="""
        from kavrin.dashboard.custom_widgets import KavrinFileInput

        upload = KavrinFileInput(accept=".csv", multiple=False, show_progress=True,
                                 placeholder="Choose a CSV file")
        upload.on_event("change", lambda widget, event, info: write("selected.json", info))
        upload
        """),
        _cell("""
        import hashlib, io
        import pandas as pd

        entry = upload.get_files()[0]
        file = entry["file_obj"]
        pieces = []
        queue_piece = file.handle_chunk

        def count_piece(content, buffer):
            pieces.append([content["offset"], content["length"]])
            queue_piece(content, buffer)

        file.handle_chunk = count_piece
        data = file.read()
        frame = pd.read_csv(io.BytesIO(data))
        write("upload.json", {"name": entry["name"], "size": len(data), "pieces": pieces,
                              "sha256": hashlib.sha256(data).hexdigest(),
                              "rows": len(frame), "progress": upload.total_progress})
        print("%s: %d bytes in %d pieces, %d rows, %d%% received"
              % (entry["name"], len(data), len(pieces), len(frame), upload.total_progress))
        """),
    ])
    book.run_cell(0)
    page = book.page
    file_input = page.locator("input[type=file]")
    file_input.wait_for(state="attached")
    book.screenshot("upload-empty.png")

    file_input.set_input_files(str(path))
    selected = book.wait_for_file("selected.json")
    assert [(d["name"], d["size"], d["type"]) for d in selected] == [
        ("portfolio.csv", 3 * MIB, "text/csv")]

    outputs = book.run_cell(1)
    received = book.wait_for_file("upload.json")
    assert received["sha256"] == hashlib.sha256(data).hexdigest()
    assert received["size"] == 3 * MIB and received["name"] == "portfolio.csv"
    assert received["pieces"] == [[0, 2 * MIB], [2 * MIB, MIB]]
    assert received["rows"] == data.count(b"\n") - 1 and received["progress"] == 100
    # The reading cell's own output is still attributed to it after the pump.
    assert "3145728 bytes in 2 pieces" in "".join(o.get("text", "") for o in outputs)
    page.locator(".v-progress-linear").wait_for()
    book.screenshot("upload-done.png")


def test_the_report_view_shows_results_as_text(notebook):
    book = notebook([
        _cell("""
        import pandas as pd
        from kavrin.dashboard.report import ReportTemplate

        class Suite:
            name = "<b>suite</b>"

            def load_registered_test(self, name, run_id=None):
                return {
                    "data": "credit_pq_<b>suite</b>",
                    "model": ["xgb", "<img src=x onerror='window.kavrinInjected = 1'>"],
                    "inputs": {"dataset": "test", "alpha": 0.1},
                    "table": pd.DataFrame({"Feature": ["<i>age</i>", "income"],
                                           "MSE": [0.1234567, 2.0]}),
                    "options": None,
                }

        ReportTemplate(Suite(), panel_height=420).show_panel(
            ["accuracy_table-<script>window.kavrinInjected = 2</script>-1"])
        """),
    ])
    book.run_cell(0)
    page = book.page
    report = page.locator(".jp-OutputArea")
    title = report.locator("h2", has_text="testsuite-generated Report")
    title.wait_for()
    assert title.inner_text() == "testsuite-generated Report: <b>suite</b>"
    assert report.locator("h3").inner_text() == (
        "accuracy_table-<script>window.kavrinInjected = 2</script>")
    assert report.get_by_text("credit_pq", exact=True).count() == 1
    assert report.locator("th").all_inner_texts() == ["index", "Feature", "MSE"]
    assert report.locator("td", has_text="<i>age</i>").count() == 1
    assert report.locator("td", has_text="0.123457").count() == 1
    assert report.locator("img, script, b, i").count() == 0
    assert page.evaluate("() => window.kavrinInjected") is None
    book.screenshot("report.png")


def test_the_panel_frame_and_inputs_hand_clicks_and_values_to_python(notebook):
    book = notebook([
        _cell(with_write=True, source="""
        import ipyvuetify as v
        from kavrin.dashboard.custom_widgets.inputs import (
            KavrinChipSelect, KavrinMultiSelect, KavrinNumberField, KavrinRangeSlider)
        from kavrin.dashboard.custom_widgets.panel_container import PanelContainerWidget

        number = KavrinNumberField(label="Test size", v_model="0.2", min=0, max=1, step=0.05,
                                   class_="my-2")
        number.on_event("change", lambda widget, event, value: write("number.json", value))
        slider = KavrinRangeSlider(label="Range", v_model=[0.2, 0.8], class_="my-6")
        chips = KavrinChipSelect(label="Features", items=["age", "income", "region"],
                                 v_model=["age", "income"])
        models = KavrinMultiSelect(label="Models", items=["xgboost-depth-2", "glm"],
                                   v_models=["xgboost-depth-2", "glm"], class_="my-2")
        content = v.Html(tag="div", style_="padding: 8px",
                         children=[number, slider, chips, models])
        panel = PanelContainerWidget(
            title="Data summary",
            menus=[{"icon": "mdi-table", "text": "Overview"},
                   {"icon": "mdi-chart-bar", "text": "Features"},
                   {"icon": "mdi-scale-balance", "text": "Fairness"}],
            datasets=["Demo-TwCredit", "Demo-CalHouse"],
            selected_dataset="Demo-TwCredit",
            navigator_height="460px",
            logo_widget=v.Icon(color="primary", children=["mdi-chart-bar"]),
            right_widget=content,
        )
        panel.handle_switch_tab = lambda index: write("menu.json", index)
        panel.handle_select_dataset_func = lambda name: write("dataset.json", name)
        panel
        """),
    ])
    book.run_cell(0)
    page = book.page
    panel = page.locator(".jp-OutputArea-output").first
    menu = panel.locator(".v-list-item", has_text="Fairness")
    menu.wait_for()
    assert panel.locator(".v-navigation-drawer .v-list-item__title").all_inner_texts() == [
        "Data summary", "Overview", "Features", "Fairness"]
    panel.scroll_into_view_if_needed()
    book.screenshot("panel.png", panel)

    menu.click()
    assert book.wait_for_file("menu.json") == 2

    field = panel.locator("input[type=number]").first
    field.fill("0.35")
    field.press("Tab")
    assert book.wait_for_file("number.json") == "0.35"

    panel.locator(".v-select").first.click()
    page.locator(".v-menu__content .v-list-item", has_text="Demo-CalHouse").click()
    assert book.wait_for_file("dataset.json") == "Demo-CalHouse"
    page.mouse.move(5, 5)
    book.screenshot("panel-used.png", panel)


def test_data_tables_sort_page_and_hand_rows_to_python(notebook):
    book = notebook([
        _cell(with_write=True, source="""
        import ipyvuetify as v
        from kavrin.dashboard.custom_widgets import (
            KavrinRegisterDataTable, KavrinRegisteredTable, KavrinSelectDatasetTable)

        leaderboard = KavrinRegisterDataTable(
            headers=[{"text": "Model", "value": "Model"}, {"text": "MSE", "value": "MSE"},
                     {"text": "Register", "value": "register"}],
            items=[{"Model": "model-%d" % i, "MSE": round(0.1 * i, 1)} for i in range(7)],
            sort_metric="MSE",
        )
        leaderboard.on_click(lambda row: write("register.json", row))
        registered = KavrinRegisteredTable(
            headers=["Model", "Version"], desserts=[["glm", 1], ["xgb", 3]],
            item_to_edit={"glm": {"headers": ["Parameter", "Value"],
                                  "desserts": [["alpha", 0.5], ["l1_ratio", 0.1]]},
                          "xgb": {"headers": ["Parameter", "Value"], "desserts": [["depth", 2]]}},
        )
        registered.on_click(lambda row: write("delete.json", row))
        datasets = KavrinSelectDatasetTable(
            headers=[{"text": "Name", "value": "name"}, {"text": "Delete", "value": "delete"}],
            items=[{"name": "Demo-TwCredit"}, {"name": "Demo-CalHouse"}],
        )
        datasets.handle_select_dataset_func = lambda event: write("select.json", event)
        datasets.handle_delete_item = lambda row: write("drop.json", row)
        v.Html(tag="div", children=[leaderboard, registered, datasets])
        """),
    ])
    book.run_cell(0)
    page = book.page
    output = page.locator(".jp-OutputArea-output").first
    board = output.locator(".v-data-table").first
    board.locator("tbody tr").first.wait_for()
    # Sorted by MSE, largest first, five rows to a page.
    assert board.locator("tbody tr td:first-child").all_inner_texts() == [
        "model-6", "model-5", "model-4", "model-3", "model-2"]
    board.locator("tbody tr", has_text="model-5").locator(".v-icon").click()
    assert book.wait_for_file("register.json") == {"Model": "model-5", "MSE": 0.5}
    book.screenshot("data-tables.png", output)

    row = output.locator(".v-data-table tr", has_text="glm")
    row.locator("button").last.click()
    assert book.wait_for_file("delete.json") == ["glm", 1]
    row.locator("button").first.click()
    dialog = page.locator(".v-dialog--active")
    dialog.get_by_text("Model Parameters:").wait_for()
    assert dialog.locator("td").all_inner_texts() == ["alpha", "0.5", "l1_ratio", "0.1"]
    book.screenshot("parameter-dialog.png")
    page.mouse.click(5, 450)  # outside the dialog, which closes it
    dialog.wait_for(state="detached")

    names = output.locator(".v-data-table").last
    names.locator("tr", has_text="Demo-CalHouse").locator(".v-simple-checkbox").click()
    assert book.wait_for_file("select.json") == {"item": {"name": "Demo-CalHouse"}, "value": True}
    names.locator("tr", has_text="Demo-TwCredit").locator(".mdi-delete").click()
    assert book.wait_for_file("drop.json") == {"name": "Demo-TwCredit"}
