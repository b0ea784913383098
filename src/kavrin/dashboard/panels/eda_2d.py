"""The two-feature exploration panel: one chart of two features of a partition, with an optional
colour feature, a random sample and a smoothing curve."""

from __future__ import annotations

import ipyvuetify as v
import ipywidgets

from kavrin.dashboard.panels import component
from kavrin.dashboard.panels._data_views import (
    clear,
    feature_names,
    fit_chart,
    keep_as_default,
    load_chosen,
    refuse_large_scatter,
    replace_widgets,
    sampling,
    sampling_settings,
    type_of,
)
from kavrin.dashboard.panels.base import BasePanel
from kavrin.data.exploration.eda_2d import EDA2D
from kavrin.utils.constants import DATE, NUMERICAL

# The coordinate types of x that give a scatter (against a numerical y).
SCATTER_TYPES = (NUMERICAL, DATE)
# The settings that apply to two numerical coordinates only.
OPTIONAL_SETTINGS = ("feature_color", "sample_method", "sample_size", "smoother_order")


class EDA2DPanel(BasePanel):
    """Panel for 2D EDA

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment.
    data_select_disable : bool, default=False
        Offer only the experiment's own data sets.
    param_dict : dict, default=None
        The settings of the tab "eda2d"; None gives the two coordinates, the colour, the
        sampling method and proportion and the smoother order.
    """

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.data_select = self.get_data_select()
        if param_dict is None:
            names = feature_names(self)
            self.param_dict = {"eda2d": {
                "feature_x": {"default": names[0], "type": str, "info": names, "label": "Coordinate-X"},
                "feature_y": {"default": names[-1], "type": str, "info": names, "label": "Coordinate-Y"},
                "feature_color": {"default": "None", "type": str, "info": ["None"] + names, "label": "Color"},
                **sampling_settings(),
                "smoother_order": {"default": "2", "type": int, "info": ["1", "2", "3"], "label": "Smoother Order"},
            }}
            self.sort_out_param()
        self.eda_api = EDA2D(self.ds)
        self.switch_dict = {"eda2d": {"panel_func": self._eda_panel, "update_func": self._update_eda,
                                      "output_area": [], "latest_result": None, "display_name": "EDA2D"}}
        self.eda2d_out = ipywidgets.Output()

    def _eda_panel(self):
        tab = self.switch_dict["eda2d"]
        if tab["output_area"]:
            return
        row = v.Row(children=[self.display_card(self.eda2d_out, lg=12, padding_x=True)])
        self._update_eda()
        tab["output_area"] = [row]

    def _setting_widgets(self):
        if self.whole_panel is None:
            return []
        return list(self.whole_panel.children[0].children[self.param_loc].children)

    def _hide_widgets(self):
        """Show the colour, sampling and smoother settings only for two numerical coordinates."""
        settings = self.param_dict["eda2d"]
        applies = (self.ds.data is not None
                   and type_of(self.ds, settings["feature_x"]["output"]) == NUMERICAL
                   and type_of(self.ds, settings["feature_y"]["output"]) == NUMERICAL)
        widgets = dict(zip(settings, self._setting_widgets()))
        for key in OPTIONAL_SETTINGS:
            if key not in widgets:
                continue
            if applies and (key != "sample_size" or settings["sample_method"]["output"] == "Random"):
                widgets[key].show()
            else:
                widgets[key].hide()

    def _update_eda(self):
        """Compute and draw the chart of the current settings and partition."""
        tab = self.switch_dict["eda2d"]
        tab["latest_result"] = None  # a failed update leaves nothing to register
        self._hide_widgets()
        settings = {key: setting["output"] for key, setting in self.param_dict["eda2d"].items()}
        try:
            sample_method, sample_size = sampling(self.ds, settings["sample_method"], settings["sample_size"])
            scatter = (type_of(self.ds, settings["feature_x"]) in SCATTER_TYPES
                       and type_of(self.ds, settings["feature_y"]) == NUMERICAL)
            if scatter:
                refuse_large_scatter(self.ds, self.data_select.v_model, sample_size)
            result = self.eda_api.run(feature_x=settings["feature_x"], feature_y=settings["feature_y"],
                                      dataset=self.data_select.v_model, sample_size=sample_size,
                                      sample_method=sample_method, smoother_order=settings["smoother_order"],
                                      feature_color=settings["feature_color"])
            component.show_outputs(self.eda2d_out, fit_chart(self, result.options))
        except Exception:
            # Nothing charted stays under the alert: no chart of other settings, and no empty one.
            clear(self.eda2d_out)
            raise
        tab["latest_result"] = result

    def show_panel(self):
        """Get whole EDA 2D panel"""

        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self.initialize_panel()

        def custom_widgets():
            return [component.register_btn_popup(experiment=self.experiment.name,
                                                 register_func=self.register_test_general),
                    component.type_change_radio(ds=self.ds, type_change_func=self.guard(change_type))]

        container = component.custom_widgets_container(custom_widgets())
        navigator_list = self.navigator(title="EDA 2D Charts", select_list=[self.dataset_select, self.data_select],
                                        custom_widgets=[container])
        # A first chart that cannot be drawn (such as a date against a category) opens as the alert.
        self.open_panel(navigator_list)
        self._hide_widgets()

        def connect_dataset(widget, event, data):
            load_chosen(self, data)
            replace_widgets(container, custom_widgets())
            names = feature_names(self)
            settings = self.param_dict["eda2d"]
            settings["feature_x"].update(default=names[0], info=names)
            settings["feature_y"].update(default=names[-1], info=names)
            settings["feature_color"].update(default="None", info=["None"] + names)
            for key in ("sample_method", "sample_size", "smoother_order"):
                keep_as_default(settings[key])
            self.sort_out_param()
            self.refresh_setting_widgets("eda2d")
            self.eda_api = EDA2D(self.ds)
            self.initialize_panel()
            self._hide_widgets()

        def connect_data(widget, event, data):
            self.initialize_panel()

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
