"""The model zoo panel ("Model Training"): train models of a chosen type, rank, register and delete them."""

from __future__ import annotations

from typing import Optional

import ipyvuetify as v

from kavrin.dashboard.custom_widgets import KavrinRegisteredTable, KavrinRegisterTable
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._model_support import (
    TABLE_CLASS,
    TableStyle,
    add_notice,
    change_dataset,
    check_new_model_name,
    choose_model_type,
    close_all,
    constructor_kwargs,
    heading,
    hide,
    leaderboard_notes,
    leaderboard_of,
    model_entry,
    parameter_tables,
    registered_leaderboard,
    registered_models,
    registered_models_of,
    require_data,
    rounded,
    set_up,
    set_up_model_type,
    show,
)
from kavrin.dashboard.panels.base import BasePanel
from kavrin.dashboard.panels.config import MODEL_DICT
from kavrin.exceptions import NotFinitePredictions

# Column widths (``sm``) of the parameter form: three fields to a row, two lists of features.
FIELD_WIDTH = "4"
LIST_WIDTH = "6"
# The trained-model table of each task: its columns, those rounded, and its order.
_TRAINED_COLUMNS = (
    ("test MSE", ["index", "start_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"], True),
    ("test AUC", ["index", "start_time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"], False),
)


class ModelZooPanel(BasePanel):
    """Panel for training and registering models

    One tab, "Training": a form of the chosen model type's hyper-parameters (with the
    monotone-constraint features where the type takes them), a name, the "Train" button that
    trains the model into the panel's model zoo (named "<data set>:<experiment>"; a name
    trained before gets "_v2", "_v3", ...), the trained models' leaderboard with a register
    button per row, and the leaderboard of the models that the experiment registered on the
    data set, with their parameters and a delete button.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The panel's settings; None gives {"train": {}}.
    """

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        set_up(self, "train", param_dict, self._train_panel, self._update_train)
        set_up_model_type(self)
        self.name_wid = v.TextField(label="Model Name", class_="ml-3 mr-3", v_model=self.model_name, required=True,
                                    hide_details=True, dense=True, outlined=True)
        self.leaderboard_out = KavrinRegisteredTable(style_="width: 100%", class_=TABLE_CLASS)

        def delete_model(data):
            # The experiment's versions on the data set the table lists, whichever data set the
            # experiment itself holds.
            self.experiment.delete_model(name=data[0], dataset=self.ds.name)
            self._refresh_registered()

        self.leaderboard_out.on_click(self.guard(delete_model))
        # What the scores of each leaderboard leave empty, and why, above its table.
        self.trained_notes = v.Html(tag="div", children=[])
        self.registered_notes = v.Html(tag="div", children=[])
        self.repeated_model_dict = {}
        self.initial_params = []
        self.param_row = None
        self.register_card = None
        self.snackbar = None
        self._registered = None

    # -- the form ------------------------------------------------------------------------------------

    def _update_model_params(self):
        """Build the form of the current model class; returns its cells (the widgets are
        ``initial_params``, in the order of the class's parameter table)."""
        entries = list(self.model_param_dict[self.model_obj].values())
        widgets = [component.get_param_widget(label=entry["label"], default=entry["default"], type=entry["type"],
                                              info=entry["info"], hide_details=True, class_="my-2")
                   for entry in entries]
        # A list of features (the monotone constraints) takes half of the row: its caption
        # ("Monotone Increasing") and its chosen features do not fit in a third.
        cells = [v.Col(class_="d-flex py-0", cols="12", sm=LIST_WIDTH if entry["type"] is list else FIELD_WIDTH,
                       children=[widget]) for entry, widget in zip(entries, widgets)]
        self.initial_params = widgets
        return cells

    def _show_form(self):
        replaced = list(self.param_row.children)
        self.param_row.children = self._update_model_params()
        close_all(replaced)

    def _render_params(self):
        """The constructor's keyword arguments that the form gives."""
        return constructor_kwargs(self.model_obj, self.model_type, self.ds, self.model_param_dict[self.model_obj],
                                  [widget.v_model for widget in self.initial_params])

    # -- parameter tables and leaderboards -------------------------------------------------------------

    def _get_trained_model_params(self):
        """The parameter table of each model of the zoo, by name."""
        return parameter_tables(self.model_zoo.models, self.model_param_dict)

    def _get_registered_model_params(self):
        """The parameter table of each model of the registered leaderboard, by registered name."""
        if self._registered is None:
            self._registered = registered_models_of(self)
        return parameter_tables(self._registered, self.model_param_dict)

    def _get_registered_leaderboard(self):
        """The leaderboard of the latest version of each model that the experiment registered on
        the panel's data set, when it is one of the experiment's data sets."""
        self._registered, board = registered_leaderboard(self)
        return board

    def _get_trained_leaderboard(self):
        """The leaderboard of the latest version of each model that the experiment registered on
        the panel's data set, whichever the experiment's data sets are."""
        models = registered_models(self.model_zoo, self.ds, self.experiment, own_datasets_only=False)
        return leaderboard_of(self.ds, list(models.values()))

    def _get_leaderboard(self, model_list):
        """The train and test scores of ``model_list`` on the panel's data set, best first."""
        return leaderboard_of(self.ds, model_list)

    def _refresh_registered(self):
        """Show the registered leaderboard afresh (hidden when it has no rows)."""
        board = self._get_registered_leaderboard()
        tables = self._get_registered_model_params()
        rows = [list(record.values()) for record in component.json_safe_records(rounded(board))]
        component.show_notes(self.registered_notes, leaderboard_notes(self.ds, board))
        with self.leaderboard_out.hold_sync():
            self.leaderboard_out.desserts = rows
            self.leaderboard_out.headers = [str(column) for column in board.columns]
            self.leaderboard_out.item_to_edit = tables
        if self.register_card is not None:
            (show if rows else hide)(self.register_card)

    def _refresh_trained(self):
        """Show the trained models of the zoo, best first."""
        table = self.model_zoo.leaderboard().reset_index()
        for sort_column, columns, ascending in _TRAINED_COLUMNS:
            if sort_column in table.columns:
                break
        else:
            raise ValueError("The trained models are scored by neither MSE nor AUC.")
        table = rounded(table[columns], columns[2:]).sort_values(sort_column, ascending=ascending, kind="stable")
        table = table.rename(columns={"index": "Model", "start_time": "Start Time"})
        rows = [list(record.values()) for record in component.json_safe_records(table)]
        component.show_notes(self.trained_notes, leaderboard_notes(self.ds, table))
        with self.table_out.hold_sync():
            self.table_out.desserts = rows
            self.table_out.headers = list(table.columns)
            self.table_out.item_to_edit = self._get_trained_model_params()

    # -- the tab --------------------------------------------------------------------------------------

    def _train_panel(self):
        """Build the training tab, unless it is built."""
        tab = self.switch_dict["train"]
        if tab["output_area"]:
            return
        self.model_train_progress = v.ProgressLinear(indeterminate=True, style_="width: 80%; margin: 20px")
        hide(self.model_train_progress)
        self.train_btn = v.Btn(color="primary", class_="my-6 ml-3 mr-3", style_="width: 100%", children=["Train"])
        self.param_row = v.Row(align="center", children=self._update_model_params())
        self.table_out = KavrinRegisterTable(style_="width: 100%", class_=TABLE_CLASS, desserts=[], headers=[])

        def register_model(data):
            self.table_out.disable_click = True
            try:
                self.experiment.register_model(name=data[0], modelzoo=self.model_zoo)
                self._refresh_registered()
                self.snackbar.v_model = True
            finally:
                self.table_out.disable_click = False

        self.table_out.on_click(self.guard(register_model))
        self.trained_card = v.Card(class_="my-2 px-4 pt-4", children=[
            heading("Trained Model Leaderboard"), self.trained_notes,
            v.Row(align="center", children=[self.table_out])])
        self.register_card = v.Card(class_="mb-2 px-4 pt-4 mt-4", children=[
            heading("Registered Model Leaderboard"), self.registered_notes,
            v.Row(align="center", children=[self.leaderboard_out])])
        area = [
            v.Card(class_="my-1 px-4 pt-4", children=[heading("Model Parameters"), self.param_row]),
            v.Row(align="center", children=[
                v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="4", children=[self.name_wid]),
                v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="3", children=[self.train_btn])]),
            v.Row(align="center", children=[self.model_train_progress]),
            self.trained_card,
            self.register_card,
            v.Row(align="center", children=[TableStyle()]),
        ]
        hide(self.trained_card)
        self._refresh_registered()

        def train_model(widget, event, data):
            show(self.model_train_progress)
            self.train_btn.disabled = True
            try:
                self._train()
            finally:
                hide(self.model_train_progress)
                self.train_btn.disabled = False

        self.train_btn.on_event("click", self.guard(train_model))
        tab["output_area"] = area

    def _train(self):
        require_data(self.ds)
        self.model = MODEL_DICT[self.model_obj](**self._render_params())
        typed = self.name_wid.v_model or ""
        check_new_model_name(typed)
        name = self._new_model_name(typed)
        check_new_model_name(name)
        self.model_zoo.add_model(self.model, name=name)
        try:
            self.model_zoo.train(name)
        except BaseException as error:
            # A model that failed to train, or whose training was interrupted, is not kept: it
            # could not be ranked or registered.
            del self.model_zoo.models[name]
            if isinstance(error, NotFinitePredictions):
                # The settings to lower, called as the form calls them.
                labels = {key: entry["label"] for key, entry in self.model_param_dict[self.model_obj].items()}
                raise error.named(labels=labels) from None
            raise
        self._refresh_trained()
        show(self.trained_card)

    def _new_model_name(self, typed):
        """The typed name, or, when the zoo holds it, the typed name with the next free "_v<n>"."""
        names = set(self.model_zoo.list_model_names())
        if typed not in names:
            return typed
        number = self.repeated_model_dict.get(typed, 1)
        while True:
            number += 1
            if typed + "_v" + str(number) not in names:
                break
        self.repeated_model_dict[typed] = number
        return typed + "_v" + str(number)

    def _update_train(self):
        """Show the tab for the panel's data set: the form afresh, no trained model, and the
        models registered on it."""
        self._show_form()
        hide(self.trained_card)
        component.show_notes(self.trained_notes, [])
        with self.table_out.hold_sync():
            self.table_out.desserts = []
            self.table_out.headers = []
            self.table_out.item_to_edit = {}
        self._refresh_registered()

    # -- the frame --------------------------------------------------------------------------------------

    def show_panel(self):
        """Build the panel and return its widget tree."""
        navigation = self.navigator(title="Model Training", select_list=[self.dataset_select, self.model_type_select])
        self.open_panel(navigation)
        self.snackbar = component.custom_snackbar("Model Registered")
        add_notice(self, self.snackbar)

        def connect_data(widget, event, data):
            change_dataset(self, data)
            self.model = None
            self.model_obj = model_entry(self.model_type, self.ds)
            self.initialize_panel()

        def change_model_type(widget, event, data):
            choose_model_type(self, data)
            self._show_form()
            self.name_wid.v_model = self.model_name

        self.dataset_select.on_event("change", connect_data)
        self.model_type_select.on_event("change", change_model_type)
        return self.whole_panel
