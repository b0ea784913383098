"""Widget factories shared by the dashboard panels, and the one guard every event handler runs through.

Handlers of the panels run through :func:`guarded`: an exception raised inside is shown to
the user (where the caller says) instead of vanishing into the widget log, and the action
ends cleanly. Widgets that a panel base creates (selects, the tab list, setting widgets)
wrap the handlers registered on them with their panel's guard themselves.
"""

from __future__ import annotations

import functools
import threading

import ipyvuetify as v
import pandas as pd
from ipywidgets import Widget

from kavrin.dashboard.custom_widgets._events import hidden_class, shown_class
from kavrin.dashboard.custom_widgets.inputs import KavrinMultiSelect, KavrinNumberField


class _Nesting(threading.local):
    depth = 0


_nesting = _Nesting()


def in_guarded_call():
    """Whether a guarded handler is running (in this thread)."""
    return _nesting.depth > 0


def guarded(func, show_error, finish=None, reraise=None, succeeded=None):
    """Wrap an event handler so that an exception it raises is shown instead of escaping.

    Only the outermost guarded call catches: a guarded handler that calls another one lets
    the inner failure end the whole action, which the outer guard then reports once.

    Parameters
    ----------
    func : callable
        The handler.
    show_error : callable
        Called with the exception when ``func`` raises one (``Exception``, not interruptions).
    finish : callable, default=None
        Called without arguments when the outermost call ends, failed or not (to hide a
        progress indicator, re-enable buttons).
    reraise : callable, default=None
        Called without arguments after ``show_error``; when it returns true the exception
        is raised again (tests use this to see failures).
    succeeded : callable, default=None
        Called without arguments when the outermost call returns without an exception,
        before ``finish`` (to take down the alert of an earlier failure).

    Returns
    -------
    callable
        The wrapper; it returns what ``func`` returns, or None after a failure.
    """

    @functools.wraps(func)
    def run(*args, **kwargs):
        if _nesting.depth:
            return func(*args, **kwargs)
        _nesting.depth += 1
        try:
            result = func(*args, **kwargs)
        except Exception as error:
            show_error(error)
            if reraise is not None and reraise():
                raise
            return None
        else:
            if succeeded is not None:
                succeeded()
            return result
        finally:
            _nesting.depth -= 1
            if finish is not None:
                finish()

    run.kavrin_guarded = True
    return run


def error_text(error):
    """The message of an exception as a user reads it: its own text, else its type's name."""
    if isinstance(error, KeyError) and len(error.args) == 1:
        return "Missing entry: " + str(error.args[0])
    text = str(error)
    return text if text else type(error).__name__


def error_alert(error, **settings):
    """An error ``Alert`` showing the message of ``error`` (an exception or a text)."""
    text = error if isinstance(error, str) else error_text(error)
    # A long word (a path, a list of names) breaks too, so the close button stays in view.
    options = {"type": "error", "dense": True, "dismissible": True, "text": True, "class_": "mb-2",
               "style_": "overflow-wrap: anywhere;"}
    options.update(settings)
    return v.Alert(children=[text], **options)


class _Hideable:
    """``show()`` and ``hide()`` by the front end's hide class on ``class_``."""

    def hide(self):
        """Hide the widget by marking ``class_`` with " d-none"."""
        self.class_ = hidden_class(self.class_ or "")

    def show(self):
        """Show the widget again by removing every " d-none" from ``class_``."""
        self.class_ = shown_class(self.class_ or "")


class _GuardedEvents:
    """Handlers registered with ``on_event`` run through the widget's ``guard`` when it has one."""

    guard = None

    def on_event(self, event, callback, *args, **kwargs):
        """Register ``callback(widget, event, data)`` for ``event``; it replaces an earlier one."""
        if self.guard is not None and not getattr(callback, "kavrin_guarded", False):
            callback = self.guard(callback)
        return super().on_event(event, callback, *args, **kwargs)


class PanelSelect(_GuardedEvents, _Hideable, v.Select):
    """A select whose handlers run through its panel's guard; with ``show()`` and ``hide()``."""


class PanelMultiSelect(_GuardedEvents, KavrinMultiSelect):
    """A multiple choice (``v_models``) whose handlers run through its panel's guard."""


class PanelNumberField(_GuardedEvents, KavrinNumberField):
    """A number entry (its text in ``v_model``) whose handlers run through its panel's guard."""


class PanelTextField(_GuardedEvents, _Hideable, v.TextField):
    """A text entry whose handlers run through its panel's guard; with ``show()`` and ``hide()``."""


class PanelTabs(_GuardedEvents, v.ListItemGroup):
    """The tab list of a panel frame: one ``ListItem`` per tab in ``children`` (each with
    ``disabled``); its "change" event carries the position of the chosen tab."""


def custom_snackbar(text, color=None, absolute=False, left=False):
    """A snackbar showing ``text``, hidden until its ``v_model`` is set true.

    Parameters
    ----------
    text : str
        The message; ``children`` holds it and may be replaced before showing.
    color : str, default=None
        "error" for an error message; None for the default colour.
    absolute : bool, default=False
        Place it inside its container instead of the window.
    left : bool, default=False
        Align it to the left.
    """
    settings = {"v_model": False, "timeout": 6000, "absolute": absolute, "left": left, "children": [text]}
    if color is not None:
        settings["color"] = color
    return v.Snackbar(**settings)


def custom_widgets_container(widgets):
    """A container whose ``children`` are ``widgets``, in order, for a panel's navigator."""
    return v.Html(tag="div", class_="d-flex flex-wrap align-center", style_="gap: 8px;", children=list(widgets))


def register_btn_popup(experiment, register_func):
    """The "Register" button and its dialog, which registers the panel's current result.

    Parameters
    ----------
    experiment : str
        The experiment's name, shown in the dialog.
    register_func : callable
        Called without arguments when the user confirms; an exception it raises is shown in
        the dialog.

    Returns
    -------
    ipyvuetify.Dialog
        The dialog; its activator is the button. ``status`` (an attribute) is the area of the
        dialog's success or error message, ``confirm`` its "Register" button.
    """
    status = v.Html(tag="div", class_="px-6", children=[])
    confirm = v.Btn(color="primary", text=True, children=["Register"])
    cancel = v.Btn(text=True, children=["Cancel"])
    activator = v.Btn(v_on="x.on", color="primary", small=True, class_="my-1",
                      children=[v.Icon(left=True, small=True, children=["mdi-content-save"]), "Register"])
    card = v.Card(children=[
        v.CardTitle(class_="text-h6", children=["Register result"]),
        v.CardText(children=["The result of the shown tab is registered to experiment " + str(experiment) + "."]),
        status,
        v.CardActions(children=[v.Spacer(), cancel, confirm]),
    ])
    dialog = v.Dialog(v_model=False, width="460", v_slots=[{"name": "activator", "variable": "x",
                                                           "children": activator}], children=[card])

    def show_error(error):
        status.children = [error_alert(error, dismissible=False)]

    def register(widget, event, data):
        status.children = []
        register_func()
        status.children = [v.Alert(type="success", dense=True, text=True, children=["Result registered"])]

    def close(widget, event, data):
        status.children = []
        dialog.v_model = False

    confirm.on_event("click", guarded(register, show_error))
    cancel.on_event("click", close)
    dialog.status = status
    dialog.confirm = confirm
    return dialog


def get_param_widget(label, default, type, info=None, hide_details=True, class_="my-2"):
    """An input widget for one setting or model parameter, with ``show()`` and ``hide()``.

    Parameters
    ----------
    label : str
        The caption.
    default : object
        The starting value; the text "None" stands for no value.
    type : type
        The value's type: ``list`` gives a multiple choice among ``info`` (``v_model`` the list
        of chosen entries); any other type a single value that ``type`` converts.
    info : list or dict, default=None
        The choices (a list), or a number range, a dictionary with "min", "max" and "step";
        otherwise a free text entry.
    hide_details : bool, default=True
        Leave out the space for hints and messages under the field.
    class_ : str, default="my-2"
        The widget's classes.

    Returns
    -------
    ipywidgets.Widget
        ``PanelSelect`` for choices (``multiple`` for ``list``), ``PanelNumberField`` for a
        range, ``PanelTextField`` otherwise.
    """
    common = {"label": label, "class_": class_, "hide_details": hide_details, "dense": True, "outlined": True}
    if type is list:
        chosen = [] if default in (None, "None") else list(default)
        return PanelSelect(items=list(info or []), v_model=chosen, multiple=True, small_chips=True, chips=True,
                           **common)
    if isinstance(info, (list, tuple)):
        return PanelSelect(items=list(info), v_model=default, **common)
    if isinstance(info, dict) and {"min", "max"} <= set(info):
        return PanelNumberField(v_model=str(default), min=info["min"], max=info["max"],
                                step=info.get("step", 1), **common)
    return PanelTextField(v_model="" if default is None else str(default), **common)


# The spacings of a tuned number's candidates, the first the default.
TUNE_SCALES = ("Linear", "Logarithmic", "Exponential")
# Candidates a tuned number starts with.
TUNE_POINTS = 5


def _number_text(value):
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def _tune_range(value, type, info):
    """The range a tuned number starts with: from its default to twice that, within ``info``."""
    low, high = info.get("min"), info.get("max")
    try:
        default = float(value)
    except (TypeError, ValueError):
        default = None
    if default is not None:
        doubled = 2 * default if default > 0 else high
        low = default
        high = doubled if high is None or doubled is None else min(doubled, high)
    low = 0 if low is None else low
    high = low if high is None else max(high, low)
    if type is int:
        low, high = int(low), int(high)
    return low, high


def get_param_tune_widget(param_value, param_type, param_widget_info=None):
    """The widgets that give the candidates of one tuned parameter.

    Parameters
    ----------
    param_value : object
        The parameter's default value (the text "None" for none).
    param_type : type
        ``int`` and ``float`` give a range; any other type a choice of values.
    param_widget_info : list or dict, default=None
        The parameter's choices (a list), or its range, a dictionary with "min", "max" and
        "step", which bounds the range's fields.

    Returns
    -------
    tuple or PanelSelect
        For a number, four widgets: the scale (``v_model`` one of "Linear", "Logarithmic" and
        "Exponential", shown as "Lin", "Log" and "Exp"), the minimum and the maximum (``v_model`` the number as text, from the
        default to twice the default, within the range of ``param_widget_info``) and the
        number of candidates (``v_model`` its text; the empty text for none). For another
        type, a multiple choice among the choices of ``param_widget_info`` whose ``v_model``
        is the list of candidates, the default first.
    """
    common = {"class_": "my-2", "hide_details": True, "dense": True, "outlined": True}
    if param_type is int or param_type is float:
        info = param_widget_info if isinstance(param_widget_info, dict) else {}
        low, high = _tune_range(param_value, param_type, info)
        bounds = {"min": info.get("min"), "max": info.get("max"), "step": info.get("step", 1)}
        points = TUNE_POINTS if param_type is float else max(1, min(TUNE_POINTS, high - low + 1))
        # Short captions: the scale shares a row with five other fields.
        scales = [{"text": scale[:3], "value": scale} for scale in TUNE_SCALES]
        return (PanelSelect(label="Scale", items=scales, v_model=TUNE_SCALES[0], **common),
                PanelNumberField(label="Min", v_model=_number_text(low), **bounds, **common),
                PanelNumberField(label="Max", v_model=_number_text(high), **bounds, **common),
                PanelNumberField(label="Points", v_model=str(points), min=1, step=1, **common))
    chosen = [] if param_value is None or param_value == "None" else [param_value]
    choices = list(param_widget_info) if isinstance(param_widget_info, (list, tuple)) else list(chosen)
    return PanelSelect(label="Values", items=choices, v_model=chosen, multiple=True, chips=True, small_chips=True,
                       **common)


def json_safe_records(frame):
    """The rows of ``frame`` as dictionaries that a widget can send: numbers stay numbers,
    missing and infinite values become None, everything else its text."""
    records = []
    for row in frame.to_dict("records"):
        records.append({str(key): _json_cell(value) for key, value in row.items()})
    return records


def json_safe_rows(rows):
    """Rows of cells that a widget can send, each cell as :func:`json_safe_records` makes it."""
    return [[_json_cell(value) for value in row] for row in rows]


def _json_cell(value):
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return value if pd.notna(value) and abs(value) != float("inf") else None
    try:
        if pd.isna(value):
            return None
    except (TypeError, ValueError):
        pass
    if hasattr(value, "item"):
        try:
            return _json_cell(value.item())
        except (TypeError, ValueError):
            pass
    return str(value)


TYPE_CHOICES = ("numerical", "categorical")


def type_change_radio(ds, type_change_func):
    """The "Feature Types" button and its dialog, which changes the type of a feature of ``ds``.

    The dialog lists every feature with a choice between "numerical" and "categorical" (none
    chosen for a date or mixed feature). A choice calls ``type_change_func(widget, "change",
    data)``, where ``widget.name`` is the feature's name and ``data`` the new type; afterwards
    the choice shows the type that ``ds`` then holds, so a refused change is undone on screen.

    Parameters
    ----------
    ds : LocalDataSet
        The data set whose types are shown.
    type_change_func : callable
        The handler; panels give it guarded.

    Returns
    -------
    ipyvuetify.Dialog
        The dialog; its activator is the button. ``radios`` (an attribute) maps each
        feature's name to its radio group.
    """
    names, types = list(ds.all_feature_names), list(ds.all_feature_types)
    radios = {}

    def current(name):
        kinds = dict(zip(ds.all_feature_names, ds.all_feature_types))
        return kinds.get(name) if kinds.get(name) in TYPE_CHOICES else None

    def changed(widget, event, data):
        try:
            type_change_func(widget, event, data)
        finally:
            # The data set decides: a refused change shows the type kept.
            widget.v_model = current(widget.name)

    rows = []
    for name, kind in zip(names, types):
        radio = v.RadioGroup(name=name, v_model=kind if kind in TYPE_CHOICES else None, row=True, dense=True,
                                hide_details=True, class_="mt-0 pt-0",
                                children=[v.Radio(label=choice, value=choice, class_="mr-2") for choice in TYPE_CHOICES])
        radio.on_event("change", changed)
        radios[name] = radio
        rows.append(v.Row(no_gutters=True, align="center", class_="kv-type-row px-2", children=[
            v.Col(cols=5, class_="text-truncate", children=[name]), v.Col(cols=7, children=[radio])]))
    activator = v.Btn(v_on="x.on", small=True, outlined=True, color="primary", class_="my-1",
                      children=[v.Icon(left=True, small=True, children=["mdi-format-list-checks"]), "Feature Types"])
    close = v.Btn(text=True, children=["Close"])
    body = rows or [v.Html(tag="div", class_="pa-2", children=["No features"])]
    card = v.Card(children=[
        v.CardTitle(class_="text-h6", children=["Change Feature Types"]),
        v.CardText(style_="max-height: 420px; overflow-y: auto;", children=body),
        v.CardActions(children=[v.Spacer(), close]),
    ])
    dialog = v.Dialog(v_model=False, width="520", scrollable=True,
                      v_slots=[{"name": "activator", "variable": "x", "children": activator}], children=[card])

    def close_dialog(widget, event, data):
        dialog.v_model = False

    close.on_event("click", close_dialog)
    dialog.radios = radios
    return dialog


def clear_areas(areas):
    """Empty result areas: ``Output`` areas, containers (``children``) and tables (``desserts``)."""
    for area in areas:
        if hasattr(area, "outputs"):
            area.outputs = ()
        elif hasattr(area, "desserts"):
            area.desserts = []
        else:
            area.children = []


def no_model_error(experiment, dataset, load_error=None, other_datasets=None):
    """The error a testing panel shows when it has no model to test: why the chosen model
    could not be loaded, or that there is no data, or no model registered on the data set;
    then ``other_datasets()`` (the panel's ``other_datasets_text``), when given, may name the
    data sets that have models and how to choose one."""
    if load_error is not None:
        return ValueError(load_error)
    if dataset.data is None:
        return ValueError("There is no dataset to test: experiment " + str(experiment.name)
                          + " has none. Load one with data_load")
    text = ("There is no model registered on dataset " + str(dataset.name)
            + ": train and register one in the model zoo panel")
    hint = None if other_datasets is None else other_datasets()
    return ValueError(text if hint is None else text + ". " + hint)

class PanelDivider(_Hideable, v.Divider):
    """A divider with ``show()`` and ``hide()``."""


def show_outputs(out, *items):
    """Make the output area ``out`` show ``items`` in order, in place of what it showed.

    Works the same headless and in a notebook, and from any handler: the area's outputs are
    replaced as a whole, so nothing is appended to an area that a failure left half drawn.
    This is the one way the dashboard draws charts: their outputs carry the options, and the
    charting library comes once per page from the charting layer's shared widget.

    Parameters
    ----------
    out : ipywidgets.Output
        The output area.
    *items : dict, ipywidgets.Widget, IPython.display.HTML, str or None
        Chart options (drawn by the charting layer), a widget, ready HTML, a plain text;
        None is skipped. No item empties the area.
    """
    import vizorane as vz
    from IPython.display import HTML

    outputs = []
    charts = []  # the options of the charts in a row, drawn as one output
    for item in items:
        if item is None:
            continue
        if isinstance(item, dict):
            charts.append(item)
            continue
        outputs.extend(vz.render.utils.chart_outputs(charts))
        charts = []
        if isinstance(item, Widget):
            data = {"application/vnd.jupyter.widget-view+json": {"version_major": 2, "version_minor": 0,
                                                                 "model_id": item.model_id},
                    "text/plain": type(item).__name__}
        elif isinstance(item, HTML):
            data = {"text/html": item.data, "text/plain": ""}
        elif isinstance(item, str):
            data = {"text/plain": item}
        else:
            raise TypeError("Cannot show an object of type " + type(item).__name__ + " in an output area.")
        outputs.append({"output_type": "display_data", "metadata": {}, "data": data})
    outputs.extend(vz.render.utils.chart_outputs(charts))
    out.outputs = tuple(outputs)


def close_tree(widgets, keep=()):
    """Close ``widgets`` and every widget they hold in ``children``, so that a replaced part
    of a panel leaves no widget alive; the widgets of ``keep`` (and what they hold) stay open."""
    kept = {id(widget) for widget in keep}
    pending = list(widgets)
    while pending:
        widget = pending.pop()
        if not isinstance(widget, Widget) or id(widget) in kept:
            continue
        children = getattr(widget, "children", None)
        if isinstance(children, (list, tuple)):
            pending.extend(children)
        widget.close()


def show_notes(area, notes):
    """Show ``notes`` (texts) in the container ``area`` as one information alert, a line per
    note, in place of what it showed; no notes empty it.

    A note says what a result shown beside it leaves empty or undefined and why (a metric
    without a value, a group without rows); unlike an error it is no failure, and it goes
    with the result it belongs to.
    """
    notes = list(dict.fromkeys(notes))
    replaced = list(area.children)
    area.children = [v.Alert(type="info", dense=True, text=True, class_="mb-2", icon="mdi-information-outline",
                             children=[v.Html(tag="div", children=[note]) for note in notes])] if notes else []
    close_tree(replaced)


def is_empty_cell(value):
    """Whether a table cell shows nothing: no value, or a number that is not one (NaN)."""
    if value is None:
        return True
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


# Why the gap between two scores of a table is empty.
GAP_REASON = "a gap needs both of its scores, and one of them is empty"


def empty_cell_notes(cells):
    """The notes of the empty metric cells of a table, for :func:`show_notes`.

    Parameters
    ----------
    cells : iterable of tuple
        ``(column, row, reason)`` of each empty cell, in table order: the column's name, the
        row's name (a model, a segment) and why the metric has no value there (see
        ``kavrin.testsuite.utils.metrics.undefined_metric_reason``).

    Returns
    -------
    list of str
        One note per column and reason, naming its rows, such as "test AUC is empty for xgb,
        lr: AUC needs rows of both classes, and the test partition holds class 1 only."
    """
    grouped = {}
    for column, row, reason in cells:
        grouped.setdefault((str(column), reason), []).append(str(row))
    return [column + " is empty for " + ", ".join(rows) + ": " + reason + "."
            for (column, reason), rows in grouped.items()]
