"""The model tuning panel ("Model Tuning"): grid or random search of one model type, and registration
of a tuned candidate."""

from __future__ import annotations

import copy
import math
from typing import Optional

import ipyvuetify as v
import ipywidgets
import numpy as np
from sklearn.model_selection import train_test_split

from kavrin.dashboard.custom_widgets import KavrinRegisterDataTable
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._model_support import (
    MONOTONE_LISTS,
    ROW_CLASS,
    TABLE_CLASS,
    TableStyle,
    add_notice,
    change_dataset,
    check_new_model_name,
    choose_model_type,
    close_all,
    fixed_kwargs,
    heading,
    hide,
    is_monotone,
    leaderboard_of,
    model_entry,
    monotone_constraints,
    quiet,
    require_data,
    set_up,
    set_up_model_type,
    show,
    task_type,
)
from kavrin.dashboard.panels.base import BasePanel
from kavrin.dashboard.panels.config import MODEL_DICT
from kavrin.dashboard.utils.setting_values import setting_value
from kavrin.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from kavrin.models.tune.utils import failed_candidates, recorded_fit_errors, visualize_parallel_plot
from kavrin.testsuite.utils.metrics import undefined_metric_reason
from kavrin.utils.constants import CLASSIFICATION_METRICS, REGRESSION, REGRESSION_METRICS
from kavrin.utils.results import ValidationResult

# The caption of a row's parameter select names its type; the run reads "Integer" back.
TYPE_NAMES = {str: "Categorical", int: "Integer", float: "Continuous", list: "List"}
CAPTION = "Parameter: "
# Column widths (``sm``) of a row. The parameter select is wide enough for its caption
# ("Parameter: Continuous") at the widths JupyterLab gives a cell; the value widgets of a
# tuned row share what is left (True), and the close button takes its own width.
SELECT_WIDTH = "4"
FIXED_VALUE_WIDTH = "4"
SHARED_WIDTH = True
CLOSE_WIDTH = "auto"
METHODS = ("Grid", "Random")
VALIDATION_SHARE = 0.2
# Candidates of a number range searched at random without a count.
RANDOM_POINTS = 10000

NO_PARAMETER = "No parameter is set"
REPEATED = "Repeated tuning parameters are not allowed"
TUNED_AND_FIXED = "Same parameter cannot be tuned and fixed at the same time"
NO_METRIC = "No metric is selected"


# The "Search Iterations" field and a row's "Points", checked as settings: each candidate is a
# fit, and a row's points are held as one array.
ITERATIONS = {"type": int, "info": {"min": 1, "max": 1000}, "label": "Search Iterations"}
POINTS_MAX = RANDOM_POINTS


def _caption(type_):
    return CAPTION + TYPE_NAMES[type_]


def _column(widget, width):
    return v.Col(class_="d-flex py-0", cols="14", sm=width, children=[widget])


def _close_button():
    return v.Btn(color="primary", outlined=True, icon=True, children=[v.Icon(children=["mdi-window-close"])])


def _decimals(step):
    """The power of ten of the last digit of the shortest text of ``step``, without its sign
    (0 for a step that is no finite number, which has no digits)."""
    if not math.isfinite(step):
        return 0
    text = repr(float(step))
    if "e" in text:
        mantissa, exponent = text.split("e")
        digits = len(mantissa.split(".")[1]) if "." in mantissa else 0
        return abs(int(exponent) - digits)
    return len(text.split(".")[1])


def search_space(min_, max_, grid_=5, method="Grid", integer=False, transform="Linear"):
    """The candidate values of one tuned number between ``min_`` and ``max_``.

    Parameters
    ----------
    min_, max_ : float
        The bounds.
    grid_ : int or None, default=5
        The number of candidates; None (only for a random search of a non-integer) gives 10000.
        With 1 the result is ``[min_]``, a whole number for an integer (rounded half to even).
    method : str, default="Grid"
        The search method; a grid needs a count.
    integer : bool, default=False
        Whether the candidates are whole numbers (rounded half to even).
    transform : str, default="Linear"
        The spacing: "Linear" (rounded to the decimals of the step), "Logarithmic" (even in
        the base-10 logarithm; bounds below 1e-16 are raised to it) or "Exponential" (even in
        the powers of ten; bounds in [0, 10)).

    Returns
    -------
    list
        The candidates, ascending; a linear range too wide for a double gives candidates
        that are no finite number.

    Raises
    ------
    ValueError
        "n_grid cannot be None when type is integer", "n_grid cannot be None when method is
        grid", "n_grid must larger than 0", "Min value cannot be larger than max value",
        "n_grid of integer should be less than (max-min)", "Logarithm scale only allows value
        larger than 0", "Exponential scale only allows range [0,10)", or for another scale.
    """
    if grid_ is None:
        if integer:
            raise ValueError("n_grid cannot be None when type is integer")
        if method == "Grid":
            raise ValueError("n_grid cannot be None when method is grid")
        grid_ = RANDOM_POINTS
    elif grid_ == 1:
        return [int(np.rint(min_))] if integer else [min_]
    elif grid_ < 1:
        raise ValueError("n_grid must larger than 0")
    if min_ > max_:
        raise ValueError("Min value cannot be larger than max value")
    index = np.arange(int(grid_), dtype=float)
    if transform == "Linear":
        if integer:
            step = float(np.floor((max_ - min_) / (grid_ - 1)))
            if step == 0:
                raise ValueError("n_grid of integer should be less than (max-min)")
        else:
            step = (max_ - min_) / (grid_ - 1)
        # Past the range of a double the candidates overflow to no finite number, which the
        # run refuses, naming its row.
        with np.errstate(over="ignore", invalid="ignore"):
            values = np.round(min_ + index * step, _decimals(step))
    elif transform == "Logarithmic":
        if min_ < 0:
            raise ValueError("Logarithm scale only allows value larger than 0")
        lower, upper = np.log10(max(min_, 1e-16)), np.log10(max(max_, 1e-16))
        values = 10 ** (lower + index * ((upper - lower) / (grid_ - 1)))
    elif transform == "Exponential":
        if max_ >= 10 or min_ < 0:
            raise ValueError("Exponential scale only allows range [0,10)")
        lower, upper = 10.0 ** min_, 10.0 ** max_
        values = np.log10(lower + index * ((upper - lower) / (grid_ - 1)))
    else:
        raise ValueError("Unknown scale " + repr(transform) + "; the scales are Linear, Logarithmic and Exponential.")
    if integer:
        return [int(value) for value in np.rint(values)]
    return [float(value) for value in values]


# The largest bound of a linear range whose candidates all stay finite: a candidate v is
# rounded to the k decimals of the step by computing v * 10**k, and with both bounds within
# 1e154 neither v nor 10**k (k is at most the step's power of ten) exceeds 1e154, so their
# product stays below the largest double.
LINEAR_BOUND = 1e154


def _refuse_not_finite(name, scale, low, high, values):
    """Refuse the candidates of the row of ``name`` when some are no finite number, naming
    the bound to change: the linear scale rounds each candidate to the decimals of its step,
    which overflows for bounds beyond ``LINEAR_BOUND`` (or underflows for a step too small
    for a double)."""
    lost = sum(1 for value in values if not math.isfinite(value))
    if not lost:
        return
    ends = [(end, value) for end, value in (("Min", low), ("Max", high)) if abs(value) > LINEAR_BOUND]
    # A range of positive numbers spanning many powers of ten is the logarithmic scale's.
    other_scale = ", or the Logarithmic scale" if scale == "Linear" and low >= 0 else ""
    if not ends:
        raise ValueError("The %s range of %s from %s to %s gives %d of its %d candidates as no finite number: its "
                         "step is too small to round them to. Choose a Min and a Max further apart%s."
                         % (scale, name, low, high, lost, len(values), other_scale))
    named = " and ".join("%s of %s (%s)" % (end, name, value) for end, value in ends)
    size = "too large" if all(value > 0 for _, value in ends) else "too large in magnitude"
    settings = " and a ".join(end for end, _ in ends)
    bound = "of at most %g" % LINEAR_BOUND if ends == [("Max", high)] and high > 0 else "from %g to %g" % (
        -LINEAR_BOUND, LINEAR_BOUND)
    raise ValueError("%s %s %s for the %s scale, which rounds its candidates to the decimals of their step: %d of "
                     "its %d candidates overflow to no finite number. Choose a %s %s%s."
                     % (named, "is" if len(ends) == 1 else "are", size, scale, lost, len(values), settings, bound,
                        other_scale))


def _check_grid_size(param_space):
    """Refuse a grid of more candidates than a row may have points: the search lists them all
    before its first fit."""
    sizes = {name: len(values) for name, values in param_space.items()}
    total = math.prod(sizes.values())
    if total > POINTS_MAX:
        tuned = " x ".join("{:,} values of {}".format(size, name) for name, size in sizes.items() if size > 1)
        raise ValueError("The grid holds {:,} candidates ({}), more than the {:,} a grid search takes: choose fewer "
                         "Points or values, or the Search Method Random.".format(total, tuned, POINTS_MAX))


class ModelTunePanel(BasePanel):
    """Panel for tuning and registering models

    One tab: rows of tuned parameters (a scale, minimum, maximum and number of candidates
    for a number; candidate values for a text) and of fixed ones (the monotone-constraint
    lists among them), a grid or random search on a hold-out split of the training rows
    (80 % fitted, 20 % scored), its parallel-coordinates chart and leaderboard, and a register
    icon per leaderboard row that trains the candidate under the "-Tuned" name into the
    panel's model zoo and registers it.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The panel's settings; None gives {"tune": {}}.
    """

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        set_up(self, "tune", param_dict, self._tune_panel)
        set_up_model_type(self)
        self.result_table = KavrinRegisterDataTable(items=[], headers=[], style_="width: 100%", class_=TABLE_CLASS)
        self.method_select = component.PanelSelect(
            class_="my-2", outlined=True, required=True, dense=True, hide_details=True, v_model=METHODS[0],
            label="Search Method", items=list(METHODS))
        self.method_select.guard = self.guard
        metrics = self._task_metrics()
        self.metric_select = component.PanelSelect(
            class_="my-2", outlined=True, required=True, dense=True, hide_details=True, multiple=True,
            v_model=[metrics[0]], label="Search Metrics", items=list(metrics))
        self.grid_select = component.PanelTextField(
            class_="my-2", label="Search Iterations", v_model=5, type="number", required=True, hide_details=True,
            outlined=True, dense=True)
        self.grid_select.hide()
        self.fixed_height += 150
        self.snackbar = None
        self.search_result = None
        self.new_search_result = None
        # What a registration rebuilds the run's model from: its class, constructor
        # arguments and the parameters that only name the run's fixed lists.
        self._run = None
        # Above the leaderboard: which candidates have no score, and why.
        self.leaderboard_notes = v.Html(tag="div", children=[])
        self.register_card = v.Card(class_="mb-2 px-4 pt-4 mt-2", children=[
            heading("Tuning Leaderboard"), self.leaderboard_notes,
            v.Row(align="center", children=[self.result_table, TableStyle()])])
        hide(self.register_card)

        def iter_show(widget, event, data):
            if data == "Grid":
                self.grid_select.hide()
            elif data == "Random":
                self.grid_select.show()

        self.method_select.on_event("change", iter_show)
        self.result_table.on_click(self.guard(self.register_model))

    def _task_metrics(self):
        return REGRESSION_METRICS if task_type(self.ds) == REGRESSION else CLASSIFICATION_METRICS

    # -- the search space ---------------------------------------------------------------------------

    @staticmethod
    def _get_search_space(min_, max_, grid_=5, method="Grid", integer=False, transform="Linear"):
        """The candidate values of one tuned number; see :func:`search_space`."""
        return search_space(min_, max_, grid_=grid_, method=method, integer=integer, transform=transform)

    def _tune_columns(self, entry):
        """The value columns of a tuned parameter's row."""
        widgets = component.get_param_tune_widget(param_value=entry["default"], param_type=entry["type"],
                                                  param_widget_info=entry["info"])
        if self.method_select.v_model == "Random" and entry["type"] is float:
            # A random search draws among many values unless the person asks for a count.
            widgets[-1].v_model = ""
        if isinstance(widgets, tuple):
            return [_column(widget, SHARED_WIDTH) for widget in widgets]
        return [_column(widgets, SHARED_WIDTH)]

    def add_one_line(self, widget=None, event=None, data=None):
        """Add a row of a tuned parameter, on the first tunable parameter."""
        names = list(self.available_tuning_param)
        if not names:
            raise ValueError("Model " + self.model_obj + " has no parameter that can be tuned.")
        area = self.area
        new_select = v.Select(outlined=True, required=True, dense=True, hide_details=True, items=names,
                              v_model=names[0], label="Parameter")
        entry = self.available_tuning_param[names[0]]
        columns = self._tune_columns(entry)
        new_select.label = _caption(entry["type"])
        minus_but = _close_button()
        row_widget = v.Row(class_="py-2 " + ROW_CLASS, align="center",
                           children=[_column(new_select, SELECT_WIDTH)] + columns + [_column(minus_but, CLOSE_WIDTH)])

        def remove_wid(widget, event, data):
            removed = list(row_widget.children)
            row_widget.children = []
            area.children = [row for row in area.children if row.children]
            close_all(removed)

        def related_wid(widget, event, data):
            entry = self.available_tuning_param[widget.v_model]
            columns = self._tune_columns(entry)
            new_select.label = _caption(entry["type"])
            old = list(row_widget.children)
            row_widget.children = [old[0]] + columns + [old[-1]]
            close_all(old[1:-1])

        new_select.on_event("change", self.guard(related_wid))
        minus_but.on_event("click", self.guard(remove_wid))
        area.children = list(area.children) + [row_widget]

    def add_one_line2(self, widget=None, event=None, data=None):
        """Add a row of a fixed parameter, on the model's first parameter."""
        table = self.model_param_dict[self.model_obj]
        names = list(table)
        if not names:
            raise ValueError("Model " + self.model_obj + " has no parameter to fix.")
        new_select = v.Select(outlined=True, required=True, dense=True, hide_details=True, items=names,
                              v_model=names[0], label="Fixed Parameter")
        entry = table[names[0]]
        new_select.label = _caption(entry["type"])
        minus_but = _close_button()
        row_widget2 = v.Row(class_="py-2 " + ROW_CLASS, align="center", children=[
            _column(new_select, SELECT_WIDTH), self._fixed_column(entry), _column(minus_but, CLOSE_WIDTH)])

        def remove_wid(widget, event, data):
            # The emptied row stays in its place; a run passes over it.
            removed = list(row_widget2.children)
            row_widget2.children = []
            close_all(removed)

        def related_wid2(widget, event, data):
            entry = table[widget.v_model]
            new_select.label = _caption(entry["type"])
            column = self._fixed_column(entry)
            old = list(row_widget2.children)
            row_widget2.children = old[:-2] + [column] + old[-1:]
            close_all(old[-2:-1])

        new_select.on_event("change", self.guard(related_wid2))
        minus_but.on_event("click", self.guard(remove_wid))
        self.area2.children = list(self.area2.children) + [row_widget2]

    @staticmethod
    def _fixed_column(entry):
        return _column(component.get_param_widget(label=entry["label"], default=entry["default"], type=entry["type"],
                                                  info=entry["info"], hide_details=True), FIXED_VALUE_WIDTH)

    # -- the tab --------------------------------------------------------------------------------------

    def _tune_panel(self):
        """Build the tuning tab for the current model type, unless it is built."""
        tab = self.switch_dict["tune"]
        if tab["output_area"]:
            return
        table = self.model_param_dict[self.model_obj]
        self.available_tuning_param = {name: entry for name, entry in table.items()
                                       if entry["type"] in (str, float, int) and name != "random_state"}
        self.tune_out = ipywidgets.Output()
        self.model_train_progress = v.ProgressLinear(indeterminate=True, style_="width: 80%; margin: 20px")
        hide(self.model_train_progress)
        self.add_but = v.Btn(class_="py-2", color="primary", outlined=True, children=["ADD"])
        self.area = v.Col(class_="pb-0", align="center", children=[])
        self.new_model_name = v.TextField(label="Model Name", v_model=self.model_name + "-Tuned", required=True,
                                          hide_details=True, dense=True, outlined=True, disabled=True)
        self.add_but.on_event("click", self.guard(self.add_one_line))
        self.second_add_but = v.Btn(class_="py-2", color="primary", outlined=True, children=["ADD"])
        self.area2 = v.Col(class_="pb-0", align="center", children=[])
        self.second_add_but.on_event("click", self.guard(self.add_one_line2))
        self.tune_btn = v.Btn(color="primary", style_="width: 100%", children=["Tune"])
        self.tune_btn.on_event("click", self.guard(self.tune_model))
        hide(self.register_card)

        def title(text):
            return v.Row(align="center", children=[v.Html(tag="div", class_="text-subtitle1", children=[text])])

        tab["output_area"] = [
            v.Card(class_="px-4 py-4 mb-4", children=[
                title("Tuning Parameters"),
                v.Row(class_="pb-0", align="center", children=[self.area]),
                v.Row(class_="pb-2 pt-0 px-4", align="center", children=[self.add_but]),
                v.Row(class_="py-2", align="center", children=[v.Divider()]),
                title("Fixed Parameters"),
                v.Row(class_="pb-0", align="center", children=[self.area2]),
                v.Row(class_="pb-2 pt-0 px-4", align="center", children=[self.second_add_but]),
                v.Row(align="center", children=[self.model_train_progress]),
            ]),
            v.Row(class_="mb-2 pb-2 pt-0 px-4", align="center", children=[
                v.Col(class_="d-flex py-0", cols="12", sm="3", children=[self.tune_btn]),
                v.Col(class_="d-flex py-0", cols="12", sm="4", children=[self.new_model_name])]),
            # The chart's width is the card's: it shrinks with the card, as charts elsewhere do.
            v.Card(class_="my-2", children=[self.tune_out]),
            self.register_card,
        ]

    def _rebuild_tab(self):
        """Build the tab afresh (after a change of data set or model type)."""
        tab = self.switch_dict["tune"]
        replaced = [widget for widget in tab["output_area"] if widget is not self.register_card]
        tab["output_area"] = []
        self.initialize_panel()
        close_all(replaced)

    def _forget_run(self):
        """Drop the last run: its model, candidates, chart and leaderboard."""
        self.model = None
        self.search_result = None
        self.new_search_result = None
        self._run = None
        self.switch_dict["tune"]["latest_result"] = None
        with self.result_table.hold_sync():
            self.result_table.items = []
            self.result_table.headers = []
            self.result_table.sort_metric = ""
        component.show_notes(self.leaderboard_notes, [])
        hide(self.register_card)
        if self.switch_dict["tune"]["output_area"]:
            self.new_model_name.disabled = True
            component.show_outputs(self.tune_out)

    # -- the run ----------------------------------------------------------------------------------------

    def _read_rows(self):
        """The search space of the rows: the tuned and fixed values, the texts of the fixed
        lists, the category choices of the chart, and the constructor arguments of the fixed lists."""
        table = self.model_param_dict[self.model_obj]
        param_space, special_param, categorical, lists = {}, {}, {}, {}
        for row in self.area.children:
            cells = row.children
            if not cells:
                continue
            name = cells[0].children[0].v_model
            if len(cells) == 3:
                values = list(cells[1].children[0].v_model or [])
                categorical[name] = values
            else:
                scale, low, high, count = (cell.children[0].v_model for cell in cells[1:5])
                integer = cells[0].children[0].label.split(": ")[-1] == "Integer"
                # The range's ends are values of the parameter: its own range decides them.
                low, high = (setting_value(value, dict(table[name], label=end + " of " + name))
                             for end, value in (("Min", low), ("Max", high)))
                points = {"type": int, "info": {"min": 1, "max": POINTS_MAX}, "label": "Points of " + name}
                values = self._get_search_space(
                    min_=float(low), max_=float(high), grid_=None if count in ("", None) else setting_value(count, points),
                    method=self.method_select.v_model, integer=integer, transform=scale)
                _refuse_not_finite(name, scale, low, high, values)
            if name in param_space:
                raise ValueError(REPEATED)
            param_space[name] = values
        for row in self.area2.children:
            cells = row.children
            if not cells:
                continue
            name = cells[0].children[0].v_model
            if name in param_space:
                raise ValueError(TUNED_AND_FIXED)
            entry, value = table[name], cells[1].children[0].v_model
            if entry["type"] is list:
                special_param[name] = str(value)
                categorical[name] = [str(value)]
                lists[name] = list(value or [])
            else:
                param_space[name] = [setting_value(value, entry)]
        fixed = {}
        for name, chosen in lists.items():
            if name in MONOTONE_LISTS and is_monotone(table):
                fixed["monotone_constraints"] = monotone_constraints(
                    self.ds.feature_names, lists.get(MONOTONE_LISTS[0]), lists.get(MONOTONE_LISTS[1]))
            else:
                fixed[name] = chosen
        return param_space, special_param, categorical, fixed

    def tune_model(self, widget=None, event=None, data=None):
        """Run the search of the rows (the "Tune" button)."""
        show(self.model_train_progress)
        self.tune_btn.disabled = True
        try:
            self._tune()
        finally:
            hide(self.model_train_progress)
            self.tune_btn.disabled = False

    def _tune(self):
        require_data(self.ds)
        # What is shown always belongs to the last run, failed or not; a refusal is the
        # panel's alert.
        self._forget_run()
        method = self.method_select.v_model
        n_iter = None
        if method == "Random":
            n_iter = setting_value("" if self.grid_select.v_model is None else self.grid_select.v_model, ITERATIONS)
        param_space, special_param, categorical, fixed = self._read_rows()
        if not param_space:
            raise ValueError(NO_PARAMETER)
        metrics = list(self.metric_select.v_model or [])
        if not metrics:
            raise ValueError(NO_METRIC)
        if method == "Grid":
            _check_grid_size(param_space)
        model_obj = self.model_obj
        kwargs = {**fixed_kwargs(model_obj, self.model_type, self.ds), **fixed}
        model = MODEL_DICT[model_obj](**kwargs)
        positions = np.arange(self.ds.train_x.shape[0])
        train_positions, valid_positions = train_test_split(positions, test_size=VALIDATION_SHARE)
        cv = [(train_positions, valid_positions)]
        with quiet(), recorded_fit_errors() as fit_errors:
            if method == "Grid":
                result = ModelTuneGridSearch(self.ds, model).run(param_grid=param_space, cv=cv, metric=metrics)
            else:
                result = ModelTuneRandomSearch(self.ds, model).run(param_distributions=param_space, n_iter=n_iter,
                                                                   metric=metrics, cv=cv)
        failed = failed_candidates(fit_errors, len(result.value["params"]))
        new_search_result = result.value
        if special_param:
            candidates = copy.deepcopy(new_search_result["params"])
            for candidate in candidates:
                candidate.update(special_param)
            new_search_result["params"] = candidates
        options = self._parallel_chart(new_search_result, categorical, metrics)
        self._show_leaderboard(result.table, metrics, failed)
        component.show_notes(self.leaderboard_notes, self._leaderboard_notes(
            result.table, metrics, failed, lambda: self.ds.get_X_y_data(dataset="train")[1][valid_positions]))
        self.model = model
        self.search_result = result
        self.new_search_result = new_search_result
        self._run = {"model_obj": model_obj, "kwargs": kwargs, "special": set(special_param), "failed": failed}
        self.switch_dict["tune"]["latest_result"] = ValidationResult(key="tune", data=self.ds.name, model=model.name,
                                                                     options=options)
        self.new_model_name.disabled = False
        show(self.register_card)

    def _parallel_chart(self, new_search_result, categorical, metrics):
        # The chart has its card to itself: its axes, one per parameter and metric, need the width.
        options = visualize_parallel_plot(search_result=new_search_result, categorical_params_dict=categorical,
                                          index=True, metric_list=metrics,
                                          figsize=(self.flex_width() / 100, self.flex_height() / 100))
        table = self.model_param_dict[self.model_obj]
        for axis in options["parallelAxis"]:
            if axis["name"] in table and table[axis["name"]]["type"] is int:
                axis["min"], axis["max"] = None, None
        options["style"]["overflow"] = "hidden"
        component.show_outputs(self.tune_out, options)
        return options

    def _show_leaderboard(self, table, metrics, failed=None):
        """Show the tuner's ``table`` as the leaderboard; the candidates of ``failed`` (position
        to why its fit failed) get no register icon."""
        board = table.iloc[:, : table.shape[1] - (len(metrics) + 1)].reset_index()
        for metric in metrics:
            board[metric] = board[metric].astype(float).round(4)
        # Best first: the direction is read from the scored candidates (those without a score
        # come last, and the table keeps them there).
        first = board[metrics[0]].dropna()
        ascending = bool(len(first)) and bool(first.iloc[0] > first.iloc[-1])
        headers = [{"text": str(column), "value": str(column)} for column in board.columns]
        items = component.json_safe_records(board)
        for item in items:
            if item["index"] in (failed or {}):
                # A candidate without a model offers nothing to register.
                item["register"] = False
        with self.result_table.hold_sync():
            self.result_table.items = items
            self.result_table.headers = headers + [{"text": "Register", "value": "register"}]
            self.result_table.sort_metric = metrics[0]
            self.result_table.sort_asc = ascending

    @staticmethod
    def _leaderboard_notes(table, metrics, failed, validation_target):
        """The notes of the candidates of the tuner's ``table`` without a score: those whose fit
        failed (``failed``, position to its error), and those whose metric could not be
        computed on the validation rows (whose target ``validation_target()`` gives)."""
        cells, target = [], None
        for position, row in table.iterrows():
            candidate = "candidate %d" % position
            if position in failed:
                error = " ".join(failed[position].split()).rstrip(".")
                cells.append(("Every score", candidate, "its fit failed (%s), so it has no model to register" % error))
                continue
            for metric in metrics:
                if component.is_empty_cell(row[metric]):
                    if target is None:
                        target = validation_target()
                    cells.append((metric, candidate, undefined_metric_reason(metric, target, "the validation rows")))
        return component.empty_cell_notes(cells)

    def register_model(self, data):
        """Train the candidate of a leaderboard row under the typed name and register it."""
        self.result_table.disable_btn = True
        show(self.model_train_progress)
        try:
            self._register(data)
        finally:
            hide(self.model_train_progress)
            self.result_table.disable_btn = False

    def _register(self, data):
        name = self.new_model_name.v_model or ""
        check_new_model_name(name)
        if self._run is None:
            raise ValueError("There is no tuning result to register: run a search first.")
        position = int(data["index"])
        if position in self._run["failed"]:
            raise ValueError("Candidate %d has no model to register: its fit failed in the search (%s). Register "
                             "another candidate." % (position, self._run["failed"][position].rstrip(".")))
        params = self.new_search_result["params"][position]
        # A model of its own for each registration, built as the run's was.
        model = MODEL_DICT[self._run["model_obj"]](**self._run["kwargs"])
        model.set_params(**{key: value for key, value in params.items() if key not in self._run["special"]})
        previous = self.model_zoo.models.get(name)
        self.model_zoo.add_model(model, name=name, replace=True)
        try:
            with quiet():
                self.model_zoo.train(name)
        except BaseException:
            # Interrupted too: the zoo keeps no model that was not trained.
            if previous is None:
                del self.model_zoo.models[name]
            else:
                self.model_zoo.add_model(previous, name=name, replace=True)
            raise
        self.experiment.register_model(name=name, modelzoo=self.model_zoo)
        self.snackbar.v_model = True

    def _get_leaderboard(self, model_list):
        """The train and test scores of ``model_list`` on the panel's data set, best first."""
        return leaderboard_of(self.ds, model_list)

    # -- the frame ---------------------------------------------------------------------------------------

    def show_panel(self):
        """Build the panel and return its widget tree."""
        settings = v.Container(class_="mb-0", align="center",
                               children=[self.method_select, self.metric_select, self.grid_select])
        navigation = self.navigator(title="Model Tuning", select_list=[self.dataset_select, self.model_type_select],
                                    custom_widgets=[settings])
        self.panel_template(navigation)
        self.initialize_panel()
        self.snackbar = component.custom_snackbar("Model Registered")
        add_notice(self, self.snackbar)

        def connect_data(widget, event, data):
            change_dataset(self, data)
            self._forget_run()
            self.model_obj = model_entry(self.model_type, self.ds)
            metrics = self._task_metrics()
            if list(self.metric_select.items) != list(metrics):
                with self.metric_select.hold_sync():
                    self.metric_select.items = list(metrics)
                    self.metric_select.v_model = [metrics[0]]
            self._rebuild_tab()

        def change_model_type(widget, event, data):
            self._forget_run()
            choose_model_type(self, data)
            self._rebuild_tab()

        self.dataset_select.on_event("change", connect_data)
        self.model_type_select.on_event("change", change_model_type)
        return self.whole_panel
