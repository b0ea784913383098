"""Settings and tab entries that the model test and model comparison panels share."""

from __future__ import annotations

import ipyvuetify as v

from kavrin.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION_METRICS

ALL_FEATURES = "All Features"
RESILIENCE_METHODS = ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"]


def task_metrics(task_type):
    """The metric names of a task type: the classification ones for "Classification", else
    the regression ones (the constants' own list)."""
    return CLASSIFICATION_METRICS if task_type == CLASSIFICATION else REGRESSION_METRICS


def number_setting(default, step, low, high, label, type_=float, bounds=None):
    """A number field's setting; ``default`` is a text. A value below ``low`` is refused, and
    one beyond ``high`` too for a whole number (``type_`` int) or when ``bounds`` says so
    ("closed": from ``low`` to ``high``; "open": strictly between them), where the test
    would fail."""
    info = {"step": step, "min": low, "max": high}
    if bounds is not None:
        info["bounds"] = bounds
    return {"default": default, "type": type_, "info": info, "label": label}


def choice_setting(default, info, label):
    """A choice among texts."""
    return {"default": default, "type": str, "info": info, "label": label}


def coverage_setting(task_type):
    """"Expected Coverage", disabled for classification (prediction sets have no width to
    trade against it)."""
    # Neither a coverage of 0 nor one of 1 leaves a miscoverage to calibrate.
    setting = number_setting("0.9", 0.1, 0, 1, "Expected Coverage", bounds="open")
    setting["disabled"] = task_type == CLASSIFICATION
    return setting


def worst_width_setting(task_type):
    """The reliability "Worst Ratio", the share of the widest intervals marked unreliable:
    disabled for classification, whose unreliable samples are those of an uncertain
    prediction set, whatever the ratio."""
    setting = number_setting("0.1", 0.1, 0, 1, "Worst Ratio")
    setting["disabled"] = task_type == CLASSIFICATION
    return setting


def tab_entry(display_name, panel_func, update_func, icon):
    """A tab of ``switch_dict``, not built yet and without a result."""
    return {"display_name": display_name, "panel_func": panel_func, "update_func": update_func, "icon": icon,
            "output_area": [], "latest_result": None}


def build_tab(panel, key, make_cards):
    """Lay a tab out once: its update runs first and the row of ``make_cards()`` is kept only
    after it, so a tab whose update failed is built again when next shown."""
    tab = panel.switch_dict[key]
    if len(tab["output_area"]) != 0:
        return
    tab["update_func"]()
    tab["output_area"] = [v.Row(children=make_cards())]


def follow_dataset(panel):
    """Rewrite the settings that follow the panel's data set (its task's metrics as the
    choices and defaults of every "metric", its features after "All Features", the coverage
    and reliability "Worst Ratio" controls enabled for regression only), then give them their
    values and rebuild their widgets."""
    metrics = task_metrics(panel.ds.task_type)
    settings = panel.param_dict
    for tab in ("performance", "robustness", "resilience"):
        if "metric" in settings[tab]:
            settings[tab]["metric"]["info"] = metrics
            settings[tab]["metric"]["default"] = metrics[0]
    settings["robustness"]["perturb_features"]["info"] = [ALL_FEATURES] + list(panel.ds.feature_names)
    settings["robustness"]["perturb_features"]["default"] = ALL_FEATURES
    for key in ("alpha", "threshold"):
        if key in settings["reliability"]:
            settings["reliability"][key]["disabled"] = panel.ds.task_type == CLASSIFICATION
    panel.sort_out_param()
    for tab in ("performance", "robustness", "resilience", "reliability"):
        panel.refresh_setting_widgets(tab)


# The four tabs of the test and comparison panels: key, title and icon.
TESTING_TABS = (
    ("performance", "Performance", "mdi-chart-bar"),
    ("reliability", "Reliability", "mdi-sticker-check-outline"),
    ("robustness", "Robustness", "mdi-clipboard-list-outline"),
    ("resilience", "Resilience", "mdi-file-search-outline"),
)


def testing_tab_table(panel):
    """The ``switch_dict`` of the four tabs: each built by the panel's ``_<tab>_panel`` and
    computed by its ``_update_<tab>``."""
    return {key: tab_entry(title, getattr(panel, "_%s_panel" % key), getattr(panel, "_update_" + key), icon)
            for key, title, icon in TESTING_TABS}
