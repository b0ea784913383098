"""The fairness panel in a real JupyterLab page: groups built in the editor and the tests run by clicks."""

from __future__ import annotations

import math
import re
import textwrap

import numpy as np
import pytest

from tests.browser.dashboard_cells import (charts, charts_fit_their_cards, choose, credit_panel, open_panel,
                                           register_shown_result, type_setting, wait_for_charts)
from tests.browser.test_browser_chart_labels import _CHARTS, cut_labels

_PANEL = """
from kavrin.dashboard.panels.style import apply_css

apply_css()
experiment.test_fairness()
"""


def open_tab(panel, name):
    panel.locator(".v-list-item", has_text=re.compile("^%s$" % re.escape(name))).click()


def sliders_fill_their_cells(page, panel):
    """Whether the track of each range slider spans its cell, but for the cell's and the
    slider's margins, and takes at least 200 pixels."""
    return page.evaluate(
        """(root) => Array.from(root.querySelectorAll('.v-input--range-slider')).every((slider) => {
          // A slider is the only child of its cell.
          const cell = slider.parentElement.getBoundingClientRect();
          const track = slider.querySelector('.v-slider__track-container').getBoundingClientRect();
          return track.width >= 0.75 * cell.width && track.width >= 200;
        })""",
        panel.element_handle(),
    )


def settle_chart(page, chart):
    """Wait until a chart (a locator of its chart element) is laid out at its element's width
    and its transitions are over, so that a screenshot shows it as it stays."""
    page.mouse.move(0, 0)
    page.wait_for_function(
        """(element) => {
          const chart = window.echarts.getInstanceByDom(element);
          return chart.getWidth() === element.clientWidth && chart.getZr().animation.isFinished();
        }""",
        arg=chart.element_handle())


def look_at_groups_and_metrics(book, page, panel, shot):
    """Screenshots of the groups added ("fairness-<shot>-<width>.png") and of the disparity
    chart ("fairness-<shot>-metrics-<width>.png") at 1280 and 1440 pixels, where the chart fits
    its card and its labels are drawn whole (long names of ranges are turned far enough)."""
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        book.screenshot("fairness-%s-%d.png" % (shot, width), panel)
    page.set_viewport_size({"width": 1600, "height": 1000})

    open_tab(panel, "Disparity Metrics")
    wait_for_charts(page, panel, 1)
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        settle_chart(page, charts(panel).first)
        assert charts_fit_their_cards(page, panel)
        (drawn,) = page.evaluate(_CHARTS, panel.element_handle())
        assert cut_labels(drawn) == []
        book.screenshot("fairness-%s-metrics-%d.png" % (shot, width), panel)


def test_the_fairness_panel_by_clicks(notebook):
    book, page, panel, problems = open_panel(notebook, _PANEL)
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    tabs = panel.locator(".v-list-item")

    # The models: XGBoost added to the mixture of experts (two models compare only), then alone.
    panel.locator(".v-select", has_text="Models").click()
    menu = page.locator(".menuable__content__active")
    menu.locator(".v-list-item", has_text="xgb").click()
    page.wait_for_function("(item) => item.classList.contains('v-list-item--disabled')",
                           arg=tabs.nth(2).element_handle())
    menu.locator(".v-list-item", has_text="moe").click()
    page.wait_for_function("(item) => !item.classList.contains('v-list-item--disabled')",
                           arg=tabs.nth(2).element_handle())
    page.mouse.click(5, 5)
    menu.wait_for(state="hidden")

    # Two groups: the Gender categories offered first, then the default Age ranges.
    panel.get_by_role("button", name="ADD").click()
    area = panel.locator(".kavrin-content .v-container.pb-0")
    rows = area.locator(":scope > .row")
    rows.first.wait_for()
    choose(page, panel, "Feature", "Age")
    protected = panel.locator(".v-input--range-slider", has_text="Protected Range")
    protected.wait_for()
    # The range sliders fill their cells, their labels above the tracks, at the widths JupyterLab gives.
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        book.screenshot("fairness-ranges-%d.png" % width, panel)
        assert sliders_fill_their_cells(page, panel)
    page.set_viewport_size({"width": 1600, "height": 1000})

    # A protected range between two ages, [18.1, 18.3], holds nobody: ADD refuses it, naming it.
    thumbs = protected.locator("[role=slider]")
    thumbs.nth(1).focus()
    page.keyboard.press("Home")
    for _ in range(3):
        page.keyboard.press("ArrowRight")
    thumbs.nth(0).focus()
    page.keyboard.press("ArrowRight")
    panel.get_by_role("button", name="ADD").click()
    refusal = panel.locator(".v-alert", has_text="holds no row of the data set")
    refusal.wait_for()
    assert refusal.inner_text().strip().startswith(
        "The protected group of Age, [18.1, 18.3], holds no row of the data set: choose another range")
    assert rows.count() == 1
    book.screenshot("fairness-empty-side.png", panel)
    page.set_viewport_size({"width": 1280, "height": 1000})
    book.screenshot("fairness-empty-side-1280.png", panel)
    page.set_viewport_size({"width": 1600, "height": 1000})
    # A range that holds rows is added, and the refusal goes.
    thumbs.nth(0).focus()
    page.keyboard.press("Home")
    panel.get_by_role("button", name="ADD").click()
    page.wait_for_function("(area) => area.querySelectorAll(':scope > .row').length === 2",
                           arg=area.element_handle())
    refusal.wait_for(state="detached")
    texts = rows.all_inner_texts()
    assert texts[0].split("\n")[0] == "Gender" and "Protected: " in texts[0] and "Reference: " in texts[0]
    assert texts[1].split("\n")[0] == "Age" and "Protected: [" in texts[1]
    book.screenshot("fairness-settings.png", panel)

    open_tab(panel, "Disparity Metrics")
    drawn = wait_for_charts(page, panel, 1)
    book.screenshot("fairness-metrics.png", panel)

    # The weakest segments first; a click on the third row draws that row's chart.
    open_tab(panel, "Diagnose")
    drawn = wait_for_charts(page, panel, 1, drawn)
    table = panel.locator(".kavrin-content tbody tr")
    assert table.count() == 10 and "selected" in table.first.get_attribute("class")
    table.nth(2).click()
    page.wait_for_function("(row) => row.classList.contains('selected')", arg=table.nth(2).element_handle())
    drawn = wait_for_charts(page, panel, 1, drawn)
    assert charts_fit_their_cards(page, panel)
    book.screenshot("fairness-diagnose.png", panel)

    open_tab(panel, "Bias Mitigation-Thresholding")
    drawn = wait_for_charts(page, panel, 2, drawn)
    book.screenshot("fairness-thresholding.png", panel)
    open_tab(panel, "Bias Mitigation-Binning")
    wait_for_charts(page, panel, 2, drawn)
    book.screenshot("fairness-binning.png", panel)

    registered = register_shown_result(book, page, panel)
    assert registered[0]["name"] == "diagnose_mitigate_unfair_binning" and registered[0]["tags"]["model"] == "xgb"
    inputs = registered[0]["tags"]["inputs"]
    assert "'Gender'" in inputs and "'Age'" in inputs and "'lower_inclusive': True" in inputs
    assert charts(panel).count() == 2 and problems == []


# What the panel registered of the diagnosis: the Age group's stored scores and weak flags.
_STORED_VERDICTS = """
import pandas as pd

stored = experiment.fs.load_registered_test("diagnose_slicing_fairness")["table"]["Age"]
write("verdicts.json", {
    "air": [None if pd.isna(value) else float(value) for value in stored["AIR"]],
    "weak": [value if isinstance(value, bool) else repr(value) for value in stored["Weak"].tolist()],
})
"""


def test_a_segment_without_an_adverse_impact_ratio_shows_no_verdict(notebook):
    # Age 18 to 21 against 49 to 79, a small protected group: cut in three even slices of each
    # feature, the test data give some slices no adverse impact ratio.
    book, page, panel, problems = open_panel(notebook, _PANEL, _STORED_VERDICTS)
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    choose(page, panel, "Feature", "Age")
    upper = panel.locator(".v-input--range-slider", has_text="Protected Range").locator("[role=slider]").nth(1)
    upper.focus()
    page.keyboard.press("Home")
    for _ in range(30):
        page.keyboard.press("ArrowRight")
    panel.get_by_role("button", name="ADD").click()
    rows = panel.locator(".kavrin-content .v-container.pb-0 > .row")
    rows.first.wait_for()
    assert rows.count() == 1
    assert rows.first.inner_text().split("\n") == ["Age", "Protected: [18, 21]", "Reference: [49.0, 79]"]

    open_tab(panel, "Diagnose")
    drawn = wait_for_charts(page, panel, 1)
    choose(page, panel, "Binning Method", "Uniform")
    drawn = wait_for_charts(page, panel, 1, drawn)
    type_setting(panel, "Num of Bins", "3")
    wait_for_charts(page, panel, 1, drawn)
    headers = panel.locator(".kavrin-content thead th").all_inner_texts()
    shown = [row.locator("td").all_inner_texts() for row in panel.locator(".kavrin-content tbody tr").all()]
    air, weak = headers.index("AIR"), headers.index("Weak")
    assert len(shown) == 9
    assert {row[weak] for row in shown if row[air].strip() == ""} == {"not computable"}
    assert {row[weak] for row in shown if row[air].strip() != ""} == {"true", "false"}
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        settle_chart(page, charts(panel).first)
        assert charts_fit_their_cards(page, panel)
        book.screenshot("fairness-not-computable-%d.png" % width, panel)

    # What the panel registers keeps the test's plain flags: a score that is no number is not weak.
    assert register_shown_result(book, page, panel)[0]["name"] == "diagnose_slicing_fairness"
    book.run_cell(3)
    stored = book.wait_for_file("verdicts.json")
    assert None in stored["air"] and all(isinstance(flag, bool) for flag in stored["weak"])
    assert not any(flag for score, flag in zip(stored["air"], stored["weak"]) if score is None)
    assert problems == []


# The credit data set with a protected grade of 1 to 4 that misses in one row in five, an
# XGBoost model, and the experiment "GappyGrades" whose fairness panel the launcher opens.
_GAPPY_GRADES_PANEL = credit_panel("graded", "GappyGrades", ["Grade", "Gender", "Age", "Region", "Married"],
                                   "test_fairness", """
    frame.insert(0, "Grade", np.random.default_rng(5).choice([1.0, 2.0, 3.0, 4.0], len(frame), p=[0.4, 0.3, 0.2, 0.1]))
    frame.loc[frame.index % 5 == 0, "Grade"] = np.nan
    """)

# The adverse impact ratio the panel registered for the grade group, and the library's for
# {"protected": 2, "reference": 1} on the same data set and model.
_GRADE_AIR = """
from kavrin.testsuite.suite import LocalTestSuite

shown = experiment.fs.load_registered_test("diagnose_fairness")["table"]
library = LocalTestSuite(dataset=graded, model=zoo.get_model("xgb-graded")).diagnose_fairness(
    group_config={"G": {"feature": "Grade", "protected": 2, "reference": 1}}, metric="AIR").table
write("grade_air.json", {"shown": float(shown.loc["AIR", "Grade"]), "library": float(library.loc["AIR", "G"])})
"""


def test_a_categorical_feature_with_gaps_is_offered_its_categories(notebook):
    book, page, panel, problems = open_panel(notebook, _GAPPY_GRADES_PANEL, _GRADE_AIR)
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    # The first protected feature, a grade that misses in one row in five: category selects,
    # its present grades offered, no range sliders.
    protected = panel.locator(".v-select").filter(has=page.locator("label", has_text="Protected Category"))
    protected.wait_for()
    assert panel.locator(".v-input--range-slider:visible").count() == 0
    protected.click()
    offered = page.locator(".menuable__content__active .v-list-item")
    offered.first.wait_for()
    assert sorted(text.strip() for text in offered.all_inner_texts()) == ["1.0", "2.0", "3.0", "4.0"]
    offered.filter(has_text=re.compile(r"^2\.0$")).click()
    choose(page, panel, "Reference Category", r"1\.0")
    panel.get_by_role("button", name="ADD").click()
    rows = panel.locator(".kavrin-content .v-container.pb-0 > .row")
    rows.first.wait_for()
    assert rows.first.inner_text().split("\n") == ["Grade", "Protected: 2.0", "Reference: 1.0"]
    look_at_groups_and_metrics(book, page, panel, "gappy-grade")
    assert register_shown_result(book, page, panel)[0]["name"] == "diagnose_fairness"
    book.run_cell(3)
    air = book.wait_for_file("grade_air.json")
    assert air["shown"] == air["library"] and air["shown"] > 0
    assert problems == []


# The credit data set with a protected date of first account, held as text such as "1961-04-02"
# and missing in one row in five, as its first protected feature; an XGBoost model, and the
# experiment "DatedClients" whose fairness panel the launcher opens.
_DATED_PANEL = credit_panel("dated", "DatedClients", ["Since", "Gender", "Age", "Region", "Married"],
                            "test_fairness", """
    days = pd.Timestamp("1955-01-01") + pd.to_timedelta(np.random.default_rng(6).integers(0, 15000, len(frame)), "D")
    frame.insert(0, "Since", pd.Series(days.strftime("%Y-%m-%d"), dtype=object))
    frame.loc[frame.index % 5 == 0, "Since"] = None
    """)

# The adverse impact ratio the panel registered for the date group, and the library's for the
# same days given as date texts.
_DATED_AIR = """
from kavrin.testsuite.suite import LocalTestSuite

shown = experiment.fs.load_registered_test("diagnose_fairness")["table"]
config = experiment.fs.load_registered_test("diagnose_fairness")["inputs"]["group_config"]["Since"]
library = LocalTestSuite(dataset=dated, model=zoo.get_model("xgb-dated")).diagnose_fairness(group_config={"D": {
    "feature": "Since", "protected": {key: str(value)[:10] if key in ("lower", "upper") else value
                                      for key, value in config["protected"].items()},
    "reference": {key: str(value)[:10] if key in ("lower", "upper") else value
                  for key, value in config["reference"].items()}}}, metric="AIR").table
write("dated_air.json", {"shown": float(shown.loc["AIR", "Since"]), "library": float(library.loc["AIR", "D"]),
                         "protected": str(config["protected"]["lower"])[:10]})
"""


def test_a_date_feature_with_gaps_is_offered_a_range_of_dates(notebook):
    book, page, panel, problems = open_panel(notebook, _DATED_PANEL, _DATED_AIR)
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    # The first protected feature holds dates: two range sliders, each naming its dates.
    protected = panel.locator(".v-input--range-slider", has_text="Protected Range")
    protected.wait_for()
    label = protected.locator("label").inner_text()
    assert re.fullmatch(r"Protected Range: 1955-\d\d-\d\d to 19\d\d-\d\d-\d\d", label), label
    assert sliders_fill_their_cells(page, panel)
    panel.get_by_role("button", name="ADD").click()
    rows = panel.locator(".kavrin-content .v-container.pb-0 > .row")
    rows.first.wait_for()
    cells = rows.first.inner_text().split("\n")
    assert cells[0] == "Since" and re.fullmatch(r"Protected: \[1955-\d\d-\d\d, 19\d\d-\d\d-\d\d\]", cells[1]), cells
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        book.screenshot("fairness-dates-%d.png" % width, panel)
    page.set_viewport_size({"width": 1600, "height": 1000})

    open_tab(panel, "Disparity Metrics")
    wait_for_charts(page, panel, 1)
    assert register_shown_result(book, page, panel)[0]["name"] == "diagnose_fairness"
    book.run_cell(3)
    air = book.wait_for_file("dated_air.json")
    assert air["shown"] == air["library"] and air["shown"] > 0
    assert "Protected: [%s," % air["protected"] in cells[1]
    assert problems == []


# The credit data set with two protected date-times at times of day, each missing in one row in
# five: Since, held as day-first texts ("17/08/2019 03:50"), and End, held at seconds, one in
# seven of them the open end 9999-12-31. Registered, loaded by the experiment, and ranged in
# the fairness panel of "TimedClients".
_TIMED_PANEL = credit_panel("timed", "TimedClients", ["Since", "End", "Gender", "Age", "Region", "Married"],
                            "test_fairness", """
    rng = np.random.default_rng(7)
    since = pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.integers(0, 365 * 24 * 60, len(frame)), "min")
    frame.insert(0, "Since", pd.Series(since.strftime("%d/%m/%Y %H:%M"), dtype=object))
    frame.loc[frame.index % 5 == 0, "Since"] = None
    end = (pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 1000 * 24 * 60, len(frame)), "min"))
    end = end.to_numpy().astype("datetime64[s]")
    end[np.arange(len(frame)) % 7 == 3] = np.datetime64("9999-12-31T00:00:00")
    end[np.arange(len(frame)) % 5 == 1] = np.datetime64("NaT")
    frame.insert(1, "End", end)
    """)

# What the panel registered, the library's scores with the configuration read back from the
# store, and each test row's days and predicted label, for a count by hand.
_TIMED_SCORES = """
import datetime
from kavrin.testsuite.suite import LocalTestSuite

stored = experiment.fs.load_registered_test("diagnose_fairness")
again = LocalTestSuite(dataset=timed, model=zoo.get_model("xgb-timed")).diagnose_fairness(
    group_config=stored["inputs"]["group_config"], metric="AIR").table
X = timed.get_X_y_data(dataset="test")[0]
protected = timed.get_protected_data(dataset="test")
since = [None if value is None else datetime.datetime.strptime(value, "%d/%m/%Y %H:%M").date().isoformat()
         for value in protected[:, 0]]
end = [None if pd.isna(value) else str(value)[:10] for value in protected[:, 1]]
write("timed_air.json", {"shown": {name: float(stored["table"].loc["AIR", name]) for name in ("Since", "End")},
                         "again": {name: float(again.loc["AIR", name]) for name in ("Since", "End")},
                         "since": since, "end": end,
                         "labels": [int(label) for label in zoo.get_model("xgb-timed").predict(X)]})
"""


def _hand_air(days, labels, protected, reference):
    """The adverse impact ratio of the rows whose day lies within each side's closed range of
    days, the protected range ending where the reference one starts."""
    def rate(low, high, after_low):
        rows = [label for day, label in zip(days, labels)
                if day is not None and (low < day if after_low else low <= day) and day <= high]
        return sum(rows) / len(rows)
    return rate(*protected, False) / rate(*reference, True)


def test_ranges_of_day_first_date_times_and_of_an_open_end_hold_the_days_they_name(notebook):
    book, page, panel, problems = open_panel(notebook, _TIMED_PANEL, _TIMED_SCORES)
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    # Day-first texts read as dates all through 2019, whatever the order of their first row.
    protected = panel.locator(".v-input--range-slider", has_text="Protected Range")
    protected.wait_for()
    label = protected.locator("label").inner_text()
    assert re.fullmatch(r"Protected Range: 2019-01-0\d to 2019-\d\d-\d\d", label), label
    panel.get_by_role("button", name="ADD").click()
    rows = panel.locator(".kavrin-content .v-container.pb-0 > .row")
    rows.first.wait_for()
    # The open end 9999-12-31 closes the End feature's reference range.
    choose(page, panel, "Feature", "End")
    reference = panel.locator(".v-input--range-slider", has_text="Reference Range")
    page.wait_for_function("(slider) => slider.innerText.includes('to 9999-12-31')",
                           arg=reference.element_handle())
    assert sliders_fill_their_cells(page, panel)
    panel.get_by_role("button", name="ADD").click()
    page.wait_for_function("(area) => area.querySelectorAll(':scope > .row').length === 2",
                           arg=panel.locator(".kavrin-content .v-container.pb-0").element_handle())
    texts = [row.split("\n") for row in rows.all_inner_texts()]
    assert [text[0] for text in texts] == ["Since", "End"]
    assert texts[1][2].endswith(", 9999-12-31]"), texts
    look_at_groups_and_metrics(book, page, panel, "timed")
    assert register_shown_result(book, page, panel)[0]["name"] == "diagnose_fairness"
    book.run_cell(3)
    scores = book.wait_for_file("timed_air.json")
    # Each side holds every instant of the days its row names; the configuration read back from
    # the store scores the same rows.
    for (name, *sides), days in zip(texts, (scores["since"], scores["end"])):
        ranges = [re.fullmatch(r"\w+: \[(\S+), (\S+)\]", side).groups() for side in sides]
        assert ranges[0][1] == ranges[1][0]
        assert scores["shown"][name] == scores["again"][name]
        assert math.isclose(scores["shown"][name], _hand_air(days, scores["labels"], *ranges), rel_tol=1e-12)
    assert problems == []


# The credit data set with a protected date-time "Since" in Santiago, from 2024-09-05 to
# 2024-09-11 (its last day then ends the sliders) and missing in one row in five; Santiago's clock goes from 2024-09-07 23:59:59
# to 2024-09-08 01:00, so that day has no midnight. Some rows sit on the instants around it.
_SANTIAGO_PANEL = credit_panel("santiago", "SantiagoClients", ["Since", "Gender", "Age", "Region", "Married"],
                               "test_fairness", """
    start = pd.Timestamp("2024-09-05", tz="America/Santiago")
    since = start + pd.to_timedelta(np.random.default_rng(9).integers(0, 7 * 24 * 60 - 60, len(frame)), "min")
    edges = pd.to_datetime(["2024-09-07T23:59-04:00", "2024-09-08T01:00-03:00", "2024-09-08T23:59-03:00",
                            "2024-09-09T00:00-03:00"], utc=True).tz_convert("America/Santiago")
    since = pd.Series(since)
    since[[3, 8, 13, 18, 23, 28, 33, 38]] = list(edges) * 2
    since[frame.index % 5 == 0] = pd.NaT
    frame.insert(0, "Since", since)
    """)

# What the panel registered for each group, in its order, and each test row's day in Santiago
# and predicted label, for a count by hand.
_SANTIAGO_SCORES = """
stored = experiment.fs.load_registered_test("diagnose_fairness")
X = santiago.get_X_y_data(dataset="test")[0]
since = pd.Series(santiago.get_protected_data(dataset="test")[:, 0])
write("santiago_air.json", {
    "shown": [float(stored["table"].loc["AIR", name]) for name in stored["inputs"]["group_config"]],
    "days": [None if pd.isna(value) else value.tz_convert("America/Santiago").strftime("%Y-%m-%d") for value in since],
    "labels": [int(label) for label in zoo.get_model("xgb-santiago").predict(X)]})
"""


def _set_days(page, slider, lower, upper):
    """Move the thumbs of a date range slider to the days ``lower`` and ``upper`` after its
    first (None: its last day), by keys, as a person does."""
    thumbs = slider.locator("[role=slider]")
    for thumb, days in ((1, upper), (0, lower)):
        thumbs.nth(thumb).focus()
        page.keyboard.press("Home" if days is not None else "End")
        for _ in range(days or 0):
            page.keyboard.press("ArrowRight")


def test_day_ranges_across_a_skipped_midnight_hold_the_days_they_name(notebook):
    book, page, panel, problems = open_panel(notebook, _SANTIAGO_PANEL, _SANTIAGO_SCORES)
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    protected = panel.locator(".v-input--range-slider", has_text="Protected Range")
    reference = panel.locator(".v-input--range-slider", has_text="Reference Range")
    protected.wait_for()
    rows = panel.locator(".kavrin-content .v-container.pb-0 > .row")
    # Days up to the one before the skipped midnight, and up to that day itself.
    groups = [(("2024-09-05", "2024-09-07"), ("2024-09-08", "2024-09-12"), 2, 3),
              (("2024-09-05", "2024-09-08"), ("2024-09-09", "2024-09-12"), 3, 4)]
    for count, (named, against, end, start) in enumerate(groups, start=1):
        _set_days(page, protected, 0, end)
        _set_days(page, reference, start, None)
        for slider, (low, high), name in ((protected, named, "Protected"), (reference, against, "Reference")):
            page.wait_for_function("([slider, text]) => slider.innerText.includes(text)",
                                   arg=[slider.element_handle(), "%s Range: %s to %s" % (name, low, high)])
        panel.get_by_role("button", name="ADD").click()
        page.wait_for_function("([area, count]) => area.querySelectorAll(':scope > .row').length === count",
                               arg=[panel.locator(".kavrin-content .v-container.pb-0").element_handle(), count])
    assert [row.split("\n") for row in rows.all_inner_texts()] == [
        ["Since", "Protected: [%s, %s]" % named, "Reference: [%s, %s]" % against] for named, against, _, _ in groups]
    assert sliders_fill_their_cells(page, panel)
    look_at_groups_and_metrics(book, page, panel, "santiago")
    assert register_shown_result(book, page, panel)[0]["name"] == "diagnose_fairness"
    book.run_cell(3)
    scores = book.wait_for_file("santiago_air.json")

    def rate(low, high):
        chosen = [label for day, label in zip(scores["days"], scores["labels"]) if day is not None and low <= day <= high]
        return sum(chosen) / len(chosen)

    # Each side holds exactly the rows of the days it names, in Santiago.
    assert "2024-09-08" in scores["days"] and "2024-09-07" in scores["days"]
    for shown, (named, against, _, _) in zip(scores["shown"], groups):
        assert math.isclose(shown, rate(*named) / rate(*against), rel_tol=1e-12), (named, shown)
    assert problems == []


# The credit data set with a protected date "Since" at seconds, from 2024-01-01 through 2024, a row
# in nine on 2024-01-01's far counterpart 12000-01-01 and one in seven missing: the sliders end on
# the last day a row holds, past 9999-12-31.
_FAR_PANEL = credit_panel("far", "FarClients", ["Since", "Gender", "Age", "Region", "Married"], "test_fairness", """
    days = np.random.default_rng(4).integers(0, 366, len(frame))
    days[1] = 0
    since = (np.datetime64("2024-01-01", "D") + days).astype("datetime64[s]")
    since[frame.index % 9 == 4] = np.datetime64("12000-01-01", "s")
    since[frame.index % 7 == 3] = np.datetime64("NaT")
    frame.insert(0, "Since", since)
    """)

# What the panel registered for each group, and each test row's day number and predicted label.
_FAR_SCORES = """
stored = experiment.fs.load_registered_test("diagnose_fairness")
X = far.get_X_y_data(dataset="test")[0]
since = far.get_protected_data(dataset="test")[:, 0]
write("far_air.json", {
    "shown": [float(stored["table"].loc["AIR", name]) for name in stored["inputs"]["group_config"]],
    "days": [None if pd.isna(value) else int(np.datetime64(pd.Timestamp(value).asm8, "D").astype(int))
             for value in since],
    "labels": [int(label) for label in zoo.get_model("xgb-far").predict(X)]})
"""


def test_ranges_reach_the_days_a_column_holds_past_9999(notebook):
    book, page, panel, problems = open_panel(notebook, _FAR_PANEL, _FAR_SCORES)
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    protected = panel.locator(".v-input--range-slider", has_text="Protected Range")
    reference = panel.locator(".v-input--range-slider", has_text="Reference Range")
    protected.wait_for()
    rows = panel.locator(".kavrin-content .v-container.pb-0 > .row")
    # The first half of 2024 against the rest up to the slider's end, then that far day alone.
    groups = [((0, 181), (182, None), ("2024-01-01", "2024-06-30"), ("2024-07-01", "12000-01-01")),
              ((0, 181), (None, None), ("2024-01-01", "2024-06-30"), ("12000-01-01", "12000-01-01"))]
    for count, (low, high, named, against) in enumerate(groups, start=1):
        _set_days(page, protected, *low)
        _set_days(page, reference, *high)
        for slider, (first, last), name in ((protected, named, "Protected"), (reference, against, "Reference")):
            page.wait_for_function("([slider, text]) => slider.innerText.includes(text)",
                                   arg=[slider.element_handle(), "%s Range: %s to %s" % (name, first, last)])
        panel.get_by_role("button", name="ADD").click()
        page.wait_for_function("([area, count]) => area.querySelectorAll(':scope > .row').length === count",
                               arg=[panel.locator(".kavrin-content .v-container.pb-0").element_handle(), count])
    assert [row.split("\n") for row in rows.all_inner_texts()] == [
        ["Since", "Protected: [%s, %s]" % named, "Reference: [%s, %s]" % against] for _, _, named, against in groups]
    assert sliders_fill_their_cells(page, panel)
    look_at_groups_and_metrics(book, page, panel, "far")
    assert register_shown_result(book, page, panel)[0]["name"] == "diagnose_fairness"
    book.run_cell(3)
    scores = book.wait_for_file("far_air.json")
    held = [day for day in scores["days"] if day is not None]
    first, far = min(held), max(held)

    def rate(low, high):
        chosen = [label for day, label in zip(scores["days"], scores["labels"])
                  if day is not None and low <= day <= high]
        return sum(chosen) / len(chosen)

    # The far rows are members of the ranges up to the sliders' end, which the previous version
    # stopped at 9999-12-31 and so left them out.
    assert far > 3000000 and first == 19723
    spans = [((first, first + 181), (first + 182, far)), ((first, first + 181), (far, far))]
    for shown, (named, against) in zip(scores["shown"], spans):
        assert math.isclose(shown, rate(*named) / rate(*against), rel_tol=1e-12), (named, shown)
    assert problems == []


# The credit data set with a protected "Since" whose rows lie on four days of its own clock, one
# in seven missing, and a protected text "Day" naming each row's day for a count by hand: the
# year 12000 of a column at seconds in Berlin (the sliders' end), or placeholders of the year 1
# in UTC (their start), zoned Timestamps that Python's datetime cannot hold or pandas no text
# of. What the panel registers, the library's run of the configuration read back, the run tags.
_EDGE_DAYS = {
    "berlin-12000": (["2020-03-01", "2022-07-15", "2024-09-01", "12000-01-01"], """
        held = pd.Series(np.array(["NaT" if day is None else day for day in drawn], dtype="datetime64[s]"))
        held = held.dt.tz_localize("Europe/Berlin")
        """),
    "utc-year-1": (["0001-01-01", "2016-03-01", "2019-07-15", "2023-01-01"], """
        held = pd.Series([None if day is None else pd.Timestamp(datetime.datetime.fromisoformat(day)).tz_localize("UTC")
                          for day in drawn], dtype=object)
        """),
}


def _edge_panel(name, days, held):
    return credit_panel(name, "EdgeDays" + name, ["Since", "Day", "Gender", "Age", "Region", "Married"],
                        "test_fairness", """
    import datetime
    drawn = [str(day) for day in np.random.default_rng(5).choice(%r, len(frame))]
    drawn = [None if row %% 7 == 3 else day for row, day in enumerate(drawn)]
    %s
    frame.insert(0, "Since", held)
    frame.insert(1, "Day", pd.Series(["day %%s" %% day for day in drawn], dtype=object))
    """ % (days, textwrap.indent(textwrap.dedent(held).strip(), "    ").strip()))


def _edge_scores(name):
    return """
from kavrin.testsuite.suite import LocalTestSuite

stored = experiment.fs.load_registered_test("diagnose_fairness")
config = stored["inputs"]["group_config"]
again = LocalTestSuite(dataset={0}, model=zoo.get_model("xgb-{0}")).diagnose_fairness(
    group_config=config, metric="AIR").table
X = {0}.get_X_y_data(dataset="test")[0]
write("edge_air.json", {{
    "shown": [float(stored["table"].loc["AIR", group]) for group in config],
    "again": [float(again.loc["AIR", group]) for group in config],
    "bounds": [config[group][side][end] for group in config for side in ("protected", "reference")
               for end in ("lower", "upper")],
    "tag": experiment.list_testsuite()["Tags"].iloc[0]["inputs"],
    "days": [str(day)[4:] for day in {0}.get_protected_data(dataset="test")[:, 1]],
    "labels": [int(label) for label in zoo.get_model("xgb-{0}").predict(X)]}})
""".format(name)


def _day_number(day):
    """Days since 1970-01-01 of a day text of any year, as NumPy reads it; None for none."""
    return None if day == "None" else int(np.datetime64(day, "D").astype(np.int64))


def _air_of_days(days, labels, protected, reference):
    """The adverse impact ratio of the rows on each side's closed range of days; where the two
    meet, the day they share belongs to the range below."""
    def rate(side, other):
        low, high = side
        after_low = low == other[1] and other[0] < low
        rows = [label for day, label in zip(days, labels)
                if day is not None and (low < day if after_low else low <= day) and day <= high]
        return sum(rows) / len(rows)
    return rate(protected, reference) / rate(reference, protected)


@pytest.mark.parametrize("name", sorted(_EDGE_DAYS))
def test_groups_from_either_end_of_the_calendar_are_added_registered_and_run_again(notebook, name):
    # The previous version raised pandas' "strftime not yet supported" registering the Berlin
    # result, and refused its own label "1-01-01" of the year-1 placeholders, so that even the
    # group its sliders offer first could not be added.
    days, held = _EDGE_DAYS[name]
    short = name.replace("-", "")
    book, page, panel, problems = open_panel(notebook, _edge_panel(short, days, held), _edge_scores(short))
    panel.get_by_text("Fairness Settings").wait_for()
    panel.scroll_into_view_if_needed()
    protected = panel.locator(".v-input--range-slider", has_text="Protected Range")
    reference = panel.locator(".v-input--range-slider", has_text="Reference Range")
    protected.wait_for()
    rows = panel.locator(".kavrin-content .v-container.pb-0 > .row")
    first, last = days[0], days[-1]
    # The group offered first, then the first day alone against the last one alone.
    page.wait_for_function("([slider, text]) => slider.innerText.includes(text)",
                           arg=[protected.element_handle(), "Protected Range: %s to " % first])
    panel.get_by_role("button", name="ADD").click()
    rows.first.wait_for()
    _set_days(page, protected, 0, 0)
    _set_days(page, reference, None, None)
    for slider, text in ((protected, "Protected Range: %s to %s" % (first, first)),
                         (reference, "Reference Range: %s to %s" % (last, last))):
        page.wait_for_function("([slider, text]) => slider.innerText.includes(text)",
                               arg=[slider.element_handle(), text])
    panel.get_by_role("button", name="ADD").click()
    page.wait_for_function("([area, count]) => area.querySelectorAll(':scope > .row').length === count",
                           arg=[panel.locator(".kavrin-content .v-container.pb-0").element_handle(), 2])
    texts = [row.split("\n") for row in rows.all_inner_texts()]
    ranges = [[re.fullmatch(r"\w+: \[(\S+), (\S+)\]", side).groups() for side in sides] for _, *sides in texts]
    assert [row[0] for row in texts] == ["Since", "Since"]
    assert ranges[0][0][0] == first and ranges[0][1][1] == last and ranges[0][0][1] == ranges[0][1][0]
    assert ranges[1] == [(first, first), (last, last)]
    assert sliders_fill_their_cells(page, panel)
    look_at_groups_and_metrics(book, page, panel, "edge-" + name)
    assert register_shown_result(book, page, panel)[0]["name"] == "diagnose_fairness"
    book.run_cell(3)
    scores = book.wait_for_file("edge_air.json")
    numbers = [_day_number(day) for day in scores["days"]]
    assert {day for day in scores["days"] if day != "None"} == set(days)
    for shown, sides in zip(scores["shown"], ranges):
        hand = _air_of_days(numbers, scores["labels"], *[[_day_number(day) for day in side] for side in sides])
        assert math.isclose(shown, hand, rel_tol=1e-12), (sides, shown)
    # Read back from the store, the groups score the same rows; the run tags write a zoned bound
    # past the calendar as the ISO text the result stores of it.
    assert scores["again"] == scores["shown"]
    for bound in scores["bounds"]:
        assert isinstance(bound, str) and (bound[:5] != "12000" or repr(bound) in scores["tag"])
    assert any(bound[:5] == "12000" for bound in scores["bounds"]) == (name == "berlin-12000")
    assert problems == []
