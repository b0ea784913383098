"""The data panels in a real JupyterLab page: processing a data set by clicks, a summary row
that draws its chart, and the multivariate tabs."""

from __future__ import annotations

import textwrap

from tests.browser.dashboard_cells import panel_alert, type_setting, wait_for_charts
from tests.target_cases import MISSING_AMOUNTS

_VUE_PROBLEMS = ("Failed to resolve component", "[Vue warn]", "Unknown custom element")

_SETUP = """
import json, pathlib
from kavrin.dashboard.experiment import Experiment
from kavrin.dashboard.panels.style import apply_css

def write(name, value):
    pathlib.Path(name).write_text(json.dumps(value))

apply_css()
experiment = Experiment("DataPanels")
experiment.data_load("Demo-TwCredit", override=True)
experiment.support_multiple_datasets()
"""


def _cell(source):
    return textwrap.dedent(source).strip()


def _watch(page):
    problems = []
    page.on("console", lambda message: problems.append(message.text)
            if any(text in message.text for text in _VUE_PROBLEMS) else None)
    return problems


def _choose(page, panel, label, item):
    panel.locator(".v-select", has_text=label).first.click()
    page.locator(".v-menu__content.menuable__content__active .v-list-item", has_text=item).first.click()


def test_processing_a_data_set_by_clicks(notebook):
    book = notebook([
        _cell(_SETUP),
        _cell("""
        from kavrin.dashboard.panels import DataProcessingPanel
        panel = DataProcessingPanel(experiment)
        panel.show_panel()
        """),
        _cell("""
        from kavrin.data.dataset import LocalDataSet
        processed = LocalDataSet()
        processed.load_registered_data("Demo-SimuCredit_pq_DataPanels")
        write("processed.json", {"linked": experiment.get_mlflow_experiment().tags["pq_datasets"],
                                 "partitions": processed.get_data_list(), "active": processed.feature_names,
                                 "tags": processed.meta_info.tags["preprocessing"]["global_settings"],
                                 "source": panel.ds.get_data_list()})
        """),
    ])
    page = book.page
    problems = _watch(page)
    book.run_cell(0)
    book.run_cell(1)
    panel = page.locator(".kavrin-panel")
    table = panel.locator(".kv-feature-table")
    table.locator("tbody tr").first.wait_for()

    # Another data set, then two features ticked and their imputation and scaling set.
    _choose(page, panel, "Dataset", "Demo-SimuCredit")
    # The target select shows the new data set's last feature.
    panel.locator(".kv-data-process input[type=hidden][value=Approved]").wait_for(state="attached")
    rows = table.locator("tbody tr")
    rows.nth(0).locator(".v-simple-checkbox").click()
    rows.nth(1).locator(".v-simple-checkbox").click()
    header = table.locator("thead")
    header.locator(".kv-step-header", has_text="Imputation").locator(".kv-step-open").click()
    card = page.locator(".kv-step-card").filter(has_text="Imputation Method")
    card.get_by_text("Apply to all numerical features").click()
    card.get_by_role("button", name="Set").click()
    card.wait_for(state="hidden")
    header.locator(".kv-step-header", has_text="Scaling").locator(".kv-step-open").click()
    card = page.locator(".kv-step-card").filter(has_text="Scaling Method")
    card.get_by_text("Apply to all numerical features").click()
    card.get_by_role("button", name="Set").click()
    card.wait_for(state="hidden")
    rows.first.get_by_text("Standardize").wait_for()
    panel.scroll_into_view_if_needed()
    book.screenshot("data-processing-table.png", panel)

    panel.locator(".kv-process-open").click()
    dialog = page.locator(".kv-process-dialog")
    dialog.wait_for()
    assert dialog.get_by_role("textbox", name="Register Dataset Name").input_value() == "Demo-SimuCredit_pq"
    book.screenshot("data-processing-dialog.png")
    dialog.locator(".kv-process-run").click()
    panel.get_by_text("Processing done.").wait_for(timeout=120_000)
    book.screenshot("data-processing-done.png", panel)
    book.run_cell(2)
    state = book.wait_for_file("processed.json")
    assert state["linked"] == "Demo-SimuCredit_pq_DataPanels"
    assert state["partitions"] == ["main", "train", "test"] and state["source"] == ["main"]
    assert state["tags"]["split"] == {"ratio": "0.2", "random_state": "0"}
    assert len(state["tags"]["active"]) == 3
    assert problems == []


def test_select_all_ticks_every_page_but_a_protected_feature_and_a_refused_type_changes_nothing(notebook):
    book = notebook([
        _cell("""
        import json, pathlib, warnings
        import numpy as np, pandas as pd
        from kavrin.dashboard.experiment import Experiment
        from kavrin.dashboard.panels import DataProcessingPanel
        from kavrin.dashboard.panels.style import apply_css
        from kavrin.data.dataset import LocalDataSet

        apply_css()
        warnings.simplefilter("ignore", UserWarning)  # the text column is tried as dates
        rng = np.random.default_rng(0)
        frame = pd.DataFrame(rng.normal(size=(60, 11)), columns=["x%02d" % i for i in range(11)])
        frame["grp"] = rng.choice(["f", "m"], 60)
        frame["grade"] = rng.choice(["low", "mid", "high"], 60)
        frame["y"] = rng.normal(size=60)
        graded = LocalDataSet(name="graded")
        graded.load_dataframe(frame)
        graded.set_protected_features(["grp"])
        graded.register(name="graded", override=True)
        experiment = Experiment("SelectAll")
        experiment.data_load("graded", override=True)
        panel = DataProcessingPanel(experiment)
        panel.show_panel()
        """),
        _cell("""
        processed = LocalDataSet()
        processed.load_registered_data("graded_pq_SelectAll")
        pathlib.Path("select_all.json").write_text(json.dumps(
            {"features": processed.feature_names, "types": dict(zip(panel.ds.all_feature_names,
                                                                    panel.ds.all_feature_types))}))
        """),
    ])
    page = book.page
    problems = _watch(page)
    book.run_cell(0)
    panel = page.locator(".kavrin-panel")
    table = panel.locator(".kv-feature-table")
    table.locator("tbody tr").first.wait_for()

    # A text column made numerical: refused with the feature and a value named, the row unchanged.
    for shown in ("6-10 of 14", "11-14 of 14"):
        table.locator(".v-data-footer__icons-after button").click()
        table.locator(".v-data-footer", has_text=shown).wait_for()
    table.locator("tbody tr", has_text="grade").locator(".kv-type-menu").click()
    page.locator(".v-menu__content.menuable__content__active .v-list-item", has_text="numerical").click()
    panel.locator(".v-alert", has_text="Feature 'grade' cannot be numerical").wait_for()
    assert table.locator("tbody tr", has_text="grade").locator(".kv-type-menu").inner_text().strip() == "categorical"

    # The header box ticks the rows of every page, not only the five shown, but the protected
    # feature's: its row is marked and its box cannot be ticked.
    protected = table.locator("tbody tr", has_text="grp")
    assert protected.locator(".kv-protected").inner_text().strip() == "protected"
    table.locator(".kv-select-all").click()
    table.locator("tbody tr.v-data-table__selected").nth(2).wait_for()
    assert table.locator("tbody tr.v-data-table__selected").count() == 3
    assert "v-data-table__selected" not in (protected.get_attribute("class") or "")
    assert protected.locator(".v-simple-checkbox--disabled").count() == 1
    table.locator(".kv-select-all .mdi-checkbox-marked").wait_for()
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 900})
        panel.scroll_into_view_if_needed()
        book.screenshot("data-processing-select-all-%d.png" % width, panel)
    panel.locator(".kv-process-open").click()
    page.locator(".kv-process-dialog .kv-process-run").click()
    panel.get_by_text("Processing done. Registered as graded_pq_SelectAll, keeping 12 of 12 features.").wait_for(
        timeout=120_000)
    book.run_cell(1)
    state = book.wait_for_file("select_all.json")
    assert len(state["features"]) == 12 and state["types"]["grade"] == "categorical"
    assert problems == []


def test_a_summary_row_click_draws_its_chart(notebook):
    book = notebook([
        _cell(_SETUP),
        _cell("""
        from kavrin.dashboard.panels import DataSummaryPanel
        panel = DataSummaryPanel(experiment)
        panel.show_panel()
        """),
        _cell("""
        result = panel.switch_dict["numerical"]["latest_result"]
        write("summary.json", {"feature": result.inputs["feature"], "selected": panel.numerical_table.selected_idx})
        """),
    ])
    page = book.page
    problems = _watch(page)
    book.run_cell(0)
    book.run_cell(1)
    panel = page.locator(".kavrin-panel")
    panel.get_by_text("samples").first.wait_for()
    book.screenshot("data-summary-overall.png", panel)
    panel.locator(".v-list-item", has_text="Numeric").click()
    panel.locator("[_echarts_instance_]").first.wait_for()
    panel.locator(".kv-summary-table tr", has_text="AGE").first.click()
    panel.locator(".kv-summary-table tr.selected", has_text="AGE").wait_for()
    panel.locator("[_echarts_instance_]").first.wait_for()
    book.run_cell(2)
    state = book.wait_for_file("summary.json")
    assert state["feature"] == "AGE"
    panel.scroll_into_view_if_needed()
    book.screenshot("data-summary-numeric.png", panel)

    # No bins: named as the panel labels the setting, with no chart left; four bins draw the
    # feature's histogram of four bars and the alert goes.
    drawn = wait_for_charts(page, panel, 1)
    type_setting(panel, "n_bins", "0")
    alert = panel_alert(panel)
    alert.wait_for()
    assert alert.inner_text().strip() == "n_bins must be a whole number from 1 to 100; got 0."
    assert panel.locator(".kavrin-content [_echarts_instance_]").count() == 0
    book.screenshot("data-summary-refused-bins.png", panel)
    type_setting(panel, "n_bins", "4")
    wait_for_charts(page, panel, 1, drawn)
    alert.wait_for(state="detached")
    bars = page.evaluate("(element) => window.echarts.getInstanceByDom(element).getOption().series[0].data.length",
                         panel.locator(".kavrin-content [_echarts_instance_]").element_handle())
    assert bars == 4
    assert problems == []


def test_the_multivariate_tabs(notebook):
    book = notebook([
        _cell(_SETUP),
        _cell("""
        from kavrin.dashboard.panels import EDAMultivariatePanel
        panel = EDAMultivariatePanel(experiment)
        panel.show_panel()
        """),
        _cell("""
        write("multivariate.json", {tab: None if entry["latest_result"] is None else entry["latest_result"].key
                                    for tab, entry in panel.switch_dict.items()})
        """),
    ])
    page = book.page
    problems = _watch(page)
    book.run_cell(0)
    book.run_cell(1)
    panel = page.locator(".kavrin-panel")
    panel.locator("[_echarts_instance_]").first.wait_for()
    book.screenshot("eda-multivariate-correlation.png", panel)
    panel.locator(".v-list-item", has_text="PCA").click()
    page.wait_for_function("(root) => root.querySelectorAll('[_echarts_instance_]').length >= 2",
                           arg=panel.element_handle())
    book.screenshot("eda-multivariate-pca.png", panel)
    panel.locator(".v-list-item", has_text="UMAP").click()
    # The embedding, or the notice that umap-learn is missing; its first run compiles for a while.
    page.wait_for_function("(root) => root.querySelectorAll('[_echarts_instance_]').length === 1"
                           " || root.innerText.includes('umap-learn')", arg=panel.element_handle(), timeout=300_000)
    book.screenshot("eda-multivariate-umap.png", panel)
    book.run_cell(2)
    state = book.wait_for_file("multivariate.json")
    assert state["corr"] == "data_eda_correlation" and state["pca"] == "data_eda_pca"
    assert problems == []


def test_a_target_with_missing_cells_is_refused_naming_it_the_count_and_the_way_on(notebook):
    book = notebook([
        _cell("""
        import json, pathlib
        import numpy as np, pandas as pd
        from kavrin.dashboard.experiment import Experiment
        from kavrin.dashboard.panels.style import apply_css
        from kavrin.data.dataset import LocalDataSet

        apply_css()
        rng = np.random.default_rng(0)
        frame = pd.DataFrame({"a": rng.normal(size=40), "b": rng.choice(["x", "y", "z"], 40),
                              "t": [[0, 1, np.nan][row % 3] for row in range(40)]})
        gappy = LocalDataSet(name="gappy-target")
        gappy.load_dataframe(frame)
        gappy.set_target("t")
        gappy.register(override=True)
        experiment = Experiment("GappyTarget")
        experiment.data_load("gappy-target", override=True)
        experiment.data_process()
        """),
        _cell("""
        pathlib.Path("gappy_target.json").write_text(json.dumps(list(LocalDataSet().list_registered_data()["Name"])))
        """),
    ])
    page = book.page
    problems = _watch(page)
    book.run_cell(0)
    panel = page.locator(".kavrin-panel")
    rows = panel.locator(".kv-feature-table tbody tr")
    rows.first.wait_for()
    # Said on opening, above the table, before any run.
    panel.locator(".v-alert", has_text=MISSING_AMOUNTS).wait_for()
    rows.nth(0).locator(".v-simple-checkbox").click()
    rows.nth(1).locator(".v-simple-checkbox").click()
    panel.locator(".kv-process-open").click()
    page.locator(".kv-process-dialog .kv-process-run").click()
    # The run is refused with the target named, its 13 missing cells counted and the ways on.
    refusal = panel.locator(".v-alert", has_text="Processing failed.")
    refusal.wait_for(timeout=120_000)
    assert refusal.inner_text().strip() == "Processing failed. " + MISSING_AMOUNTS
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 900})
        panel.scroll_into_view_if_needed()
        book.screenshot("data-processing-gappy-target-%d.png" % width, panel)
    book.run_cell(1)
    assert "gappy-target_pq_GappyTarget" not in book.wait_for_file("gappy_target.json")
    assert problems == []
