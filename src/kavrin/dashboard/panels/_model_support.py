"""What the model panels share: their parameter tables, the constructor arguments a form gives,
the check of a typed model name, parameter tables of models, and the registered leaderboard.

The model zoo, leaderboard and tuning panels call these functions through thin methods. The
computations take what they work on as arguments and work without a panel; the construction
and data-set steps take the panel whose state they set.
"""

from __future__ import annotations

import contextlib
import copy
import io

import ipyvuetify as v
import ipywidgets
import pandas as pd
import traitlets

from kavrin.dashboard.custom_widgets._events import hidden_class, shown_class
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels.base import NOTICE_LOC, cannot_load_text, load_usable_model
from kavrin.dashboard.panels.config import MODEL_NAME_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from kavrin.dashboard.utils.setting_values import setting_value
from kavrin.dashboard.utils.tag_record import SEPARATOR, linked_name, tag_pieces, zoo_experiment_name
from kavrin.models.zoo import LocalModelZoo, check_model_name
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.testsuite.utils.metrics import undefined_metric_reason
from kavrin.utils.constants import CLASSIFICATION, REGRESSION
from kavrin.utils.registry import list_model_versions_
from kavrin.utils.validation import require_binary_target

MONOTONE_LISTS = ("mono_increasing_list", "mono_decreasing_list")
# Classes that take the data set's feature names and types, to encode categorical features.
LINEAR_CLASSES = ("KvElasticNet", "KvLogisticRegression")
# The metrics a leaderboard shows, each as a "train" and a "test" column.
LEADERBOARD_METRICS = ("MSE", "MAE", "AUC", "ACC")
PARAMETER_HEADERS = ["Parameter", "Value"]
DECIMALS = 4
SPACE_MESSAGE = "There can not be space in model name"


# -- the data set and the model type ------------------------------------------------------------


def task_type(ds):
    """The task type of the panel's data set; a data set without data counts as a classification."""
    return ds.task_type if ds.data is not None else CLASSIFICATION


def model_entry(model_type, ds):
    """The class name of the model type ``model_type`` for the task of ``ds``."""
    regressor, classifier = MODEL_NAME_DICT[model_type]
    return regressor if task_type(ds) == REGRESSION else classifier


def new_zoo(ds, experiment):
    """The model zoo of a panel: on ``ds``, in the tracking experiment "<data set>:<experiment>"."""
    return LocalModelZoo(ds, experiment_name=zoo_experiment_name(ds.name, experiment.name))


def change_dataset(panel, value):
    """Make the data set that a data-set select value names the panel's ``ds`` (when it names
    one), with a new model zoo on it and the feature lists of its parameter tables; after a
    failure the panel keeps its data set."""
    name = panel.get_registered_data_name(value)
    previous = panel.ds
    if name is not None:
        panel.load_experiment_data(name=name)
    try:
        zoo = new_zoo(panel.ds, panel.experiment)
    except Exception:
        panel.ds = previous
        raise
    panel.model_zoo = zoo
    set_feature_choices(panel.model_param_dict, panel.ds.feature_names)


def set_up(panel, tab, param_dict, panel_func, update_func=None):
    """The construction steps every model panel shares, after the base's: the data-set select
    and ``ds``, the model zoo, ``inverse_name_dict``, ``param_dict`` ({tab: {}} when none was
    given), the one tab of ``switch_dict`` and the panel's own ``model_param_dict``."""
    panel.get_dataset_select(splitted=True)
    panel.model_zoo = new_zoo(panel.ds, panel.experiment)
    panel.inverse_name_dict = {name: key for key, name in MODEL_NAME_GENERAL.items()}
    if param_dict is None:
        panel.param_dict = {tab: {}}
        panel.sort_out_param()
    panel.switch_dict = {tab: {"display_name": "Training", "panel_func": panel_func, "update_func": update_func,
                               "icon": "mdi-application", "output_area": [], "latest_result": None}}
    # The panel's own copy: its feature lists follow the panel's data set.
    panel.model_param_dict = panel_param_dict(panel.ds.feature_names, panel.render_param)
    panel.distribution_msg = None


def set_up_model_type(panel):
    """The "Model Type" select of a panel, on "XGBoost", and the model type it stands for."""
    panel.model_type_select = component.PanelSelect(
        class_="my-2", required=True, dense=True, outlined=True, hide_details=True, v_model="XGBoost",
        label="Model Type", items=list(MODEL_NAME_GENERAL.values()))
    panel.model_type_select.guard = panel.guard
    choose_model_type(panel, panel.model_type_select.v_model)


def choose_model_type(panel, display_name):
    """Make the model type of ``display_name`` the panel's: ``model_type``, ``model_obj`` (for
    the task of its data set) and ``model_name``; the panel's ``model`` is dropped."""
    model_type = panel.inverse_name_dict[display_name]
    panel.model = None
    panel.model_type = model_type
    panel.model_obj = model_entry(model_type, panel.ds)
    panel.model_name = MODEL_NAME_GENERAL[model_type]


def require_data(ds):
    """Refuse to train or tune on a panel without data."""
    if ds.data is None:
        raise ValueError("No dataset with a train/test split to work on: split the experiment's data in the "
                         "data processing panel, or choose another dataset.")


# -- parameter tables -------------------------------------------------------------------------------


def set_feature_choices(param_dict, feature_names):
    """Offer ``feature_names`` in the monotone-constraint lists of every table of ``param_dict``."""
    for table in param_dict.values():
        for name in MONOTONE_LISTS:
            if name in table:
                table[name]["info"] = list(feature_names)


def panel_param_dict(feature_names, render):
    """A panel's own copy of ``MODEL_PARAM_DICT``: the monotone-constraint lists offer
    ``feature_names``, every parameter has a "label" (its name, when the table gives none)
    and its "output", ``render(default, type)``."""
    param_dict = copy.deepcopy(MODEL_PARAM_DICT)
    set_feature_choices(param_dict, feature_names)
    for table in param_dict.values():
        for name, entry in table.items():
            entry["output"] = render(entry["default"], entry["type"])
            entry.setdefault("label", name)
    return param_dict


def is_monotone(table):
    """Whether a parameter table holds the two monotone-constraint lists."""
    return all(name in table for name in MONOTONE_LISTS)


def monotone_constraints(feature_names, increasing, decreasing):
    """One constraint per feature, in order: 1 when it is in ``increasing``, else -1 when it
    is in ``decreasing``, else 0."""
    increasing, decreasing = set(increasing or []), set(decreasing or [])
    return tuple(1 if name in increasing else -1 if name in decreasing else 0 for name in feature_names)


def fixed_kwargs(model_obj, model_type, ds):
    """The constructor arguments of a model class that no form field gives."""
    kwargs = {}
    if model_obj in LINEAR_CLASSES:
        kwargs["feature_names"] = list(ds.feature_names)
        kwargs["feature_types"] = list(ds.feature_types)
    if model_type == "lgbm":
        kwargs["verbose"] = -1
    return kwargs


def constructor_kwargs(model_obj, model_type, ds, table, values):
    """The keyword arguments that build a model of class ``model_obj`` from a form.

    Parameters
    ----------
    model_obj, model_type : str
        The class name and the model key.
    ds : LocalDataSet
        The data set: its feature names (and types, for the linear models).
    table : dict
        The class's parameter table, in the form's order.
    values : list
        The form's values, one per parameter of ``table``, in order: a list for a list-typed
        parameter, else a text or number that the parameter's type converts ("None" for none).

    Raises
    ------
    ValueError
        For a value outside the parameter's range, or no number, naming its "label".

    Returns
    -------
    dict
        The parameters by name; the two monotone-constraint lists become one
        "monotone_constraints", a constraint per feature of ``ds``.
    """
    kwargs = {}
    if model_obj in LINEAR_CLASSES:
        kwargs.update(fixed_kwargs(model_obj, model_type, ds))
    chosen = dict(zip(table, values))
    for name, entry in table.items():
        value = chosen[name]
        if entry["type"] is list:
            if is_monotone(table) and name in MONOTONE_LISTS:
                kwargs["monotone_constraints"] = monotone_constraints(
                    ds.feature_names, chosen[MONOTONE_LISTS[0]], chosen[MONOTONE_LISTS[1]])
            else:
                kwargs[name] = list(value)
        else:
            kwargs[name] = setting_value(value, entry)
    if model_type == "lgbm":
        kwargs["verbose"] = -1
    return kwargs


def check_new_model_name(name):
    """Refuse a typed model name that cannot become a registered model linked to an experiment.

    Raises
    ------
    ValueError
        "There can not be space in model name" for a name holding a blank; otherwise the
        message of the rule of registered names (an empty name, a path, characters a file
        name cannot hold), or of the experiment's list of models (",").
    """
    if " " in name:
        raise ValueError(SPACE_MESSAGE)
    check_model_name(name)
    if SEPARATOR in name:
        raise ValueError("Invalid model name %r: a model linked to an experiment cannot contain %r."
                         % (name, SEPARATOR))


def parameter_tables(models, param_dict):
    """The parameter table of each model: its parameters that ``param_dict`` has for its class,
    in the order of the model's ``get_params()``, each with the value as text.

    Parameters
    ----------
    models : dict
        Name (as a leaderboard shows it) to model.
    param_dict : dict
        Class name to parameter table; a class without one gets an empty table.

    Returns
    -------
    dict
        Name to {"desserts": [[parameter, value text], ...], "headers": ["Parameter", "Value"]}.
    """
    tables = {}
    for name, model in models.items():
        shown = param_dict.get(type(model).__name__, {})
        rows = [[key, str(value)] for key, value in model.get_params().items() if key in shown]
        tables[name] = {"desserts": rows, "headers": list(PARAMETER_HEADERS)}
    return tables


# -- leaderboards -------------------------------------------------------------------------------------


def display_name(key):
    """A loaded model's name without its version: the pieces before the last "-"."""
    return "-".join(str(key).split("-")[:-1])


def _accuracy_values(ds, model_list):
    return LocalTestSuite(ds, models=list(model_list)).compare_accuracy_table(
        train_dataset="train", test_dataset="test", metric=None).value


def _scored_apart(ds, model_list, problems):
    """The accuracy comparison's values of the models of ``model_list`` that can be scored on
    ``ds`` each alone (a model's scores do not depend on the others), naming in ``problems``
    those that cannot. What the data set itself fails (a target the tests refuse) is raised:
    it is no model's."""
    require_binary_target(ds)
    value = {}
    for model in model_list:
        try:
            value.update(_accuracy_values(ds, [model]))
        except Exception as error:  # noqa: BLE001 - named with its reason, beside the others
            name = str(getattr(model, "name", None) or type(model).__name__)
            problems.append("Model " + (display_name(name) or name) + " cannot be scored: "
                            + component.error_text(error))
    return value


def leaderboard_of(ds, model_list, problems=None):
    """The train and test scores of ``model_list`` on ``ds``, best first.

    The columns are "Model" (each model's name without its last "-" piece) and a "train" and a
    "test" column for each of "MSE", "MAE", "AUC" and "ACC" that the accuracy comparison
    reports; sorted by "test MSE" (smallest first), else by "test AUC" (largest first). An
    empty list gives a frame without rows and columns.

    Where ``problems`` (a list) is given, a model that cannot be scored (its prediction fails)
    is left out, and what keeps it out is appended there, naming it: the others are ranked.
    """
    if not model_list:
        return pd.DataFrame()
    try:
        value = _accuracy_values(ds, model_list)
    except Exception:
        if problems is None:
            raise
        # One model that cannot predict would empty the board of all the others.
        value = _scored_apart(ds, model_list, problems)
        if not value:
            return pd.DataFrame()
    rows, columns = [], ["Model"]
    for key, metrics in value.items():
        columns, row = ["Model"], [display_name(key)]
        for metric, scores in metrics.items():
            if metric in LEADERBOARD_METRICS:
                row += [scores["train"], scores["test"]]
                columns += ["train " + metric, "test " + metric]
        rows.append(row)
    frame = pd.DataFrame(rows, columns=columns)
    if "test MSE" in frame.columns:
        return frame.sort_values("test MSE", ascending=True, kind="stable")
    if "test AUC" in frame.columns:
        return frame.sort_values("test AUC", ascending=False, kind="stable")
    return frame


def leaderboard_notes(ds, board, name_column="Model"):
    """The notes of the empty score cells of a leaderboard whose score columns are named
    "<partition> <metric>" ("test AUC"), each scored on that partition of ``ds``."""
    cells, targets = [], {}
    for column in board.columns:
        partition, _, metric = str(column).partition(" ")
        if partition not in ("train", "test") or not metric:
            continue
        for name, value in zip(board[name_column], board[column]):
            if component.is_empty_cell(value):
                if partition not in targets:
                    targets[partition] = ds.get_X_y_data(dataset=partition)[1]
                cells.append((column, name, undefined_metric_reason(metric, targets[partition],
                                                                    "the " + partition + " partition")))
    return component.empty_cell_notes(cells)


def experiment_datasets(experiment, ds, tags=None):
    """The names of the data sets that count as the experiment's (all registered ones without one)."""
    if experiment is None:
        return list(ds.list_registered_data()["Name"])
    tags = experiment.get_mlflow_experiment().tags if tags is None else tags
    return [linked_name(tags.get("raw_dataset"))] + tag_pieces(tags.get("pq_datasets"))


def registered_models(zoo, ds, experiment, own_datasets_only=True, problems=None):
    """Load the latest version of each model that the experiment registered on ``ds``, from
    one listing of versions.

    Parameters
    ----------
    zoo : LocalModelZoo
        Loads the models.
    ds : LocalDataSet
        The data set whose name the versions' "dataset" tag holds.
    experiment : Experiment or None
        Only its own versions are selected (another experiment may register the same
        names on the same data set); with ``own_datasets_only``, nothing is selected
        unless ``ds`` is one of its data sets. None selects every version on ``ds``.
    own_datasets_only : bool, default=True
        Whether to select only on a data set of the experiment.
    problems : list, default=None
        Where given, a model that cannot be loaded, or cannot predict, is left out and what
        keeps it out is appended here, naming it; otherwise its error is raised.

    Returns
    -------
    dict
        Registered name to the loaded model (named "<name>-<version>"), in the order of the
        registered-model listing.
    """
    tags = None if experiment is None else experiment.get_mlflow_experiment().tags
    if own_datasets_only and ds.name not in experiment_datasets(experiment, ds, tags):
        return {}
    owner = {} if experiment is None else experiment.model_owner(tags)
    versions = list_model_versions_(mlflow_client=zoo.mlflow_client, dataset=ds.name, **owner)
    # Versions come oldest first: the last one of a name is its latest.
    selected = {name: int(version) for name, version in zip(versions["Name"], versions["Version"])}
    models = {}
    for name, version in selected.items():
        try:
            models[name] = load_usable_model(zoo, name, version)
        except Exception as error:
            if problems is None:
                raise
            problems.append(cannot_load_text(name, component.error_text(error)))
    return models


def registered_models_of(panel):
    """What :func:`registered_models` selects for a model panel (its zoo, data set and
    experiment); a model that cannot be loaded is left out and named in the panel's alert,
    so that the panel shows the others."""
    problems = []
    models = registered_models(panel.model_zoo, panel.ds, panel.experiment, problems=problems)
    show_problems(panel, problems)
    return models


def registered_leaderboard(panel):
    """The models :func:`registered_models_of` selects for a model panel, and their
    leaderboard (see :func:`leaderboard_of`): a model that cannot be loaded or scored is left
    out and named in the panel's alert, and the others are ranked."""
    problems = []
    models = registered_models(panel.model_zoo, panel.ds, panel.experiment, problems=problems)
    board = leaderboard_of(panel.ds, list(models.values()), problems=problems)
    show_problems(panel, problems)
    return models, board


def show_problems(panel, problems):
    """Name in the panel's alert what keeps each model of ``problems`` out (see
    :func:`registered_models` and :func:`leaderboard_of`); none shows nothing."""
    if problems:
        panel.show_error(" ".join(problems))


def rounded(frame, columns=None):
    """``frame`` with its number columns (or ``columns``, as floats) rounded to 4 decimals."""
    frame = frame.copy()
    for column in frame.columns if columns is None else columns:
        if columns is not None:
            frame[column] = frame[column].astype(float)
        if pd.api.types.is_float_dtype(frame[column]):
            frame[column] = frame[column].round(DECIMALS)
    return frame


# -- widgets ---------------------------------------------------------------------------------------------


def hide(widget):
    """Hide an ipyvuetify widget (it stays in the tree)."""
    widget.class_ = hidden_class(widget.class_ or "")


def show(widget):
    """Show an ipyvuetify widget hidden by :func:`hide`."""
    widget.class_ = shown_class(widget.class_ or "")


def is_hidden(widget):
    """Whether :func:`hide` hides the widget."""
    return hidden_class(widget.class_ or "") == (widget.class_ or "")


# Leaderboards of many columns, and rows of six fields, fit the content column with narrower
# cells and a smaller font.
TABLE_CLASS = "kavrin-model-table"
ROW_CLASS = "kavrin-model-row"
_TABLE_STYLE = """<template><span class="d-none"></span></template>
<style id="kavrin-model-tables">
.kavrin-model-table th, .kavrin-model-table td { padding: 0 6px !important; }
.kavrin-model-table td { font-size: 0.8rem !important; }
.kavrin-model-row > div { padding-left: 2px !important; padding-right: 2px !important; }
.kavrin-model-row input, .kavrin-model-row .v-select__selection { font-size: 0.8rem !important; }
</style>
"""


class TableStyle(v.VuetifyTemplate):
    """Draws nothing; gives the model panels' tables (class ``TABLE_CLASS``) narrower cells
    and their rows of fields (class ``ROW_CLASS``) narrower gaps and a smaller font."""

    template = traitlets.Unicode(_TABLE_STYLE).tag(sync=True)


def heading(text):
    """The title of a card of the model panels."""
    return v.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px", children=[text])


def add_notice(panel, widget):
    """Put a notice (a snackbar, an alert) after those of the panel's navigation column."""
    notices = panel.whole_panel.children[0].children[NOTICE_LOC]
    notices.children = list(notices.children) + [widget]


def close_all(widgets):
    """Close widgets that a panel replaced, with the widgets they hold."""
    for widget in widgets:
        if isinstance(widget, ipywidgets.Widget):
            close_all(getattr(widget, "children", None) or [])
            widget.close()


@contextlib.contextmanager
def quiet():
    """Keep what fitting prints (progress bars, messages) out of the notebook."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        yield
