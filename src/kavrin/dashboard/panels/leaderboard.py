"""The leaderboard panel: the models registered on a data set, ranked, with their parameters and a delete."""

from __future__ import annotations

from typing import Optional

import ipyvuetify as v

from kavrin.dashboard.custom_widgets import KavrinRegisteredDataTable
from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._model_support import (
    TABLE_CLASS,
    TableStyle,
    change_dataset,
    heading,
    leaderboard_notes,
    leaderboard_of,
    parameter_tables,
    registered_leaderboard,
    registered_models_of,
    rounded,
    set_up,
)
from kavrin.dashboard.panels.base import BasePanel


class ModelLeaderboardPanel(BasePanel):
    """Panel for registered models leaderboard

    One tab: the models that the experiment registered on the chosen data set (when it is one
    of the experiment's), ranked by their test scores, each with its parameters and a delete
    icon. Another experiment's versions of the same names are neither listed nor deleted.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The panel's settings; None gives {"leaderboard": {}}.
    """

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        set_up(self, "leaderboard", param_dict, self._leaderboard_panel, self._refresh_registered)
        self.leaderboard_out = KavrinRegisteredDataTable(style_="width: 100%", class_=TABLE_CLASS)

        def delete_model(data):
            # The experiment's versions on the data set the table lists.
            self.experiment.delete_model(name=data["Model"], dataset=self.ds.name)
            self._refresh_registered()

        self.leaderboard_out.on_click(self.guard(delete_model))
        # What the scores leave empty, and why, above the table.
        self.notes = v.Html(tag="div", children=[])
        self.register_card = None
        self._registered = None

    def _leaderboard_panel(self):
        """Build the tab, unless it is built."""
        tab = self.switch_dict["leaderboard"]
        if tab["output_area"]:
            return
        self.register_card = v.Card(class_="px-4 pt-4 my-1", children=[
            heading("Registered Model Leaderboard"), self.notes,
            v.Row(align="center", children=[self.leaderboard_out])])
        self._refresh_registered()
        tab["output_area"] = [self.register_card, v.Row(align="center", children=[TableStyle()])]

    def _get_registered_leaderboard(self):
        """The leaderboard of the latest version of each model that the experiment registered on
        the panel's data set, when it is one of the experiment's data sets."""
        self._registered, board = registered_leaderboard(self)
        return board

    def _get_registered_model_params(self):
        """The parameter table of each model of the registered leaderboard, by registered name."""
        if self._registered is None:
            self._registered = registered_models_of(self)
        return parameter_tables(self._registered, self.model_param_dict)

    def _refresh_registered(self):
        """Fill the table afresh from the registry."""
        board = self._get_registered_leaderboard()
        tables = self._get_registered_model_params()
        headers = [{"text": str(column), "value": str(column)} for column in board.columns]
        component.show_notes(self.notes, leaderboard_notes(self.ds, board))
        with self.leaderboard_out.hold_sync():
            self.leaderboard_out.items = component.json_safe_records(rounded(board))
            self.leaderboard_out.headers = headers + [{"text": "Parameter", "value": "param"},
                                                      {"text": "Delete", "value": "delete"}]
            self.leaderboard_out.item_to_edit = tables

    def show_panel(self):
        """Build the panel and return its widget tree."""
        navigation = self.navigator(title="Model Training", select_list=[self.dataset_select])
        self.open_panel(navigation)

        def connect_data(widget, event, data):
            change_dataset(self, data)
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel

    def _get_leaderboard(self, model_list):
        """The train and test scores of ``model_list`` on the panel's data set, best first."""
        return leaderboard_of(self.ds, model_list)
