"""The explainability panel in a real JupyterLab page: models chosen, tabs opened and bars clicked by hand."""

from __future__ import annotations

from tests.browser.dashboard_cells import (chart_state, charts, charts_fit_their_cards, choose, credit_panel,
                                           open_panel, panel_alert, register_shown_result, toggle_side_bar,
                                           type_setting, wait_for_charts)

_PANEL = """
from kavrin.dashboard.panels.style import apply_css

apply_css()
experiment.test_explainability()
"""

# Where on the page the bar of a feature lies, in a horizontal bar chart.
_BAR_POINT = """
([element, feature]) => {
  const chart = window.echarts.getInstanceByDom(element);
  const bar = chart.getOption().series[0].data.find((item) => item.value[1] === feature);
  const point = chart.convertToPixel({seriesIndex: 0}, [bar.value[0] / 2, feature]);
  const box = element.getBoundingClientRect();
  return [box.left + point[0], box.top + point[1]];
}
"""

# Where on the page the row of a feature lies in the middle of the grid, and where its bar ends.
_ROW_POINT = """
([element, feature]) => {
  const chart = window.echarts.getInstanceByDom(element);
  const bar = chart.getOption().series[0].data.find((item) => item.value[1] === feature);
  const grid = chart.getModel().getComponent('grid').coordinateSystem.getRect();
  const row = chart.convertToPixel({yAxisIndex: 0}, feature);
  const end = chart.convertToPixel({seriesIndex: 0}, [bar.value[0], feature])[0];
  const box = element.getBoundingClientRect();
  return {x: box.left + grid.x + grid.width / 2, y: box.top + row, barEnd: box.left + end};
}
"""

_TITLE = "(element) => window.echarts.getInstanceByDom(element).getOption().title[0].text"
_FEATURES = ("(element) => window.echarts.getInstanceByDom(element).getOption().series[0].data"
             ".map((bar) => bar.value[1])")


def wait_for_effect(page, panel, feature):
    """Wait until the second chart of the panel is the effect chart of ``feature``."""
    page.wait_for_function(
        """([root, feature]) => {
          const drawn = root.querySelectorAll('.kavrin-content [_echarts_instance_]');
          const chart = drawn.length > 1 && window.echarts.getInstanceByDom(drawn[1]);
          const title = chart && chart.getOption().title;
          return Boolean(title && title.length && String(title[0].text).startsWith(feature));
        }""",
        arg=[panel.element_handle(), feature],
    )


def click_bar(page, chart, feature):
    x, y = page.evaluate(_BAR_POINT, [chart.element_handle(), feature])
    page.mouse.click(x, y)


def test_the_explainability_panel_by_clicks(notebook):
    book, page, panel, problems = open_panel(notebook, _PANEL)
    # The first model is the mixture of experts: its global tab offers the expert choice.
    drawn = wait_for_charts(page, panel, 2)
    panel.scroll_into_view_if_needed()
    assert panel.locator(".kavrin-settings .v-select", has_text="model_idx").count() == 1
    book.screenshot("explainability-global-moe.png", panel)

    # A click on the bar of a feature draws that feature's effect in the second card.
    importance = charts(panel).first
    feature = page.evaluate(_FEATURES, importance.element_handle())[0]
    click_bar(page, importance, feature)
    wait_for_effect(page, panel, feature)
    book.screenshot("explainability-global-moe-clicked.png", panel)

    # XGBoost at 1280 px: its global tab highlights the most important feature, whose effect
    # it draws first.
    page.set_viewport_size({"width": 1280, "height": 1000})
    choose(page, panel, "Model", "xgb")
    drawn = wait_for_charts(page, panel, 2, drawn)
    assert panel.locator(".kavrin-settings .v-select", has_text="model_idx").count() == 0
    importance, effect = charts(panel).first, charts(panel).nth(1)
    features = page.evaluate(_FEATURES, importance.element_handle())
    assert chart_state(page, importance)["highlighted"] == [features[-1]]
    # The least important feature's bar is too short to hit: a click across its row, well
    # beside the bar, draws its effect, and the highlight moves to its bar.
    feature = features[0]
    row = page.evaluate(_ROW_POINT, [importance.element_handle(), feature])
    assert row["x"] > row["barEnd"] + 20
    page.mouse.click(row["x"], row["y"])
    wait_for_effect(page, panel, feature)
    # Laid out afresh when the side bar closes and opens again, the charts still agree.
    for turn in range(3):
        shown = chart_state(page, importance)
        assert shown["highlighted"] == [feature] and shown["colours"] == ["#ff7f0e"], turn
        assert chart_state(page, effect)["title"].startswith(feature + " "), turn
        if turn < 2:
            toggle_side_bar(page, importance)
        if turn == 0:
            book.screenshot("explainability-global-xgb-side-bar-closed.png", panel)
    book.screenshot("explainability-global-xgb.png", panel)
    # Enlarged, the chart opens with the same bar highlighted; a click on another bar there
    # answers as in the panel: the effect beside is drawn for it, and the panel's chart
    # highlights it too once the enlarged view is closed.
    panel.locator(".kavrin-content .vizorane-enlarge").first.click()
    enlarged = page.locator(".vizorane-popup [_echarts_instance_]")
    enlarged.wait_for()
    assert chart_state(page, enlarged)["highlighted"] == [feature]
    feature = features[-2]
    click_bar(page, enlarged, feature)
    wait_for_effect(page, panel, feature)
    shown = chart_state(page, enlarged)
    assert shown["highlighted"] == [feature] and shown["colours"] == ["#ff7f0e"]
    book.screenshot("explainability-global-xgb-enlarged.png", page.locator(".vizorane-popup"))
    page.keyboard.press("Escape")
    enlarged.wait_for(state="detached")
    assert chart_state(page, importance)["highlighted"] == [feature]
    assert chart_state(page, effect)["title"].startswith(feature + " ")
    registered = register_shown_result(book, page, panel)
    assert registered[0]["name"] == "explain_global" and registered[0]["tags"]["model"] == "xgb"
    assert "'feature': '%s'" % feature in registered[0]["tags"]["inputs"]

    # The local tab of XGBoost, then of the mixture of experts.
    panel.locator(".v-list-item", has_text="Local").click()
    drawn = wait_for_charts(page, panel, 2, drawn)
    titles = [page.evaluate(_TITLE, chart.element_handle()) for chart in charts(panel).all()]
    assert titles[0].endswith(" (FI)") and titles[1].endswith(" (EI)")
    assert charts_fit_their_cards(page, panel)
    book.screenshot("explainability-local-xgb.png", panel)
    choose(page, panel, "Model", "moe")
    wait_for_charts(page, panel, 2, drawn)
    book.screenshot("explainability-local-moe.png", panel)
    assert problems == []


# Where the close button of an alert lies against its alert and against the panel's content.
_ALERT_BOXES = """
(alert) => {
  const box = (element) => { const r = element.getBoundingClientRect(); return [r.left, r.right, r.top, r.bottom]; };
  return {alert: box(alert), close: box(alert.querySelector('button')),
          content: box(alert.closest('.kavrin-content')), lineHeight: parseFloat(getComputedStyle(alert).lineHeight)};
}
"""


# The panel kept in the kernel, whose sample check the next cells make fail with a long message
# (a path without blanks) and mend again.
_KEPT_PANEL = """
from kavrin.dashboard.panels import ExplainabilityPanel
from kavrin.dashboard.panels.style import apply_css

apply_css()
panel = ExplainabilityPanel(experiment)
panel.show_panel()
"""

_LONG_MESSAGE = """
def unreadable(partition):
    raise ValueError("Cannot read " + "/srv/kavrin/registry/artifacts/" * 12 + "model.pkl: the file was removed "
                     "while the panel was open; register the model again in the model zoo panel.")

panel._sample_index = unreadable
"""

_MENDED = """
del panel._sample_index
"""


def test_a_refused_sample_index_is_named_until_one_it_takes(notebook):
    book, page, panel, problems = open_panel(notebook, _KEPT_PANEL, _LONG_MESSAGE, _MENDED)
    drawn = wait_for_charts(page, panel, 2)
    choose(page, panel, "Model", "xgb")
    drawn = wait_for_charts(page, panel, 2, drawn)
    panel.locator(".v-list-item", has_text="Local").click()
    drawn = wait_for_charts(page, panel, 2, drawn)

    # Beyond the partition: the alert names the setting and the rows there are; no chart stays.
    type_setting(panel, "Sample Index", "5000")
    alert = panel_alert(panel)
    alert.wait_for()
    assert alert.inner_text().strip() == ("Sample Index must be a whole number from 0 to 119 "
                                          "(partition test has 120 rows); got 5000.")
    assert charts(panel).count() == 0
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        book.screenshot("explainability-refused-sample-index-%d.png" % width, panel)

    # An emptied field is named too, in the one alert.
    type_setting(panel, "Sample Index", "")
    alert.filter(has_text="got an empty field").wait_for()
    assert alert.count() == 1

    # One alert at a time; a long message wraps inside it, its close button in view.
    book.run_cell(3)
    type_setting(panel, "Sample Index", "8")
    alert.filter(has_text="the file was removed").wait_for()
    assert alert.count() == 1
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        boxes = page.evaluate(_ALERT_BOXES, alert.element_handle())
        left, right, top, bottom = boxes["alert"]
        assert boxes["content"][0] - 1 <= left and right <= boxes["content"][1] + 1
        close = boxes["close"]
        assert left <= close[0] and close[1] <= right and top <= close[2] and close[3] <= bottom
        assert bottom - top > 3 * boxes["lineHeight"]  # wrapped onto several lines
        book.screenshot("explainability-long-alert-%d.png" % width, panel)

    # A sample the partition has: the charts come back and the alert goes.
    book.run_cell(4)
    type_setting(panel, "Sample Index", "7")
    wait_for_charts(page, panel, 2, drawn)
    alert.wait_for(state="detached")
    book.screenshot("explainability-sample-index-taken.png", panel)
    assert problems == []


# The credit data set with one row in five missing x2, an XGBoost model trained on its gaps, and
# the experiment "Gaps" on it, whose explainability panel the launcher opens.
_GAPPY_PANEL = credit_panel("gappy", "Gaps", ["Gender", "Age", "Region", "Married"], "test_explainability", """
    frame.loc[frame.index % 5 == 0, "x2"] = np.nan
    """)

# The boxes of the texts a chart drew, [left, top, right, bottom] in the chart's pixels, with
# the chart's size.
_DRAWN_TEXTS = """
(element) => {
  const chart = window.echarts.getInstanceByDom(element);
  chart.getZr().flush();
  const texts = chart.getZr().storage.getDisplayList(true).filter((el) => el.style && typeof el.style.text === 'string'
    && el.style.text.trim() && !el.invisible && !el.ignore).map((el) => {
    const box = el.getBoundingRect().clone();
    const transform = el.getComputedTransform();
    if (transform) box.applyTransform(transform);
    return {text: el.style.text, box: [box.x, box.y, box.x + box.width, box.y + box.height]};
  });
  return {texts, width: chart.getWidth(), height: chart.getHeight()};
}
"""


def _missing_label_reads(page, chart):
    """Whether the chart draws the label "missing" once, inside the chart and clear of its other texts."""
    drawn = page.evaluate(_DRAWN_TEXTS, chart.element_handle())
    labels = [text["box"] for text in drawn["texts"] if text["text"] == "missing"]
    others = [text["box"] for text in drawn["texts"] if text["text"] != "missing"]
    if len(labels) != 1:
        return False
    left, top, right, bottom = labels[0]
    inside = left >= 0 and top >= 0 and right <= drawn["width"] and bottom <= drawn["height"]
    return inside and not any(left < o[2] and o[0] < right and top < o[3] and o[1] < bottom for o in others)


def test_the_effect_of_a_feature_with_gaps_shows_its_missing_cell_beside_the_curve(notebook):
    book, page, panel, problems = open_panel(notebook, _GAPPY_PANEL)
    page.set_viewport_size({"width": 1280, "height": 1000})
    wait_for_charts(page, panel, 2)
    importance, effect = charts(panel).first, charts(panel).nth(1)
    assert "x2" in page.evaluate(_FEATURES, importance.element_handle())
    # A click on the bar of x2, the feature rows miss, draws its effect: the curve, and at its
    # right the effect where x2 is missing, under its own label.
    click_bar(page, importance, "x2")
    wait_for_effect(page, panel, "x2")
    panel.scroll_into_view_if_needed()
    missing = page.evaluate("(element) => window.echarts.getInstanceByDom(element).getOption().series[1].data",
                            effect.element_handle())
    assert len(missing) == 1 and missing[0][0] == "missing" and isinstance(missing[0][1], float)
    for width in (1280, 1440):
        page.set_viewport_size({"width": width, "height": 1000})
        # Laid out for the new width: the chart is as wide as the element it draws in.
        page.wait_for_function("(element) => window.echarts.getInstanceByDom(element).getWidth()"
                               " === element.clientWidth", arg=effect.element_handle())
        chart_state(page, effect)  # its transitions over
        assert charts_fit_their_cards(page, panel), width
        assert _missing_label_reads(page, effect), width
        book.screenshot("explainability-effect-missing-%d.png" % width, panel)
    # The shown result is the clicked feature's, as the kernel registers it.
    registered = register_shown_result(book, page, panel)
    assert registered[0]["name"] == "explain_global" and registered[0]["tags"]["model"] == "xgb-gappy"
    assert "'feature': 'x2'" in registered[0]["tags"]["inputs"]
    assert problems == []
